// Serves a set of LUNs as read-only files through FUSE high-level callbacks. The constructor
// builds one File per LUN, each with a LunReader sharing one cache and one read pool, plus an
// optional analysis.json whose text comes from a callback. Mount checks the folder, then creates
// and mounts the fuse handle with Impl as its private data. Serve runs the multi-threaded loop and
// unmounts when the loop ends; Stop or the destructor unmount from elsewhere. Each callback
// reaches the shared Impl through the FUSE context, and Unmount's mutex with isMounted keeps
// fuse_unmount from running twice.
#define FUSE_USE_VERSION 31
#include "mount/LunMount.h"
#include "disk/Error.h"

#include "disk/Topology.h"
#include "engine/Address.h"
#include "engine/LostLuns.h"
#include "stripe/LunReader.h"

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {

using JFileHandle::MountedDevice;

// Member-reading threads of a mount, for all its LUN files together (one
// request reads at most the five positions of a stripe at once; a few
// requests in flight keep every member busy).
constexpr unsigned kMountReadThreads = 16;

// A path counts as a mount point when MountedDevice finds a device for it.
bool IsMountPoint(const std::string& real)
{
    return !MountedDevice(real).empty();
}

// The kernel reads ahead 128 KiB on a FUSE file: one request at a time,
// each a round trip. Several MiB keep requests of 1 MiB in flight, which
// reach every member at once. Only root may; others keep the default. The
// kernel sets it again when the file system starts (its INIT), so this
// waits for the first open.
void RaiseReadAhead(const std::string& device)
{
    // A device not found at mount time leaves read-ahead untouched; if the sysfs file cannot be
    // opened the write is skipped with no error.
    if (device.empty())
        return;
    std::ofstream ra("/sys/class/bdi/" + device + "/read_ahead_kb");
    if (ra)
        ra << 4096 << std::endl;
}

} // namespace

std::string LunFileName(const LunEntry& lun)
{
    // A nonzero lost number takes precedence over group and id; e.g. group 2, id 7, lost 0 gives
    // lun-2-7.img.
    if (lun.lost != 0)
        return LostName(lun.lost) + ".img";
    return "lun-" + std::to_string(lun.group) + "-" + std::to_string(lun.id) + ".img";
}

std::string RefuseMountPoint(const std::string& path)
{
    // Checks run in order: existence, being a directory, resolving the real path (the form
    // MountedDevice is asked about), not mounted already, then empty; the first failure's text is
    // returned.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return "the mount point " + path + " cannot be used: " + corvane::ErrnoText(errno);
    if (!S_ISDIR(st.st_mode))
        return "the mount point " + path + " is not a folder";
    char real[PATH_MAX];
    if (!::realpath(path.c_str(), real))
        return "the mount point " + path + " cannot be used: " + corvane::ErrnoText(errno);
    if (IsMountPoint(real))
        return "the mount point " + path + " is a mount point already (unmount it first: fusermount3 -u " + path + ")";
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return "the mount point " + path + " cannot be read: " + corvane::ErrnoText(errno);
    bool empty = true;
    // Stops at the first entry other than . and .., so a large folder is not read through.
    while (const dirent* e = ::readdir(dir)) // NOLINT(concurrency-mt-unsafe): this function's own stream
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    ::closedir(dir);
    if (!empty)
        return "the mount point " + path + " is not empty";
    return {};
}

struct LunMount::Impl {
    struct File {
        std::string name;
        std::unique_ptr<LunReader> reader; // null: the text `make` makes
        std::function<std::string()> make;
        // For a generated file this calls make each time, building the whole text only to measure
        // it.
        uint64_t Size() const { return reader ? reader->Size() : make().size(); }
    };

    MountOptions options;
    std::vector<File> files;
    // Fixed at construction and reported as every entry's atime, mtime and ctime.
    time_t mounted = std::time(nullptr);
    fuse* f = nullptr;
    std::mutex mountMutex;
    bool isMounted = false;
    std::string device; // major:minor of the mount
    // Makes RaiseReadAhead run on the first open of a LUN file only, after the kernel's INIT has
    // set read-ahead.
    std::once_flag readAhead;

    // Valid only inside a FUSE callback, where private_data is the Impl pointer given to fuse_new
    // and returned again by Init.
    static Impl& Self() { return *static_cast<Impl*>(fuse_get_context()->private_data); }

    // A path without a leading slash gives null; the rest must equal a file name exactly, found by
    // a linear scan of the flat list.
    const File* Find(const char* path) const
    {
        if (path[0] != '/')
            return nullptr;
        for (const File& file : files)
            if (file.name == path + 1)
                return &file;
        return nullptr;
    }

