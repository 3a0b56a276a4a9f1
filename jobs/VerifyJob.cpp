/*
 * Runs a parity check over a list of LUNs without writing, and gathers the findings into one
 * VerifyResult. Prepare comes first: it resets the result and records the excluded sources. It
 * refuses when the reading guard was not granted or when exclusion loses data for a LUN. Run then
 * resets the source accounts and calls CheckLun on each LUN that has stripe records, until one
 * fails or is stopped. CheckLun drives ExportLun with parity verification on and the target write
 * off, and folds each LUN's report into the running total.
 */
#include "jobs/VerifyJob.h"

#include "engine/Report.h"

#include "engine/Errors.h"
#include "engine/Exclude.h"
#include "jobs/Luns.h"

#include <chrono>

namespace corvane {

namespace {

// Carries the settings and the current LUN through ExportLun's void* user argument, so the plain
// function Call can reach the std::function progress callback.
struct ProgressHook {
    const VerifySettings* settings;
    const LunEntry* lun;

    static int Call(int32_t total, int32_t done, void* user)
    {
        const auto* hook = static_cast<const ProgressHook*>(user);
        hook->settings->progress(*hook->lun, total, done);
        return 0;
    }
};

} // namespace

VerifyJob::VerifyJob(EvaContext& ctx, std::vector<const LunEntry*> luns)
    : m_reading(ctx, JobMode::Reading), m_ctx(ctx), m_luns(std::move(luns))
{}

bool VerifyJob::Prepare()
{
    m_result = {};
    m_result.total.checked = true;
    m_result.excluded = ExcludedSources(m_ctx);
    if (!m_reading.Held()) {
        m_result.refusal = FailureOf(EvaError(kOpenDeviceFailed, m_reading.Refusal()));
        return false;
    }
    for (const LunEntry* l : m_luns) {
        if (l->stripeRecords.empty()) {
            m_result.warnings.push_back("LUN " + LunName(*l) + " has no stripe records: nothing to check");
            continue;
        }
        if (const std::string loss = ExclusionLoss(m_ctx, l->stripeRecords); !loss.empty()) {
            m_result.refusal = Refuse(RefusalKind::ExclusionLoss, "LUN " + LunName(*l) + ": " + loss);
            return false;
        }
    }
    return true;
}

bool VerifyJob::CheckLun(const LunEntry& lun, const VerifySettings& settings)
{
    ExportControl control;
    control.verifyParity = true;
    control.writeTarget = false;
    control.console = nullptr;
    control.stop = settings.stop;
    ExportReport report;
    control.report = &report;
    ProgressHook hook{&settings, &lun};
    try {
        report =
            ExportLun(m_ctx, lun.stripeRecords, 0, settings.progress ? &ProgressHook::Call : nullptr, &hook, control);
    } catch (const EvaError& e) {
        m_result.refusal = FailureOf(e);
    }
    if (settings.lunDone)
        settings.lunDone(lun);
    // Set after a throw too, so the LUN whose export failed still gets its entry in perLun and its
    // share of the total.
    report.parity.checked = true;
    AddParity(m_result.total, report.parity);
    m_result.perLun.emplace_back(&lun, report.parity);
    if (m_result.refusal)
        return false;
    // A stop is recognised either through ExportLun's cancelled flag or a stop request still set
    // once it returned; report.written then says how far the last LUN got.
    if (report.cancelled || (settings.stop && settings.stop->load())) {
        m_result.stopped = true;
        m_result.stoppedAfter = report.written;
        return false;
    }
    return true;
}

const VerifyResult& VerifyJob::Run(const VerifySettings& settings)
{
    const auto began = std::chrono::steady_clock::now();
    ResetSourceAccounts(m_ctx);
    for (const LunEntry* l : m_luns)
        if (!l->stripeRecords.empty() && !CheckLun(*l, settings))
            break;
    m_result.elapsedSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    m_result.sources = AccountSources(m_ctx);
    return m_result;
}

ParityVerdict JudgeParity(const ParityReport& p)
{
    ParityVerdict v;
    // There is a verdict only with at least one inconsistent stripe and exactly one shared source;
    // e.g. shared {"b"} names b, while shared {"a","b"} leaves stale empty.
    if (p.inconsistent == 0 || p.shared.size() != 1)
        return v;
    v.stale = p.shared.front();
    for (const ParityReport::Source& x : p.sources)
        if (x.source == v.stale)
            v.staleStripes = x.stripes;
    return v;
}

} // namespace corvane
