/*
 * Implements JIO's descriptor-based I/O on Linux, with JDisk for block devices and JFile for image
 * files. Open resolves the path, opens it without blocking, switches the descriptor back to
 * blocking, and then sizes it through the virtual QuerySize: BLKGETSIZE64 for a JDisk, fstat for a
 * JFile. Reads and writes loop over short transfers, EINTR and EAGAIN, and report failure only
 * through their boolean result, errno and *transferred. Every positioned write passes through
 * WritePositioned. JDisk opens a second O_DIRECT descriptor once, on first need, for sector-sized
 * reads.
 */
#include "disk/JIO.h"

#include "disk/Stall.h"

#include "disk/Drives.h"
#include "disk/Error.h"
#include "disk/Text.h"

#include <algorithm>
#include <cerrno>
#include <vector>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace JFileHandle {

// Each object gets its own StallRecord at construction, so Stalls() has a record to hand out even
// before any Open.
JIO::JIO() : m_stalls(std::make_shared<StallRecord>())
{
    std::memset(m_description, 0, sizeof m_description);
}

JIO::~JIO()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int32_t JIO::Describe()
{
    std::memset(m_description, 0, sizeof m_description);
    // Whole gibibytes, rounded down: a 3.5 GiB source gives "3G", one under 1 GiB gives "0G"; the
    // result is snprintf's character count.
    return std::snprintf(m_description, sizeof m_description, "%lluG", static_cast<unsigned long long>(m_size >> 30));
}

