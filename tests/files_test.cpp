// Which files sit on damaged bytes, on real file systems made by their own
// tools (tests/files_image.sh): each row damages a range found with an
// independent tool on the pristine image, and the names the report must
// give come from that tool too (debugfs for ext4, sleuthkit's ifind/ffind
// for FAT and NTFS).
#include "TempDir.h"

#include "files/FileDamage.h"
#include "files/Report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <memory>
#include <set>
#include <sstream>
#include <unistd.h>

using namespace corvane;

namespace {

constexpr uint64_t kSector = 512, kBlock = 4096;

// Root-level names come out of debugfs and ffind as "//name".
std::string Path(std::string p)
{
    return p.rfind("//", 0) == 0 ? p.substr(1) : p;
}

// What the independent tool prints, and how it exited.
std::string Sh(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    if (FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        const int rc = ::pclose(p);
        if (status)
            *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    }
    return out;
}

uint64_t Number(const std::string& s, const std::string& after = "")
{
    const size_t at = after.empty() ? 0 : s.find(after);
    return at == std::string::npos ? UINT64_MAX : std::strtoull(s.c_str() + at + after.size(), nullptr, 0);
}

struct Range {
    uint64_t offset = 0, length = 0; // bytes from the partition's start
};

enum Part { kExt4, kFat, kNtfs, kRaw };

struct Image {
    corvane::test::TempDir dir;
    std::string lun, ext4;
    uint64_t start[4] = {};
    uint64_t size = 0;
    int fd = -1;

