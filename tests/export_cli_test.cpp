// corvane-cli export as a user runs it: the exit status, what it prints,
// the mapfile (read back by ddrescuelog where it is installed), refusals,
// and an interrupted run continued with --resume.

// GCC 12 warns inside std::regex's own code at -O2 with the sanitizers (a
// false maybe-uninitialized in std::function), not about this file's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "CliRun.h"
#include "NbdMember.h"
#include "TempDir.h"
#include "export/RescueMap.h"
#include "export_fakes.h"
#include "tools/Sample.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <regex>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace corvane::test {
namespace {

// Runs a shell command and returns its standard output; false when it could
// not run or did not exit with 0.
bool Shell(const std::string& cmd, std::string& out, int* status = nullptr)
{
    out.clear();
    // popen runs cmd through /bin/sh with its standard output piped here. Standard error is not
    // captured, so callers add 2>&1 or 2>/dev/null themselves.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose gives the wait status. A command ended by a signal counts as -1, so *status is either
    // an exit code or -1.
    const int st = ::pclose(p);
    const int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (status)
        *status = code;
    // out keeps whatever was read, even when the result is false.
    return code == 0;
}

bool HaveDdrescuelog()
{
    std::string out;
    // ddrescuelog counts as present when its --version runs and exits 0; the checks that need it
    // are skipped otherwise.
    return Shell("ddrescuelog --version 2>/dev/null", out);
}

// Blocks of 128 KiB with one of the given statuses, as ddrescuelog counts them.
long DdrescuelogBlocks(const std::string& map, char status)
{
    std::string out;
    // -b 131072 sets the block size and -l<status> lists every block with that status, one per
    // line, so the line count is the number of blocks; 1 MiB all '+' gives 8. The result is -1
    // when the tool fails.
    if (!Shell(std::string("ddrescuelog -b 131072 -l") + status + " '" + map + "' 2>/dev/null", out))
        return -1;
    return static_cast<long>(std::count(out.begin(), out.end(), '\n'));
}

// Each test generates a sample disk group into dir and runs the CLI against it. manifest keeps the
// members, the sources and every LUN's expected length and hashes.
class ExportCli : public ::testing::Test {
protected:
    TempDir dir;
    sample::Manifest manifest;

    // Writes the group under dir/group; manifest must be set before ExportArgs or any other
    // manifest lookup.
    void Generate(const sample::GroupPlan& groupPlan) { manifest = sample::Generate(groupPlan, dir.file("group")); }

    // Standard output and error go to the same two files on every run, so Stdout() and Stderr()
    // always show the last run.
    int Run(std::vector<std::string> args, const std::string& locale = "C.UTF-8")
    {
        CliRun run(ExportArgs(args), dir.file("stdout"), dir.file("stderr"), locale);
        return run.Wait();
    }
    std::vector<std::string> ExportArgs(const std::vector<std::string>& args) const
    {
        // The command line is "export", then the sources in manifest order, then args, so callers
        // pass only options.
        std::vector<std::string> all{"export"};
        for (const auto& s : manifest.Sources())
            all.push_back(s);
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    std::string Stdout() const { return Slurp(dir.file("stdout")); }
    std::string Stderr() const { return Slurp(dir.file("stderr")); }
};

TEST_F(ExportCli, AHealthyLunIsCopiedByteForByte)
{
    Generate(sample::HealthyGroup(5, {2, 5}));
    const std::string out = dir.file("lun.img"), map = dir.file("lun.map");
    // LUN 0:1 is manifest.luns[1]; the map is written beside the image.
    ASSERT_EQ(Run({"--lun", "0:1", "--to", out, "--map", map, "--console"}), 0) << Stderr();
    EXPECT_EQ(sample::Sha256OfFile(out, 0, manifest.luns[1].bytes), manifest.luns[1].sha256);
    if (HaveDdrescuelog()) {
        std::string s;
        int code = -1;
        // -D exits 0 only when the whole map reads as rescued.
        Shell("ddrescuelog -D '" + map + "' >/dev/null 2>&1", s, &code);
        EXPECT_EQ(code, 0) << "ddrescuelog does not take the healthy export as all rescued";
        // Every 128 KiB block of the LUN must be '+'; the count assumes the LUN's length is a
        // multiple of 131072 bytes.
        EXPECT_EQ(DdrescuelogBlocks(map, '+'), static_cast<long>(manifest.luns[1].bytes / 131072));
    }
    const std::string text = Stdout();
    // One "N-5" progress step for each stripe 0 to 4, each ended by a carriage return so that a
    // terminal keeps rewriting one line.
    EXPECT_NE(text.find("0-5\r1-5\r2-5\r3-5\r4-5\r"), std::string::npos);
    EXPECT_NE(text.find("写线程退出\n"), std::string::npos);
    EXPECT_NE(text.find("任务结束！"), std::string::npos);
    EXPECT_NE(text.find("complete:                  5"), std::string::npos) << text;
    EXPECT_NE(text.find("No LUN bytes were zero-filled"), std::string::npos) << text;
}

TEST_F(ExportCli, AnImagedMemberWithHolesIsRebuiltWhereItsMapfileSaysTheyAre)
{
    // Member 2 was imaged with a 64 KiB hole inside stripe 1's segment of
    // position 1: without its map the hole's zeros would pass for data.
    sample::GroupPlan groupPlan = sample::HealthyGroup(5, {3});
    // Read through the comment above: stripe 1, position 1, at 0x30000 for 0x10000 bytes. 0x10000
    // = 65536 is the figure that the rebuilt count and the case log must both report.
    groupPlan.luns[0].faults.push_back({1, 1, 0x30000, 0x10000, sample::FaultKind::Hole});
    Generate(groupPlan);
    std::string image, mapfile;
    // The imaged member is the one the generator gave an imaging map; --source-map pairs the two
    // as IMAGE=MAPFILE.
    for (const auto& m : manifest.members)
        if (!m.imageMap.empty()) {
            image = m.path;
            mapfile = m.imageMap;
        }
    ASSERT_FALSE(mapfile.empty());
    const std::string out = dir.file("lun.img"), log = dir.file("case.log");
    ASSERT_EQ(
        Run({"--lun", "0:0", "--to", out, "--source-map", image + "=" + mapfile, "--hash", "sha256", "--log", log}), 0)
        << Stderr();
    EXPECT_EQ(sample::Sha256OfFile(out, 0, manifest.luns[0].bytes), manifest.luns[0].sha256);
    // The range the map names is rebuilt from parity rather than copied as zeros, which is why the
    // output matches the true LUN hash.
    EXPECT_NE(Stdout().find("rebuilt from parity: 65536, lost: 0"), std::string::npos) << Stdout();

    // The case log: one line a run, a refused run too.
    ASSERT_EQ(Run({"--lun", "9:9", "--to", out, "--log", log}), 65);
    // The log holds one complete JSON object per line, in run order.
    std::istringstream lines(Slurp(log));
    std::vector<nlohmann::json> runs;
    for (std::string line; std::getline(lines, line);)
        runs.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(runs.size(), 2u);
    const nlohmann::json& j = runs[0];
    EXPECT_EQ(j["tool"], "corvane-cli");
    EXPECT_EQ(j["command"].get<std::string>().rfind("corvane-cli export ", 0), 0u) << j["command"];
    EXPECT_NE(j["command"].get<std::string>().find("--log " + log), std::string::npos);
    // The timestamps are UTC with second precision and a trailing Z. Being fixed-width, they order
    // correctly as strings, which the next check relies on.
    const std::regex iso("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
    EXPECT_TRUE(std::regex_match(j["started"].get<std::string>(), iso)) << j["started"];
    EXPECT_LE(j["started"].get<std::string>(), j["ended"].get<std::string>());
    ASSERT_EQ(j["sources"].size(), manifest.members.size());
    for (size_t i = 0; i < manifest.members.size(); ++i) {
        struct stat st {};
        ASSERT_EQ(::stat(manifest.members[i].path.c_str(), &st), 0);
        EXPECT_EQ(j["sources"][i]["path"], manifest.members[i].path);
        EXPECT_EQ(j["sources"][i]["kind"], "file");
        // Each source is identified by its inode and size as stat gives them now, in the order the
        // sources were passed.
        EXPECT_EQ(j["sources"][i]["inode"], static_cast<uint64_t>(st.st_ino));
        EXPECT_EQ(j["sources"][i]["size"], static_cast<uint64_t>(st.st_size));
    }
    EXPECT_EQ(j["analysis"]["luns"][0]["forecast"]["bytesRebuilt"], 65536u);
    // Every unreadable range the run met: the hole, as the map tells it.
    ASSERT_EQ(j["unreadable"].size(), 1u) << j["unreadable"];
    JFileHandle::Extent hole;
    // The hole is the imaged member's first listed extent. The log must give the same offset and
    // length, counted in the member's own bytes rather than the LUN's.
    for (const auto& m : manifest.members)
        if (m.path == image)
            hole = m.holes.List().front();
    EXPECT_EQ(j["unreadable"][0]["source"], image);
    EXPECT_EQ(std::pair(j["unreadable"][0]["offset"].get<uint64_t>(), j["unreadable"][0]["length"].get<uint64_t>()),
              std::pair(hole.offset, hole.length));
    EXPECT_EQ(j["result"]["bytesRebuilt"], 65536u);
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["hashes"]["sha256"], manifest.luns[0].sha256);
    // The refused run's line carries its exit status and the error text.
    EXPECT_EQ(runs[1]["status"], 65);
    EXPECT_NE(runs[1]["result"]["error"].get<std::string>().find("no LUN 9:9"), std::string::npos) << runs[1];
}

TEST_F(ExportCli, StraySourcesAmongTheMembersChangeNoByteAndAreWarnedOf)
{
    // A blank disk added after member 0 and a foreign disk whose byte 115 is
    // member 3's id: the LUN comes out as the group holds it.
    sample::GroupPlan groupPlan = sample::HealthyGroup(6, {6});
    sample::MemberPlan blank, foreign;
    // Neither stray carries a member tag: the blank one holds nothing, and the foreign one has
    // member 3's disk id at byte 115.
    blank.tagged = foreign.tagged = false;
    blank.content = sample::Content::Blank;
    foreign.content = sample::Content::Foreign;
    foreign.diskId = 3;
    // The blank disk now sits at index 1, so every member index from 1 up in rows[0] shifts by one
    // to keep naming the same member; 0,1,2 become 0,2,3.
    groupPlan.members.insert(groupPlan.members.begin() + 1, blank);
    for (int& m : groupPlan.rows[0])
        m += m >= 1 ? 1 : 0;
    groupPlan.members.push_back(foreign);
    Generate(groupPlan);
    const std::string out = dir.file("lun.img");
    ASSERT_EQ(Run({"--lun", "0:0", "--to", out}), 0) << Stderr();
    EXPECT_EQ(sample::Sha256OfFile(out, 0, manifest.luns[0].bytes), manifest.luns[0].sha256);
    const std::string err = Stderr();
    // The strays sit at index 1 and at the last index; each must be warned of by its path.
    for (size_t stray : {size_t{1}, manifest.members.size() - 1})
        EXPECT_NE(err.find("warning: " + manifest.members[stray].path + " carries disk id"), std::string::npos) << err;
    EXPECT_NE(Stdout().find("No LUN bytes were zero-filled"), std::string::npos);
}

TEST_F(ExportCli, ADamagedLunListsItsZeroFilledRangesAndItsMapfileReadsBackInDdrescuelog)
{
    sample::GroupPlan groupPlan = sample::HealthyGroup(6, {10});
    // Two of six members missing leaves zero-filled ranges, which the next assert requires.
    groupPlan.members[1].present = false;
    groupPlan.members[4].present = false;
    Generate(groupPlan);
    const sample::LunOut& lun = manifest.luns[0];
    ASSERT_FALSE(lun.zeroRanges.empty());
    const std::string out = dir.file("lun.img"), map = dir.file("lun.map");
    ASSERT_EQ(Run({"--lun", "0:0", "--to", out, "--map", map}), 0) << Stderr();
    // exportSha256 is the hash of the LUN as exported, zeros included, unlike sha256, which is the
    // hash of the true data.
    EXPECT_EQ(sample::Sha256OfFile(out, 0, lun.bytes), lun.exportSha256);

    uint64_t zeroBytes = 0;
    const std::string text = Stdout();
    for (const auto& [offset, length] : lun.zeroRanges) {
        zeroBytes += length;
        char line[64];
        // Each range is listed as two uppercase hex numbers after a two-space indent; 64 bytes
        // hold two 16-digit numbers and the rest.
        std::snprintf(line, sizeof line, "  0x%llX 0x%llX\n", static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(length));
        EXPECT_NE(text.find(line), std::string::npos) << "range not listed: " << line;
    }
    EXPECT_NE(text.find("with zero-filled segments: " + std::to_string(lun.damagedStripes)), std::string::npos);

    if (!HaveDdrescuelog())
        GTEST_SKIP() << "ddrescuelog is not installed";
    std::string status;
    int code = -1;
    // -t prints the map's status summary, whose text is checked for "finished" below.
    Shell("ddrescuelog -t '" + map + "' 2>&1", status, &code);
    EXPECT_EQ(code, 0) << status;
    // Zero-filled bytes are '-' blocks and the rest '+', and no block may be left untried ('?').
    // The divisions assume every range and the LUN are multiples of 128 KiB.
    EXPECT_EQ(DdrescuelogBlocks(map, '-'), static_cast<long>(zeroBytes / 131072));
    EXPECT_EQ(DdrescuelogBlocks(map, '+'), static_cast<long>((lun.bytes - zeroBytes) / 131072));
    EXPECT_EQ(DdrescuelogBlocks(map, '?'), 0);
    // Every pass is done, but the zero-filled areas were not rescued.
    EXPECT_NE(status.find("finished"), std::string::npos) << status;
    Shell("ddrescuelog -D '" + map + "' >/dev/null 2>&1", status, &code);
    EXPECT_NE(code, 0) << "ddrescuelog takes a map with unrecovered areas as all rescued";
}

TEST_F(ExportCli, AnInterruptedExportLeavesAMapThatResumeCompletes)
{
    Generate(sample::HealthyGroup(5, {48}));
    const sample::LunOut& lun = manifest.luns[0];
    const std::string out = dir.file("lun.img"), map = dir.file("lun.map");
    // Built by hand rather than through Run because the test needs the running process, to signal
    // it.
    std::vector<std::string> args{"export"};
    for (const auto& s : manifest.Sources())
        args.push_back(s);
    for (const char* a : {"--lun", "0:0", "--to"})
        args.emplace_back(a);
    args.push_back(out);
    args.emplace_back("--map");
    args.push_back(map);
    {
        CliRun run(args, dir.file("stdout"), dir.file("stderr"));
        ASSERT_GT(run.pid(), 0);
        // Interrupt once the first stripes are on the target.
        for (int i = 0; i < 20000 && FileSize(out) < 2 * kRun; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        ::kill(run.pid(), SIGINT);
        // 130 is 128 + SIGINT (2); a run that finished before the signal would have exited 0
        // instead.
        ASSERT_EQ(run.Wait(), 130) << Stderr() << " (the export may have finished before the signal)";
    }
    EXPECT_NE(Stderr().find("continue with --map"), std::string::npos) << Stderr();
    const std::string text = Slurp(map);
    // A map with no "# Finished" line is one whose run was interrupted.
    EXPECT_EQ(text.find("# Finished"), std::string::npos);
    const uint64_t done = FileSize(out);
    EXPECT_LT(done, lun.bytes);
    if (HaveDdrescuelog()) {
        std::string s;
        int code = -1;
        Shell("ddrescuelog -D '" + map + "' >/dev/null 2>&1", s, &code);
        EXPECT_NE(code, 0) << "an interrupted map must not read as finished";
        // The map never claims more than the target holds.
        EXPECT_LE(static_cast<uint64_t>(DdrescuelogBlocks(map, '+')) * 131072, done);
    }

    // The same target and map, told to continue with --resume.
    ASSERT_EQ(Run({"--lun", "0:0", "--to", out, "--map", map, "--resume", "--console"}), 0) << Stderr();
    EXPECT_EQ(sample::Sha256OfFile(out, 0, lun.bytes), lun.sha256);
    EXPECT_NE(Slurp(map).find("# Finished"), std::string::npos);
    // The resumed run began where the first one stopped.
    EXPECT_EQ(Stdout().rfind(std::to_string(done / kRun) + "-48\r", 0), 0u) << Stdout().substr(0, 40);
}

TEST_F(ExportCli, AFileThatIsNoMapfileIsNotOverwritten)
{
    Generate(sample::HealthyGroup(5, {2}));
    const std::string notes = dir.file("notes.txt");
    WriteFile(notes, std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
    // notes.txt is not a mapfile, so the run exits 66 before anything is written: the notes keep
    // their bytes and the target is never made.
    EXPECT_EQ(Run({"--lun", "0:0", "--to", dir.file("a.img"), "--map", notes}), 66);
    EXPECT_EQ(Slurp(notes), "hello\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.img")));
}

// verify names the stale member and exits 19; export --verify --exclude it
// writes the current data, and MAP.inconsistent marks nothing '-'.
TEST_F(ExportCli, VerifyNamesTheStaleMemberAndExportExcludingItIsCurrent)
{
    sample::GroupPlan g = sample::HealthyGroup(8, {10});
    // The stale member's data disagrees with the rest of the group, and verify must trace that
    // disagreement back to its path.
    g.luns[0].staleMember = 6;
    Generate(g);
    // Sources()[6] is member 6's path, since sources follow member order.
    const std::string stale = manifest.Sources()[6];
    std::vector<std::string> verify{"verify"};
    for (const auto& src : manifest.Sources())
        verify.push_back(src);
    verify.push_back("--json");
    {
        CliRun run(verify, dir.file("stdout"), dir.file("stderr"));
        // verify exits 19 when stripes disagree with parity; its JSON names the likely stale
        // source and counts those stripes.
        ASSERT_EQ(run.Wait(), 19) << Stderr();
    }
    const auto j = nlohmann::json::parse(Stdout());
    EXPECT_EQ(j["likelyStale"], stale);
    EXPECT_EQ(j["stripes"]["inconsistent"], manifest.luns[0].inconsistentStripes.size());
    EXPECT_EQ(j["status"], 19);

    const std::string out = dir.file("lun.img"), map = dir.file("lun.map");
    // With the stale member excluded, its positions are rebuilt from the others, so the output
    // holds the current data and no stripe disagrees.
    ASSERT_EQ(Run({"--lun", "0:0", "--to", out, "--map", map, "--verify", "--exclude", stale, "--json"}), 0)
        << Stderr();
    EXPECT_EQ(sample::Sha256OfFile(out, 0, manifest.luns[0].bytes), manifest.luns[0].sha256);
    const auto e = nlohmann::json::parse(Stdout());
    EXPECT_EQ(e["parity"]["stripes"]["inconsistent"], 0);
    EXPECT_EQ(e["excluded"], nlohmann::json::array({stale}));
    RescueMap inconsistent;
    std::string error;
    // The parity map sits at MAP.inconsistent; all '+' over the LUN's length means no stripe was
    // marked inconsistent.
    ASSERT_TRUE(RescueMap::Parse(Slurp(map + ".inconsistent"), inconsistent, error)) << error;
    EXPECT_EQ(inconsistent.Total('+'), manifest.luns[0].bytes);
    EXPECT_NE(Slurp(map).find("# corvane excluded " + stale), std::string::npos);
    // Its command line makes the same export again, the exclusion included.
    EXPECT_NE(Slurp(map).find(" --exclude " + stale + " --lun 0:0 --to " + out + " --map " + map + " --verify"),
              std::string::npos)
        << Slurp(map).substr(0, 600);

    // Without the exclusion the stale bytes are exported, and said to be.
    ASSERT_EQ(Run({"--lun", "0:0", "--to", out, "--map", map, "--restart", "--verify"}), 19) << Stderr();
    ASSERT_TRUE(RescueMap::Parse(Slurp(map + ".inconsistent"), inconsistent, error)) << error;
    // Each inconsistent stripe marks 0x800000 bytes (8 MiB) '-'; two such stripes would give 16
    // MiB.
    EXPECT_EQ(inconsistent.Total('-'), manifest.luns[0].inconsistentStripes.size() * 0x800000);
    EXPECT_NE(Stdout().find("Likely stale member: " + stale), std::string::npos) << Stdout();
}

// One refused request: the arguments after the sources, the exit status expected and a piece of
// standard error.
struct RefusalCase {
    const char* name;
    std::vector<std::string> args; // "@SRC0" stands for the first source
    int status;
    const char* stderrHas;
};

class ExportCliRefusal : public ExportCli, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ExportCliRefusal, EndsWithTheRightStatusAndWritesNothing)
{
    Generate(sample::HealthyGroup(5, {2}));
    // Maps for the --source-map rows: one that parses, one that does not.
    auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    WriteFile(dir.file("good.map"), text("0 +\n0 0x10000000 +\n"));
    WriteFile(dir.file("bad.map"), text("0 +\n0 0x1000 +\n0x2000 0x1000 -\n"));
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        // Each placeholder is replaced once, at its first place, and one argument can hold
        // several, as in "@SRC0=@DIR/good.map". @DIR becomes dir.file("."), a path ending in "/.",
        // so "@DIR/./out.img" is another spelling of the target.
        for (const char* key : {"@SRC0", "@SRC1", "@OUT", "@DIR"}) {
            const size_t at = a.find(key);
            if (at == std::string::npos)
                continue;
            const std::string value = std::string(key) == "@SRC0"   ? manifest.Sources()[0]
                                      : std::string(key) == "@SRC1" ? manifest.Sources()[1]
                                      : std::string(key) == "@OUT"  ? dir.file("out.img")
                                                                    : dir.file(".");
            a.replace(at, std::strlen(key), value);
        }
        args.push_back(a);
    }
    // Fingerprints of every member before the run, compared afterwards so a refused run is seen to
    // leave each one unchanged.
    const std::vector<uint64_t> before = [&] {
        std::vector<uint64_t> f;
        for (const auto& m : manifest.members)
            f.push_back(Fingerprint(m.path));
        return f;
    }();
    EXPECT_EQ(Run(args), GetParam().status) << Stderr();
    EXPECT_NE(Stderr().find(GetParam().stderrHas), std::string::npos) << Stderr();
    // A refusal leaves no target file and nothing on standard output.
    EXPECT_FALSE(std::filesystem::exists(dir.file("out.img")));
    EXPECT_EQ(Stdout(), "") << "a refused export wrote to standard output";
    for (size_t i = 0; i < manifest.members.size(); ++i)
        EXPECT_EQ(Fingerprint(manifest.members[i].path), before[i]);
}

