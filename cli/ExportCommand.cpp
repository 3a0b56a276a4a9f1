/*
 * Copies one LUN to a file, a device or standard output. RegisterExport binds the options into the
 * static object Settings returns. RunExport parses --lun, checks the target before the slow
 * analysis, analyses, finds the LUN, then prepares and runs an ExportJob while a ProgressLine
 * thread polls its byte counters. Judge turns the job's result into an exit status and its
 * message. The case log and either JSON or a text summary follow. With --to -, standard output
 * carries the LUN bytes, so every message, summary and JSON goes to standard error instead.
 */
#include "cli/ExportCommand.h"

#include "cli/Commands.h"
#include "cli/Common.h"
#include "cli/Help.h"
#include "cli/VerifyCommand.h"
#include "disk/Text.h"
#include "engine/Exclude.h"
#include "engine/Report.h"
#include "jobs/ExportJob.h"
#include "jobs/Luns.h"
#include "jobs/TargetCheck.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::cli {

namespace {

struct ExportOptions {
    std::string lun;
    std::string to;
    uint64_t offsetSectors = 0;
    std::string map;
    bool resume = false;
    bool restart = false;
    bool retryBad = false;
    bool console = false;
    bool progress = false;
    bool quiet = false;
    bool sparse = false;
    bool force = false;
    bool strict = false;
    bool verify = false;
    std::string hash;
};

ExportOptions& Settings()
{
    // A function-local static: the bindings made in RegisterExport and the reads in RunExport
    // share this one object, which is built on the first call.
    static ExportOptions o;
    return o;
}

// The progress line: bytes on the target (not stripes queued), rate, time
// left. On a terminal one line redrawn in place; otherwise (--progress)
// one plain line a second.
class ProgressLine {
public:
    ProgressLine(const ExportJob& job, bool terminal) : m_job(job), m_terminal(terminal)
    {
        // The members are initialized before this body runs, so m_began and m_done are set before
        // the thread starts. The thread calls the job's BytesWritten and BytesToWrite while Run
        // works on another thread.
        m_thread = std::thread([this] { Loop(); });
    }
    ~ProgressLine() { Stop(); }
    void Stop()
    {
        // Stop can be called more than once: an explicit Stop followed by the destructor's call
        // returns at once the second time.
        if (!m_thread.joinable())
            return;
        m_done.store(true);
        m_thread.join();
        // One last Show after the join, so the final line has the final byte count. On a terminal
        // it is then ended with a newline.
        Show();
        if (m_terminal && m_shown)
            std::fputs("\n", stderr);
        std::fflush(stderr);
    }

private:
    void Loop()
    {
        const auto step = std::chrono::milliseconds(m_terminal ? 250 : 1000);
        auto next = std::chrono::steady_clock::now() + step;
        while (!m_done.load()) {
            // The loop wakes every 50 ms, so Stop waits at most about that long for it to see
            // m_done.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (std::chrono::steady_clock::now() >= next) {
                Show();
                // Adding the step to next, rather than to now, keeps the period from drifting.
                next += step;
            }
        }
    }
    void Show()
    {
        const uint64_t done = m_job.BytesWritten(), total = m_job.BytesToWrite();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_began).count();
        const double mib = static_cast<double>(done) / (1 << 20);
        const double rate = seconds > 0.2 ? mib / seconds : 0;
        char eta[32] = "--:--:--";
        if (rate > 0) {
            // std::min keeps the unsigned subtraction from wrapping if done passes total. For
            // example, 1000 MiB left at 50 MiB/s gives 20 s, shown as "0:00:20". Hours do not wrap
            // at 24.
            const long s = static_cast<long>((static_cast<double>(total - std::min(done, total)) / (1 << 20)) / rate);
            std::snprintf(eta, sizeof eta, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
        }
        char line[160];
        std::snprintf(line, sizeof line, "%s%.0f/%.0f MiB written  %.1f MiB/s  %s left%s", m_terminal ? "\r" : "", mib,
                      static_cast<double>(total) / (1 << 20), rate, eta, m_terminal ? "   " : "\n");
        std::fputs(line, stderr);
        std::fflush(stderr);
        m_shown = true;
    }

    const ExportJob& m_job;
    const bool m_terminal;
    bool m_shown = false;
    std::atomic<bool> m_done{false};
    const std::chrono::steady_clock::time_point m_began = std::chrono::steady_clock::now();
    std::thread m_thread;
};