    // Called from Serve, Stop and the destructor, possibly on different threads; the lock and
    // isMounted make every call after the first do nothing.
    void Unmount()
    {
        std::lock_guard<std::mutex> lock(mountMutex);
        if (f && isMounted) {
            fuse_unmount(f);
            isMounted = false;
        }
    }

    // --- file system operations ---------------------------------------

    static void* Init(fuse_conn_info*, fuse_config* cfg)
    {
        // The files never change while mounted: the kernel may keep what
        // it read, and names and sizes for long.
        cfg->kernel_cache = 1;
        cfg->entry_timeout = 3600;
        cfg->attr_timeout = 3600;
        // Misses are cached for an hour as well, which holds because no file can be created here.
        cfg->negative_timeout = 3600;
        // What init returns becomes the context's private_data for later callbacks, so the Impl
        // pointer is handed back unchanged.
        return fuse_get_context()->private_data;
    }

    static int GetAttr(const char* path, struct stat* st, fuse_file_info*)
    {
        Impl& self = Self();
        // Zeroed first so fields not set below, such as st_ino, read as 0.
        std::memset(st, 0, sizeof *st);
        st->st_uid = ::getuid();
        st->st_gid = ::getgid();
        st->st_atime = st->st_mtime = st->st_ctime = self.mounted;
        if (std::strcmp(path, "/") == 0) {
            st->st_mode = S_IFDIR | 0555;
            st->st_nlink = 2;
            return 0;
        }
        const File* file = self.Find(path);
        if (!file)
            return -ENOENT;
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(file->Size());
        // st_blocks counts 512-byte units rounded up; e.g. a 1000-byte file gives 2.
        st->st_blksize = static_cast<blksize_t>(kChunkSize);
        st->st_blocks = static_cast<blkcnt_t>((file->Size() + 511) / 512);
        return 0;
    }

