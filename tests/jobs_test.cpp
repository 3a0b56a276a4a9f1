// The pure decisions of the jobs layer, as tables of named rows: where an
// export continues (the resume plan), the identity note a map carries, the
// recorded command line, the target check and the verdict on stale
// members. The CLI and window tests run the same decisions end to end.
#include "TempDir.h"
#include "engine/Context.h"
#include "jobs/CommandLine.h"
#include "jobs/ReadSettings.h"
#include "jobs/ImagingPlan.h"
#include "jobs/ExportIdentity.h"
#include "jobs/ResumePlan.h"
#include "jobs/TargetCheck.h"
#include "jobs/VerifyJob.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

namespace corvane::test {
namespace {

// Every fake LUN has eight stripe records and every plan spans eight stripes. The expected strings
// pin the run size: AnotherDomain's 134217728 bytes is twice kCovered, so kCovered is 64 MiB and
// kRunSize is 8 MiB.
constexpr uint32_t kStripes = 8;
constexpr uint64_t kCovered = kStripes * kRunSize;

// Builds LUN group:id with kStripes stripe records. Byte 5 of record i gets seed + i, so two LUNs
// with the same numbers but another seed differ only in their records; SameNumbersOtherLayout
// relies on this, using seed 9.
LunEntry Lun(uint32_t group, uint32_t id, uint8_t seed = 1)
{
    LunEntry lun;
    lun.group = group;
    lun.id = id;
    lun.stripeRecords.resize(kStripes);
    for (size_t i = 0; i < kStripes; ++i) {
        lun.stripeRecords[i].raw[0] = 20;
        // With seeds up to 9 and eight stripes, the cast never wraps past 255 here.
        lun.stripeRecords[i].raw[5] = static_cast<uint8_t>(seed + i);
    }
    return lun;
}

// ---- The resume plan -------------------------------------------------------

// The export being started: LUN 0:1 at offset 0 of out.img (dev 7, inode
// 70, 64 MiB long), map lun.map.
ResumeInput Starting()
{
    // Its facts carry dev 7 and inode 70, the same values MapText writes into its notes, so a row
    // that changes nothing here is accepted.
    ResumeInput in;
    in.mapPath = "lun.map";
    // This identity equals kSame, so maps built from kSame match the export being started.
    in.identity = ExportIdentity::Of(Lun(0, 1), 0);
    in.stripes = kStripes;
    in.domain = kCovered;
    in.target = "out.img";
    // A regular file exactly kCovered bytes long; TargetCut and TargetGone each change one of
    // these facts.
    in.facts.exists = in.facts.regular = true;
    in.facts.size = kCovered;
    in.facts.dev = 7;
    in.facts.ino = 70;
    return in;
}

// A map an earlier run of `of` left: stripes [0, done) '+' (with '-' where
// lost), the rest '?', with its notes for target dev 7 inode 70.
std::string MapText(const ExportIdentity& of, uint32_t done, std::vector<StripeRun> lost = {},
                    uint64_t domain = kCovered, bool noted = true, std::vector<std::string> more = {})
{
    // The map spans `domain`, which defaults to kCovered. The first `done` stripes are marked '+',
    // and the rest keeps the '?' the rows check for.
    RescueMap map(domain);
    map.Mark(0, static_cast<uint64_t>(done) * kRunSize, '+');
    for (const StripeRun& r : lost)
        map.Mark(r.first * kRunSize + 4096, (r.end - r.first) * kRunSize - 8192, '-');
    // A copy of the identity, given the dev and inode that Starting's facts report.
    ExportIdentity id = of;
    id.dev = 7;
    id.ino = 70;
    // This path text differs from Starting's "out.img", yet the accepted rows pass, so the map is
    // not tied to its target by the path's spelling.
    id.path = "/case/out.img";
    // With noted false the map has no identity note, like a map another tool rewrote.
    // RewrittenByDdrescuelog expects it to be accepted with a note saying so.
    if (noted)
        map.notes = id.Notes();
    // Extra notes, such as a samples note, go after the identity notes.
    map.notes.insert(map.notes.end(), more.begin(), more.end());
    return map.Render("corvane-cli export");
}

struct PlanRow {
    const char* name;
    // Only a non-empty text puts a map into the input; an empty one leaves the input with no map
    // at all.
    std::string map;                        // the map's text ("": there is no file at its path)
    std::function<void(ResumeInput&)> also; // what else differs (may be empty)
    RefusalKind refused;
    // Searched in the refusal reason and the notes together. An empty string matches anything,
    // because find("") returns 0.
    const char* says; // in the refusal's reason, or in a note
    // The expected first stripe; it and `retry` are checked only when the plan is not refused.
    uint32_t firstStripe;
    std::vector<StripeRun> retry = {};
};

void PrintTo(const PlanRow& row, std::ostream* os)
{
    *os << row.name;
}

class ResumePlanTable : public ::testing::TestWithParam<PlanRow> {};

TEST_P(ResumePlanTable, StartsWhereTheMapAndTheTargetAllow)
{
    ResumeInput in = Starting();
    // The map is given as present and read, with this text. The third field holds a read error;
    // the Unreadable row fills it with "Permission denied".
    if (!GetParam().map.empty())
        in.map = {true, GetParam().map, "", std::nullopt};
    // An empty std::function would throw std::bad_function_call if called, so rows without a
    // change skip the call.
    if (GetParam().also)
        GetParam().also(in);
    const ResumePlan plan = PlanResume(in);
    EXPECT_EQ(plan.refusal.kind, GetParam().refused) << plan.refusal.reason;
    // The reason and every note are joined with newlines, so a row's `says` can match text from
    // either.
    std::string said = plan.refusal.reason;
    for (const std::string& n : plan.notes)
        said += "\n" + n;
    EXPECT_NE(said.find(GetParam().says), std::string::npos) << said;
    // A refused plan carries no stripe or map worth checking.
    if (plan.refusal)
        return;
    EXPECT_EQ(plan.firstStripe, GetParam().firstStripe);
    EXPECT_EQ(plan.retry, GetParam().retry);
    // Everything from the first stripe on is to be done again, and the map
    // spans the LUN's domain.
    EXPECT_EQ(plan.map.Size(), in.domain);
    // The expected value is firstStripe * kRunSize, capped at kCovered so it never lies past the
    // stripes. For Finished this gives 8 * 8 MiB = kCovered.
    EXPECT_EQ(plan.map.FirstNotDone(), std::min<uint64_t>(uint64_t(plan.firstStripe) * kRunSize, kCovered));
    // The unknown bytes run from the first stripe to kCovered. HalfDone leaves 5 stripes, 40 MiB.
    // In LostRangesWithRetryBad the first stripe is 6, so only 16 MiB is '?': the retry ranges are
    // listed in plan.retry and are not turned back into '?'.
    EXPECT_EQ(plan.map.Total('?'), kCovered - uint64_t(plan.firstStripe) * kRunSize);
}

const ExportIdentity kSame = ExportIdentity::Of(Lun(0, 1), 0);
// Three stripes done, 3 × 8 MiB = 25165824 bytes: the figure TargetGone's refusal quotes.
const std::string kHalfDone = MapText(kSame, 3);

// A copy of kSame with one field changed, for rows that vary a single part of the identity.
ExportIdentity Also(std::function<void(ExportIdentity&)> change)
{
    ExportIdentity id = kSame;
    change(id);
    return id;
}

// Two blocks sampled at the last checkpoint; the target reads `now` there.
const std::string kSampled = MapText(kSame, 3, {}, kCovered, true, {SamplesNote({{4096, 11}, {0x1000000, 22}})});
// Returns a row change that installs readSample. Offset 4096 reads 11 and matches the note; every
// other offset reads `second`. So 22 matches, 23 differs, and nullopt acts as an unreadable block.
std::function<void(ResumeInput&)> TargetReads(std::optional<uint64_t> second)
{
    return [second](ResumeInput& in) {
        in.readSample = [second](uint64_t at) { return at == 4096 ? std::optional<uint64_t>(11) : second; };
    };
}
using Kind = RefusalKind;

// Each row becomes a test named after its row. Several pairs show where a refusal turns on one
// fact. NothingDoneNeedsNoTarget accepts a missing target when no stripe is marked done, while
// TargetGone, with three stripes done, is refused. RestartRewritesAnotherExportsMap shows that
// restart overrides the other-export refusal. SameExclusionSet shows an exclusion path holding a
// newline matching itself.
INSTANTIATE_TEST_SUITE_P(
    Maps, ResumePlanTable,
    ::testing::Values(
        PlanRow{"NoMapKept", "", [](ResumeInput& in) { in.mapPath.clear(); }, Kind::None, "", 0, {}},
        PlanRow{"NoMapYet", "", [](ResumeInput& in) { in.resume = true; }, Kind::None, "no mapfile lun.map yet", 0},
        PlanRow{"HalfDone", kHalfDone, {}, Kind::None, "at stripe 3 of 8", 3, {}},
        PlanRow{"Finished", MapText(kSame, kStripes), {}, Kind::None, "every stripe done; nothing is exported", 8},
        PlanRow{"LostRangesWithRetryBad",
                MapText(kSame, 6, {{1, 2}, {3, 5}}),
                [](ResumeInput& in) { in.retryBad = true; },
                Kind::None,
                "--retry-bad: 3 stripes with lost bytes read again",
                6,
                {{1, 2}, {3, 5}}},
        PlanRow{"LostRangesWithoutRetryBad", MapText(kSame, 6, {{1, 2}}), {}, Kind::None, "at stripe 6 of 8", 6},
        PlanRow{"RewrittenByDdrescuelog",
                MapText(kSame, 5, {}, kCovered, false),
                {},
                Kind::None,
                "carries no note of this program",
                5},
        PlanRow{"AnotherLun",
                MapText(ExportIdentity::Of(Lun(0, 2), 0), 3),
                {},
                Kind::OtherExport,
                "belongs to another export (corvane lun 0:2 ",
                0},
        PlanRow{"SameNumbersOtherLayout",
                MapText(ExportIdentity::Of(Lun(0, 1, 9), 0), 3),
                {},
                Kind::OtherExport,
                "belongs to another export",
                0},
        PlanRow{"AnotherOffset",
                MapText(ExportIdentity::Of(Lun(0, 1), 4096), 3),
                {},
                Kind::OtherExport,
                "this one is corvane lun 0:1 ",
                0},
        PlanRow{"AnotherDomain",
                MapText(kSame, 3, {}, 2 * kCovered),
                {},
                Kind::OtherExport,
                "its domain is 134217728 bytes",
                0},
        PlanRow{"AnotherTarget", kHalfDone, [](ResumeInput& in) { in.facts.ino = 71; }, Kind::TargetChanged,
                "it was replaced or is another file", 0},
        PlanRow{"TargetGone", kHalfDone, [](ResumeInput& in) { in.facts = {}; }, Kind::TargetChanged,
                "does not exist, but lun.map marks 25165824 bytes", 0},
        PlanRow{"TargetCut", kHalfDone, [](ResumeInput& in) { in.facts.size = 0x100000; }, Kind::TargetChanged,
                "(truncated?)", 0},
        PlanRow{"NothingDoneNeedsNoTarget", MapText(kSame, 0), [](ResumeInput& in) { in.facts = {}; }, Kind::None, "",
                0},
        PlanRow{"RestartRewritesAnotherExportsMap", MapText(ExportIdentity::Of(Lun(0, 2), 0), 3),
                [](ResumeInput& in) { in.restart = true; }, Kind::None, "--restart: lun.map is rewritten", 0},
        PlanRow{"NotAMapfile", "hello\n", {}, Kind::NotAMapfile, "exists and is not a mapfile", 0},
        PlanRow{"Unreadable", "", [](ResumeInput& in) { in.map = {true, "", "Permission denied", std::nullopt}; },
                Kind::NotAMapfile, "(Permission denied)", 0},
        PlanRow{"StreamCannotContinue", kHalfDone, [](ResumeInput& in) { in.stream = true; },
                Kind::StreamCannotContinue, "cannot continue from a map", 0},
        PlanRow{"AnotherExclusionSet",
                MapText(Also([](ExportIdentity& id) { id.excluded = {"/case/m 6.img"}; }), 3),
                {},
                Kind::OtherExport,
                "other sources excluded: then /case/m 6.img, now none",
                0},
        PlanRow{"ExclusionAdded", kHalfDone, [](ResumeInput& in) { in.identity.excluded = {"/case/m6.img"}; },
                Kind::OtherExport, "then none, now /case/m6.img", 0},
        PlanRow{"SameExclusionSet", MapText(Also([](ExportIdentity& id) { id.excluded = {"/case/m\n6.img"}; }), 3),
                [](ResumeInput& in) { in.identity.excluded = {"/case/m\n6.img"}; }, Kind::None, "at stripe 3 of 8", 3},
        PlanRow{"SameInodeBornAgain", MapText(Also([](ExportIdentity& id) { id.storage = "a file born 1.5"; }), 3),
                [](ResumeInput& in) { in.facts.storage = "a file born 9.5"; }, Kind::TargetChanged,
                "that was a file born 1.5, this is a file born 9.5", 0},
        PlanRow{"DeviceNodeGivenToAnotherFile",
                MapText(Also([](ExportIdentity& id) { id.storage = "a disk of 8 bytes, a loop device over 1 2"; }), 3),
                [](ResumeInput& in) { in.facts.storage = "a disk of 8 bytes, a loop device over 1 3"; },
                Kind::TargetChanged, "loop device over 1 2", 0},
        PlanRow{"EarlierVersionNotesNoStorage", kHalfDone,
                [](ResumeInput& in) { in.facts.storage = "a file born 9.5"; }, Kind::None, "at stripe 3 of 8", 3},
        PlanRow{"SamplesReadTheSame", kSampled, TargetReads(22), Kind::None, "at stripe 3 of 8", 3},
        PlanRow{"SampleReadsOtherwise", kSampled, TargetReads(23), Kind::TargetChanged,
                "the 4 KiB at LUN byte 16777216 read otherwise", 0},
        PlanRow{"SampleCannotBeRead", kSampled, TargetReads(std::nullopt), Kind::TargetChanged, "cannot be read back",
                0},
        PlanRow{"UncoveredTailIsLostFromTheStart", "", [](ResumeInput& in) { in.domain = kCovered + 4096; }, Kind::None,
                "", 0}),
    [](const ::testing::TestParamInfo<PlanRow>& row) { return std::string(row.param.name); });

// No stripe covers the last 4096 bytes of this domain. With no map given, the new map marks
// exactly those bytes '-' from the start.
TEST(ResumePlan, TheTailNoStripeCoversIsLostInANewMap)
{
    ResumeInput in = Starting();
    in.domain = kCovered + 4096;
    EXPECT_EQ(PlanResume(in).map.Total('-'), 4096u);
}

// ---- The identity note -----------------------------------------------------

struct NoteRow {
    const char* name;
    std::string note;
    // Whether ParseIdentityNote should accept the note. Offset and path are compared only when it
    // does.
    bool readable;
    uint64_t offset;
    std::string path;
};

void PrintTo(const NoteRow& row, std::ostream* os)
{
    *os << row.name;
}

class IdentityNoteTable : public ::testing::TestWithParam<NoteRow> {};

TEST_P(IdentityNoteTable, ReadsBackWhatWasWritten)
{
    const std::optional<NotedExport> noted = ParseIdentityNote(GetParam().note);
    // A path with a newline must still give a single-line note. PathWithANewline then shows the
    // path coming back with its newline, so the note escapes it reversibly.
    EXPECT_EQ(GetParam().note.find('\n'), std::string::npos) << "a note spans lines";
    ASSERT_EQ(noted.has_value(), GetParam().readable);
    if (!noted)
        return;
    EXPECT_EQ(noted->offset, GetParam().offset);
    EXPECT_EQ(noted->path, GetParam().path);
    // The parsed head must be exactly the text before the first " target ".
    EXPECT_EQ(noted->head, GetParam().note.substr(0, GetParam().note.find(" target ")));
}

// LUN 3:4 at `offset`, with a fixed target dev 2049 and inode 12 and the given path.
ExportIdentity Written(uint64_t offset, std::string path)
{
    ExportIdentity id = ExportIdentity::Of(Lun(3, 4), offset);
    id.dev = 2049;
    id.ino = 12;
    id.path = std::move(path);
    return id;
}

// EarlierVersionPathTakenAsWritten builds a note by hand whose path holds a literal backslash-n,
// and expects it back unchanged, not unescaped. NoTarget cuts a note to 60 characters and must be
// rejected. So must AnotherProgram, whose prefix is not this program's, and InodeWordMissing,
// which lacks the "ino" word.
INSTANTIATE_TEST_SUITE_P(
    Notes, IdentityNoteTable,
    ::testing::Values(
        NoteRow{"ImageFile", Written(0, "/case/lun.img").Notes()[0], true, 0, "/case/lun.img"},
        NoteRow{"DiskAtAnOffset", Written(1048576, "/dev/sdc").Notes()[0], true, 1048576, "/dev/sdc"},
        NoteRow{"PathWithBlanks", Written(0, "/case/my lun 1.img").Notes()[0], true, 0, "/case/my lun 1.img"},
        NoteRow{"PathWithANewline", Written(0, "/case/my\nlun\\1.img").Notes()[0], true, 0, "/case/my\nlun\\1.img"},
        NoteRow{"EarlierVersionPathTakenAsWritten", Written(0, "p").Head() + " target dev 1 ino 2 path /a\\nb", true, 0,
                "/a\\nb"},
        NoteRow{"NoTarget", Written(0, "").Notes()[0].substr(0, 60), false, 0, ""},
        NoteRow{"AnotherProgram", "ddrescue lun 0:1 offset 0 target dev 1 ino 2 path p", false, 0, ""},
        NoteRow{"InodeWordMissing", Written(0, "p").Head() + " target dev 1 2 path p", false, 0, ""}),
    [](const ::testing::TestParamInfo<NoteRow>& row) { return std::string(row.param.name); });

TEST(IdentityNote, ExclusionsFollowTheIdentityAndTheFirstNoteIsFound)
{
    ExportIdentity id = Written(0, "/case/lun.img");
    id.excluded = {"/case/member 6.img"};
    // With one excluded source the identity yields two notes: the identity note first, then one
    // note per exclusion.
    const std::vector<std::string> notes = id.Notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1], "corvane excluded /case/member 6.img (treated as missing: rebuilt from parity)");
    // A non-identity note placed first must be skipped; FindIdentityNote returns a pointer to the
    // identity note, and nullptr for an empty list.
    const std::vector<std::string> mixed{"corvane sha256 00 of the LUN's 0 bytes on the target", notes[0]};
    ASSERT_NE(FindIdentityNote(mixed), nullptr);
    EXPECT_EQ(*FindIdentityNote(mixed), notes[0]);
    EXPECT_EQ(FindIdentityNote({}), nullptr);
}

