/*
 * Builds corvane-cli's command table and carries out two of its commands. Register adds the
 * subcommands and their options into one shared Options, each callback records its name in
 * opts.command, and Run dispatches on that name. With --log, Run wraps the command in a CaseLog,
 * which commands reach through CurrentLog and fill with their result before it is appended.
 * AddSources, outside the anonymous namespace, turns the source, map, exclude, read and scan
 * options into an EvaContext before anything is read. Drives lists openable disks, and Analyze
 * prints the LUN list as text or JSON, with lost LUNs after the live ones.
 */
#include "cli/Commands.h"

#include "disk/Mapfile.h"
#include "cli/Common.h"
#include "cli/DomainsCommand.h"
#include "cli/ExportCommand.h"
#include "cli/FilesCommand.h"
#include "cli/Help.h"
#include "cli/MountCommand.h"
#include "cli/VerifyCommand.h"

#include "disk/Drives.h"
#include "disk/JIO.h"
#include "disk/Text.h"
#include "engine/Analysis.h"
#include "engine/Errors.h"
#include "engine/Exclude.h"
#include "engine/Forecast.h"
#include "engine/LostLuns.h"
#include "engine/Report.h"
#include "jobs/CaseLog.h"
#include "jobs/ReadSettings.h"
#include "probe/LunContent.h"
#include "version/Version.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::cli {

