/*
 * Decides where an export starts, from a map already read and from facts about the target.
 * PlanResume starts afresh when there is no map. It refuses a file that does not parse and a
 * stream with a map, and it rewrites the map on restart. Otherwise it checks that the map belongs
 * to this export (domain, identity note, exclusions) and that the target still holds what the map
 * says (existence, device and inode, storage, length, samples). Continue then marks everything
 * from the first stripe not done as '?' and gathers the --retry-bad runs. A refusal comes back as
 * a plan with only its refusal set.
 */
#include "jobs/ResumePlan.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

namespace corvane {

namespace {

uint64_t Covered(const ResumeInput& in)
{
    // Widened first, so stripes times kRunSize is computed in 64 bits.
    return static_cast<uint64_t>(in.stripes) * kRunSize;
}

// A new map: every stripe still to do; what no stripe record covers cannot
// be recovered from the metadata, so it is '-' from the start.
ResumePlan Fresh(const ResumeInput& in)
{
    ResumePlan plan;
    plan.map = RescueMap(in.domain);
    // Relies on domain being at least Covered, as LunDomain's max gives. When the two are equal,
    // the '-' span is empty.
    plan.map.Mark(Covered(in), in.domain - Covered(in), '-');
    return plan;
}

// Map, firstStripe and notes stay default; callers look at refusal first.
ResumePlan Refused(Refusal why)
{
    ResumePlan plan;
    plan.refusal = std::move(why);
    return plan;
}

std::string Plural(uint64_t n, const char* what)
{
    // For example, 1 gives "1 stripe", 0 gives "0 stripes" and 3 gives "3 stripes".
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string SetText(const std::vector<std::string>& names)
{
    if (names.empty())
        return "none";
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

// What was rebuilt from parity must stay so: a map made with other
// sources excluded describes other bytes.
Refusal SameExclusions(const ResumeInput& in, const RescueMap& old)
{
    const std::vector<std::string> noted = NotedExclusions(old.notes);
    const std::vector<std::string>& now = in.identity.excluded;
    // Each noted name is tried unescaped and as written, so either spelling matches. sameSource
    // decides when set; otherwise the text must be equal.
    const auto same = [&](const std::string& written, const std::string& source) {
        // Escaped by this version, as it was by earlier ones.
        for (const std::string& w : {UnescapeNoteText(written), written})
            if (in.sameSource ? in.sameSource(w, source) : w == source)
                return true;
        return false;
    };
    // The counts must be equal, and each current exclusion must match some noted one, in any
    // order.
    bool match = noted.size() == now.size();
    for (size_t i = 0; match && i < now.size(); ++i)
        match = std::any_of(noted.begin(), noted.end(), [&](const std::string& w) { return same(w, now[i]); });
    if (match)
        return {};
    std::vector<std::string> shown;
    for (const std::string& w : noted)
        shown.push_back(UnescapeNoteText(w));
    return Refuse(RefusalKind::OtherExport, in.mapPath + " was written with other sources excluded: then " +
                                                SetText(shown) + ", now " + SetText(now) +
                                                "; continue with the same --exclude set");
}

// Whether old describes this export: the same domain, and the same LUN at
// the same offset when it carries our note.
Refusal SameExport(const ResumeInput& in, const RescueMap& old, const std::string* note)
{
    // The domain is checked even without a note; it is the only test a map without our note has to
    // pass.
    if (old.Size() != in.domain)
        return Refuse(RefusalKind::OtherExport, in.mapPath + " belongs to another export: its domain is " +
                                                    std::to_string(old.Size()) + " bytes, LUN " + in.identity.name +
                                                    " has " + std::to_string(in.domain));
    const std::string head = in.identity.Head();
    // With no note, PlanResume adds a message saying the map was taken on its domain alone.
    if (!note)
        return {};
    const std::optional<NotedExport> noted = ParseIdentityNote(*note);
    // A note that does not parse is refused like one that names another export.
    if (!noted || noted->head != head)
        return Refuse(RefusalKind::OtherExport,
                      in.mapPath + " belongs to another export (" + *note + "); this one is " + head);
    return SameExclusions(in, old);
}

// The LUN bytes the map calls done that lie on the target: up to the end of
// the last '+' or '-' span.
uint64_t DoneEnd(const RescueMap& old, uint64_t covered)
{
    uint64_t end = 0;
    // Takes the last '+' or '-' span in Spans order, clipped to covered. For example, '+' [0,4M),
    // '?' [4M,8M), '-' [8M,9M) with covered 16M give 9M. Spans starting at or past covered are
    // ignored.
    for (const MapSpan& sp : old.Spans())
        if ((sp.status == '+' || sp.status == '-') && sp.pos < covered)
            end = std::min(sp.pos + sp.size, covered);
    return end;
}

// The blocks read back at the map's last checkpoint must read the same.
Refusal SameSamples(const ResumeInput& in, const RescueMap& old)
{
    // With no reader set, samples are not checked.
    if (!in.readSample)
        return {};
    for (const TargetSample& s : NotedSamples(old.notes)) {
        // The first sample that reads differently, or not at all, refuses; the rest are not read.
        const std::optional<uint64_t> now = in.readSample(s.at);
        if (now && *now == s.sum)
            continue;
        return Refuse(RefusalKind::TargetChanged,
                      "the target " + in.target + " does not hold what " + in.mapPath +
                          " says was written there: " + "the 4 KiB at LUN byte " + std::to_string(s.at) +
                          (now ? " read otherwise than at the last checkpoint" : " cannot be read back") +
                          " (overwritten, or another disk or file under the same name)");
    }
    return {};
}

// Whether the target still holds what the map says is on it.
Refusal SameTarget(const ResumeInput& in, const RescueMap& old, const std::string* note)
{
    // With nothing marked done there is nothing on the target to protect, so any target is
    // accepted.
    const uint64_t done = DoneEnd(old, Covered(in));
    if (done == 0)
        return {};
    const TargetFacts& t = in.facts;
    if (!t.exists)
        return Refuse(RefusalKind::TargetChanged, "the target " + in.target + " does not exist, but " + in.mapPath +
                                                      " marks " + std::to_string(done) +
                                                      " bytes of it done; restore it");
    const std::optional<NotedExport> noted = note ? ParseIdentityNote(*note) : std::nullopt;
    // Device and inode are compared only when a parsable note exists.
    if (noted && (noted->dev != t.dev || noted->ino != t.ino))
        return Refuse(RefusalKind::TargetChanged,
                      in.target + " is not the target " + in.mapPath + " was written for (" + noted->path +
                          ", device " + std::to_string(noted->dev) + " inode " + std::to_string(noted->ino) +
                          "): it was replaced or is another file");
    const std::string storage = NotedStorage(old.notes);
    // Compared only when the map noted a storage identity.
    if (!storage.empty() && storage != t.storage)
        return Refuse(RefusalKind::TargetChanged, in.target + " is not the target " + in.mapPath +
                                                      " was written for: that was " + storage + ", this is " +
                                                      (t.storage.empty() ? std::string("unknown") : t.storage) +
                                                      " (the same name and inode, another file or disk)");
    // Done bytes sit at the export offset on the target. For example, offset 1 MiB and done 9 MiB
    // need a file of at least 10 MiB. Only regular files are checked.
    const uint64_t end = in.identity.offset + done;
    if (t.regular && t.size < end)
        return Refuse(RefusalKind::TargetChanged, "the target " + in.target + " holds " + std::to_string(t.size) +
                                                      " bytes, but " + in.mapPath + " marks it done up to byte " +
                                                      std::to_string(end) + " (truncated?)");
    return SameSamples(in, old);
}

// The runs of stripes before the resume point that hold '-' bytes.
std::vector<StripeRun> RetryRuns(const RescueMap& map, uint32_t before)
{
    // Each '-' span below limit becomes the stripes it touches: the start rounded down, the
    // clipped end rounded up. With run size R, [1.5R, 2.2R) gives [1,3). A following span at
    // [2.5R, 3R) gives [2,3), which merges since 3 >= 2. Adjacent runs (end == first) merge too.
    const uint64_t limit = static_cast<uint64_t>(before) * kRunSize;
    std::vector<StripeRun> runs;
    for (const MapSpan& sp : map.Spans()) {
        if (sp.status != '-' || sp.pos >= limit)
            continue;
        const auto a = static_cast<uint32_t>(sp.pos / kRunSize);
        const auto b = static_cast<uint32_t>((std::min(sp.pos + sp.size, limit) + kRunSize - 1) / kRunSize);
        if (!runs.empty() && runs.back().end >= a)
            runs.back().end = std::max(runs.back().end, b);
        else
            runs.push_back({a, b});
    }
    return runs;
}

// Continues old: from its first byte not done, everything is done again.
ResumePlan Continue(const ResumeInput& in, RescueMap old)
{
    ResumePlan plan;
    const uint64_t covered = Covered(in);
    plan.map = std::move(old);
    // A stripe only partly done restarts at its start. If the first byte not done is at 2.5R, the
    // stripe is 2 and from is 2R.
    plan.firstStripe = static_cast<uint32_t>(std::min(plan.map.FirstNotDone(), covered) / kRunSize);
    const uint64_t from = static_cast<uint64_t>(plan.firstStripe) * kRunSize;
    // From there to covered everything becomes '?', including later '+' or '-'. Bytes past covered
    // keep their '-'.
    plan.map.Mark(from, covered - from, '?');
    // firstStripe equal to stripes means no stripe is left; only --retry-bad still reads anything.
    if (plan.firstStripe == in.stripes)
        plan.notes.push_back(in.mapPath + " marks every stripe done" +
                             (in.retryBad ? std::string() : "; nothing is exported"));
    else if (plan.firstStripe > 0)
        plan.notes.push_back("continuing from " + in.mapPath + " at stripe " + std::to_string(plan.firstStripe) +
                             " of " + std::to_string(in.stripes));
    if (in.retryBad) {
        plan.retry = RetryRuns(plan.map, plan.firstStripe);
        for (const StripeRun& r : plan.retry)
            plan.retriedStripes += r.end - r.first;
        plan.notes.push_back("--retry-bad: " + Plural(plan.retriedStripes, "stripe") + " with lost bytes read again");
    }
    return plan;
}

} // namespace

ResumePlan PlanResume(const ResumeInput& in)
{
    // No map path or no file: a fresh start. The note is only worth giving when continuing was
    // asked.
    if (in.mapPath.empty() || !in.map.exists) {
        ResumePlan plan = Fresh(in);
        if (!in.mapPath.empty() && in.resume)
            plan.notes.push_back("no mapfile " + in.mapPath + " yet: starting at the first stripe");
        return plan;
    }
    RescueMap old;
    std::string error = in.map.error;
    // A read error recorded by ReadMapFile counts as not a mapfile, just like a parse error.
    if (!error.empty() || !RescueMap::Parse(in.map.text, old, error))
        return Refused(Refuse(RefusalKind::NotAMapfile,
                              in.mapPath + " exists and is not a mapfile (" + error + "); it is left alone"));
    // A stream with restart passes, since a fresh map needs nothing from before.
    if (in.stream && !in.restart)
        return Refused(Refuse(RefusalKind::StreamCannotContinue,
                              in.mapPath + " exists, but an export to standard output cannot continue from a map "
                                           "(what was streamed before is gone)"));
    // Restart comes after parsing, so a file that is not a mapfile is refused even with --restart
    // and is never rewritten.
    if (in.restart) {
        ResumePlan plan = Fresh(in);
        plan.notes.push_back("--restart: " + in.mapPath + " is rewritten, the export starts at stripe 0");
        return plan;
    }
    const std::string* note = FindIdentityNote(old.notes);
    // The export is checked before the target, so target messages only concern a map of this
    // export.
    if (Refusal r = SameExport(in, old, note); r)
        return Refused(std::move(r));
    if (Refusal r = SameTarget(in, old, note); r)
        return Refused(std::move(r));
    std::vector<std::string> foreign;
    if (!note)
        foreign.push_back(in.mapPath + " carries no note of this program (rewritten by ddrescuelog?); taken as this "
                                       "export's map since its domain is the LUN's");
    ResumePlan plan = Continue(in, std::move(old));
    // The foreign-map message goes ahead of Continue's own notes.
    plan.notes.insert(plan.notes.begin(), foreign.begin(), foreign.end());
    return plan;
}

MapOnDisk ReadMapFile(const std::string& path)
{
    MapOnDisk map;
    struct stat st {};
    // Only ENOENT counts as absent. Any other lstat failure, or a symlink whose target is gone,
    // counts as existing, and the read reports the error.
    if (path.empty() || (::lstat(path.c_str(), &st) != 0 && errno == ENOENT))
        return map;
    map.exists = true;
    JFileHandle::FileId id;
    // id is set only when the read succeeded.
    if (JFileHandle::ReadRegularFile(path, map.text, map.error, &id))
        map.id = id;
    return map;
}

bool ReadRescueMap(const std::string& path, RescueMap& map, std::string& error)
{
    std::string text;
    // A load failure returns before parsing, with LoadFile's error.
    return LoadFile(path, text, error) && RescueMap::Parse(text, map, error);
}

} // namespace corvane