TEST(IdentityNote, ALostLunIsFoundByItsMapRecordsWhateverItsNumber)
{
    EvaContext ctx;
    // Two lost LUNs, both numbered 0:0, with lost numbers 1 and 2. Both their stripe records (seed
    // n) and their map records (byte 5 = n) differ, so only their records tell them apart.
    for (uint8_t n = 1; n <= 2; ++n) {
        auto lun = std::make_unique<LunEntry>(Lun(0, 0, n));
        lun->lost = n;
        lun->mapRecords.resize(1);
        lun->mapRecords[0].raw = {8, 1, 0, 0, 0, n};
        ctx.lostLuns.push_back(std::move(lun));
    }
    ctx.lunList.push_back(std::make_unique<LunEntry>(Lun(0, 1)));
    // lost-2 of an earlier scan, lost-1 now: the same map records.
    LunEntry before = *ctx.lostLuns[1];
    before.lost = 7;
    // The swap puts that same LUN at index 0, so a match found by number would pick the wrong
    // entry.
    ctx.lostLuns[0].swap(ctx.lostLuns[1]);
    const std::string head = ExportIdentity::Of(before, 4096).Head();
    // The head carries no lost number, so renumbering between scans leaves the identity unchanged.
    EXPECT_EQ(head.find("lost-"), std::string::npos) << head;
    // The braces give the head and the offset. The offset must match too: the same head at offset
    // 0 finds nothing.
    EXPECT_EQ(NotedLun(ctx, {head, 4096, 0, 0, ""}), ctx.lostLuns[0].get());
    EXPECT_EQ(NotedLun(ctx, {head, 0, 0, 0, ""}), nullptr) << "another offset";
    // An ordinary LUN 0:1 is found in lunList from its head.
    EXPECT_EQ(NotedLun(ctx, {ExportIdentity::Of(Lun(0, 1), 0).Head(), 0, 0, 0, ""}), ctx.lunList[0].get());
}