    static int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
    {
        // Only the root is a directory; any other path, even an existing file, is answered
        // ENOTDIR.
        if (std::strcmp(path, "/") != 0)
            return -ENOTDIR;
        // Offset 0 and a null stat in each fill hand the whole listing over in one call;
        // attributes come later through GetAttr.
        fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        for (const File& file : Self().files)
            fill(buf, file.name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
        return 0;
    }

    static int Open(const char* path, fuse_file_info* fi)
    {
        const File* file = Self().Find(path);
        if (!file)
            return -ENOENT;
        // Any write access or O_TRUNC fails with EROFS before anything is made, so a refused open
        // allocates no handle.
        if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC))
            return -EROFS;
        if (!file->reader) {
            // A text made now, read past the page cache: it changes.
            fi->fh = reinterpret_cast<uint64_t>(new std::string(file->make()));
            fi->direct_io = 1;
            return 0;
        }
        // keep_cache keeps pages from an earlier open valid, since LUN bytes do not change while
        // mounted.
        fi->keep_cache = 1;
        std::call_once(Self().readAhead, [] { RaiseReadAhead(Self().device); });
        return 0;
    }

    static int Release(const char*, fuse_file_info* fi)
    {
        // For LUN files fh stays 0 and deleting a null pointer does nothing, so one Release serves
        // both kinds.
        delete reinterpret_cast<std::string*>(fi->fh);
        fi->fh = 0;
        return 0;
    }

    static int Read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi)
    {
        Impl& self = Self();
        const File* file = self.Find(path);
        if (!file)
            return -ENOENT;
        // A negative offset would wrap to a huge value when cast to uint64_t.
        if (offset < 0)
            return -EINVAL;
        const uint64_t at = static_cast<uint64_t>(offset);
        if (!file->reader) {
            const std::string& text = *reinterpret_cast<const std::string*>(fi->fh);
            // A read at or past the end returns 0 bytes; e.g. a 100-byte text read at 90 with size
            // 4096 returns 10.
            const uint64_t n = at >= text.size() ? 0 : std::min<uint64_t>(size, text.size() - at);
            std::copy_n(text.data() + at, n, buf); // bytes of a file, not a C string
            return static_cast<int>(n);
        }
        const uint64_t total = file->Size();
        if (at >= total)
            return 0;
        // Capped at INT_MAX because the count is returned as int; e.g. a 1 MiB request 4096 bytes
        // before the end reads 4096.
        const uint64_t n = std::min<uint64_t>({uint64_t{size}, total - at, uint64_t{INT_MAX}});
        const LunReadResult r = file->reader->Read(at, buf, n);
        // A failed read is logged with its offset and length and reported as EIO whatever the
        // reader's reason.
        if (!r.ok) {
            if (self.options.log)
                std::fprintf(self.options.log, "%s: read at %s (+%llu) failed: %s\n", file->name.c_str(),
                             Hex(at).c_str(), static_cast<unsigned long long>(n), r.error.c_str());
            return -EIO;
        }
        // Each lost range is logged on its own; with zeroFill the read still reports n bytes,
        // otherwise the whole request fails.
        if (!r.lost.Empty()) {
            if (self.options.log)
                for (const JFileHandle::Extent& e : r.lost)
                    std::fprintf(self.options.log, "%s: bytes %s (+%llu) are lost%s\n", file->name.c_str(),
                                 Hex(e.offset).c_str(), static_cast<unsigned long long>(e.length),
                                 self.options.zeroFill ? ", read as zeros" : "");
            if (!self.options.zeroFill)
                return -EIO;
        }
        return static_cast<int>(n);
    }

    static int StatFs(const char*, struct statvfs* st)
    {
        std::memset(st, 0, sizeof *st);
        // Counts are in 4096-byte units rounded up; f_files is every file plus the root, and free
        // space stays 0.
        st->f_bsize = st->f_frsize = 4096;
        uint64_t bytes = 0;
        for (const File& file : Self().files)
            bytes += file.Size();
        st->f_blocks = (bytes + 4095) / 4096;
        st->f_files = Self().files.size() + 1;
        st->f_namemax = 255;
        st->f_flag = ST_RDONLY;
        return 0;
    }

    // Everything that would change the file system.
    static int ReadOnly() { return -EROFS; }
    static int Write(const char*, const char*, size_t, off_t, fuse_file_info*) { return ReadOnly(); }
    static int Truncate(const char*, off_t, fuse_file_info*) { return ReadOnly(); }
    static int Create(const char*, mode_t, fuse_file_info*) { return ReadOnly(); }
    static int MkNod(const char*, mode_t, dev_t) { return ReadOnly(); }
    static int MkDir(const char*, mode_t) { return ReadOnly(); }
    static int Unlink(const char*) { return ReadOnly(); }
    static int Rename(const char*, const char*, unsigned) { return ReadOnly(); }
    static int Link(const char*, const char*) { return ReadOnly(); }
    static int Chmod(const char*, mode_t, fuse_file_info*) { return ReadOnly(); }
    static int Chown(const char*, uid_t, gid_t, fuse_file_info*) { return ReadOnly(); }
    static int Utimens(const char*, const timespec*, fuse_file_info*) { return ReadOnly(); }
    static int SetXattr(const char*, const char*, const char*, size_t, int) { return ReadOnly(); }
    static int RemoveXattr(const char*, const char*) { return ReadOnly(); }

    static fuse_operations Operations()
    {
        // Value-initialised, so every operation not set below is null and libfuse treats it as
        // unsupported.
        fuse_operations ops{};
        ops.init = Init;
        ops.getattr = GetAttr;
        ops.readdir = ReadDir;
        ops.open = Open;
        ops.release = Release;
        ops.read = Read;
        ops.statfs = StatFs;
        ops.write = Write;
        ops.truncate = Truncate;
        ops.create = Create;
        ops.mknod = MkNod;
        ops.mkdir = MkDir;
        ops.unlink = Unlink;
        // rmdir and symlink have the same signatures as unlink and link, so those handlers serve
        // them too.
        ops.rmdir = Unlink;
        ops.rename = Rename;
        ops.link = Link;
        ops.symlink = Link;
        ops.chmod = Chmod;
        ops.chown = Chown;
        ops.utimens = Utimens;
        ops.setxattr = SetXattr;
        ops.removexattr = RemoveXattr;
        return ops;
    }
};

LunMount::LunMount(const EvaContext& ctx, const std::vector<const LunEntry*>& luns, MountOptions options)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->options = std::move(options);
    // One cache of cacheBytes shared by every LUN reader, so the budget covers the whole mount
    // rather than each file.
    auto cache = std::make_shared<LunCache>(m_impl->options.cacheBytes);
    // One pool for every LUN file: the threads are bounded whatever the
    // number of LUNs, and leave when the mount is idle.
    auto pool = std::make_shared<ReadPool>(kMountReadThreads);
    // Files are pushed in LUN order with analysis.json last; ReadDir and FileNames give that
    // order.
    for (const LunEntry* lun : luns) {
        Impl::File file;
        file.name = LunFileName(*lun);
        LunReader::Options ro;
        ro.cache = cache;
        ro.pool = pool;
        file.reader = std::make_unique<LunReader>(ctx, *lun, ro);
        m_impl->files.push_back(std::move(file));
    }
    if (m_impl->options.analysisJson) {
        Impl::File file;
        file.name = "analysis.json";
        file.make = m_impl->options.analysisJson;
        m_impl->files.push_back(std::move(file));
    }
}