// Bad option values and clashes exit 64, a LUN the group lacks 65, and a missing or malformed
// mapfile 66. A target that is a source exits 1 with code 1's text. In this five-member group of
// two stripes, excluding two sources leaves both stripes two positions short.
INSTANTIATE_TEST_SUITE_P(
    Requests, ExportCliRefusal,
    ::testing::Values(
        RefusalCase{"TargetIsASource", {"--lun", "0:0", "--to", "@SRC0"}, 1, "Open Device Failed!"},
        RefusalCase{"NegativeOffset", {"--lun", "0:0", "--to", "@OUT", "--offset-sectors", "-1"}, 64, "offset-sectors"},
        RefusalCase{"NoSuchLun", {"--lun", "3:9", "--to", "@OUT"}, 65, "no LUN 3:9"},
        RefusalCase{"MalformedLun", {"--lun", "7", "--to", "@OUT"}, 64, "GROUP:ID or lost-N"},
        RefusalCase{"NoSuchLostLun", {"--lun", "lost-1", "--to", "@OUT"}, 65, "no LUN lost-1"},
        RefusalCase{"LostLunZero", {"--lun", "lost-0", "--to", "@OUT"}, 64, "GROUP:ID or lost-N"},
        RefusalCase{"ResumeWithoutMap", {"--lun", "0:0", "--to", "@OUT", "--resume"}, 64, "--map"},
        RefusalCase{"SourceMapOfNoSource",
                    {"--lun", "0:0", "--to", "@OUT", "--source-map", "@DIR/other.img=@DIR/good.map"},
                    64,
                    "is not one of the sources"},
        RefusalCase{"SourceMapTwice",
                    {"--lun", "0:0", "--to", "@OUT", "--source-map", "@SRC0=@DIR/good.map", "--source-map",
                     "@SRC0=@DIR/good.map"},
                    64,
                    "has a mapfile already"},
        RefusalCase{"SourceMapNotAMapfile",
                    {"--lun", "0:0", "--to", "@OUT", "--source-map", "@SRC0=@DIR/bad.map"},
                    66,
                    "bad.map line 3: block does not start where the previous one ended"},
        RefusalCase{"SourceMapMissing",
                    {"--lun", "0:0", "--to", "@OUT", "--source-map", "@SRC0=@DIR/none.map"},
                    66,
                    "none.map"},
        RefusalCase{"MapIsTheTarget", {"--lun", "0:0", "--to", "@OUT", "--map", "@DIR/./out.img"}, 64, "is the target"},
        RefusalCase{"MapIsASource", {"--lun", "0:0", "--to", "@OUT", "--map", "@SRC0"}, 64, "is the source"},
        RefusalCase{"MapInAMissingDirectory",
                    {"--lun", "0:0", "--to", "@OUT", "--map", "@DIR/none/lun.map"},
                    64,
                    "does not exist"},
        RefusalCase{"UnknownHash", {"--lun", "0:0", "--to", "@OUT", "--hash", "crc32"}, 64, "--hash"},
        RefusalCase{"StreamWithAnOffset",
                    {"--lun", "0:0", "--to", "-", "--offset-sectors", "8"},
                    64,
                    "standard output cannot seek"},
        RefusalCase{"StreamSparse", {"--lun", "0:0", "--to", "-", "--sparse"}, 64, "standard output cannot hold holes"},
        RefusalCase{"ExcludeOfNoSource",
                    {"--lun", "0:0", "--to", "@OUT", "--exclude", "@DIR/x.img"},
                    64,
                    "not one of the sources given"},
        // Every stripe of a five-member group uses all five.
        RefusalCase{"ExcludeTwoOfAStripe",
                    {"--lun", "0:0", "--to", "@OUT", "--exclude", "@SRC0", "--exclude", "@SRC1"},
                    64,
                    "2 of 2 stripes with two or more positions missing"},
        RefusalCase{"SourceMapWithoutImage",
                    {"--lun", "0:0", "--to", "@OUT", "--source-map", "@DIR/good.map"},
                    64,
                    "IMAGE=MAPFILE"}),
    [](const ::testing::TestParamInfo<RefusalCase>& row) { return std::string(row.param.name); });