// SIGINT and SIGTERM stop the export between stripes, with the map saved.
void InstallStopSignals()
{
    InstallStopHandlers();
    // A reader that goes away (a closed pipe) makes the write fail with
    // EPIPE, which ends the export with its map saved, instead of killing it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // SIGPIPE's default action would end the process at once. Ignored, it leaves the failed write
    // to the job's error path.
    sigaction(SIGPIPE, &ignore, nullptr);
}

// A lost LUN's stripes that a newer LUN took; empty for any other LUN.
std::vector<uint32_t> ReusedStripes(const EvaContext& ctx, const LunEntry& lun)
{
    // lost is 1-based: 0 means a listed LUN, and lost N is entry N-1 of the report. A missing
    // report, or an N past its end, gives an empty list.
    if (lun.lost == 0 || !ctx.lostReport || lun.lost > ctx.lostReport->luns.size())
        return {};
    return ctx.lostReport->luns[lun.lost - 1].reusedStripes;
}

std::string StripeList(const std::vector<uint32_t>& stripes)
{
    std::string out;
    for (uint32_t k : stripes)
        out.append(out.empty() ? "" : ", ").append(std::to_string(k));
    return out;
}

// The LUN ranges the run wrote as zeros, with their LUN offsets (start: where
// the LUN begins on the target).
std::string ZeroRangesText(const ExportReport& r, uint64_t start)
{
    std::ostringstream s;
    if (r.zeroRanges.empty()) {
        // "in this run" is added when the run continued after earlier stripes (firstStripe > 0),
        // since earlier runs' zeros are not in r.
        s << "No LUN bytes were zero-filled" << (r.firstStripe > 0 ? " in this run" : "") << ".\n";
        return s.str();
    }
    uint64_t total = 0;
    for (const ByteRange& z : r.zeroRanges)
        total += z.length;
    s << "Zero-filled LUN ranges (could not be recovered): " << r.zeroRanges.size() << " ranges, " << total
      << " bytes; LUN offset and length";
    // With a nonzero start, a target position is this LUN offset plus start.
    if (start != 0)
        s << " (on the target at LUN offset + " << start << ")";
    s << ":\n";
    for (const ByteRange& z : r.zeroRanges)
        s << "  " << Hex(z.offset) << " " << Hex(z.length) << "\n";
    return s.str();
}

std::string PrintSummary(const EvaContext& ctx, const LunEntry& lun, const ExportOptions& o, uint64_t start,
                         const ExportJobResult& res)
{
    const ExportReport& r = res.total;
    std::ostringstream s;
    // firstStripe + written counts the stripes on the target across runs: continued at 40 and
    // writing 60 gives "100 of N".
    s << "LUN " << LunName(lun) << ": " << (r.firstStripe + r.written) << " of " << r.stripes << " stripes on "
      << (o.to == kStandardOutput ? std::string("standard output") : o.to);
    if (r.firstStripe > 0)
        s << " (this run: stripes " << r.firstStripe << " to " << (r.firstStripe + r.written) << ", exclusive)";
    s << "\n";
    if (res.retriedStripes > 0)
        s << "  read again (--retry-bad):  " << res.retriedStripes << "\n";
    for (const std::string& x : res.excluded)
        s << "  excluded (treated as missing, rebuilt from parity): " << x << "\n";
    if (const std::vector<uint32_t> reused = ReusedStripes(ctx, lun); !reused.empty())
        s << "  reused by a newer LUN:     " << reused.size()
          << (ctx.lostSearch.takeReused ? " (taken as they read now): " : " (lost, zeros on the target): ")
          << StripeList(reused) << "\n";
    s << "  complete:                  " << r.complete << "\n";
    s << "  rebuilt from parity:       " << r.rebuilt << "\n";
    s << "  with zero-filled segments: " << r.damaged << " (" << r.zeroFilledSegments << " segments)\n";
    s << "LUN bytes read: " << r.bytesRead << ", rebuilt from parity: " << r.bytesRebuilt << ", lost: " << r.bytesLost
      << "\n";
    if (const std::string lines = SourceAccountLines(res.sources); !lines.empty())
        s << "Sources with unreadable bytes (member offsets):\n" << lines;
    s << ZeroRangesText(r, start);
    if (res.uncoveredBytes > 0)
        s << "Not recoverable from the metadata: the LUN declares " << lun.DeclaredBytes()
          << " bytes; its stripe records cover " << lun.CoveredBytes() << ", so " << res.uncoveredBytes
          << " bytes are missing (not on the target; '-' in the mapfile).\n";
    // The map line reports the saved map's counts. An unsaved map is named with "not saved"
    // instead.
    if (!o.map.empty() && res.mapSaved)
        s << "Mapfile " << o.map << ": " << res.mapRescued << " bytes rescued, " << res.mapLost << " lost, "
          << res.mapPending << " not yet tried.\n";
    else if (!o.map.empty())
        s << "Mapfile " << o.map << ": not saved.\n";
    if (!res.hash.empty())
        s << res.hashAlgorithm << ": " << res.hash << "\n";
    // The parity block is printed only when the export checked parity (--verify).
    if (r.parity.checked) {
        s << "Parity (--verify):\n" << ParityText(r.parity);
        if (!res.inconsistentMap.empty())
            s << "  inconsistent ranges are '+' in the mapfile and '-' in " << res.inconsistentMap << "\n";
        s << StaleVerdict(r.parity);
    }
    return s.str();
}