LunMount::~LunMount()
{
    // Unmount comes before fuse_destroy, which frees the handle Unmount uses.
    m_impl->Unmount();
    if (m_impl->f)
        fuse_destroy(m_impl->f);
}

std::vector<std::string> LunMount::FileNames() const
{
    std::vector<std::string> out;
    for (const Impl::File& file : m_impl->files)
        out.push_back(file.name);
    return out;
}

bool LunMount::Mount(const std::string& path, std::string& error)
{
    // A non-null handle means an earlier Mount succeeded; a failed attempt resets it to null, so
    // Mount can be tried again.
    if (m_impl->f) {
        error = "already mounted at " + m_mountPoint;
        return false;
    }
    error = RefuseMountPoint(path);
    if (!error.empty())
        return false;
    char real[PATH_MAX];
    // Resolved again after RefuseMountPoint so m_mountPoint holds an absolute path even when path
    // was relative.
    if (!::realpath(path.c_str(), real)) {
        error = "the mount point " + path + " cannot be used: " + corvane::ErrnoText(errno);
        return false;
    }
    // The server unmounts by this name after a daemon changed to "/".
    m_mountPoint = real;
    // Checked up front so a missing or inaccessible FUSE device gets its own message instead of a
    // generic mount failure.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        error = std::string("FUSE is not available here: /dev/fuse: ") + corvane::ErrnoText(errno);
        return false;
    }
    // Parsed like a command line: argv[0] stands as the program name and -o asks for a read-only
    // mount with these names in the mount table.
    const char* argv[] = {"corvane", "-o", "ro,fsname=corvane,subtype=corvane"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    const fuse_operations ops = Impl::Operations();
    m_impl->f = fuse_new(&args, &ops, sizeof ops, m_impl.get());
    fuse_opt_free_args(&args);
    if (!m_impl->f) {
        error = "cannot set up the FUSE file system";
        return false;
    }
    // On failure the handle is destroyed and reset so a later Mount starts over.
    if (fuse_mount(m_impl->f, m_mountPoint.c_str()) != 0) {
        fuse_destroy(m_impl->f);
        m_impl->f = nullptr;
        error = "cannot mount at " + path + " (is fusermount3 installed, may this user mount?)";
        return false;
    }
    // Looked up only once mounted, when the mount point has its FUSE device; Open later raises
    // read-ahead on it.
    m_impl->device = MountedDevice(m_mountPoint);
    // Set under the same lock Unmount reads it with.
    std::lock_guard<std::mutex> lock(m_impl->mountMutex);
    m_impl->isMounted = true;
    return true;
}

bool LunMount::Daemonize()
{
    // True only when fuse_daemonize reports 0; its argument 0 asks it to leave the foreground.
    return fuse_daemonize(0) == 0;
}

int LunMount::Serve(bool handleSignals)
{
    // Serving without a successful Mount fails at once.
    if (!m_impl->f)
        return 1;
    fuse_session* se = fuse_get_session(m_impl->f);
    if (handleSignals && fuse_set_signal_handlers(se) != 0)
        return 1;
    int rc = fuse_loop_mt(m_impl->f, 0);
    // A loop that could not start its first thread (a task limit such as a
    // pids cgroup) ends at once: serve on this thread instead of leaving a
    // mount that was announced and is gone.
    if (rc < 0 && !fuse_session_exited(se))
        rc = fuse_loop(m_impl->f);
    if (handleSignals)
        fuse_remove_signal_handlers(se);
    // Unmounts whatever ended the loop, so a loop left through a signal does not leave the mount
    // behind.
    m_impl->Unmount();
    // A signal ends the loop with its number; that is how -f stops.
    return rc < 0 ? 1 : 0;
}

void LunMount::Stop()
{
    // Without a handle there is no loop to end and nothing mounted.
    if (!m_impl->f)
        return;
    fuse_exit(m_impl->f);
    // The serving threads wait for the kernel; unmounting wakes them.
    m_impl->Unmount();
}

} // namespace corvane
