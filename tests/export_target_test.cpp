// Opening a target: what OpenExportTarget refuses (a source by any name, a
// path that cannot be opened, a device too small or over a source) and
// what it accepts, on real files and, where the system lets us, loop
// devices. The checks themselves are tabled in disk_topology_test.
#include "export_hand_fixture.h"

#include "disk/JIO.h"

#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// OpenExportTarget on real files

class OpenTargetTest : public HandGroup {
protected:
    // Every test starts from the fixture's base set-up followed by Build(2); the tests then use
    // memberPaths, dir, ctx and kRun from that state.
    void SetUp() override
    {
        HandGroup::SetUp();
        Build(2);
    }

    // The code and reason of the refusal; 0 when the target was opened.
    int Open(const std::string& path, uint64_t start = 0, std::string* reason = nullptr)
    {
        // Resetting first means a refused call leaves no target from an earlier call open, which
        // the refusal tests check through ExportCode().
        opened.reset();
        try {
            // The length asked for is always 2 * kRun bytes from start, so the size checks below
            // compare a device against start + 2 * kRun.
            opened = OpenExportTarget(ctx, path, start, 2 * kRun);
        } catch (const EvaError& e) {
            if (reason)
                *reason = e.reason();
            // On a refusal, opened stays empty because of the reset above.
            return e.code();
        }
        return 0;
    }
};

TEST_F(OpenTargetTest, ASourceReachedThroughAnotherNameIsRefused)
{
    const std::string link = dir.file("hardlink.img"), sym = dir.file("symlink.img");
    ASSERT_EQ(::link(memberPaths[1].c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink(memberPaths[2].c_str(), sym.c_str()), 0);
    // The same source is reached under three names: member 0 by its own path, member 1 through a
    // hard link and member 2 through a symbolic link.
    for (const std::string& p : {memberPaths[0], link, sym}) {
        std::string reason;
        // Each refusal must name the path exactly as it was given, not the file it resolves to.
        EXPECT_EQ(Open(p, 0, &reason), kOpenDeviceFailed) << p;
        EXPECT_NE(reason.find(p), std::string::npos) << reason;
        EXPECT_EQ(ExportCode(), kOpenDeviceFailed) << "the refused target stayed open";
    }
}

TEST_F(OpenTargetTest, ANewFileIsCreatedAndAnExistingOneIsNotTruncated)
{
    const std::string fresh = dir.file("new.img"), old = dir.file("old.img");
    EXPECT_EQ(Open(fresh), 0);
    EXPECT_TRUE(fs::exists(fresh));
    // The file is filled with 12345 bytes of 7 before opening; its size must be unchanged
    // afterwards.
    WriteFile(old, std::vector<uint8_t>(12345, 7));
    EXPECT_EQ(Open(old), 0);
    EXPECT_EQ(FileSize(old), 12345u);
}

TEST_F(OpenTargetTest, AWidePathOpensTheSameFile)
{
    const std::string name = dir.file("wide-目标.img");
    std::u16string wide;
    // Each byte of the narrow prefix is widened on its own, so the wide path matches name only
    // where the directory path is plain ASCII.
    for (char c : dir.file("wide-"))
        wide += static_cast<char16_t>(static_cast<unsigned char>(c));
    wide += u"目标.img";
    try {
        opened = OpenExportTarget(ctx, wide, 0, 2 * kRun);
    } catch (const EvaError& e) {
        // A locale that cannot hold the characters refuses with code 1.
        EXPECT_EQ(e.code(), kOpenDeviceFailed);
        return;
    }
    // Two stripes written through the wide name, then found through the narrow name, show both
    // names reach one file.
    EXPECT_EQ(Export().written, 2u);
    EXPECT_EQ(CountWrongStripes(name, 0, 0, 2), 0);
}

TEST_F(OpenTargetTest, APathThatCannotBeOpenedIsOpenDeviceFailedWithTheReason)
{
    std::string reason;
    EXPECT_EQ(Open(dir.file("no-such-dir/x.img"), 0, &reason), kOpenDeviceFailed);
    EXPECT_NE(reason.find("no-such-dir/x.img"), std::string::npos) << reason;
    // An empty path is refused with the same code.
    EXPECT_EQ(Open(""), kOpenDeviceFailed);
}

// ---------------------------------------------------------------------------
// Loop devices (root with loop support only)

class LoopDevice {
public:
    explicit LoopDevice(const std::string& file)
    {
        // The path is single-quoted for the shell; "--show" prints the new node on the first line
        // of output.
        const std::string cmd = "losetup -f --show '" + file + "' 2>/dev/null";
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char line[256] = {};
            // On any failure m_node stays empty, which the tests read as "loop devices are not
            // available".
            if (std::fgets(line, sizeof line, p))
                m_node = std::string(line, std::strcspn(line, "\n"));
            ::pclose(p);
        }
    }
    ~LoopDevice()
    {
        // Only a node that was attached is detached.
        if (!m_node.empty())
            std::system(("losetup -d " + m_node + " 2>/dev/null").c_str());
    }
    // Copying is deleted so that each node is detached exactly once.
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& node() const { return m_node; }

private:
    std::string m_node;
};

