/*
 * Tests the disk layer against files, a FIFO and directory trees made in temporary directories,
 * plus one case on a real loop device that skips unless run as root with losetup. OpenDiskOrFile
 * is checked for which class it returns and for the read, write and seek behaviour of the JIO it
 * hands back. ListDrives, ResolveDrivePath and IdentifyDevice are given a fake sysfs and by-id
 * root as arguments, so no real /sys is read. SameDrive and the drive-name helpers are checked on
 * rows, and the mapfile parser on ddrescue text that is then rendered and parsed again. ExtentSet
 * is checked at its merge, split and 2^64 edges.
 */
#include "TempDir.h"

#include "disk/Drives.h"
#include "disk/JIO.h"
#include "disk/Mapfile.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <future>
#include <thread>
#include <unistd.h>

using namespace JFileHandle;
using corvane::test::ReadFile;
using corvane::test::TempDir;
using corvane::test::WriteFile;

namespace {

// Widens each byte to one char16_t, which keeps ASCII paths unchanged; it lets tests reach the
// u16string overloads of OpenDiskOrFile and JFile's constructor.
std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

} // namespace

TEST(OpenDiskOrFile, FactoryOrderAndResults)
{
    TempDir dir;
    const std::string missing = dir.file("missing.img");

    // A missing path without create: nothing, and nothing is made.
    EXPECT_EQ(OpenDiskOrFile(missing.c_str(), false, Access::ReadOnly), nullptr);
    // The failed open must leave no file behind, since the next step counts on creating it.
    EXPECT_FALSE(std::filesystem::exists(missing));

    // With create: a JFile for a new, empty file.
    auto created = OpenDiskOrFile(Wide(missing), true, Access::ReadWrite);
    ASSERT_NE(created, nullptr);
    // The dynamic_cast tells which class the factory chose: JFile for the new file here, JDisk for
    // the existing image below.
    EXPECT_NE(dynamic_cast<JFile*>(created.get()), nullptr);
    EXPECT_EQ(created->Size(), 0u);
    EXPECT_TRUE(std::filesystem::exists(missing));

    // An existing image comes back as a JDisk whose size query failed.
    WriteFile(dir.file("member.img"), std::vector<uint8_t>(5000, 0xAB));
    auto existing = OpenDiskOrFile(dir.file("member.img").c_str(), false, Access::ReadOnly);
    ASSERT_NE(existing, nullptr);
    EXPECT_NE(dynamic_cast<JDisk*>(existing.get()), nullptr);
    EXPECT_EQ(existing->Size(), 0u);
    // Describe runs before Description is read, the order every test here follows.
    existing->Describe();
    EXPECT_STREQ(existing->Description(), "");
}

TEST(OpenDiskOrFile, ExistingFileIsNeverTruncated)
{
    TempDir dir;
    const std::string path = dir.file("target.img");
    std::vector<uint8_t> bytes(3 * 4096);
    // i * 7 makes neighbouring bytes differ, so a shifted or zeroed page would not compare equal.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    WriteFile(path, bytes);

    auto target = OpenDiskOrFile(Wide(path), true, Access::ReadWrite);
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->Seek(4096));
    const std::array<uint8_t, 4> patch{1, 2, 3, 4};
    uint64_t written = 0;
    ASSERT_TRUE(target->Write(patch.data(), 4, &written));
    EXPECT_EQ(written, 4u);
    // The handle is dropped before the file is read back, so ReadFile sees the file after the JIO
    // has closed.
    target.reset();

    auto after = ReadFile(path);
    ASSERT_EQ(after.size(), bytes.size());
    std::copy(patch.begin(), patch.end(), bytes.begin() + 4096);
    // Opening an existing file with create must keep its contents: only the four patched bytes at
    // 4096 may differ.
    EXPECT_EQ(after, bytes);
}

