// Drive names. "\\.\Physicaldrive%d" names drive N; on Linux drive N is the
// N-th whole-disk block device of /sys/block, ordered by name length and then
// bytewise (sda, sdb, vda, loop0, loop1, nvme0n1, ...). ram*, zram* and
// devices of size 0 (an unattached loop device, an empty card reader) are
// left out, so numbers only name drives that could hold data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace JFileHandle {

struct DriveInfo {
    std::string kernelName; // "sdb"
    std::string devNode;    // "/dev/sdb"
    uint64_t sizeBytes = 0; // from sysfs, for display only
    // What sysfs tells of the drive, each empty when it tells nothing:
    // vendor and model (trimmed), the serial number (the device's own
    // attribute, or SCSI VPD page 0x80), the world wide id ("naa.5000c5...",
    // "eui....").
    std::string vendor, model, serial, wwid;
    bool readOnly = false; // the kernel's read-only flag
    // A loop device's backing file: what tells one loop device from
    // another attached later at the same number.
    std::string backingFile;
    // The udev link that names this disk whatever its number
    // (/dev/disk/by-id/...); empty where udev gives none. IdentifyDrive
    // fills it, ListDrives does not.
    std::string byId;
};

// The whole-disk devices in drive-number order. sysBlock is the /sys/block
// directory (tests pass a fake tree).
std::vector<DriveInfo> ListDrives(const std::string& sysBlock = "/sys/block");

// "\\.\Physicaldrive%d" for drive number n.
std::string DriveName(int n);
std::u16string DriveNameW(int n);

// If path is a drive name ("\\.\Physicaldrive3", case-insensitive), its
// number; otherwise none.
std::optional<int> ParseDriveName(const std::string& path);

// What open(2) should get for path: the /dev node of a drive name, or the
// path unchanged. A drive name whose number names no drive resolves to a
// path that does not exist, so the open fails as for a missing drive.
std::string ResolveDrivePath(const std::string& path, const std::string& sysBlock = "/sys/block");

// What the block device path (a drive name, a /dev node or a link to one)
// leads to now; none when it leads to no block device. sysDevBlock is
// /sys/dev/block, byIdDir /dev/disk/by-id (tests pass fake trees).
std::optional<DriveInfo> IdentifyDrive(const std::string& path, const std::string& sysDevBlock = "/sys/dev/block",
                                       const std::string& byIdDir = "/dev/disk/by-id");
// The same for the device an open descriptor holds (device number rdev).
std::optional<DriveInfo> IdentifyDevice(unsigned major, unsigned minor,
                                        const std::string& sysDevBlock = "/sys/dev/block",
                                        const std::string& byIdDir = "/dev/disk/by-id");

// Whether two looks at a drive saw one disk: what identifies it (WWN,
// serial number, a loop device's backing file) where it is known, and
// always its maker, model and size. A disk that identifies itself by none
// of these is the same only at the same node.
bool SameDrive(const DriveInfo& a, const DriveInfo& b);

// "/dev/sdb (ATA ST4000DM004, serial ZFN0ABCD, WWN naa.5000c500a1b2c3d4,
// 4000787030016 bytes, /dev/disk/by-id/ata-ST4000DM004_ZFN0ABCD)": what a
// refusal names; the parts a drive does not tell are left out.
std::string DriveIdentityText(const DriveInfo& d);

// The sysfs text of a block device for its description: vendor and model
// (trimmed), with stand-ins where the device has none.
void DeviceVendorModel(unsigned major, unsigned minor, std::string& vendor, std::string& model);

} // namespace JFileHandle
