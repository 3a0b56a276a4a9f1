/*
 * Builds, checks and writes an imaging plan. RunImagingPlan runs the analysis with planImaging
 * set. When the result is usable, MakeImagingPlan turns the metadata domain plus each requested
 * LUN's domain into one PlannedSource per member, naming its image, map and input and counting the
 * bytes still to image. RefuseOutDir vets the output folder before anything is read.
 * WriteImagingPlan then writes one domain mapfile per source and plan.json, each only over a file
 * that carries this tool's marker. DomainFileNames serves both the folder check and the plan, so
 * both agree on file names.
 */
#include "jobs/ImagingPlan.h"
#include "disk/Error.h"

#include "disk/Drives.h"
#include "disk/Mapfile.h"
#include "disk/SafeFile.h"
#include "disk/Text.h"
#include "engine/Errors.h"
#include "engine/Exclude.h"
#include "engine/Imaging.h"
#include "export/RescueMap.h"
#include "jobs/CaseLog.h"
#include "jobs/CommandLine.h"
#include "jobs/Luns.h"
#include "version/Version.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace fs = std::filesystem;
using JFileHandle::Extent;
using JFileHandle::ExtentSet;

namespace {

constexpr const char* kPlanFile = "plan.json";
constexpr const char* kDomainSuffix = ".domain";

std::string Join(const std::string& dir, const std::string& name)
{
    return (fs::path(dir) / name).string();
}

// The sources a plan.json names, in its order; false when it is none.
bool PlannedSources(const std::string& path, std::vector<std::string>& out)
{
    std::string text, error;
    if (!JFileHandle::ReadWholeFile(path, text, error))
        return false;
    // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object, so a
    // corrupt plan.json counts as none.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("sources") || !j["sources"].is_array())
        return false;
    for (const auto& s : j["sources"]) {
        if (!s.is_object() || !s.contains("source") || !s["source"].is_string())
            return false;
        // Names are stored as UTF-8 and turned back to the narrow encoding so they compare with
        // the sources as given.
        out.push_back(JFileHandle::Utf8ToNarrow(s["source"].get<std::string>()));
    }
    return true;
}

// Order matters: the same sources in another order count as another plan.
bool SameSources(const std::vector<std::string>& a, const std::vector<SourceEntry>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!SameSource(a[i], b[i].path))
            return false;
    return true;
}

// Names of dir's domain files, sorted.
std::vector<std::string> DomainFilesIn(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    // An unreadable folder sets ec and yields no entries, so the result is empty.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        // The name must be longer than the suffix, so a file named just ".domain" is not counted.
        if (name.size() > std::string(kDomainSuffix).size() &&
            name.compare(name.size() - std::string(kDomainSuffix).size(), std::string::npos, kDomainSuffix) == 0)
            out.push_back(name);
    }
    // Sorting makes domains.front() in RefuseOutDir's message the same on every run.
    std::sort(out.begin(), out.end());
    return out;
}

// The domain as a ddrescue mapfile: '+' where to image, '?' elsewhere, up
// to the member's size when it is known.
JFileHandle::Mapfile DomainMapfile(const PlannedSource& s)
{
    // Example: domain [0,512) and [4096,8192) with size 10000 give '+' 0..512, '?' 512..4096, '+'
    // 4096..8192, '?' 8192..10000; with size 0 the map ends at 8192.
    JFileHandle::Mapfile map;
    uint64_t at = 0;
    for (const Extent& e : s.domain) {
        if (e.offset > at)
            map.blocks.push_back({at, e.offset - at, '?'});
        map.blocks.push_back({e.offset, e.length, '+'});
        at = e.End();
    }
    if (s.size > at)
        map.blocks.push_back({at, s.size - at, '?'});
    return map;
}

// Example: {"1:2","3:4"} gives "the bytes the analysis and the export of LUN 1:2, 3:4 read".
std::string Describe(const std::vector<std::string>& luns)
{
    std::string out = "the bytes the analysis";
    for (size_t i = 0; i < luns.size(); ++i)
        out += (i == 0 ? " and the export of LUN " : ", ") + luns[i];
    return out + " read";
}

} // namespace

