// corvane-cli's command line without running a command: numbers with
// ddrescue's multipliers, sizes for people, the closest name to a typo,
// options before, between and after the sources, help within 80 columns.

// GCC 12 warns inside std::regex's own code at -O2 with the sanitizers (a
// false maybe-uninitialized in std::function), not about this file's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "cli/Commands.h"
#include "cli/Help.h"
#include "cli/Units.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::cli {
namespace {

// One ParseSize case: the text is read as a count of unit and refused above max. On success, value
// must equal the result; on failure, errorPart must appear somewhere in the message. name becomes
// the test's name through the instantiation's lambda, so it may hold only letters, digits and
// underscores.
struct SizeRow {
    const char* name;
    const char* text;
    SizeUnit unit;
    uint64_t max;
    bool ok;
    uint64_t value;        // when ok
    const char* errorPart; // when not
};

class ParseSizeTest : public ::testing::TestWithParam<SizeRow> {};

TEST_P(ParseSizeTest, TakesDdrescueNumbers)
{
    const SizeRow& r = GetParam();
    // Preset to a number no successful row expects, so a success that left value unwritten would
    // still fail the comparison.
    uint64_t value = 12345;
    std::string error;
    // ASSERT stops the case when success and failure disagree, so value or the message is only
    // checked on the expected path.
    ASSERT_EQ(ParseSize(r.text, r.unit, r.max, value, error), r.ok) << error;
    if (r.ok)
        EXPECT_EQ(value, r.value);
    else
        EXPECT_NE(error.find(r.errorPart), std::string::npos) << error;
}

// With UINT64_MAX as max, only overflow limits a row, as in OverflowingDigits and
// OverflowingMultiplier.
constexpr uint64_t kBig = UINT64_MAX;
// Multipliers count bytes and the result is in the row's unit: "1Mi" in kSectors is 1048576 / 512
// = 2048 and "512k" is 512000 / 512 = 1000, while "3s" is 3 * 512 = 1536 bytes but 3 sectors. The
// maximum applies after conversion, so "1Mi" fails against 100 as 2048 sectors. A remainder is
// refused: 1000 bytes is no whole sector and "1M" (1000000) is no whole MiB. "16Ei" is 2^64 and
// overflows. Case matters: "KiB" passes, "m" does not.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseSizeTest,
    ::testing::Values(SizeRow{"PlainCountsUnits", "2048", kSectors, kBig, true, 2048, ""},
                      SizeRow{"Hexadecimal", "0x800", kSectors, kBig, true, 2048, ""},
                      SizeRow{"BinaryMultiplierCountsBytes", "1Mi", kSectors, kBig, true, 2048, ""},
                      SizeRow{"BinaryWithB", "1MiB", kSectors, kBig, true, 2048, ""},
                      SizeRow{"DecimalMultiplier", "512k", kSectors, kBig, true, 1000, ""},
                      SizeRow{"UpperCaseKilo", "1KiB", kBytes, kBig, true, 1024, ""},
                      SizeRow{"SectorsMultiplier", "3s", kBytes, kBig, true, 1536, ""},
                      SizeRow{"SectorsIntoSectors", "3s", kSectors, kBig, true, 3, ""},
                      SizeRow{"GibibytesIntoMiB", "2Gi", kMiB, kBig, true, 2048, ""},
                      SizeRow{"Exbibyte", "1Ei", kBytes, kBig, true, uint64_t{1} << 60, ""},
                      SizeRow{"BytesAloneNeedWholeUnits", "1000B", kSectors, kBig, false, 0,
                              "not a whole number of 512-byte"},
                      SizeRow{"DecimalMegaIsNoWholeMiB", "1M", kMiB, kBig, false, 0, "not a whole number of MiB"},
                      SizeRow{"AboveTheMaximum", "101", kBytes, 100, false, 0, "at most 100"},
                      SizeRow{"MultipliedAboveTheMaximum", "1Mi", kSectors, 100, false, 0, "at most 100"},
                      SizeRow{"OverflowingDigits", "99999999999999999999", kBytes, kBig, false, 0, "too large"},
                      SizeRow{"OverflowingMultiplier", "16Ei", kBytes, kBig, false, 0, "too large"},
                      SizeRow{"UnknownMultiplier", "1X", kBytes, kBig, false, 0, "multiplier"},
                      SizeRow{"LowerCaseMega", "1m", kBytes, kBig, false, 0, "multiplier"},
                      SizeRow{"NoDigits", "Mi", kBytes, kBig, false, 0, "multiplier"},
                      SizeRow{"Negative", "-1", kBytes, kBig, false, 0, "multiplier"},
                      SizeRow{"Empty", "", kBytes, kBig, false, 0, "multiplier"},
                      SizeRow{"HexPrefixAlone", "0x", kBytes, kBig, false, 0, "multiplier"}),
    [](const auto& p) { return std::string(p.param.name); });

