// corvane-mksample: writes a synthetic disk group (member images and
// manifest.json) into a directory, for tests, the demo and the benchmarks.
#include "tools/Sample.h"
#include "version/Version.h"

#include <CLI/CLI.hpp>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace sample = corvane::sample;

// Holds the parsed command line. A `members` of 0 means --members was not given, and `dropped`
// holds member indexes, not disk ids.
struct Options {
    std::string out;
    std::string groupFile;
    int members = 0;
    std::vector<uint32_t> lunStripes;
    uint64_t seed = 1;
    std::vector<int> dropped;
    std::string lunData;
};

// A JSON group carries its own members, LUNs and seed, so --group excludes the healthy-group
// options; --lun-data is allowed with either --group or --members.
void Declare(CLI::App& app, Options& o)
{
    app.set_version_flag("-V,--version", corvane::VersionLine("corvane-mksample"));
    app.footer("Exit status: 0 written; 1 the group could not be generated (bad JSON, a write failed);\n"
               "64 usage (a bad option, neither --group nor --members).");
    app.add_option("--out", o.out, "Directory to write into (created if needed)")->required();
    auto* group = app.add_option("--group", o.groupFile, "JSON description of the group")->check(CLI::ExistingFile);
    auto* mem = app.add_option("--members", o.members, "Healthy group of N members (5..255)");
    auto* luns =
        app.add_option("--lun-stripes", o.lunStripes, "Stripes (8 MiB each) per LUN, comma separated")->delimiter(',');
    auto* seedOpt = app.add_option("--seed", o.seed, "Seed of the LUN data pattern");
    auto* drop = app.add_option("--drop-member", o.dropped, "Leave member I out of the sources (repeatable)");
    app.add_option("--lun-data", o.lunData,
                   "The first LUN's data: FILE's bytes, padded with zeros to whole stripes. The LUN grows to "
                   "hold it; a capacity the group declares below FILE's size is refused. Without --lun-stripes "
                   "the group gets one LUN")
        ->check(CLI::ExistingFile)
        ->type_name("FILE");
    group->excludes(mem)->excludes(luns)->excludes(seedOpt)->excludes(drop);
    // --lun-stripes only shapes the healthy group, so it needs --members.
    luns->needs(mem);
}

// The group the JSON file describes; a data file it names is found next
// to it.
sample::GroupPlan PlanFromFile(const std::string& groupFile)
{
    // Reads the whole file as bytes. ExistingFile was checked during option parsing, so only a
    // read error could leave the text short.
    std::ifstream f(groupFile, std::ios::binary);
    std::stringstream text;
    text << f.rdbuf();
    sample::GroupPlan plan;
    try {
        plan = sample::PlanFromJson(text.str());
    } catch (const std::exception& e) {
        // Prefixes the file name so the message tells which file failed; main prints it and exits
        // with 1.
        throw std::runtime_error(groupFile + ": " + e.what());
    }
    // Relative data files are resolved against the JSON file's directory, and absolute ones stay
    // as given. A --lun-data path set later in main is not touched by this.
    for (auto& l : plan.luns)
        if (!l.dataFile.empty() && std::filesystem::path(l.dataFile).is_relative())
            l.dataFile = (std::filesystem::path(groupFile).parent_path() / l.dataFile).string();
    return plan;
}

sample::GroupPlan HealthyPlan(const Options& o)
{
    sample::GroupPlan plan = sample::HealthyGroup(o.members, o.lunStripes, o.seed);
    // A dropped member stays in its row and is only marked not present, so the group keeps its
    // layout but loses that source.
    for (int i : o.dropped) {
        if (i < 0 || static_cast<size_t>(i) >= plan.members.size())
            throw std::runtime_error("--drop-member " + std::to_string(i) + ": no such member");
        plan.members[static_cast<size_t>(i)].present = false;
    }
    // Gives --lun-data a LUN to fill when --lun-stripes listed none; the new LUN keeps LunPlan's
    // defaults.
    if (!o.lunData.empty() && plan.luns.empty())
        plan.luns.emplace_back();
    return plan;
}

