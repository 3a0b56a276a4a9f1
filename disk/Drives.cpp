/*
 * Finds and describes Linux block devices through sysfs and udev. ListDrives numbers the
 * whole-disk devices of /sys/block. ParseDriveName and ResolveDrivePath turn a drive name into the
 * /dev node of that number. IdentifyDrive stats a path and hands the device number to
 * IdentifyDevice, which reads /sys/dev/block/major:minor through ReadDrive and adds the by-id
 * link. SameDrive compares two such looks, and DriveIdentityText renders one for messages. Every
 * sysfs read goes through ReadSysText, so an absent or unreadable attribute yields an empty field
 * rather than an error.
 */
#include "disk/Drives.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace JFileHandle {

namespace {

// Returns the whole file with leading and trailing whitespace removed, including the newline sysfs
// appends. It is empty when the file cannot be opened, so callers cannot tell a missing attribute
// from a blank one.
std::string ReadSysText(const std::string& path)
{
    std::ifstream f(path);
    if (!f)
        return {};
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    // The reverse iterator's base() points just past the last non-space character, so everything
    // after it goes; for an all-space file the first erase has already emptied the string.
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

// The serial number of SCSI VPD page 0x80: a 4-byte header (page code at
// byte 1, length at bytes 2-3, big-endian), then the text.
std::string VpdSerial(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    const std::string page((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A page shorter than the header, or one with another page code, gives no serial.
    if (page.size() < 4 || static_cast<unsigned char>(page[1]) != 0x80)
        return {};
    // Example: bytes 2-3 of 0x00 0x14 give a length of 20. substr clamps a length that runs past
    // the data read, so a truncated page yields what is there.
    const size_t length =
        static_cast<size_t>(static_cast<unsigned char>(page[2])) << 8 | static_cast<unsigned char>(page[3]);
    std::string serial = page.substr(4, length);
    // NUL padding is dropped anywhere in the text, then surrounding spaces are trimmed; a serial
    // of only spaces gives empty.
    serial.erase(std::remove(serial.begin(), serial.end(), '\0'), serial.end());
    const size_t first = serial.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return serial.substr(first, serial.find_last_not_of(' ') - first + 1);
}

// The first of the files that holds text.
std::string FirstText(std::initializer_list<std::string> paths)
{
    // Files are tried in the order given; one that is missing or blank counts as no text.
    for (const std::string& p : paths)
        if (std::string s = ReadSysText(p); !s.empty())
            return s;
    return {};
}

// What sysfs tells of the block device whose directory is base: size,
// maker, model, serial number, WWN, the read-only flag and a loop device's
// backing file. A partition's maker, model, serial and WWN are its disk's.
void ReadDrive(const std::string& base, DriveInfo& d)
{
    // sysfs sizes count 512-byte sectors whatever the logical block size.
    unsigned long long sectors = 0;
    // A size that does not parse leaves sizeBytes as it was. Example: 7814037168 sectors give
    // 4000787030016 bytes.
    if (std::sscanf(ReadSysText(base + "/size").c_str(), "%llu", &sectors) == 1)
        d.sizeBytes = static_cast<uint64_t>(sectors) * 512u;
    // Only a partition's directory has a non-empty partition attribute. Its parent directory is
    // the whole disk's, so identity is read there, while size, ro and the loop backing file stay
    // the partition's own.
    const bool partition = !ReadSysText(base + "/partition").empty();
    const std::string disk = partition ? base + "/.." : base;
    d.vendor = ReadSysText(disk + "/device/vendor");
    d.model = ReadSysText(disk + "/device/model");
    d.serial = FirstText({disk + "/device/serial", disk + "/serial"});
    // The attribute files are tried first; the raw VPD page is only the fallback.
    if (d.serial.empty())
        d.serial = VpdSerial(disk + "/device/vpd_pg80");
    d.wwid = FirstText({disk + "/wwid", disk + "/device/wwid"});
    // Anything but exactly "1" counts as writable, including a missing file.
    d.readOnly = ReadSysText(base + "/ro") == "1";
    d.backingFile = ReadSysText(base + "/loop/backing_file");
}

// The udev link in byIdDir that leads to node; names of the disk's maker
// and serial number before a bare WWN.
std::string ByIdLink(const std::string& node, const std::string& byIdDir)
{
    std::vector<std::string> links;
    DIR* dir = ::opendir(byIdDir.c_str());
    if (!dir)
        return {};
    while (dirent* e = ::readdir(dir)) { // NOLINT(concurrency-mt-unsafe): this function's own stream
        const std::string name = e->d_name;
        // Skips ".", ".." and hidden entries.
        if (name.empty() || name[0] == '.')
            continue;
        std::error_code error;
        const std::filesystem::path link = std::filesystem::path(byIdDir) / name;
        // Entries that are not symlinks set error and are skipped.
        const std::filesystem::path to = std::filesystem::read_symlink(link, error);
        // A relative target such as "../../sdb" is joined to the link's directory and normalised
        // lexically, so it compares equal to "/dev/sdb" without resolving any further links. node
        // must already be in that normal form to match.
        if (!error && (link.parent_path() / to).lexically_normal() == std::filesystem::path(node))
            links.push_back(name);
    }
    ::closedir(dir);
    // Links not starting with "wwn-" sort before those that do, each group by name, so the front
    // is the first maker/serial link when there is one.
    std::sort(links.begin(), links.end(), [](const std::string& a, const std::string& b) {
        const bool wa = a.rfind("wwn-", 0) == 0, wb = b.rfind("wwn-", 0) == 0;
        return wa != wb ? wb : a < b;
    });
    // Returns the full link path, or empty when no link leads to node or byIdDir cannot be opened.
    return links.empty() ? std::string() : byIdDir + "/" + links.front();
}

// RAM-backed devices are kept out of the drive numbering by their name prefix.
bool LeftOut(const std::string& name)
{
    return name.rfind("ram", 0) == 0 || name.rfind("zram", 0) == 0;
}

} // namespace

std::vector<DriveInfo> ListDrives(const std::string& sysBlock)
{
    std::vector<DriveInfo> drives;
    // An unreadable directory gives an empty list, so every drive name then resolves to no drive.
    DIR* dir = ::opendir(sysBlock.c_str());
    if (!dir)
        return drives;
    while (dirent* e = ::readdir(dir)) { // NOLINT(concurrency-mt-unsafe): this function's own stream
        std::string name = e->d_name;
        if (name.empty() || name[0] == '.' || LeftOut(name))
            continue;
        DriveInfo d;
        d.kernelName = name;
        d.devNode = "/dev/" + name;
        ReadDrive(sysBlock + "/" + name, d);
        // A size of 0, or a size that cannot be read, drops the entry, so it takes no number.
        if (d.sizeBytes == 0)
            continue;
        drives.push_back(std::move(d));
    }
    ::closedir(dir);
    // Shorter names sort first, then bytewise, so sdb precedes sdaa and loop0 follows vda; this
    // order defines the drive numbers.
    std::sort(drives.begin(), drives.end(), [](const DriveInfo& a, const DriveInfo& b) {
        if (a.kernelName.size() != b.kernelName.size())
            return a.kernelName.size() < b.kernelName.size();
        return a.kernelName < b.kernelName;
    });
    return drives;
}

std::string DriveName(int n)
{
    char buf[64];
    // The doubled backslashes are C++ escapes; the text is the drive-name prefix followed by the
    // decimal number.
    std::snprintf(buf, sizeof buf, "\\\\.\\Physicaldrive%d", n);
    return buf;
}

std::u16string DriveNameW(int n)
{
    const std::string s = DriveName(n);
    // Widens byte by byte, which is exact because the formatted name is ASCII.
    return std::u16string(s.begin(), s.end());
}

std::optional<int> ParseDriveName(const std::string& path)
{
    static const std::string prefix = "\\\\.\\physicaldrive";
    // Between one and nine digits must follow the prefix, so n never exceeds 999999999 and stays
    // within int.
    if (path.size() <= prefix.size() || path.size() > prefix.size() + 9)
        return std::nullopt;
    // Only the prefix is compared case-insensitively, against the lower-case constant.
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(path[i])) != prefix[i])
            return std::nullopt;
    int n = 0;
    for (size_t i = prefix.size(); i < path.size(); ++i) {
        // A sign, space or any other non-digit after the prefix rejects the name.
        if (!std::isdigit(static_cast<unsigned char>(path[i])))
            return std::nullopt;
        n = n * 10 + (path[i] - '0');
    }
    return n;
}

std::string ResolveDrivePath(const std::string& path, const std::string& sysBlock)
{
    auto n = ParseDriveName(path);
    if (!n)
        return path;
    // The list is re-read on each call, so a number names whichever device holds that position
    // now.
    const auto drives = ListDrives(sysBlock);
    if (*n < 0 || static_cast<size_t>(*n) >= drives.size())
        return "/dev/corvane-no-drive-" + std::to_string(*n);
    return drives[static_cast<size_t>(*n)].devNode;
}

std::optional<DriveInfo> IdentifyDevice(unsigned major, unsigned minor, const std::string& sysDevBlock,
                                        const std::string& byIdDir)
{
    const std::string base = sysDevBlock + "/" + std::to_string(major) + ":" + std::to_string(minor);
    std::ifstream uevent(base + "/uevent");
    if (!uevent)
        return std::nullopt;
    DriveInfo d;
    std::string line;
    // Only DEVNAME lines are used; if several appear the last wins, and with none there is no
    // result.
    while (std::getline(uevent, line))
        if (line.rfind("DEVNAME=", 0) == 0)
            d.kernelName = line.substr(8);
    if (d.kernelName.empty())
        return std::nullopt;
    d.devNode = "/dev/" + d.kernelName;
    ReadDrive(base, d);
    d.byId = ByIdLink(d.devNode, byIdDir);
    return d;
}

std::optional<DriveInfo> IdentifyDrive(const std::string& path, const std::string& sysDevBlock,
                                       const std::string& byIdDir)
{
    struct stat st {};
    // stat follows links, so a by-id link leads to the device it points to now, and anything that
    // is not a block device gives none. A drive name is resolved against the default /sys/block,
    // whatever sysDevBlock is.
    if (::stat(ResolveDrivePath(path).c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return std::nullopt;
    return IdentifyDevice(major(st.st_rdev), minor(st.st_rdev), sysDevBlock, byIdDir);
}

bool SameDrive(const DriveInfo& a, const DriveInfo& b)
{
    // A field one look saw and the other did not is a difference too: the
    // name leads to a disk that tells less (or more) than the one chosen.
    if (a.wwid != b.wwid || a.serial != b.serial || a.backingFile != b.backingFile)
        return false;
    if (a.vendor != b.vendor || a.model != b.model || a.sizeBytes != b.sizeBytes)
        return false;
    // Both sides agree by now, so when a has none of WWN, serial and backing file, neither does b,
    // and only the same node makes a match.
    const bool identified = !a.wwid.empty() || !a.serial.empty() || !a.backingFile.empty();
    return identified || a.devNode == b.devNode;
}

std::string DriveIdentityText(const DriveInfo& d)
{
    std::vector<std::string> parts;
    // Vendor and model are joined by a space when both are known; otherwise whichever exists is
    // used.
    const std::string make = d.vendor.empty() ? d.model : d.model.empty() ? d.vendor : d.vendor + " " + d.model;
    if (!make.empty())
        parts.push_back(make);
    if (!d.serial.empty())
        parts.push_back("serial " + d.serial);
    if (!d.wwid.empty())
        parts.push_back("WWN " + d.wwid);
    if (!d.backingFile.empty())
        parts.push_back("backing file " + d.backingFile);
    // The size is always present, so the parentheses are never empty.
    parts.push_back(std::to_string(d.sizeBytes) + " bytes");
    if (!d.byId.empty())
        parts.push_back(d.byId);
    std::string text = d.devNode + " (";
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i ? ", " : "") + parts[i];
    return text + ")";
}

void DeviceVendorModel(unsigned major, unsigned minor, std::string& vendor, std::string& model)
{
    // Always reads the live /sys/dev/block tree, unlike IdentifyDevice, which takes that root as a
    // parameter.
    const std::string base = "/sys/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    vendor = ReadSysText(base + "/device/vendor");
    model = ReadSysText(base + "/device/model");
    // The parent directory is consulted only when the device itself gives neither text.
    if (vendor.empty() && model.empty()) {
        // A partition: its disk's device directory is one level up.
        vendor = ReadSysText(base + "/../device/vendor");
        model = ReadSysText(base + "/../device/model");
    }
    // Devices without identification (loop, device-mapper, virtio): name the
    // kind so the user still sees what the drive is.
    std::string kernel;
    {
        std::ifstream uevent(base + "/uevent");
        std::string line;
        while (std::getline(uevent, line))
            if (line.rfind("DEVNAME=", 0) == 0)
                kernel = line.substr(8);
    }
    // An empty vendor becomes "Linux". An empty model becomes the kernel name, or "block-device"
    // when uevent has no name, so neither output is ever empty.
    if (vendor.empty())
        vendor = "Linux";
    if (model.empty())
        model = kernel.empty() ? "block-device" : kernel;
}

} // namespace JFileHandle
