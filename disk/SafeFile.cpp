/*
 * Creates and replaces files beside the evidence without disturbing anything else that sits at the
 * name. CreateNewFile opens exclusively without following a link, then uses fstat to confirm a
 * fresh regular file. ReplaceOwnedFile uses CreateNewFile to make a uniquely named temporary,
 * writes and syncs it, and hands it to RenameOnto. RenameOnto puts it in place only where nothing
 * exists or where the recorded FileId still matches. ReadRegularFile returns the FileId it read,
 * so a caller can pass it back as `owned` on the next replacement.
 */
#include "disk/SafeFile.h"
#include "disk/Error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace JFileHandle {

namespace {

std::string Reason(const std::string& what, const std::string& path, int err)
{
    // For example, Reason("cannot create", "a/map", ENOENT) gives "cannot create a/map: " followed
    // by ErrnoText's wording for ENOENT.
    return what + " " + path + ": " + corvane::ErrnoText(err);
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    // write may take fewer bytes than offered, so the loop advances by what each call took and
    // retries on EINTR.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes makes no progress; ENOSPC gives the caller an errno that names
            // a reason.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A name beside path that no one else picks: path + ".XXXXXXXX.tmp".
std::string TemporaryName(const std::string& path)
{
    // The generator is seeded once per thread from random_device xor the process id; thread_local
    // means no lock is needed.
    static thread_local std::mt19937_64 random{std::random_device{}() ^ static_cast<uint64_t>(::getpid())};
    char suffix[24];
    // Only the low 32 bits are used, padded to eight hex digits: a value of 0x1a2b gives
    // ".00001a2b.tmp".
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
    return path + suffix;
}

// Renames tmp onto path when path is owned, or when nothing is there.
bool RenameOnto(const std::string& tmp, const std::string& path, const std::optional<FileId>& owned, std::string& error)
{
    struct stat st {};
    // lstat does not follow a link, so a symbolic link at path is seen as a link and refused below
    // rather than followed.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = Reason("cannot look at", path, errno);
            return false;
        }
        // Nothing there: the rename must not replace what appears meanwhile.
        if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        // EINVAL or ENOSYS means the flag is unsupported; any other failure, such as EEXIST when
        // something appeared meanwhile, ends the call.
        if (errno != EINVAL && errno != ENOSYS) {
            error = Reason("cannot create", path, errno);
            return false;
        }
        // A file system without RENAME_NOREPLACE: link() does not replace either.
        if (::link(tmp.c_str(), path.c_str()) != 0) {
            error = Reason("cannot create", path, errno);
            return false;
        }
        ::unlink(tmp.c_str());
        return true;
    }
    // With no owned id, any existing regular file counts as "another file" and is refused.
    if (!S_ISREG(st.st_mode) || !owned || owned->dev != st.st_dev || owned->ino != st.st_ino) {
        error = path + " is not the file this program wrote there (" +
                (S_ISLNK(st.st_mode)    ? std::string("a symbolic link")
                 : !S_ISREG(st.st_mode) ? std::string("not a regular file")
                                        : std::string("another file")) +
                "); it is left alone";
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = Reason("cannot replace", path, errno);
        return false;
    }
    return true;
}

} // namespace

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // For example, "map" gives ".", "/map" gives "/" and "a/b/map" gives "a/b".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int CreateNewFile(const std::string& path, mode_t mode, std::string& error)
{
    int fd;
    do {
        // O_EXCL fails with EEXIST on any existing name, a dangling link included; O_NONBLOCK
        // keeps the open from waiting.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = Reason("cannot create", path, errno);
        return -1;
    }
    struct stat st {};
    // One link and size zero show the file was just made here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_size != 0) {
        ::close(fd);
        error = "cannot create " + path + ": what was made there is not a new regular file";
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Clears O_NONBLOCK so later writes block normally; if F_GETFL fails, the descriptor is
    // returned still non-blocking.
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool ReplaceOwnedFile(const std::string& path, const std::string& text, std::optional<FileId>& owned,
                      std::string& error)
{
    std::string tmp;
    int fd = -1;
    // Only EEXIST, a taken name, moves on to another name. After 16 collisions the call fails with
    // the last attempt's error.
    for (int i = 0; i < 16 && fd < 0; ++i) {
        tmp = TemporaryName(path);
        fd = CreateNewFile(tmp, 0644, error);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    struct stat made {};
    // The fstat captures the temporary's device and inode, which after the rename are the file at
    // path.
    const bool written = WriteAll(fd, text) && ::fsync(fd) == 0 && ::fstat(fd, &made) == 0;
    // errno is saved before close can change it; when only close failed, close's own errno is
    // reported.
    const int err = errno;
    if (::close(fd) != 0 || !written) {
        error = Reason("cannot write", tmp, written ? errno : err);
        ::unlink(tmp.c_str());
        return false;
    }
    if (!RenameOnto(tmp, path, owned, error)) {
        ::unlink(tmp.c_str());
        return false;
    }
    // owned changes only after a successful rename, so the next call accepts exactly this file.
    owned = FileId{made.st_dev, made.st_ino};
    // The rename itself must survive a power cut.
    const std::string dir = FolderOf(path);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        // EINVAL counts as success because some file systems cannot fsync a directory. If the
        // directory cannot be opened, the sync is skipped and the call still succeeds.
        const bool ok = ::fsync(dfd) == 0 || errno == EINVAL;
        const int derr = errno;
        ::close(dfd);
        if (!ok) {
            error = Reason("cannot sync the directory of", path, derr);
            return false;
        }
    }
    return true;
}

bool ReadRegularFile(const std::string& path, std::string& text, std::string& error, FileId* id)
{
    int fd;
    do {
        // O_NOFOLLOW turns a link into ELOOP; O_NONBLOCK keeps opening a FIFO from waiting for a
        // writer.
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = errno == ELOOP ? "cannot read " + path + ": it is a symbolic link; name the file itself"
                               : Reason("cannot read", path, errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "cannot read " + path + ": it is not a regular file";
        return false;
    }
    text.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // The descriptor stays non-blocking, so EAGAIN is retried like EINTR.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            error = Reason("cannot read", path, errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // The id comes from the fstat taken before reading, i.e. the file the bytes came from.
    if (id)
        *id = FileId{st.st_dev, st.st_ino};
    return true;
}

} // namespace JFileHandle