// Files beside the evidence: names planted where the export writes (the
// map's old temporary name, the parity map, links to a member, a FIFO), a
// target that is a source's imaging map or a device name that does not
// exist, a loop device over a member. Whatever the outcome, no member and
// nothing planted changes, and no run hangs.
struct Planted {
    // The test's scratch folder, where Plant puts its files.
    const TempDir& dir;
    // The source paths passed to export; a plant may swap one for a loop device.
    std::vector<std::string> sources;
    std::map<std::string, std::string> names; // more @NAME replacements
    std::vector<std::string> loops;           // detached at the end, whatever happens
    std::vector<std::string> watched;         // planted paths that must not change
    std::vector<std::string> made;            // removed at the end if there
};

struct EvidenceCase {
    const char* name;
    // Plants files; returns why the row cannot run here ("": it can).
    std::function<std::string(Planted&)> plant;
    std::vector<std::string> args; // @SRC0, @OUT, @MAP, @DIR and the planted @NAMEs are replaced
    // The exit status expected, whatever was planted.
    int status;
    const char* stderrHas;
};

class ExportCliEvidence : public ExportCli, public ::testing::WithParamInterface<EvidenceCase> {};

// A path by what it is: a link by its target, a regular file by its bytes.
std::string Look(const std::string& path)
{
    // lstat does not follow links, so a link is told by where it points and a replaced link shows
    // up. Regular files are compared by Fingerprint, and other types, such as a FIFO, only by
    // their type bits.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "missing";
    if (S_ISLNK(st.st_mode))
        return "link to " + std::filesystem::read_symlink(path).string();
    if (S_ISREG(st.st_mode))
        return "file " + std::to_string(Fingerprint(path));
    return "mode " + std::to_string(st.st_mode & S_IFMT);
}

// Attaches file to a free loop device; "" when none can be (not root, no
// loop support).
std::string AttachLoop(const std::string& file, bool readOnly = false)
{
    std::string node;
    // -f takes the first free device and --show prints its node, so the first output line is the
    // node. A failed losetup prints nothing here, which gives "".
    Shell(std::string("losetup ") + (readOnly ? "-r " : "") + "-f --show '" + file + "' 2>/dev/null", node);
    return node.substr(0, node.find('\n'));
}

TEST_P(ExportCliEvidence, LeavesMembersAndPlantedFilesAlone)
{
    Generate(sample::HealthyGroup(5, {2}));
    // good.map is written and watched from the start, so any row that writes to it is caught.
    WriteFile(dir.file("good.map"), [] {
        const std::string t = "0 +\n0 0x10000000 +\n";
        return std::vector<uint8_t>(t.begin(), t.end());
    }());
    Planted planted{dir, manifest.Sources(), {}, {}, {dir.file("good.map")}, {}};
    // Its destructor runs however the test leaves, on a skip or a failed ASSERT too, and detaches
    // the loops and removes what was made. Being declared after planted, it is destroyed first,
    // while planted still exists.
    struct Detach {
        Planted& p;
        ~Detach()
        {
            for (const std::string& node : p.loops)
                std::system(("losetup -d " + node + " 2>/dev/null").c_str());
            for (const std::string& path : p.made)
                ::unlink(path.c_str());
        }
    } detach{planted};
    // A plant that cannot run here says why. The skip comes after Detach is set up, so anything
    // the plant attached is still undone.
    if (const std::string skip = GetParam().plant(planted); !skip.empty())
        GTEST_SKIP() << skip;
    // Planted names such as @LOOP come first, then the common ones. std::map visits keys in order
    // and each key is replaced at its first place, so "@MAP.inconsistent" becomes the map's path
    // followed by ".inconsistent".
    std::map<std::string, std::string> names = planted.names;
    names["@SRC0"] = manifest.Sources()[0];
    names["@OUT"] = dir.file("out.img");
    names["@MAP"] = dir.file("lun.map");
    names["@DIR"] = dir.path().string();
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        for (const auto& [key, value] : names)
            if (const size_t at = a.find(key); at != std::string::npos)
                a.replace(at, key.size(), value);
        args.push_back(a);
    }
    // The snapshot takes members first, then watched paths, in the same order used after the run.
    std::vector<std::string> before;
    for (const auto& m : manifest.members)
        before.push_back(Look(m.path));
    for (const std::string& w : planted.watched)
        before.push_back(Look(w));
    // planted.sources, not the manifest's: a plant may have swapped source 0 for a loop device.
    std::vector<std::string> all{"export"};
    all.insert(all.end(), planted.sources.begin(), planted.sources.end());
    all.insert(all.end(), args.begin(), args.end());
    CliRun run(all, dir.file("stdout"), dir.file("stderr"));
    // A FIFO opened for writing waits for a reader for ever.
    int status = -1;
    // Polled with WNOHANG every 100 ms for up to 60 s, so a run stuck on a FIFO fails the test
    // instead of blocking it. A death by signal counts as 128 + the signal number, as a shell
    // reports it.
    for (int i = 0; i < 600 && status < 0; ++i) {
        int st = 0;
        if (::waitpid(run.pid(), &st, WNOHANG) == run.pid())
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(status, 0) << "the export hung";
    EXPECT_EQ(status, GetParam().status) << Stderr();
    EXPECT_NE(Stderr().find(GetParam().stderrHas), std::string::npos) << Stderr();
    std::vector<std::string> after;
    for (const auto& m : manifest.members)
        after.push_back(Look(m.path));
    for (const std::string& w : planted.watched)
        after.push_back(Look(w));
    // One comparison of the whole vectors, so any changed member or planted path fails it.
    EXPECT_EQ(after, before);
}

// A file planted at name in the test's folder, watched.
std::function<std::string(Planted&)> Plant(const std::string& name,
                                           std::function<void(const std::string& at, Planted&)> make)
{
    // Runs make at p.dir/name, then watches the result; this plant never skips.
    return [name, make](Planted& p) {
        const std::string at = p.dir.file(name);
        make(at, p);
        p.watched.push_back(at);
        return std::string();
    };
}

// A path outside the test's folder that must stay missing; removed again
// should a faulty build make it.
std::function<std::string(Planted&)> Watch(const std::string& path)
{
    // A path that already exists is neither a fair check nor the test's to remove, so the row
    // skips. Otherwise the path is watched (it must stay missing) and listed in made for removal.
    return [path](Planted& p) {
        if (std::filesystem::exists(path))
            return path + " exists already";
        p.watched.push_back(path);
        p.made.push_back(path);
        return std::string();
    };
}

void LinkToMember(const std::string& at, Planted& p)
{
    // A symbolic link to member 0: writing through it would change the member, and replacing it
    // would change the link's target.
    std::filesystem::create_symlink(p.sources[0], at);
}

void HardLinkToMember(const std::string& at, Planted& p)
{
    // A hard link shares member 0's inode, so any write to this name changes the member itself.
    std::filesystem::create_hard_link(p.sources[0], at);
}

// Opening a FIFO for writing blocks until a reader comes, which the test's 60-second wait catches.
void Fifo(const std::string& at, Planted&)
{
    ::mkfifo(at.c_str(), 0600);
}

// The member attached as a loop device through a hard link removed since:
// sysfs then names no file that exists.
std::string LoopOverMemberThroughARemovedLink(Planted& p, bool readOnly)
{
    const std::string link = p.dir.file("gone.img");
    // The hard link is removed after the attach, so the loop still reads member 0's data while the
    // backing name it records no longer exists.
    std::filesystem::create_hard_link(p.sources[0], link);
    const std::string node = AttachLoop(link, readOnly);
    std::filesystem::remove(link);
    if (node.empty())
        return "no loop device can be set up here (needs root and /dev/loop-control)";
    // Kept for detaching at the end, and offered to the row's arguments as @LOOP.
    p.loops.push_back(node);
    p.names["@LOOP"] = node;
    return {};
}

// The same, read-only, read as the source instead of the member's file.
std::string MemberReadThroughALoop(Planted& p)
{
    // Attached read-only and used as source 0, while @SRC0 in the arguments still names the
    // member's own file: the target is the very file the loop reads.
    const std::string skip = LoopOverMemberThroughARemovedLink(p, true);
    if (skip.empty())
        p.sources[0] = p.names["@LOOP"];
    return skip;
}

// Old temporary names (lun.map.tmp, lun.map.inconsistent.tmp) may hold a link, a hard link or a
// FIFO, and the export still succeeds without touching them. A link or foreign text at
// lun.map.inconsistent itself is refused. --force is accepted only for an existing block device,
// and no new file is made under /dev.
INSTANTIATE_TEST_SUITE_P(
    BesideTheEvidence, ExportCliEvidence,
    ::testing::Values(
        EvidenceCase{"ALinkToAMemberAtTheMapsOldTemporary",
                     Plant("lun.map.tmp", LinkToMember),
                     {"--lun", "0:0", "--to", "@OUT", "--map", "@MAP"},
                     0,
                     ""},
        EvidenceCase{"AHardLinkToAMemberAtTheMapsOldTemporary",
                     Plant("lun.map.tmp", HardLinkToMember),
                     {"--lun", "0:0", "--to", "@OUT", "--map", "@MAP"},
                     0,
                     ""},
        EvidenceCase{"AFifoAtTheMapsOldTemporary",
                     Plant("lun.map.tmp", Fifo),
                     {"--lun", "0:0", "--to", "@OUT", "--map", "@MAP"},
                     0,
                     ""},
        EvidenceCase{"ALinkToAMemberAtTheParityMap",
                     Plant("lun.map.inconsistent", LinkToMember),
                     {"--lun", "0:0", "--to", "@OUT", "--map", "@MAP", "--verify"},
                     64,
                     "a symbolic link"},
        EvidenceCase{"ALinkToAMemberAtTheParityMapsOldTemporary",
                     Plant("lun.map.inconsistent.tmp", LinkToMember),
                     {"--lun", "0:0", "--to", "@OUT", "--map", "@MAP", "--verify"},
                     0,
                     ""},
        EvidenceCase{"NotesAtTheParityMap",
                     Plant("lun.map.inconsistent",
                           [](const std::string& at, Planted&) { WriteFile(at, std::vector<uint8_t>(100, 'x')); }),
                     {"--lun", "0:0", "--to", "@OUT", "--map", "@MAP", "--verify"},
                     66,
                     "is not a mapfile"},
        EvidenceCase{"TheTargetIsTheParityMap",
                     [](Planted&) { return std::string(); },
                     {"--lun", "0:0", "--to", "@MAP.inconsistent", "--map", "@MAP", "--verify"},
                     64,
                     "is the target"},
        EvidenceCase{"TheTargetIsASourcesImagingMap",
                     [](Planted&) { return std::string(); },
                     {"--source-map", "@SRC0=@DIR/good.map", "--lun", "0:0", "--to", "@DIR/good.map"},
                     1,
                     "imaging map"},
        EvidenceCase{"ForceToAMistypedDevice",
                     Watch("/dev/corvane-test-no-such-disk"),
                     {"--lun", "0:0", "--to", "/dev/corvane-test-no-such-disk", "--force"},
                     64,
                     "does not exist, and --force is for an existing block device"},
        EvidenceCase{"ForceToAnImageFile",
                     Plant("out.img", [](const std::string& at, Planted&) { WriteFile(at, std::vector<uint8_t>(9)); }),
                     {"--lun", "0:0", "--to", "@OUT", "--force"},
                     64,
                     "is not a block device"},
        EvidenceCase{"ANewFileUnderDev",
                     Watch("/dev/corvane-test-no-such.img"),
                     {"--lun", "0:0", "--to", "/dev/corvane-test-no-such.img"},
                     64,
                     "no file is made under /dev"},
        EvidenceCase{"ALoopOverAMemberThroughARemovedLink",
                     [](Planted& p) { return LoopOverMemberThroughARemovedLink(p, false); },
                     {"--lun", "0:0", "--to", "@LOOP", "--force"},
                     1,
                     "loop device over"},
        EvidenceCase{"AMemberReadThroughARemovedLinksLoopAsTheTarget",
                     MemberReadThroughALoop,
                     {"--lun", "0:0", "--to", "@SRC0"},
                     1,
                     "loop device over"}),
    [](const ::testing::TestParamInfo<EvidenceCase>& row) { return std::string(row.param.name); });

// A finished export whose target is then tampered with: the next run with
// the same --map must check the target before it trusts the map (the
// plan's own rows, in jobs_test, cover the other ways a map and its target
// can part).
struct ResumeCase {
    const char* name;
    // Changes the target (out) or the map after the first, finished run.
    std::function<void(const std::string& out, const std::string& map, const TempDir& dir)> change;
    std::vector<std::string> args; // @OUT, @MAP and @DIR are replaced
    // The exit status expected from the second run.
    int status;
    const char* stderrHas;
    bool imageIsLun; // the target holds the whole LUN afterwards
    // Where the first run exports to (unset: out.img in the folder); may
    // attach loop devices (to be detached), or say why the row cannot run.
    std::function<std::string(const TempDir& dir, std::vector<std::string>& loops, std::string& skip)> where = {};
};

class ExportCliResume : public ExportCli, public ::testing::WithParamInterface<ResumeCase> {};