TEST(JIO, ReadAtAndPastTheEndAndSeekBeyond)
{
    TempDir dir;
    const std::string path = dir.file("small.img");
    WriteFile(path, std::vector<uint8_t>(100, 0x5A));
    auto io = OpenDiskOrFile(path.c_str(), false, Access::ReadOnly);
    ASSERT_NE(io, nullptr);

    std::vector<uint8_t> buf(64, 0);
    // got starts at 99, so each Read must set it, including to 0.
    uint64_t got = 99;
    ASSERT_TRUE(io->Seek(80));
    EXPECT_TRUE(io->Read(buf.data(), 64, &got));
    // 80 + 64 passes the 100-byte end, so 20 bytes arrive and the read still succeeds.
    EXPECT_EQ(got, 20u) << "a read across the end delivers what is there";

    EXPECT_TRUE(io->Read(buf.data(), 64, &got));
    EXPECT_EQ(got, 0u) << "a read at the end succeeds with 0 bytes";

    EXPECT_TRUE(io->Seek(1ull << 40)) << "seeking beyond the end succeeds";
    EXPECT_TRUE(io->Read(buf.data(), 64, &got));
    EXPECT_EQ(got, 0u);

    // ReadAt takes its own offset, whatever the seek to 2^40 before it left: 90 + 64 passes the
    // end and yields 10.
    EXPECT_TRUE(io->ReadAt(90, buf.data(), 64, &got));
    EXPECT_EQ(got, 10u);
    EXPECT_FALSE(io->Seek(UINT64_MAX)) << "an offset past what the platform can hold fails";
}

TEST(JIO, ReadOnlyMembersRefuseWritesAndReadOnlyImagesOpen)
{
    TempDir dir;
    const std::string path = dir.file("evidence.img");
    WriteFile(path, std::vector<uint8_t>(4096, 0x11));
    // Mode 0444 makes the image read-only on disk; opening it ReadOnly must still work.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);

    auto member = OpenDiskOrFile(path.c_str(), false, Access::ReadOnly);
    ASSERT_NE(member, nullptr) << "a write-protected image must open as a member";
    const uint8_t b = 0xFF;
    uint64_t n = 0;
    // The ReadOnly handle refuses writes, and the comparison after closing shows no byte changed.
    EXPECT_FALSE(member->Write(&b, 1, &n));
    member.reset();
    EXPECT_EQ(ReadFile(path), std::vector<uint8_t>(4096, 0x11));
}

