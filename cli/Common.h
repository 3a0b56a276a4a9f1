#pragma once

#include "cli/Commands.h"
#include "engine/Analysis.h"
#include "engine/Report.h"
#include "jobs/CaseLog.h"
#include "jobs/Refusal.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace corvane::cli {

// Prints UTF-8 text in the locale's encoding and flushes it, so lines on
// stdout and stderr keep their order with the progress line.
void Out(FILE* f, const std::string& utf8);

// An object to print as JSON, with the keys every one starts with:
// "tool": "corvane-cli" and "version". Every key a command's object can
// have is always there; null stands for a value that does not apply or is
// not known (docs/json.md).
nlohmann::ordered_json JsonObject();

// A value for messages: "0x" and upper-case hex digits.
std::string Hex(uint64_t v);

// What SIGINT and SIGTERM set once InstallStopHandlers ran: long work
// checks it between stripes and stops there. The handlers stay installed,
// so a second signal while the work winds down changes nothing.
extern std::atomic<bool> g_stopRequested;
void InstallStopHandlers();
// How a stopped run ends: 128 + the signal, and the signal's name (SIGINT
// when none was seen: the work was cancelled another way).
struct Stopped {
    int status;
    std::string by;
};
Stopped StoppedBy();

// Stripes done so far, on standard error: redrawn on a terminal, a plain
// line a second otherwise ("LUN 0:1: 12/40 stripes checked  310.2 MiB/s").
struct StripeProgress {
    const char* verb = "checked";
    bool terminal = false;
    bool shown = false;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point next = began;

    void Show(const LunEntry& lun, int32_t total, int32_t done);
    // A LUN's line is done: the next one starts afresh.
    void EndLun();
};

// --progress (also when standard error is no terminal) and -q/--quiet
// (quietHelp says what it leaves out), which exclude each other.
void AddProgressOptions(CLI::App& cmd, bool& progress, bool& quiet, const std::string& quietHelp);

using Refuser = std::function<int(int status, const std::string& why)>;

// A refusal said on stderr and, with --json, as the command's JSON
// (printJson, the command's own keys with null values); returns the status.
Refuser StderrRefuser(const Options& opts, void (*printJson)(int status, const std::string& why));

// The case log of this run (--log), or nullptr.
CaseLog* CurrentLog();
void SetCurrentLog(CaseLog* log);
// What the analysis found, and the sources with what reading them met so
// far, into the case log when there is one.
void LogAnalysis(const EvaContext& ctx);
void LogSources(const EvaContext& ctx);

// Adds the sources to ctx, analyses them and prints the analysis's
// warnings; summary, when given, receives the analysis's summary. Returns 0,
// or the exit status: AddSources' as it is, and through refuse (which
// prints why) 64 for no sources or the failure's code (70 for one outside
// 1-17).
int AnalyzeSources(const Options& opts, EvaContext& ctx, const Refuser& refuse, AnalysisSummary* summary = nullptr);
// RunAnalysis, with every source that names a block device checked to have
// been opened on the disk its name led to just before; changed says which
// was not (the analysis's result is then not to be used).
AnalysisResult AnalyzeDrivesByIdentity(EvaContext& ctx, Refusal& changed);
// The second half of AnalyzeSources: the sources are in ctx already.
// quiet: nothing but warnings and the failure on standard error.
int AnalyzeAdded(EvaContext& ctx, const Refuser& refuse, AnalysisSummary* summary = nullptr, bool quiet = false);

// At most this many unreadable ranges per source go into --json; the count
// of them all goes beside them.
inline constexpr size_t kMaxRangesShown = 100;
// "member3.img: 12 KiB unreadable in 3 ranges, first at 0x4C40000, 2
// retries" for a source that had unreadable bytes.
std::string SourceAccountLine(const SourceAccount& a);
// The lines of the sources that had unreadable bytes, each indented by two.
std::string SourceAccountLines(const std::vector<SourceAccount>& accounts);
// "sources" of --json: each source with bytesRead, bytesUnreadable,
// retries, unreadableRanges (at most kMaxRangesShown) and
// unreadableRangeCount.
nlohmann::ordered_json SourcesJson(const std::vector<SourceAccount>& accounts);
nlohmann::ordered_json SourceAccountJson(const SourceAccount& a);
// Why --lun text is no LUN name.
std::string LunUsage(const std::string& text);
// Why --lun text names no LUN of ctx: the LUNs it has.
std::string NoSuchLun(const EvaContext& ctx, const std::string& text);
// Every LUN of ctx: the list, then the lost ones.
std::vector<const LunEntry*> AllLuns(const EvaContext& ctx);
// The scan for lost LUNs so far, on standard error (a terminal's line
// redrawn in place).
void ShowScanProgress(uint64_t examined, uint64_t total);
// After an analysis that scanned for lost LUNs: what the scan did, one
// line on standard error.
void PrintLostScan(const AnalysisSummary& summary);

// The exit status of a job's refusal: the error code of a failure, 1 for
// a target that must not be written, 66 for a map that is no mapfile, 64
// for the rest (requests that cannot be carried out).
int ExitStatus(const Refusal& r);
// The refusal as corvane-cli says it, with its own advice (--restart,
// --force); target is the --to as given.
std::string RefusalText(const Refusal& r, const std::string& target = std::string());

} // namespace corvane::cli
