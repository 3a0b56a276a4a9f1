// What a block device is made of and who uses it, from sysfs (partitions,
// slaves, holders, loop backing files) and the mount and swap tables; and
// the one check of a place to write a LUN to: it must be none of the
// sources, share no storage with one, be in no use by the system and have
// room for the LUN.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace JFileHandle {

// Where the system says what a block device is made of and who uses it.
struct SystemPaths {
    std::string sysDevBlock = "/sys/dev/block";
    std::string mounts = "/proc/self/mounts";
    std::string swaps = "/proc/swaps";
};

// A source as the checks see it.
struct SourceIdentity {
    std::string path;
    struct stat st {};
    std::string what = "the source"; // what it is, before its path in messages
};

// Whether block devices a and b share storage: the same device, one a
// partition of the other, or built (device-mapper, RAID) on such devices.
bool DevicesOverlap(dev_t a, dev_t b, const SystemPaths& sys = {});

// The device ("major:minor") of the file system mounted at dir (an absolute
// path without symbolic links), the one on top when several are; "" when
// nothing is mounted there.
std::string MountedDevice(const std::string& dir, const std::string& mountinfo = "/proc/self/mountinfo");

// Why a target is refused; the reason beside it names what and why. The
// callers map the kind to their own refusal and the front ends to their
// words or exit status.
enum class TargetRefusal : uint8_t {
    None,
    Source,   // it is a source, shares a drive or a loop backing file with one, or one lies on it;
              // or a loop device whose backing file cannot be identified
    Mounted,  // a file system on it is mounted
    Swap,     // it is swap space
    Held,     // a device-mapper or RAID device (or a partition) is built on it
    TooSmall, // a block device with less room than start + the LUN
};

struct TargetVerdict {
    TargetRefusal refusal = TargetRefusal::None;
    std::string reason; // empty when None
    bool Refused() const { return refusal != TargetRefusal::None; }
};

// The target as found before anything is written to it.
struct TargetPlace {
    TargetPlace() = default;
    TargetPlace(std::string name, const struct stat& info) : shown(std::move(name)), st(info) {}

    std::string shown; // its name in messages
    struct stat st {};
    // A block device's size, when known: then it must hold start + bytes.
    std::optional<uint64_t> deviceSize;
    uint64_t start = 0; // where the LUN's first byte would go
    uint64_t bytes = 0; // the LUN's length
};

// Whether writing the LUN to the target would harm a source, a mounted file
// system, swap space or a device built on the target, or not fit. Reads
// sysfs and the tables named by sys; changes nothing.
TargetVerdict CheckTargetPlace(const TargetPlace& target, const std::vector<SourceIdentity>& sources,
                               const SystemPaths& sys = {});

// What tells the file or disk open at fd from another one that later gets
// its name, device and inode number: a file's birth time (or inode
// generation), a disk's size with its WWN or serial number, or for a loop
// device the device and inode of its backing file. Empty when nothing is
// known (or fd holds neither a file nor a block device).
std::string StorageIdentity(int fd);

// "N bytes", with GiB or MiB beside large numbers, as refusals say sizes.
std::string ByteCount(uint64_t v);

} // namespace JFileHandle