TEST_F(OpenTargetTest, ADeviceTooSmallIsRefusedNamingBothSizes)
{
    const std::string backing = dir.file("small.disk");
    WriteFile(backing, std::vector<uint8_t>(2 * kRun, 0));
    LoopDevice loop(backing);
    if (loop.node().empty())
        GTEST_SKIP() << "loop devices are not available";
    std::string reason;
    // Worked example: the backing file holds 2 * kRun bytes, but start 512 needs 2 * kRun + 512,
    // so both sizes must appear in the reason.
    EXPECT_EQ(Open(loop.node(), 512, &reason), kOpenDeviceFailed);
    EXPECT_NE(reason.find(loop.node()), std::string::npos) << reason;
    EXPECT_NE(reason.find(std::to_string(2 * kRun) + " bytes"), std::string::npos) << reason;
    EXPECT_NE(reason.find(std::to_string(2 * kRun + 512) + " bytes"), std::string::npos) << reason;
    // An exact fit is accepted.
    EXPECT_EQ(Open(loop.node(), 0), 0);
}

TEST_F(OpenTargetTest, ALoopDeviceOverASourceIsRefused)
{
    LoopDevice loop(memberPaths[3]);
    if (loop.node().empty())
        GTEST_SKIP() << "loop devices are not available";
    std::string reason;
    EXPECT_EQ(Open(loop.node(), 0, &reason), kOpenDeviceFailed);
    // The refusal names the source file that backs the loop device, not the device node.
    EXPECT_NE(reason.find(memberPaths[3]), std::string::npos) << reason;
}

TEST_F(OpenTargetTest, AnExportOntoADiskDeviceAtAnOffset)
{
    const std::string backing = dir.file("disk.disk");
    // The offset is 63 sectors of 512 bytes, 32256 bytes; the device has 4096 spare bytes past the
    // export.
    const uint64_t start = 63 * 512;
    WriteFile(backing, std::vector<uint8_t>(start + 2 * kRun + 4096, 0xEE));
    LoopDevice loop(backing);
    if (loop.node().empty())
        GTEST_SKIP() << "loop devices are not available";
    ASSERT_EQ(Open(loop.node(), start), 0);
    const ExportReport rep = Export(start);
    EXPECT_EQ(rep.written, 2u);
    EXPECT_EQ(CountWrongStripes(loop.node(), start, 0, 2), 0);
    // The 0xEE fill before start and after start + 2 * kRun must be untouched.
    EXPECT_EQ(ReadRange(loop.node(), 0, start), std::vector<uint8_t>(start, 0xEE));
    EXPECT_EQ(ReadRange(loop.node(), start + 2 * kRun, 4096), std::vector<uint8_t>(4096, 0xEE));
}

} // namespace
} // namespace corvane::test