// ---- The recorded command line ---------------------------------------------

// A domain file per source: the source's file name (a drive's node's),
// made unique where two are the same.
TEST(DomainFileNames, OnePerSourceUniqueByItsFileName)
{
    const std::vector<SourceEntry> sources{SourceEntry("/case/a/m.img"), SourceEntry("/case/b/m.img"),
                                           SourceEntry("sdb"), SourceEntry("/case/c/m.img")};
    // Repeated file names are numbered in order of appearance, from -2 on. The name sdb, which
    // appears once, is kept as it is.
    EXPECT_EQ(DomainFileNames(sources),
              (std::vector<std::string>{"m.img.domain", "m.img-2.domain", "sdb.domain", "m.img-3.domain"}));
}

// Two sources, the second with an imaging map and excluded.
struct CommandContext {
    // One member per source, each recording its source's path. The second member is excluded under
    // slot {1, 1}.
    EvaContext ctx;
    CommandContext()
    {
        // The first path contains a blank, so the command lines must quote it; the second source
        // also has an imaging map.
        ctx.sources = {SourceEntry("/case/m 0.img"), SourceEntry("/case/m1.img", "/case/m1.map")};
        for (const SourceEntry& s : ctx.sources) {
            ctx.members.push_back(std::make_unique<MemberDisk>());
            ctx.members.back()->source = s.path;
        }
        ctx.excluded.push_back({SlotKey{1, 1}, ctx.members[1].get()});
    }
};

