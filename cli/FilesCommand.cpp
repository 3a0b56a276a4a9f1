/*
 * Registers and runs the files subcommand, which reports the damaged files of one LUN.
 * RegisterFiles binds its options into the file-level g_files, and RunFiles reads it after
 * parsing. RunFiles resolves the LUN name, adds and analyses the sources, and finds the LUN. It
 * then gives the map paths, a stop flag and optional progress callbacks to a FilesJob, which must
 * be prepared before it is run. A refusal before the job is printed through the refuser, or by
 * PrintRefusalJson under --json, with the report's keys set to null; a result is printed as JSON
 * or as text ending in totals.
 */
#include "cli/FilesCommand.h"

#include "cli/Common.h"
#include "files/Report.h"
#include "jobs/FilesJob.h"
#include "jobs/Luns.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <unistd.h>

namespace corvane::cli {

namespace {

// Parsed option values; an empty string means the option was not given, and Head turns it into a
// JSON null rather than "".
struct FilesArgs {
    std::string lun;
    std::string map;
    std::string inconsistent;
    bool all = false;
    bool quiet = false;
    bool progress = false;
};

// CLI11 writes into these fields while it parses, so they must outlive RegisterFiles; RunFiles
// reads the same object afterwards.
FilesArgs g_files;

// The keys every answer has, before the report's own.
nlohmann::ordered_json Head(const std::string& lun)
{
    nlohmann::ordered_json j = JsonObject();
    j["lun"] = lun.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(lun);
    j["map"] = g_files.map.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(g_files.map);
    j["inconsistentMap"] =
        g_files.inconsistent.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(g_files.inconsistent);
    // Without --map, the damage is learnt from the job's own read pass.
    j["damageFrom"] = g_files.map.empty() ? "read" : "map";
    return j;
}

void PrintJson(nlohmann::ordered_json j, const std::string& error, int status)
{
    // error and status are added after every other key, so in the ordered object they always come
    // last.
    j["error"] = error.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(error);
    j["status"] = status;
    // The replace handler substitutes invalid UTF-8 in strings instead of letting dump throw.
    Out(stdout, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// The keys of a report, null: nothing was walked.
void PrintRefusalJson(int status, const std::string& why)
{
    nlohmann::ordered_json j = Head(g_files.lun);
    j["read"] = nullptr;
    // An empty report is serialised and parsed only to learn its key names, so a refusal carries
    // the same keys, in the same order, as a real answer; the values are discarded.
    const nlohmann::ordered_json keys = nlohmann::ordered_json::parse(FilesJson(FilesReport{}));
    for (const auto& item : keys.items())
        j[item.key()] = nullptr;
    j["elapsedSeconds"] = nullptr;
    PrintJson(std::move(j), why, status);
}

nlohmann::ordered_json ResultJson(const LunEntry& lun, const FilesJobResult& r)
{
    nlohmann::ordered_json j = Head(LunName(lun));
    // Stays null unless the job ran a read pass over the stripes.
    j["read"] = nullptr;
    if (r.readPass)
        j["read"] = {{"stripes", r.pass.written},
                     {"bytesRead", r.pass.bytesRead},
                     {"bytesRebuilt", r.pass.bytesRebuilt},
                     {"bytesLost", r.pass.bytesLost}};
    // The report's keys are appended after lun, map, inconsistentMap, damageFrom and read.
    j.update(nlohmann::ordered_json::parse(FilesJson(r.report)));
    j["elapsedSeconds"] = r.elapsedSeconds;
    return j;
}

std::string PassLine(const LunEntry& lun, const FilesJobResult& r)
{
    return "LUN " + LunName(lun) + ": every stripe read: " + std::to_string(r.pass.bytesRead) + " bytes read, " +
           std::to_string(r.pass.bytesRebuilt) + " rebuilt from parity, " + std::to_string(r.pass.bytesLost) +
           " lost\n";
}

std::string Totals(const FilesReport& r)
{
    return "damaged files: " + std::to_string(r.DamagedFiles()) + "; LUN bytes lost " +
           std::to_string(r.damaged[DamageKind::Lost]) + ", not copied " +
           std::to_string(r.damaged[DamageKind::NotCopied]) + ", inconsistent " +
           std::to_string(r.damaged[DamageKind::Inconsistent]) + "\n";
}

} // namespace

void RegisterFiles(CLI::App& app, Options& opts)
{
    FilesArgs& o = g_files;
    auto* cmd = app.add_subcommand(
        "files", "List the files, directories and file-system structures of a LUN that sit on damaged bytes, "
                 "per partition: from an export's map, or (without --map) from a pass that reads every stripe "
                 "as an export would. Nothing is written.");
    AddSourcesArgument(*cmd, opts, true);
    cmd->add_option("--lun", o.lun, "The LUN, as GROUP:ID, or lost-N with --scan-lost")->required()->option_text("LUN");
    cmd->add_option("--map", o.map,
                    "The LUN's export map: its '-' bytes are lost, its '?', '*' and '/' bytes not yet copied, and "
                    "the bytes past its end lost")
        ->option_text("MAPFILE");
    cmd->add_option("--inconsistent", o.inconsistent,
                    "The parity check's map (MAP.inconsistent of export --verify): its '-' bytes are inconsistent")
        ->option_text("MAPFILE");
    cmd->add_flag("--all", o.all, "Also list deleted entries the file systems still show (marked deleted)");
    AddProgressOptions(*cmd, o.progress, o.quiet, "No progress and no report; errors, warnings and --json stay");
    cmd->add_flag("--json", opts.json, "Print the report as one JSON object (UTF-8)");
    AddSourceOptions(*cmd, opts);
    // Captures opts by reference, so the Options object must outlive parsing; the command name it
    // sets is how the caller learns which subcommand ran.
    cmd->callback([&opts] { opts.command = "files"; });
}

int RunFiles(const Options& opts)
{
    const FilesArgs& o = g_files;
    const Refuser refuse = StderrRefuser(opts, PrintRefusalJson);
    LunRef ref;
    if (!ParseLunName(o.lun, ref))
        return refuse(64, LunUsage(o.lun));
    EvaContext ctx;
    if (const int status = AddSources(opts, ctx))
        return status;
    // A lost-N LUN can only be found by the lost search, so naming one turns scanning on even
    // without --scan-lost.
    ctx.lostSearch.scan = ctx.lostSearch.scan || ref.lost;
    if (const int status = AnalyzeAdded(ctx, refuse, nullptr, o.quiet))
        return status;
    const LunEntry* lun = FindLun(ctx, ref);
    if (!lun)
        return refuse(65, NoSuchLun(ctx, o.lun));

    InstallStopHandlers();
    StripeProgress progress;
    progress.verb = "read";
    progress.terminal = ::isatty(STDERR_FILENO) == 1;
    // --quiet always wins; on a terminal progress is shown by default, otherwise only with
    // --progress.
    const bool show = !o.quiet && (progress.terminal || o.progress);
    FilesJobSettings settings;
    settings.mapPath = o.map;
    settings.inconsistentPath = o.inconsistent;
    settings.deleted = o.all;
    settings.stop = &g_stopRequested;
    if (show) {
        settings.readProgress = [&progress, lun](int32_t total, int32_t done) { progress.Show(*lun, total, done); };
        settings.walkProgress = [&progress, lun](uint64_t objects) {
            // On a terminal the line is redrawn in place after \r, and the trailing spaces blank
            // out the end of a longer earlier line; elsewhere each update gets its own line.
            Out(stderr, std::string(progress.terminal ? "\r" : "") + "LUN " + LunName(*lun) + ": " +
                            std::to_string(objects) + " files and directories walked" +
                            (progress.terminal ? "   " : "\n"));
            progress.shown = true;
        };
    }
    FilesJob job(ctx, *lun, settings);
    if (!job.Prepare())
        return refuse(ExitStatus(job.Result().refusal), job.Result().refusal.reason);
    const FilesJobResult& r = job.Run();
    progress.EndLun();
    if (r.refusal)
        return refuse(ExitStatus(r.refusal), RefusalText(r.refusal));

    std::string error;
    // A stop overrides this below, so an interrupted run never reports the damaged status.
    int status = r.Damaged() ? kExitDamaged : 0;
    if (r.stopped) {
        const Stopped stopped = StoppedBy();
        status = stopped.status;
        // An unfinished read pass gives a count, for example "after 120 of 400 stripes"; otherwise
        // the stop came during the file-system walk.
        error = "interrupted by " + stopped.by +
                (r.readPass && !r.pass.Finished()
                     ? " after " + std::to_string(r.pass.written) + " of " + std::to_string(r.pass.stripes) + " stripes"
                     : " during the walk: the report is incomplete");
        Out(stderr, error + "\n");
    }
    for (const std::string& e : r.report.readErrors)
        Out(stderr, "warning: " + e + "\n");
    if (opts.json)
        PrintJson(ResultJson(*lun, r), error, status);
    else if (!o.quiet && !(r.readPass && !r.pass.Finished()))
        Out(stdout, (r.readPass ? PassLine(*lun, r) : std::string()) + FilesText(r.report) + Totals(r.report));
    return status;
}

} // namespace corvane::cli
