#include "jobs/ExportJob.h"
#include "disk/Error.h"

#include "disk/Drives.h"
#include "disk/SafeFile.h"
#include "engine/Errors.h"
#include "engine/Exclude.h"
#include "engine/Report.h"
#include "export/StripeHash.h"
#include "jobs/CommandLine.h"
#include "version/Version.h"
#include "jobs/Luns.h"

#include <algorithm>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane {

namespace {

// A name that does not exist yet is never made under /dev: there it would
// be a file in memory, or take the place of a device that comes later.
bool NewUnderDev(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return false;
    std::error_code e;
    const std::string dir = std::filesystem::weakly_canonical(std::filesystem::absolute(path, e).parent_path(), e);
    return !e && (dir == "/dev" || dir.rfind("/dev/", 0) == 0);
}

bool IsStandardOutput(const std::string& path)
{
    struct stat out {};
    struct stat m {};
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
{}

ExportJob::~ExportJob() = default;

bool ExportJob::Refused(Refusal why)
{
    m_result.refusal = std::move(why);
    return false;
}

std::vector<std::pair<std::string, std::string>> ExportJob::WrittenPaths() const
{
    const ExportJobSettings& s = m_settings;
    std::vector<std::pair<std::string, std::string>> out;
    if (!Stream())
        out.emplace_back(s.target, "the target " + s.target);
    if (!s.mapPath.empty())
        out.emplace_back(s.mapPath, "the mapfile " + s.mapPath);
    if (!s.mapPath.empty() && s.verifyParity)
        out.emplace_back(InconsistentPath(), "the parity map " + InconsistentPath());
    return out;
}

Refusal ExportJob::CheckMapPath() const
{
    const std::string& map = m_settings.mapPath;
    const std::string dir = JFileHandle::FolderOf(map);
    const auto refuse = [](std::string why) { return Refuse(RefusalKind::MapUnusable, std::move(why)); };
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return refuse("cannot keep the mapfile " + map + ": the directory " + dir + " does not exist");
    for (const std::string& p : {map, InconsistentPath()})
        if (::lstat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return refuse("the mapfile " + p + " is not a regular file" +
                          (S_ISLNK(st.st_mode) ? " (a symbolic link; name the file itself)" : ""));
    if (Stream() && IsStandardOutput(map))
        return refuse("the mapfile " + map + " is where standard output goes: saving the map would replace the export");
    return {};
}

// Every path the export writes, against every source, every source's
// imaging map and each other, by name and by device and inode, before
// anything is opened for writing.
Refusal ExportJob::CheckWrittenPaths() const
{
    if (!m_settings.mapPath.empty())
        if (Refusal r = CheckMapPath(); r)
            return r;
    const std::vector<std::pair<std::string, std::string>> written = WrittenPaths();
    const auto refuse = [&](size_t i, const std::string& what) {
        return Refuse(RefusalKind::MapUnusable, written[i].second + " is " + what + ": writing it would destroy that");
    };
    for (size_t i = 0; i < written.size(); ++i) {
        const std::string& w = written[i].first;
        const bool target = i == 0 && !Stream();
        if (NewUnderDev(w))
            return Refuse(target ? RefusalKind::BadRequest : RefusalKind::MapUnusable,
                          written[i].second + " does not exist, and no file is made under /dev (a mistyped device?)");
        // The target against the sources and their maps is the target
        // check's (OpenExportTarget), with its words in both front ends.
        if (const std::string source = target ? std::string() : SourceAt(m_ctx, w); !source.empty())
            return refuse(i, source);
        for (size_t j = 0; j < i; ++j)
            if (SamePath(w, written[j].first))
                return Refuse(RefusalKind::MapUnusable, written[i].second + " is " + written[j].second +
                                                            ": saving the map would replace the export");
    }
    return {};
}

// A parity map already there must be this program's: it is continued and
// replaced, anything else is left alone.
Refusal ExportJob::ClaimInconsistent()
{
    m_inconsistentFile.reset();
    m_oldInconsistent.reset();
    const std::string path = InconsistentPath();
    struct stat st {};
    if (!m_settings.verifyParity || m_settings.mapPath.empty() || ::lstat(path.c_str(), &st) != 0)
        return {};
    std::string text, error;
    JFileHandle::FileId id;
    RescueMap old;
    if (!JFileHandle::ReadRegularFile(path, text, error, &id) || !RescueMap::Parse(text, old, error))
        return Refuse(RefusalKind::NotAMapfile,
                      path + " exists and is not a mapfile (" + error + "); it is left alone");
    m_inconsistentFile = id;
    m_oldInconsistent = std::move(old);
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
    return CheckWrittenPaths();
}

ResumeInput ExportJob::ResumeInputs() const
{
    const ExportJobSettings& s = m_settings;
    ResumeInput in;
    in.mapPath = s.mapPath;
    in.map = ReadMapFile(s.mapPath);
    in.identity = ExportIdentity::Of(m_lun, s.startOffset);
    in.identity.excluded = m_result.excluded;
    in.sameSource = SameSource;
    in.stripes = static_cast<uint32_t>(m_lun.stripeRecords.size());
    in.domain = LunDomain(m_lun);
    in.target = s.target;
    in.facts = m_facts;
    in.stream = Stream();
    in.restart = s.restart;
    in.retryBad = s.retryBad;
    in.resume = s.resume;
    if (!Stream())
        in.readSample = [target = s.target, start = s.startOffset](uint64_t at) -> std::optional<uint64_t> {
            const int fd = ::open(JFileHandle::ResolveDrivePath(target).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            std::vector<unsigned char> block(kSampleBytes);
            uint64_t got = 0;
            if (fd >= 0)
                got = static_cast<uint64_t>(
                    std::max<ssize_t>(0, ::pread(fd, block.data(), block.size(), static_cast<off_t>(start + at))));
            if (fd >= 0)
                ::close(fd);
            return got == kSampleBytes ? std::optional<uint64_t>(SampleSum(block.data(), block.size())) : std::nullopt;
        };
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
    if (!Stream() && m_target)
        id.storage = JFileHandle::StorageIdentity(m_target->Io().Handle());
    m_map.notes = id.Notes();
}

// A continued run keeps what the earlier runs found inconsistent.
void ExportJob::LoadInconsistent()
{
    m_inconsistent = RescueMap(m_lun.CoveredBytes());
    if (m_firstStripe > 0 && m_oldInconsistent && m_oldInconsistent->Size() == m_lun.CoveredBytes())
        m_inconsistent = *m_oldInconsistent;
}

std::string ExportJob::MapAuthor() const
{
    return m_settings.program + " version " + Version();
}

bool ExportJob::Prepare()
{
    m_result = {};
    m_started = std::time(nullptr);
    m_result.uncoveredBytes = LunDomain(m_lun) - m_lun.CoveredBytes();
    m_result.hashAlgorithm = m_settings.hash;
    m_result.excluded = ExcludedSources(m_ctx);
    if (!m_reading.Held())
        return Refused(FailureOf(EvaError(kOpenDeviceFailed, m_reading.Refusal())));
    m_facts = LookAtTarget(m_settings.target);
    if (Refusal r = CheckRequest(); r)
        return Refused(std::move(r));
    const ResumeInput in = ResumeInputs();
    ResumePlan plan = PlanResume(in);
    if (plan.refusal)
        return Refused(std::move(plan.refusal));
    // The map read is this export's: the one file a save may replace.
    m_mapFile = in.map.id;
    if (Refusal r = ClaimInconsistent(); r)
        return Refused(std::move(r));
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

// The 4 KiB blocks the map's '+' bytes are sampled at, read back from the
// target, in place of the last checkpoint's.
void ExportJob::TakeSamples()
{
    std::erase_if(m_map.notes, [](const std::string& n) { return !NotedSamples({n}).empty(); });
    const int fd = TargetFile();
    if (fd < 0)
        return;
    std::vector<TargetSample> samples;
    std::vector<unsigned char> block(kSampleBytes);
    for (const uint64_t at : SamplePlaces(m_map, m_lun.CoveredBytes())) {
        uint64_t got = 0;
        if (m_target->Io().ReadAt(m_settings.startOffset + at, block.data(), kSampleBytes, &got) && got == kSampleBytes)
            samples.push_back({at, SampleSum(block.data(), block.size())});
    }
    if (!samples.empty())
        m_map.notes.push_back(SamplesNote(samples));
}

bool ExportJob::SaveMap(const ExportReport& r)
{
    if (m_settings.mapPath.empty())
        return true;
    ApplyReport(m_map, r);
    TakeSamples();
    std::string error;
    m_mapError.clear();
    if (JFileHandle::ReplaceOwnedFile(m_settings.mapPath,
                                      m_map.Render(CommandLine(m_settings.mapPath), MapAuthor(), m_started), m_mapFile,
                                      error)) {
        m_result.mapSaved = true;
        return true;
    }
    m_mapError = error;
    if (!m_mapWarned) {
        m_mapWarned = true;
        m_result.warnings.push_back(error + "; the mapfile on disk is the previous one");
    }
    return false;
}

bool ExportJob::SaveMapAs(const std::string& path, std::string& error) const
{
    // The same checks as for the export's own map: never a source, a
    // source's imaging map, the target, a device or a link; a file there
    // already is replaced only when it is a mapfile.
    if (const std::string source = SourceAt(m_ctx, path); !source.empty()) {
        error = path + " is " + source;
        return false;
    }
    if (!Stream() && SamePath(path, m_settings.target)) {
        error = path + " is the target " + m_settings.target;
        return false;
    }
    if (NewUnderDev(path)) {
        error = path + " does not exist, and no file is made under /dev";
        return false;
    }
    std::optional<JFileHandle::FileId> owned;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        std::string text;
        JFileHandle::FileId id;
        RescueMap old;
        if (!JFileHandle::ReadRegularFile(path, text, error, &id) || !RescueMap::Parse(text, old, error)) {
            error = path + " exists and is not a mapfile (" + error + "); it is left alone";
            return false;
        }
        owned = id;
    }
    RescueMap map = m_map;
    ApplyReport(map, m_result.report);
    return JFileHandle::ReplaceOwnedFile(path, map.Render(CommandLine(path), MapAuthor(), m_started), owned, error);
}

void ExportJob::SaveInconsistent()
{
    if (!m_settings.verifyParity || m_settings.mapPath.empty())
        return;
    const std::string path = InconsistentPath();
    std::string error;
    if (JFileHandle::ReplaceOwnedFile(path,
                                      m_inconsistent.Render(CommandLine(m_settings.mapPath), MapAuthor(), m_started),
                                      m_inconsistentFile, error))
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
        last ? std::vector<LayoutRecord>()
             : std::vector<LayoutRecord>(m_lun.stripeRecords.begin(), m_lun.stripeRecords.begin() + end);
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
        m_result.report =
            ExportLun(m_ctx, last ? m_lun.stripeRecords : prefix, s.startOffset, s.progress, s.user, control);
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
    // What each source gives from here on is this export's account.
    ResetSourceAccounts(m_ctx);
    const auto count = static_cast<uint32_t>(m_lun.stripeRecords.size());
    // Written before the first stripe, so an interrupted run always has a
    // map; a map that cannot be kept stops the export before anything is
    // written to the target.
    ExportReport none;
    none.stripes = count;
    none.firstStripe = m_firstStripe;
    if (!SaveMap(none)) {
        m_result.warnings.clear();
        m_result.refusal = FailureOf(EvaError(kWriteFailed, "cannot keep the mapfile " + m_settings.mapPath + ": " +
                                                                m_mapError + "; nothing was exported"));
        return m_result;
    }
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
    // Not after a stop that left a read behind: that member would hold this
    // thread as well.
    if (m_result.total.bytesRebuilt + m_result.total.bytesLost > 0 && !m_result.report.abandoned)
        m_result.unreadable = UnreadableMembers(m_ctx);
    SaveInconsistent();
    // The last save is the one that counts: a map that could not be kept
    // fails the run, whatever the export did.
    if (!m_mapError.empty() && !m_result.Failed())
        m_result.refusal = FailureOf(EvaError(
            kWriteFailed, "cannot save the mapfile " + m_settings.mapPath + ": " + m_mapError +
                              (m_result.mapSaved ? "; the mapfile on disk is an earlier state of this export" : "")));
    m_result.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    m_result.mapRescued = m_map.Total('+');
    m_result.mapLost = m_map.Total('-');
    m_result.mapPending = m_map.Total('?');
    m_result.sources = AccountSources(m_ctx);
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
