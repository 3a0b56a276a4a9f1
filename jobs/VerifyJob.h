// A parity check of LUNs without writing anything: every segment of every
// stripe read and each stripe's parity checked per 4 KiB block, to find a
// member that reads but lies (a stale one).
#pragma once

#include "engine/Report.h"

#include "export/Export.h"
#include "jobs/Refusal.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvane {

struct VerifyResult {
    // The LUNs checked (those without stripe records are left out), in
    // order, each with its findings; the last one may be cut short.
    std::vector<std::pair<const LunEntry*, ParityReport>> perLun;
    ParityReport total;
    Refusal refusal;                   // Failed: the error code that ended the check
    bool stopped = false;              // a stop request ended it
    uint32_t stoppedAfter = 0;         // stripes of the last LUN checked before the stop
    std::vector<std::string> warnings; // LUNs that have nothing to check
    std::vector<std::string> excluded; // sources treated as missing, as opened
    double elapsedSeconds = 0;
    std::vector<SourceAccount> sources; // what reading each source met, in source order
};

struct VerifySettings {
    const std::atomic<bool>* stop = nullptr;
    // Before each stripe of lun: the LUN's stripe count and those checked.
    std::function<void(const LunEntry& lun, int32_t total, int32_t done)> progress;
    // After each LUN.
    std::function<void(const LunEntry& lun)> lunDone;
};

class VerifyJob {
public:
    VerifyJob(EvaContext& ctx, std::vector<const LunEntry*> luns);

    // Said before anything is read: false with the result's refusal when
    // the exclusion leaves a stripe of a LUN two positions short; a LUN
    // without stripe records is a warning.
    bool Prepare();
    const VerifyResult& Run(const VerifySettings& settings);
    const VerifyResult& Result() const { return m_result; }

private:
    // Checks one LUN; false when the check must end here.
    bool CheckLun(const LunEntry& lun, const VerifySettings& settings);

    // Reading mode for the job's whole life, between its LUNs too. First:
    // given back last.
    JobGuard m_reading;
    EvaContext& m_ctx;
    std::vector<const LunEntry*> m_luns;
    VerifyResult m_result;
};

// What the inconsistent stripes say about the sources.
struct ParityVerdict {
    // The one source that takes part in every inconsistent stripe (empty:
    // none, or more than one, or no inconsistent stripe).
    std::string stale;
    uint32_t staleStripes = 0; // the checked stripes it takes part in
};
ParityVerdict JudgeParity(const ParityReport& p);

} // namespace corvane
