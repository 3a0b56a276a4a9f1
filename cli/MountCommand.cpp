#include "cli/MountCommand.h"

#include "cli/Common.h"
#include "cli/Help.h"
#include "disk/Text.h"
#include "engine/Exclude.h"
#include "engine/Report.h"
#include "jobs/CommandLine.h"
#include "jobs/Luns.h"
#include "mount/LunMount.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace corvane::cli {

namespace {

struct MountArgs {
    std::vector<std::string> args; // SOURCE... MOUNTPOINT
    bool zeroFill = false;
    uint64_t cacheMiB = 256;
    bool foreground = false;
    std::vector<std::string> luns; // GROUP:ID or lost-N each; empty: every LUN
};

MountArgs g_mount;

} // namespace

void RegisterMount(CLI::App& app, Options& opts)
{
    auto* cmd =
        app.add_subcommand("mount", "Analyse the sources and mount their LUNs read-only, without copying them: files "
                                    "lun-GROUP-ID.img (lost-N.img for lost LUNs) and analysis.json in MOUNTPOINT, an "
                                    "empty folder. Unmount with fusermount3 -u "
                                    "MOUNTPOINT.");
    cmd->add_option("MOUNTPOINT", g_mount.args, "The members (drives or images), then the mount point")
        ->required()
        ->option_text("SOURCE... MOUNTPOINT");
    cmd->add_flag("--zero-fill", g_mount.zeroFill,
                  "Lost bytes (two or more segments unreadable) read as zeros instead of failing with EIO");
    AddSize(*cmd, "--cache-mib", g_mount.cacheMiB, kMiB, uint64_t{1} << 20, "MIB",
            "MiB of assembled LUN data kept for repeated reads (default 256)");
    cmd->add_flag("-f,--foreground", g_mount.foreground,
                  "Stay in the foreground and tell failed reads on stderr; Ctrl-C unmounts");
    AddRepeatable(*cmd, "--lun", g_mount.luns, "LUN",
                  "Serve only this LUN, GROUP:ID, or lost-N (file lost-N.img) with --scan-lost (repeatable; "
                  "default: every LUN, the lost ones too)");
    AddSourceOptions(*cmd, opts);
    cmd->callback([&opts] { opts.command = "mount"; });
}