// What a run found, into j's keys.
void PutResult(nlohmann::ordered_json& j, const EvaContext& ctx, const LunEntry& lun, const ExportJobResult& result)
{
    using JFileHandle::NarrowToUtf8;
    const ExportReport& r = result.total;
    j["stripes"] = {{"total", r.stripes},
                    {"firstStripe", r.firstStripe},
                    {"written", r.written},
                    {"complete", r.complete},
                    {"rebuilt", r.rebuilt},
                    {"damaged", r.damaged},
                    {"retried", result.retriedStripes}};
    j["finished"] = result.Finished();
    j["bytesRead"] = r.bytesRead;
    j["bytesRebuilt"] = r.bytesRebuilt;
    j["bytesLost"] = r.bytesLost;
    j["lostRanges"] = nlohmann::ordered_json::array();
    for (const ByteRange& z : r.zeroRanges)
        j["lostRanges"].push_back({{"offset", z.offset}, {"length", z.length}});
    j["declaredBytes"] = lun.DeclaredBytes();
    j["coveredBytes"] = lun.CoveredBytes();
    j["uncoveredBytes"] = result.uncoveredBytes;
    j["excluded"] = nlohmann::ordered_json::array();
    for (const std::string& x : result.excluded)
        j["excluded"].push_back(NarrowToUtf8(x));
    j["sources"] = SourcesJson(result.sources);
    // This key is set only for a lost LUN, so it stays null for any other.
    if (lun.lost != 0)
        j["reusedStripes"] = ReusedStripes(ctx, lun);
    j["elapsedSeconds"] = result.elapsedSeconds;
    if (!result.hashAlgorithm.empty())
        j["hash"] = {{"algorithm", result.hashAlgorithm},
                     {"value", result.hash.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(result.hash)}};
    if (r.parity.checked) {
        j["parity"] = ParityJson(r.parity);
        j["parity"]["map"] = result.inconsistentMap.empty()
                                 ? nlohmann::ordered_json()
                                 : nlohmann::ordered_json(NarrowToUtf8(result.inconsistentMap));
    }
    // Messages name paths in the locale's encoding, like every narrow text.
    j["warnings"] = nlohmann::ordered_json::array();
    for (const std::string& w : result.warnings)
        j["warnings"].push_back(NarrowToUtf8(w));
}

nlohmann::ordered_json ReportJson(const EvaContext* ctx, const LunEntry* lun, const ExportOptions& o, uint64_t start,
                                  const ExportJobResult* res, int status, const std::string& error)
{
    using JFileHandle::NarrowToUtf8;
    nlohmann::ordered_json j = JsonObject();
    j["lun"] = o.lun;
    j["target"] = NarrowToUtf8(o.to);
    j["offset"] = start;
    j["map"] = o.map.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(NarrowToUtf8(o.map));
    // Null until the export ran (a refusal comes before), and the hash and
    // parity without --hash and --verify.
    for (const char* key : {"stripes", "finished", "bytesRead", "bytesRebuilt", "bytesLost", "lostRanges",
                            "declaredBytes", "coveredBytes", "uncoveredBytes", "excluded", "reusedStripes", "sources",
                            "elapsedSeconds", "hash", "parity", "warnings"})
        j[key] = nullptr;
    // Results are put in only when all three are given; the refusal path passes none of them.
    if (ctx && lun && res)
        PutResult(j, *ctx, *lun, *res);
    j["error"] = error.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(NarrowToUtf8(error));
    j["status"] = status;
    return j;
}