// Prints the manifest Generate returned: each member with its damage, then the LUNs and lost LUNs
// that a recovery should find, with their hashes.
void Print(const sample::Manifest& m, const std::string& out)
{
    std::printf("wrote %zu member images and manifest.json to %s\n", m.members.size(), out.c_str());
    for (const auto& mo : m.members) {
        std::printf("  %s  disk id %u%s%s\n", mo.path.c_str(), static_cast<unsigned>(mo.diskId),
                    mo.tagged ? "" : ", untagged", mo.present ? "" : ", left out");
        if (!mo.unreadable.Empty())
            std::printf("    %" PRIu64 " bytes unreadable (%zu ranges): %s\n", mo.unreadable.Total(),
                        mo.unreadable.Count(), mo.badMap.c_str());
        if (!mo.holes.Empty())
            std::printf("    %" PRIu64 " bytes of holes (%zu ranges): %s\n", mo.holes.Total(), mo.holes.Count(),
                        mo.imageMap.c_str());
    }
    std::printf("expected LUNs (group, id, size):\n");
    for (const auto& l : m.luns) {
        // When the export hash differs from the LUN's own hash, the damage in the plan keeps an
        // export from giving the original data.
        std::printf("  %u\t%u\t%" PRIu64 "G\t%u stripes  sha256 %s%s\n", l.group, l.id, l.sizeGiB, l.stripes,
                    l.sha256.c_str(), l.exportSha256 == l.sha256 ? "" : "  (export differs: damaged)");
        if (l.rebuiltBytes != 0 || l.lostBytes != 0)
            std::printf("    at best %" PRIu64 " bytes rebuilt, %" PRIu64 " lost\n", l.rebuiltBytes, l.lostBytes);
    }
    if (m.lostLuns.empty())
        return;
    std::printf("expected lost LUNs (--scan-lost):\n");
    for (const auto& l : m.lostLuns) {
        std::printf("  %s\t%" PRIu64 "G\t%u stripes  sha256 %s%s\n", l.name.c_str(), l.lun.sizeGiB, l.lun.stripes,
                    l.lun.sha256.c_str(), l.deleted ? "" : "  (hidden behind a deleted LUN)");
        if (!l.overwrittenStripes.empty())
            std::printf("    %zu stripes overwritten by a later LUN; an export gives sha256 %s\n",
                        l.overwrittenStripes.size(), l.lun.exportSha256.c_str());
    }
}

} // namespace

// The outer function-try-block catches anything not derived from std::exception, so the program
// never ends without a message.
int main(int argc, char** argv)
try {
    CLI::App app{"Writes a sample disk group: member images and manifest.json", "corvane-mksample"};
    Options o;
    Declare(app, o);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end here too, with status 0.
        return app.exit(e) == 0 ? 0 : 64; // EX_USAGE, as corvane-cli
    }
    // CLI11 cannot require "one of" two options here, so this check is done by hand. A --members
    // of 0 or less counts as not given.
    if (o.groupFile.empty() && o.members <= 0) {
        std::fprintf(stderr, "corvane-mksample: give --group FILE or --members N\n");
        return 64;
    }
    try {
        sample::GroupPlan plan = o.groupFile.empty() ? HealthyPlan(o) : PlanFromFile(o.groupFile);
        // --lun-data overrides the first LUN's data file for a JSON plan as well as for a healthy
        // one.
        if (!o.lunData.empty()) {
            if (plan.luns.empty())
                throw std::runtime_error("--lun-data " + o.lunData + ": the group has no LUN to hold it");
            plan.luns[0].dataFile = o.lunData;
        }
        Print(sample::Generate(plan, o.out), o.out);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-mksample: %s\n", e.what());
        return 1;
    }
} catch (...) {
    std::fprintf(stderr, "corvane-mksample: unexpected failure\n");
    return 1;
}
