/*
 * Builds the case log's single JSON line per run. IsoTime formats timestamps, SourceIdentityJson
 * describes a source from stat and the drive listing, and AnalysisJson turns an AnalysisSummary,
 * with forecasts when a context is given, into the analysis object. A CaseLog keeps its start
 * time, the source identities, the accumulated unreadable ranges and the analysis. TakeAnalysis
 * refreshes the analysis and then the sources. Line assembles everything with the end time taken
 * at that moment, and Append writes that line with one write to a file opened for appending.
 * RefuseLogPath separately says whether a path may serve as the log at all.
 */
#include "jobs/CaseLog.h"
#include "disk/Error.h"

#include "disk/Drives.h"
#include "disk/Text.h"
#include "engine/Exclude.h"
#include "engine/Forecast.h"
#include "engine/LostLuns.h"
#include "version/Version.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace corvane {

using Json = nlohmann::ordered_json;
using JFileHandle::NarrowToUtf8;

std::string IsoTime(int64_t t)
{
    return JFileHandle::TimeText(t, "%Y-%m-%dT%H:%M:%SZ", true);
}

namespace {

// Empty text becomes JSON null rather than "", so a field sysfs left blank reads as absent; other
// text passes through NarrowToUtf8.
Json TextOrNull(const std::string& s)
{
    return s.empty() ? Json() : Json(NarrowToUtf8(s));
}

// The drive whose node is this device, for its sysfs identity.
const JFileHandle::DriveInfo* DriveOf(const std::vector<JFileHandle::DriveInfo>& drives, dev_t rdev)
{
    // Matches by device number, not by path: each listed drive's node is stat-ed and its st_rdev
    // compared, so a source given by another spelling (a symlink, a by-id name) still finds its
    // drive. A node that fails stat or is not a block device is skipped.
    for (const auto& d : drives) {
        struct stat st {};
        if (::stat(d.devNode.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == rdev)
            return &d;
    }
    // No listed drive has this device number; the caller then leaves model, serial and wwn null.
    return nullptr;
}

} // namespace

Json SourceIdentityJson(const std::string& path, uint64_t size)
{
    // Every key always, null where it does not apply to the kind.
    Json j{{"path", NarrowToUtf8(path)}, {"kind", "missing"},  {"size", nullptr}, {"node", nullptr},
           {"model", nullptr},           {"serial", nullptr},  {"wwn", nullptr},  {"device", nullptr},
           {"inode", nullptr},           {"modified", nullptr}};
    struct stat st {};
    // The path is resolved to a drive node first and that node is stat-ed; for a block device the
    // node, not the given path, is recorded.
    const std::string node = JFileHandle::ResolveDrivePath(path);
    if (::stat(node.c_str(), &st) != 0)
        return j;
    // For a block device the size is the caller's argument, not st_size.
    if (S_ISBLK(st.st_mode)) {
        const auto drives = JFileHandle::ListDrives();
        const JFileHandle::DriveInfo* d = DriveOf(drives, st.st_rdev);
        j["kind"] = "block";
        j["node"] = node;
        j["size"] = size;
        if (d) {
            // Vendor and model are joined with one space, e.g. vendor "ABC" and model "X1" give
            // "ABC X1"; with no vendor, the model alone, or null when that is empty too.
            j["model"] = TextOrNull(d->vendor.empty() ? d->model : d->vendor + " " + d->model);
            j["serial"] = TextOrNull(d->serial);
            j["wwn"] = TextOrNull(d->wwid);
        }
        return j;
    }
    // Anything else stat accepts is logged as a "file". Its device is st_dev, the device holding
    // the file, not a device the file is.
    j["kind"] = "file";
    j["size"] = static_cast<uint64_t>(st.st_size);
    j["device"] = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    j["inode"] = static_cast<uint64_t>(st.st_ino);
    j["modified"] = IsoTime(st.st_mtime);
    return j;
}

namespace {

Json ForecastJson(const LunForecast& x)
{
    return {{"bytesRead", x.bytesRead},
            {"bytesRebuilt", x.bytesRebuilt},
            {"bytesLost", x.bytesLost},
            {"stripesDegraded", x.stripesDegraded},
            {"stripesLosing", x.stripesLosing}};
}

// The lost LUNs (null without the scan), their contents null; forecast
// holds the live LUNs' forecasts, then theirs.
Json LostLunsJson(const AnalysisSummary& s, const std::vector<LunForecast>& forecast)
{
    // Null rather than an empty array, so "not scanned" stays distinct from "scanned, none found".
    if (!s.scanned)
        return nullptr;
    Json out = Json::array();
    for (size_t i = 0; i < s.lostLuns.size(); ++i) {
        const LostLunSummary& l = s.lostLuns[i];
        Json headers = Json::array();
        for (const auto& [source, offset] : l.headers)
            headers.push_back({{"source", source}, {"offset", offset}});
        // By the positions' availability alone, and in bytes as for every LUN.
        const LostForecast& f = l.forecast;
        Json fj = {{"complete", f.complete},
                   {"rebuilt", f.rebuilt},
                   {"lost", f.lost},
                   {"positionsBeyondEnd", f.beyondEnd},
                   {"positionsOnMissingSlots", f.onMissingSlots},
                   {"positionsOnNoSlot", f.onNoSlot}};
        // The forecast vector lists the live LUNs first, then the lost ones, so lost LUN i sits at
        // luns.size() + i. For example, with 3 live LUNs, lost LUN 1 is at index 4. Without
        // forecasts, only the availability fields remain; the merged keys differ from those, so
        // update adds to them.
        if (const size_t k = s.luns.size() + i; k < forecast.size())
            fj.update(ForecastJson(forecast[k]));
        out.push_back({{"name", l.lun.name},
                       {"capacityBytes", l.lun.declaredBytes},
                       {"sizeGiB", l.lun.sizeGiB},
                       {"stripes", l.lun.stripes},
                       {"headers", headers},
                       {"reusedStripes", l.reusedStripes},
                       {"content", nullptr},
                       {"forecast", fj}});
    }
    return out;
}

Json LostScanJson(const AnalysisSummary& s)
{
    if (!s.scanned)
        return nullptr;
    const LostLunReport& r = s.lostScan;
    return {{"members", r.membersScanned},
            {"segmentsToExamine", r.segmentsToExamine},
            {"segmentsExamined", r.segmentsExamined},
            {"bytesRead", r.bytesRead},
            {"candidates", r.candidates},
            {"liveCopies", r.liveCopies},
            {"rejected", r.rejected},
            {"stoppedAtBound", r.stoppedAtBound},
            {"stopped", r.stopped},
            {"seconds", r.seconds}};
}

} // namespace

Json AnalysisJson(const AnalysisSummary& s, const EvaContext* forecastFrom)
{
    Json j = Json::object();
    std::vector<LunForecast> forecast;
    if (forecastFrom)
        forecast = ForecastLuns(*forecastFrom);
    j["luns"] = Json::array();
    for (size_t i = 0; i < s.luns.size(); ++i) {
        const LunSummary& l = s.luns[i];
        Json f;
        // The forecast stays JSON null for a LUN past the computed forecasts or without stripe
        // records.
        if (i < forecast.size() && l.stripes > 0)
            f = ForecastJson(forecast[i]);
        Json lun = {{"group", l.group}, {"id", l.id}, {"sizeGiB", l.sizeGiB}, {"stripes", l.stripes}};
        // Each update appends in order, and ordered_json keeps insertion order, so the key order
        // in the output is fixed here.
        lun.update({{"coveredBytes", l.coveredBytes}, {"declaredBytes", l.declaredBytes}});
        lun.update({{"shortCoverage", l.shortCoverage}, {"forecast", f}, {"content", nullptr}});
        j["luns"].push_back(std::move(lun));
    }
    j["lostLuns"] = LostLunsJson(s, forecast);
    j["lostScan"] = LostScanJson(s);
    j["members"] = Json::array();
    for (const MemberSummary& m : s.members)
        j["members"].push_back({{"source", m.source},
                                {"diskId", m.diskId},
                                {"tagged", m.tagged},
                                {"identified", m.identified},
                                {"replacedByDuplicate", m.replacedByDuplicate},
                                {"excluded", m.excluded}});
    j["memberMap"] = Json::array();
    for (const MapCell& c : s.memberMap)
        j["memberMap"].push_back({{"row", c.row}, {"column", c.column}, {"member", c.member}, {"diskId", c.diskId}});
    j["excluded"] = Json::array();
    for (const MapCell& c : s.excluded)
        j["excluded"].push_back({{"row", c.row}, {"column", c.column}, {"member", c.member}, {"diskId", c.diskId}});
    j["missingSlots"] = Json::array();
    for (const SlotKey& k : s.missingSlots)
        j["missingSlots"].push_back({{"row", k.row}, {"column", k.column}});
    j["notes"] = s.notes;
    j["warnings"] = Json::array();
    for (const SourceWarning& w : s.warnings) {
        // The table is indexed by the warning kind's integer value, so its order must follow the
        // enumerators' order.
        static const char* const kinds[] = {"diskIdCollision", "unidentified", "noSlot"};
        // at() throws std::out_of_range when the warning names a member index outside members.
        j["warnings"].push_back({{"kind", kinds[static_cast<int>(w.kind)]},
                                 {"member", w.member},
                                 {"source", s.members.at(w.member).source},
                                 {"text", w.text},
                                 {"holder", w.other != SourceWarning::kNone ? Json(w.other) : Json()}});
    }
    return j;
}

// First refuses a path that SameSource matches to any source's path or mapfile, skipping empty
// mapfiles. Then it refuses an existing path that is not a regular file. A path that does not
// exist passes, since Append creates it.
std::string RefuseLogPath(const std::string& path, const std::vector<SourceEntry>& sources)
{
    for (const SourceEntry& s : sources)
        for (const std::string& taken : {s.path, s.mapfile})
            if (!taken.empty() && SameSource(path, taken))
                return "--log " + path + ": a source or a source's mapfile; give another file";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return "--log " + path + ": not a regular file";
    return {};
}

// The start time is taken here, so "started" is when the CaseLog was constructed.
CaseLog::CaseLog(std::string program, std::string commandLine)
    : m_program(std::move(program)), m_command(std::move(commandLine)), m_started(std::time(nullptr))
{}

void CaseLog::TakeSources(const EvaContext& ctx)
{
    // The identities are rebuilt on every call. m_unreadable is only resized, so ranges added by
    // earlier calls are kept and new ones are merged in.
    m_sources = Json::array();
    m_unreadable.resize(ctx.sources.size());
    for (size_t i = 0; i < ctx.sources.size(); ++i) {
        // Members may be fewer than sources; such a source is logged with size 0 and adds no
        // ranges.
        const MemberDisk* m = i < ctx.members.size() ? ctx.members[i].get() : nullptr;
        m_sources.push_back(SourceIdentityJson(ctx.sources[i].path, m ? m->Size() : 0));
        m_unreadable[i].first = ctx.sources[i].path;
        // A job starts the sources' tallies afresh: what the run met before
        // it stays.
        if (m && m->io)
            m_unreadable[i].second.Add(m->io->Tally().Snapshot().unreadable);
    }
}

void CaseLog::TakeAnalysis(const EvaContext& ctx)
{
    // Forecasts are asked for only when nothing waits and the LUN list is not empty; otherwise
    // AnalysisJson gets no context and every forecast is null or partial.
    const bool complete = ctx.waiting.empty() && !ctx.lunList.empty();
    m_analysis = AnalysisJson(Summarize(ctx), complete ? &ctx : nullptr);
    // Set after AnalysisJson, so "waiting" is the analysis object's last key.
    m_analysis["waiting"] = ctx.waiting;
    TakeSources(ctx);
}

// Unreadable ranges are flattened to one entry per range, each carrying its source's path.
// "hashes" is an empty object unless the caller filled it.
std::string CaseLog::Line(int status) const
{
    Json j;
    j["tool"] = m_program;
    j["version"] = Version();
    j["command"] = NarrowToUtf8(m_command);
    j["started"] = IsoTime(m_started);
    j["ended"] = IsoTime(std::time(nullptr));
    j["sources"] = m_sources;
    j["analysis"] = m_analysis;
    j["unreadable"] = Json::array();
    for (const auto& [source, ranges] : m_unreadable)
        for (const JFileHandle::Extent& e : ranges)
            j["unreadable"].push_back({{"source", NarrowToUtf8(source)}, {"offset", e.offset}, {"length", e.length}});
    j["result"] = result;
    j["status"] = status;
    j["hashes"] = hashes;
    // dump(-1) gives one line with no indentation, and the replace handler substitutes invalid
    // UTF-8 instead of throwing. The newline ends the run's line.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool CaseLog::Append(const std::string& path, int status, std::string& error) const
{
    const std::string line = Line(status);
    // O_APPEND puts each write at the current end of the file. O_NOFOLLOW makes open fail when the
    // last path component is a symlink. A new file gets mode 0644, less the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = "cannot open the case log " + path + ": " + corvane::ErrnoText(errno);
        return false;
    }
    // One write: lines of runs that end together do not interleave.
    const ssize_t n = ::write(fd, line.data(), line.size());
    // errno is saved before close, which may change it.
    const int err = errno;
    ::close(fd);
    // A write shorter than the line also counts as failure, reported as "short write".
    if (n != static_cast<ssize_t>(line.size())) {
        error = "cannot write the case log " + path + ": " + (n < 0 ? corvane::ErrnoText(err) : "short write");
        return false;
    }
    return true;
}

} // namespace corvane
