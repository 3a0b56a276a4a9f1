// The rescue map: span bookkeeping, the ddrescue mapfile text both ways,
// what an export report turns into, and saving it beside the evidence.
#include "TempDir.h"
#include "export/Export.h"
#include "disk/SafeFile.h"
#include "export/RescueMap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sys/stat.h>

namespace corvane::test {
namespace {

// Bytes one stripe covers in the map, as the ApplyReport test's expectations show: stripe 2 begins
// at 2 * kRun.
constexpr uint64_t kRun = 0x800000;
// Unit of the zero ranges in the report test; one kRun holds 0x800000 / 0x20000 = 64 of them.
constexpr uint64_t kChunk = 0x20000;

// A new map of 100 bytes is one '?' span; marking splits spans where it lands and joins it with
// neighbours of the same status.
TEST(RescueMapSpans, MarkSplitsAndMergesNeighbours)
{
    RescueMap m(100);
    m.Mark(10, 20, '+');
    m.Mark(30, 10, '+');
    // 50 + 200 runs past the size of 100, so only [50, 100) is marked: a span of length 50.
    m.Mark(50, 200, '-'); // clipped at the end
    // Marks at 10..30 and 30..40 touch and share '+', so they come back as the single span {10,
    // 30}; what was never marked stays '?'.
    EXPECT_EQ(m.Spans(), (std::vector<MapSpan>{{0, 10, '?'}, {10, 30, '+'}, {40, 10, '?'}, {50, 50, '-'}}));
    m.Mark(0, 100, '+');
    EXPECT_EQ(m.Spans(), (std::vector<MapSpan>{{0, 100, '+'}}));
    // Offset 100 equals the size, so nothing is marked and the '+' total stays at 100.
    m.Mark(100, 5, '-'); // beyond the end: nothing
    EXPECT_EQ(m.Total('+'), 100u);
}

// FirstNotDone is the first byte that is neither '+' nor '-'. A bad area counts as done, and a map
// done throughout returns its size, here 64.
TEST(RescueMapSpans, FirstNotDoneSkipsRescuedAndBadAreas)
{
    RescueMap m(64);
    EXPECT_EQ(m.FirstNotDone(), 0u);
    m.Mark(0, 16, '+');
    m.Mark(16, 8, '-');
    EXPECT_EQ(m.FirstNotDone(), 24u);
    m.Mark(24, 40, '+');
    EXPECT_EQ(m.FirstNotDone(), 64u);
}

// ApplyReport marks stripes firstStripe .. firstStripe + written - 1 as '+', here 2..4, so bytes
// [2 * kRun, 5 * kRun). It then marks each zero range '-'. The earlier '+' run at [0, 2 * kRun)
// joins the new one.
TEST(RescueMapReport, WrittenStripesBecomeRescuedWithTheirZeroRangesBad)
{
    RescueMap m(10 * kRun);
    m.Mark(0, 2 * kRun, '+'); // a former run
    ExportReport r;
    r.stripes = 10;
    r.firstStripe = 2;
    r.written = 3;
    r.zeroRanges = {{2 * kRun + kChunk, kChunk}, {4 * kRun, 2 * kChunk}};
    ApplyReport(m, r);
    EXPECT_EQ(m.Spans(), (std::vector<MapSpan>{{0, 2 * kRun + kChunk, '+'},
                                               {2 * kRun + kChunk, kChunk, '-'},
                                               {2 * kRun + 2 * kChunk, 2 * kRun - 2 * kChunk, '+'},
                                               {4 * kRun, 2 * kChunk, '-'},
                                               {4 * kRun + 2 * kChunk, kRun - 2 * kChunk, '+'},
                                               {5 * kRun, 5 * kRun, '?'}}));
    // A later checkpoint of the same run only adds.
    r.written = 4;
    // Stripe 5 is added, so FirstNotDone moves to 6 * kRun. The same zero ranges applied again
    // leave the '-' total at kChunk + 2 * kChunk = 3 * kChunk rather than doubling it.
    ApplyReport(m, r);
    EXPECT_EQ(m.FirstNotDone(), 6 * kRun);
    EXPECT_EQ(m.Total('-'), 3 * kChunk);
}

TEST(RescueMapText, RendersWhatItParsesBack)
{
    RescueMap m(24 * kRun);
    m.Mark(0, 3 * kRun, '+');
    m.Mark(kRun, kChunk, '-');
    m.notes = {"corvane lun 0:1 stripes 24 offset 512 target /tmp/out file.img"};
    const std::string text = m.Render("corvane-cli export a b --lun 0:1");
    EXPECT_NE(text.find("# Mapfile."), std::string::npos);
    // The status line expected carries 3 * kRun = 0x01800000. That is the first byte still '?'
    // after the marks above, with status '?' and pass 1.
    EXPECT_NE(text.find("\n0x01800000     ?               1\n"), std::string::npos) << text;
    RescueMap back;
    std::string error;
    ASSERT_TRUE(RescueMap::Parse(text, back, error)) << error;
    EXPECT_EQ(back.Size(), m.Size());
    // Parse rebuilds the spans, the size and the notes exactly, so a rendered map can be read back
    // as the state to resume from.
    EXPECT_EQ(back.Spans(), m.Spans());
    EXPECT_EQ(back.notes, m.notes);

    // Once every byte is '+', the rendered text carries a "# Finished" line.
    m.Mark(0, 24 * kRun, '+');
    EXPECT_NE(m.Render("x").find("# Finished\n"), std::string::npos);
}

// One damaged mapfile: a test name, the text, and a substring the parse error must contain.
struct BadMap {
    const char* name;
    const char* text;
    const char* error;
};

class RescueMapParse : public ::testing::TestWithParam<BadMap> {};

TEST_P(RescueMapParse, RefusesDamagedTextNamingTheLine)
{
    RescueMap m;
    std::string error;
    EXPECT_FALSE(RescueMap::Parse(GetParam().text, m, error));
    EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

// Gap leaves [0x10, 0x20) uncovered, and Overlap starts its second span at 0x8, inside the first.
// TrailingJunk has a fourth field. Each instance is named after its row.
INSTANTIATE_TEST_SUITE_P(Texts, RescueMapParse,
                         ::testing::Values(BadMap{"Empty", "", "no mapfile status line"},
                                           BadMap{"NotAMapfile", "hello world\n", "line 1"},
                                           BadMap{"Gap", "0 ?\n0x0 0x10 +\n0x20 0x10 ?\n", "line 3"},
                                           BadMap{"Overlap", "0 ?\n0x0 0x10 +\n0x8 0x10 ?\n", "line 3"},
                                           BadMap{"UnknownStatus", "# c\n0 ?\n0x0 0x10 X\n", "line 3"},
                                           BadMap{"ZeroSize", "0 ?\n0x0 0x0 +\n", "line 2"},
                                           BadMap{"NegativeNumber", "0 ?\n-1 0x10 +\n", "line 2"},
                                           BadMap{"TrailingJunk", "0 ?\n0 16 + x\n", "line 2"}),
                         [](const ::testing::TestParamInfo<BadMap>& row) { return std::string(row.param.name); });

// The text is ddrescue's own format. It mixes CRLF and LF endings, has a blank line, and gives the
// last span in decimal. It also uses the statuses '*' and '/', which are read as not done.
TEST(RescueMapText, ReadsWhatDdrescueWrites)
{
    const char* text = "# Mapfile. Created by GNU ddrescue version 1.27\n"
                       "# Command line: ddrescue /dev/sdb img map\n"
                       "# current_pos  current_status  current_pass\n"
                       "0x00100000     +               1\n"
                       "#      pos        size  status\n"
                       "0x00000000  0x00080000  +\r\n"
                       "0x00080000  0x00001000  *\n"
                       "0x00081000  0x0007F000  /\n"
                       "\n"
                       "1048576  1048576  -\n";
    RescueMap m;
    std::string error;
    ASSERT_TRUE(RescueMap::Parse(text, m, error)) << error;
    // The size is the end of the last span: 1048576 + 1048576 = 0x200000.
    EXPECT_EQ(m.Size(), 0x200000u);
    // The first span not done is the '*' at 0x80000, not the status line's 0x00100000, so
    // FirstNotDone comes from the spans alone.
    EXPECT_EQ(m.FirstNotDone(), 0x80000u);
    // The comment lines written by ddrescue do not become notes.
    EXPECT_TRUE(m.notes.empty());
}

// Saving a map beside the evidence: whatever lies at the map's name or at
// names derived from it (planted files, links to a member, a FIFO) is never
// opened for writing nor replaced, unless it is the map this program wrote.
struct SaveRow {
    // The test instance name.
    const char* name;
    // Plants files in dir; the map is dir/lun.map, the member dir/member.img.
    std::function<void(const TempDir& dir)> plant;
    bool ownFirst; // the map was saved once before the planting
    bool saved;    // the second save succeeds
    const char* errorHas;
};

class SaveBesideEvidence : public ::testing::TestWithParam<SaveRow> {};

std::string Read(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void Write(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The member holds 8192 'M' bytes, and any write through a planted link would change them. The map
// may be saved once first, then obstacles are planted, then a second save is made. The save may
// replace only the map it wrote itself.
TEST_P(SaveBesideEvidence, ReplacesOnlyItsOwnMap)
{
    TempDir dir;
    const std::string map = dir.file("lun.map"), member = dir.file("member.img");
    Write(member, std::string(8192, 'M'));
    // Filled by the first save when ownFirst is set and handed to the second. ItsOwnMapReplaced
    // passes with it, while ItsMapReplacedByAnotherFile fails because the file at the name
    // changed.
    std::optional<JFileHandle::FileId> owned;
    std::string error;
    if (GetParam().ownFirst) {
        ASSERT_TRUE(JFileHandle::ReplaceOwnedFile(map, "first\n", owned, error)) << error;
    }
    GetParam().plant(dir);
    // What is there now, by name: type and bytes (a FIFO is not read).
    std::map<std::string, std::string> before;
    // Each entry is recorded by what it is. A link is recorded by its target and a regular file by
    // its bytes. Anything else, such as a FIFO or a folder, is recorded only as "other", so the
    // snapshot itself never opens a FIFO.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        before[e.path().string()] = e.is_symlink()        ? "link " + std::filesystem::read_symlink(e.path()).string()
                                    : e.is_regular_file() ? Read(e.path().string())
                                                          : "other";
    // The save runs on its own thread so that an open blocking on a FIFO shows up as the 10-second
    // timeout below instead of hanging the test run.
    std::future<bool> save = std::async(std::launch::async, [&] {
        std::string err;
        const bool ok = JFileHandle::ReplaceOwnedFile(map, "second\n", owned, err);
        error = err;
        return ok;
    });
    ASSERT_EQ(save.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the save blocked";
    EXPECT_EQ(save.get(), GetParam().saved) << error;
    EXPECT_NE(error.find(GetParam().errorHas), std::string::npos) << error;
    EXPECT_EQ(Read(member), std::string(8192, 'M')) << "the member was written";
    // Every entry seen before must be as it was. The only exception is the map itself, and only
    // when the save was expected to succeed.
    for (const auto& [path, was] : before)
        if (path != map || !GetParam().saved) {
            // lstat rather than stat, so a planted link is checked as the link itself and not as
            // the member it points to.
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path << " was removed";
            const std::string now = S_ISLNK(st.st_mode)   ? "link " + std::filesystem::read_symlink(path).string()
                                    : S_ISREG(st.st_mode) ? Read(path)
                                                          : "other";
            EXPECT_EQ(now, was) << path << " was changed";
        }
    if (GetParam().saved) {
        EXPECT_EQ(Read(map), "second\n");
    }
    // No new names may remain apart from the map, so any temporary file the save used must be
    // gone.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(before.count(e.path().string()) || e.path() == map) << "left behind: " << e.path();
}

INSTANTIATE_TEST_SUITE_P(
    Planted, SaveBesideEvidence,
    ::testing::Values(
        SaveRow{"NothingThere", [](const TempDir&) {}, false, true, ""},
        SaveRow{"ItsOwnMapReplaced", [](const TempDir&) {}, true, true, ""},
        SaveRow{"AFileItDidNotWrite", [](const TempDir& d) { Write(d.file("lun.map"), "user's\n"); }, false, false,
                "left alone"},
        SaveRow{"ItsMapReplacedByAnotherFile",
                [](const TempDir& d) {
                    // Renaming a new file over the map keeps the name but puts a different file
                    // there than the one the first save recorded.
                    Write(d.file("other"), "other\n");
                    std::filesystem::rename(d.file("other"), d.file("lun.map"));
                },
                true, false, "another file"},
        SaveRow{"ALinkToTheMemberAtTheMap",
                [](const TempDir& d) { std::filesystem::create_symlink(d.file("member.img"), d.file("lun.map")); },
                false, false, "a symbolic link"},
        SaveRow{"AFifoAtTheMap", [](const TempDir& d) { ::mkfifo(d.file("lun.map").c_str(), 0600); }, false, false,
                "not a regular file"},
        SaveRow{"AFifoAtTheOldTemporaryName", [](const TempDir& d) { ::mkfifo(d.file("lun.map.tmp").c_str(), 0600); },
                true, true, ""},
        SaveRow{"ALinkToTheMemberAtTheOldTemporaryName",
                [](const TempDir& d) { std::filesystem::create_symlink(d.file("member.img"), d.file("lun.map.tmp")); },
                true, true, ""},
        SaveRow{"AFolderAtTheOldTemporaryName",
                [](const TempDir& d) { std::filesystem::create_directory(d.file("lun.map.tmp")); }, true, true, ""}),
    [](const ::testing::TestParamInfo<SaveRow>& row) { return std::string(row.param.name); });

// Escaping must remove every CR and LF so a note fits on one mapfile line. Input that already
// holds backslashes, such as the literal text "\n" or a trailing "\", must still come back byte
// for byte.
TEST(NoteText, EscapesToOneLineAndReadsBackExactly)
{
    for (const std::string& raw : {std::string("/case/my lun\n1.img"), std::string("a\\nb\\x41\r\t\x01\x7f end"),
                                   std::string("plain"), std::string("trailing\\")}) {
        const std::string escaped = EscapeNoteText(raw);
        EXPECT_EQ(escaped.find_first_of("\n\r"), std::string::npos) << escaped;
        EXPECT_EQ(UnescapeNoteText(escaped), raw) << escaped;
    }
}

} // namespace
} // namespace corvane::test