void PrintJson(FILE* f, const nlohmann::ordered_json& j)
{
    // UTF-8 whatever the locale.
    const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

} // namespace

void RegisterExport(CLI::App& app, Options& opts)
{
    ExportOptions& o = Settings();
    auto* ex = app.add_subcommand(
        "export", "Analyse the sources and copy one LUN to an image file or a disk device, stripe k at "
                  "SECTORS x 512 + k x 8 MiB, with a damage summary at the end. With --map the export keeps a "
                  "GNU ddrescue mapfile and continues from it when run again.");
    AddSourcesArgument(*ex, opts, true);
    ex->add_option("--lun", o.lun, "The LUN to copy, as GROUP:ID, or lost-N with --scan-lost (see analyze)")
        ->required()
        ->option_text("LUN");
    ex->add_option("--to", o.to,
                   "Target image file (created if missing, never truncated), disk device, or - to stream the LUN "
                   "to standard output in order (the summary, --json and --console then go to standard error)")
        ->required()
        ->option_text("PATH");
    // The maximum is INT64_MAX / 512, so the later multiplication by 512 stays within int64 range.
    // A multiplied value is in bytes: 1Mi is 2048 sectors.
    AddSize(*ex, "--offset-sectors", o.offsetSectors, kSectors, INT64_MAX / 512, "SECTORS",
            "Where the LUN starts on the target, in 512-byte sectors (with a multiplier, in bytes: 1Mi is 2048 "
            "sectors)");
    auto* map = ex->add_option("--map", o.map,
                               "GNU ddrescue mapfile of the export: continued when it exists and belongs to this "
                               "export (same LUN, same target file or device), else created")
                    ->option_text("MAPFILE");
    ex->add_flag("--resume", o.resume, "Accepted for older scripts: an existing --map is always continued")->needs(map);
    // --resume, --restart and --retry-bad all need --map; --retry-bad and --restart also exclude
    // each other.
    auto* restart =
        ex->add_flag("--restart", o.restart, "Start over and rewrite the --map, whatever it holds")->needs(map);
    ex->add_flag("--retry-bad", o.retryBad, "Also read again the stripes the --map marks '-'")
        ->needs(map)
        ->excludes(restart);
    ex->add_flag("--console", o.console, "Print the export's console lines on standard output");
    AddProgressOptions(*ex, o.progress, o.quiet, "No progress, notes or summary; errors, warnings and --json stay");
    ex->add_flag("--json", opts.json,
                 "Print the result as one JSON object (UTF-8) instead of the summary (on standard error with --to -)");
    ex->add_option("--hash", o.hash, "Hash the LUN's bytes as written: sha256, md5 or sha1")
        ->check(CLI::IsMember({"sha256", "md5", "sha1"}))
        ->option_text("ALGORITHM");
    ex->add_flag("--sparse", o.sparse, "Leave all-zero 4 KiB blocks of an image file as holes");
    ex->add_flag("-f,--force", o.force, "Write to a block device; the target must then be an existing one");
    ex->add_flag("--strict", o.strict, "Exit with 18 when LUN bytes were lost (zero-filled)");
    ex->add_flag("--verify", o.verify,
                 "Check parity while exporting (all five segments read); exit with 19 when a stripe is "
                 "inconsistent; with --map its ranges go to MAPFILE.inconsistent");
    AddSourceOptions(*ex, opts);
    ex->callback([&opts] { opts.command = "export"; });
}

