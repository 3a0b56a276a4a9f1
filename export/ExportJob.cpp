/*
 * Wraps ExportLun in a resumable job tied to a rescue mapfile. Prepare checks the settings and the
 * map path, reads any existing map, decides the first stripe to export and which damaged stripes
 * to read again, then opens the target. Run needs what Prepare set up: m_target, m_map,
 * m_firstStripe and m_retry. It saves the map once, runs one ExportLun pass per retry range and a
 * last pass over the rest, and saves the map at each checkpoint. It then trims or extends the
 * target, records the hash and saves the parity map. An identity note in the map ties it to one
 * LUN layout, start offset and target device and inode.
 */
#include "export/ExportJob.h"

#include "engine/Errors.h"
#include "engine/Exclude.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace corvane {

namespace {

// Names the stripe records, so a map of another LUN that happens to share
// group, id and length (another disk group) is not taken for this one.
std::string LayoutDigest(const LunEntry& lun)
{
    // Each raw byte of every stripe record, in record order, is XORed into h and then multiplied.
    // A change to any record byte or to the order of the records changes the digest, barring a
    // collision.
    uint64_t h = 14695981039346656037ull;
    for (const LayoutRecord& r : lun.stripeRecords)
        for (uint8_t b : r.raw) {
            h ^= b;
            h *= 1099511628211ull;
        }
    // 16 hex digits plus the terminating NUL fit in 24 bytes.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016" PRIx64, h);
    return buf;
}

// The identity without its target part. On resume it is compared with the noted head, so a
// different group, id, stripe count, layout digest or start offset makes the old map refused.
std::string Head(const LunEntry& lun, uint64_t startOffset)
{
    return "corvane lun " + std::to_string(lun.group) + ":" + std::to_string(lun.id) + " stripes " +
           std::to_string(lun.stripeRecords.size()) + " layout " + LayoutDigest(lun) + " offset " +
           std::to_string(startOffset);
}

struct NotedTarget {
    bool found = false;
    std::string head; // everything before " target "
    unsigned long long dev = 0, ino = 0;
    std::string path;
};

// "... target dev D ino I path P"
NotedTarget ParseIdentity(const std::string& note)
{
    NotedTarget t;
    // 12 is the length of both "corvane lun " and " target dev ", which is why at + 12 lands on
    // the device number.
    const size_t at = note.find(" target dev ");
    if (note.compare(0, 12, "corvane lun ") != 0 || at == std::string::npos)
        return t;
    t.head = note.substr(0, at);
    std::istringstream in(note.substr(at + 12));
    std::string ino, path;
    if (!(in >> t.dev >> ino >> t.ino >> path) || ino != "ino" || path != "path")
        return t;
    // The rest of the line is the path, so a path with spaces survives; only the single separating
    // space is dropped.
    std::getline(in, t.path);
    if (!t.path.empty() && t.path[0] == ' ')
        t.path.erase(0, 1);
    t.found = true;
    return t;
}

const std::string* IdentityNote(const RescueMap& map)
{
    // The first note with this prefix wins. The job's own excluded and hash notes start with
    // "corvane excluded" or "corvane <hash>", so they never match.
    for (const std::string& n : map.notes)
        if (n.compare(0, 12, "corvane lun ") == 0)
            return &n;
    return nullptr;
}

// Whether two paths name one file: by device and inode when both exist,
// else by their absolute, normalised spelling (a file still to be made).
bool SamePath(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    const bool ea = ::stat(a.c_str(), &sa) == 0, eb = ::stat(b.c_str(), &sb) == 0;
    if (ea && eb)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    // Exactly one of the two exists: they cannot be one file.
    if (ea != eb)
        return false;
    // Neither exists: if canonicalising either path fails, they count as different.
    std::error_code e1, e2;
    const auto ca = std::filesystem::weakly_canonical(a, e1), cb = std::filesystem::weakly_canonical(b, e2);
    return !e1 && !e2 && ca == cb;
}

// Plural(1, "stripe") gives "1 stripe"; Plural(3, "stripe") gives "3 stripes".
std::string Plural(uint64_t n, const char* what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

} // namespace

std::string ExportIdentity(const LunEntry& lun, uint64_t startOffset, const std::string& target)
{
    struct stat st {};
    // A target that cannot be stat'ed is noted with device 0 and inode 0.
    if (::stat(target.c_str(), &st) != 0)
        st = {};
    return ExportIdentity(lun, startOffset, st, target);
}

std::string ExportIdentity(const LunEntry& lun, uint64_t startOffset, const struct stat& target,
                           const std::string& targetPath)
{
    // Produces exactly the form ParseIdentity reads back.
    return Head(lun, startOffset) + " target dev " + std::to_string(static_cast<unsigned long long>(target.st_dev)) +
           " ino " + std::to_string(static_cast<unsigned long long>(target.st_ino)) + " path " + targetPath;
}

ExportJob::ExportJob(EvaContext& ctx, const LunEntry& lun, ExportJobSettings settings)
    : m_ctx(ctx), m_lun(lun), m_settings(std::move(settings)), m_map(lun.CoveredBytes())
{
}

// Returns false so a check can end with return Refuse(...); status 64 is used for bad settings and
// 66 for an unreadable map.
bool ExportJob::Refuse(int status, std::string message)
{
    m_result.status = status;
    m_result.message = std::move(message);
    return false;
}

bool ExportJob::CheckMapPath()
{
    const ExportJobSettings& s = m_settings;
    const std::string& map = s.mapPath;
    const size_t slash = map.rfind('/');
    // "map" gives ".", "/map" gives "/", and "a/b/map" gives "a/b".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : map.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return Refuse(64, "cannot keep the mapfile " + map + ": the directory " + dir + " does not exist");
    if (::stat(map.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return Refuse(64, "the mapfile " + map + " is not a regular file");
    // When streaming there is no target path, so the map is compared with whatever file standard
    // output is connected to, by device and inode.
    if (Stream()) {
        struct stat out {}, m {};
        if (::fstat(STDOUT_FILENO, &out) == 0 && ::stat(map.c_str(), &m) == 0 && out.st_dev == m.st_dev &&
            out.st_ino == m.st_ino)
            return Refuse(64, "the mapfile " + map + " is where standard output goes: saving the map would "
                              "replace the export");
    } else if (SamePath(map, s.target)) {
        return Refuse(64, "the mapfile " + map + " is the target " + s.target +
                              ": saving the map would replace the export");
    }
    // Saving the map over a source, or over a source's imaging map, would destroy input the export
    // reads from.
    for (const SourceEntry& e : m_ctx.sources) {
        if (SamePath(map, e.path))
            return Refuse(64, "the mapfile " + map + " is the source " + e.path);
        if (!e.mapfile.empty() && SamePath(map, e.mapfile))
            return Refuse(64, "the mapfile " + map + " is the imaging map of the source " + e.path);
    }
    return true;
}

bool ExportJob::Prepare()
{
    const ExportJobSettings& s = m_settings;
    const uint64_t covered = m_lun.CoveredBytes();
    const uint64_t declared = m_lun.DeclaredBytes();
    // The part of the declared capacity that no stripe record covers cannot
    // be recovered from the metadata: '-' from the start.
    const uint64_t domain = std::max(covered, declared == UINT64_MAX ? covered : declared);
    const uint32_t count = static_cast<uint32_t>(m_lun.stripeRecords.size());
    // Every field is reset, so Prepare can be called again on the same job.
    m_result = {};
    m_result.uncoveredBytes = domain - covered;
    m_result.hashAlgorithm = s.hash;
    m_result.excluded = ExcludedSources(m_ctx);
    m_map = RescueMap(domain);
    m_map.Mark(covered, domain - covered, '-');
    m_firstStripe = 0;
    m_retry.clear();

    if (!s.hash.empty() && !KnownHash(s.hash))
        return Refuse(64, "unknown hash " + s.hash + " (sha256, md5 or sha1)");
    if (Stream()) {
        // A pipe is written once, in order, from the LUN's first byte.
        if (s.startOffset != 0)
            return Refuse(64, "standard output cannot seek: an offset (--offset-sectors) needs a file or device");
        if (s.sparse)
            return Refuse(64, "--sparse is for image files; standard output cannot hold holes");
        if (s.retryBad)
            return Refuse(64, "--retry-bad writes stripes again in place; standard output is written once, in order");
    }
    // Said before anything is opened or read.
    if (const std::string loss = ExclusionLoss(m_ctx, m_lun.stripeRecords); !loss.empty())
        return Refuse(64, "LUN " + std::to_string(m_lun.group) + ":" + std::to_string(m_lun.id) + ": " + loss);
    struct stat tst {};
    // tst is filled only for an existing file target; its device, inode and size are checked
    // against the old map further down.
    const bool targetExists = !Stream() && ::stat(s.target.c_str(), &tst) == 0;
    // This is checked again after opening, because the target may only exist once OpenExportTarget
    // has run.
    if (s.sparse && targetExists && S_ISBLK(tst.st_mode))
        return Refuse(64, "--sparse is for image files; " + s.target + " is a block device");

    if (!s.mapPath.empty()) {
        if (!CheckMapPath())
            return false;
        struct stat mst {};
        if (::stat(s.mapPath.c_str(), &mst) == 0) {
            std::string text, error;
            RescueMap old;
            // An unreadable or unparsable file fails with 66 and is never overwritten.
            if (!LoadFile(s.mapPath, text, error) || !RescueMap::Parse(text, old, error))
                return Refuse(66, s.mapPath + " exists and is not a mapfile (" + error + "); it is left alone");
            const std::string again = "; give --restart to start over and rewrite it";
            if (Stream() && !s.restart)
                return Refuse(64, s.mapPath + " exists, but an export to standard output cannot continue from a "
                                  "map (what was streamed before is gone)" + again + ", or name another map");
            if (s.restart) {
                m_result.notes.push_back("--restart: " + s.mapPath + " is rewritten, the export starts at stripe 0");
            } else {
                if (old.Size() != domain)
                    return Refuse(64, s.mapPath + " belongs to another export: its domain is " +
                                          std::to_string(old.Size()) + " bytes, LUN " + std::to_string(m_lun.group) +
                                          ":" + std::to_string(m_lun.id) + " has " + std::to_string(domain) + again);
                const std::string* note = IdentityNote(old);
                const NotedTarget noted = note ? ParseIdentity(*note) : NotedTarget{};
                const std::string head = Head(m_lun, s.startOffset);
                // A note that cannot be parsed, or that names another layout or offset, refuses
                // the map. A map without any note is accepted on its domain alone.
                if (note && (!noted.found || noted.head != head))
                    return Refuse(64, s.mapPath + " belongs to another export (" + *note + "); this one is " + head +
                                          again);
                // Bytes the map calls done lie on the target up to here.
                uint64_t doneEnd = 0;
                // doneEnd becomes the end, capped at covered, of the last '+' or '-' span in
                // Spans() order that starts before covered.
                for (const MapSpan& sp : old.Spans())
                    if ((sp.status == '+' || sp.status == '-') && sp.pos < covered)
                        doneEnd = std::min(sp.pos + sp.size, covered);
                if (doneEnd > 0) {
                    if (!targetExists)
                        return Refuse(64, "the target " + s.target + " does not exist, but " + s.mapPath +
                                              " marks " + std::to_string(doneEnd) +
                                              " bytes of it done; restore it" + again);
                    // This is compared only when a note was parsed. A different device or inode
                    // means resuming would add stripes to a file that never held the earlier ones.
                    if (noted.found && (noted.dev != static_cast<unsigned long long>(tst.st_dev) ||
                                        noted.ino != static_cast<unsigned long long>(tst.st_ino)))
                        return Refuse(64, s.target + " is not the target " + s.mapPath + " was written for (" +
                                              noted.path + ", device " + std::to_string(noted.dev) + " inode " +
                                              std::to_string(noted.ino) + "): it was replaced or is another file" +
                                              again);
                    // Example: start offset 1 MiB and doneEnd 16 MiB need a file of at least 17
                    // MiB; a 10 MiB file is refused.
                    if (S_ISREG(tst.st_mode) && static_cast<uint64_t>(tst.st_size) < s.startOffset + doneEnd)
                        return Refuse(64, "the target " + s.target + " holds " + std::to_string(tst.st_size) +
                                              " bytes, but " + s.mapPath + " marks it done up to byte " +
                                              std::to_string(s.startOffset + doneEnd) + " (truncated?)" + again);
                }
                if (!note)
                    m_result.notes.push_back(s.mapPath +
                                             " carries no note of this program (rewritten by ddrescuelog?); taken "
                                             "as this export's map since its domain is the LUN's");
                m_map = old;
                const uint64_t next = std::min(m_map.FirstNotDone(), covered);
                // Resume rounds down to the stripe holding the first byte not done. A first undone
                // byte at 2.5 × kRunSize gives stripe 2.
                m_firstStripe = static_cast<uint32_t>(next / kRunSize);
                // Everything from the resume point on is done again.
                m_map.Mark(static_cast<uint64_t>(m_firstStripe) * kRunSize,
                           covered - static_cast<uint64_t>(m_firstStripe) * kRunSize, '?');
                m_result.resumed = m_firstStripe > 0;
                if (m_firstStripe == count)
                    m_result.notes.push_back(s.mapPath + " marks every stripe done" +
                                             (s.retryBad ? std::string() : "; nothing is exported"));
                else if (m_firstStripe > 0)
                    m_result.notes.push_back("continuing from " + s.mapPath + " at stripe " +
                                             std::to_string(m_firstStripe) + " of " + std::to_string(count));
                if (s.retryBad) {
                    // Lost spans at or past the resume point are skipped, since the last pass
                    // exports them anyway.
                    const uint64_t limit = static_cast<uint64_t>(m_firstStripe) * kRunSize;
                    for (const MapSpan& sp : m_map.Spans()) {
                        if (sp.status != '-' || sp.pos >= limit)
                            continue;
                        const uint32_t a = static_cast<uint32_t>(sp.pos / kRunSize);
                        // Ends are rounded up to whole stripes. Spans at [1.2k, 1.5k) and [1.9k,
                        // 2.1k), with k = kRunSize, give [1, 2) and then [1, 3), which merge
                        // because 2 >= 1.
                        const uint32_t b =
                            static_cast<uint32_t>((std::min(sp.pos + sp.size, limit) + kRunSize - 1) / kRunSize);
                        if (!m_retry.empty() && m_retry.back().second >= a)
                            m_retry.back().second = std::max(m_retry.back().second, b);
                        else
                            m_retry.emplace_back(a, b);
                    }
                    uint32_t n = 0;
                    for (const auto& [a, b] : m_retry)
                        n += b - a;
                    m_result.retriedStripes = n;
                    m_result.notes.push_back("--retry-bad: " + Plural(n, "stripe") + " with lost bytes read again");
                }
            }
        } else if (s.resume) {
            m_result.notes.push_back("no mapfile " + s.mapPath + " yet: starting at the first stripe");
        }
    }
    // Any target from an earlier Prepare is dropped before a new one is opened. An open failure
    // records the EvaError's code through Fail.
    m_target.reset();
    try {
        if (Stream())
            m_target = OpenExportStream(m_ctx, STDOUT_FILENO, "standard output");
        else
            m_target = OpenExportTarget(m_ctx, s.target, s.startOffset, covered);
    } catch (const EvaError& e) {
        Fail(e);
        return false;
    }
    struct stat opened {};
    // opened stays zeroed when there is no handle or fstat fails; the identity then notes device 0
    // and inode 0.
    if (m_target->Io().Handle() >= 0 && ::fstat(m_target->Io().Handle(), &opened) == 0) {
        if (s.sparse && S_ISBLK(opened.st_mode)) {
            m_target.reset();
            return Refuse(64, "--sparse is for image files; " + s.target + " is a block device");
        }
    }
    m_target->SetSparse(s.sparse);
    if (!s.mapPath.empty()) {
        // The notes are rebuilt on every run. The absolute path keeps the note readable when a
        // later run starts in another directory; the match itself goes by device and inode.
        m_map.notes = {ExportIdentity(m_lun, s.startOffset, opened, Stream() ? s.target : std::filesystem::absolute(s.target).string())};
        for (const std::string& x : m_result.excluded)
            m_map.notes.push_back("corvane excluded " + x + " (treated as missing: rebuilt from parity)");
    }
    if (s.verifyParity) {
        // A continued run keeps what the earlier runs found.
        m_inconsistent = RescueMap(m_lun.CoveredBytes());
        RescueMap old;
        std::string text, error;
        // Earlier findings are kept only when resuming and the saved .inconsistent map parses with
        // the LUN's covered size; otherwise the check starts from an empty map.
        if (m_firstStripe > 0 && !s.mapPath.empty() && LoadFile(s.mapPath + ".inconsistent", text, error) &&
            RescueMap::Parse(text, old, error) && old.Size() == m_lun.CoveredBytes())
            m_inconsistent = old;
    }
    // Progress total: the stripes from the resume point to the end plus every retried stripe, in
    // bytes.
    uint64_t toWrite = static_cast<uint64_t>(count - m_firstStripe) * kRunSize;
    for (const auto& [a, b] : m_retry)
        toWrite += static_cast<uint64_t>(b - a) * kRunSize;
    m_toWrite = toWrite;
    m_writtenBytes.store(0);
    return true;
}

void ExportJob::Fail(const EvaError& e)
{
    m_result.status = e.code();
    m_result.text = MessageText(e.what());
    m_result.reason = e.reason();
    // Example: text "write failed" with reason "disk full" gives "write failed (disk full)".
    m_result.message = m_result.text + (m_result.reason.empty() ? "" : " (" + m_result.reason + ")");
}

void ExportJob::SaveMap(const ExportReport& r)
{
    if (m_settings.mapPath.empty())
        return;
    // Marks what the report says is on stable storage, then replaces the file atomically.
    ApplyReport(m_map, r);
    std::string error;
    // Only the first failed save adds a warning; later failures pass silently, and the file on
    // disk stays the last good one.
    if (!SaveFileAtomically(m_settings.mapPath, m_map.Render(m_settings.commandLine, m_settings.program), error) &&
        !m_mapWarned) {
        m_mapWarned = true;
        m_result.warnings.push_back(error + "; the mapfile on disk is the previous one");
    }
}

void ExportJob::SaveInconsistent()
{
    if (!m_settings.verifyParity || m_settings.mapPath.empty())
        return;
    const std::string path = m_settings.mapPath + ".inconsistent";
    std::string error;
    // The path is reported only when the save succeeded.
    if (SaveFileAtomically(path, m_inconsistent.Render(m_settings.commandLine, m_settings.program), error))
        m_result.inconsistentMap = path;
    else
        m_result.warnings.push_back(error);
}

namespace {

// Only counts, zero ranges, the stop flag and parity are summed. Run sets firstStripe, written and
// stripes itself from the last pass.
void AddUp(ExportReport& sum, const ExportReport& r)
{
    sum.complete += r.complete;
    sum.rebuilt += r.rebuilt;
    sum.damaged += r.damaged;
    sum.zeroFilledSegments += r.zeroFilledSegments;
    sum.bytesRead += r.bytesRead;
    sum.bytesRebuilt += r.bytesRebuilt;
    sum.bytesLost += r.bytesLost;
    MergeRanges(sum.zeroRanges, r.zeroRanges);
    sum.cancelled = sum.cancelled || r.cancelled;
    AddParity(sum.parity, r.parity);
}

} // namespace

const ExportJobResult& ExportJob::Run()
{
    const ExportJobSettings& s = m_settings;
    const auto began = std::chrono::steady_clock::now();
    const uint32_t count = static_cast<uint32_t>(m_lun.stripeRecords.size());
    {
        // Written before the first stripe, so an interrupted run always has a map.
        ExportReport none;
        none.stripes = count;
        none.firstStripe = m_firstStripe;
        SaveMap(none);
    }
    // The stripes to retry first, then the rest of the LUN.
    std::vector<std::pair<uint32_t, uint32_t>> passes = m_retry;
    // The last pass always covers m_firstStripe up to the final record, even when it is empty.
    passes.emplace_back(m_firstStripe, count);

    std::unique_ptr<StripeHasher> hasher;
    std::string digest, hashError;

    m_result.started = true;
    m_result.total.stripes = count;
    uint64_t before = 0; // stripes written by earlier passes
    for (size_t i = 0; i < passes.size(); ++i) {
        // Plain copies, not a structured binding (clang 14 cannot capture one).
        const uint32_t first = passes[i].first, end = passes[i].second;
        const bool last = i + 1 == passes.size();
        std::vector<LayoutRecord> prefix;
        if (!last)
            prefix.assign(m_lun.stripeRecords.begin(), m_lun.stripeRecords.begin() + end);
        const std::vector<LayoutRecord>& records = last ? m_lun.stripeRecords : prefix;
        if (last && !s.hash.empty()) {
            // Every byte before this pass is final now: those are read back
            // from the target, the rest is hashed as it is written.
            const int fd =
                !m_target || m_target->kind() == ExportTarget::Kind::Stream ? -1 : m_target->Io().Handle();
            hasher = std::make_unique<StripeHasher>(s.hash, fd, s.startOffset, m_lun.CoveredBytes(),
                                                    static_cast<uint64_t>(first) * kRunSize);
            // If the hasher fails to start, no hash is computed; a finished run then reports
            // hashError as a warning.
            if (!hasher->Start(hashError))
                hasher.reset();
        }
        ExportControl control;
        control.target = m_target.get();
        control.stop = s.stop;
        control.firstStripe = first;
        control.console = s.console;
        // A checkpoint syncs the target so the map never claims more than
        // is on it; with no map there is nothing to keep in step, and the
        // one sync at the end is enough.
        if (!s.mapPath.empty())
            control.checkpoint = [this](const ExportReport& r) { SaveMap(r); };
        control.checkpointInterval = s.checkpointInterval;
        control.hasher = last ? hasher.get() : nullptr;
        // before is captured by value when the pass begins. If the retry passes wrote 2 stripes
        // and this pass has written 3, progress is 5 × kRunSize bytes.
        control.onWritten = [this, before, &s](uint32_t written) {
            m_writtenBytes.store((before + written) * kRunSize, std::memory_order_relaxed);
            if (s.onWritten)
                s.onWritten(written);
        };
        // ExportLun fills this report even when it throws, so after a caught error m_result.report
        // still holds the stripes written.
        control.report = &m_result.report;
        control.verifyParity = s.verifyParity;
        try {
            m_result.report = ExportLun(m_ctx, records, s.startOffset, s.progress, s.user, control);
        } catch (const EvaError& e) {
            Fail(e);
        }
        AddUp(m_result.total, m_result.report);
        if (s.verifyParity) {
            // The pass's checked stripes: '+', and '-' where parity disagrees.
            ExportReport checked = m_result.report;
            // The stripes this pass checked become '+', and their inconsistent ranges '-', in the
            // parity map.
            checked.zeroRanges = checked.parity.inconsistentRanges;
            ApplyReport(m_inconsistent, checked);
        }
        before += m_result.report.written;
        // An error or a stop ends the job; no later pass runs.
        if (m_result.status != 0 || m_result.report.cancelled)
            break;
    }
    m_result.total.firstStripe = m_result.report.firstStripe;
    m_result.total.written = m_result.report.written;
    m_result.total.stripes = count;
    // stripes == count rules out a retry pass, whose report covers only a prefix of the records.
    // So finished means the final full pass reached its end without error or stop.
    const bool finished = m_result.status == 0 && !m_result.report.cancelled && m_result.report.Finished() &&
                          m_result.report.stripes == count;
    if (hasher)
        digest = hasher->Finish(hashError);

    if (finished) {
        struct stat info {};
        const bool stream = !m_target || m_target->kind() == ExportTarget::Kind::Stream;
        const int fd = stream ? -1 : m_target->Io().Handle();
        const uint64_t end = s.startOffset + m_lun.CoveredBytes();
        // Block devices and streams are never resized.
        if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
            // Only a regular file, and only a tail beyond the LUN.
            if (s.truncateWhenFinished && static_cast<uint64_t>(info.st_size) > end &&
                ::ftruncate(fd, static_cast<off_t>(end)) != 0)
                Fail(EvaError(kWriteFailed, s.target + ": cannot cut it to the LUN's length: " + std::strerror(errno)));
            // Zero blocks left as holes at the end still belong to the image.
            if (s.sparse && static_cast<uint64_t>(info.st_size) < end && ::ftruncate(fd, static_cast<off_t>(end)) != 0)
                m_result.warnings.push_back("cannot extend " + s.target + " to the LUN's length: " +
                                            std::strerror(errno));
        }
        if (!s.hash.empty()) {
            m_result.hash = digest;
            if (digest.empty())
                m_result.warnings.push_back("the " + s.hash + " of " + s.target + " could not be computed: " +
                                            hashError);
            else if (!s.mapPath.empty()) {
                // A digest of the same algorithm from an earlier run is replaced, not duplicated.
                std::erase_if(m_map.notes, [&](const std::string& n) { return n.rfind("corvane " + s.hash + " ", 0) == 0; });
                m_map.notes.push_back("corvane " + s.hash + " " + digest + " of the LUN's " +
                                      std::to_string(m_lun.CoveredBytes()) + " bytes on the target");
                // Saved again so the hash note reaches the file; reapplying the same report marks
                // nothing new.
                SaveMap(m_result.report);
            }
        }
    }
    // Saved also after an error or a stop, so the checks made so far are kept.
    SaveInconsistent();
    m_result.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // These totals come from the map, so they include what earlier runs recorded.
    m_result.mapRescued = m_map.Total('+');
    m_result.mapLost = m_map.Total('-');
    m_result.mapPending = m_map.Total('?');
    return m_result;
}

} // namespace corvane
