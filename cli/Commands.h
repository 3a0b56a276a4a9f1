#pragma once

#include "engine/Context.h"
#include "engine/Report.h"
#include "probe/LunContent.h"

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace corvane::cli {

struct Options {
    std::string command;
    std::vector<std::string> sources;
    bool verbose = false;
    bool json = false;
    // analyze: leave out the probe of each LUN's content.
    bool noContent = false;
    // IMAGE=MAPFILE: the ddrescue mapfile of a source image.
    std::vector<std::string> sourceMaps;
    // Sources treated as missing after the analysis.
    std::vector<std::string> exclude;
    // Extra tries of a block that failed to read.
    unsigned retries = 1;
    // Seconds a member read may take before its range counts as unreadable
    // for the rest of the run; 0: no limit.
    double readTimeout = 0;
    // analyze, drives: sizes in bytes instead of for people.
    bool bytes = false;
    // --log FILE: the case log a line of this run is appended to.
    std::string log;
    // The command line as run, shell-quoted (for the case log and the
    // headers of the files a run writes).
    std::string commandLine;
    // Look for lost LUNs after the analysis; take their reused stripes as
    // they read now.
    bool scanLost = false;
    bool takeReused = false;
};

// Adds the given sources to ctx, each with its --source-map. Returns 0, or
// the exit status after printing why: 64 for a source or a map given twice
// or a map naming no given source, 66 for a map that cannot be read or is
// not a mapfile (for domains a map that does not exist yet means nothing
// of its image is imaged). Nothing is read from the sources here.
int AddSources(const Options& opts, EvaContext& ctx);
// The sources, SOURCE..., required or not.
void AddSourcesArgument(CLI::App& cmd, Options& opts, bool required);
// The options every command that reads the sources takes.
void AddSourceOptions(CLI::App& cmd, Options& opts);

// The program's command line: its own options (help, version), the
// commands with their options bound to opts, the help's layout.
void Register(CLI::App& app, Options& opts);

// What analyze --json prints (UTF-8, one object and a line end); contents,
// when given, are what each LUN holds, in list order and then the lost
// LUNs in theirs (null without); the forecast of each LUN from
// forecastFrom (null without).
std::string SummaryJsonText(const AnalysisSummary& summary, const std::vector<LunContent>* contents,
                            const EvaContext* forecastFrom);

// LUN bytes are lost (export --strict) or damaged (files).
inline constexpr int kExitDamaged = 18;

// The exit statuses, for the program's --help (the manual has the same
// table, with more words).
inline constexpr const char* kExitStatusHelp =
    "Exit status:\n"
    "  0        success (an export with lost bytes too: its summary, --json and\n"
    "           mapfile list them)\n"
    "  1-17     the error code of a failure, its text on stderr (1 \"Open Device\n"
    "           Failed!\", 8 a write failed, 9 a read failed, 11 a seek failed...)\n"
    "  18       export --strict: LUN bytes were lost; files: LUN bytes are\n"
    "           damaged (lost, not copied or inconsistent)\n"
    "  19       verify, export --verify: the parity of some stripes is inconsistent\n"
    "  64       usage: a bad command, option or value, no sources, a refused\n"
    "           target, mapfile, mount point or --exclude\n"
    "  65       no such LUN\n"
    "  66       a mapfile that is not one (--map or --source-map)\n"
    "  69       mount: FUSE is not available\n"
    "  70       internal error\n"
    "  75       domains: the analysis needs the bytes just listed; image them\n"
    "           and run the command again\n"
    "  130/143  stopped by SIGINT/SIGTERM (an export's mapfile is saved: run the\n"
    "           same command again to continue)\n"
    "\n"
    "Each command's options: corvane-cli COMMAND --help. More in corvane-cli(1).\n";
// The analysis's warnings on standard error, one "warning: " line each,
// whatever the verbosity: a source left out must not go unnoticed.
void PrintWarnings(const std::vector<SourceWarning>& warnings);
// Runs the chosen command, with its line in the case log when --log is
// given; returns the process exit status.
int Run(const Options& opts);
// Adds --log FILE to a command.
void AddLogOption(CLI::App& cmd, Options& opts);

} // namespace corvane::cli