struct CommandRow {
    const char* name;
    // Changes the command or the context before the line is built. `has` lists substrings the line
    // must contain, `hasNot` substrings it must not.
    std::function<void(ExportCommand&, EvaContext&)> given;
    std::vector<std::string> has;
    std::vector<std::string> hasNot;
};

void PrintTo(const CommandRow& row, std::ostream* os)
{
    *os << row.name;
}

class CommandLineTable : public ::testing::TestWithParam<CommandRow> {};

TEST_P(CommandLineTable, RecordsWhatShapesTheOutput)
{
    CommandContext c;
    const LunEntry lun = Lun(0, 5);
    ExportCommand command;
    command.lun = &lun;
    command.target = "/case/out lun.img";
    command.map = "/case/out lun.img.map";
    GetParam().given(command, c.ctx);
    const std::string line = ExportCommandLine(c.ctx, command);
    // rfind(prefix, 0) == 0 tests that the line starts with the program and the sources. Only the
    // source with a blank is quoted.
    EXPECT_EQ(line.rfind("corvane-cli export '/case/m 0.img' /case/m1.img ", 0), 0u) << line;
    for (const std::string& h : GetParam().has)
        EXPECT_NE(line.find(h), std::string::npos) << line << "\nlacks " << h;
    for (const std::string& h : GetParam().hasNot)
        EXPECT_EQ(line.find(h), std::string::npos) << line << "\nhas " << h;
}

