/*
 * Finds which files of a LUN sit on damaged bytes. FilesJob::Prepare resets the result and loads
 * the optional export map and parity-audit map into the result's damage set. Run then runs a
 * read-only export pass, but only when no export map was given, and adds that pass's zero ranges
 * and uncovered tail as lost damage. It then hands the damage to FindDamagedFilesOfLun, which
 * walks the LUN through a cached LunReader. The reading-mode guard taken in the constructor must
 * be held for Prepare to succeed, and Run depends on the damage Prepare filled. SaveFilesList
 * writes the resulting list only over a regular file that is not a source.
 */
#include "jobs/FilesJob.h"

#include "disk/SafeFile.h"
#include "engine/Errors.h"
#include "stripe/LunReader.h"
#include "export/RescueMap.h"
#include "jobs/ExportIdentity.h"
#include "jobs/Luns.h"
#include "jobs/TargetCheck.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <sys/stat.h>

namespace corvane {

namespace {

// Carries the settings through ExportLun's C-style progress callback: the void* user pointer is
// this hook, and Call forwards total and done to readProgress.
struct PassHook {
    const FilesJobSettings* settings;

    // ReadPass installs this only when readProgress is set, so the std::function call here never
    // meets an empty target; it always returns 0.
    static int Call(int32_t total, int32_t done, void* user)
    {
        static_cast<const PassHook*>(user)->settings->readProgress(total, done);
        return 0;
    }
};

// Reads a map for the LUN; a refusal when it is none or another LUN's.
Refusal ReadMap(const std::string& path, const LunEntry& lun, bool exportMap, uint64_t size, DamageSet& damage)
{
    std::string text, error;
    if (!LoadFile(path, text, error))
        return Refuse(RefusalKind::NotAMapfile, error);
    RescueMap map;
    if (!RescueMap::Parse(text, map, error))
        return Refuse(RefusalKind::NotAMapfile, path + ": " + error);
    // A map with an identity note must name this LUN's export at the offset the note recorded; a
    // note that does not parse is ignored and the map is still read.
    if (const std::string* note = FindIdentityNote(map.notes)) {
        const std::optional<NotedExport> noted = ParseIdentityNote(*note);
        if (noted && noted->head != ExportIdentity::Of(lun, noted->offset).Head())
            return Refuse(RefusalKind::OtherExport,
                          path + " is the map of another export (" + noted->head + "), not of LUN " + LunName(lun));
    }
    // exportMap picks how the text adds to damage: the export map through AddExportMap, the
    // audit's map through AddInconsistentMap; both take the LUN size, and a failure of either is
    // reported as OtherExport.
    const bool ok = exportMap ? AddExportMap(text, size, damage, error) : AddInconsistentMap(text, size, damage, error);
    if (!ok)
        return Refuse(RefusalKind::OtherExport, path + ": " + error + " (LUN " + LunName(lun) + ")");
    return {};
}

} // namespace

// Example: spans [0,100) '+', [100,150) '-', [150,200) '?' with domain 300 give Lost [100,150) and
// [200,300), and NotCopied [150,200).
DamageSet DamageOfExport(const RescueMap& map, uint64_t domain, const std::vector<ByteRange>& inconsistent)
{
    DamageSet d;
    for (const MapSpan& s : map.Spans())
        if (s.status == '-')
            d[DamageKind::Lost].Add(s.pos, s.size);
        else if (s.status != '+')
            d[DamageKind::NotCopied].Add(s.pos, s.size);
    // Bytes from the map's end up to the domain were never recorded, so they count as lost; a map
    // longer than the domain adds nothing here.
    if (map.Size() < domain)
        d[DamageKind::Lost].Add(map.Size(), domain - map.Size());
    for (const ByteRange& r : inconsistent)
        d[DamageKind::Inconsistent].Add(r.offset, r.length);
    return d;
}

FilesReport FindDamagedFilesOfLun(const EvaContext& ctx, const LunEntry& lun, const DamageSet& damage,
                                  const FilesOptions& options)
{
    const uint64_t size = LunDomain(lun);
    try {
        LunReader::Options ro;
        // libtsk reads the same directory and table blocks again and again.
        ro.cacheBytes = 64ull << 20;
        LunReader reader(ctx, lun, ro);
        // covered can be less than size; the reader callback below never asks the reader for bytes
        // at or past it.
        const uint64_t covered = reader.Size();
        return FindDamagedFiles(
            size,
            [&reader, covered](uint64_t offset, uint64_t length, void* buffer, std::string& error) {
                // Past the stripe records there is nothing to read: zeros,
                // and the damage says they are lost.
                const uint64_t in = offset < covered ? std::min(length, covered - offset) : 0;
                // Example: covered 1000, offset 900, length 200 gives in 100; bytes 100..199 of
                // the buffer are zeroed and only 100 are read. Offset 1200 reads nothing and
                // returns true with all zeros.
                std::memset(static_cast<uint8_t*>(buffer) + in, 0, length - in);
                if (in == 0)
                    return true;
                const LunReadResult r = reader.Read(offset, buffer, in);
                error = r.error;
                return r.ok;
            },
            damage, options);
    } catch (const std::exception& e) { // no thread or memory for the reader
        FilesReport r;
        r.size = size;
        // With no walk, every damaged byte over the whole domain is reported as the count.
        r.damaged = damage.Count(0, size);
        r.readErrors.push_back(std::string("the LUN cannot be read: ") + e.what());
        return r;
    }
}

bool SaveFilesList(const EvaContext& ctx, const std::string& path, const std::string& text, std::string& error)
{
    // Refused when path is any source or imaging map the context knows, whatever kind of file it
    // is.
    if (const std::string source = SourceAt(ctx, path); !source.empty()) {
        error = "refusing " + path + ": it is " + source;
        return false;
    }
    // The user named it: a regular file there is replaced, never a link,
    // a FIFO or a device, and nothing is opened at the name itself.
    std::optional<JFileHandle::FileId> owned;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            error = "refusing " + path + ": it is not a regular file";
            return false;
        }
        // The existing file's device and inode go to ReplaceOwnedFile as the file checked here;
        // when nothing exists at path, owned stays empty.
        owned = JFileHandle::FileId{st.st_dev, st.st_ino};
    }
    return JFileHandle::ReplaceOwnedFile(path, text, owned, error);
}

