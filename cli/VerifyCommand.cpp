/*
 * Registers and runs the verify command, which reads every segment of the chosen LUNs' stripes to
 * check parity and points to a stale member. RunVerify follows a fixed order: it parses --lun,
 * adds and analyses the sources, chooses the LUNs and prepares a VerifyJob. RunPrepared then runs
 * the job with stop handlers and progress, Judge derives the exit status, and the result is
 * printed as JSON or as a summary and also stored in the case log. The options live in one
 * function-static VerifyOptions that CLI11 fills during parsing and RunVerify reads afterwards.
 * ParityJson, ParityText and StaleVerdict turn a ParityReport into output for both print paths.
 */
#include "cli/VerifyCommand.h"

#include "cli/Common.h"
#include "disk/Text.h"
#include "jobs/Luns.h"
#include "jobs/VerifyJob.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>
#include <unistd.h>

namespace corvane::cli {

namespace {

struct VerifyOptions {
    std::string lun;
    bool all = false;
    bool quiet = false;
    bool progress = false;
};

// A function-local static, so the object RegisterVerify binds the options to is the same one
// RunVerify reads after parsing.
VerifyOptions& Settings()
{
    static VerifyOptions o;
    return o;
}

// The keys of a result, null: nothing was checked.
void PrintRefusalJson(int status, const std::string& why)
{
    nlohmann::ordered_json j = JsonObject();
    j["luns"] = nullptr;
    // The keys come from ParityJson of an empty report, so a refusal has the same top-level keys
    // as a real result and picks up any key added there.
    const nlohmann::ordered_json parity = ParityJson(ParityReport{});
    for (const auto& item : parity.items())
        j[item.key()] = nullptr;
    for (const char* key : {"excluded", "elapsedSeconds", "warnings"})
        j[key] = nullptr;
    j["error"] = why;
    j["status"] = status;
    Out(stdout, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

nlohmann::ordered_json VerifyJson(const VerifyResult& r, int status, const std::string& error)
{
    nlohmann::ordered_json j = JsonObject();
    j["luns"] = nlohmann::ordered_json::array();
    // Each LUN gets its own object, with "lun" first and its parity keys after it.
    for (const auto& [l, p] : r.perLun) {
        nlohmann::ordered_json one{{"lun", LunName(*l)}};
        one.update(ParityJson(p));
        j["luns"].push_back(std::move(one));
    }
    // This copies the total's keys to the top level, including the "sources" array that the loop
    // below extends.
    j.update(ParityJson(r.total));
    // Each source's reads beside its part in the checked stripes.
    for (const SourceAccount& a : r.sources) {
        // A source is matched by its UTF-8 name. A source that was read but took part in no stripe
        // gets a new entry with zero counts.
        nlohmann::ordered_json* entry = nullptr;
        for (auto& e : j["sources"])
            if (e["source"] == JFileHandle::NarrowToUtf8(a.source))
                entry = &e;
        if (!entry) {
            j["sources"].push_back(
                {{"source", JFileHandle::NarrowToUtf8(a.source)}, {"stripes", 0}, {"inconsistentStripes", 0}});
            entry = &j["sources"].back();
        }
        const nlohmann::ordered_json account = SourceAccountJson(a);
        // Every key of the account except "source" is merged into the entry and overwrites a key
        // of the same name.
        for (const auto& item : account.items())
            if (item.key() != "source")
                (*entry)[item.key()] = item.value();
    }
    j["excluded"] = nlohmann::ordered_json::array();
    for (const std::string& x : r.excluded)
        j["excluded"].push_back(JFileHandle::NarrowToUtf8(x));
    j["elapsedSeconds"] = r.elapsedSeconds;
    j["warnings"] = r.warnings;
    // The error is null when the run ended without one.
    j["error"] = error.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(error);
    j["status"] = status;
    return j;
}

std::string VerifySummary(const VerifyResult& r)
{
    const ParityReport& total = r.total;
    std::ostringstream s;
    for (const auto& [l, p] : r.perLun)
        s << "LUN " << LunName(*l) << ":\n" << ParityText(p);
    // The combined block is printed only when more than one LUN was checked.
    if (r.perLun.size() > 1)
        s << "All LUNs:\n" << ParityText(total);
    if (!r.excluded.empty()) {
        s << "Excluded (treated as missing):";
        for (const std::string& x : r.excluded)
            s << " " << x;
        s << "\n";
    }
    s << "Sources (stripes taking part, of them inconsistent):\n";
    for (const ParityReport::Source& x : total.sources)
        s << "  " << x.stripes << "\t" << x.inconsistent << "\t" << x.source << "\n";
    if (const std::string lines = SourceAccountLines(r.sources); !lines.empty())
        s << "Sources with unreadable bytes (member offsets):\n" << lines;
    // A verdict is written here only when no stripe is inconsistent; otherwise the text comes from
    // StaleVerdict, which is empty in that case.
    if (total.inconsistent == 0)
        s << (total.Stripes() == 0 ? "Nothing was checked.\n"
              : total.unverifiable == 0
                  ? "Parity is consistent in every stripe.\n"
                  : "Parity is consistent wherever it could be checked (" + std::to_string(total.unverifiable) +
                        " stripes are unverifiable: a segment missing or unreadable).\n");
    s << StaleVerdict(total);
    return s.str();
}

// The LUN --lun names (every LUN without it, the lost ones too); empty
// when none.
std::vector<const LunEntry*> ChosenLuns(const EvaContext& ctx, const std::string& text, const LunRef& ref)
{
    // The empty text means no --lun was given, and ref is then not consulted.
    if (text.empty())
        return AllLuns(ctx);
    const LunEntry* lun = FindLun(ctx, ref);
    return lun ? std::vector<const LunEntry*>{lun} : std::vector<const LunEntry*>{};
}

// The exit status of a run and what is said about how it ended.
int Judge(const VerifyResult& r, std::string& error)
{
    // The cases are tried in order: a refusal wins over a stop, and a stop wins over inconsistent
    // parity.
    int status = 0;
    if (r.refusal) {
        status = ExitStatus(r.refusal);
        error = RefusalText(r.refusal);
    } else if (r.stopped) {
        const Stopped stopped = StoppedBy();
        // The interrupted LUN is taken to be the last entry in perLun; stoppedAfter is counted
        // against that LUN's stripe records.
        const auto& [lun, parity] = r.perLun.back();
        status = stopped.status;
        error = "interrupted by " + stopped.by + " after " + std::to_string(r.stoppedAfter) + " of " +
                std::to_string(lun->stripeRecords.size()) + " stripes of LUN " + LunName(*lun);
    } else if (r.total.inconsistent > 0) {
        status = kExitInconsistent;
    }
    return status;
}

} // namespace

nlohmann::ordered_json ParityJson(const ParityReport& p)
{
    nlohmann::ordered_json j;
    j["stripes"] = {{"checked", p.Stripes()},
                    {"consistent", p.consistent},
                    {"inconsistent", p.inconsistent},
                    {"unverifiable", p.unverifiable}};
    j["blocks"] = {{"size", kParityBlock},
                   {"consistent", p.consistentBlocks},
                   {"inconsistent", p.inconsistentBlocks},
                   {"unverifiable", p.unverifiableBlocks}};
    j["inconsistentRanges"] = nlohmann::ordered_json::array();
    for (const ByteRange& r : p.inconsistentRanges)
        j["inconsistentRanges"].push_back({{"offset", r.offset}, {"length", r.length}});
    j["sources"] = nlohmann::ordered_json::array();
    for (const ParityReport::Source& s : p.sources)
        j["sources"].push_back({{"source", JFileHandle::NarrowToUtf8(s.source)},
                                {"stripes", s.stripes},
                                {"inconsistentStripes", s.inconsistent}});
    j["sharedByInconsistent"] = nlohmann::ordered_json::array();
    for (const std::string& s : p.shared)
        j["sharedByInconsistent"].push_back(JFileHandle::NarrowToUtf8(s));
    // likelyStale is null unless JudgeParity names a source.
    const std::string stale = JudgeParity(p).stale;
    j["likelyStale"] =
        stale.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(JFileHandle::NarrowToUtf8(stale));
    return j;
}

std::string ParityText(const ParityReport& p)
{
    std::ostringstream s;
    s << "  stripes checked: " << p.Stripes() << ": consistent " << p.consistent << ", inconsistent " << p.inconsistent
      << ", unverifiable " << p.unverifiable << "\n";
    s << "  4 KiB blocks: consistent " << p.consistentBlocks << ", inconsistent " << p.inconsistentBlocks
      << ", unverifiable " << p.unverifiableBlocks << "\n";
    if (!p.inconsistentRanges.empty()) {
        // Sums the range lengths for the headline; each range is then listed in hex.
        uint64_t total = 0;
        for (const ByteRange& r : p.inconsistentRanges)
            total += r.length;
        s << "  inconsistent LUN ranges: " << p.inconsistentRanges.size() << " ranges, " << total
          << " bytes; LUN offset and length:\n";
        for (const ByteRange& r : p.inconsistentRanges)
            s << "    " << Hex(r.offset) << " " << Hex(r.length) << "\n";
    }
    return s.str();
}

std::string StaleVerdict(const ParityReport& p)
{
    // No inconsistent stripe means there is nothing to judge, so this returns an empty string.
    if (p.inconsistent == 0)
        return {};
    std::ostringstream s;
    const ParityVerdict v = JudgeParity(p);
    // The three outcomes are: exactly one source found stale, no source shared by every
    // inconsistent stripe, or several shared sources that cannot be told apart.
    if (!v.stale.empty()) {
        s << "Likely stale member: " << v.stale << ": it takes part in all " << p.inconsistent
          << " inconsistent stripes (and in " << v.staleStripes << " of the " << p.Stripes()
          << " checked); no other source is in all of them. --exclude " << v.stale
          << " rebuilds its segments from parity.\n";
    } else if (p.shared.empty()) {
        s << "No source takes part in every inconsistent stripe: stale parity alone, or more than one bad "
             "member.\n";
    } else {
        s << p.shared.size() << " sources take part in every inconsistent stripe (";
        for (size_t i = 0; i < p.shared.size(); ++i)
            s << (i ? ", " : "") << p.shared[i];
        s << "): the stripes cannot tell which one is stale.\n";
    }
    return s.str();
}

void RegisterVerify(CLI::App& app, Options& opts)
{
    VerifyOptions& o = Settings();
    auto* v = app.add_subcommand("verify", "Read every segment of the LUNs' stripes and check their parity, to "
                                           "find a stale member.");
    AddSourcesArgument(*v, opts, true);
    auto* lun = v->add_option("--lun", o.lun,
                              "The LUN to check, as GROUP:ID, or lost-N with --scan-lost (default: every LUN, the "
                              "lost ones too)")
                    ->option_text("LUN");
    // CLI11 rejects --all together with --lun, so giving both is a parse error.
    v->add_flag("--all", o.all, "Check every LUN (the default)")->excludes(lun);
    AddProgressOptions(*v, o.progress, o.quiet, "No progress and no summary; errors, warnings and --json stay");
    v->add_flag("--json", opts.json, "Print the result as one JSON object (UTF-8) instead of the summary");
    AddSourceOptions(*v, opts);
    // The callback only records the command name; the work happens in RunVerify after parsing is
    // done.
    v->callback([&opts] { opts.command = "verify"; });
}

namespace {

// Runs a prepared check with progress on stderr and prints its result.
int RunPrepared(const Options& opts, const VerifyOptions& o, const EvaContext& ctx, VerifyJob& job)
{
    // The handlers are installed before the run, and settings.stop points at g_stopRequested, so a
    // stop request ends the job with result.stopped set.
    InstallStopHandlers();
    StripeProgress progress;
    progress.terminal = ::isatty(STDERR_FILENO) == 1;
    VerifySettings settings;
    settings.stop = &g_stopRequested;
    // Progress is shown when stderr is a terminal or --progress is given, and never with --quiet;
    // lunDone is set regardless.
    if (!o.quiet && (progress.terminal || o.progress))
        settings.progress = [&progress](const LunEntry& l, int32_t total, int32_t done) {
            progress.Show(l, total, done);
        };
    settings.lunDone = [&progress](const LunEntry&) { progress.EndLun(); };
    const VerifyResult& result = job.Run(settings);
    std::string error;
    const int status = Judge(result, error);
    if (!error.empty())
        Out(stderr, error + "\n");
    if (CaseLog* log = CurrentLog()) {
        LogSources(ctx);
        // The case log stores the same object that --json prints.
        log->result = VerifyJson(result, status, error);
    }
    // --json prints even with --quiet, which suppresses only the summary.
    if (opts.json)
        Out(stdout,
            VerifyJson(result, status, error).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    else if (!o.quiet)
        Out(stdout, VerifySummary(result));
    return status;
}

} // namespace

int RunVerify(const Options& opts)
{
    const VerifyOptions& o = Settings();
    // Refusals go to stderr through StderrRefuser, which is given PrintRefusalJson to print a
    // result with every key null.
    const Refuser refuse = StderrRefuser(opts, PrintRefusalJson);
    LunRef ref;
    // A bad LUN name is refused with 64 before any source is read.
    if (!o.lun.empty() && !ParseLunName(o.lun, ref))
        return refuse(64, LunUsage(o.lun));

    EvaContext ctx;
    if (const int status = AddSources(opts, ctx))
        return status;
    // Naming a lost LUN turns on the scan for lost LUNs and never turns it off once set.
    ctx.lostSearch.scan = ctx.lostSearch.scan || ref.lost;
    if (const int status = AnalyzeAdded(ctx, refuse, nullptr, o.quiet))
        return status;
    const std::vector<const LunEntry*> luns = ChosenLuns(ctx, o.lun, ref);
    // 65 when the named LUN is not among those the analysis found.
    if (luns.empty())
        return refuse(65, NoSuchLun(ctx, o.lun));
    VerifyJob job(ctx, luns);
    // A failed Prepare is refused with the job's own status and text; warnings are printed only
    // once Prepare has succeeded.
    if (!job.Prepare())
        return refuse(ExitStatus(job.Result().refusal), RefusalText(job.Result().refusal));
    for (const std::string& w : job.Result().warnings)
        Out(stderr, "warning: " + w + "\n");

    return RunPrepared(opts, o, ctx, job);
}

} // namespace corvane::cli
