// What a block device is made of and who uses it, against a fake sysfs tree
// and fake mount and swap tables, and the check of an export target built
// on it: what it refuses (a source, a device that shares storage with one,
// a mounted, swap or held device, a device too small) and why.
#include "TempDir.h"

#include "disk/Topology.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace JFileHandle;
using corvane::test::TempDir;

namespace {

namespace fs = std::filesystem;

// A stat record as stat() fills it for a block device node: only the file type and st_rdev, the
// device number the node stands for, are set and every other field is zero. Checks built on it can
// only go by that number; BlockStat(8, 17), for example, is a node for sdx1 in the fake tree.
struct stat BlockStat(unsigned ma, unsigned mi)
{
    struct stat st {};
    st.st_mode = S_IFBLK | 0600;
    st.st_rdev = makedev(ma, mi);
    return st;
}

// A stat record of a regular file: st_dev is the device of the file system that holds it and
// st_ino its inode, so the pair names the file. FileStat(8, 32, 12) is inode 12 on a file system
// on sdy (8:32), and two records with the same pair are the same file under any name.
struct stat FileStat(unsigned devMa, unsigned devMi, ino_t ino)
{
    struct stat st {};
    st.st_mode = S_IFREG | 0644;
    st.st_dev = makedev(devMa, devMi);
    st.st_ino = ino;
    return st;
}

void WriteText(const std::string& path, const std::string& text)
{
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement and a
    // read right after sees the text. The file is truncated first, and a path that cannot be
    // opened is left as it was, with no error raised.
    std::ofstream(path) << text;
}

// sdx (8:16) with partitions sdx1 (8:17) and sdx2 (8:18), a device-mapper
// device dm-0 (253:0) on sdx2, and an unrelated drive sdy (8:32).
class FakeSysfs : public ::testing::Test {
protected:
    // Scratch folder holding the fake sysfs tree, the two tables and any device nodes that Node
    // makes.
    TempDir dir;
    // Paths the code under test reads instead of the system's own; SetUp points each one set here
    // at the fakes in dir.
    SystemPaths sys;

    // The tree follows the sysfs layout: each device folder has a "dev" file with MA:MI and a
    // holders folder, and partitions also have a "partition" file; dev/block holds one MA:MI link
    // per device. The stack of dm-0 on sdx2 is recorded from both ends, as holders/dm-0 under sdx2
    // and slaves/sdx2 under dm-0.
    void SetUp() override
    {
        const fs::path root = dir.path() / "sys";
        Device(root / "devices/pci/block/sdx", "8:16", false);
        Device(root / "devices/pci/block/sdx/sdx1", "8:17", true);
        Device(root / "devices/pci/block/sdx/sdx2", "8:18", true);
        // Made inside the holders folder that Device already created for sdx2; the entry is a
        // plain folder, so only its name says that dm-0 holds sdx2.
        fs::create_directories(root / "devices/pci/block/sdx/sdx2/holders/dm-0");
        Device(root / "devices/virtual/block/dm-0", "253:0", false);
        fs::create_directories(root / "devices/virtual/block/dm-0/slaves");
        // The link is relative to dm-0/slaves: the four ".." climb out of slaves, dm-0, block and
        // virtual to devices, and pci/block/sdx/sdx2 then names sdx2's folder.
        fs::create_directory_symlink("../../../../pci/block/sdx/sdx2", root / "devices/virtual/block/dm-0/slaves/sdx2");
        Device(root / "devices/pci/block/sdy", "8:32", false);
        fs::create_directories(root / "dev/block");
        Link(root, "8:16", "devices/pci/block/sdx");
        Link(root, "8:17", "devices/pci/block/sdx/sdx1");
        Link(root, "8:18", "devices/pci/block/sdx/sdx2");
        Link(root, "253:0", "devices/virtual/block/dm-0");
        Link(root, "8:32", "devices/pci/block/sdy");
        // Only dev/block is given, so devices are reached by MA:MI through these links; a number
        // with no link here, like 9:9, is unknown to the tree.
        sys.sysDevBlock = (root / "dev/block").string();
        sys.mounts = dir.file("mounts");
        sys.swaps = dir.file("swaps");
        // The defaults are a mount table with only a proc line and a swap table with only its
        // header, so nothing in the tree is mounted or used as swap until a row's plant rewrites a
        // table.
        WriteText(sys.mounts, "proc /proc proc rw 0 0\n");
        WriteText(sys.swaps, "Filename\tType\tSize\tUsed\tPriority\n");
    }

