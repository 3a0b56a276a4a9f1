#include "jobs/ExportJob.h"
#include "disk/Error.h"

#include "disk/Drives.h"
#include "engine/Errors.h"
#include "engine/Exclude.h"
#include "export/StripeHash.h"
#include "jobs/CommandLine.h"
#include "jobs/Luns.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {

bool IsStandardOutput(const std::string& path)
{
    struct stat out {}, m {};
    return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat(path.c_str(), &m) == 0 && out.st_dev == m.st_dev &&
           out.st_ino == m.st_ino;
}

// The passes of one run (the stripes retried, then the rest) as one report.
void AddUp(ExportReport& sum, const ExportReport& r)
{
    for (uint32_t ExportReport::*count : {&ExportReport::complete, &ExportReport::rebuilt, &ExportReport::damaged})
        sum.*count += r.*count;
    for (uint64_t ExportReport::*bytes : {&ExportReport::zeroFilledSegments, &ExportReport::bytesRead,
                                          &ExportReport::bytesRebuilt, &ExportReport::bytesLost})
        sum.*bytes += r.*bytes;
    MergeRanges(sum.zeroRanges, r.zeroRanges);
    sum.cancelled = sum.cancelled || r.cancelled;
    AddParity(sum.parity, r.parity);
}

// The members of the map whose first block no longer reads, with why: a
// member that went away during the export leaves only rebuilt or lost
// stripes behind, which the counts alone do not tie to it.
std::vector<std::string> UnreadableMembers(const EvaContext& ctx)
{
    std::vector<const MemberDisk*> seen;
    std::vector<std::string> out;
    std::vector<char> block(4096);
    for (const auto& row : ctx.memberMap)
        for (const MemberDisk* m : row) {
            if (!m || !m->io || std::find(seen.begin(), seen.end(), m) != seen.end())
                continue;
            seen.push_back(m);
            uint64_t got = 0;
            errno = 0;
            if (!m->io->ReadAt(0, block.data(), static_cast<uint32_t>(block.size()), &got))
                out.push_back(m->source + ": " + corvane::ErrnoText(errno != 0 ? errno : EIO));
        }
    return out;
}

} // namespace

ExportJob::ExportJob(EvaContext& ctx, const LunEntry& lun, ExportJobSettings settings)
    : m_reading(ctx, JobMode::Reading), m_ctx(ctx), m_lun(lun), m_settings(std::move(settings)),
      m_map(lun.CoveredBytes())
{
}

ExportJob::~ExportJob() = default;

bool ExportJob::Refused(Refusal why)
{
    m_result.refusal = std::move(why);
    return false;
}

