// One export as both front ends run it: the request checked, the rescue map
// planned for a resume, the target opened, checkpoints that sync the target
// and then save the map, the final map, and the image file cut to the LUN
// when the user asked for a replacement. The desktop program and
// corvane-cli differ only in how they ask and what they show.
#pragma once

#include "engine/Report.h"
#include "export/Export.h"
#include "disk/SafeFile.h"
#include "export/RescueMap.h"
#include "jobs/ExportIdentity.h"
#include "jobs/Refusal.h"
#include "jobs/ResumePlan.h"
#include "jobs/TargetCheck.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

class StripeHasher;

struct ExportJobSettings {
    std::string target;       // image file or disk device (narrow, the locale's encoding), or kStandardOutput
    uint64_t startOffset = 0; // bytes
    std::string mapPath;      // the rescue map to keep (empty: none)
    bool resume = false;      // continue the export the map says was interrupted
    std::string program = "corvane-cli"; // who writes the map
    // An image file the user agreed to replace is cut to the LUN's length
    // once every stripe is on it (a stale tail must not follow the LUN).
    bool truncateWhenFinished = false;
    const std::atomic<bool>* stop = nullptr;
    FILE* console = stdout;
    ExportProgressFn progress = nullptr;
    void* user = nullptr;
    std::function<void(uint32_t written)> onWritten;
    std::chrono::milliseconds checkpointInterval{1000};
    // Start over even when the map belongs to another export or the target
    // no longer matches it; the map is rewritten.
    bool restart = false;
    // Also export again the stripes that hold '-' ranges of the map, so
    // what reads now turns '+'.
    bool retryBad = false;
    // "sha256", "md5" or "sha1": hash the LUN's bytes as they are written,
    // on a thread of its own (see StripeHasher). Empty: none.
    std::string hash;
    // An image file target keeps every all-zero 4 KiB block as a hole.
    bool sparse = false;
    // Check each stripe's parity while exporting (all five positions read).
    // With a map, its inconsistent ranges go to MAP.inconsistent ('-'
    // inconsistent, '+' checked and consistent): the export map has no
    // status for "read but inconsistent", so they stay '+' there.
    bool verifyParity = false;
    // The disk the user confirmed as the target (a device): the export is
    // refused when the name leads to another one by the time it is opened.
    // Unset: the disk the name leads to when Prepare looks at it.
    std::optional<JFileHandle::DriveInfo> targetDrive;
};

struct ExportJobResult {
    // Why the export did not start (Prepare) or failed (Run, kind Failed
    // with the error code); kind None otherwise, also when it was stopped.
    Refusal refusal;
    std::vector<std::string> warnings; // e.g. the map could not be saved
    std::vector<std::string> notes;    // e.g. where a resume began
    ExportReport report;
    bool started = false; // ExportLun ran (the target was opened)
    // Summed over this run's passes (the stripes retried, then the rest);
    // report.firstStripe and report.written are those of the last pass.
    ExportReport total;
    uint32_t retriedStripes = 0; // stripes exported again for --retry-bad
    // LUN bytes past its stripe records (declared capacity longer than the
    // records cover): '-' in the map, nothing on the target.
    uint64_t uncoveredBytes = 0;
    double elapsedSeconds = 0;
    std::string hashAlgorithm; // as asked
    std::string hash;          // lowercase hex; empty when not finished
    // The map's totals after the run.
    uint64_t mapRescued = 0, mapLost = 0, mapPending = 0;
    // What reading each source met during the run, in source order.
    std::vector<SourceAccount> sources;
    std::string inconsistentMap;       // where the inconsistent ranges went (verifyParity with a map)
    bool mapSaved = false;             // this run saved the map at least once (it exists)
    std::vector<std::string> excluded; // sources treated as missing (--exclude), as opened
    // Members of the map that no longer read at the end of a run that had
    // to rebuild or lose bytes (a disk unplugged, a device gone), each with
    // the system's reason: "SOURCE: Input/output error".
    std::vector<std::string> unreadable;

    bool Failed() const { return bool(refusal); }
    // Every stripe is on the target, nothing failed or stopped it.
    bool Finished() const { return !Failed() && !report.cancelled && report.Finished(); }
};

