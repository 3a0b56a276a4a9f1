#include "engine/Analysis.h"

#include "engine/Errors.h"
#include "engine/Exclude.h"
#include "engine/LostLuns.h"

#include <exception>

namespace corvane {

namespace {

// The LUN layout and, when asked, the scan for lost LUNs. An index that
// names no LUN (none found, or every entry cleared) is what a group whose
// LUNs were all deleted looks like: the scan goes on, and the analysis
// fails with the index's code only when it finds nothing either.
void BuildLayout(EvaContext& ctx)
{
    // Planning an imaging covers the live LUNs: the scan reads a little of
    // every segment, the whole disk's worth of seeks on a failing member.
    if (!ctx.lostSearch.scan || ctx.planImaging) {
        ctx.BuildLunLayout();
        return;
    }
    try {
        ctx.BuildLunLayout();
    } catch (const EvaError& e) {
        if (e.code() != kNoRaidInfo && e.code() != kNoRaidInfo2)
            throw;
        ScanLostLuns(ctx);
        if (ctx.lostLuns.empty())
            throw;
        ctx.notes.push_back("the LUN index names no LUN (" + e.reason() + "); only lost LUNs are listed");
        return;
    }
    ScanLostLuns(ctx);
}

} // namespace

AnalysisResult RunAnalysis(EvaContext& ctx)
{
    AnalysisResult result;
    if (ctx.sources.empty()) {
        result.status = AnalysisResult::Status::NoSources;
        result.text = kNoSourcesText;
        return result;
    }
    const JobGuard job(ctx, JobMode::Analysis);
    if (!job.Held()) {
        result.status = AnalysisResult::Status::Failed;
        result.code = kOpenDeviceFailed;
        result.text = MessageText(std::to_string(kOpenDeviceFailed).c_str());
        result.reason = job.Refusal();
        return result;
    }
    try {
        // Start from an emptied state: a repeated analysis never appends to
        // what the last one left.
        ctx.ResetAnalysis();
        bool waits = false;
        try {
            ctx.DiscoverArray();
            BuildLayout(ctx);
        } catch (const AnalysisWaits&) {
            waits = true;
        }
        std::string error;
        if (!ExcludeSources(ctx, ctx.exclude, error)) {
            result.status = AnalysisResult::Status::Failed;
            result.text = error;
            return result;
        }
        result.status = waits ? AnalysisResult::Status::Incomplete : AnalysisResult::Status::Ok;
        if (waits)
            result.text = "the analysis needs bytes not yet imaged";
    } catch (const EvaError& e) {
        result.status = AnalysisResult::Status::Failed;
        result.code = e.code();
        result.text = MessageText(e.what());
        result.reason = e.reason();
    } catch (const std::exception& e) {
        result.status = AnalysisResult::Status::Failed;
        result.code = MessageCode(e.what());
        result.text = MessageText(e.what());
    }
    return result;
}

} // namespace corvane