FilesJob::FilesJob(EvaContext& ctx, const LunEntry& lun, FilesJobSettings settings)
    : m_reading(ctx, JobMode::Reading), m_ctx(ctx), m_lun(lun), m_settings(std::move(settings))
{}

bool FilesJob::Prepare()
{
    // Resetting first lets the job be prepared again without damage from an earlier call piling
    // up.
    m_result = {};
    m_result.size = LunDomain(m_lun);
    if (!m_reading.Held()) {
        m_result.refusal = FailureOf(EvaError(kOpenDeviceFailed, m_reading.Refusal()));
        return false;
    }
    Refusal why;
    // The audit map is read only after the export map succeeded; both add into the same damage
    // set.
    if (!m_settings.mapPath.empty())
        why = ReadMap(m_settings.mapPath, m_lun, true, m_result.size, m_result.damage);
    if (!why && !m_settings.inconsistentPath.empty())
        why = ReadMap(m_settings.inconsistentPath, m_lun, false, m_result.size, m_result.damage);
    m_result.refusal = why;
    return !why;
}

bool FilesJob::ReadPass()
{
    m_result.readPass = true;
    ExportControl control;
    // The pass reads every stripe as an export would but writes no target and prints nothing; its
    // report is filled live through control.report and also returned.
    control.writeTarget = false;
    control.console = nullptr;
    control.stop = m_settings.stop;
    control.report = &m_result.pass;
    PassHook hook{&m_settings};
    try {
        m_result.pass = ExportLun(m_ctx, m_lun.stripeRecords, 0, m_settings.readProgress ? &PassHook::Call : nullptr,
                                  &hook, control);
    } catch (const EvaError& e) {
        m_result.refusal = FailureOf(e);
        return false;
    }
    // A cancelled or unfinished pass leaves the damage incomplete, so no walk follows.
    if (m_result.pass.cancelled || !m_result.pass.Finished()) {
        m_result.stopped = true;
        return false;
    }
    for (const ByteRange& r : m_result.pass.zeroRanges)
        m_result.damage[DamageKind::Lost].Add(r.offset, r.length);
    // Bytes past the stripe records are lost; e.g. size 10 GiB with 8 GiB covered adds [8 GiB, 10
    // GiB).
    m_result.damage[DamageKind::Lost].Add(m_lun.CoveredBytes(), m_result.size - m_lun.CoveredBytes());
    return true;
}

const FilesJobResult& FilesJob::Run()
{
    const auto began = std::chrono::steady_clock::now();
    // Without an export map the pass supplies the damage; a failed or stopped pass returns early,
    // with elapsed time set and no walk.
    if (m_settings.mapPath.empty() && !ReadPass()) {
        m_result.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        return m_result;
    }
    FilesOptions options;
    options.deleted = m_settings.deleted;
    // The walk goes on while this returns true; once the stop flag is set, the next progress call
    // ends it.
    options.progress = [this](uint64_t objects) {
        if (m_settings.walkProgress)
            m_settings.walkProgress(objects);
        return !(m_settings.stop && m_settings.stop->load());
    };
    m_result.report = FindDamagedFilesOfLun(m_ctx, m_lun, m_result.damage, options);
    m_result.stopped = m_result.report.stopped;
    m_result.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return m_result;
}

} // namespace corvane
