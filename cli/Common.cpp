/*
 * Shared helpers for the commands: text output in the locale's encoding, the stop signals, the
 * case log of the run, the analysis of the sources with its refusals, and the wording of read
 * accounts, progress lines, the lost-LUN scan and refusals. AnalyzeSources adds the sources and
 * hands over to AnalyzeAdded, which runs AnalyzeDrivesByIdentity, then logs, summarizes and prints
 * warnings before it turns a failure into an exit status through the caller's Refuser.
 * OnStopSignal only records the first signal and sets g_stopRequested; long work polls that flag,
 * and StoppedBy turns the recorded signal into a status. g_log is set by SetCurrentLog, and
 * LogAnalysis and LogSources do nothing while it is null.
 */
#include "cli/Common.h"

#include "cli/Units.h"

#include "disk/Text.h"
#include "engine/Analysis.h"
#include "engine/LostLuns.h"
#include "engine/Errors.h"
#include "engine/Report.h"
#include "jobs/Luns.h"
#include "jobs/TargetCheck.h"
#include "version/Version.h"

#include <cinttypes>
#include <csignal>
#include <unistd.h>

namespace corvane::cli {

// Nothing here ever clears it: once a signal set it, every later check sees a stop request.
std::atomic<bool> g_stopRequested{false};

namespace {

// 0 until a stop signal arrives, then the number of the first one.
std::atomic<int> g_signal{0};
// A signal handler may only touch lock-free atomics, so the build fails if either type needs a
// lock.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The first signal wins: its number makes the exit status.
extern "C" void OnStopSignal(int sig)
{
    int none = 0;
    // The exchange only replaces 0: after SIGINT, a later SIGTERM leaves SIGINT recorded, and the
    // exit status stays 130.
    g_signal.compare_exchange_strong(none, sig);
    g_stopRequested.store(true);
}

} // namespace

void Out(FILE* f, const std::string& utf8)
{
    // fwrite is given the byte count rather than relying on a terminating zero, so the converted
    // text is written as long as it is.
    const std::string s = JFileHandle::Utf8ToNarrow(utf8);
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

nlohmann::ordered_json JsonObject()
{
    // ordered_json keeps insertion order, so these two keys stay first and every key a command
    // adds comes after them.
    return {{"tool", "corvane-cli"}, {"version", Version()}};
}

std::string Hex(uint64_t v)
{
    char buf[32];
    // PRIX64 gives upper-case digits with no padding; for example 255 becomes "0xFF". Sixteen
    // digits plus "0x" fit in buf.
    std::snprintf(buf, sizeof buf, "0x%" PRIX64, v);
    return buf;
}

void InstallStopHandlers()
{
    // Zero-initialized, so every field not set below (such as a second handler form) starts empty.
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // With SA_RESTART, system calls the signal interrupts are restarted instead of failing with
    // EINTR, so a read or write in progress completes and the stop takes effect at the next check
    // of g_stopRequested.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

Stopped StoppedBy()
{
    const int sig = g_signal.load();
    // For example, a recorded SIGTERM gives 128 + SIGTERM (143 on Linux) and "SIGTERM". No signal
    // gives 128 + SIGINT (130) and "SIGINT".
    return {128 + (sig != 0 ? sig : SIGINT), sig == SIGTERM ? "SIGTERM" : "SIGINT"};
}

namespace {
// Not owned here: SetCurrentLog stores whatever pointer it gets, and nullptr turns logging off.
CaseLog* g_log = nullptr;
} // namespace

CaseLog* CurrentLog()
{
    return g_log;
}

void SetCurrentLog(CaseLog* log)
{
    g_log = log;
}

void LogAnalysis(const EvaContext& ctx)
{
    if (g_log)
        g_log->TakeAnalysis(ctx);
}

void LogSources(const EvaContext& ctx)
{
    if (g_log)
        g_log->TakeSources(ctx);
}

Refuser StderrRefuser(const Options& opts, void (*printJson)(int status, const std::string& why))
{
    // opts is captured by reference, so the Refuser must not outlive the Options it was made from.
    // printJson is copied.
    return [&opts, printJson](int status, const std::string& why) {
        // The reason always goes to stderr first. The JSON, when asked for, comes after it through
        // the command's own printer.
        Out(stderr, why + "\n");
        if (opts.json)
            printJson(status, why);
        return status;
    };
}

int AnalyzeSources(const Options& opts, EvaContext& ctx, const Refuser& refuse, AnalysisSummary* summary)
{
    // A nonzero status from AddSources is returned as it is, not through refuse, since AddSources
    // prints its own reason.
    if (const int status = AddSources(opts, ctx))
        return status;
    return AnalyzeAdded(ctx, refuse, summary);
}

AnalysisResult AnalyzeDrivesByIdentity(EvaContext& ctx, Refusal& changed)
{
    // A drive name is a number: between its look and its open another disk
    // may take it (a USB disk plugged in, a loop device attached).
    const std::vector<SourceDrive> drives = SourceDrives(ctx);
    // The drives are listed before RunAnalysis opens them, so a disk that took a drive's name in
    // between shows up in the check after it.
    AnalysisResult a = RunAnalysis(ctx);
    // The identity check only runs after an analysis that succeeded. A failed analysis leaves
    // changed empty and reports its own failure.
    changed = a.ok() ? CheckSourceDrives(ctx, drives, true) : Refusal{};
    return a;
}

int AnalyzeAdded(EvaContext& ctx, const Refuser& refuse, AnalysisSummary* summary, bool quiet)
{
    // With quiet, the lost-LUN search gets no progress hook.
    if (quiet)
        ctx.lostSearch.progress = nullptr;
    Refusal changed;
    const AnalysisResult a = AnalyzeDrivesByIdentity(ctx, changed);
    // No sources is refused with 64 before the drive check or anything else is looked at.
    if (a.status == AnalysisResult::Status::NoSources)
        return refuse(64, a.text);
    // A changed drive is refused before anything is logged or printed, because its analysis
    // belongs to another disk.
    if (changed)
        return refuse(ExitStatus(changed), RefusalText(changed));
    // Logging and warnings come before the failure check, so even a failed analysis leaves what it
    // found in the case log and on stderr.
    LogAnalysis(ctx);
    AnalysisSummary s = Summarize(ctx);
    PrintWarnings(s.warnings);
    if (!quiet)
        PrintLostScan(s);
    if (summary)
        *summary = std::move(s);
    if (!a.ok())
        return refuse(a.code >= 1 && a.code <= 17 ? a.code : 70,
                      a.text + (a.reason.empty() ? "" : " (" + a.reason + ")"));
    return 0;
}

namespace {

// "512 bytes", "12 KiB", "1.5 MiB".
std::string Amount(uint64_t bytes)
{
    const std::string h = HumanSize(bytes);
    // This works on the last character of HumanSize's text: a trailing 'B' becomes " bytes", and
    // any other unit letter X becomes " XiB". So "512B" gives "512 bytes" and "1.5M" gives "1.5
    // MiB".
    if (h.back() == 'B')
        return h.substr(0, h.size() - 1) + " bytes";
    return h.substr(0, h.size() - 1) + " " + h.back() + "iB";
}

} // namespace

std::string SourceAccountLine(const SourceAccount& a)
{
    const JFileHandle::ReadCounts& c = a.counts;
    const size_t n = c.unreadable.Count();
    std::string line = JFileHandle::NarrowToUtf8(a.source) + ": " + Amount(c.bytesUnreadable) + " unreadable in " +
                       std::to_string(n) + (n == 1 ? " range" : " ranges");
    // This is guarded by n > 0 because front() needs at least one range.
    if (n > 0)
        line += ", first at " + Hex(c.unreadable.List().front().offset);
    return line + ", " + std::to_string(c.retries) + (c.retries == 1 ? " retry" : " retries");
}

std::string SourceAccountLines(const std::vector<SourceAccount>& accounts)
{
    std::string out;
    for (const SourceAccount& a : accounts)
        if (a.counts.bytesUnreadable > 0)
            out += "  " + SourceAccountLine(a) + "\n";
    return out;
}

nlohmann::ordered_json SourceAccountJson(const SourceAccount& a)
{
    const JFileHandle::ReadCounts& c = a.counts;
    nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
    for (const JFileHandle::Extent& e : c.unreadable) {
        // The listing stops at kMaxRangesShown, but unreadableRangeCount keeps the full count: 250
        // ranges give 100 objects and a count of 250.
        if (ranges.size() == kMaxRangesShown)
            break;
        ranges.push_back({{"offset", e.offset}, {"length", e.length}});
    }
    return {{"source", JFileHandle::NarrowToUtf8(a.source)},
            {"bytesRead", c.bytesRead},
            {"bytesUnreadable", c.bytesUnreadable},
            {"retries", c.retries},
            {"unreadableRanges", ranges},
            {"unreadableRangeCount", c.unreadable.Count()}};
}

nlohmann::ordered_json SourcesJson(const std::vector<SourceAccount>& accounts)
{
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const SourceAccount& a : accounts)
        j.push_back(SourceAccountJson(a));
    return j;
}

void AddProgressOptions(CLI::App& cmd, bool& progress, bool& quiet, const std::string& quietHelp)
{
    // p is kept so that -q can exclude --progress; CLI11 then refuses the two together.
    auto* p = cmd.add_flag("--progress", progress,
                           "Show progress on standard error also when it is not a terminal (a line a second)");
    cmd.add_flag("-q,--quiet", quiet, quietHelp)->excludes(p);
}

void StripeProgress::Show(const LunEntry& lun, int32_t total, int32_t done)
{
    const auto now = std::chrono::steady_clock::now();
    // The line is throttled to one per period, except the call with done == total, which always
    // prints so the final count shows.
    if (now < next && done != total)
        return;
    next = now + std::chrono::milliseconds(terminal ? 250 : 1000);
    const double s = std::chrono::duration<double>(now - began).count();
    // Each stripe counts as 8 MiB: 12 stripes done in 2 s give 96 MiB and 48.0 MiB/s.
    const double mib = static_cast<double>(done) * 8;
    char line[160];
    // The rate reads 0.0 for the first 0.2 s so that a tiny elapsed time cannot show a huge rate.
    // On a terminal, "\r" and three trailing spaces overwrite a longer previous line.
    std::snprintf(line, sizeof line, "%sLUN %s: %d/%d stripes %s  %.1f MiB/s%s", terminal ? "\r" : "",
                  LunName(lun).c_str(), done, total, verb, s > 0.2 ? mib / s : 0.0, terminal ? "   " : "\n");
    std::fputs(line, stderr);
    std::fflush(stderr);
    shown = true;
}

void StripeProgress::EndLun()
{
    // A terminal line is left without a newline while it is redrawn, so it is ended here before
    // the next LUN's line starts.
    if (shown && terminal)
        std::fputs("\n", stderr);
    shown = false;
    // Both times are reset: the next LUN's rate counts from now, and its first Show prints at
    // once.
    began = next = std::chrono::steady_clock::now();
}

std::string LunUsage(const std::string& text)
{
    return "--lun wants GROUP:ID or lost-N, for example 0:1 (not \"" + text + "\")";
}

std::string NoSuchLun(const EvaContext& ctx, const std::string& text)
{
    return (text.empty() ? std::string("no LUN in this disk group") : "no LUN " + text + " in this disk group") +
           "; it holds:" + LunNames(ctx);
}

std::vector<const LunEntry*> AllLuns(const EvaContext& ctx)
{
    std::vector<const LunEntry*> luns;
    // The entries are borrowed from ctx's own containers, so the pointers are valid only while ctx
    // keeps those entries.
    for (const auto* list : {&ctx.lunList, &ctx.lostLuns})
        for (const auto& l : *list)
            luns.push_back(l.get());
    return luns;
}

namespace {

// The scan's progress line on a terminal, redrawn in place; as wide as
// what clears it.
constexpr int kProgressWidth = 64;

} // namespace

void ShowScanProgress(uint64_t examined, uint64_t total)
{
    char line[kProgressWidth + 8];
    // "%-*s" pads the text to kProgressWidth, so a shorter line covers a longer one. snprintf cuts
    // text that would overflow the buffer.
    std::snprintf(
        line, sizeof line, "\r%-*s", kProgressWidth,
        ("scanning for lost LUNs: " + std::to_string(examined) + " of " + std::to_string(total) + " segments").c_str());
    std::fputs(line, stderr);
    std::fflush(stderr);
}

void PrintLostScan(const AnalysisSummary& s)
{
    if (!s.scanned)
        return;
    // Blanks the redrawn scan line, only on a terminal, with as many spaces as ShowScanProgress
    // padded to.
    if (::isatty(STDERR_FILENO) == 1)
        Out(stderr, "\r" + std::string(kProgressWidth, ' ') + "\r");
    const LostLunReport& r = s.lostScan;
    char share[32];
    // This is the share of the examined segments' bytes that were actually read, in percent. With
    // no segment examined it is 0.0, which avoids dividing by zero.
    std::snprintf(share, sizeof share, "%.4f",
                  r.segmentsExamined == 0 ? 0.0
                                          : 100.0 * static_cast<double>(r.bytesRead) /
                                                (static_cast<double>(r.segmentsExamined) * kSegmentSize));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", r.seconds);
    Out(stderr, "scan for lost LUNs: " + std::to_string(r.segmentsExamined) + " of " +
                    std::to_string(r.segmentsToExamine) + " segments examined on " + std::to_string(r.membersScanned) +
                    " members (" + std::to_string(r.bytesRead) + " bytes read, " + share + " %), " +
                    std::to_string(r.candidates) + " candidate headers, " + std::to_string(s.lostLuns.size()) +
                    " lost LUNs, " + seconds + " s\n");
}

int ExitStatus(const Refusal& r)
{
    // TargetIsDevice is not among the target kinds below, so it falls to 64 like the other
    // requests; --force is its remedy.
    switch (r.kind) {
    case RefusalKind::None:
        return 0;
    case RefusalKind::Failed:
        return r.code;
    case RefusalKind::NotAMapfile:
        return 66;
    case RefusalKind::TargetIsEvidence:
    case RefusalKind::TargetReadOnly:
    case RefusalKind::TargetNotWritable:
    case RefusalKind::TargetTooSmall:
    case RefusalKind::DriveChanged:
        return kOpenDeviceFailed;
    default:
        return 64;
    }
}

std::string RefusalText(const Refusal& r, const std::string& target)
{
    // This advice is always added for StreamCannotContinue, and for other kinds only when
    // StartingOverHelps says so.
    const std::string again = "; give --restart to start over and rewrite it";
    const std::string shown = target == "-" ? "standard output" : target;
    switch (r.kind) {
    case RefusalKind::Failed:
        // A failure's text is looked up by its code written as a decimal string.
        return MessageText(std::to_string(r.code).c_str()) + (r.reason.empty() ? "" : " (" + r.reason + ")");
    case RefusalKind::TargetIsDevice:
        return "refusing " + shown + ": " + r.reason + "; give --force to write it";
    case RefusalKind::TargetIsEvidence:
    case RefusalKind::TargetReadOnly:
    case RefusalKind::TargetNotWritable:
    case RefusalKind::TargetTooSmall:
        return std::string(CodeText(kOpenDeviceFailed)) + " (refusing " + shown + ": " + r.reason + ")";
    case RefusalKind::DriveChanged:
        return std::string(CodeText(kOpenDeviceFailed)) + " (" + r.reason + ")";
    case RefusalKind::StreamCannotContinue:
        return r.reason + again + ", or name another map";
    default:
        return r.reason + (StartingOverHelps(r.kind) ? again : "");
    }
}

} // namespace corvane::cli