std::string PlannedSource::Command() const
{
    // An unknown input is written bare as kUnknownInput, unquoted, while every known argument is
    // quoted.
    return "ddrescue -m " + ShellQuote(domainFile) + " " + (input.empty() ? kUnknownInput : ShellQuote(input)) + " " +
           ShellQuote(image) + " " + ShellQuote(map);
}

uint64_t ImagingPlan::Bytes() const
{
    uint64_t n = 0;
    for (const PlannedSource& s : sources)
        n += s.domain.Total();
    return n;
}

uint64_t ImagingPlan::BytesToImage() const
{
    uint64_t n = 0;
    for (const PlannedSource& s : sources)
        n += s.toImage;
    return n;
}

std::vector<std::string> DomainFileNames(const std::vector<SourceEntry>& sources)
{
    std::vector<std::string> out;
    std::map<std::string, int> seen;
    for (const SourceEntry& s : sources) {
        // The name is the last component of the resolved path; a path with no usable component
        // becomes "source".
        std::string name = fs::path(JFileHandle::ResolveDrivePath(s.path)).filename().string();
        if (name.empty() || name == "." || name == "..")
            name = "source";
        // Example: two sources both named sdb give sdb.domain and sdb-2.domain; a third gives
        // sdb-3.domain.
        const int n = ++seen[name];
        out.push_back((n == 1 ? name : name + "-" + std::to_string(n)) + kDomainSuffix);
    }
    return out;
}