// One HumanSize case: a byte count and the exact text it must turn into.
struct HumanRow {
    const char* name;
    uint64_t bytes;
    const char* text;
};

class HumanSizeTest : public ::testing::TestWithParam<HumanRow> {};

TEST_P(HumanSizeTest, BinaryUnitsOneDecimal)
{
    EXPECT_EQ(HumanSize(GetParam().bytes), GetParam().text);
}

// Units are powers of 1024 with at most one decimal, which a whole value drops: 1536 is 1.5K.
// Rounding is to the nearest tenth, so the half tenth of a MiB, 52428.8 bytes, separates the two M
// rows. 2^30 - 1 bytes, 1023.99...M, rounds up into the next unit and reads 1G; UINT64_MAX reads
// 16E the same way.
INSTANTIATE_TEST_SUITE_P(Rows, HumanSizeTest,
                         ::testing::Values(HumanRow{"Zero", 0, "0B"}, HumanRow{"BelowAKibibyte", 1023, "1023B"},
                                           HumanRow{"Kibibyte", 1024, "1K"}, HumanRow{"OneAndAHalf", 1536, "1.5K"},
                                           HumanRow{"LunOf304MiB", 304ull << 20, "304M"},
                                           HumanRow{"DriveOf1Point1TiB", (11ull << 40) / 10 + 1, "1.1T"},
                                           HumanRow{"RoundsToTheNextWhole", (1ull << 30) - 1, "1G"},
                                           HumanRow{"JustBelowAHalfTenthRoundsDown", (1ull << 20) + 52428, "1M"},
                                           HumanRow{"JustAboveAHalfTenthRoundsUp", (1ull << 20) + 52429, "1.1M"},
                                           HumanRow{"Largest", UINT64_MAX, "16E"}),
                         [](const auto& p) { return std::string(p.param.name); });

// A text in, what must come out (or be said).
struct TextRow {
    const char* name;
    const char* in;
    // For ClosestTest, the whole name Closest must return, empty when none is near; for
    // UsageErrorTest, a piece of what must be printed.
    const char* out;
};

class ClosestTest : public ::testing::TestWithParam<TextRow> {};