TEST_P(ExportCliResume, ChecksTheTargetBeforeTrustingTheMap)
{
    // A LUN of 12 stripes, so PartialForeignMap's 5 done stripes leave 7 to redo.
    Generate(sample::HealthyGroup(5, {12}));
    const sample::LunOut& lun = manifest.luns[0];
    // Detaches every loop device the row's where attached, also on a skip or a failed ASSERT.
    struct Detach {
        std::vector<std::string> nodes;
        ~Detach()
        {
            for (const std::string& node : nodes)
                std::system(("losetup -d " + node + " 2>/dev/null").c_str());
        }
    } loops;
    std::string skip;
    // out is a file in the folder unless the row's where gives another place, such as a loop node
    // or a path with a newline.
    const std::string out = GetParam().where ? GetParam().where(dir, loops.nodes, skip) : dir.file("out.img");
    if (!skip.empty())
        GTEST_SKIP() << skip;
    const std::string map = dir.file("lun.map");
    std::vector<uint64_t> members;
    for (const auto& m : manifest.members)
        members.push_back(Fingerprint(m.path));
    std::vector<std::string> first{"--lun", "0:0", "--to", out, "--map", map};
    // A target under /dev is a loop device here, and the first run passes --force for it.
    if (out.rfind("/dev/", 0) == 0)
        first.push_back("--force");
    ASSERT_EQ(Run(first), 0) << Stderr();
    GetParam().change(out, map, dir);
    // Taken after the change, so it is the map that the second run finds.
    const std::string mapBefore = Slurp(map);
    std::vector<std::string> args{"--lun", "0:0"};
    for (std::string a : GetParam().args) {
        for (const auto& [key, value] : {std::pair<std::string, std::string>{"@OUT", out},
                                         {"@MAP", map},
                                         {"@DIR", dir.path().string()},
                                         {"@SRC0", manifest.Sources()[0]}})
            if (const size_t at = a.find(key); at != std::string::npos)
                a.replace(at, key.size(), value);
        args.push_back(a);
    }
    EXPECT_EQ(Run(args), GetParam().status) << Stderr();
    EXPECT_NE(Stderr().find(GetParam().stderrHas), std::string::npos) << Stderr();
    // A refused run must leave the map exactly as the change left it.
    if (GetParam().status != 0) {
        EXPECT_EQ(Slurp(map), mapBefore) << "a refused run rewrote the map";
    }
    // For rows whose target ends up holding the whole LUN: the true data is on it, and the map
    // marks every byte '+'.
    if (GetParam().imageIsLun) {
        EXPECT_EQ(sample::Sha256OfFile(out, 0, lun.bytes), lun.sha256);
        RescueMap m;
        std::string error;
        ASSERT_TRUE(RescueMap::Parse(Slurp(map), m, error)) << error;
        EXPECT_EQ(m.Total('+'), lun.bytes);
    }
    for (size_t i = 0; i < members.size(); ++i)
        EXPECT_EQ(Fingerprint(manifest.members[i].path), members[i]) << manifest.members[i].path;
}

void Truncate(const std::string& path, uint64_t size)
{
    // resize_file shortens or extends the file in place, keeping its inode.
    std::filesystem::resize_file(path, size);
}

// The target's bytes all zero, written in place: the same file, inode and
// birth time.
void Zeroed(const std::string& out, const std::string&, const TempDir&)
{
    // No O_TRUNC and no O_CREAT: the same inode is overwritten in kRun pieces from 0, so its
    // identity stays and only its bytes change.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
    const std::vector<uint8_t> zeros(kRun, 0);
    for (uint64_t at = 0; at < FileSize(out); at += kRun)
        if (::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(at)) < 0)
            break;
    ::close(fd);
}

// A new file of zeros under the old name, made right after the old one was
// deleted, so the file system gives it the old inode number.
void ReplacedInPlace(const std::string& out, const std::string&, const TempDir& dir)
{
    const uint64_t size = FileSize(out);
    // The old inode number, kept to spot a new file that reuses it.
    struct stat old {};
    ::stat(out.c_str(), &old);
    std::filesystem::remove(out);
    // Files are made until one gets the old number (ext4 hands it out again
    // soon); the others stay so they do not take it back.
    for (int i = 0; i < 64; ++i) {
        const std::string next = dir.file("new" + std::to_string(i));
        WriteFile(next, {});
        struct stat st {};
        // The first new file that gets the old number ends the loop; the earlier ones stay in
        // place.
        if (::stat(next.c_str(), &st) == 0 && st.st_ino == old.st_ino)
            break;
    }
    // The highest-numbered file left is the last one made: the one with the old number if one was
    // found, new63 otherwise. It takes the target's name and, below, its length.
    for (int i = 63; i >= 0; --i)
        if (std::filesystem::exists(dir.file("new" + std::to_string(i)))) {
            std::filesystem::rename(dir.file("new" + std::to_string(i)), out);
            break;
        }
    std::filesystem::resize_file(out, size);
}

// A loop device over a blank disk file, as the target.
std::string LoopTarget(const TempDir& dir, std::vector<std::string>& loops, std::string& skip)
{
    // 13 kRun units of zeros, with room for the 12-stripe LUN.
    WriteFile(dir.file("first.disk"), std::vector<uint8_t>(13 * kRun, 0));
    const std::string node = AttachLoop(dir.file("first.disk"));
    if (node.empty())
        skip = "no loop device can be set up here (needs root and /dev/loop-control)";
    else
        loops.push_back(node);
    return node;
}

// The loop device detached and the same node attached to another blank
// file: the same name and device number, another disk.
void ReattachedToAnotherFile(const std::string& node, const std::string&, const TempDir& dir)
{
    WriteFile(dir.file("second.disk"), std::vector<uint8_t>(13 * kRun, 0));
    std::string ignored;
    // The same node is attached to second.disk only if the detach succeeded; `node` is the loop
    // node that LoopTarget returned as the target.
    Shell("losetup -d " + node + " && losetup " + node + " '" + dir.file("second.disk") + "'", ignored);
}

// A map as ddrescuelog writes it (no comment of ours): stripes 0 to 4 done.
void PartialForeignMap(const std::string& out, const std::string& map, const TempDir& dir)
{
    // The map: current position 5 * kRun with status '?' and pass 1, then 0 to 5 * kRun as '+' and
    // 7 * kRun more as '?', 12 * kRun in all. ddrescuelog -a '?,?' turns '?' into '?', changing
    // nothing, but prints the map in its own layout, which replaces the file; without the tool,
    // the hand-written copy is used.
    char text[160];
    std::snprintf(text, sizeof text, "0x%llX ? 1\n0 0x%llX +\n0x%llX 0x%llX ?\n",
                  static_cast<unsigned long long>(5 * kRun), static_cast<unsigned long long>(5 * kRun),
                  static_cast<unsigned long long>(5 * kRun), static_cast<unsigned long long>(7 * kRun));
    const std::string hand = dir.file("hand.map");
    WriteFile(hand, std::vector<uint8_t>(text, text + std::strlen(text)));
    std::string rewritten;
    if (HaveDdrescuelog() && Shell("ddrescuelog -a '?,?' '" + hand + "'", rewritten))
        WriteFile(map, std::vector<uint8_t>(rewritten.begin(), rewritten.end()));
    else
        std::filesystem::copy_file(hand, map, std::filesystem::copy_options::overwrite_existing);
    // Stripes after the resume point must be written again.
    Truncate(out, 5 * kRun);
}

// TargetSpelledDifferently reaches the same file through sub/.., and the newline row puts a
// newline and a blank in the target's path; both must be recognised as the finished target under
// --resume. "at stripe 5 of 12" follows from PartialForeignMap's five done stripes.
INSTANTIATE_TEST_SUITE_P(
    AfterAFinishedRun, ExportCliResume,
    ::testing::Values(
        ResumeCase{"TargetReplaced",
                   [](const std::string& out, const std::string&, const TempDir& dir) {
                       // A new inode for the same name, as long as the LUN.
                       WriteFile(dir.file("new.img"), std::vector<uint8_t>(12 * kRun, 0));
                       std::filesystem::rename(dir.file("new.img"), out);
                   },
                   {"--to", "@OUT", "--map", "@MAP"},
                   64,
                   "was replaced",
                   false},
        ResumeCase{"TargetTruncatedWithRestart",
                   [](const std::string& out, const std::string&, const TempDir&) { Truncate(out, 0x100000); },
                   {"--to", "@OUT", "--map", "@MAP", "--restart"},
                   0,
                   "--restart",
                   true},
        ResumeCase{"TargetSpelledDifferently",
                   [](const std::string&, const std::string&, const TempDir& dir) {
                       std::filesystem::create_directory(dir.file("sub"));
                   },
                   {"--to", "@DIR/sub/../out.img", "--map", "@MAP", "--resume"},
                   0,
                   "marks every stripe done",
                   true},
        ResumeCase{"MapRewrittenByDdrescuelog",
                   PartialForeignMap,
                   {"--to", "@OUT", "--map", "@MAP"},
                   0,
                   "at stripe 5 of 12",
                   true},
        ResumeCase{"AnotherExcludeSet",
                   [](const std::string&, const std::string&, const TempDir&) {},
                   {"--to", "@OUT", "--map", "@MAP", "--exclude", "@SRC0"},
                   64,
                   "other sources excluded: then none",
                   true},
        ResumeCase{"TargetZeroedInPlace", Zeroed, {"--to", "@OUT", "--map", "@MAP"}, 64, "read otherwise", false},
        ResumeCase{"TargetReplacedUnderItsInodeNumber",
                   ReplacedInPlace,
                   {"--to", "@OUT", "--map", "@MAP"},
                   64,
                   "is not the target",
                   false},
        ResumeCase{"DeviceNodeGivenToAnotherFile",
                   ReattachedToAnotherFile,
                   {"--to", "@OUT", "--map", "@MAP", "--force"},
                   64,
                   "that was a disk",
                   false,
                   LoopTarget},
        ResumeCase{"NewlineAndBlankInTheTargetPath",
                   [](const std::string&, const std::string&, const TempDir&) {},
                   {"--to", "@OUT", "--map", "@MAP", "--resume"},
                   0,
                   "marks every stripe done",
                   true,
                   [](const TempDir& d, std::vector<std::string>&, std::string&) { return d.file("my out\nlun.img"); }},
        ResumeCase{"MapContinuedOnStandardOutput",
                   [](const std::string&, const std::string&, const TempDir&) {},
                   {"--to", "-", "--map", "@MAP"},
                   64,
                   "cannot continue from a map",
                   true}),
    [](const ::testing::TestParamInfo<ResumeCase>& row) { return std::string(row.param.name); });

// Stopping by signal: within about a second, the map saved and a later run
// continuing from it. Member 0 is served at 40 Mbit/s so the export takes
// long enough to be interrupted. Rows with a stopped server (SIGSTOP): a
// member read that never returns, which neither a signal nor the end of
// the export may wait for. Rows whose target's flushes fail: whatever was
// written, the map marks nothing done (exit 8). Rows whose target's server
// is killed mid-export: exit 8, and every byte the map marks done is on the
// target's own image.
struct SignalCase {
    const char* name;
    int signal; // 0: none
    // How many times the signal is sent, 100 ms apart.
    int times;
    // The exit status expected from the interrupted or failing run.
    int status;
    // Stops member 0's server with SIGSTOP before signalling, so a member read hangs.
    bool stopServer = false;
    // Options appended after --lun, --to and --map.
    std::vector<std::string> extra = {};
    const char* said = "interrupted by"; // once this is printed the run is over
    // The target's server fails every flush.
    bool targetFlushFails = false;
    // The target's server is killed once the map marks something done.
    bool killTargetServer = false;
};