TEST(JIO, ReadCollectsShortTransfers)
{
    // A pipe delivers the data in pieces; Read must gather the whole count.
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening does not wait for a writer, and a FIFO without one reads as
    // ended: the read starts once the writer is there.
    JFile f;
    // f opens the FIFO before any writer exists; the writer's blocking open below then finds a
    // reader and returns.
    ASSERT_TRUE(f.Open(fifo.c_str(), false, Access::ReadOnly));
    // The promise holds the read back until the writer has opened, since a FIFO without a writer
    // would read as ended.
    std::promise<void> opened;
    std::thread writer([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY);
        opened.set_value();
        // Ten pieces of 10 bytes with pauses between them, so one read call is likely to return
        // fewer than 100 bytes and Read must keep going.
        for (int i = 0; i < 10; ++i) {
            const uint8_t piece[10] = {static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6, 7, 8, 9};
            ASSERT_EQ(::write(fd, piece, sizeof piece), 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(fd);
    });
    opened.get_future().wait();
    std::vector<uint8_t> buf(100, 0xEE);
    uint64_t got = 0;
    EXPECT_TRUE(f.Read(buf.data(), 100, &got));
    writer.join();
    EXPECT_EQ(got, 100u);
    // buf[90] is the first byte of the last piece, which carries its index 9.
    EXPECT_EQ(buf[90], 9);
}

TEST(JIO, GatheredWritesLandWhateverTheirShape)
{
    // The write loop cuts what it is given into pieces of at most
    // kWritePiece: every shape of buffer list must still land byte for byte.
    constexpr size_t P = JIO::kWritePiece;
    const struct {
        const char* name;
        std::vector<size_t> lengths;
        // Where WriteVAt starts; each file is new, so the bytes before it read back as zeros.
        uint64_t at;
    } rows[] = {
        {"one buffer of several pieces and a tail", {3 * P + 17}, 0},
        {"buffers straddling the piece edges", {P / 3, P, 0, P + 1, 5}, 4096},
        {"empty buffers first, between and last", {0, 0, 700, 0, P, 0}, 123},
        {"more small buffers than one call takes", std::vector<size_t>(150, 5000), 9},
        {"nothing at all", {0, 0}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.file("target.img");
        auto io = OpenDiskOrFile(path.c_str(), true, Access::ReadWrite);
        ASSERT_NE(io, nullptr);
        std::vector<std::vector<uint8_t>> buffers;
        std::vector<iovec> iov;
        // expected starts with at zeros for the hole before the write, then receives each buffer
        // in order.
        std::vector<uint8_t> expected(row.at, 0);
        for (size_t i = 0; i < row.lengths.size(); ++i) {
            buffers.emplace_back(row.lengths[i]);
            for (size_t b = 0; b < row.lengths[i]; ++b)
                buffers.back()[b] = static_cast<uint8_t>(i * 31 + b * 7 + b / 4099);
            expected.insert(expected.end(), buffers.back().begin(), buffers.back().end());
            iov.push_back({buffers.back().data(), buffers.back().size()});
        }
        // Preset to 1 so the "nothing at all" row must set done to 0 itself.
        uint64_t done = 1;
        EXPECT_TRUE(io->WriteVAt(row.at, iov.data(), static_cast<int>(iov.size()), &done));
        // done counts only the buffers' bytes, not the offset: 3 * P + 17 for the first row.
        EXPECT_EQ(done, expected.size() - row.at);
        io.reset();
        // Only the "nothing at all" row, at 0 with two empty buffers, reaches this.
        if (expected.size() == row.at)
            expected.clear(); // nothing written: the file stays empty
        EXPECT_EQ(ReadFile(path), expected);
    }
}

TEST(JFile, DescribeAndThrowingConstructor)
{
    TempDir dir;
    const std::string path = dir.file("big.img");
    {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // ftruncate makes a sparse file of 2^30 - 1 bytes, one byte short of 1 GiB.
        ASSERT_EQ(::ftruncate(fd, 1073741823), 0);
        ::close(fd);
    }
    JFile f;
    ASSERT_TRUE(f.Open(path.c_str(), false, Access::ReadOnly));
    EXPECT_EQ(f.Size(), 1073741823u);
    f.Describe();
    // The description counts whole GiB rounded down, so 2^30 - 1 bytes reads 0G, where HumanSize
    // rounds the same count to 1G.
    EXPECT_STREQ(f.Description(), "0G");

    // The u16string constructor reports a failed open by throwing, while Open returns false; the
    // message is compared exactly.
    try {
        JFile missing(Wide(dir.file("nope.img")), false);
        FAIL() << "opening a missing file must raise";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "1");
    }
}

// Builds a fake /sys/block in a TempDir: one directory per device, with its size in 512-byte
// sectors, for ListDrives to read from the root it is given.
class FakeSysBlock : public ::testing::Test {
protected:
    void Add(const std::string& name, unsigned long long sectors)
    {
        std::filesystem::create_directories(dir.path() / name);
        // The count is written as decimal text with a newline, the form the kernel uses for size.
        std::ofstream(dir.path() / name / "size") << sectors << "\n";
    }
    TempDir dir;
};

TEST_F(FakeSysBlock, DriveNumbersFollowTheDocumentedOrder)
{
    Add("sdb", 100);
    Add("sda", 100);
    Add("sdaa", 100);
    Add("vda", 100);
    Add("loop1", 8);
    Add("loop0", 0); // unattached: left out
    Add("ram0", 100);
    Add("zram0", 100);
    Add("nvme0n1", 100);
    Add("loop10", 8);
    const auto drives = ListDrives(dir.path().string());
    std::vector<std::string> names;
    for (const auto& d : drives)
        names.push_back(d.kernelName);
    // The order shown: sd and vd disks by name length, then by name, then loop devices, then NVMe.
    // loop0 with 0 sectors and the ram0 and zram0 devices are left out.
    EXPECT_EQ(names, (std::vector<std::string>{"sda", "sdb", "vda", "sdaa", "loop1", "loop10", "nvme0n1"}));
    EXPECT_EQ(drives[0].devNode, "/dev/sda");
    // Sizes are sectors times 512: 100 * 512 = 51200.
    EXPECT_EQ(drives[0].sizeBytes, 51200u);

    // The number after the prefix indexes the list above, with the prefix matched in any case: 1
    // is sdb, 6 is nvme0n1. 7 is past the seven drives and gives no existing path, and paths not
    // of this form pass through unchanged.
    EXPECT_EQ(ResolveDrivePath("\\\\.\\Physicaldrive1", dir.path().string()), "/dev/sdb");
    EXPECT_EQ(ResolveDrivePath("\\\\.\\PHYSICALDRIVE6", dir.path().string()), "/dev/nvme0n1");
    EXPECT_FALSE(std::filesystem::exists(ResolveDrivePath("\\\\.\\Physicaldrive7", dir.path().string())));
    EXPECT_EQ(ResolveDrivePath("/dev/sdb", dir.path().string()), "/dev/sdb");
    EXPECT_EQ(ResolveDrivePath("disk3.img", dir.path().string()), "disk3.img");
}

TEST_F(FakeSysBlock, IdentityFromSysfsAndTheUdevLink)
{
    // /sys/dev/block/8:16 is sdb; 8:17 its first partition; 7:3 a loop device.
    const auto put = [this](const std::string& file, const std::string& text) {
        // Writes text and a newline to a file under the fake root, creating its parent directories
        // first.
        std::filesystem::create_directories((dir.path() / file).parent_path());
        std::ofstream(dir.path() / file) << text << "\n";
    };
    // 8:16 carries a vendor and model padded with spaces, and the expectations below show them
    // trimmed.
    put("dev/8:16/uevent", "MAJOR=8\nDEVNAME=sdb");
    put("dev/8:16/size", "7814037168");
    put("dev/8:16/device/vendor", "ATA     ");
    put("dev/8:16/device/model", "ST4000DM004 ");
    put("dev/8:16/device/serial", "ZFN0ABCD");
    put("dev/8:16/wwid", "naa.5000c500a1b2c3d4");
    put("dev/8:16/8:17/uevent", "DEVNAME=sdb1");
    put("dev/8:16/8:17/size", "2048");
    put("dev/8:16/8:17/partition", "1");
    // As in sysfs, the partition's number links into its disk's directory.
    std::filesystem::create_directory_symlink("8:16/8:17", dir.path() / "dev/8:17");
    put("dev/7:3/uevent", "DEVNAME=loop3");
    put("dev/7:3/size", "131072");
    put("dev/7:3/loop/backing_file", "/cases/member0.img");
    std::filesystem::create_directories(dir.path() / "by-id");
    // Absolute here; udev's are relative ("../../sdb") and lead to the same.
    for (const auto& [link, to] :
         {std::pair{"wwn-0x5000c500a1b2c3d4", "/dev/sdb"}, std::pair{"ata-ST4000DM004_ZFN0ABCD", "/dev/sdb"},
          std::pair{"ata-ST4000DM004_ZFN0ABCD-part1", "/dev/sdb1"}, std::pair{"ata-OTHER_DISK", "/dev/sdc"}})
        std::filesystem::create_symlink(to, dir.path() / "by-id" / link);
    const std::string byId = (dir.path() / "by-id").string();
    const std::string sys = (dir.path() / "dev").string();

    // IdentifyDevice finds major:minor under sys and the device's links in byId.
    const auto disk = IdentifyDevice(8, 16, sys, byId);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->devNode, "/dev/sdb");
    // 7814037168 sectors of 512 bytes.
    EXPECT_EQ(disk->sizeBytes, 7814037168ull * 512);
    EXPECT_EQ(disk->serial, "ZFN0ABCD");
    // The maker's name before the bare WWN.
    EXPECT_EQ(disk->byId, byId + "/ata-ST4000DM004_ZFN0ABCD");
    // The identity text gathers node, vendor and model, serial, WWN, size in bytes and the by-id
    // link, in that order.
    EXPECT_EQ(DriveIdentityText(*disk), "/dev/sdb (ATA ST4000DM004, serial ZFN0ABCD, WWN naa.5000c500a1b2c3d4, " +
                                            std::to_string(7814037168ull * 512) + " bytes, " + disk->byId + ")");
    // 8:17, reached through the symlink into 8:16, takes its serial from the disk above it but its
    // own size and -part1 link.
    const auto part = IdentifyDevice(8, 17, sys, byId);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->devNode, "/dev/sdb1");
    EXPECT_EQ(part->serial, "ZFN0ABCD"); // its disk's
    EXPECT_EQ(part->sizeBytes, 2048u * 512);
    EXPECT_EQ(part->byId, byId + "/ata-ST4000DM004_ZFN0ABCD-part1");
    // A loop device gets its backing file; no by-id link leads to it, so byId stays empty.
    // ata-OTHER_DISK points at sdc and matches no device here.
    const auto loop = IdentifyDevice(7, 3, sys, byId);
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->backingFile, "/cases/member0.img");
    EXPECT_TRUE(loop->byId.empty());
    // 7:4 has no directory, so the result is empty.
    EXPECT_FALSE(IdentifyDevice(7, 4, sys, byId));
}