namespace {

// The LUNs --lun names; 0, or the exit status after saying why.
int ParseWanted(std::vector<LunRef>& wanted)
{
    for (const std::string& text : g_mount.luns) {
        LunRef ref;
        if (!ParseLunName(text, ref)) {
            Out(stderr, LunUsage(text) + "\n");
            return 64;
        }
        wanted.push_back(ref);
    }
    return 0;
}

// The LUNs to serve (every LUN when none is named), each once; 0, or 65
// after saying which one the group lacks.
int ChooseLuns(const EvaContext& ctx, const std::vector<LunRef>& wanted, std::vector<const LunEntry*>& luns)
{
    if (wanted.empty())
        luns = AllLuns(ctx);
    for (size_t i = 0; i < wanted.size(); ++i) {
        const LunEntry* found = FindLun(ctx, wanted[i]);
        if (!found) {
            Out(stderr, NoSuchLun(ctx, g_mount.luns[i]) + "\n");
            return 65;
        }
        if (std::find(luns.begin(), luns.end(), found) == luns.end())
            luns.push_back(found);
    }
    // Unlike an export, a mount still serves what reads: the stripes the
    // exclusion leaves short fail with EIO (or read as zeros), so warn only.
    for (const LunEntry* l : luns)
        if (const std::string loss = ExclusionLoss(ctx, l->stripeRecords); !loss.empty())
            Out(stderr, "warning: LUN " + LunName(*l) + ": " + loss + "; those bytes " +
                            (g_mount.zeroFill ? "read as zeros" : "fail with EIO") + "\n");
    return 0;
}

MountOptions ToMountOptions(EvaContext& ctx, const AnalysisSummary& summary)
{
    MountOptions mo;
    mo.zeroFill = g_mount.zeroFill;
    mo.cacheBytes = g_mount.cacheMiB << 20;
    // analysis.json is what analyze --json prints, what each LUN holds too,
    // and what reading each source met since the mount began.
    std::vector<LunContent> contents;
    for (const LunEntry* lun : AllLuns(ctx))
        contents.push_back(ProbeLun(ctx, *lun));
    ResetSourceAccounts(ctx);
    const std::string analysis = SummaryJsonText(summary, &contents, &ctx);
    mo.analysisJson = [&ctx, analysis] {
        nlohmann::ordered_json j = nlohmann::ordered_json::parse(analysis);
        j["sources"] = SourcesJson(AccountSources(ctx));
        return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    };
    mo.log = g_mount.foreground ? stderr : nullptr;
    return mo;
}

// Mounts and serves until unmounted; the exit status.
int MountAndServe(LunMount& mount, const std::string& mountPoint)
{
    // fusermount3 wants the folder the mount table names, no link on the
    // way; resolved before the mount, which this process itself serves.
    std::error_code e;
    const std::filesystem::path resolved = std::filesystem::canonical(mountPoint, e);
    const std::string at = e ? mountPoint : resolved.string();
    std::string error;
    if (!mount.Mount(mountPoint, error)) {
        Out(stderr, error + "\n");
        // The folder was checked before: what fails here is FUSE itself,
        // unless the folder changed in between.
        return RefuseMountPoint(mountPoint).empty() ? 69 : 64;
    }
    std::string files;
    for (const std::string& name : mount.FileNames())
        files += " " + name;
    Out(stdout,
        "mounted at " + mount.MountPoint() + ":" + files + "\n" +
            (g_mount.foreground ? "Ctrl-C unmounts\n" : "unmount with: fusermount3 -u " + ShellQuote(at) + "\n"));
    if (!g_mount.foreground && !LunMount::Daemonize()) {
        Out(stderr, "cannot go to the background; unmounting\n");
        mount.Stop();
        return 70;
    }
    return mount.Serve(true) == 0 ? 0 : 70;
}

} // namespace

int RunMount(const Options& base)
{
    if (g_mount.args.size() < 2) {
        Out(stderr, "mount wants one or more sources and then the mount point\n");
        return 64;
    }
    Options opts = base;
    opts.sources.assign(g_mount.args.begin(), g_mount.args.end() - 1);
    const std::string mountPoint = g_mount.args.back();
    // Refused before the sources are read: an analysis can take a while.
    if (const std::string why = RefuseMountPoint(mountPoint); !why.empty()) {
        Out(stderr, why + "\n");
        return 64;
    }
    std::vector<LunRef> wanted;
    if (const int status = ParseWanted(wanted))
        return status;
    EvaContext ctx;
    AnalysisSummary summary;
    const auto refuse = [](int status, const std::string& why) {
        Out(stderr, why + "\n");
        return status;
    };
    if (const int status = AddSources(opts, ctx))
        return status;
    for (const LunRef& ref : wanted)
        ctx.lostSearch.scan = ctx.lostSearch.scan || ref.lost;
    if (const int status = AnalyzeAdded(ctx, refuse, &summary))
        return status;
    std::vector<const LunEntry*> luns;
    if (const int status = ChooseLuns(ctx, wanted, luns))
        return status;
    LunMount mount(ctx, luns, ToMountOptions(ctx, summary));
    const int status = MountAndServe(mount, mountPoint);
    if (g_mount.foreground) {
        const std::string lines = SourceAccountLines(AccountSources(ctx));
        Out(stderr, lines.empty() ? "no source had unreadable bytes\n"
                                  : "sources with unreadable bytes (member offsets):\n" + lines);
    }
    if (CaseLog* log = CurrentLog()) {
        LogSources(ctx);
        log->result = {{"mountPoint", JFileHandle::NarrowToUtf8(mountPoint)},
                       {"luns", nlohmann::ordered_json::array()}};
        for (const LunEntry* l : luns)
            log->result["luns"].push_back(LunName(*l));
    }
    return status;
}

} // namespace corvane::cli