std::string RefuseOutDir(const std::string& dir, const std::vector<SourceEntry>& sources)
{
    const std::string shown = "--out " + dir;
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as that folder.
    if (::stat(dir.c_str(), &st) != 0)
        return shown + ": " + corvane::ErrnoText(errno) + "; give an existing folder";
    if (!S_ISDIR(st.st_mode))
        return shown + ": not a folder";
    // Both write and search rights are needed to create files in the folder.
    if (::access(dir.c_str(), W_OK | X_OK) != 0)
        return shown + ": the folder is not writable (" + corvane::ErrnoText(errno) + ")";
    std::vector<std::string> outputs;
    for (const std::string& name : DomainFileNames(sources))
        outputs.push_back(Join(dir, name));
    outputs.push_back(Join(dir, kPlanFile));
    // Each file the plan would write is checked against every source and source map. lstat does
    // not follow links, so an existing link, FIFO or device at an output name is refused.
    for (const std::string& out : outputs) {
        for (const SourceEntry& s : sources)
            for (const std::string& taken : {s.path, s.mapfile})
                if (!taken.empty() && SameSource(out, taken))
                    return shown + ": " + out + " is a source or a source's mapfile; give another folder";
        if (::lstat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return shown + ": " + out + " exists and is not a regular file";
    }
    const std::vector<std::string> domains = DomainFilesIn(dir);
    // A folder with no domain files may be used even if it holds a plan.json.
    if (domains.empty())
        return {};
    std::vector<std::string> planned;
    if (!PlannedSources(Join(dir, kPlanFile), planned))
        return shown + ": the folder holds domain files (" + domains.front() + (domains.size() > 1 ? ", ..." : "") +
               ") but no " + kPlanFile + " of this plan; give an empty folder or the one of this plan";
    // A plan.json naming the same sources in the same order marks a later round of the same plan.
    if (!SameSources(planned, sources))
        return shown + ": the folder holds the domain files of another plan (of " + std::to_string(planned.size()) +
               " other sources, its " + kPlanFile + " says); give an empty folder or the one of this plan";
    return {};
}

ImagingPlan MakeImagingPlan(const EvaContext& ctx, const std::string& dir, const std::vector<std::string>& luns,
                            bool allLuns)
{
    ImagingPlan plan;
    // Complete only when nothing is awaited and at least one LUN was found.
    plan.complete = ctx.waiting.empty() && !ctx.lunList.empty();
    plan.waiting = ctx.waiting;
    // One extent set per member, starting as the metadata the analysis read; each known LUN's
    // domain is added into it below.
    std::vector<ExtentSet> domain = MetadataDomain(ctx);
    std::vector<std::string> names = luns;
    // allLuns appends every listed LUN not named already, so none is added twice.
    if (allLuns)
        for (const auto& l : ctx.lunList)
            if (std::find(names.begin(), names.end(), LunName(*l)) == names.end())
                names.push_back(LunName(*l));
    for (const std::string& name : names) {
        PlannedLun pl{name, false, 0};
        uint32_t group = 0, id = 0;
        const size_t colon = name.find(':');
        const LunEntry* lun = nullptr;
        // A name without a colon is never looked up and is listed as unknown with zero bytes.
        if (colon != std::string::npos) {
            group = static_cast<uint32_t>(std::stoul(name.substr(0, colon)));
            id = static_cast<uint32_t>(std::stoul(name.substr(colon + 1)));
            lun = FindLun(ctx, group, id);
        }
        // A LUN found but marked indexUntried is listed as unknown too and adds nothing to the
        // domain.
        if (lun && !lun->indexUntried) {
            pl.known = true;
            pl.bytes = AddLunDomain(ctx, *lun, domain);
        }
        plan.luns.push_back(pl);
    }
    const std::vector<std::string> files = DomainFileNames(ctx.sources);
    // Members and sources are paired by index; only as many as both lists hold are planned.
    for (size_t i = 0; i < ctx.members.size() && i < ctx.sources.size(); ++i) {
        const SourceEntry& src = ctx.sources[i];
        const MemberDisk& m = *ctx.members[i];
        PlannedSource s;
        s.source = src.path;
        s.domainFile = Join(dir, files[i]);
        s.domain = i < domain.size() ? domain[i] : ExtentSet{};
        const uint64_t size = m.Size();
        // UINT64_MAX marks an unknown member size and becomes 0, so DomainMapfile then ends at the
        // last domain extent.
        s.size = size == UINT64_MAX ? 0 : size;
        if (!src.mapfile.empty()) {
            s.image = src.path;
            s.map = src.mapfile;
            JFileHandle::Mapfile map;
            std::string error;
            // A source with nothing imaged, or a map that does not load, leaves input empty, so
            // its command shows kUnknownInput.
            if (!src.nothingImaged && JFileHandle::LoadMapfile(src.mapfile, map, error))
                s.input = JFileHandle::RecordedInput(map);
        } else {
            // A disk "sdb" is imaged to sdb.img; an image file given as the
            // disk, "member0.img", to member0-image.img.
            std::string stem = files[i].substr(0, files[i].size() - std::string(kDomainSuffix).size());
            // Example: files[i] "member0.img.domain" gives stem "member0.img", then
            // "member0-image", image "member0-image.img" and map "member0-image.img.map"; these
            // names are not joined with dir.
            if (stem.size() > 4 && stem.compare(stem.size() - 4, 4, ".img") == 0)
                stem = stem.substr(0, stem.size() - 4) + "-image";
            s.input = src.path;
            s.image = stem + ".img";
            s.map = s.image + ".map";
        }
        // What ddrescue will try: with a map, the bytes it has not tried yet.
        const ExtentSet untried = m.io ? m.io->KnownUntried() : ExtentSet{};
        for (const Extent& e : s.domain)
            s.toImage += src.mapfile.empty() ? e.length : untried.Within(e.offset, e.length).Total();
        plan.sources.push_back(std::move(s));
    }
    return plan;
}

PlanRun RunImagingPlan(EvaContext& ctx, const std::string& dir, const std::vector<std::string>& luns, bool allLuns)
{
    PlanRun run;
    // The flag stays set on ctx after the run.
    ctx.planImaging = true;
    run.analysis = RunAnalysis(ctx);
    const int code = run.analysis.code;
    // Only failures with these three codes still yield a plan.
    run.failedOnUnreadable = run.analysis.status == AnalysisResult::Status::Failed &&
                             (code == kSeriousDamage || code == kReadFailed || code == kSecondIndexFailed);
    if (run.Usable())
        run.plan = MakeImagingPlan(ctx, dir, luns, allLuns);
    return run;
}

std::string PlanJsonText(const ImagingPlan& plan, const std::string& program, const std::string& commandLine,
                         int64_t startTime)
{
    using JFileHandle::NarrowToUtf8;
    // ordered_json keeps keys in insertion order, so plan.json lists its fields as written here.
    nlohmann::ordered_json j;
    j["tool"] = program;
    j["version"] = Version();
    j["created"] = IsoTime(startTime);
    j["command"] = NarrowToUtf8(commandLine);
    j["complete"] = plan.complete;
    j["waiting"] = plan.waiting;
    j["sources"] = nlohmann::ordered_json::array();
    for (const PlannedSource& s : plan.sources)
        j["sources"].push_back(
            {{"source", NarrowToUtf8(s.source)},
             {"domain", NarrowToUtf8(s.domainFile)},
             {"input", s.input.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(NarrowToUtf8(s.input))},
             {"image", NarrowToUtf8(s.image)},
             {"map", NarrowToUtf8(s.map)},
             {"command", NarrowToUtf8(s.Command())},
             {"bytes", s.domain.Total()},
             {"bytesToImage", s.toImage},
             {"ranges", s.domain.Count()}});
    j["luns"] = nlohmann::ordered_json::array();
    for (const PlannedLun& l : plan.luns)
        j["luns"].push_back({{"lun", l.name}, {"known", l.known}, {"bytes", l.bytes}});
    j["bytes"] = plan.Bytes();
    j["bytesToImage"] = plan.BytesToImage();
    // Two-space indent, ASCII escaping off, and invalid UTF-8 replaced instead of throwing, so an
    // odd name cannot stop the write.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Writes text to path, replacing only a file an earlier round of this
// tool wrote there (it holds marker): a source, a map or anything else that
// happens to carry the name is left alone.
static bool ReplaceOwnFile(const std::string& path, const std::string& text, const std::string& marker,
                           std::string& error)
{
    // Example: an existing DIR/sdb.domain lacking "# corvane domain of " is refused; one from an
    // earlier round is replaced.
    std::optional<JFileHandle::FileId> owned;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        std::string old;
        JFileHandle::FileId id;
        // ReadRegularFile fails on a non-regular or unreadable file and otherwise supplies the id
        // handed on as the file that was checked.
        if (!JFileHandle::ReadRegularFile(path, old, error, &id))
            return false;
        if (old.find(marker) == std::string::npos) {
            error = path + " exists and was not written by an imaging plan; it is left alone";
            return false;
        }
        owned = id;
    }
    return JFileHandle::ReplaceOwnedFile(path, text, owned, error);
}

bool WriteImagingPlan(const ImagingPlan& plan, const std::string& dir, const std::string& program,
                      const std::string& commandLine, int64_t startTime, std::string& error)
{
    std::vector<std::string> luns;
    for (const PlannedLun& l : plan.luns)
        luns.push_back(l.name);
    const std::string author = program + " version " + Version();
    for (const PlannedSource& s : plan.sources) {
        JFileHandle::Mapfile map = DomainMapfile(s);
        map.comments = JFileHandle::MapfileHeader(author, commandLine, startTime);
        // Rendered as a mapfile comment, this line carries the marker ReplaceOwnFile looks for in
        // the next round.
        map.comments.push_back("corvane domain of " + s.source + ": " + Describe(luns));
        // Domain files are written first; a failure stops before plan.json, which then keeps its
        // earlier content.
        if (!ReplaceOwnFile(s.domainFile, JFileHandle::RenderMapfile(map), "# corvane domain of ", error))
            return false;
    }
    // plan.json is recognised by its "waiting" key, which PlanJsonText always writes.
    return ReplaceOwnFile(Join(dir, kPlanFile), PlanJsonText(plan, program, commandLine, startTime), "\"waiting\"",
                          error);
}

} // namespace corvane