namespace {

// Sizes for people, or in bytes with -b.
std::string SizeColumn(uint64_t bytes, bool inBytes)
{
    return inBytes ? std::to_string(bytes) : HumanSize(bytes);
}

// An empty string becomes JSON null rather than "", and any other text is stored after
// NarrowToUtf8.
nlohmann::ordered_json TextOrNull(const std::string& s)
{
    return s.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(JFileHandle::NarrowToUtf8(s));
}

// Position n ties DriveName(n) to drives[n]. A drive that does not open read-only is skipped
// without a message, so the printed list can have gaps. The JSON list is built whenever a case log
// is active, even for text output, so the log records the same object --json prints.
int Drives(const Options& opts)
{
    const auto drives = JFileHandle::ListDrives();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    int shown = 0;
    for (size_t n = 0; n < drives.size(); ++n) {
        JFileHandle::JDisk disk;
        const std::string name = JFileHandle::DriveName(static_cast<int>(n));
        if (!disk.Open(name.c_str(), false, JFileHandle::Access::ReadOnly))
            continue;
        disk.Describe();
        const JFileHandle::DriveInfo& d = drives[n];
        ++shown;
        if (opts.json || CurrentLog())
            list.push_back({{"name", name},
                            {"node", d.devNode},
                            {"description", TextOrNull(disk.Description())},
                            {"vendor", TextOrNull(d.vendor)},
                            {"model", TextOrNull(d.model)},
                            {"serial", TextOrNull(d.serial)},
                            {"wwn", TextOrNull(d.wwid)},
                            {"size", disk.Size()},
                            {"readOnly", d.readOnly}});
        if (!opts.json)
            Out(stdout, name + "\t" + disk.Description() + "\t" + SizeColumn(disk.Size(), opts.bytes) + "\t" +
                            d.devNode + "\n");
    }
    if (opts.json || CurrentLog()) {
        nlohmann::ordered_json j = JsonObject();
        j["drives"] = std::move(list);
        if (CaseLog* log = CurrentLog())
            log->result = j;
        if (opts.json)
            Out(stdout, j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    }
    // A message appears only when nothing opened, and the exit status stays 0 either way. Under
    // root it counts the whole-disk devices seen. Otherwise it names read permission as what is
    // needed.
    if (shown == 0)
        Out(stderr, ::geteuid() == 0 ? "no drive could be opened (" + std::to_string(drives.size()) +
                                           " whole-disk devices in /sys/block, none opened for reading)\n"
                                     : std::string("no drive could be opened: reading drives needs read "
                                                   "permission on their /dev nodes (root, or the disk group)\n"));
    return 0;
}

std::string SlotText(unsigned row, unsigned column)
{
    return "(" + std::to_string(row) + "," + std::to_string(column) + ")";
}

// Members, member map, missing slots and notes: what --verbose adds.
void PrintDetails(const AnalysisSummary& s)
{
    Out(stdout, "Members:\n");
    for (size_t i = 0; i < s.members.size(); ++i) {
        const MemberSummary& m = s.members[i];
        // Built by appending: GCC 12 warns falsely (-Wrestrict) on
        // "literal" + std::string temporaries.
        std::string line = "  ";
        line += std::to_string(i);
        line += '\t';
        if (m.identified)
            line.append("disk id ").append(std::to_string(m.diskId)).append(m.tagged ? "\ttagged" : "\tuntagged");
        else
            line += "unidentified";
        if (m.replacedByDuplicate)
            line += "\tits disk id goes to another source";
        if (m.excluded)
            line += "\texcluded";
        Out(stdout, line + "\t" + m.source + "\n");
    }
    Out(stdout, "Member map:\n");
    // The member map is printed in runs of equal row: the inner loop moves i over one row's cells.
    // Cells of a row must therefore be adjacent, or that row prints on more than one line.
    for (size_t i = 0; i < s.memberMap.size();) {
        const unsigned row = s.memberMap[i].row;
        std::string line = "  row ";
        line += std::to_string(row);
        line += ':';
        for (; i < s.memberMap.size() && s.memberMap[i].row == row; ++i)
            line.append(" ")
                .append(std::to_string(s.memberMap[i].column))
                .append("=member ")
                .append(std::to_string(s.memberMap[i].member))
                .append(" (disk id ")
                .append(std::to_string(s.memberMap[i].diskId))
                .append(")");
        Out(stdout, line + "\n");
    }
    if (!s.excluded.empty()) {
        std::string line = "Excluded (treated as missing):";
        for (const MapCell& c : s.excluded)
            line.append(" ").append(SlotText(c.row, c.column)).append("=member ").append(std::to_string(c.member));
        Out(stdout, line + "\n");
    }
    std::string missing = "Missing slots:";
    for (const SlotKey& k : s.missingSlots)
        missing.append(" ").append(SlotText(k.row, k.column));
    // " none" is added only when the list is empty, so the line never ends bare after the colon.
    Out(stdout, missing + (s.missingSlots.empty() ? " none\n" : "\n"));
    Out(stdout, "Notes:" + std::string(s.notes.empty() ? " none\n" : "\n"));
    for (const std::string& n : s.notes)
        Out(stdout, std::string("  ").append(n).append("\n"));
}

// Where each lost LUN's header copies lie, which stripes a newer LUN took
// and how its stripes fare: what --verbose adds with the scan.
void PrintLostDetails(const AnalysisSummary& s)
{
    // Nothing prints unless the scan ran.
    if (!s.scanned)
        return;
    const LostLunReport& r = s.lostScan;
    Out(stdout, "Scan for lost LUNs: " + std::to_string(r.segmentsExamined) + " of " +
                    std::to_string(r.segmentsToExamine) + " segments examined, " + std::to_string(r.candidates) +
                    " candidate headers (" + std::to_string(r.liveCopies) + " copies of live LUNs' headers, " +
                    std::to_string(r.rejected) + " groups of copies whose second index is no LUN's)\n");
    for (const LostLunSummary& l : s.lostLuns) {
        Out(stdout, "  " + l.lun.name + ": " + std::to_string(l.lun.capacitySectors) + " sectors, " +
                        std::to_string(l.lun.stripes) + " stripes; header copies:");
        // The header copies continue the LUN's line; the stripe forecast starts on the next one.
        for (const auto& [source, offset] : l.headers)
            Out(stdout, " " + source + " at " + Hex(offset));
        std::string reused;
        // Stripe numbers are joined with ", ", so {1, 4} gives "1, 4". An empty list drops the
        // "reused by a newer LUN" line.
        for (uint32_t k : l.reusedStripes)
            reused.append(reused.empty() ? "" : ", ").append(std::to_string(k));
        const LostForecast& f = l.forecast;
        Out(stdout, "\n    stripes complete " + std::to_string(f.complete) + ", rebuilt from parity " +
                        std::to_string(f.rebuilt) + ", lost " + std::to_string(f.lost) +
                        "; positions beyond a "
                        "member's end " +
                        std::to_string(f.beyondEnd) + ", on missing slots " + std::to_string(f.onMissingSlots) +
                        ", on no slot " + std::to_string(f.onNoSlot) + "\n" +
                        (reused.empty() ? std::string() : "    reused by a newer LUN: stripes " + reused + "\n"));
    }
}

nlohmann::ordered_json FileSystemJson(const FileSystemInfo& fs)
{
    // An unrecognised file system is null in the JSON, not an object of empty fields.
    if (!fs.Recognised())
        return nullptr;
    return {{"type", fs.type}, {"version", fs.version}, {"label", fs.label}, {"uuid", fs.uuid}};
}

nlohmann::ordered_json ContentJson(const LunContent& c)
{
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    for (const PartitionInfo& p : c.partitions)
        parts.push_back({{"number", p.number},
                         {"start", p.start},
                         {"size", p.size},
                         {"type", p.type},
                         {"name", p.name},
                         {"uuid", p.uuid},
                         {"extended", p.extended},
                         {"fs", FileSystemJson(p.fs)}});
    // A LUN without a partition table gets "table": null; otherwise the table's type and id.
    return {{"recognised", c.Recognised()},
            {"text", ContentText(c)},
            {"table", c.tableType.empty() ? nlohmann::ordered_json(nullptr)
                                          : nlohmann::ordered_json{{"type", c.tableType}, {"id", c.tableId}}},
            {"partitions", parts},
            {"fs", FileSystemJson(c.fs)},
            {"bytesRead", c.bytesRead},
            {"lostBytes", c.lostBytes},
            {"errors", c.errors}};
}

nlohmann::ordered_json SummaryJson(const AnalysisSummary& s, const std::vector<LunContent>* contents,
                                   const EvaContext* forecastFrom)
{
    nlohmann::ordered_json j = JsonObject();
    j.update(AnalysisJson(s, forecastFrom));
    // The lost LUNs' contents follow the live LUNs'.
    const size_t live = j["luns"].size();
    for (size_t i = 0; contents && i < contents->size(); ++i) {
        if (i >= live && (!j["lostLuns"].is_array() || i - live >= j["lostLuns"].size()))
            break;
        nlohmann::ordered_json& lun = i < live ? j["luns"][i] : j["lostLuns"][i - live];
        lun["content"] = ContentJson((*contents)[i]);
    }
    return j;
}

} // namespace

std::string SummaryJsonText(const AnalysisSummary& summary, const std::vector<LunContent>* contents,
                            const EvaContext* forecastFrom)
{
    // JSON is UTF-8 whatever the locale (the summary's texts are);
    // invalid UTF-8 in a note or path must not abort the dump.
    return SummaryJson(summary, contents, forecastFrom).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n";
}

namespace {

// The steps run in a fixed order. Sources are added and checked first, and stop handlers are
// installed only when a scan will run. A source whose identity changed ends the command before
// anything is logged or printed. Warnings and the scan note print even when the analysis failed.
int Analyze(const Options& opts)
{
    EvaContext ctx;
    if (const int status = AddSources(opts, ctx))
        return status;
    // Ctrl-C ends a long scan for lost LUNs with what it found listed.
    if (ctx.lostSearch.scan)
        InstallStopHandlers();
    Refusal changed;
    const AnalysisResult r = AnalyzeDrivesByIdentity(ctx, changed);
    // No sources is a usage error: status 64, with nothing else printed.
    if (r.status == AnalysisResult::Status::NoSources) {
        Out(stderr, r.text + "\n");
        return 64;
    }
    if (changed) {
        Out(stderr, RefusalText(changed) + "\n");
        return ExitStatus(changed);
    }
    LogAnalysis(ctx);
    const AnalysisSummary summary = Summarize(ctx);
    PrintWarnings(summary.warnings);
    PrintLostScan(summary);
    if (!r.ok()) {
        // What was gathered before the failure helps to see why it failed.
        if (opts.verbose && !opts.json)
            PrintDetails(summary);
        Out(stderr, r.text + (r.reason.empty() ? "" : " (" + r.reason + ")") + "\n");
        // Analysis codes 1 to 17 pass through as the exit status; any other becomes 70.
        return r.code >= 1 && r.code <= 17 ? r.code : 70;
    }
    // What each LUN holds, in list order, then the lost LUNs (empty with
    // --no-content).
    std::vector<LunContent> contents;
    // The text loop and SummaryJson pair contents[i] with the i-th LUN, so this order must match
    // summary.luns followed by summary.lostLuns.
    if (!opts.noContent)
        for (const LunEntry* lun : AllLuns(ctx))
            contents.push_back(ProbeLun(ctx, *lun));
    // What probing read is the run's too.
    if (CaseLog* log = CurrentLog()) {
        LogSources(ctx);
        // The log's result is replaced here by the probes alone, whatever the output format.
        log->result = {{"contents", nlohmann::ordered_json::array()}};
        for (const LunContent& c : contents)
            log->result["contents"].push_back(ContentJson(c));
    }
    // A Ctrl-C stop does not cut the output short. The full list still prints, and StoppedBy's
    // status replaces 0.
    const int status = g_stopRequested.load() ? StoppedBy().status : 0;
    if (opts.json) {
        const std::string text = SummaryJsonText(summary, opts.noContent ? nullptr : &contents, &ctx);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return status;
    }
    if (opts.verbose) {
        PrintDetails(summary);
        PrintLostDetails(summary);
        Out(stdout, "LUNs:\n");
    }
    // Forecast, size and content are matched by index into lines. A lost LUN past the forecast's
    // end gets an empty forecast column, and with --no-content no content column is added.
    const std::vector<LunForecast> forecast = ForecastLuns(ctx);
    std::vector<LunSummary> lines = summary.luns;
    for (const LostLunSummary& l : summary.lostLuns)
        lines.push_back(l.lun);
    for (size_t i = 0; i < lines.size(); ++i)
        Out(stdout, LunLine(lines[i], SizeColumn(lines[i].declaredBytes, opts.bytes) + "\t" +
                                          (i < forecast.size() ? ForecastText(forecast[i]) : "")) +
                        (i < contents.size() ? "\t" + ContentText(contents[i]) : "") + "\n");
    return status;
}

} // namespace

namespace {

// Gives the source IMAGE of ctx the mapfile of "IMAGE=MAPFILE"; 0, or the
// exit status after saying why. A map belongs to the source that is the
// same file, however spelled, and is checked before anything is read.
int AddSourceMap(const std::string& arg, EvaContext& ctx, bool planning)
{
    // rfind splits at the last '=', so an IMAGE containing '=' still parses but MAPFILE cannot
    // contain one. For example, "a=b.img=m.map" gives image "a=b.img". An empty image or mapfile
    // is refused with 64.
    const size_t eq = arg.rfind('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) {
        Out(stderr, "--source-map wants IMAGE=MAPFILE (not \"" + arg + "\")\n");
        return 64;
    }
    const std::string image = arg.substr(0, eq), mapfile = arg.substr(eq + 1);
    SourceEntry* entry = nullptr;
    // The loop does not break, but AddSources has already refused two sources naming the same
    // file, so at most one entry matches.
    for (SourceEntry& e : ctx.sources)
        if (SameSource(e.path, image))
            entry = &e;
    if (!entry) {
        Out(stderr, "--source-map " + arg + ": " + image + " is not one of the sources given\n");
        return 64;
    }
    if (!entry->mapfile.empty()) {
        Out(stderr, "--source-map " + arg + ": " + image + " has a mapfile already (" + entry->mapfile + ")\n");
        return 64;
    }
    entry->mapfile = mapfile;
    // An imaging plan's first round: nothing of the image is imaged yet.
    struct stat st {};
    // Only for domains does a mapfile that does not exist mean a first round. Any other stat
    // failure, or any other command, falls through to loading it, which then fails with 66.
    if (planning && ::stat(mapfile.c_str(), &st) != 0 && errno == ENOENT) {
        entry->nothingImaged = true;
        return 0;
    }
    JFileHandle::Mapfile map;
    std::string error;
    // The map is loaded here only to check it. The parsed map is dropped, and entry->mapfile keeps
    // the path.
    if (!JFileHandle::LoadMapfile(mapfile, map, error)) {
        Out(stderr, "--source-map: " + error + "\n");
        return 66;
    }
    return 0;
}

} // namespace

int AddSources(const Options& opts, EvaContext& ctx)
{
    // Each source is compared with every earlier one through SameSource, so the same file under
    // two spellings is refused, with both spellings named.
    for (const auto& s : opts.sources) {
        for (const SourceEntry& e : ctx.sources)
            if (SameSource(e.path, s)) {
                Out(stderr, s + ": given twice" + (e.path == s ? std::string() : " (as " + e.path + ")") +
                                "; give each source once\n");
                return 64;
            }
        ctx.sources.push_back({s});
    }
    // Maps are applied after every source is known, since each must name one of them.
    for (const std::string& arg : opts.sourceMaps)
        if (const int status = AddSourceMap(arg, ctx, opts.command == "domains"))
            return status;
    // The log path is checked against the sources before any is read; any reason RefuseLogPath
    // gives ends the command with 64.
    if (!opts.log.empty())
        if (const std::string why = RefuseLogPath(opts.log, ctx.sources); !why.empty()) {
            Out(stderr, why + "\n");
            return 64;
        }
    // Each --exclude must match a given source through SameSource. Only then is the list copied
    // into ctx, in the user's spelling.
    for (const std::string& x : opts.exclude) {
        bool given = false;
        for (const SourceEntry& e : ctx.sources)
            given = given || SameSource(e.path, x);
        if (!given) {
            Out(stderr, "--exclude " + x + ": not one of the sources given\n");
            return 64;
        }
    }
    ctx.exclude = opts.exclude;
    ApplyReadSettings(ctx, {opts.retries, opts.readTimeout},
                      [](const std::string& w) { Out(stderr, "warning: " + w + "\n"); });
    // --take-reused turns the scan on too. The stop flag is the same one Analyze's Ctrl-C handlers
    // set, so a stop ends the scan.
    ctx.lostSearch.scan = opts.scanLost || opts.takeReused;
    ctx.lostSearch.takeReused = opts.takeReused;
    ctx.lostSearch.stop = &g_stopRequested;
    // Progress is shown only when stderr is a terminal, so redirected output carries none.
    if (::isatty(STDERR_FILENO) == 1)
        ctx.lostSearch.progress = ShowScanProgress;
    return 0;
}

void AddSourcesArgument(CLI::App& cmd, Options& opts, bool required)
{
    cmd.add_option("SOURCE", opts.sources, "A member: a drive (\\\\.\\PhysicaldriveN or /dev/...) or an image file")
        ->required(required)
        ->option_text("SOURCE...");
}

void AddLogOption(CLI::App& cmd, Options& opts)
{
    cmd.add_option("--log", opts.log,
                   "Append one JSON line about this run to FILE, the case log: tool and version, command, start "
                   "and end (UTC), each source's identity, the analysis and forecast, every unreadable range, the "
                   "result, exit status and hashes")
        ->option_text("FILE");
}

void AddSourceOptions(CLI::App& cmd, Options& opts)
{
    AddLogOption(cmd, opts);
    AddRepeatable(cmd, "--source-map", opts.sourceMaps, "IMAGE=MAPFILE",
                  "The GNU ddrescue mapfile of a source image: bytes it does not mark '+' are unreadable "
                  "(repeatable)");
    AddRepeatable(cmd, "--exclude", opts.exclude, "SOURCE",
                  "Open the source but treat it as missing, so parity rebuilds its segments (a stale member; "
                  "repeatable)");
    cmd.add_option("--retries", opts.retries, "Extra tries of a block that fails to read (default 1, at most 100)")
        ->check(CLI::Range(0u, kMaxRetries))
        ->option_text("N");
    cmd.add_option("--read-timeout", opts.readTimeout,
                   "Give up a member read that takes longer than SECONDS: its range counts as unreadable for the "
                   "rest of the run (rebuilt from parity where it can be), with a warning naming the source and "
                   "offset")
        ->check(CLI::PositiveNumber)
        ->option_text("SECONDS");
    cmd.add_flag("--scan-lost", opts.scanLost,
                 "Also look for lost LUNs (deleted, or hidden behind a deleted one) in the segments no LUN uses: "
                 "lost-N after the LUN list; --lun lost-N implies it");
    cmd.add_flag("--take-reused", opts.takeReused,
                 "Read a lost LUN's stripes that a newer LUN took as they are now, instead of as lost ('-'); "
                 "implies --scan-lost");
    // An unknown word is told with the closest option (ParseArguments).
    cmd.allow_extras();
}

void PrintWarnings(const std::vector<SourceWarning>& warnings)
{
    for (const SourceWarning& w : warnings)
        Out(stderr, "warning: " + w.text + "\n");
    std::fflush(stderr);
}

namespace {

void RegisterDrives(CLI::App& app, Options& opts)
{
    auto* drives = app.add_subcommand(
        "drives", "List the drives that open: the drive name, its description (vendor, model, size in GiB), its "
                  "size and its /dev node.");
    drives->add_flag("-b,--bytes", opts.bytes, "Print the size in bytes");
    drives->add_flag("--json", opts.json,
                     "Print one JSON object: each drive's name, node, vendor, model, serial, WWN, size and "
                     "read-only flag");
    AddLogOption(*drives, opts);
    drives->allow_extras();
    // Only the chosen subcommand's callback runs, so opts.command names the one RunCommand
    // dispatches.
    drives->callback([&opts] { opts.command = "drives"; });
}

void RegisterAnalyze(CLI::App& app, Options& opts)
{
    auto* analyze = app.add_subcommand(
        "analyze", "Analyse the member disks or images and print the LUN list: group, id, size in GiB (\"G\"), "
                   "size, and what each LUN holds (partition table, partitions, file systems).");
    // "analyse" parses to the same subcommand and still sets opts.command to "analyze".
    analyze->alias("analyse");
    AddSourcesArgument(*analyze, opts, false);
    analyze->add_flag("-v,--verbose", opts.verbose, "Also print members, member map, missing slots and notes");
    analyze->add_flag("-b,--bytes", opts.bytes, "Print the size in bytes");
    analyze->add_flag("--json", opts.json, "Print one JSON object");
    analyze->add_flag("--no-content", opts.noContent,
                      "Do not probe what each LUN holds (partitions, file systems): read no LUN data");
    AddSourceOptions(*analyze, opts);
    analyze->callback([&opts] { opts.command = "analyze"; });
}

} // namespace

void Register(CLI::App& app, Options& opts)
{
    // Set before the commands are added: they take them over.
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("-V,--version", VersionLine("corvane-cli"), "Print the version and exit");
    // Exactly one subcommand must be given; none, or two, is a parse error.
    app.require_subcommand(1);

    RegisterDrives(app, opts);
    RegisterAnalyze(app, opts);
    RegisterExport(app, opts);
    RegisterMount(app, opts);
    RegisterVerify(app, opts);
    RegisterDomains(app, opts);
    RegisterFiles(app, opts);

    // The commands by name, one a line, for the manual and the completion
    // tests: the list the program itself holds.
    app.add_flag_callback(
           "--list-commands",
           [&app] {
               // The names come from the parser's own subcommand list. CLI::Success then ends
               // parsing as a success before any command runs, and the empty group keeps the flag
               // out of the help.
               for (const CLI::App* sub : app.get_subcommands({}))
                   std::printf("%s\n", sub->get_name().c_str());
               throw CLI::Success();
           },
           "Print the command names")
        ->group("");
    // After the commands: only the program's own help has it.
    app.footer(kExitStatusHelp);
}

namespace {

// Names match the strings the callbacks set; an unknown name returns 64.
int RunCommand(const Options& opts)
{
    if (opts.command == "drives")
        return Drives(opts);
    if (opts.command == "analyze")
        return Analyze(opts);
    if (opts.command == "export")
        return RunExport(opts);
    if (opts.command == "mount")
        return RunMount(opts);
    if (opts.command == "verify")
        return RunVerify(opts);
    if (opts.command == "domains")
        return RunDomains(opts);
    if (opts.command == "files")
        return RunFiles(opts);
    return 64;
}

} // namespace

int Run(const Options& opts)
{
    if (opts.log.empty())
        return RunCommand(opts);
    // The log is current only while the command runs. If appending it fails, only a warning is
    // printed, and the command's exit status is returned unchanged.
    CaseLog log("corvane-cli", opts.commandLine);
    SetCurrentLog(&log);
    const int status = RunCommand(opts);
    SetCurrentLog(nullptr);
    std::string error;
    if (!log.Append(opts.log, status, error))
        Out(stderr, "warning: " + error + "\n");
    return status;
}

} // namespace corvane::cli