    // Makes a device folder with an empty holders folder and a "dev" file of MA:MI plus a newline,
    // as sysfs writes it; partitions also get a "partition" file.
    static void Device(const fs::path& d, const std::string& dev, bool partition)
    {
        fs::create_directories(d / "holders");
        WriteText((d / "dev").string(), dev + "\n");
        if (partition)
            WriteText((d / "partition").string(), "1\n");
    }
    static void Link(const fs::path& root, const std::string& name, const std::string& to)
    {
        // The link sits in root/dev/block, so "../../" climbs back to root and `to` is relative to
        // root; for example, name "8:17" links to ../../devices/pci/block/sdx/sdx1.
        fs::create_directory_symlink("../../" + to, root / "dev/block" / name);
    }

public:
    // A block device node for (ma, mi) inside the scratch directory, as a
    // mount table would name it; empty when nodes cannot be made here.
    std::string Node(const std::string& name, unsigned ma, unsigned mi)
    {
        const std::string path = dir.file(name);
        // Making a block node needs root; the empty path returned on failure tells a plant
        // function that its row cannot run here.
        if (::mknod(path.c_str(), S_IFBLK | 0600, makedev(ma, mi)) != 0)
            return {};
        return path;
    }
};

// One row: devices a and b by major and minor number, and whether they are expected to share
// storage.
struct OverlapCase {
    const char* name;
    unsigned aMajor, aMinor, bMajor, bMinor;
    bool overlap;
};

class DeviceOverlap : public FakeSysfs, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(DeviceOverlap, FollowsPartitionsAndDeviceStacks)
{
    const OverlapCase& c = GetParam();
    // Both orders are checked, so DevicesOverlap has to give the same answer whichever device
    // comes first.
    EXPECT_EQ(DevicesOverlap(makedev(c.aMajor, c.aMinor), makedev(c.bMajor, c.bMinor), sys), c.overlap);
    EXPECT_EQ(DevicesOverlap(makedev(c.bMajor, c.bMinor), makedev(c.aMajor, c.aMinor), sys), c.overlap);
}

// In the tree, dm-0 (253:0) sits on sdx2 (8:18), a partition of sdx (8:16), so it overlaps both
// but not sdx1 (8:17); two partitions of one drive do not overlap each other. 9:9 and 9:10 have no
// link in dev/block, and the expected answer for them is no overlap. The lambda makes each row's
// name the test's name.
INSTANTIATE_TEST_SUITE_P(Devices, DeviceOverlap,
                         ::testing::Values(OverlapCase{"SameDevice", 8, 16, 8, 16, true},
                                           OverlapCase{"PartitionAndItsDrive", 8, 17, 8, 16, true},
                                           OverlapCase{"TwoPartitionsOfOneDrive", 8, 17, 8, 18, false},
                                           OverlapCase{"MapperOnAPartitionAndTheDrive", 253, 0, 8, 16, true},
                                           OverlapCase{"MapperAndItsPartition", 253, 0, 8, 18, true},
                                           OverlapCase{"MapperAndTheOtherPartition", 253, 0, 8, 17, false},
                                           OverlapCase{"UnrelatedDrives", 8, 16, 8, 32, false},
                                           OverlapCase{"DevicesSysfsDoesNotKnow", 9, 9, 9, 10, false}),
                         [](const ::testing::TestParamInfo<OverlapCase>& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------
// CheckTargetPlace

struct CheckRow {
    const char* name;
    // The place to export to, built by Target from a shown name and a stat record.
    TargetPlace target;
    // Sources by shown name and stat, compared with the target either by device number or by
    // (st_dev, st_ino) identity.
    std::vector<SourceIdentity> sources;
    // The refusal kind expected; None when the target must be accepted.
    TargetRefusal want;
    std::vector<std::string> mentions; // in the reason
    // Puts lines in the fake tables; false: nodes cannot be made here.
    std::function<bool(FakeSysfs&, const SystemPaths&)> plant;
};

// Google Test prints a parameter through PrintTo when a row fails. This one prints only the row's
// name; otherwise the row, which holds vectors and a std::function, would be dumped as raw bytes.
void PrintTo(const CheckRow& row, std::ostream* os)
{
    *os << row.name;
}

class TargetChecks : public FakeSysfs, public ::testing::WithParamInterface<CheckRow> {};

TEST_P(TargetChecks, RefuseWhatWouldHarmASourceOrTheSystem)
{
    const CheckRow& row = GetParam();
    // plant runs before the check. It gets the fixture, so it can make nodes, and sys, for the
    // table paths; false means no node could be made and the row is skipped.
    if (row.plant && !row.plant(*this, sys))
        GTEST_SKIP() << "block device nodes cannot be made here (mknod needs root)";
    const TargetVerdict c = CheckTargetPlace(row.target, row.sources, sys);
    EXPECT_EQ(c.refusal, row.want) << c.reason;
    // The reason must be empty exactly when the verdict is no refusal, so every refusal explains
    // itself and an accepted target carries no text.
    EXPECT_EQ(c.Refused(), !c.reason.empty());
    // Each expected piece of text must appear somewhere in the reason; the order between pieces is
    // not checked.
    for (const std::string& m : row.mentions)
        EXPECT_NE(c.reason.find(m), std::string::npos) << c.reason;
}

// size is the device's size (unset: not known), start the byte offset where the LUN would be
// written and bytes the LUN's length; the size rows compare start + bytes with size.
TargetPlace Target(const char* shown, struct stat st, std::optional<uint64_t> size = {}, uint64_t start = 0,
                   uint64_t bytes = 0)
{
    TargetPlace t(shown, st);
    t.deviceSize = size;
    t.start = start;
    t.bytes = bytes;
    return t;
}

// Makes a real node for sdx1 (8:17) and names it in the mount table at "/mnt/my\040disk". \040 is
// the octal escape that mount tables use for a space, and the row expects the reason to show
// "/mnt/my disk". The table is written even when no node could be made, and false then makes the
// test skip.
bool MountedPartition(FakeSysfs& f, const SystemPaths& sys)
{
    const std::string node = f.Node("sdx1", 8, 17);
    WriteText(sys.mounts, "proc /proc proc rw 0 0\n" + node + " /mnt/my\\040disk ext4 rw 0 0\n");
    return !node.empty();
}

// As MountedPartition, but for sdy (8:32) in the swap table: the node path comes first, then
// tab-separated columns in the header's order.
bool SwapDrive(FakeSysfs& f, const SystemPaths& sys)
{
    const std::string node = f.Node("sdy", 8, 32);
    WriteText(sys.swaps, "Filename\tType\tSize\tUsed\tPriority\n" + node + "\tpartition\t100\t0\t-2\n");
    return !node.empty();
}

// 1 << 20 is 1048576. In the TooSmall row the device holds 16 * MiB = 16777216 bytes but needs
// offset 512 + LUN 16777216 = 16777728, so it is refused, with both sizes shown rounded to 16 MiB;
// at offset 0 the same LUN fits exactly. At offset UINT64_MAX - 1 the sum does not fit in 64 bits,
// and the reason must say so rather than show a wrapped small number.
constexpr uint64_t MiB = 1 << 20;

// The Source rows cover both kinds of identity: a drive against a source partition and the
// reverse, an image whose st_dev is the target drive 8:32, a target file on a file system on sdx1
// while sdx is the source, and two names sharing (0:40, inode 7). The last row gives a file target
// a size of 0, yet expects no refusal even though 512 + 16 MiB exceeds it.
INSTANTIATE_TEST_SUITE_P(
    Rows, TargetChecks,
    ::testing::Values(
        CheckRow{"ADriveHoldingASourcePartition",
                 Target("/dev/sdx", BlockStat(8, 16)),
                 {{"/dev/sdx1", BlockStat(8, 17)}},
                 TargetRefusal::Source,
                 {"/dev/sdx1", "/dev/sdx"},
                 {}},
        CheckRow{"APartitionOfASourceDrive",
                 Target("/dev/sdx2", BlockStat(8, 18)),
                 {{"/dev/sdx", BlockStat(8, 16)}},
                 TargetRefusal::Source,
                 {"/dev/sdx"},
                 {}},
        CheckRow{"ADriveNextToTheSources",
                 Target("/dev/sdy", BlockStat(8, 32)),
                 {{"/dev/sdx1", BlockStat(8, 17)}},
                 TargetRefusal::None,
                 {},
                 {}},
        CheckRow{"ImageSourcesOnAFileSystemOfTheTarget",
                 Target("/dev/sdy", BlockStat(8, 32)),
                 {{"/mnt/m0.img", FileStat(8, 32, 12)}},
                 TargetRefusal::Source,
                 {"/mnt/m0.img"},
                 {}},
        CheckRow{"ImageSourcesOnAnotherFileSystem",
                 Target("/dev/sdy", BlockStat(8, 32)),
                 {{"/mnt/m0.img", FileStat(8, 17, 12)}},
                 TargetRefusal::None,
                 {},
                 {}},
        CheckRow{"ATargetFileOnASourceDrive",
                 Target("/mnt/out.img", FileStat(8, 17, 5)),
                 {{"/dev/sdx", BlockStat(8, 16)}},
                 TargetRefusal::Source,
                 {"/mnt/out.img"},
                 {}},
        CheckRow{"ATargetFileOnAnotherDrive",
                 Target("/mnt/out.img", FileStat(8, 32, 5)),
                 {{"/dev/sdx", BlockStat(8, 16)}},
                 TargetRefusal::None,
                 {},
                 {}},
        CheckRow{"TheSameImage",
                 Target("b.img", FileStat(0, 40, 7)),
                 {{"a.img", FileStat(0, 40, 7)}},
                 TargetRefusal::Source,
                 {"b.img is the source a.img"},
                 {}},
        CheckRow{"AnotherImage",
                 Target("b.img", FileStat(0, 40, 8)),
                 {{"a.img", FileStat(0, 40, 7)}},
                 TargetRefusal::None,
                 {},
                 {}},
        CheckRow{"ADriveWhosePartitionIsHeldByAnotherDevice",
                 Target("/dev/sdx", BlockStat(8, 16)),
                 {},
                 TargetRefusal::Held,
                 {"sdx2 is held by dm-0"},
                 {}},
        CheckRow{"APartitionNothingIsBuiltOn", Target("/dev/sdx1", BlockStat(8, 17)), {}, TargetRefusal::None, {}, {}},
        CheckRow{"ADriveWithAMountedPartitionNamingTheMountPoint",
                 Target("/dev/sdx", BlockStat(8, 16)),
                 {},
                 TargetRefusal::Mounted,
                 {"is mounted on /mnt/my disk"},
                 MountedPartition},
        CheckRow{"ADriveBesideAMountedOne",
                 Target("/dev/sdy", BlockStat(8, 32)),
                 {},
                 TargetRefusal::None,
                 {},
                 MountedPartition},
        CheckRow{
            "ADriveUsedAsSwap", Target("/dev/sdy", BlockStat(8, 32)), {}, TargetRefusal::Swap, {"swap"}, SwapDrive},
        CheckRow{"ADeviceTooSmallNamingBothSizes",
                 Target("/dev/sdy", BlockStat(8, 32), 16 * MiB, 512, 16 * MiB),
                 {},
                 TargetRefusal::TooSmall,
                 {"holds 16777216 bytes (16 MiB)", "needs 16777728 bytes (16 MiB) (offset 512 + LUN 16777216)"},
                 {}},
        CheckRow{"ADeviceThatFitsExactly",
                 Target("/dev/sdy", BlockStat(8, 32), 16 * MiB, 0, 16 * MiB),
                 {},
                 TargetRefusal::None,
                 {},
                 {}},
        CheckRow{"ADeviceFarBeyondWhatCanBeAddressed",
                 Target("/dev/sdy", BlockStat(8, 32), 16 * MiB, UINT64_MAX - 1, 16 * MiB),
                 {},
                 TargetRefusal::TooSmall,
                 {"more than 2^64 bytes"},
                 {}},
        CheckRow{"AFileHasNoRoomToCheck",
                 Target("out.img", FileStat(0, 40, 9), 0, 512, 16 * MiB),
                 {},
                 TargetRefusal::None,
                 {},
                 {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TargetOnThisSystem, TheDeviceOfAMountedFileSystemIsRefused)
{
    // Reads this machine's own mount table; the test skips where no mounted /dev path is a block
    // device.
    std::ifstream mounts("/proc/self/mounts");
    std::string dev, dir;
    struct stat st {};
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream f(line);
        // rfind(prefix, 0) == 0 tests that dev starts with "/dev/". stat follows links, so st is
        // the block node's record even when the /dev path is a link. The first line that qualifies
        // ends the loop with both dev and st kept.
        if ((f >> dev >> dir) && dev.rfind("/dev/", 0) == 0 && ::stat(dev.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            break;
        // dev is cleared on every line that does not qualify, so it is empty after the loop only
        // when no line did.
        dev.clear();
    }
    if (dev.empty())
        GTEST_SKIP() << "no block device is mounted here";
    // Called without a SystemPaths, unlike the fake-tree rows; the device found must be refused as
    // Mounted, with "mounted on" in the reason.
    const TargetVerdict c = CheckTargetPlace({dev, st}, {});
    EXPECT_EQ(c.refusal, TargetRefusal::Mounted) << dev << ": " << c.reason;
    EXPECT_NE(c.reason.find("mounted on"), std::string::npos) << dev << ": " << c.reason;
}

// ---------------------------------------------------------------------------
// MountedDevice

constexpr const char* kMountinfo = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                                   "40 22 0:45 / /mnt/my\\040disk rw,nosuid - fuse corvane rw\n"
                                   "41 40 0:46 / /mnt/my\\040disk rw,nosuid - fuse corvane rw\n";

// One case: the folder asked about, the MA:MI expected for it from kMountinfo, and whether the
// table file exists at all.
struct MountedRow {
    const char* name;
    const char* dir;
    const char* device; // "" for none
    bool table = true;  // false: the table cannot be read
};

void PrintTo(const MountedRow& row, std::ostream* os)
{
    *os << row.name;
}

class Mounted : public ::testing::TestWithParam<MountedRow> {
protected:
    // Scratch folder for the mountinfo file, one per test.
    TempDir scratch;
};

TEST_P(Mounted, NamesTheDeviceOnTop)
{
    const MountedRow& row = GetParam();
    // When row.table is false nothing is written, so the path names a file that does not exist.
    const std::string table = scratch.file("mountinfo");
    if (row.table)
        WriteText(table, kMountinfo);
    // Each kMountinfo line follows /proc/self/mountinfo: mount id, parent id, MA:MI, root, mount
    // point (with \040 for a space), options, then after "-" the type and source. Mounts 40 and 41
    // are both at "/mnt/my disk", with 41 on top of 40, so the answer expected for that folder is
    // 41's 0:46.
    EXPECT_EQ(MountedDevice(row.dir, table), row.device);
}

// "/" matches only mount 22, giving 8:1. "/mnt" matches no mount point even though "/mnt/my disk"
// lies under it. With no table file the answer is "" as well.
INSTANTIATE_TEST_SUITE_P(Rows, Mounted,
                         ::testing::Values(MountedRow{"AnEscapedMountPointTheLastOnTop", "/mnt/my disk", "0:46"},
                                           MountedRow{"TheRoot", "/", "8:1"},
                                           MountedRow{"AFolderNothingIsMountedAt", "/mnt", ""},
                                           MountedRow{"NoTable", "/", "", false}),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