// The window's imaging plan as corvane-cli domains makes it.
TEST(CommandLine, DomainsRepeatsTheSourcesTheFolderAndTheLuns)
{
    CommandContext c;
    // The line lists the sources, then each source map as path=map, then the excluded sources. The
    // folder is quoted because of its blank.
    EXPECT_EQ(DomainsCommandLine(c.ctx, "/case/plan dir", {"0:1"}),
              "corvane-cli domains '/case/m 0.img' /case/m1.img --source-map /case/m1.img=/case/m1.map --exclude "
              "/case/m1.img --out '/case/plan dir' --lun 0:1");
}

// Paths with a blank, a backslash or a dollar are single-quoted, and an embedded quote becomes
// '\''. A newline switches to the $'...' form with \n and \', so the line stays on one line. An
// option is omitted when it holds nothing to record.
INSTANTIATE_TEST_SUITE_P(
    Exports, CommandLineTable,
    ::testing::Values(CommandRow{"ImageFile",
                                 [](ExportCommand&, EvaContext&) {},
                                 {" --source-map /case/m1.img=/case/m1.map", " --exclude /case/m1.img",
                                  " --lun 0:5 --to '/case/out lun.img' --map '/case/out lun.img.map'"},
                                 {"--offset-sectors", "--restart", "--retries", "--hash"}},
                      CommandRow{"DiskAtASector",
                                 [](ExportCommand& c, EvaContext&) {
                                     c.target = "/dev/sdc";
                                     // 2048 sectors of 512 bytes, 1 MiB; the line records it as
                                     // --offset-sectors 2048.
                                     c.startOffset = 2048 * 512;
                                 },
                                 {" --to /dev/sdc --offset-sectors 2048 --map "},
                                 {}},
                      CommandRow{"EveryOption",
                                 [](ExportCommand& c, EvaContext& ctx) {
                                     c.retryBad = c.verify = c.sparse = true;
                                     c.hash = "md5";
                                     ctx.readPolicy.retries = 3;
                                 },
                                 {" --retries 3 ", " --retry-bad", " --verify", " --sparse", " --hash md5"},
                                 {}},
                      CommandRow{"DriveNameQuoted",
                                 [](ExportCommand& c, EvaContext&) { c.target = "\\\\.\\Physicaldrive3"; },
                                 {" --to '\\\\.\\Physicaldrive3' --map "},
                                 {}},
                      CommandRow{"QuotesAndDollarsQuoted",
                                 [](ExportCommand& c, EvaContext&) { c.target = "it's $HOME.img"; },
                                 {" --to 'it'\\''s $HOME.img' --map "},
                                 {}},
                      CommandRow{"NewlineKeptOnOneLine",
                                 [](ExportCommand& c, EvaContext&) { c.target = "/case/a\nb's.img"; },
                                 {" --to $'/case/a\\nb\\'s.img' --map "},
                                 {"\n"}},
                      CommandRow{"ReadSettingsAsTheWindowSetsThem",
                                 [](ExportCommand&, EvaContext& ctx) {
                                     // The pair is retries then timeout in seconds; 0 retries is
                                     // still recorded.
                                     ApplyReadSettings(ctx, {0, 2.5}, nullptr);
                                 },
                                 {" --retries 0 ", " --read-timeout 2.5 "},
                                 {}},
                      CommandRow{"ATimeoutUnderAMillisecondIsOne",
                                 [](ExportCommand&, EvaContext& ctx) {
                                     // 1e-5 seconds is recorded as 0.001. With retries 1, the line
                                     // carries no --retries option.
                                     ApplyReadSettings(ctx, {1, 1e-5}, nullptr);
                                 },
                                 {" --read-timeout 0.001 "},
                                 {"--retries"}},
                      CommandRow{"ReadSettingsTakenBackAndTooManyRetries",
                                 [](ExportCommand&, EvaContext& ctx) {
                                     ApplyReadSettings(ctx, {5, 3}, nullptr);
                                     // The second call replaces the first. 1000 retries is capped
                                     // at kMaxRetries, and the line records it as 100. A zero
                                     // timeout drops --read-timeout.
                                     ApplyReadSettings(ctx, {1000, 0}, nullptr);
                                     // Members already open read as the context says.
                                     for (const auto& m : ctx.members) {
                                         // The members already exist, so applying the settings
                                         // must update their policies as well as the context.
                                         EXPECT_EQ(m->policy.retries, kMaxRetries);
                                         EXPECT_EQ(m->policy.timeout.count(), 0);
                                     }
                                 },
                                 {" --retries 100 "},
                                 {"--read-timeout"}},
                      CommandRow{"NothingExcluded",
                                 [](ExportCommand&, EvaContext& ctx) { ctx.excluded.clear(); },
                                 {},
                                 {"--exclude"}}),
    [](const ::testing::TestParamInfo<CommandRow>& row) { return std::string(row.param.name); });