namespace {

// Two descriptions of a drive and whether SameDrive must take them for one disk.
struct SameDriveCase {
    const char* name;
    DriveInfo a, b;
    bool same;
};

// A disk with fixed vendor and model, 4000787030016 bytes by default; rows vary only node, serial,
// size and WWN.
DriveInfo Disk(const char* node, const char* serial, uint64_t size = 4000787030016ull, const char* wwid = "")
{
    DriveInfo d;
    d.devNode = node;
    d.vendor = "ATA";
    d.model = "ST4000DM004";
    d.serial = serial;
    d.wwid = wwid;
    d.sizeBytes = size;
    return d;
}

// A loop device of 64 MiB with no serial; rows vary its node and backing file.
DriveInfo Loop(const char* node, const char* file)
{
    DriveInfo d;
    d.devNode = node;
    d.backingFile = file;
    d.sizeBytes = 64 << 20;
    return d;
}

class SameDriveTable : public ::testing::TestWithParam<SameDriveCase> {};

} // namespace

TEST_P(SameDriveTable, ComparesWhatIdentifiesTheDisk)
{
    // Both orders are checked, so SameDrive must give the same answer either way on every row.
    EXPECT_EQ(SameDrive(GetParam().a, GetParam().b), GetParam().same);
    EXPECT_EQ(SameDrive(GetParam().b, GetParam().a), GetParam().same);
}

