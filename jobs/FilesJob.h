// Which files of a LUN sit on damaged bytes, as both front ends ask it. The
// damage comes from an export's map (and the parity audit's map), or, with
// no map, from a pass that reads every stripe as an export would and writes
// nothing; the LUN's partitions and file systems are then walked through
// the LUN reader, so nothing needs to be exported or mounted first.
#pragma once

#include "export/Export.h"
#include "files/FileDamage.h"
#include "jobs/Refusal.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace corvane {

class RescueMap;

struct FilesJobSettings {
    std::string mapPath;          // the LUN's export map; empty: read every stripe now
    std::string inconsistentPath; // the parity audit's map (MAP.inconsistent); empty: none
    bool deleted = false;         // also list deleted entries libtsk still sees
    const std::atomic<bool>* stop = nullptr;
    // The pass without a map, before each stripe: stripe records and
    // stripes read so far.
    std::function<void(int32_t total, int32_t done)> readProgress;
    // The walk: objects walked so far.
    std::function<void(uint64_t objects)> walkProgress;
};

struct FilesJobResult {
    // Why the job did not start (a map that is none, or of another LUN) or
    // failed (the pass: kind Failed with the error code).
    Refusal refusal;
    uint64_t size = 0; // the LUN's bytes as walked: its declared capacity, or more when the records cover more
    DamageSet damage;
    bool readPass = false; // the damage is what a pass over every stripe found
    ExportReport pass;     // that pass's counts
    FilesReport report;
    bool stopped = false; // a stop request ended the pass or the walk
    double elapsedSeconds = 0;

    // Some byte of the LUN is lost, not copied or inconsistent.
    bool Damaged() const { return report.damaged.Any(); }
};

class FilesJob {
public:
    FilesJob(EvaContext& ctx, const LunEntry& lun, FilesJobSettings settings);

    // Reads the maps. False with the result's refusal: NotAMapfile for a
    // file that is no mapfile or cannot be read, OtherExport for a map of
    // another LUN (its identity note, or a length past the LUN's).
    bool Prepare();
    // The pass (without a map), then the walk; call after Prepare.
    const FilesJobResult& Run();
    const FilesJobResult& Result() const { return m_result; }

private:
    bool ReadPass();

    // Reading mode for the job's whole life: no analysis closes the members
    // between the pass and the walk. First: given back last.
    JobGuard m_reading;
    EvaContext& m_ctx;
    const LunEntry& m_lun;
    FilesJobSettings m_settings;
    FilesJobResult m_result;
};

// What an export left: its map's '-' lost and '?' (and the rest that is not
// '+') not copied, the domain past the map lost, and the parity check's
// inconsistent ranges.
DamageSet DamageOfExport(const RescueMap& map, uint64_t domain, const std::vector<ByteRange>& inconsistent);

// The walk alone over a LUN whose damage is known, read through the LUN
// reader (bytes past its stripe records read as zeros). Never throws: a
// reader that cannot start lands in the report's read errors.
FilesReport FindDamagedFilesOfLun(const EvaContext& ctx, const LunEntry& lun, const DamageSet& damage,
                                  const FilesOptions& options);

// Saves a damaged-files list (text or JSON) at path, atomically, never over
// a source or a source's imaging map. False with error when it cannot.
bool SaveFilesList(const EvaContext& ctx, const std::string& path, const std::string& text, std::string& error);

} // namespace corvane