class ExportJob {
public:
    ExportJob(EvaContext& ctx, const LunEntry& lun, ExportJobSettings settings);
    ~ExportJob();

    // Checks the request, plans the map (for a resume) and opens the target.
    // On the caller's thread (the desktop program's user-interface thread).
    // False with the result's refusal set when the export cannot start.
    bool Prepare();
    // Runs the export (on a worker thread in the desktop program) and
    // returns the result; call after a successful Prepare.
    const ExportJobResult& Run();

    const ExportJobResult& Result() const { return m_result; }
    // Where a stop request will come from, when it is known only after
    // the job was made (before Run).
    void SetStop(const std::atomic<bool>* stop) { m_settings.stop = stop; }
    const RescueMap& Map() const { return m_map; }
    // The target Prepare opened (null before, or after a refusal); closed
    // with the job.
    const ExportTarget* Target() const { return m_target.get(); }
    uint32_t FirstStripe() const { return m_firstStripe; }
    // LUN bytes this run writes in all, and how many are on the target so
    // far (any thread; for a progress display).
    uint64_t BytesToWrite() const { return m_toWrite; }
    uint64_t BytesWritten() const { return m_writtenBytes.load(std::memory_order_relaxed); }

    // Saves the map as the export left it to path (one the user chose
    // after the run): what is on the target '+', lost ranges '-', the rest
    // '?', with the notes a resume checks and the command line that
    // continues it. False with error when it cannot be saved.
    bool SaveMapAs(const std::string& path, std::string& error) const;

    // The export as corvane-cli takes it, with mapPath as its map: what a
    // map's header and the case log record.
    std::string CommandLine(const std::string& mapPath) const;

private:
    Refusal CheckRequest() const;
    Refusal CheckMapPath() const;
    // The paths the export writes, each with its name in messages; the
    // target first (none for a stream).
    std::vector<std::pair<std::string, std::string>> WrittenPaths() const;
    Refusal CheckWrittenPaths() const;
    Refusal ClaimInconsistent();
    std::string InconsistentPath() const { return m_settings.mapPath + ".inconsistent"; }
    ResumeInput ResumeInputs() const;
    Refusal OpenTarget();
    void KeepIdentity();
    void LoadInconsistent();
    bool Refused(Refusal why);

    void TakeSamples();
    // False when it could not be saved (m_mapError says why).
    bool SaveMap(const ExportReport& r);
    void SaveInconsistent();
    void RunPass(uint32_t first, uint32_t end, bool last, uint64_t before);
    void StartHasher(uint32_t first);
    void Finish();
    void CutToLun();
    void RecordHash();
    bool Stream() const { return m_settings.target == kStandardOutput; }
    // The opened target's descriptor when it can be read back and cut (not
    // a stream); -1 otherwise.
    int TargetFile() const;

    // Who writes the map, with the version, for its header.
    std::string MapAuthor() const;

    // Reading mode for the job's whole life: no analysis closes the members
    // or frees the LUN while it exists. First: given back last.
    JobGuard m_reading;
    EvaContext& m_ctx;
    const LunEntry& m_lun;
    ExportJobSettings m_settings;
    std::unique_ptr<ExportTarget> m_target; // opened by Prepare; closed with the job
    int64_t m_started = 0;                  // when Prepare ran: the map's start time
    TargetFacts m_facts;                    // the target before it was opened
    RescueMap m_map;
    RescueMap m_inconsistent; // verifyParity: '-' where parity disagrees
    // The files a save may replace: the map and the parity map read at
    // Prepare, then each one written (none: only where nothing is).
    std::optional<JFileHandle::FileId> m_mapFile, m_inconsistentFile;
    std::optional<RescueMap> m_oldInconsistent; // the parity map found at Prepare
    uint32_t m_firstStripe = 0;
    bool m_mapWarned = false;
    std::string m_mapError;         // why the last save failed; empty when it succeeded
    std::vector<StripeRun> m_retry; // stripe runs to export again
    uint64_t m_toWrite = 0;
    std::atomic<uint64_t> m_writtenBytes{0};
    std::unique_ptr<StripeHasher> m_hasher;
    std::string m_digest, m_hashError;
    ExportJobResult m_result;
};

} // namespace corvane
