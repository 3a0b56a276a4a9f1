/*
 * Plans the imaging of failing members. RegisterDomains binds the command's own options into the
 * file-scope g_domains, and RunDomains reads them after parsing. RunDomains refuses bad arguments
 * and a bad --out before anything is read, then runs the imaging plan, logs and warns, and writes
 * the domain files and plan.json. It then prints one line per source, one per known LUN and a
 * total. It returns 0 once the plan needs no further round, or 75 with what it is waiting for.
 */
#include "cli/DomainsCommand.h"

#include "cli/Common.h"
#include "cli/Help.h"
#include "disk/Text.h"
#include "engine/Analysis.h"
#include "engine/Errors.h"
#include "engine/Report.h"
#include "jobs/CaseLog.h"
#include "jobs/ImagingPlan.h"
#include "jobs/Luns.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>

namespace corvane::cli {

namespace {

struct DomainsOptions {
    std::string out;
    std::vector<std::string> luns;
    bool all = false;
};

// CLI11 fills this through the bindings made in RegisterDomains, so it holds the user's values
// only after the command line has been parsed.
DomainsOptions g_domains;

std::string MiB(uint64_t bytes)
{
    // A metadata round is a few KiB a source: 0.0 MiB would say nothing.
    char text[32];
    // Below 1 MiB there are three decimals, so 4096 bytes show as "0.004 MiB" instead of "0.0
    // MiB". From 1 MiB on, one decimal.
    std::snprintf(text, sizeof text, bytes < (1 << 20) ? "%.3f MiB" : "%.1f MiB",
                  static_cast<double>(bytes) / (1 << 20));
    return text;
}

void PrintPlan(const ImagingPlan& plan)
{
    bool unknownInput = false;
    for (const PlannedSource& s : plan.sources) {
        const std::string name = JFileHandle::NarrowToUtf8(s.source);
        // A source with nothing to image gets a line but no ddrescue command.
        if (s.toImage == 0) {
            Out(stdout, name + "\tnothing to image\n");
            continue;
        }
        // This remembers whether any printed command lacks its input, so the note below is printed
        // once, after the listing.
        unknownInput = unknownInput || s.input.empty();
        Out(stdout, name + "\t" + MiB(s.toImage) + " to image\t" + JFileHandle::NarrowToUtf8(s.Command()) + "\n");
    }
    for (const PlannedLun& l : plan.luns)
        if (l.known)
            Out(stdout, "LUN " + l.name + "\t" + MiB(l.bytes) + " of data and parity\n");
    Out(stdout, "total\t" + MiB(plan.BytesToImage()) + " to image (" + MiB(plan.Bytes()) + " in the domains)\n");
    if (unknownInput)
        Out(stderr, std::string("note: ") + kUnknownInput +
                        " stands for the disk an image is made from, which its mapfile does not record yet\n");
}

} // namespace

void RegisterDomains(CLI::App& app, Options& opts)
{
    auto* cmd = app.add_subcommand(
        "domains", "Plan the imaging of failing members with GNU ddrescue: write DIR/NAME.domain for each source "
                   "(a domain mapfile whose '+' blocks are the bytes to image: the metadata the analysis reads, "
                   "and with --lun or --all the LUNs' stripes) and DIR/plan.json, and print the ddrescue command "
                   "for each source. On partial images (--source-map) the analysis goes as far as it can: run "
                   "ddrescue and this command again until it exits 0.");
    AddSourcesArgument(*cmd, opts, true);
    cmd->add_option("--out", g_domains.out,
                    "The folder for the domain files and plan.json: empty, or the one of this plan")
        ->required()
        ->option_text("DIR");
    auto* lun = AddRepeatable(*cmd, "--lun", g_domains.luns, "GROUP:ID",
                              "Also the stripes of this LUN: its data, and parity where the maps say a data byte "
                              "does not read (repeatable)");
    cmd->add_flag("--all", g_domains.all, "Also the stripes of every LUN")->excludes(lun);
    AddSourceOptions(*cmd, opts);
    cmd->callback([&opts] { opts.command = "domains"; });
}

int RunDomains(const Options& opts)
{
    // The scan for lost LUNs reads a sector of every segment no LUN uses:
    // on a failing disk that is an imaging of the whole disk, better done
    // once the members are imaged.
    const char* const kNoScan = "domains plans the live LUNs only: image the members whole to scan them for lost "
                                "LUNs\n";
    // --take-reused is refused the same way as --scan-lost, before any source is added.
    if (opts.scanLost || opts.takeReused) {
        Out(stderr, std::string("--scan-lost: ") + kNoScan);
        return 64;
    }
    for (const std::string& text : g_domains.luns) {
        LunRef ref;
        // Every --lun is checked before the sources are added: a malformed name or a lost-N one
        // exits 64.
        if (!ParseLunName(text, ref)) {
            Out(stderr, LunUsage(text) + "\n");
            return 64;
        }
        if (ref.lost) {
            Out(stderr, "--lun " + text + ": " + kNoScan);
            return 64;
        }
    }
    // Taken before the analysis, so the plan's files are stamped with the time the run began.
    const int64_t started = std::time(nullptr);
    EvaContext ctx;
    if (const int status = AddSources(opts, ctx))
        return status;
    // Refused before anything is read or written.
    if (const std::string why = RefuseOutDir(g_domains.out, ctx.sources); !why.empty()) {
        Out(stderr, why + "\n");
        return 64;
    }
    const PlanRun run = RunImagingPlan(ctx, g_domains.out, g_domains.luns, g_domains.all);
    const AnalysisResult& a = run.analysis;
    // Logging and warnings come before the usability check, so a failed analysis still leaves its
    // findings in the case log and on stderr.
    LogAnalysis(ctx);
    PrintWarnings(Summarize(ctx).warnings);
    if (!run.Usable()) {
        Out(stderr, a.text + (a.reason.empty() ? "" : " (" + a.reason + ")") + "\n");
        // This follows the same mapping as AnalyzeAdded: codes 1-17 pass through, and anything
        // else becomes 70.
        return a.code >= 1 && a.code <= 17 ? a.code : 70;
    }
    const ImagingPlan& plan = run.plan;
    for (const PlannedLun& l : plan.luns)
        if (!l.known && plan.complete) {
            Out(stderr, NoSuchLun(ctx, l.name) + "\n");
            return 65;
        }
    std::string error;
    if (!WriteImagingPlan(plan, g_domains.out, "corvane-cli", opts.commandLine, started, error)) {
        Out(stderr, error + "\n");
        return kWriteFailed;
    }
    if (CaseLog* log = CurrentLog())
        log->result = nlohmann::ordered_json::parse(PlanJsonText(plan, "corvane-cli", opts.commandLine, started));
    PrintPlan(plan);
    // This run is not refused: the plan is written and printed first, and the unreadable bytes are
    // left to ddrescue.
    if (run.failedOnUnreadable)
        Out(stderr, "the analysis fails on bytes that do not read: " + a.text +
                        (a.reason.empty() ? "" : " (" + a.reason + ")") +
                        "; they are in the domains: let ddrescue try them again (-r), or image the members they "
                        "stand for elsewhere\n");
    // Otherwise the plan needs another round: the waits are listed and 75 tells scripts to image
    // and run again.
    if (!run.NeedsAnotherRound())
        return 0;
    for (const std::string& w : plan.waiting)
        Out(stderr, "waiting for: " + w + "\n");
    Out(stderr, "image these bytes with the commands above, then run this command again\n");
    return 75; // EX_TEMPFAIL
}

} // namespace corvane::cli