// ---- The target check ------------------------------------------------------

struct TargetRow {
    const char* name;
    // Returns the target's path; an empty one skips the row (why in skip).
    std::function<std::string(const TempDir& dir, std::string& skip)> target;
    TargetNeeds needs;
    RefusalKind refused;
    // Expected both in check.facts and on disk after the check, so a check that created its target
    // fails.
    bool exists;
};

void PrintTo(const TargetRow& row, std::ostream* os)
{
    *os << row.name;
}

class TargetCheckTable : public ::testing::TestWithParam<TargetRow> {};

TEST_P(TargetCheckTable, RefusesBeforeAnythingIsWritten)
{
    TempDir dir;
    // The source stands for the evidence; its stat is taken so the check can compare the target
    // with it.
    const std::string source = dir.file("member0.img");
    WriteFile(source, std::vector<uint8_t>(4096, 1));
    std::vector<SourceIdentity> sources(1);
    sources[0].path = source;
    ASSERT_EQ(::stat(source.c_str(), &sources[0].st), 0);
    std::string skip;
    const std::string target = GetParam().target(dir, skip);
    if (target.empty())
        GTEST_SKIP() << skip;
    // The source bytes are read before and after the check, and must be identical.
    const std::vector<uint8_t> before = ReadFile(source);
    const TargetCheck check = CheckTarget(target, sources, GetParam().needs);
    EXPECT_EQ(check.refusal.kind, GetParam().refused) << check.refusal.reason;
    EXPECT_EQ(check.facts.exists, GetParam().exists);
    EXPECT_EQ(std::filesystem::exists(target), GetParam().exists) << "the check made " << target;
    EXPECT_EQ(ReadFile(source), before);
}