TEST_P(ClosestTest, NamesTheNearestCommand)
{
    // Closest only picks from this list. Rows accept a changed, missing or swapped letter and a
    // three-letter prefix, but "copy" and a one-letter prefix ("e" of export) give an empty
    // answer.
    const std::vector<std::string> commands{"drives", "analyze", "export", "mount", "verify"};
    EXPECT_EQ(Closest(GetParam().in, commands), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClosestTest,
                         ::testing::Values(TextRow{"BritishSpelling", "analyse", "analyze"},
                                           TextRow{"Transposed", "exprot", "export"},
                                           TextRow{"Prefix", "ver", "verify"},
                                           TextRow{"OneLetterShort", "drive", "drives"},
                                           TextRow{"TwoEdits", "mout", "mount"}, TextRow{"FarFromAll", "copy", ""},
                                           TextRow{"OneLetterIsNoPrefix", "e", ""}),
                         [](const auto& p) { return std::string(p.param.name); });

// A command line parsed as corvane-cli parses it; the status is
// ParseArguments' (-1: the command runs) and what it printed.
struct Parsed {
    // -1 when ParseArguments lets the command run; otherwise the exit status, 64 for every usage
    // error below.
    int status;
    std::string err;
};

// Registers every command's options on app with opts as their target, then runs ParseArguments on
// the line split at whitespace. There is no quoting, so no word can hold a space. app and opts are
// the caller's, so a test reads the parsed values from them afterwards.
Parsed Parse(CLI::App& app, Options& opts, const std::string& line)
{
    Register(app, opts);
    // argv[0] is the program's name, as a shell passes it, so the first word of line is the
    // command.
    std::vector<std::string> words{"corvane-cli"};
    std::istringstream in(line);
    for (std::string w; in >> w;)
        words.push_back(w);
    std::vector<char*> argv;
    // argv points into the strings in words, which must stay unchanged until ParseArguments
    // returns; both live to the end of this function.
    for (std::string& w : words)
        argv.push_back(w.data());
    ::testing::internal::CaptureStderr();
    const int status = ParseArguments(app, static_cast<int>(argv.size()), argv.data());
    return {status, ::testing::internal::GetCapturedStderr()};
}

// The strings CLI11 collected for option on the named subcommand, in the order they were given.
std::vector<std::string> Results(CLI::App& app, const std::string& command, const std::string& option)
{
    return app.get_subcommand(command)->get_option(option)->results();
}

using Words = std::vector<std::string>;

// One command line and what its repeatable options and positionals must hold after parsing; an
// empty list means the option must collect nothing.
struct OrderRow {
    const char* name;
    const char* line;
    Words sources; // the command's SOURCE (mount: SOURCE... MOUNTPOINT)
    Words exclude;
    Words maps;
    Words luns; // --lun, for export, mount and verify
};

class OptionOrderTest : public ::testing::TestWithParam<OrderRow> {};

TEST_P(OptionOrderTest, RepeatableOptionsTakeOneValueWherever)
{
    const OrderRow& r = GetParam();
    CLI::App app{"", "corvane-cli"};
    Options opts;
    const Parsed p = Parse(app, opts, r.line);
    // A parse that did not reach -1 stops the case before the subcommand's results are read.
    ASSERT_EQ(p.status, -1) << p.err;
    const std::string command = opts.command;
    // mount's positionals are read from its MOUNTPOINT option, which in the rows holds the sources
    // and the mount point together, as {"a", "b", "mnt"}.
    EXPECT_EQ(Results(app, command, command == "mount" ? "MOUNTPOINT" : "SOURCE"), r.sources);
    EXPECT_EQ(opts.exclude, r.exclude);
    EXPECT_EQ(opts.sourceMaps, r.maps);
    // analyze takes no --lun, so its rows leave luns empty and it is not read.
    if (command != "analyze") {
        EXPECT_EQ(Results(app, command, "--lun"), r.luns);
    }
}

// Each occurrence of --exclude, --source-map or --lun takes exactly one value, whether given after
// a space or after =. So in "analyze a --exclude b b" the second b is a source and the sources
// stay a, b, c. Repeats add up, as in AnalyzeRepeated and MountBefore, and the analyse alias
// parses like analyze.
INSTANTIATE_TEST_SUITE_P(
    Rows, OptionOrderTest,
    ::testing::Values(
        OrderRow{"AnalyzeBefore", "analyze --exclude b --source-map a=m a b c", {"a", "b", "c"}, {"b"}, {"a=m"}, {}},
        OrderRow{"AnalyzeBetween", "analyze a --exclude b b --source-map a=m c", {"a", "b", "c"}, {"b"}, {"a=m"}, {}},
        OrderRow{"AnalyzeAfter", "analyze a b c --exclude b --source-map a=m", {"a", "b", "c"}, {"b"}, {"a=m"}, {}},
        OrderRow{"AnalyzeEqualForms", "analyze --source-map=a=m --exclude=b a b", {"a", "b"}, {"b"}, {"a=m"}, {}},
        OrderRow{"AnalyzeRepeated", "analyze --exclude a --exclude=b a b c", {"a", "b", "c"}, {"a", "b"}, {}, {}},
        OrderRow{"AnalyseAlias", "analyse --exclude b a b", {"a", "b"}, {"b"}, {}, {}},
        OrderRow{"ExportBefore", "export --lun 0:1 --to t --exclude b a b", {"a", "b"}, {"b"}, {}, {"0:1"}},
        OrderRow{
            "ExportBetween", "export a --to=t b --lun=0:1 --source-map a=m c", {"a", "b", "c"}, {}, {"a=m"}, {"0:1"}},
        OrderRow{"ExportAfter", "export a b --exclude=a --lun 0:1 --to t", {"a", "b"}, {"a"}, {}, {"0:1"}},
        OrderRow{"VerifyBefore", "verify --lun 0:0 --exclude a a b", {"a", "b"}, {"a"}, {}, {"0:0"}},
        OrderRow{"VerifyAfter", "verify a b --source-map=b=n --lun=0:0", {"a", "b"}, {}, {"b=n"}, {"0:0"}},
        OrderRow{"MountBefore",
                 "mount --lun 0:0 --lun=0:1 --exclude a a b mnt",
                 {"a", "b", "mnt"},
                 {"a"},
                 {},
                 {"0:0", "0:1"}},
        OrderRow{"MountBetween", "mount a --lun 0:1 b --exclude=b mnt", {"a", "b", "mnt"}, {"b"}, {}, {"0:1"}},
        OrderRow{"MountAfter", "mount a b mnt --source-map a=m --lun 0:1", {"a", "b", "mnt"}, {}, {"a=m"}, {"0:1"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Each row is a command line that must be refused with status 64 and a message that contains out.
class UsageErrorTest : public ::testing::TestWithParam<TextRow> {};

TEST_P(UsageErrorTest, SaysWhatIsWrongAndExits64)
{
    CLI::App app{"", "corvane-cli"};
    Options opts;
    const Parsed p = Parse(app, opts, GetParam().in);
    EXPECT_EQ(p.status, 64);
    EXPECT_NE(p.err.find(GetParam().out), std::string::npos) << p.err;
}

// An unknown command or option gets a did-you-mean only when a near name exists; otherwise the
// commands are listed. A bad number reports ParseSize's own words, as "1000B" does for
// --offset-sectors.
INSTANTIATE_TEST_SUITE_P(
    Rows, UsageErrorTest,
    ::testing::Values(
        TextRow{"UnknownCommand", "analyz a", "unknown command 'analyz'; did you mean analyze?"},
        TextRow{"UnknownCommandFarFromAll", "copy a", "the commands are drives, analyze, export, mount, verify"},
        TextRow{"UnknownOptionFirst", "--bogus", "unknown option --bogus"},
        TextRow{"NoCommand", "", "a command is required"},
        TextRow{"UnknownOptionOfACommand", "analyze --jsn a", "unknown option --jsn; did you mean --json?"},
        TextRow{"UnknownOptionWithValue", "export a --lun 0:1 --to t --offset=8", "unknown option --offset"},
        TextRow{"DrivesTakeNoSources", "drives a", "unexpected argument 'a'"},
        TextRow{"OffsetNotWholeSectors", "export a --lun 0:1 --to t --offset-sectors 1000B",
                "not a whole number of 512-byte sectors"},
        TextRow{"CacheWithUnknownMultiplier", "mount a m --cache-mib 1X", "multiplier"},
        TextRow{"MissingLun", "export a --to t", "--lun is required"}),
    [](const auto& p) { return std::string(p.param.name); });

// The parameter selects the subcommand whose help is checked; the empty string selects the
// program's own help.
class HelpWidthTest : public ::testing::TestWithParam<const char*> {};

// Every line of a help within 80 columns, no CLI11 type names, and the
// exit table in the program's help alone.
TEST_P(HelpWidthTest, FitsEightyColumns)
{
    CLI::App app{"", "corvane-cli"};
    Options opts;
    Register(app, opts);
    const std::string command = GetParam();
    const CLI::App* which = command.empty() ? &app : app.get_subcommand(command);
    const std::string help = which->help();
    std::istringstream lines(help);
    // Lines are checked one by one, so a failure prints the line that is too wide.
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 80u) << line;
    // Word boundaries keep names that merely contain the letters from matching: "MOUNTPOINT" holds
    // INT but has no boundary before it.
    const std::regex noise(R"(\b(INT|UINT|TEXT|FLOAT|REQUIRED)\b|Excludes:|Needs:|in \[)");
    EXPECT_FALSE(std::regex_search(help, noise)) << help;
    // Comparing two booleans requires the exit table in the top-level help and forbids it in every
    // command's help.
    EXPECT_EQ(help.find("Exit status:") != std::string::npos, command.empty()) << help;
}

INSTANTIATE_TEST_SUITE_P(Commands, HelpWidthTest,
                         ::testing::Values("", "drives", "analyze", "export", "mount", "verify"));

} // namespace
} // namespace corvane::cli