    // sleuthkit's tools on partition p: "TOOL -o SECTOR OPTIONS lun.img ARGS", first line.
    std::string Tsk(const char* tool, Part p, const std::string& options, const std::string& args = "") const
    {
        const std::string out = Sh(std::string(tool) + " -o " + std::to_string(start[p] / kSector) + " " + options +
                                   " " + lun + " " + args);
        return out.substr(0, out.find('\n'));
    }
    // The first unit (FAT: sector, NTFS: cluster) of istat's list for inode.
    uint64_t Unit(Part p, const std::string& inode, unsigned index) const
    {
        std::istringstream in(Sh("istat -o " + std::to_string(start[p] / kSector) + " " + lun + " " + inode));
        std::string line;
        std::vector<uint64_t> units;
        bool list = false;
        while (std::getline(in, line)) {
            if (line.rfind("Sectors:", 0) == 0 || line.rfind("Type: $DATA", 0) == 0) {
                list = true;
                continue;
            }
            if (list && line.rfind("Type:", 0) == 0)
                break;
            std::istringstream words(line);
            for (uint64_t u; list && words >> u;)
                units.push_back(u);
        }
        return index < units.size() ? units[index] : UINT64_MAX;
    }
    // Paths that own the units of [r.offset, +r.length), unit by unit.
    std::set<std::string> Owners(Part p, Range r, uint64_t unit) const
    {
        std::set<std::string> out;
        for (uint64_t u = r.offset / unit; u * unit < r.offset + r.length; ++u) {
            const std::string inode = Tsk("ifind", p, "-d " + std::to_string(u));
            if (!inode.empty() && std::isdigit(static_cast<unsigned char>(inode[0])))
                out.insert(Path(Tsk("ffind", p, "", inode)));
        }
        return out;
    }
    std::string Debugfs(const std::string& request) const { return Sh("debugfs -R '" + request + "' " + ext4); }
    // ext4 paths whose blocks are in r (debugfs icheck, then ncheck).
    std::set<std::string> ExtOwners(Range r) const
    {
        std::string blocks, inodes;
        for (uint64_t b = r.offset / kBlock; b * kBlock < r.offset + r.length; ++b)
            blocks.append(" ").append(std::to_string(b));
        std::istringstream icheck(Debugfs("icheck" + blocks));
        std::string line;
        std::getline(icheck, line); // heading
        while (std::getline(icheck, line)) {
            std::istringstream w(line);
            std::string block, inode;
            if (w >> block >> inode && std::isdigit(static_cast<unsigned char>(inode[0])))
                inodes.append(" ").append(inode);
        }
        return ExtPaths(inodes);
    }
    std::set<std::string> ExtPaths(const std::string& inodes) const
    {
        std::set<std::string> out;
        std::istringstream ncheck(Debugfs("ncheck" + inodes));
        std::string line;
        std::getline(ncheck, line); // heading
        while (std::getline(ncheck, line))
            if (const size_t tab = line.find('\t'); tab != std::string::npos)
                out.insert(Path(line.substr(tab + 1)));
        return out;
    }
};

std::unique_ptr<Image> g_image;
std::string g_skip;

enum class Expect {
    ToolOwners,   // the damaged files and directories are those the tool names for the range
    SlackOnly,    // the tool names a file, yet only its slack is hit: no file is damaged
    InodeRecord,  // an inode table is hit: the file whose inode sits there is named
    MftRecords,   // the MFT is hit: the files of its records there are named
    NoFileSystem, // the map stops short: the unpartitioned tail and the raw partition are lost
    PastEnd,      // the space ends inside the NTFS partition
    // corvane-cli files on the LUN in a disk group that loses bytes of it
    // (a member left out, another with a hole): with the export's map and
    // without one it names the files debugfs names for the map's '-' ranges.
    CliMapAndRead,
};

struct Row {
    const char* name;
    Part part;
    char status; // the map's status for the range: '-' lost, '?' not copied, 'i' inconsistent
    Expect expect;
    Range (*locate)(const Image&);
    const char* first = nullptr; // a file whose first damaged byte is known...
    uint64_t firstOffset = 0;    // ...from where the locator put the range in it
};

Range ExtFileBlocks(const Image& im)
{
    // The last block of f1 (partly its slack) and the two after it.
    return {Number(im.Debugfs("bmap /docs/f1.bin 9")) * kBlock, 3 * kBlock};
}
Range ExtSlack(const Image& im)
{
    return {Number(im.Debugfs("bmap /small.txt 0")) * kBlock + 512, 1024};
}
Range ExtInode(const Image& im)
{
    const std::string imap = im.Debugfs("imap /docs/f4.bin");
    return {Number(imap, "located at block ") * kBlock + Number(imap, "offset "), 256};
}
Range FatFile(const Image& im)
{
    const std::string inode = im.Tsk("ifind", kFat, "-n /docs/f3.bin");
    return {im.Unit(kFat, inode, 0) * kSector + 20 * kSector, 16 * kSector};
}
Range FatEndOfFile(const Image& im)
{
    const std::string inode = im.Tsk("ifind", kFat, "-n /docs/f5.bin");
    return {im.Unit(kFat, inode, 390) * kSector, 2 * kSector}; // its last full sectors (f5: 200000 bytes)
}
Range NtfsMft(const Image& im)
{
    return {im.Unit(kNtfs, "0", 16) * kBlock, kBlock}; // records 64 to 67: the first files made
}
Range NtfsLarge(const Image& im)
{
    const std::string inode = im.Tsk("ifind", kNtfs, "-n /large.bin");
    return {im.Unit(kNtfs, inode, 10) * kBlock, 2 * kBlock};
}
Range Tail(const Image& im)
{
    return {0, im.start[kRaw] - im.start[kExt4]}; // unused: the map itself ends at the raw partition
}
Range Cut(const Image& im)
{
    return {0, im.start[kNtfs] + (8ull << 20)}; // the size of the space
}

const Row kRows[] = {
    {"ext4_files_hit", kExt4, '-', Expect::ToolOwners, ExtFileBlocks, "/docs/f1.bin", 9 * kBlock},
    {"ext4_slack_only", kExt4, '-', Expect::SlackOnly, ExtSlack},
    {"ext4_inode_table", kExt4, '-', Expect::InodeRecord, ExtInode},
    {"fat32_files_hit", kFat, '-', Expect::ToolOwners, FatFile, "/docs/f3.bin", 20 * kSector},
    {"fat32_inconsistent", kFat, 'i', Expect::ToolOwners, FatEndOfFile},
    {"ntfs_mft", kNtfs, '-', Expect::MftRecords, NtfsMft},
    {"ntfs_not_copied", kNtfs, '?', Expect::ToolOwners, NtfsLarge, "/large.bin", 10 * kBlock},
    {"no_file_system_and_uncovered_tail", kRaw, '-', Expect::NoFileSystem, Tail},
    {"partition_past_the_end", kNtfs, '-', Expect::PastEnd, Cut},
    {"cli_map_and_read_pass_agree", kExt4, '-', Expect::CliMapAndRead, nullptr},
};

// The lost LUN ranges of an export map, relative to [start, start + length).
std::vector<Range> LostIn(const std::string& map, uint64_t start, uint64_t length)
{
    std::vector<Range> out;
    std::istringstream in(map);
    std::string line;
    bool header = false; // the current-position line comes first
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream w(line);
        uint64_t pos = 0, size = 0;
        std::string status;
        if (!header) {
            header = true;
            continue;
        }
        if (w >> std::hex >> pos >> size >> status && status == "-" && pos < start + length && pos + size > start)
            out.push_back({std::max(pos, start) - start, std::min(pos + size, start + length) - std::max(pos, start)});
    }
    return out;
}

