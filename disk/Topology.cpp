#include "disk/Topology.h"

#include "disk/Drives.h"

#include <libmount/libmount.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <sys/sysmacros.h>
#include <utility>

namespace JFileHandle {

namespace {

std::string DevName(dev_t d)
{
    return std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

std::string SysDir(const SystemPaths& sys, dev_t d)
{
    return sys.sysDevBlock + "/" + DevName(d);
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A "major:minor" file; false when absent or malformed.
bool ReadDevFile(const std::string& path, dev_t& out)
{
    std::ifstream f(path);
    unsigned ma = 0, mi = 0;
    char colon = 0;
    if (!(f >> ma >> colon >> mi) || colon != ':')
        return false;
    out = makedev(ma, mi);
    return true;
}

std::vector<std::string> DirEntries(const std::string& path)
{
    std::vector<std::string> out;
    DIR* d = ::opendir(path.c_str());
    if (!d)
        return out;
    while (dirent* e = ::readdir(d)) { // NOLINT(concurrency-mt-unsafe): this function's own stream
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            out.push_back(name);
    }
    ::closedir(d);
    return out;
}

// The drive a partition belongs to; the device itself otherwise.
dev_t WholeDisk(const SystemPaths& sys, dev_t d)
{
    const std::string dir = SysDir(sys, d);
    dev_t parent{};
    if (Exists(dir + "/partition") && ReadDevFile(dir + "/../dev", parent))
        return parent;
    return d;
}

// The devices at the bottom of d's stack (device-mapper and RAID devices
// name theirs under slaves/); d itself when it has none.
void Underlying(const SystemPaths& sys, dev_t d, std::set<dev_t>& out, int depth = 0)
{
    const std::string slaves = SysDir(sys, d) + "/slaves";
    bool any = false;
    if (depth < 8) {
        for (const std::string& name : DirEntries(slaves)) {
            dev_t s{};
            if (ReadDevFile(slaves + "/" + name + "/dev", s)) {
                any = true;
                Underlying(sys, s, out, depth + 1);
            }
        }
    }
    if (!any)
        out.insert(d);
}

// Partitions of a drive: subdirectories that carry a "partition" file.
std::vector<std::pair<std::string, dev_t>> Partitions(const SystemPaths& sys, dev_t d)
{
    std::vector<std::pair<std::string, dev_t>> out;
    const std::string dir = SysDir(sys, d);
    for (const std::string& name : DirEntries(dir)) {
        dev_t p{};
        if (Exists(dir + "/" + name + "/partition") && ReadDevFile(dir + "/" + name + "/dev", p))
            out.emplace_back(name, p);
    }
    return out;
}

bool BlockDeviceAt(const std::string& path, dev_t& rdev)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    rdev = st.st_rdev;
    return true;
}

// The device and inode of the file behind loop device d, from the loop
// driver itself (LOOP_GET_STATUS64): they hold when the file was reached
// through a name removed since, which sysfs then shows as "... (deleted)".
// A fake sysfs tree has no node to ask: then the backing file's path.
std::optional<struct stat> LoopBacking(const SystemPaths& sys, dev_t d, const std::string& backingPath)
{
    std::ifstream uevent(SysDir(sys, d) + "/uevent");
    std::string line, name;
    while (std::getline(uevent, line))
        if (line.compare(0, 8, "DEVNAME=") == 0)
            name = line.substr(8);
    if (!name.empty() && name.find('/') == std::string::npos) {
        const int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        struct stat node {};
        loop_info64 info{};
        const bool ok = fd >= 0 && ::fstat(fd, &node) == 0 && S_ISBLK(node.st_mode) && node.st_rdev == d &&
                        ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
        if (fd >= 0)
            ::close(fd);
        if (ok) {
            struct stat st {};
            st.st_mode = S_IFREG;
            st.st_dev = static_cast<dev_t>(info.lo_device);
            st.st_ino = static_cast<ino_t>(info.lo_inode);
            return st;
        }
    }
    struct stat st {};
    if (sys.sysDevBlock != SystemPaths{}.sysDevBlock && !backingPath.empty() && ::stat(backingPath.c_str(), &st) == 0)
        return st;
    return std::nullopt;
}

// The files behind the loop devices that d is, or is built on, each with
// its device and inode; a loop device whose file cannot be identified
// sets unknown (its path then says what sysfs tells).
std::vector<std::pair<std::string, struct stat>> BackingFiles(const SystemPaths& sys, dev_t d,
                                                              std::string* unknown = nullptr)
{
    std::vector<std::pair<std::string, struct stat>> out;
    std::set<dev_t> under;
    Underlying(sys, d, under);
    for (dev_t x : under) {
        for (dev_t y : std::set<dev_t>{x, WholeDisk(sys, x)}) {
            if (!Exists(SysDir(sys, y) + "/loop"))
                continue;
            std::ifstream f(SysDir(sys, y) + "/loop/backing_file");
            std::string path;
            std::getline(f, path);
            if (const std::optional<struct stat> st = LoopBacking(sys, y, path))
                out.emplace_back(path, *st);
            else if (unknown)
                *unknown = "/dev/block " + DevName(y) + (path.empty() ? "" : " over " + path);
        }
    }
    return out;
}

// The loop device of a block device target whose backing file has no
// device and inode to compare; empty when there is none.
std::string UnknownBacking(const SystemPaths& sys, const struct stat& target)
{
    std::string unknown;
    if (S_ISBLK(target.st_mode))
        BackingFiles(sys, target.st_rdev, &unknown);
    return unknown;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file system table as util-linux reads it: mount tables (mtab, mounts,
// mountinfo: fields unescaped) and /proc/swaps.
using Table = std::unique_ptr<libmnt_table, decltype(&mnt_unref_table)>;

Table ParseTable(const std::string& path, bool swaps)
{
    Table t(mnt_new_table(), &mnt_unref_table);
    if (t && (swaps ? mnt_table_parse_swaps(t.get(), path.c_str()) : mnt_table_parse_file(t.get(), path.c_str())) != 0)
        t.reset();
    return t;
}

// Calls f on each entry of the table at path until f returns true.
void EachEntry(const std::string& path, bool swaps, const std::function<bool(libmnt_fs*)>& f)
{
    const Table t = ParseTable(path, swaps);
    if (!t)
        return;
    std::unique_ptr<libmnt_iter, decltype(&mnt_free_iter)> it(mnt_new_iter(MNT_ITER_FORWARD), &mnt_free_iter);
    libmnt_fs* fs = nullptr;
    while (it && mnt_table_next_fs(t.get(), it.get(), &fs) == 0)
        if (f(fs))
            return;
}

// The source of a table entry when it names a block device by path.
bool EntryDevice(libmnt_fs* fs, std::string& path, dev_t& dev)
{
    const char* src = mnt_fs_get_source(fs);
    path = src ? src : "";
    return !path.empty() && path[0] == '/' && BlockDeviceAt(path, dev);
}

TargetVerdict Refuse(TargetRefusal why, std::string reason)
{
    return {why, std::move(reason)};
}

std::string Named(const SourceIdentity& s)
{
    return s.what + " " + s.path;
}

// Why writing to target t would harm source s; empty when it would not.
std::string SourceConflict(const std::string& shown, const struct stat& t, const SourceIdentity& s,
                           const SystemPaths& sys)
{
    const bool targetIsDevice = S_ISBLK(t.st_mode), sourceIsDevice = S_ISBLK(s.st.st_mode);
    if (!targetIsDevice && !sourceIsDevice)
        return SameFile(t, s.st) ? shown + " is " + Named(s) : std::string();
    if (targetIsDevice && sourceIsDevice) {
        if (t.st_rdev == s.st.st_rdev)
            return shown + " is " + Named(s);
        if (DevicesOverlap(t.st_rdev, s.st.st_rdev, sys))
            return shown + " shares its drive with " + Named(s);
        for (const auto& [tf, tst] : BackingFiles(sys, t.st_rdev))
            for (const auto& [sf, sst] : BackingFiles(sys, s.st.st_rdev))
                if (SameFile(tst, sst))
                    return shown + " and " + Named(s) + " are loop devices over " + tf;
        return {};
    }
    if (targetIsDevice) {
        // An image source on a file system that lives on the target, or
        // behind it as a loop device.
        if (DevicesOverlap(t.st_rdev, s.st.st_dev, sys))
            return Named(s) + " lies on a file system on " + shown;
        for (const auto& [file, st] : BackingFiles(sys, t.st_rdev))
            if (SameFile(st, s.st))
                return shown + " is a loop device over " + Named(s);
        return {};
    }
    // A target file on a file system that lives on a source drive, or
    // behind a source loop device.
    if (DevicesOverlap(t.st_dev, s.st.st_rdev, sys))
        return shown + " lies on a file system on " + Named(s);
    for (const auto& [file, st] : BackingFiles(sys, s.st.st_rdev))
        if (SameFile(st, t))
            return Named(s) + " is a loop device over " + shown;
    return {};
}

// The first entry of a table whose device shares storage with target,
// turned into a refusal by refuse(device path, entry).
TargetVerdict TableConflict(const std::string& table, bool swaps, dev_t target, const SystemPaths& sys,
                            const std::function<TargetVerdict(const std::string&, libmnt_fs*)>& refuse)
{
    TargetVerdict out;
    EachEntry(table, swaps, [&](libmnt_fs* fs) {
        std::string dev;
        dev_t d{};
        if (!EntryDevice(fs, dev, d) || !DevicesOverlap(target, d, sys))
            return false;
        out = refuse(dev, fs);
        return true;
    });
    return out;
}

// A block device target the system uses: mounted, swap, or held by a
// device built on it or on one of its partitions.
TargetVerdict UseConflict(const std::string& shown, dev_t target, const SystemPaths& sys)
{
    TargetVerdict out = TableConflict(sys.mounts, false, target, sys, [&](const std::string& dev, libmnt_fs* fs) {
        const char* dir = mnt_fs_get_target(fs);
        return Refuse(TargetRefusal::Mounted, shown + " is in use: " + dev + " is mounted on " + (dir ? dir : "?"));
    });
    if (!out.Refused())
        out = TableConflict(sys.swaps, true, target, sys, [&](const std::string& dev, libmnt_fs*) {
            return Refuse(TargetRefusal::Swap, shown + " is in use: " + dev + " is swap space");
        });
    if (out.Refused())
        return out;
    std::vector<std::pair<std::string, dev_t>> parts = Partitions(sys, target);
    parts.emplace_back(std::string(), target);
    for (const auto& [name, d] : parts) {
        const std::vector<std::string> holders = DirEntries(SysDir(sys, d) + "/holders");
        if (!holders.empty())
            return Refuse(TargetRefusal::Held, shown + " is in use: " + (name.empty() ? std::string("it") : name) +
                                                   " is held by " + holders.front());
    }
    return out;
}

TargetVerdict RoomCheck(const TargetPlace& t)
{
    const uint64_t size = *t.deviceSize;
    const bool overflow = t.start > UINT64_MAX - t.bytes;
    if (!overflow && size >= t.start + t.bytes)
        return {};
    return Refuse(TargetRefusal::TooSmall,
                  "the device holds " + ByteCount(size) + "; the export needs " +
                      (overflow ? std::string("more than 2^64 bytes") : ByteCount(t.start + t.bytes)) + " (offset " +
                      std::to_string(t.start) + " + LUN " + std::to_string(t.bytes) + ")");
}

} // namespace

bool DevicesOverlap(dev_t a, dev_t b, const SystemPaths& sys)
{
    std::set<dev_t> ua, ub;
    Underlying(sys, a, ua);
    Underlying(sys, b, ub);
    for (dev_t x : ua)
        for (dev_t y : ub)
            if (x == y || WholeDisk(sys, x) == y || WholeDisk(sys, y) == x)
                return true;
    return false;
}

std::string MountedDevice(const std::string& dir, const std::string& mountinfo)
{
    std::string found;
    EachEntry(mountinfo, false, [&](libmnt_fs* fs) {
        const char* at = mnt_fs_get_target(fs);
        if (at && dir == at)
            found = DevName(mnt_fs_get_devno(fs)); // the last one is on top
        return false;
    });
    return found;
}

TargetVerdict CheckTargetPlace(const TargetPlace& target, const std::vector<SourceIdentity>& sources,
                               const SystemPaths& sys)
{
    // A loop device over a file that cannot be named by device and inode
    // could be over a source: it is never written.
    if (const std::string unknown = UnknownBacking(sys, target.st); !unknown.empty())
        return Refuse(TargetRefusal::Source, target.shown +
                                                 " is a loop device whose backing file cannot be identified (" +
                                                 unknown + "): it could be a source");
    for (const SourceIdentity& s : sources)
        if (std::string why = SourceConflict(target.shown, target.st, s, sys); !why.empty())
            return Refuse(TargetRefusal::Source, std::move(why));
    if (!S_ISBLK(target.st.st_mode))
        return {};
    if (TargetVerdict use = UseConflict(target.shown, target.st.st_rdev, sys); use.Refused())
        return use;
    return target.deviceSize ? RoomCheck(target) : TargetVerdict{};
}

std::string StorageIdentity(int fd)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return {};
    if (S_ISREG(st.st_mode)) {
        // A file deleted and another made under its name can get its inode
        // number; not its birth time, nor (where there is no birth time)
        // its inode generation.
        struct statx sx {};
        if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0)
            return "a file born " + std::to_string(sx.stx_btime.tv_sec) + "." + std::to_string(sx.stx_btime.tv_nsec);
        int generation = 0;
        if (::ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
            return "a file of inode generation " + std::to_string(static_cast<unsigned>(generation));
        return {};
    }
    if (!S_ISBLK(st.st_mode))
        return {};
    // A node can be given to another disk (a loop device attached again,
    // a disk renumbered): the disk by its size and its own identity.
    uint64_t size = 0;
    ::ioctl(fd, BLKGETSIZE64, &size);
    std::string out = "a disk of " + std::to_string(size) + " bytes";
    const SystemPaths sys;
    if (Exists(SysDir(sys, st.st_rdev) + "/loop")) {
        const std::optional<struct stat> file = LoopBacking(sys, st.st_rdev, {});
        return out + (file ? ", a loop device over the file of device " + std::to_string(file->st_dev) + " inode " +
                                 std::to_string(file->st_ino)
                           : std::string(", a loop device over an unknown file"));
    }
    if (const std::optional<DriveInfo> d = IdentifyDevice(major(st.st_rdev), minor(st.st_rdev))) {
        if (!d->wwid.empty())
            return out + ", WWN " + d->wwid;
        if (!d->serial.empty())
            return out + ", serial " + d->serial;
    }
    return out;
}

std::string ByteCount(uint64_t v)
{
    std::ostringstream s;
    s << v << " bytes";
    if (v >= (uint64_t{1} << 30))
        s << " (" << (v >> 30) << " GiB)";
    else if (v >= (uint64_t{1} << 20))
        s << " (" << (v >> 20) << " MiB)";
    return s.str();
}

} // namespace JFileHandle