// A serial or WWN that differs, a serial present on one side only, or another size makes two
// disks, while a changed node alone does not. With no serial on either side the node decides, and
// loop devices compare their backing files.
INSTANTIATE_TEST_SUITE_P(
    Drives, SameDriveTable,
    ::testing::Values(
        SameDriveCase{"replugged_at_another_node", Disk("/dev/sdb", "Z1"), Disk("/dev/sdc", "Z1"), true},
        SameDriveCase{"another_disk_of_the_same_make", Disk("/dev/sdb", "Z1"), Disk("/dev/sdb", "Z2"), false},
        SameDriveCase{"another_wwn", Disk("/dev/sdb", "Z1", 4000787030016ull, "naa.1"),
                      Disk("/dev/sdb", "Z1", 4000787030016ull, "naa.2"), false},
        SameDriveCase{"a_disk_that_tells_no_serial_now", Disk("/dev/sdb", "Z1"), Disk("/dev/sdb", ""), false},
        SameDriveCase{"another_size", Disk("/dev/sdb", "Z1"), Disk("/dev/sdb", "Z1", 512), false},
        SameDriveCase{"no_serial_same_node", Disk("/dev/vda", ""), Disk("/dev/vda", ""), true},
        SameDriveCase{"no_serial_other_node", Disk("/dev/vda", ""), Disk("/dev/vdb", ""), false},
        SameDriveCase{"loop_reattached_to_another_file", Loop("/dev/loop3", "/a.img"), Loop("/dev/loop3", "/b.img"),
                      false},
        SameDriveCase{"loop_same_file", Loop("/dev/loop3", "/a.img"), Loop("/dev/loop3", "/a.img"), true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(DriveNames, FormatAndParse)
{
    // The number follows the fixed prefix without padding. ParseDriveName gives nothing when the
    // digits are missing, when other characters follow them, or when the prefix is absent.
    EXPECT_EQ(DriveName(0), "\\\\.\\Physicaldrive0");
    EXPECT_EQ(DriveName(127), "\\\\.\\Physicaldrive127");
    EXPECT_EQ(ParseDriveName("\\\\.\\Physicaldrive12"), 12);
    EXPECT_FALSE(ParseDriveName("\\\\.\\Physicaldrive"));
    EXPECT_FALSE(ParseDriveName("\\\\.\\Physicaldrive1a"));
    EXPECT_FALSE(ParseDriveName("/dev/sda"));
}

TEST(JDisk, RealLoopDevice)
{
    // Attaching a loop device needs root and losetup, so the case skips otherwise.
    if (::geteuid() != 0 || ::access("/sbin/losetup", X_OK) != 0)
        GTEST_SKIP() << "needs root and losetup";
    TempDir dir;
    const std::string path = dir.file("loop.img");
    {
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
        // 3 << 30 | 1 << 29 is 3 GiB plus 512 MiB, 3.5 GiB, left sparse by ftruncate.
        ASSERT_EQ(::ftruncate(fd, 3ll << 30 | 1 << 29), 0); // 3.5 GiB, sparse
        ::close(fd);
    }
    // losetup -f --show attaches the file to a free loop device and prints that device's path.
    FILE* p = ::popen(("losetup -f --show " + path + " 2>/dev/null").c_str(), "r");
    char dev[128] = {};
    const bool attached = p && std::fgets(dev, sizeof dev, p) != nullptr;
    if (p)
        ::pclose(p);
    // Anything but a path on the first line means no device was attached, and the case skips.
    if (!attached || dev[0] != '/')
        GTEST_SKIP() << "loop devices are not available here";
    // Cuts the newline losetup printed, leaving the node's path.
    dev[std::strcspn(dev, "\n")] = 0;

    {
        // The block closes io before the device is detached below.
        auto io = OpenDiskOrFile(dev, false, Access::ReadOnly);
        ASSERT_NE(io, nullptr);
        EXPECT_NE(dynamic_cast<JDisk*>(io.get()), nullptr);
        EXPECT_EQ(io->Size(), (3ull << 30) + (1ull << 29));
        io->Describe();
        // substr(5) drops "/dev/", leaving the kernel name.
        const std::string kernel = std::string(dev).substr(5);
        // 3.5 GiB shows as 3G, whole GiB rounded down, as in DescribeAndThrowingConstructor.
        EXPECT_EQ(std::string(io->Description()), "Linux " + kernel + " 3G");
    }
    std::system(("losetup -d " + std::string(dev)).c_str());
}

namespace {

// ddrescue's mapfile syntax, accepted and refused, with the line named.
struct MapfileCase {
    const char* name;
    std::string text;
    bool ok;
    const char* error; // the start of the message when refused
    // Bytes covered by all blocks together.
    uint64_t domain;   // when accepted
    // Bytes in every block that is not '+', '?' blocks included, as the rows' numbers add up.
    uint64_t notRescued;
    uint64_t notTried = 0;  // '?' blocks
    const char* input = ""; // the ddrescue input its header records
};

class MapfileParse : public ::testing::TestWithParam<MapfileCase> {};

TEST_P(MapfileParse, TakesDdrescueSyntaxAndRefusesTheRest)
{
    const MapfileCase& c = GetParam();
    JFileHandle::Mapfile map;
    std::string error;
    ASSERT_EQ(JFileHandle::ParseMapfile(c.text, map, error), c.ok) << error;
    if (!c.ok) {
        // rfind at position 0 can only match at the start, so the message must begin with error.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        return;
    }
    EXPECT_EQ(map.Domain(), c.domain);
    EXPECT_EQ(map.NotRescued().Total(), c.notRescued);
    EXPECT_EQ(map.NotTried().Total(), c.notTried);
    EXPECT_EQ(JFileHandle::RecordedInput(map), c.input);
    // Rendered and parsed again, it is the same map.
    JFileHandle::Mapfile again;
    ASSERT_TRUE(JFileHandle::ParseMapfile(JFileHandle::RenderMapfile(map), again, error)) << error;
    EXPECT_EQ(again.blocks, map.blocks);
    // Besides the blocks, the status line's position and status must survive rendering.
    EXPECT_EQ(std::pair(again.currentPos, again.currentStatus), std::pair(map.currentPos, map.currentStatus));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MapfileParse,
    ::testing::Values(
        MapfileCase{"DdrescueWritten",
                    "# Mapfile. Created by GNU ddrescue version 1.27\n# current_pos  current_status  current_pass\n"
                    "0x00010000     +               1\n#      pos        size  status\n"
                    "0x00000000  0x00008000  +\n0x00008000  0x00001000  -\n0x00009000  0x00007000  *\n",
                    true, "", 0x10000, 0x8000},
        MapfileCase{"DecimalAndOctalNumbersAndCrLf", "0 ?\r\n0 4096 +\r\n4096 010 /\r\n", true, "", 4104, 8},
        // An imaging with a domain, not finished: what it has not tried yet,
        // and the disk it reads (the options' values are no input).
        MapfileCase{"UnfinishedWithADomain",
                    "# Mapfile. Created by GNU ddrescue version 1.27\n"
                    "# Command line: ddrescue -q -m plan/sdb.domain -b 512 /dev/sdb sdb.img sdb.img.map\n"
                    "0x400 ? 1\n0 0x400 +\n0x400 0x1000 ?\n0x1400 0x200 -\n0x1600 0x9000 ?\n",
                    true, "", 0xA600, 0xA200, 0xA000, "/dev/sdb"},
        MapfileCase{"NoStatusLine", "# only comments\n", false, "line 2: no mapfile status line", 0, 0},
        MapfileCase{"AGap", "0 +\n0 0x1000 +\n0x2000 0x1000 -\n", false, "line 3: block does not start", 0, 0},
        MapfileCase{"AZeroSize", "0 +\n0 0 +\n", false, "line 2: bad block size", 0, 0},
        MapfileCase{"ABlockPast2To64", "0 +\n0 0xFFFFFFFFFFFFFFFF +\n0xFFFFFFFFFFFFFFFF 2 +\n", false,
                    "line 3: bad block size", 0, 0},
        MapfileCase{"AnUnknownStatus", "0 +\n0 0x1000 x\n", false, "line 2: expected", 0, 0},
        MapfileCase{"ANulInsideANumber", std::string("0 +\n0 0x1000\0zz +\n", 17), false, "line 2: expected", 0, 0},
        MapfileCase{"ANegativeNumber", "0 +\n0 -4096 +\n", false, "line 2: expected", 0, 0}),
    [](const auto& row) { return std::string(row.param.name); });

// Byte-range sets at their edges: touching ranges merge, removal splits,
// ranges that would pass 2^64 are clipped.
TEST(ExtentSet, MergesSplitsAndClipsAtTheEdges)
{
    using JFileHandle::Extent;
    // Extents are {start, length}: adding 20..30 joins 10..20 and 30..40 into {10, 30}.
    JFileHandle::ExtentSet s;
    s.Add(10, 10);
    s.Add(30, 10);
    s.Add(20, 10); // touches both: one range
    EXPECT_EQ(s.List(), (std::vector<Extent>{{10, 30}}));
    // Removing 15..20 splits it into {10, 5} and {20, 20}.
    s.Remove(15, 5);
    EXPECT_EQ(s.List(), (std::vector<Extent>{{10, 5}, {20, 20}}));
    EXPECT_TRUE(s.Covers(20, 20));
    // 14 is held but 15 is not, since it was removed.
    EXPECT_FALSE(s.Covers(14, 2));
    EXPECT_FALSE(s.Intersects(15, 5));
    // Complement lists the gaps within 0..50. Relative(12, 10) lists the held parts of 12..22
    // counted from 12: 12..15 becomes {0, 3} and 20..22 becomes {8, 2}.
    EXPECT_EQ(s.Complement(0, 50).List(), (std::vector<Extent>{{0, 10}, {15, 5}, {40, 10}}));
    EXPECT_EQ(s.Relative(12, 10).List(), (std::vector<Extent>{{0, 3}, {8, 2}}));
    JFileHandle::ExtentSet top;
    // The range would pass 2^64 and is clipped to end at UINT64_MAX, leaving UINT64_MAX -
    // (UINT64_MAX - 4) = 4 bytes.
    top.Add(UINT64_MAX - 4, 100);
    EXPECT_EQ(top.Total(), 4u);
}

} // namespace