// The paths of one partition of `files --json`.
std::set<std::string> JsonFiles(const std::string& text, size_t partition)
{
    std::set<std::string> out;
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && j["partitions"].is_array() && partition < j["partitions"].size())
        for (const auto& f : j["partitions"][partition]["files"])
            out.insert(f["path"].get<std::string>());
    return out;
}

void CheckCli(const Image& im)
{
    const std::string dir = im.dir.path().string();
    {
        std::ofstream g(dir + "/group.json");
        g << R"({ "healthy": { "members": 6 },
  "members": [ {"diskId": 0}, {"diskId": 1}, {"diskId": 2, "present": false}, {"diskId": 3}, {"diskId": 4},
               {"diskId": 5} ],
  "luns": [ { "dataFile": "lun.img",
              "faults": [ {"stripe": 1, "position": 0, "offset": 0, "length": 65536, "kind": "hole"} ] } ] })";
    }
    ASSERT_EQ(std::system((std::string(CORVANE_MKSAMPLE) + " --out " + dir + "/g --group " + dir +
                           "/group.json >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string cli = std::string(CORVANE_CLI) + " ";
    const std::string sources = dir + "/g/member0.img " + dir + "/g/member1.img " + dir + "/g/member3.img " + dir +
                                "/g/member4.img " + dir + "/g/member5.img --source-map " + dir +
                                "/g/member1.img=" + dir + "/g/member1.img.map --lun 0:0 ";
    int status = -1;
    Sh(cli + "export " + sources + "--to " + dir + "/out.img --map " + dir + "/out.map -q", &status);
    ASSERT_EQ(status, 0);
    std::ifstream mapFile(dir + "/out.map");
    const std::string map((std::istreambuf_iterator<char>(mapFile)), std::istreambuf_iterator<char>());
    const std::string withMap = Sh(cli + "files --json " + sources + "--map " + dir + "/out.map", &status);
    EXPECT_EQ(status, 18);
    const std::string read = Sh(cli + "files --json " + sources, &status);
    EXPECT_EQ(status, 18);
    std::set<std::string> tool;
    for (const Range& r : LostIn(map, im.start[kExt4], im.start[kFat] - im.start[kExt4]))
        for (const std::string& p : im.ExtOwners(r))
            tool.insert(p);
    ASSERT_FALSE(tool.empty()) << "the planted loss hits no ext4 file:\n" << map;
    EXPECT_EQ(JsonFiles(withMap, kExt4), tool);
    EXPECT_EQ(JsonFiles(read, kExt4), tool);
}

std::string Map(uint64_t size, uint64_t at, uint64_t length, char status)
{
    std::ostringstream m;
    m << "0 +\n";
    if (at > 0)
        m << "0 " << at << " +\n";
    m << at << " " << length << " " << status << "\n";
    if (at + length < size)
        m << at + length << " " << size - at - length << " +\n";
    return m.str();
}

class FilesTest : public ::testing::TestWithParam<Row> {
public:
    static void SetUpTestSuite()
    {
        for (const char* tool :
             {"mke2fs", "debugfs", "mkfs.vfat", "mcopy", "mkfs.ntfs", "ntfscp", "sfdisk", "ifind", "ffind", "istat"})
            if (Sh(std::string("command -v ") + tool).empty())
                g_skip += std::string(g_skip.empty() ? "missing (scripts/install-deps test): " : " ") + tool;
        if (!g_skip.empty())
            return;
        auto im = std::make_unique<Image>();
        std::istringstream starts(Sh(std::string(CORVANE_FILES_IMAGE) + " " + im->dir.path().string()));
        std::string name;
        for (uint64_t& s : im->start)
            starts >> name >> s;
        im->lun = im->dir.file("lun.img");
        im->ext4 = im->dir.file("ext4.img");
        im->fd = ::open(im->lun.c_str(), O_RDONLY | O_CLOEXEC);
        im->size = im->fd >= 0 ? static_cast<uint64_t>(::lseek(im->fd, 0, SEEK_END)) : 0;
        if (im->size == 0 || im->start[kRaw] == 0)
            g_skip = "tests/files_image.sh made no image";
        else
            g_image = std::move(im);
    }
    static void TearDownTestSuite()
    {
        if (g_image)
            ::close(g_image->fd);
        g_image.reset();
    }
};

TEST_P(FilesTest, NamesWhatTheIndependentToolNames)
{
    if (!g_skip.empty())
        GTEST_SKIP() << g_skip;
    const Row& row = GetParam();
    const Image& im = *g_image;
    if (row.expect == Expect::CliMapAndRead)
        return CheckCli(im);
    const Range r = row.locate(im);
    ASSERT_LT(r.offset, 1ull << 40) << "the tool gave no position";
    const uint64_t at = im.start[row.part] + r.offset;

    uint64_t size = im.size;
    std::string map = Map(size, at, r.length, row.status == 'i' ? '+' : row.status), inconsistent;
    if (row.status == 'i')
        inconsistent = Map(size, at, r.length, '-');
    if (row.expect == Expect::NoFileSystem) // the export stopped at the raw partition
        map = "0 +\n0 " + std::to_string(im.start[kRaw]) + " +\n";
    if (row.expect == Expect::PastEnd) {
        size = r.length;
        map = Map(size, 0, size, '-');
    }
    DamageSet damage;
    std::string error;
    ASSERT_TRUE(AddExportMap(map, size, damage, error)) << error;
    if (!inconsistent.empty()) {
        ASSERT_TRUE(AddInconsistentMap(inconsistent, size, damage, error)) << error;
    }
    const int fd = im.fd;
    const FilesReport report = FindDamagedFiles(
        size,
        [fd](uint64_t offset, uint64_t length, void* buffer, std::string& e) {
            if (::pread(fd, buffer, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length))
                return true;
            e = "short read at " + std::to_string(offset);
            return false;
        },
        damage);
    SCOPED_TRACE(FilesText(report));
    ASSERT_GT(report.partitions.size(), static_cast<size_t>(row.part));
    const PartitionDamage& p = report.partitions[row.part];
    EXPECT_EQ(p.start, im.start[row.part]);
    const DamageKind kind = row.status == '-'   ? DamageKind::Lost
                            : row.status == '?' ? DamageKind::NotCopied
                                                : DamageKind::Inconsistent;
    // Files and directories with damaged bytes, and those whose record is hit.
    std::set<std::string> owners, records;
    uint64_t inObjects = 0;
    for (const DamagedObject& f : p.files) {
        if (f.bytes.Any())
            owners.insert(f.path);
        if (f.recordDamaged)
            records.insert(f.path);
        inObjects += f.bytes[kind];
        // Where a picture of the LUN finds it: inside the damaged range.
        EXPECT_EQ(f.where.Total(), f.bytes.Total()) << f.path;
        EXPECT_EQ(f.where.Within(at, r.length), f.where) << f.path;
    }
    for (const DamagedObject& m : p.metadata)
        if (m.path.rfind("directory ", 0) == 0) {
            owners.insert(m.path.substr(10));
            inObjects += m.bytes[kind];
        }
    auto structure = [&p](const std::string& prefix) {
        for (const DamagedObject& m : p.metadata)
            if (m.path.rfind(prefix, 0) == 0)
                return m.bytes.Total();
        return uint64_t{0};
    };
    switch (row.expect) {
    case Expect::ToolOwners: {
        const std::set<std::string> tool =
            row.part == kExt4 ? im.ExtOwners(r) : im.Owners(row.part, r, row.part == kFat ? kSector : kBlock);
        ASSERT_FALSE(tool.empty());
        EXPECT_EQ(owners, tool);
        EXPECT_EQ(inObjects + p.slack[kind], r.length) << "every damaged byte lies in what is named";
        EXPECT_EQ(p.damaged.Total(), p.damaged[kind]);
        break;
    }
    case Expect::SlackOnly:
        EXPECT_EQ(im.ExtOwners(r), std::set<std::string>{"/small.txt"});
        EXPECT_TRUE(owners.empty());
        EXPECT_EQ(p.slack[kind], r.length);
        EXPECT_EQ(p.unallocated.Total(), 0u);
        break;
    case Expect::InodeRecord:
        EXPECT_EQ(im.ExtOwners(r), std::set<std::string>{}) << "an inode table block belongs to no inode";
        EXPECT_EQ(records, im.ExtPaths(" " + std::to_string(Number(im.Debugfs("stat /docs/f4.bin"), "Inode: "))));
        EXPECT_EQ(structure("inode table of group 0"), r.length);
        break;
    case Expect::MftRecords: {
        EXPECT_EQ(im.Owners(kNtfs, r, kBlock), std::set<std::string>{"/$MFT"});
        std::set<std::string> tool;
        for (int rec = 64; rec < 68; ++rec)
            if (const std::string f = Path(im.Tsk("ffind", kNtfs, "", std::to_string(rec)));
                !f.empty() && f.find('$') == std::string::npos)
                tool.insert(f);
        ASSERT_FALSE(tool.empty());
        EXPECT_EQ(records, tool);
        EXPECT_EQ(structure("/$MFT"), r.length);
        break;
    }
    case Expect::NoFileSystem: {
        EXPECT_EQ(im.Tsk("fsstat", kRaw, ""), "") << "sleuthkit finds a file system there";
        EXPECT_TRUE(p.fileSystem.empty());
        EXPECT_NE(p.reason.find("no file system"), std::string::npos);
        EXPECT_EQ(p.damaged[DamageKind::Lost], 4ull << 20);
        EXPECT_EQ(p.unallocated[DamageKind::Lost], 4ull << 20);
        EXPECT_EQ(report.damaged[DamageKind::Lost], im.size - im.start[kRaw]) << "the uncovered tail is lost";
        break;
    }
    case Expect::PastEnd:
        EXPECT_EQ(p.fileSystem, "ntfs");
        EXPECT_NE(p.reason.find("runs 8388608 bytes past the end"), std::string::npos);
        EXPECT_NE(report.partitions[kRaw].reason.find("starts past the end"), std::string::npos);
        EXPECT_EQ(report.partitions[kRaw].damaged.Total(), 0u);
        break;
    case Expect::CliMapAndRead:
        break;
    }
    if (row.first) {
        const auto f = std::find_if(p.files.begin(), p.files.end(),
                                    [&row](const DamagedObject& o) { return o.path == row.first; });
        ASSERT_NE(f, p.files.end());
        EXPECT_EQ(f->firstDamaged, row.firstOffset);
    }
    // The JSON says the same.
    const nlohmann::json json = nlohmann::json::parse(FilesJson(report));
    const nlohmann::json& jp = json["partitions"][static_cast<size_t>(row.part)];
    std::set<std::string> listed, inJson;
    for (const DamagedObject& f : p.files)
        listed.insert(f.path);
    for (const auto& f : jp["files"])
        inJson.insert(f["path"].get<std::string>());
    EXPECT_EQ(inJson, listed);
    EXPECT_EQ(jp["unallocatedBytes"].get<uint64_t>(), p.unallocated.Total());
    // Every damaged byte of the space lands in exactly one partition entry.
    DamageBytes sum;
    for (const PartitionDamage& q : report.partitions)
        sum += q.damaged;
    EXPECT_EQ(sum, report.damaged);
}

INSTANTIATE_TEST_SUITE_P(Rows, FilesTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

} // namespace

// The picture of a LUN: each block shows the worst state of its bytes.
namespace {

struct BlockRow {
    const char* name;
    uint64_t size, maxBlocks;
    std::vector<std::pair<DamageKind, JFileHandle::Extent>> damage;
    JFileHandle::ExtentSet rebuilt;
    std::vector<BlockState> want;
};

using S = BlockState;
const BlockRow kBlockRows[] = {
    {"lost_beats_rebuilt",
     16 * 1024,
     4,
     {{DamageKind::Lost, {4096, 1}}},
     {{0, 8192}},
     {S::Rebuilt, S::Lost, S::Read, S::Read}},
    {"range_ending_on_a_boundary",
     16 * 1024,
     4,
     {{DamageKind::NotCopied, {4096, 4096}}},
     {},
     {S::Read, S::NotCopied, S::Read, S::Read}},
    {"short_last_block",
     10 * 1024,
     3,
     {{DamageKind::Inconsistent, {9 * 1024, 1}}},
     {},
     {S::Read, S::Read, S::Inconsistent}},
    {"range_past_the_end_clipped",
     10 * 1024,
     3,
     {{DamageKind::Lost, {8192, 1 << 20}}},
     {},
     {S::Read, S::Read, S::Lost}},
    {"empty_space", 0, 100, {}, {}, {}},
};

class BlockStatesTest : public ::testing::TestWithParam<BlockRow> {};

TEST_P(BlockStatesTest, WorstStatePerBlock)
{
    const BlockRow& row = GetParam();
    DamageSet damage;
    for (const auto& [kind, e] : row.damage)
        damage[kind].Add(e);
    EXPECT_EQ(BlockStates(row.size, PictureBlockSize(row.size, row.maxBlocks), damage, row.rebuilt), row.want);
}

INSTANTIATE_TEST_SUITE_P(Rows, BlockStatesTest, ::testing::ValuesIn(kBlockRows),
                         [](const ::testing::TestParamInfo<BlockRow>& row) { return std::string(row.param.name); });

} // namespace