namespace {

ExportJobSettings ToSettings(const ExportOptions& o, bool json)
{
    ExportJobSettings settings;
    settings.target = o.to;
    // Sectors become bytes: 2048 sectors give an offset of 1048576.
    settings.startOffset = static_cast<uint64_t>(o.offsetSectors) * 512;
    settings.mapPath = o.map;
    settings.resume = o.resume;
    settings.restart = o.restart;
    settings.retryBad = o.retryBad;
    settings.hash = o.hash;
    settings.sparse = o.sparse;
    settings.verifyParity = o.verify;
    // The job polls the same flag the signal handlers set, so a signal stops it between stripes.
    settings.stop = &g_stopRequested;
    // Console lines only when asked; never into the JSON.
    const bool stream = o.to == kStandardOutput;
    // Console lines go to stdout unless stdout carries the JSON or the LUN stream; then they go to
    // stderr.
    settings.console = o.console ? (json || stream ? stderr : stdout) : nullptr;
    settings.checkpointInterval = std::chrono::seconds(1);
    return settings;
}

// A map of another export, when it is of another LUN of these sources (a
// lost LUN the scan numbers otherwise now): which one to name.
std::string MapIsOf(const EvaContext& ctx, const std::string& mapPath, const LunEntry& asked, const Refusal& r)
{
    RescueMap map;
    std::string error;
    // A hint is given only for an OtherExport refusal whose map can be read; anything else adds
    // nothing to the message.
    if (r.kind != RefusalKind::OtherExport || !ReadRescueMap(mapPath, map, error))
        return {};
    const std::string* note = FindIdentityNote(map.notes);
    const std::optional<NotedExport> noted = note ? ParseIdentityNote(*note) : std::nullopt;
    const LunEntry* lun = noted ? NotedLun(ctx, *noted) : nullptr;
    // There is no hint when the map names no LUN of these sources, or names the one asked for.
    if (!lun || lun == &asked)
        return {};
    return "; the map is of LUN " + LunName(*lun) + " of these sources: give --lun " + LunName(*lun);
}

// What is said before the export starts, unless --quiet.
void SayBeforeExport(const EvaContext& ctx, const LunEntry& lun)
{
    for (const std::string& x : ExcludedSources(ctx))
        Out(stderr, "note: " + x + " is excluded: its segments are rebuilt from parity\n");
    // This note is skipped with --take-reused, since then the reused stripes are read rather than
    // zero-filled.
    if (const std::vector<uint32_t> reused = ReusedStripes(ctx, lun); !reused.empty() && !ctx.lostSearch.takeReused)
        Out(stderr, "note: " + LunName(lun) + ": a newer LUN took stripes " + StripeList(reused) +
                        "; they are '-' in the mapfile and zeros on the target (--take-reused reads them as they are "
                        "now)\n");
    if (lun.ShortCoverage())
        Out(stderr, "note: the LUN declares " + std::to_string(lun.DeclaredBytes()) +
                        " bytes; its stripe records cover " + std::to_string(lun.CoveredBytes()) +
                        ", which is what is exported; the rest is '-' in the mapfile\n");
}

struct Outcome {
    int status = 0;
    std::string error; // for --json
};

// The exit status of a run, with what is said about a failure or a stop.
Outcome Judge(const ExportJobResult& result, const ExportOptions& o)
{
    const bool stream = o.to == kStandardOutput;
    const ExportReport& report = result.report;
    Outcome out;
    // The cases are tried in order: a failure, then a stop, then inconsistent parity, then a loss
    // under --strict. The first that matches sets the status; if none does, it stays 0.
    if (result.Failed()) {
        out.status = ExitStatus(result.refusal);
        out.error = RefusalText(result.refusal, o.to);
        Out(stderr, out.error + "\n");
        if (!o.map.empty() && result.mapSaved)
            Out(stderr,
                "what is on stable storage is in " + o.map + (stream ? "\n" : "; continue with --map " + o.map + "\n"));
    } else if (result.total.cancelled || (g_stopRequested.load() && !report.Finished())) {
        const Stopped stopped = StoppedBy();
        out.status = stopped.status;
        out.error = "interrupted by " + stopped.by;
        if (!o.quiet)
            Out(stderr, out.error + " after " + std::to_string(report.firstStripe + report.written) + " of " +
                            std::to_string(report.stripes) + " stripes" +
                            (o.map.empty() || stream ? std::string() : "; continue with --map " + o.map) + "\n");
    } else if (result.total.parity.inconsistent > 0) {
        out.status = kExitInconsistent;
    } else if (o.strict && (o.map.empty() ? result.total.bytesLost + result.uncoveredBytes : result.mapLost) > 0) {
        out.status = kExitDamaged;
    }
    return out;
}

// Runs the prepared job with its progress line; prints the job's notes
// and warnings.
const ExportJobResult& RunJob(ExportJob& job, const ExportOptions& o)
{
    // These are the notes Prepare left, printed before the run starts.
    if (!o.quiet)
        for (const std::string& n : job.Result().notes)
            Out(stderr, n + "\n");
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    std::optional<ProgressLine> progress;
    // The progress line runs on a terminal, or with --progress elsewhere, but never with --quiet.
    if (!o.quiet && (terminal || o.progress))
        progress.emplace(job, terminal);
    const ExportJobResult& result = job.Run();
    // The line is stopped before the warnings so that its last redraw is ended with a newline
    // first.
    if (progress)
        progress->Stop();
    for (const std::string& w : result.warnings)
        Out(stderr, "warning: " + w + "\n");
    return result;
}

} // namespace