// Returns the first node in the list that exists and is a block device. When none is found it
// fills `skip` and returns "", which skips the row.
std::string AnyBlockDevice(std::string& skip)
{
    struct stat st {};
    for (const char* node : {"/dev/loop0", "/dev/sda", "/dev/vda", "/dev/nvme0n1"})
        if (::stat(node, &st) == 0 && S_ISBLK(st.st_mode))
            return node;
    skip = "no block device node to look at here";
    return std::string();
}

// NewFile must stay absent after the check. ExistingImage is only 512 bytes, shorter than the
// kCovered in its needs, yet it is not refused.
INSTANTIATE_TEST_SUITE_P(
    Targets, TargetCheckTable,
    ::testing::Values(
        TargetRow{
            "NewFile", [](const TempDir& d, std::string&) { return d.file("new.img"); }, {}, RefusalKind::None, false},
        TargetRow{"ExistingImage",
                  [](const TempDir& d, std::string&) {
                      WriteFile(d.file("old.img"), std::vector<uint8_t>(512, 0));
                      return d.file("old.img");
                  },
                  {0, kCovered, true},
                  RefusalKind::None,
                  true},
        TargetRow{"TheSourceItself",
                  [](const TempDir& d, std::string&) { return d.file("member0.img"); },
                  {},
                  RefusalKind::TargetIsEvidence,
                  true},
        TargetRow{"TheSourceSpelledOtherwise",
                  [](const TempDir& d, std::string&) {
                      // "sub" must exist for "./sub/.." to resolve. The path text then differs
                      // from the source's yet names the same file, and the row is still refused.
                      std::filesystem::create_directory(d.file("sub"));
                      return d.file("./sub/../member0.img");
                  },
                  {},
                  RefusalKind::TargetIsEvidence,
                  true},
        TargetRow{"ADeviceWhereNoneIsAllowed",
                  [](const TempDir&, std::string& skip) { return AnyBlockDevice(skip); },
                  {0, 0, false},
                  RefusalKind::TargetIsDevice,
                  true}),
    [](const ::testing::TestParamInfo<TargetRow>& row) { return std::string(row.param.name); });