Refusal ExportJob::CheckMapPath() const
{
    const std::string& map = m_settings.mapPath;
    const size_t slash = map.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : map.substr(0, slash);
    const auto refuse = [](std::string why) { return Refuse(RefusalKind::MapUnusable, std::move(why)); };
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return refuse("cannot keep the mapfile " + map + ": the directory " + dir + " does not exist");
    if (::stat(map.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return refuse("the mapfile " + map + " is not a regular file");
    if (Stream() && IsStandardOutput(map))
        return refuse("the mapfile " + map + " is where standard output goes: saving the map would replace the export");
    if (!Stream() && SamePath(map, m_settings.target))
        return refuse("the mapfile " + map + " is the target " + m_settings.target +
                      ": saving the map would replace the export");
    if (const std::string source = SourceAt(m_ctx, map); !source.empty())
        return refuse("the mapfile " + map + " is " + source);
    return {};
}

// What is refused before anything is opened or read.
Refusal ExportJob::CheckRequest() const
{
    const ExportJobSettings& s = m_settings;
    const auto bad = [](std::string why) { return Refuse(RefusalKind::BadRequest, std::move(why)); };
    if (!s.hash.empty() && !KnownHash(s.hash))
        return bad("unknown hash " + s.hash + " (sha256, md5 or sha1)");
    // A pipe is written once, in order, from the LUN's first byte.
    if (Stream() && s.startOffset != 0)
        return bad("standard output cannot seek: an offset (--offset-sectors) needs a file or device");
    if (Stream() && s.sparse)
        return bad("--sparse is for image files; standard output cannot hold holes");
    if (Stream() && s.retryBad)
        return bad("--retry-bad writes stripes again in place; standard output is written once, in order");
    if (const std::string loss = ExclusionLoss(m_ctx, m_lun.stripeRecords); !loss.empty())
        return Refuse(RefusalKind::ExclusionLoss, "LUN " + LunName(m_lun) + ": " + loss);
    if (s.sparse && !Stream() && m_facts.device)
        return bad("--sparse is for image files; " + s.target + " is a block device");
    return s.mapPath.empty() ? Refusal{} : CheckMapPath();
}

ResumeInput ExportJob::ResumeInputs() const
{
    const ExportJobSettings& s = m_settings;
    ResumeInput in;
    in.mapPath = s.mapPath;
    in.map = ReadMapFile(s.mapPath);
    in.identity = ExportIdentity::Of(m_lun, s.startOffset);
    in.stripes = static_cast<uint32_t>(m_lun.stripeRecords.size());
    in.domain = LunDomain(m_lun);
    in.target = s.target;
    in.facts = m_facts;
    in.stream = Stream();
    in.restart = s.restart;
    in.retryBad = s.retryBad;
    in.resume = s.resume;
    return in;
}

Refusal ExportJob::OpenTarget()
{
    const ExportJobSettings& s = m_settings;
    m_target.reset();
    const std::optional<JFileHandle::DriveInfo>& drive = s.targetDrive ? s.targetDrive : m_facts.drive;
    if (drive && !Stream())
        if (Refusal r = CheckSameDrive(s.target, *drive); r)
            return r;
    try {
        if (Stream())
            m_target = OpenExportStream(m_ctx, STDOUT_FILENO, "standard output");
        else
            m_target = OpenExportTarget(m_ctx, s.target, s.startOffset, m_lun.CoveredBytes());
    } catch (const EvaError& e) {
        return FailureOf(e);
    }
    // The name may have changed between the look and the open.
    if (drive && !Stream())
        if (Refusal r = CheckOpenedDrive(m_target->Io().Handle(), s.target, *drive); r) {
            m_target.reset();
            return r;
        }
    // Replaced by a device since it was looked at.
    if (s.sparse && m_target->kind() == ExportTarget::Kind::Device) {
        m_target.reset();
        return Refuse(RefusalKind::BadRequest, "--sparse is for image files; " + s.target + " is a block device");
    }
    m_target->SetSparse(s.sparse);
    return {};
}

// The notes that tie the map to this export, by the target opened.
void ExportJob::KeepIdentity()
{
    ExportIdentity id = ExportIdentity::Of(m_lun, m_settings.startOffset);
    struct stat opened {};
    if (m_target && m_target->Io().Handle() >= 0 && ::fstat(m_target->Io().Handle(), &opened) == 0) {
        id.dev = opened.st_dev;
        id.ino = opened.st_ino;
    }
    // A drive name by the node it opened, so the window can find it again.
    id.path = Stream() ? m_settings.target
                       : std::filesystem::absolute(JFileHandle::ResolveDrivePath(m_settings.target)).string();
    id.excluded = m_result.excluded;
    m_map.notes = id.Notes();
}

// A continued run keeps what the earlier runs found inconsistent.
void ExportJob::LoadInconsistent()
{
    m_inconsistent = RescueMap(m_lun.CoveredBytes());
    RescueMap old;
    std::string error;
    if (m_firstStripe > 0 && !m_settings.mapPath.empty() &&
        ReadRescueMap(m_settings.mapPath + ".inconsistent", old, error) && old.Size() == m_lun.CoveredBytes())
        m_inconsistent = old;
}

bool ExportJob::Prepare()
{
    m_result = {};
    m_result.uncoveredBytes = LunDomain(m_lun) - m_lun.CoveredBytes();
    m_result.hashAlgorithm = m_settings.hash;
    m_result.excluded = ExcludedSources(m_ctx);
    if (!m_reading.Held())
        return Refused(FailureOf(EvaError(kOpenDeviceFailed, m_reading.Refusal())));
    m_facts = LookAtTarget(m_settings.target);
    if (Refusal r = CheckRequest(); r)
        return Refused(std::move(r));
    ResumePlan plan = PlanResume(ResumeInputs());
    if (plan.refusal)
        return Refused(std::move(plan.refusal));
    m_map = std::move(plan.map);
    m_firstStripe = plan.firstStripe;
    m_retry = std::move(plan.retry);
    m_result.retriedStripes = plan.retriedStripes;
    m_result.notes = std::move(plan.notes);
    if (Refusal r = OpenTarget(); r)
        return Refused(std::move(r));
    KeepIdentity();
    if (m_settings.verifyParity)
        LoadInconsistent();
    uint64_t stripes = m_lun.stripeRecords.size() - m_firstStripe;
    for (const StripeRun& r : m_retry)
        stripes += r.end - r.first;
    m_toWrite = stripes * kRunSize;
    m_writtenBytes.store(0);
    return true;
}

std::string ExportJob::CommandLine(const std::string& mapPath) const
{
    const ExportJobSettings& s = m_settings;
    ExportCommand c;
    c.lun = &m_lun;
    c.target = s.target;
    c.startOffset = s.startOffset;
    c.map = mapPath;
    c.retryBad = s.retryBad;
    c.verify = s.verifyParity;
    c.sparse = s.sparse;
    c.hash = s.hash;
    return ExportCommandLine(m_ctx, c);
}

void ExportJob::SaveMap(const ExportReport& r)
{
    if (m_settings.mapPath.empty())
        return;
    ApplyReport(m_map, r);
    std::string error;
    if (!SaveFileAtomically(m_settings.mapPath, m_map.Render(CommandLine(m_settings.mapPath), m_settings.program),
                            error) &&
        !m_mapWarned) {
        m_mapWarned = true;
        m_result.warnings.push_back(error + "; the mapfile on disk is the previous one");
    }
}

bool ExportJob::SaveMapAs(const std::string& path, std::string& error) const
{
    RescueMap map = m_map;
    ApplyReport(map, m_result.report);
    return SaveFileAtomically(path, map.Render(CommandLine(path), m_settings.program), error);
}

void ExportJob::SaveInconsistent()
{
    if (!m_settings.verifyParity || m_settings.mapPath.empty())
        return;
    const std::string path = m_settings.mapPath + ".inconsistent";
    std::string error;
    if (SaveFileAtomically(path, m_inconsistent.Render(CommandLine(m_settings.mapPath), m_settings.program), error))
        m_result.inconsistentMap = path;
    else
        m_result.warnings.push_back(error);
}

int ExportJob::TargetFile() const
{
    return !m_target || m_target->kind() == ExportTarget::Kind::Stream ? -1 : m_target->Io().Handle();
}

// Every byte before the last pass is final now: those are read back from
// the target, the rest is hashed as it is written.
void ExportJob::StartHasher(uint32_t first)
{
    const int fd = TargetFile();
    m_hasher = std::make_unique<StripeHasher>(m_settings.hash, fd, m_settings.startOffset, m_lun.CoveredBytes(),
                                              static_cast<uint64_t>(first) * kRunSize);
    if (!m_hasher->Start(m_hashError))
        m_hasher.reset();
}

// Stripes [first, end): the last pass runs to the end of the LUN; an
// earlier one (--retry-bad) gets the records up to its end only.
void ExportJob::RunPass(uint32_t first, uint32_t end, bool last, uint64_t before)
{
    const ExportJobSettings& s = m_settings;
    const std::vector<LayoutRecord> prefix =
        last ? std::vector<LayoutRecord>() : std::vector<LayoutRecord>(m_lun.stripeRecords.begin(),
                                                                       m_lun.stripeRecords.begin() + end);
    ExportControl control;
    control.target = m_target.get();
    control.stop = s.stop;
    control.firstStripe = first;
    control.console = s.console;
    // A checkpoint syncs the target so the map never claims more than is on
    // it; with no map there is nothing to keep in step, and the one sync at
    // the end is enough.
    if (!s.mapPath.empty())
        control.checkpoint = [this](const ExportReport& r) { SaveMap(r); };
    control.checkpointInterval = s.checkpointInterval;
    control.hasher = last ? m_hasher.get() : nullptr;
    control.onWritten = [this, before](uint32_t written) {
        m_writtenBytes.store((before + written) * kRunSize, std::memory_order_relaxed);
        if (m_settings.onWritten)
            m_settings.onWritten(written);
    };
    control.report = &m_result.report;
    control.verifyParity = s.verifyParity;
    try {
        m_result.report = ExportLun(m_ctx, last ? m_lun.stripeRecords : prefix, s.startOffset, s.progress, s.user,
                                    control);
    } catch (const EvaError& e) {
        m_result.refusal = FailureOf(e);
    }
    AddUp(m_result.total, m_result.report);
    if (s.verifyParity) {
        // The pass's checked stripes: '+', and '-' where parity disagrees.
        ExportReport checked = m_result.report;
        checked.zeroRanges = checked.parity.inconsistentRanges;
        ApplyReport(m_inconsistent, checked);
    }
}

const ExportJobResult& ExportJob::Run()
{
    const auto began = std::chrono::steady_clock::now();
    const auto count = static_cast<uint32_t>(m_lun.stripeRecords.size());
    // Written before the first stripe, so an interrupted run always has a map.
    ExportReport none;
    none.stripes = count;
    none.firstStripe = m_firstStripe;
    SaveMap(none);
    // The stripes to retry first, then the rest of the LUN.
    std::vector<StripeRun> passes = m_retry;
    passes.push_back({m_firstStripe, count});
    m_result.started = true;
    m_result.total.stripes = count;
    uint64_t before = 0; // stripes written by earlier passes
    for (size_t i = 0; i < passes.size(); ++i) {
        const bool last = i + 1 == passes.size();
        if (last && !m_settings.hash.empty())
            StartHasher(passes[i].first);
        RunPass(passes[i].first, passes[i].end, last, before);
        before += m_result.report.written;
        if (m_result.Failed() || m_result.report.cancelled)
            break;
    }
    m_result.total.firstStripe = m_result.report.firstStripe;
    m_result.total.written = m_result.report.written;
    if (m_hasher)
        m_digest = m_hasher->Finish(m_hashError);
    if (m_result.Finished() && m_result.report.stripes == count)
        Finish();
    if (m_result.total.bytesRebuilt + m_result.total.bytesLost > 0)
        m_result.unreadable = UnreadableMembers(m_ctx);
    SaveInconsistent();
    m_result.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    m_result.mapRescued = m_map.Total('+');
    m_result.mapLost = m_map.Total('-');
    m_result.mapPending = m_map.Total('?');
    return m_result;
}

void ExportJob::Finish()
{
    CutToLun();
    if (!m_settings.hash.empty())
        RecordHash();
}

// Only a regular file, and only a tail beyond the LUN; zero blocks left as
// holes at the end still belong to the image.
void ExportJob::CutToLun()
{
    const ExportJobSettings& s = m_settings;
    const int fd = TargetFile();
    const uint64_t end = s.startOffset + m_lun.CoveredBytes();
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        return;
    const auto size = static_cast<uint64_t>(info.st_size);
    if (s.truncateWhenFinished && size > end && ::ftruncate(fd, static_cast<off_t>(end)) != 0)
        m_result.refusal = FailureOf(
            EvaError(kWriteFailed, s.target + ": cannot cut it to the LUN's length: " + corvane::ErrnoText(errno)));
    if (s.sparse && size < end && ::ftruncate(fd, static_cast<off_t>(end)) != 0)
        m_result.warnings.push_back("cannot extend " + s.target + " to the LUN's length: " + corvane::ErrnoText(errno));
}

void ExportJob::RecordHash()
{
    const std::string& algorithm = m_settings.hash;
    m_result.hash = m_digest;
    if (m_digest.empty()) {
        m_result.warnings.push_back("the " + algorithm + " of " + m_settings.target +
                                    " could not be computed: " + m_hashError);
        return;
    }
    std::erase_if(m_map.notes, [&](const std::string& n) { return n.rfind(HashNotePrefix(algorithm), 0) == 0; });
    m_map.notes.push_back(HashNote(algorithm, m_digest, m_lun.CoveredBytes()));
    SaveMap(m_result.report);
}

} // namespace corvane