int RunExport(const Options& opts)
{
    const ExportOptions& o = Settings();
    // Computed once here, for refusals that come before any job exists.
    const uint64_t start = static_cast<uint64_t>(o.offsetSectors) * 512;
    // With --to - standard output carries the LUN: everything said goes to
    // standard error.
    const bool stream = o.to == kStandardOutput;
    FILE* const said = stream ? stderr : stdout;
    // Also passed to AnalyzeAdded as its Refuser, so analysis refusals go into the case log and
    // the JSON the same way.
    auto refuse = [&](int status, const std::string& why) {
        Out(stderr, why + "\n");
        if (CaseLog* log = CurrentLog())
            log->result = ReportJson(nullptr, nullptr, o, start, nullptr, status, why);
        if (opts.json)
            PrintJson(said, ReportJson(nullptr, nullptr, o, start, nullptr, status, why));
        return status;
    };
    LunRef ref;
    if (!ParseLunName(o.lun, ref))
        return refuse(64, LunUsage(o.lun));
    // A stream into a terminal is refused before any source is added.
    if (stream && ::isatty(STDOUT_FILENO) == 1)
        return refuse(64, "--to -: standard output is a terminal; redirect it to a file or a pipe");
    EvaContext ctx;
    if (const int status = AddSources(opts, ctx))
        return status;
    // A lost-N --lun turns the scan on even without --scan-lost, since lost LUNs come only from
    // that scan.
    ctx.lostSearch.scan = ctx.lostSearch.scan || ref.lost;
    // Said before the analysis, which can take a while; the export checks
    // again when it opens the target.
    if (const Refusal r = CheckTarget(o.to, SourceIdentities(ctx), {0, 0, o.force, o.force}).refusal; r)
        return refuse(ExitStatus(r), RefusalText(r, o.to));
    if (const int status = AnalyzeAdded(ctx, refuse, nullptr, o.quiet))
        return status;
    const LunEntry* lun = FindLun(ctx, ref);
    if (!lun)
        return refuse(65, NoSuchLun(ctx, o.lun));
    if (!o.quiet)
        SayBeforeExport(ctx, *lun);
    ExportJob job(ctx, *lun, ToSettings(o, opts.json));
    // Signals from here on stop the export instead of killing the program.
    InstallStopSignals();
    if (!job.Prepare())
        return refuse(ExitStatus(job.Result().refusal),
                      RefusalText(job.Result().refusal, o.to) + MapIsOf(ctx, o.map, *lun, job.Result().refusal));
    const ExportJobResult& result = RunJob(job, o);
    // Judge prints a failure or a stop before the JSON or the summary.
    const Outcome outcome = Judge(result, o);
    if (CaseLog* log = CurrentLog()) {
        LogSources(ctx);
        log->result = ReportJson(&ctx, lun, o, start, &result, outcome.status, outcome.error);
        // The hash is stored under its algorithm's name.
        if (!result.hash.empty())
            log->hashes[result.hashAlgorithm] = result.hash;
    }
    if (opts.json)
        PrintJson(said, ReportJson(&ctx, lun, o, start, &result, outcome.status, outcome.error));
    else if (!o.quiet)
        Out(said, PrintSummary(ctx, *lun, o, start, result));
    // A member read that never returned was left behind: its thread still
    // uses the context, which must not be freed under it. The process ends
    // here; the kernel ends that thread once its read returns.
    if (result.report.abandoned) {
        std::fflush(nullptr);
        // _Exit runs no destructors or atexit handlers and does not flush stdio, so every stream
        // is flushed just before it.
        std::_Exit(outcome.status);
    }
    return outcome.status;
}

} // namespace corvane::cli