class ExportCliSignal : public ExportCli, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(ExportCliSignal, StopsWithinASecondAndSavesTheMap)
{
    if (!NbdMember::Available())
        GTEST_SKIP() << NbdMember::Unavailable();
    const SignalCase& row = GetParam();
    // A target served through nbdkit is written at its pace: fewer stripes.
    const bool servedTarget = row.targetFlushFails || row.killTargetServer;
    // 4, 12 or 48 stripes, as the target's pace allows.
    Generate(sample::HealthyGroup(5, {row.targetFlushFails ? 4u : row.killTargetServer ? 12u : 48u}));
    const sample::LunOut& lun = manifest.luns[0];
    const std::string slow = manifest.members[0].path;
    char whole[96];
    // A map saying that every byte of member 0 is rescued, so the server serves the whole file.
    std::snprintf(whole, sizeof whole, "0 +\n0 0x%llX +\n", static_cast<unsigned long long>(FileSize(slow)));
    WriteFile(dir.file("all.map"), std::vector<uint8_t>(whole, whole + std::strlen(whole)));
    const std::vector<uint64_t> before = [&] {
        std::vector<uint64_t> f;
        for (const auto& m : manifest.members)
            f.push_back(Fingerprint(m.path));
        return f;
    }();
    // 40,000,000 bits per second is 5 MB/s.
    NbdMember member(slow, dir.file("all.map"), {.rateBitsPerSecond = 40'000'000, .mountDir = dir.file("mnt")});
    std::optional<NbdMember> target;
    if (servedTarget) {
        // target.img holds lun.bytes zeros. The export writes through the served path, and
        // target.img itself is read directly at the end.
        WriteFile(dir.file("target.img"), std::vector<uint8_t>(lun.bytes, 0));
        target.emplace(
            dir.file("target.img"), "",
            NbdMemberOptions{.mountDir = dir.file("tmnt"), .flushFails = row.targetFlushFails, .writable = true});
    }
    const std::string out = target ? target->Path() : dir.file("out.img"), map = dir.file("lun.map");
    std::vector<std::string> args{"export"};
    // Member 0 is replaced by its served path; the other members are read directly.
    for (const auto& s : manifest.Sources())
        args.push_back(s == slow ? member.Path() : s);
    for (const std::string& a :
         {std::string("--lun"), std::string("0:0"), std::string("--to"), out, std::string("--map"), map})
        args.push_back(a);
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    CliRun run(args, dir.file("stdout"), dir.file("stderr"));
    ASSERT_GT(run.pid(), 0);
    // Whatever happens below, the server goes on again before the end: a
    // read stuck in it keeps the process from being reaped.
    struct Resume {
        pid_t pid;
        ~Resume()
        {
            // A server still stopped must be continued before the test ends.
            if (pid > 0)
                ::kill(pid, SIGCONT);
        }
    } resume{0};
    // Waits up to 600 × 50 ms = 30 s for the first kRun bytes to reach the target, so the signal
    // comes mid-export.
    for (int i = 0; i < 600 && FileSize(out) < kRun; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(FileSize(out), kRun) << Stderr();
    auto parsedMap = [&] {
        RescueMap m;
        std::string error;
        // A failed parse, as while the map is being rewritten, counts as an empty map.
        return RescueMap::Parse(Slurp(map), m, error) ? m : RescueMap();
    };
    if (row.killTargetServer) {
        // Killed once a checkpoint has marked something done.
        for (int i = 0; i < 600 && parsedMap().Total('+') == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_GT(parsedMap().Total('+'), 0u) << Stderr();
        // Vanish kills the target's server once a checkpoint has marked something '+'.
        target->Vanish();
    }
    if (row.stopServer) {
        resume.pid = member.ServerPid();
        // The member's server is stopped 500 ms before the signal, so a member read is likely
        // waiting on it.
        ASSERT_EQ(::kill(resume.pid, SIGSTOP), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Timed from the first signal.
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < row.times; ++i) {
        ::kill(run.pid(), row.signal);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (row.stopServer) {
        // A thread stuck in the server's read ends only when it answers:
        // the run is over once it said so, and is reaped after SIGCONT.
        for (int i = 0; i < 1200 && (Stderr() + Stdout()).find(row.said) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_NE((Stderr() + Stdout()).find(row.said), std::string::npos) << "no end after a minute: " << Stderr();
        ::kill(resume.pid, SIGCONT);
        resume.pid = 0;
    }
    EXPECT_EQ(run.Wait(), row.status) << Stderr();
    // About a second when the machine is quiet; the bound only has to tell
    // a stop from writing out the stripes already queued (tens of seconds
    // on this 5 MB/s member), also under the sanitizers on a loaded machine.
    if (row.signal != 0) {
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 10.0);
    }
    RescueMap m;
    std::string error;
    ASSERT_TRUE(RescueMap::Parse(Slurp(map), m, error)) << error;
    if (!row.killTargetServer) {
        EXPECT_LE(m.Total('+'), FileSize(out)) << "the map claims more than the target holds";
    }
    // done is where the map's '+' from 0 ends. The rerun is a plain export to the same map, and it
    // must say it continues when done > 0.
    if (row.signal != 0) {
        EXPECT_GT(m.Total('?'), 0u);
        // The plain images continue where the map says.
        const uint64_t done = m.FirstNotDone();
        ASSERT_EQ(Run({"--lun", "0:0", "--to", out, "--map", map}), 0) << Stderr();
        if (done > 0) {
            EXPECT_NE(Stderr().find("continuing from"), std::string::npos) << Stderr();
        }
    } else if (row.targetFlushFails) {
        // When flushes fail, nothing may be marked done, and standard error names the target.
        EXPECT_EQ(m.Total('+'), 0u) << "marked done without a sync that succeeded";
        EXPECT_NE(Stderr().find("sync failed: " + out), std::string::npos) << Stderr();
    } else if (row.killTargetServer) {
        EXPECT_NE(Stderr().find("failed: " + out), std::string::npos) << Stderr();
        // What the map marks done is the LUN's bytes on the target's image.
        const uint64_t done = m.FirstNotDone();
        EXPECT_GT(done, 0u);
        // A '+' total equal to the first not-done offset means the done bytes form one range
        // starting at 0.
        EXPECT_EQ(m.Total('+'), done);
        const std::string want = dir.file("want.img");
        ASSERT_EQ(Run({"--lun", "0:0", "--to", want}), 0) << Stderr();
        // target.img is read directly, past the dead server, and compared with a fresh export over
        // the first done bytes.
        EXPECT_EQ(sample::Sha256OfFile(dir.file("target.img"), 0, done), sample::Sha256OfFile(want, 0, done));
    } else {
        // The read-timeout row: the stopped server's read gives up after 1 s and is reported with
        // the member's path and offset, while parity rebuilds the data and the run exits 0.
        EXPECT_NE(Stderr().find("read failed: " + member.Path() + " at 0x"), std::string::npos) << Stderr();
    }
    if (!row.killTargetServer) {
        // For the signal rows this is after the rerun, so the target must hold the whole LUN.
        EXPECT_EQ(sample::Sha256OfFile(out, 0, lun.bytes), lun.sha256);
    }
    for (size_t i = 0; i < manifest.members.size(); ++i)
        EXPECT_EQ(Fingerprint(manifest.members[i].path), before[i]);
}

// 143 is 128 + SIGTERM (15) and 130 is 128 + SIGINT (2); a second SIGINT still ends with 130. The
// flush and kill rows send no signal and expect exit 8.
INSTANTIATE_TEST_SUITE_P(
    Signals, ExportCliSignal,
    ::testing::Values(SignalCase{"Sigterm", SIGTERM, 1, 143}, SignalCase{"Sigint", SIGINT, 1, 130},
                      SignalCase{"SigintTwice", SIGINT, 2, 130},
                      SignalCase{"SigintWhileAMemberServerIsStopped", SIGINT, 1, 130, true},
                      SignalCase{"ReadTimeoutOnAStoppedMemberServerRebuildsFromParity",
                                 0,
                                 0,
                                 0,
                                 true,
                                 {"--read-timeout", "1"},
                                 "bytes rescued"},
                      SignalCase{"ATargetWhoseFlushesFailMarksNothingDone", 0, 0, 8, false, {}, "", true},
                      SignalCase{"ATargetWhoseServerDiesKeepsWhatWasSynced", 0, 0, 8, false, {}, "", false, true}),
    [](const ::testing::TestParamInfo<SignalCase>& row) { return std::string(row.param.name); });

TEST_F(ExportCli, RetryBadReadsTheLostRangesAgainOnceTheyRead)
{
    // Two data positions of stripe 2 unreadable at the same place: lost,
    // until the members read again (here: their imaging maps are dropped).
    sample::GroupPlan groupPlan = sample::HealthyGroup(5, {6});
    // Positions 0 and 1 of stripe 2, both from 0x10000 for 0x20000 bytes: two losses at the same
    // place in one stripe leave it unrebuildable.
    groupPlan.luns[0].faults.push_back({2, 0, 0x10000, 0x20000, sample::FaultKind::Unreadable});
    groupPlan.luns[0].faults.push_back({2, 1, 0x10000, 0x20000, sample::FaultKind::Unreadable});
    Generate(groupPlan);
    const sample::LunOut& lun = manifest.luns[0];
    ASSERT_GT(lun.lostBytes, 0u);
    // One mapfile per faulty member, passed as IMAGE=MAPFILE so that their bad ranges read as
    // unreadable.
    std::vector<std::string> bad;
    for (const auto& m : manifest.members)
        if (!m.badMap.empty())
            bad.push_back(m.path + "=" + m.badMap);
    ASSERT_EQ(bad.size(), 2u);
    const std::string out = dir.file("out.img"), map = dir.file("lun.map");
    auto lost = [&] {
        RescueMap m;
        std::string error;
        EXPECT_TRUE(RescueMap::Parse(Slurp(map), m, error)) << error;
        return m.Total('-');
    };
    ASSERT_EQ(Run({"--lun", "0:0", "--to", out, "--map", map, "--source-map", bad[0], "--source-map", bad[1]}), 0)
        << Stderr();
    // The '-' total in the map equals the manifest's lost bytes.
    EXPECT_EQ(lost(), lun.lostBytes);
    // Without --retry-bad a finished map is left as it is.
    ASSERT_EQ(Run({"--lun", "0:0", "--to", out, "--map", map}), 0) << Stderr();
    EXPECT_EQ(lost(), lun.lostBytes);
    // This run passes no source maps, so the members read whole again; --retry-bad reads the '-'
    // ranges once more, and the one stripe read again is counted.
    ASSERT_EQ(Run({"--lun", "0:0", "--to", out, "--map", map, "--retry-bad"}), 0) << Stderr();
    EXPECT_NE(Stdout().find("read again (--retry-bad):  1"), std::string::npos) << Stdout();
    EXPECT_EQ(lost(), 0u);
    EXPECT_EQ(sample::Sha256OfFile(out, 0, lun.bytes), lun.sha256);
}

TEST_F(ExportCli, SparseLeavesZeroBlocksAsHoles)
{
    sample::GroupPlan groupPlan = sample::HealthyGroup(6, {10});
    groupPlan.members[1].present = false;
    groupPlan.members[4].present = false;
    Generate(groupPlan);
    const sample::LunOut& lun = manifest.luns[0];
    ASSERT_GT(lun.lostBytes, 2 * kRun);
    // st_blocks counts 512-byte units actually allocated, so holes do not count.
    auto allocated = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
    };
    ASSERT_EQ(Run({"--lun", "0:0", "--to", dir.file("full.img")}), 0) << Stderr();
    // With --strict the lost bytes end the run with 18, yet the sparse file is still written in
    // full.
    ASSERT_EQ(Run({"--lun", "0:0", "--to", dir.file("sparse.img"), "--sparse", "--strict"}), 18) << Stderr();
    EXPECT_EQ(FileSize(dir.file("sparse.img")), lun.bytes);
    EXPECT_EQ(sample::Sha256OfFile(dir.file("sparse.img"), 0, lun.bytes), lun.exportSha256);
    EXPECT_GE(allocated(dir.file("full.img")), lun.bytes);
    // The sparse file may allocate no more than the bytes that were not lost, plus 64 KiB of
    // slack; the lost part was asserted above to exceed two kRun units, so holes show.
    EXPECT_LE(allocated(dir.file("sparse.img")), lun.bytes - lun.lostBytes + 0x10000);
}

enum class HashDamage { None, OneFault, MemberLeftOut };

struct HashCase {
    const char* name;
    const char* algorithm;
    const char* tool;
    // None: every stripe is copied by the kernel (read back); OneFault: one
    // stripe is rebuilt in the buffers among kernel copies; MemberLeftOut:
    // every stripe comes from the buffers.
    HashDamage damage;
};

class ExportCliHash : public ExportCli, public ::testing::WithParamInterface<HashCase> {};

TEST_P(ExportCliHash, HashesTheBytesOnTheTargetInTheJsonAndTheMap)
{
    sample::GroupPlan groupPlan = sample::HealthyGroup(5, {7});
    // One unreadable range on position 0 of stripe 3, rebuilt from parity.
    if (GetParam().damage == HashDamage::OneFault)
        groupPlan.luns[0].faults.push_back({3, 0, 0x10000, 0x20000, sample::FaultKind::Unreadable});
    if (GetParam().damage == HashDamage::MemberLeftOut)
        groupPlan.members[2].present = false;
    Generate(groupPlan);
    const std::string out = dir.file("out.img"), map = dir.file("lun.map");
    std::vector<std::string> args{"--lun", "0:0", "--to", out, "--map", map, "--json", "--hash", GetParam().algorithm};
    // Each faulty member's map is passed so its range reads as unreadable.
    for (const auto& m : manifest.members)
        if (!m.badMap.empty())
            args.insert(args.end(), {"--source-map", m.path + "=" + m.badMap});
    ASSERT_EQ(Run(args), 0) << Stderr();
    std::string sum;
    // The tool reads the target itself; the first field of its output is the hash.
    ASSERT_TRUE(Shell(std::string(GetParam().tool) + " '" + out + "'", sum));
    sum = sum.substr(0, sum.find(' '));
    // Only sha256 is in the manifest; the other algorithms are checked against the tool alone.
    if (std::string(GetParam().algorithm) == "sha256") {
        EXPECT_EQ(sum, manifest.luns[0].sha256);
    }
    const nlohmann::json j = nlohmann::json::parse(Stdout());
    EXPECT_EQ(j["hash"]["algorithm"], GetParam().algorithm);
    EXPECT_EQ(j["hash"]["value"], sum);
    EXPECT_EQ(j["status"], 0);
    EXPECT_EQ(j["stripes"]["written"], 7);
    EXPECT_EQ(j["bytesLost"], 0);
    // Rebuilt bytes are non-zero exactly when a row damaged the group.
    EXPECT_EQ(j["bytesRebuilt"] != 0, GetParam().damage != HashDamage::None) << j["bytesRebuilt"];
    // The map records the algorithm and the hash in a "# corvane" comment line.
    EXPECT_NE(Slurp(map).find(std::string("# corvane ") + GetParam().algorithm + " " + sum), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Algorithms, ExportCliHash,
    ::testing::Values(HashCase{"sha256", "sha256", "sha256sum", HashDamage::None},
                      HashCase{"md5", "md5", "md5sum", HashDamage::None},
                      HashCase{"sha1", "sha1", "sha1sum", HashDamage::None},
                      HashCase{"RebuiltStripeAmongKernelCopies", "sha256", "sha256sum", HashDamage::OneFault},
                      HashCase{"EveryStripeFromTheBuffers", "md5", "md5sum", HashDamage::MemberLeftOut}),
    [](const ::testing::TestParamInfo<HashCase>& row) { return std::string(row.param.name); });

// Quoted for sh.
std::string Quoted(const std::string& s)
{
    // Single quotes keep everything literal in sh except a quote itself, which becomes '\''
    // (close, escaped quote, reopen); it's gives 'it'\''s'.
    std::string q(1, '\'');
    for (char c : s) {
        if (c == '\'')
            q.append("'\\''");
        else
            q.push_back(c);
    }
    q.push_back('\'');
    return q;
}

TEST_F(ExportCli, StreamsTheLunToAPipeInOrder)
{
    Generate(sample::HealthyGroup(5, {6}));
    const sample::LunOut& lun = manifest.luns[0];
    const std::string map = dir.file("lun.map"), status = dir.file("status"), err = dir.file("err");
    // The export's own status, from the left of a pipe.
    auto piped = [&](const std::string& extra, const std::string& reader) {
        std::string cmd = "{";
        auto word = [&cmd](const std::string& w) {
            cmd.push_back(' ');
            cmd += Quoted(w);
        };
        word(CORVANE_CLI);
        word("export");
        for (const auto& src : manifest.Sources())
            word(src);
        for (const char* a : {"--lun", "0:0", "--to", "-", "--map"})
            word(a);
        word(map);
        cmd += extra;
        cmd += " 2>";
        word(err);
        cmd += "; echo $? >";
        word(status);
        cmd += "; } | ";
        cmd += reader;
        std::string out;
        Shell(cmd, out);
        return out;
    };
    // --json goes to standard error here, because standard output carries the LUN.
    const std::string sum = piped(" --hash sha256 --json", "sha256sum");
    EXPECT_EQ(Slurp(status), "0\n") << Slurp(err);
    EXPECT_EQ(sum.substr(0, sum.find(' ')), lun.sha256);
    // The JSON went to stderr, the hash came from the stream.
    const std::string text = Slurp(err);
    ASSERT_NE(text.find('{'), std::string::npos) << text;
    // Parsed from the first '{', since standard error may carry other text before the JSON.
    const nlohmann::json j = nlohmann::json::parse(text.substr(text.find('{')));
    EXPECT_EQ(j["target"], "-");
    EXPECT_EQ(j["hash"]["value"], lun.sha256);
    EXPECT_EQ(j["status"], 0);
    RescueMap m;
    std::string error;
    ASSERT_TRUE(RescueMap::Parse(Slurp(map), m, error)) << error;
    EXPECT_EQ(m.Total('+'), lun.bytes);
    EXPECT_NE(Slurp(map).find("# corvane sha256 " + lun.sha256), std::string::npos);

    // A reader that goes away: a write failure naming the target, the map saved.
    piped(" --restart", "head -c 4096 >/dev/null");
    // head reads 4 KiB and exits, so the export's next write fails with EPIPE. Status 8, rather
    // than 141 (128 + SIGPIPE), shows it ended on its own and named the failure.
    EXPECT_EQ(Slurp(status), "8\n") << Slurp(err);
    EXPECT_NE(Slurp(err).find("standard output at 0x"), std::string::npos) << Slurp(err);
    EXPECT_NE(Slurp(err).find("Broken pipe"), std::string::npos) << Slurp(err);
    ASSERT_TRUE(RescueMap::Parse(Slurp(map), m, error)) << error;
    EXPECT_LT(m.Total('+'), lun.bytes);
    // A map of a stream that did not finish records no hash.
    EXPECT_EQ(Slurp(map).find("# corvane sha256"), std::string::npos);
}

TEST_F(ExportCli, RetryBadThroughARealMemberOnceItsFaultIsGone)
{
    if (!NbdMember::Available())
        GTEST_SKIP() << NbdMember::Unavailable();
    // Two data positions of stripe 2 fail with EIO at the same place: lost,
    // until the same member paths are served without the bad blocks.
    sample::GroupPlan groupPlan = sample::HealthyGroup(5, {6});
    groupPlan.luns[0].faults.push_back({2, 0, 0x10000, 0x20000, sample::FaultKind::Unreadable});
    groupPlan.luns[0].faults.push_back({2, 1, 0x10000, 0x20000, sample::FaultKind::Unreadable});
    Generate(groupPlan);
    const sample::LunOut& lun = manifest.luns[0];
    ASSERT_GT(lun.lostBytes, 0u);
    const std::string out = dir.file("out.img"), map = dir.file("lun.map");
    std::vector<uint64_t> before;
    for (const auto& m : manifest.members)
        before.push_back(Fingerprint(m.path));
    // Serves each faulty member through NbdMember, with its bad map or, when healed, an all-'+'
    // map, and passes the other members directly. The servers in `served` stop when the lambda
    // returns, after the run has ended.
    auto run = [&](bool healed, const std::vector<std::string>& extra) {
        std::vector<std::unique_ptr<NbdMember>> served;
        std::vector<std::string> args{"export"};
        for (const auto& m : manifest.members) {
            if (m.badMap.empty()) {
                args.push_back(m.path);
                continue;
            }
            // Written beside the bad map: the member's whole length as '+'.
            const std::string good = m.badMap + ".healed";
            char whole[96];
            std::snprintf(whole, sizeof whole, "0 +\n0 0x%llX +\n", static_cast<unsigned long long>(FileSize(m.path)));
            WriteFile(good, std::vector<uint8_t>(whole, whole + std::strlen(whole)));
            const std::string mnt = dir.file("mnt" + std::to_string(served.size()));
            served.push_back(
                std::make_unique<NbdMember>(m.path, healed ? good : m.badMap, NbdMemberOptions{.mountDir = mnt}));
            args.push_back(served.back()->Path());
        }
        for (const std::string& a :
             {std::string("--lun"), std::string("0:0"), std::string("--to"), out, std::string("--map"), map})
            args.push_back(a);
        args.insert(args.end(), extra.begin(), extra.end());
        CliRun cli(args, dir.file("stdout"), dir.file("stderr"));
        return cli.Wait();
    };
    auto total = [&](char status) {
        RescueMap m;
        std::string error;
        EXPECT_TRUE(RescueMap::Parse(Slurp(map), m, error)) << error;
        return m.Total(status);
    };
    ASSERT_EQ(run(false, {}), 0) << Stderr();
    EXPECT_EQ(total('-'), lun.lostBytes);
    EXPECT_EQ(sample::Sha256OfFile(out, 0, lun.bytes), lun.exportSha256);
    // The same member paths, now readable everywhere.
    ASSERT_EQ(run(true, {"--retry-bad"}), 0) << Stderr();
    EXPECT_NE(Stdout().find("read again (--retry-bad):  1"), std::string::npos) << Stdout();
    EXPECT_EQ(total('-'), 0u);
    EXPECT_EQ(total('+'), lun.bytes);
    EXPECT_EQ(sample::Sha256OfFile(out, 0, lun.bytes), lun.sha256);
    for (size_t i = 0; i < manifest.members.size(); ++i)
        EXPECT_EQ(Fingerprint(manifest.members[i].path), before[i]) << manifest.members[i].path;
}

// A small tmpfs of our own, unmounted however the test ends.
class SmallTmpfs {
public:
    // Creates the folder and mounts a tmpfs of the given size there; m_why keeps the mount
    // command's output for the skip message.
    SmallTmpfs(const std::string& dir, const char* size) : m_dir(dir)
    {
        std::filesystem::create_directory(dir);
        m_mounted =
            Shell("mount -t tmpfs -o size=" + std::string(size) + " corvane-test " + Quoted(dir) + " 2>&1", m_why);
    }
    ~SmallTmpfs()
    {
        std::string out;
        // Unmounted only when this object did the mounting.
        if (m_mounted)
            Shell("umount " + Quoted(m_dir) + " 2>&1", out);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool Mounted() const { return m_mounted; }
    const std::string& Why() const { return m_why; }
    const std::string& Dir() const { return m_dir; }
    // Takes what is left, so the next write there fails with ENOSPC.
    void Fill() const
    {
        // Appends 512 bytes at a time until a write fails. The file stays, so the space stays
        // taken; when it cannot be opened, the folder is left as it was.
        const int fd = ::open((m_dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        std::vector<char> block(512, 'x');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        if (fd >= 0)
            ::close(fd);
    }

private:
    std::string m_dir, m_why;
    bool m_mounted = false;
};

// A map that cannot be kept stops the export before a byte reaches the
// target (exit 8, the path and the reason), and the map on disk, if any,
// stays as it was.
struct MapSaveCase {
    const char* name;
    // Makes the map's place unusable after a first, finished run into a
    // folder mounted there when `tmpfs` is set; says why it cannot.
    std::function<std::string(SmallTmpfs* small, const std::string& map)> spoil;
    bool tmpfs;
    const char* stderrHas;
};

class ExportCliMapSave : public ExportCli, public ::testing::WithParamInterface<MapSaveCase> {};

TEST_P(ExportCliMapSave, StopsBeforeTheTargetIsWrittenWithExit8)
{
    Generate(sample::HealthyGroup(5, {4}));
    std::optional<SmallTmpfs> small;
    std::string folder = dir.file("maps");
    if (GetParam().tmpfs) {
        // 256 KiB and 64 inodes: small enough to fill or use up quickly.
        small.emplace(folder, "256k,nr_inodes=64");
        if (!small->Mounted())
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root): " << small->Why();
    } else {
        std::filesystem::create_directory(folder);
    }
    const std::string first = dir.file("first.img"), out = dir.file("out.img"), map = folder + "/lun.map";
    // A first, finished run leaves a map in the place that is spoiled next.
    ASSERT_EQ(Run({"--lun", "0:0", "--to", first, "--map", map}), 0) << Stderr();
    const std::string previous = Slurp(map);
    // spoil gets null when the row asked for no tmpfs.
    if (const std::string why = GetParam().spoil(small ? &*small : nullptr, map); !why.empty())
        GTEST_SKIP() << why;
    const std::vector<uint64_t> before = [&] {
        std::vector<uint64_t> f;
        for (const auto& m : manifest.members)
            f.push_back(Fingerprint(m.path));
        return f;
    }();
    // --restart to a new target: the run must fail to keep its map and stop.
    EXPECT_EQ(Run({"--lun", "0:0", "--to", out, "--map", map, "--restart"}), 8) << Stderr();
    EXPECT_NE(Stderr().find("cannot keep the mapfile " + map), std::string::npos) << Stderr();
    EXPECT_NE(Stderr().find(GetParam().stderrHas), std::string::npos) << Stderr();
    EXPECT_EQ(FileSize(out), 0u) << "the export went on without its map";
    // The first run's map must survive unchanged.
    EXPECT_EQ(Slurp(map), previous);
    EXPECT_EQ(Stdout().find("bytes rescued"), std::string::npos) << Stdout();
    for (size_t i = 0; i < manifest.members.size(); ++i)
        EXPECT_EQ(Fingerprint(manifest.members[i].path), before[i]);
}

// Space filled, folder remounted read-only, or inodes used up: each leaves the map unwritable in
// its own way. In the last, empty files are made until open fails.
INSTANTIATE_TEST_SUITE_P(
    Places, ExportCliMapSave,
    ::testing::Values(MapSaveCase{"ADiskWithNoSpaceLeft",
                                  [](SmallTmpfs* small, const std::string&) {
                                      small->Fill();
                                      return std::string();
                                  },
                                  true, "No space left on device"},
                      MapSaveCase{"AReadOnlyFolder",
                                  [](SmallTmpfs* small, const std::string&) {
                                      std::string out;
                                      return Shell("mount -o remount,ro " + Quoted(small->Dir()) + " 2>&1", out)
                                                 ? std::string()
                                                 : "cannot remount the tmpfs read-only: " + out;
                                  },
                                  true, "Read-only file system"},
                      MapSaveCase{"AFolderOfInodesRunOut",
                                  [](SmallTmpfs* small, const std::string&) {
                                      // Space is left, names are not: the temporary file
                                      // cannot be made.
                                      for (int i = 0;; ++i) {
                                          const std::string f = small->Dir() + "/n" + std::to_string(i);
                                          const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                                          if (fd < 0)
                                              break;
                                          ::close(fd);
                                      }
                                      return std::string();
                                  },
                                  true, "No space left on device"}),
    [](const ::testing::TestParamInfo<MapSaveCase>& row) { return std::string(row.param.name); });

TEST_F(ExportCli, JsonIsUtf8UnderAGbkLocale)
{
    std::string locales;
    Shell("locale -a", locales);
    // locale -a lists this locale as zh_CN.gbk.
    if (locales.find("zh_CN.gbk") == std::string::npos)
        GTEST_SKIP() << "the zh_CN.GBK locale is not generated here (locale-gen zh_CN.GBK)";
    // "样本" and "导出" in GBK, as a user under that locale names them.
    const std::string group = dir.file("\xD1\xF9\xB1\xBE"), out = dir.file("\xB5\xBC\xB3\xF6.img");
    // The generator writes its manifest in UTF-8: generated under a plain
    // name, then moved.
    Generate(sample::HealthyGroup(5, {2}));
    std::filesystem::rename(dir.file("group"), group);
    std::vector<std::string> args{"export"};
    for (const auto& s : manifest.Sources())
        args.push_back(group + s.substr(dir.file("group").size()));
    for (const std::string& a :
         {std::string("--lun"), std::string("0:0"), std::string("--to"), out, std::string("--json")})
        args.push_back(a);
    {
        CliRun ex(args, dir.file("stdout"), dir.file("stderr"), "zh_CN.GBK");
        ASSERT_EQ(ex.Wait(), 0) << Stderr();
    }
    const nlohmann::json e = nlohmann::json::parse(Stdout()); // throws on bytes that are not UTF-8
    EXPECT_NE(e["target"].get<std::string>().find("导出.img"), std::string::npos) << e["target"];
    {
        // A refusal names the path in UTF-8 too.
        std::vector<std::string> refused = args;
        // A map in a folder that does not exist: refused with 64, with the JSON error on standard
        // output.
        refused.insert(refused.end(), {"--map", dir.file("\xB5\xBC\xB3\xF6/lun.map")});
        CliRun ex(refused, dir.file("stdout"), dir.file("stderr"), "zh_CN.GBK");
        ASSERT_EQ(ex.Wait(), 64) << Stderr();
        const nlohmann::json r = nlohmann::json::parse(Stdout());
        EXPECT_NE(r["error"].get<std::string>().find("导出/lun.map"), std::string::npos) << r["error"];
    }
    // Drops the five options after the sources ("--lun", "0:0", "--to", out, "--json"); building
    // `refused` left args unchanged.
    args.erase(args.end() - 5, args.end());
    // The same sources, analysed under the same locale.
    args[0] = "analyze";
    args.push_back("--json");
    CliRun run(args, dir.file("stdout"), dir.file("stderr"), "zh_CN.GBK");
    ASSERT_EQ(run.Wait(), 0) << Stderr();
    const nlohmann::json a = nlohmann::json::parse(Stdout());
    EXPECT_NE(a["members"][0]["source"].get<std::string>().find("样本"), std::string::npos) << a["members"][0];
}

TEST_F(ExportCli, VersionAndTheExitStatusTable)
{
    CliRun v({"-V"}, dir.file("stdout"), dir.file("stderr"));
    EXPECT_EQ(v.Wait(), 0);
    EXPECT_EQ(Stdout().rfind("corvane-cli ", 0), 0u) << Stdout();
    CliRun h({"--help"}, dir.file("stdout"), dir.file("stderr"));
    EXPECT_EQ(h.Wait(), 0);
    // Each exit status the CLI uses has a row in --help; 130 and 143 share one.
    for (const char* row : {"  64 ", "  65 ", "  66 ", "  69 ", "  70 ", "  75 ", "  18 ", "130/143"})
        EXPECT_NE(Stdout().find(row), std::string::npos) << row;
}

// --- corvane-cli mount -----------------------------------------------------

// The LUNs served read-only through FUSE. Every test unmounts whatever it
// mounted, also when it fails.
class MountCli : public ExportCli {
protected:
    // The folder to mount on. Tests point it at other places in turn, and Unmount goes by it.
    std::string mnt;

    void SetUp() override
    {
        // Without read and write access to /dev/fuse nothing can be mounted, so the test skips.
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "mounting needs /dev/fuse: " << std::strerror(errno);
        mnt = dir.file("mnt");
        std::filesystem::create_directory(mnt);
    }
    void TearDown() override { Unmount(); }

    // Under ThreadSanitizer a mount is served in the foreground, by this
    // process's child: the sanitizer's own thread makes the fork of a
    // daemonizing server die now and then there.
#if defined(__SANITIZE_THREAD__)
    bool daemonize = false;
#else
    bool daemonize = true;
#endif
    // The foreground mount's process while it serves; Unmount waits for it to end.
    std::unique_ptr<CliRun> server;

    void Unmount()
    {
        // Only when mnt is a mount point: fusermount3 -u, after which the mount must be gone.
        if (!mnt.empty() && NbdMember::IsMountPoint(mnt)) {
            std::string out;
            EXPECT_TRUE(Shell("fusermount3 -u '" + mnt + "' 2>&1", out)) << out;
            EXPECT_FALSE(NbdMember::IsMountPoint(mnt));
        }
        if (server) {
            // A foreground server ends with 0 once it has been unmounted.
            EXPECT_EQ(server->Wait(), 0) << Stderr();
        }
        server.reset();
    }
    std::vector<std::string> MountArgs(const std::vector<std::string>& extra,
                                       const std::vector<std::string>& sources = {}) const
    {
        std::vector<std::string> args{"mount"};
        for (const auto& src : sources.empty() ? manifest.Sources() : sources)
            args.push_back(src);
        args.push_back(mnt);
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // In the background: the mount is up once the command has returned.
    // In the foreground: once it said so, or its status when it ended first.
    int Mount(const std::vector<std::string>& extra = {}, const std::vector<std::string>& sources = {})
    {
        if (daemonize) {
            CliRun run(MountArgs(extra, sources), dir.file("stdout"), dir.file("stderr"));
            return run.Wait();
        }
        std::vector<std::string> inFront = extra;
        inFront.push_back("-f");
        // A mount refused while another is served leaves that one alone.
        auto run = std::make_unique<CliRun>(MountArgs(inFront, sources), dir.file("stdout"), dir.file("stderr"));
        // Waits up to 1200 × 50 ms = 60 s for either the process's end, whose status is returned,
        // or the "Ctrl-C unmounts" line, after which the run is kept in server. -1 means neither
        // came.
        for (int i = 0; i < 1200; ++i) {
            if (int status = 0; run->Ended(status))
                return status;
            if (Stdout().find("Ctrl-C unmounts\n") != std::string::npos) {
                server = std::move(run);
                return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    std::string LunFile(size_t i) const
    {
        // LUN files are named lun-GROUP-ID.img.
        return mnt + "/lun-" + std::to_string(manifest.luns[i].group) + "-" + std::to_string(manifest.luns[i].id) +
               ".img";
    }
    // errno of a 4 KiB read at offset (0: it read whole).
    static int ReadError(const std::string& path, uint64_t offset)
    {
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return errno;
        std::vector<uint8_t> page(4096);
        const ssize_t n = ::pread(fd, page.data(), page.size(), static_cast<off_t>(offset));
        // 0 for a full 4 KiB page, the errno for a failed read, and -1 for a short one, such as at
        // the end.
        const int err = n < 0 ? errno : n == 4096 ? 0 : -1;
        ::close(fd);
        return err;
    }
};

TEST_F(MountCli, ADegradedGroupReadsAsItsExportAndNothingCanBeWritten)
{
    sample::GroupPlan g = sample::HealthyGroup(5, {3, 5});
    // With member 2 missing, every LUN is read through parity.
    g.members[2].present = false;
    Generate(g);
    ASSERT_EQ(Mount(), 0) << Stderr();
    ASSERT_TRUE(NbdMember::IsMountPoint(mnt));
    EXPECT_NE(Stdout().find("analysis.json"), std::string::npos) << Stdout();
    for (size_t i = 0; i < manifest.luns.size(); ++i) {
        ASSERT_GT(manifest.luns[i].rebuiltBytes, 0u);
        EXPECT_EQ(FileSize(LunFile(i)), manifest.luns[i].bytes);
        EXPECT_EQ(sample::Sha256OfFile(LunFile(i), 0, manifest.luns[i].bytes), manifest.luns[i].exportSha256);
        // The export's hash equals the true hash, since the rebuild recovers everything.
        EXPECT_EQ(manifest.luns[i].exportSha256, manifest.luns[i].sha256);
    }
    std::vector<std::string> args{"analyze", "--json"};
    for (const auto& src : manifest.Sources())
        args.push_back(src);
    CliRun json(args, dir.file("json"), dir.file("stderr"));
    ASSERT_EQ(json.Wait(), 0);
    // analyze --json, and what reading the sources met since the mount.
    nlohmann::json served = nlohmann::json::parse(Slurp(mnt + "/analysis.json"));
    ASSERT_TRUE(served.contains("sources"));
    ASSERT_EQ(served["sources"].size(), manifest.Sources().size()) << served["sources"];
    uint64_t read = 0;
    for (const auto& source : served["sources"])
        read += source["bytesRead"].get<uint64_t>();
    // The bytes read, summed over sources, must be at least LUN 0's length, since the hashes above
    // read every LUN.
    EXPECT_GE(read, manifest.luns[0].bytes) << "the LUN files were read through the mount";
    served.erase("sources");
    EXPECT_EQ(served, nlohmann::json::parse(Slurp(dir.file("json"))));

    // Every open that could write, truncation and creation included, must fail with EROFS.
    for (int flags : {O_WRONLY, O_RDWR, O_RDONLY | O_TRUNC, O_WRONLY | O_CREAT}) {
        const std::string path = flags & O_CREAT ? mnt + "/new.img" : LunFile(0);
        const int fd = ::open(path.c_str(), flags, 0644);
        EXPECT_EQ(fd, -1) << "flags " << flags;
        EXPECT_EQ(errno, EROFS) << "flags " << flags;
        if (fd >= 0)
            ::close(fd);
    }
    EXPECT_NE(::mkdir((mnt + "/d").c_str(), 0755), 0);
    EXPECT_EQ(errno, EROFS);
    Unmount();
}

TEST_F(MountCli, LostBytesFailWithEioOrReadAsZerosWithZeroFill)
{
    sample::GroupPlan g = sample::HealthyGroup(6, {24});
    // Two of six members missing leave zero-filled ranges; the first is tested at its first and
    // last page.
    g.members[2].present = false;
    g.members[4].present = false;
    Generate(g);
    const sample::LunOut& lun = manifest.luns[0];
    ASSERT_FALSE(lun.zeroRanges.empty());
    // goodAt is the page before the lost range, or after it when the range starts below 4096; a
    // range at 0x10000 gives 0xF000.
    const auto [lostAt, lostLength] = lun.zeroRanges.front();
    // A readable page: before the first lost range, or after it.
    const uint64_t goodAt = lostAt >= 4096 ? lostAt - 4096 : lostAt + lostLength;
    {
        // In the foreground: up until SIGINT, which unmounts.
        CliRun run(MountArgs({"-f"}), dir.file("stdout"), dir.file("stderr"));
        // Waits up to 30 s for the mount to appear.
        for (int i = 0; i < 600 && !NbdMember::IsMountPoint(mnt); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(NbdMember::IsMountPoint(mnt)) << Stderr();
        EXPECT_EQ(ReadError(LunFile(0), lostAt), EIO);
        EXPECT_EQ(ReadError(LunFile(0), lostAt + lostLength - 4096), EIO);
        EXPECT_EQ(ReadError(LunFile(0), goodAt), 0);
        ::kill(run.pid(), SIGINT);
        // SIGINT unmounts, and the foreground run then exits 0.
        EXPECT_EQ(run.Wait(), 0) << Stderr();
        EXPECT_FALSE(NbdMember::IsMountPoint(mnt));
        EXPECT_NE(Stderr().find("are lost"), std::string::npos) << Stderr();
    }
    // With --zero-fill the lost ranges read as zeros, so the file hashes to the export's hash;
    // here with a 1 MiB cache.
    ASSERT_EQ(Mount({"--zero-fill", "--cache-mib", "1"}), 0) << Stderr();
    EXPECT_EQ(sample::Sha256OfFile(LunFile(0), 0, lun.bytes), lun.exportSha256);
    EXPECT_EQ(ReadRange(LunFile(0), lostAt, lostLength), std::vector<uint8_t>(lostLength, 0));
}

TEST_F(MountCli, AtALinkToAFolderTheUnmountHintItPrintsWorks)
{
    Generate(sample::HealthyGroup(5, {1}));
    const std::string folder = mnt, link = dir.file("link to mnt");
    // The mount goes through a link to the folder, and the hint it prints must still work.
    std::filesystem::create_directory_symlink(folder, link);
    mnt = link;
    daemonize = true; // the hint is what a mount in the background prints
    const int status = Mount();
    // Back to the real folder, so TearDown unmounts it by its own name if running the hint did
    // not.
    mnt = folder; // unmounted by its own name when the hint fails
    ASSERT_EQ(status, 0) << Stderr();
    const std::string said = Stdout(), key = "unmount with: ";
    const size_t at = said.find(key);
    ASSERT_NE(at, std::string::npos) << said;
    // The hint is the rest of the line after "unmount with: ".
    const std::string hint = said.substr(at + key.size(), said.find('\n', at) - at - key.size());
    std::string out;
    EXPECT_TRUE(Shell(hint + " 2>&1", out)) << hint << ": " << out;
    EXPECT_FALSE(NbdMember::IsMountPoint(folder)) << hint;
}

TEST_F(MountCli, RefusesMountPointsThatAreMissingNotFoldersNotEmptyOrMountedAlready)
{
    Generate(sample::HealthyGroup(5, {1}));
    const std::string folder = mnt;
    WriteFile(dir.file("file"), {'x'});
    std::filesystem::create_directory(dir.file("full"));
    WriteFile(dir.file("full/keep"), {'x'});
    // This first mount stays up while each other place is tried.
    ASSERT_EQ(Mount(), 0) << Stderr();
    const struct {
        std::string path;
        const char* says;
    } rows[] = {{dir.file("none"), "No such file or directory"},
                {dir.file("file"), "is not a folder"},
                {dir.file("full"), "is not empty"},
                {folder, "is a mount point already"}};
    for (const auto& row : rows) {
        // mnt points at each refused place in turn; standard error must name both the place and
        // the reason.
        mnt = row.path;
        EXPECT_EQ(Mount(), 64) << row.path;
        EXPECT_NE(Stderr().find(row.path), std::string::npos) << Stderr();
        EXPECT_NE(Stderr().find(row.says), std::string::npos) << Stderr();
    }
    EXPECT_EQ(Slurp(dir.file("full/keep")), "x");
    // Back to the served folder for the check and for TearDown.
    mnt = folder;
    EXPECT_EQ(sample::Sha256OfFile(LunFile(0), 0, manifest.luns[0].bytes), manifest.luns[0].sha256)
        << "the first mount is still served";
}

TEST_F(MountCli, LunServesOnlyTheLunsNamedAndAnExclusionTwoShortIsAWarning)
{
    Generate(sample::HealthyGroup(5, {1, 2}));
    const auto name = [&](size_t i) {
        return std::to_string(manifest.luns[i].group) + ":" + std::to_string(manifest.luns[i].id);
    };
    // LUN names as GROUP:ID.
    const std::string first = name(0), second = name(1);
    const std::string src0 = manifest.members[0].path, src1 = manifest.members[1].path;
    const struct {
        const char* name;
        std::vector<std::string> extra;
        int status;
        std::vector<size_t> served; // LUN indexes whose files are there
        const char* says;           // on stderr ("" = anything)
    } rows[] = {
        {"one LUN", {"--lun", second}, 0, {1}, ""},
        {"twice the same and the other", {"--lun", second, "--lun", second, "--lun", first}, 0, {0, 1}, ""},
        {"no such LUN", {"--lun", "7:9"}, 65, {}, "no LUN 7:9 in this disk group"},
        {"not GROUP:ID", {"--lun", "x"}, 64, {}, "--lun wants GROUP:ID"},
        {"two excluded", {"--lun", second, "--exclude", src0, "--exclude", src1}, 0, {1}, "warning: LUN "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Mount(row.extra), row.status) << Stderr();
        EXPECT_NE(Stderr().find(row.says), std::string::npos) << Stderr();
        // Only an accepted mount leaves a mount point.
        EXPECT_EQ(NbdMember::IsMountPoint(mnt), row.status == 0);
        if (row.status == 0) {
            size_t files = 0;
            for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(mnt))
                ++files;
            // One file per served LUN, plus analysis.json.
            EXPECT_EQ(files, row.served.size() + 1) << "and analysis.json";
            for (size_t i : row.served)
                EXPECT_EQ(FileSize(LunFile(i)), manifest.luns[i].bytes);
        }
        // Each row starts unmounted.
        Unmount();
    }
    // The warning was no refusal: what reads still reads, the rest fails.
    EXPECT_NE(Stderr().find("fail with EIO"), std::string::npos) << Stderr();
}

TEST_F(MountCli, AMemberThatVanishesWhileMountedTurnsUnreadableAndTheMountStays)
{
    if (!NbdMember::Available())
        GTEST_SKIP() << NbdMember::Unavailable();
    sample::GroupPlan g = sample::HealthyGroup(5, {4});
    g.members[4].present = false; // so parity cannot cover the vanished one
    Generate(g);
    const sample::MemberOut& v = manifest.members[1];
    const std::string map = dir.file("whole.map");
    // A map covering member 1's whole length as '+'; NbdMember serves it until Vanish.
    const std::string t = "0x0  +  1\n0x0  " + std::to_string(FileSize(v.path)) + "  +\n";
    WriteFile(map, std::vector<uint8_t>(t.begin(), t.end()));
    NbdMember served(v.path, map, {.mountDir = dir.file("nbd")});
    std::vector<std::string> sources;
    // Absent members are left out, and member 1 is passed through its served path.
    for (const auto& m : manifest.members)
        if (m.present)
            sources.push_back(&m == &v ? served.Path() : m.path);
    ASSERT_EQ(Mount({}, sources), 0) << Stderr();
    // From here on reads of member 1 fail; with member 4 absent too, chunks that need both are
    // lost.
    served.Vanish();
    // Whole pages lost where both members' chunks lie; the file system,
    // its listing and analysis.json stay.
    const int fd = ::open(LunFile(0).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> buf(kChunk);
    uint64_t failed = 0, read = 0;
    // Reads in kChunk pieces: failures must be EIO, and the other reads must succeed.
    for (uint64_t at = 0; at < manifest.luns[0].bytes; at += kChunk) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
        if (n < 0) {
            EXPECT_EQ(errno, EIO);
            ++failed;
        } else {
            read += static_cast<uint64_t>(n);
        }
    }
    ::close(fd);
    EXPECT_GT(failed, 0u);
    EXPECT_GT(read, 0u);
    EXPECT_TRUE(NbdMember::IsMountPoint(mnt));
    EXPECT_NE(Slurp(mnt + "/analysis.json").find("\"luns\""), std::string::npos);
    Unmount();
}

// A pids cgroup of our own (v2, or the v1 pids hierarchy) holding the
// mount's process; removed again once its processes are gone.
class PidsGroup {
public:
    PidsGroup()
    {
        // Named by this process's id, so that test processes running side by side do not share a
        // group.
        const std::string name = "corvane-test-" + std::to_string(::getpid());
        // The v1 pids hierarchy first, then the v2 root. A folder is kept only if it has pids.max,
        // which shows the pids controller is on there.
        for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
            const std::string dir = std::string(root) + "/" + name;
            std::error_code ec;
            if (!std::filesystem::create_directory(dir, ec)) {
                // Collects each root's reason for the skip message.
                m_why += std::string(root) + ": " + (ec ? ec.message() : "exists") + "; ";
                continue;
            }
            if (std::filesystem::exists(dir + "/pids.max")) {
                m_dir = dir;
                return;
            }
            std::filesystem::remove(dir, ec);
            m_why += std::string(root) + ": no pids controller; ";
        }
    }
    ~PidsGroup()
    {
        if (m_dir.empty())
            return;
        // The mount's process leaves once unmounted; one that lingers is ours.
        for (int i = 0; i < 200 && !Procs().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Processes still there after 10 s are killed, since a cgroup folder that holds processes
        // cannot be removed.
        for (pid_t pid : Procs())
            ::kill(pid, SIGKILL);
        // rmdir is retried for up to 5 s while the killed processes leave.
        for (int i = 0; i < 100 && ::rmdir(m_dir.c_str()) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    PidsGroup(const PidsGroup&) = delete;
    PidsGroup& operator=(const PidsGroup&) = delete;

    const std::string& Dir() const { return m_dir; }
    const std::string& Why() const { return m_why; }
    std::string Read(const char* file) const { return Slurp(m_dir + "/" + file); }
    bool Write(const char* file, const std::string& value) const
    {
        std::ofstream f(m_dir + "/" + file);
        f << value;
        // The flush makes a write that the kernel refuses show up in the stream's state.
        f.flush();
        return static_cast<bool>(f);
    }
    std::vector<pid_t> Procs() const
    {
        std::vector<pid_t> pids;
        // cgroup.procs lists one pid per line.
        std::istringstream in(Read("cgroup.procs"));
        for (pid_t pid; in >> pid;)
            pids.push_back(pid);
        return pids;
    }

private:
    std::string m_dir, m_why;
};

TEST_F(MountCli, AMountWhoseThreadsAreRefusedByAPidsLimitStaysAndReads)
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    // The limit leaves room for the mount's fork and nothing else; a
    // sanitizer's own threads and helper processes would take it.
    GTEST_SKIP() << "the pids limit is sized for the program without a sanitizer";
#endif
    if (::geteuid() != 0)
        GTEST_SKIP() << "a pids cgroup of our own needs root";
    // Six LUNs of two stripes each, read all at once below.
    Generate(sample::HealthyGroup(5, {2, 2, 2, 2, 2, 2}));
    struct Unmounted {
        std::function<void()> unmount;
        ~Unmounted() { unmount(); }
    };
    PidsGroup group;
    if (group.Dir().empty())
        GTEST_SKIP() << "cannot make a pids cgroup here: " << group.Why();
    // Declared after group, so it unmounts before the group's destructor waits for the mount's
    // process to leave.
    const Unmounted unmounted{[this] { Unmount(); }}; // before the group is removed
    // Room for the mount to go to the background (two tasks for a moment)
    // and for no thread of its own.
    ASSERT_TRUE(group.Write("pids.max", "2"));
    // The shell joins the group, then becomes the mount (its server process
    // stays there).
    std::string cmd = "echo $$ > " + Quoted(group.Dir() + "/cgroup.procs") + " && exec " + Quoted(CORVANE_CLI);
    // Each mount argument is quoted on its own.
    for (const std::string& a : MountArgs({}))
        cmd += " " + Quoted(a);
    std::string said;
    // The shell's exit status is the mount command's own, since exec replaced the shell.
    ASSERT_TRUE(Shell(cmd + " 2>&1", said)) << said;
    ASSERT_TRUE(NbdMember::IsMountPoint(mnt)) << said;
    ASSERT_FALSE(group.Procs().empty()) << "the mount left its group";
    std::vector<std::thread> readers;
    // 0 for whole and matching the hash, an errno from open or pread, -2 for an early end of file,
    // -3 for a wrong hash.
    std::vector<int> outcome(manifest.luns.size(), -1); // 0 whole and right, EIO, or other
    for (size_t i = 0; i < manifest.luns.size(); ++i)
        readers.emplace_back([&, i] {
            const int fd = ::open(LunFile(i).c_str(), O_RDONLY);
            if (fd < 0) {
                outcome[i] = errno;
                return;
            }
            std::vector<uint8_t> buf(manifest.luns[i].bytes);
            size_t got = 0;
            while (got < buf.size()) {
                const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
                if (n <= 0) {
                    outcome[i] = n < 0 ? errno : -2;
                    break;
                }
                got += static_cast<size_t>(n);
            }
            ::close(fd);
            // The hash is computed by reading the file again through the mount.
            if (got == buf.size())
                outcome[i] = sample::Sha256OfFile(LunFile(i), 0, buf.size()) == manifest.luns[i].sha256 ? 0 : -3;
        });
    for (std::thread& t : readers)
        t.join();
    // EIO is accepted, since a refused thread may fail a read, but no read may return wrong data
    // or any other error.
    for (size_t i = 0; i < outcome.size(); ++i)
        EXPECT_TRUE(outcome[i] == 0 || outcome[i] == EIO) << LunFile(i) << ": " << outcome[i];
    EXPECT_TRUE(NbdMember::IsMountPoint(mnt));
    EXPECT_NE(Slurp(mnt + "/analysis.json").find("\"luns\""), std::string::npos) << "the mount's server is gone";
    // The limit did refuse threads, or the row tested nothing.
    EXPECT_NE(group.Read("pids.events"), "max 0\n") << "no thread was refused";
}

TEST_F(MountCli, AnExt4PartitionOfTheLunMountsThroughALoopDeviceAndReadsBack)
{
    std::string out;
    // The sbin tools may be missing from a user's PATH.
    const std::string path = "PATH=$PATH:/usr/sbin:/sbin ";
    for (const char* tool : {"sfdisk", "mkfs.ext4", "mkfs.vfat", "losetup", "mount", "umount"})
        if (!Shell(path + "command -v " + tool + " >/dev/null", out))
            GTEST_SKIP() << tool << " is missing (scripts/install-deps test installs fdisk, e2fsprogs, dosfstools)";
    if (!Shell(path + "losetup -f >/dev/null 2>&1", out))
        GTEST_SKIP() << "no loop device can be set up here (needs root and /dev/loop-control)";
    // The LUN holds an MBR with an ext4 partition (a file in it) and a FAT one.
    const std::string img = dir.file("lun.img"), files = dir.file("files");
    std::filesystem::create_directory(files);
    const std::string hello = "read back through the stripes\n";
    WriteFile(files + "/hello.txt", std::vector<uint8_t>(hello.begin(), hello.end()));
    // A 48 MiB image with an MBR: partition 1 from sector 2048 (1 MiB) for 30720 sectors (15 MiB),
    // type 83, and partition 2 from sector 34816 (17 MiB) for 20480 sectors (10 MiB), type c.
    // mkfs.ext4 fills the first at byte offset 1048576 for 15M from the files folder; mkfs.vfat
    // takes its offset in sectors and 10240 1 KiB blocks.
    ASSERT_TRUE(Shell(path + "sh -c 'truncate -s 48M " + img +
                          " && printf \"label: dos\\nstart=2048, size=30720, type=83\\nstart=34816, size=20480, "
                          "type=c\\n\" | sfdisk -q " +
                          img + " && mkfs.ext4 -q -F -L ROOTFS -d " + files + " -E offset=1048576 " + img +
                          " 15M && mkfs.vfat -n DATAVOL --offset 34816 " + img + " 10240 >/dev/null' 2>&1",
                      out))
        << out;
    sample::GroupPlan g = sample::HealthyGroup(6, {1});
    g.luns[0].dataFile = img;
    // With member 2 missing, every read of the LUN goes through parity.
    g.members[2].present = false; // read through parity
    Generate(g);
    ASSERT_EQ(Mount(), 0) << Stderr();
    const std::string json = Slurp(mnt + "/analysis.json");
    // analysis.json reports both file systems' labels.
    EXPECT_NE(json.find("\"label\": \"ROOTFS\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"label\": \"DATAVOL\""), std::string::npos) << json;
    EXPECT_EQ(sample::Sha256OfFile(LunFile(0), 0, manifest.luns[0].bytes), manifest.luns[0].sha256);

    // losetup -r of the ext4 partition, mount -o ro; detached and unmounted
    // whatever happens.
    std::string loop;
    // -o 1048576 with --sizelimit 15728640 (15 MiB) maps exactly the ext4 partition, read-only.
    ASSERT_TRUE(Shell(path + "losetup -r -f --show -o 1048576 --sizelimit 15728640 '" + LunFile(0) + "'", loop))
        << loop;
    // Strips the newline that --show prints after the node.
    loop.erase(loop.find_last_not_of("\n") + 1);
    const std::string ext4 = dir.file("ext4");
    std::filesystem::create_directory(ext4);
    // Destroyed in reverse order of declaration, so the unmount runs before the detach.
    struct Undo {
        std::string cmd;
        ~Undo()
        {
            std::string ignored;
            Shell(cmd, ignored);
        }
    } detach{path + "losetup -d " + loop + " 2>&1"}, unmount{path + "umount '" + ext4 + "' 2>/dev/null"};
    ASSERT_TRUE(Shell(path + "mount -o ro " + loop + " '" + ext4 + "' 2>&1", out)) << out;
    EXPECT_EQ(Slurp(ext4 + "/hello.txt"), hello);
}

} // namespace
} // namespace corvane::test