bool JIO::Open(const char* path, bool create, Access access)
{
    // The old descriptor is closed first, so a failed reopen leaves the object closed rather than
    // still on its previous file.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // A null path is resolved as an empty one rather than dereferenced.
    const std::string resolved = ResolveDrivePath(path ? path : "");
    // Without waiting: a FIFO with no writer would block the open for ever.
    // The flag is cleared again once the descriptor is there.
    int flags = O_CLOEXEC | O_NONBLOCK | (access == Access::ReadOnly ? O_RDONLY : O_RDWR);
    if (create) {
        // A new file: O_CREAT without O_TRUNC, so a file that appeared in the
        // meantime (or one the first open could not take) keeps its bytes.
        if (access == Access::ReadOnly)
            return false;
        flags |= O_CREAT;
    }
    int fd;
    // Only EINTR is retried; any other errno is left for the caller after the false return.
    do {
        fd = ::open(resolved.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    // Clearing O_NONBLOCK makes later transfers wait for data; the loops below also retry EAGAIN,
    // which a descriptor that stayed non-blocking would return.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0)
        ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    m_fd = fd;
    m_openedPath = resolved;
    // A virtual call, so the size comes from the derived class even though the open ran in the
    // base.
    QuerySize();
    return true;
}

bool JIO::Open(const std::u16string& path, bool create, Access access)
{
    std::string narrow;
    if (Utf16ToNarrow(path, narrow) != ConvertResult::Ok)
        return false;
    return Open(narrow.c_str(), create, access);
}

bool JIO::Read(void* buffer, uint32_t count, uint64_t* transferred)
{
    uint64_t done = 0;
    auto* p = static_cast<unsigned char*>(buffer);
    bool ok = true;
    // done adds up across calls; a zero return is end of file and ends the loop with true, so a
    // short count at the end is not an error.
    while (done < count) {
        ssize_t n = ::read(m_fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break; // end of file
        done += static_cast<uint64_t>(n);
    }
    if (transferred)
        *transferred = done;
    return ok;
}

bool JIO::ReadAt(uint64_t offset, void* buffer, uint32_t count, uint64_t* transferred)
{
    uint64_t done = 0;
    auto* p = static_cast<unsigned char*>(buffer);
    bool ok = true;
    // Checked before any pread so that the last byte's position fits in off_t. For example, offset
    // INT64_MAX − 100 with count 4096 fails at once with EOVERFLOW and *transferred 0.
    if (offset > static_cast<uint64_t>(INT64_MAX) - count) {
        ok = false;
        errno = EOVERFLOW; // an offset the platform cannot address
    }
    while (ok && done < count) {
        // Each pass resumes at offset + done, so a short pread continues exactly after the bytes
        // it returned.
        ssize_t n = ::pread(m_fd, p + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        done += static_cast<uint64_t>(n);
    }
    if (transferred)
        *transferred = done;
    return ok;
}

bool JIO::WriteAt(uint64_t offset, const void* buffer, uint32_t count, uint64_t* transferred)
{
    // One buffer becomes a one-element iovec, so WritePositioned is the single loop that splits,
    // resumes and reports ENOSPC.
    const struct iovec one = {const_cast<void*>(buffer), count};
    return WritePositioned(offset, &one, 1, transferred);
}

bool JIO::WriteVAt(uint64_t offset, const struct iovec* iov, int count, uint64_t* transferred)
{
    // With a descriptor, all buffers go through one vectored loop; without one, each buffer goes
    // to the virtual WriteAt.
    if (m_fd >= 0)
        return WritePositioned(offset, iov, count, transferred);
    uint64_t done = 0;
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        uint64_t n = 0;
        // The loop stops at the first failed buffer. done includes that buffer's partial bytes, so
        // *transferred counts the bytes written contiguously from offset.
        ok = WriteAt(offset + done, iov[i].iov_base, static_cast<uint32_t>(iov[i].iov_len), &n);
        done += n;
    }
    if (transferred)
        *transferred = done;
    return ok;
}

bool JIO::WritePositioned(uint64_t offset, const struct iovec* iov, int count, uint64_t* transferred)
{
    uint64_t done = 0;
    bool ok = true;
    uint64_t total = 0;
    for (int i = 0; i < count; ++i)
        total += iov[i].iov_len;
    if (offset > static_cast<uint64_t>(INT64_MAX) - total) {
        errno = EOVERFLOW;
        if (transferred)
            *transferred = 0;
        return false;
    }
    // pwritev may stop short: go on from where it stopped.
    std::vector<struct iovec> rest(iov, iov + count);
    size_t first = 0;
    while (first < rest.size()) {
        // Zero-length buffers are skipped here so the progress loop below cannot stall on them.
        if (rest[first].iov_len == 0) {
            ++first;
            continue;
        }
        // At most kWritePiece a call: one large buffered write lets the
        // kernel fill large page-cache folios, which on some machines (a
        // virtual one here) often cost several times as much per byte as
        // the same bytes in smaller writes.
        constexpr int kWindow = 64;
        struct iovec window[kWindow];
        int used = 0;
        size_t windowBytes = 0;
        // The window takes at most 64 buffers and kWritePiece bytes, trimming the last buffer to
        // fit: a single 1 MiB buffer needs at least four calls of 256 KiB.
        for (size_t i = first; i < rest.size() && used < kWindow && windowBytes < kWritePiece; ++i) {
            window[used] = rest[i];
            window[used].iov_len = std::min<size_t>(rest[i].iov_len, kWritePiece - windowBytes);
            windowBytes += window[used].iov_len;
            ++used;
        }
        // Positioned at offset + done, so the shared file position is never moved.
        const ssize_t n = ::pwritev(m_fd, window, used, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            ok = false;
            break;
        }
        // A write of zero bytes made no progress; it is reported as a full device instead of being
        // retried for ever.
        if (n == 0) {
            errno = ENOSPC;
            ok = false;
            break;
        }
        done += static_cast<uint64_t>(n);
        size_t left = static_cast<size_t>(n);
        // Buffers that n fully covered are dropped. With buffers of 4 KiB and 8 KiB and n = 6 KiB,
        // the first is dropped, left is 2 KiB, and the second resumes 2 KiB in with 6 KiB to go.
        while (first < rest.size() && left >= rest[first].iov_len) {
            left -= rest[first].iov_len;
            ++first;
        }
        if (left > 0) {
            rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
            rest[first].iov_len -= left;
        }
    }
    if (transferred)
        *transferred = done;
    return ok;
}

bool JIO::Sync()
{
    // A closed object has nothing to flush, so it counts as durable.
    if (m_fd < 0)
        return true;
    int r;
    do {
        r = ::fdatasync(m_fd);
    } while (r != 0 && errno == EINTR);
    // Pipes and character devices have nothing to flush.
    return r == 0 || errno == EINVAL || errno == EROFS;
}

bool JIO::Writeback(uint64_t offset, uint64_t length, bool wait)
{
    if (m_fd < 0)
        return true;
    // Without wait, writeback is only started. With wait, it first waits for writeback already
    // running in the range, then starts the rest and waits for all of it.
    const unsigned flags =
        wait ? SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER : SYNC_FILE_RANGE_WRITE;
    int r;
    do {
        r = ::sync_file_range(m_fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), flags);
    } while (r != 0 && errno == EINTR);
    // Pipes, and file systems without a page cache of their own.
    return r == 0 || errno == ESPIPE || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP;
}

// The base has no O_DIRECT descriptor, so this always fails with ENOTSUP and nothing transferred.
bool JIO::ReadDirectAt(uint64_t, void*, uint32_t, uint64_t* transferred)
{
    if (transferred)
        *transferred = 0;
    errno = ENOTSUP;
    return false;
}

bool JIO::Write(const void* buffer, uint32_t count, uint64_t* transferred)
{
    uint64_t done = 0;
    const auto* p = static_cast<const unsigned char*>(buffer);
    bool ok = true;
    while (done < count) {
        ssize_t n = ::write(m_fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            ok = false;
            break;
        }
        if (n == 0) { // no progress: the device is full
            errno = ENOSPC;
            ok = false;
            break;
        }
        done += static_cast<uint64_t>(n);
    }
    if (transferred)
        *transferred = done;
    return ok;
}

bool JIO::Seek(uint64_t offset)
{
    // Values above INT64_MAX would be negative as off_t, so they fail with EINVAL before lseek.
    if (m_fd < 0 || offset > static_cast<uint64_t>(INT64_MAX)) {
        errno = EINVAL;
        return false;
    }
    return ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(-1);
}

uint64_t JDisk::QuerySize()
{
    struct stat st {};
    // Only block devices are asked. A regular file, a pipe or a failed fstat keeps m_size as it
    // was, as does a failed ioctl below.
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return m_size; // not a drive: size stays as it was
    uint64_t bytes = 0;
    if (::ioctl(m_fd, BLKGETSIZE64, &bytes) == 0)
        m_size = bytes;
    return m_size;
}

JDisk::~JDisk()
{
    if (m_directFd >= 0)
        ::close(m_directFd);
}

uint32_t JDisk::DirectSectorSize()
{
    // call_once runs the probe a single time even when several threads read first together. A
    // failed probe is not retried, so m_sector then stays 0.
    std::call_once(m_directOnce, [this] {
        struct stat st {};
        struct stat dst {};
        int sector = 0;
        // Only logical sectors smaller than a page that divide it qualify: 512 passes (eight per
        // page), while 4096, or a size that does not divide 4096, leaves m_sector at 0.
        if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISBLK(st.st_mode) || ::ioctl(m_fd, BLKSSZGET, &sector) != 0 ||
            sector <= 0 || sector >= 4096 || 4096 % sector != 0)
            return;
        // A separate descriptor, so m_fd keeps serving ordinary buffered reads without O_DIRECT's
        // alignment rules.
        const int fd = ::open(m_openedPath.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        // The same device, or nothing: the path may have been reused.
        if (fd >= 0 && ::fstat(fd, &dst) == 0 && S_ISBLK(dst.st_mode) && dst.st_rdev == st.st_rdev) {
            m_directFd = fd;
            m_sector = static_cast<uint32_t>(sector);
        } else if (fd >= 0) {
            ::close(fd);
        }
    });
    return m_sector;
}

bool JDisk::ReadDirectAt(uint64_t offset, void* alignedBuffer, uint32_t count, uint64_t* transferred)
{
    if (transferred)
        *transferred = 0;
    // Offset and count must be whole sectors, or the call fails with EINVAL. With 512-byte
    // sectors, offset 1024 and count 512 pass, while offset 1000 does not.
    if (DirectSectorSize() == 0 || offset % m_sector || count % m_sector ||
        offset > static_cast<uint64_t>(INT64_MAX) - count) {
        errno = EINVAL;
        return false;
    }
    uint64_t done = 0;
    auto* p = static_cast<unsigned char*>(alignedBuffer);
    while (done < count) {
        const ssize_t n = ::pread(m_directFd, p + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        done += static_cast<uint64_t>(n);
    }
    if (transferred)
        *transferred = done;
    // True only when every byte arrived; a failing sector (errno from pread) or an end of device
    // gives false, with *transferred showing the progress.
    return done == count;
}

int32_t JDisk::Describe()
{
    std::memset(m_description, 0, sizeof m_description);
    struct stat st {};
    // When fstat fails, or with ENOTBLK for anything but a block device, the result is an errno
    // value rather than a length, and the description stays empty.
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0)
        return errno;
    if (!S_ISBLK(st.st_mode))
        return ENOTBLK;
    std::string vendor, model;
    DeviceVendorModel(major(st.st_rdev), minor(st.st_rdev), vendor, model);
    return std::snprintf(m_description, sizeof m_description, "%s %s %lluG", vendor.c_str(), model.c_str(),
                         static_cast<unsigned long long>(m_size >> 30));
}

JFile::JFile(const std::u16string& path, bool create, Access access)
{
    if (Open(path, create, access))
        return;
    // Saved at once, since building the message may change errno.
    const int err = errno;
    std::string name;
    Utf16ToUtf8(path, name);
    corvane::Raise(corvane::kOpenDeviceFailed, "cannot open " + name + ": " + corvane::ErrnoText(err));
}

uint64_t JFile::QuerySize()
{
    struct stat st {};
    // Unlike JDisk, a failed fstat resets the size to 0.
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
        m_size = 0;
        return 0;
    }
    m_size = static_cast<uint64_t>(st.st_size);
    return m_size;
}

namespace {
template <typename Path>
std::unique_ptr<JIO> OpenDiskOrFileImpl(const Path& path, bool create, Access access)
{
    // The path is tried as a drive, then as a file, both without create. Only when both fail and
    // create is set is it opened with O_CREAT, which never truncates.
    auto disk = std::make_unique<JDisk>();
    if (disk->Open(path, false, access))
        return disk;
    disk.reset();
    auto file = std::make_unique<JFile>();
    if (file->Open(path, false, access))
        return file;
    if (!create)
        return nullptr;
    if (file->Open(path, true, access))
        return file;
    return nullptr;
}
} // namespace

std::unique_ptr<JIO> OpenDiskOrFile(const char* path, bool create, Access access)
{
    return OpenDiskOrFileImpl(path, create, access);
}

std::unique_ptr<JIO> OpenDiskOrFile(const std::u16string& path, bool create, Access access)
{
    return OpenDiskOrFileImpl(path, create, access);
}

bool Utf16ToUtf8(const std::u16string& in, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        uint32_t c = in[i];
        // A high surrogate must be followed by a low one, and the pair gives one code point:
        // 0xD800 0xDC00 becomes 0x10000, written as the bytes F0 90 80 80.
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        // The byte count follows the code point: below 0x80 one byte, below 0x800 two (0xE9
        // becomes C3 A9), below 0x10000 three, otherwise four.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

} // namespace JFileHandle