// ---- The verdict on stale members ------------------------------------------

struct VerdictRow {
    const char* name;
    // The count of inconsistent stripes. `shared` names the members found in every one of them.
    uint32_t inconsistent;
    std::vector<std::string> shared;
    std::string stale;
    uint32_t staleStripes;
};

void PrintTo(const VerdictRow& row, std::ostream* os)
{
    *os << row.name;
}

class ParityVerdictTable : public ::testing::TestWithParam<VerdictRow> {};

TEST_P(ParityVerdictTable, NamesOnlyAMemberInEveryInconsistentStripe)
{
    ParityReport p;
    p.inconsistent = GetParam().inconsistent;
    p.shared = GetParam().shared;
    // Each source is a name and two counts. b.img's first count, 7, is what OneInEvery expects as
    // staleStripes, so the verdict takes the count from the named member's entry.
    p.sources = {{"a.img", 10, 0}, {"b.img", 7, 3}, {"c.img", 9, 3}};
    const ParityVerdict v = JudgeParity(p);
    EXPECT_EQ(v.stale, GetParam().stale);
    EXPECT_EQ(v.staleStripes, GetParam().staleStripes);
}

// A member is named only when inconsistent stripes exist and exactly one name is shared by them.
// With two names or none, the verdict is empty and 0.
INSTANTIATE_TEST_SUITE_P(Reports, ParityVerdictTable,
                         ::testing::Values(VerdictRow{"Consistent", 0, {}, "", 0},
                                           VerdictRow{"OneInEvery", 3, {"b.img"}, "b.img", 7},
                                           VerdictRow{"TwoInEvery", 3, {"b.img", "c.img"}, "", 0},
                                           VerdictRow{"NoneInEvery", 3, {}, "", 0}),
                         [](const ::testing::TestParamInfo<VerdictRow>& row) { return std::string(row.param.name); });

} // namespace
} // namespace corvane::test
