/*
 * Copies the user's read settings into the context's read policy and into each open member's
 * policy, and reads them back as ReadSettings.
 */
#include "jobs/ReadSettings.h"

#include <algorithm>
#include <cmath>

namespace corvane {

void ApplyReadSettings(EvaContext& ctx, const ReadSettings& s, std::function<void(const std::string&)> warn)
{
    JFileHandle::ReadPolicy& p = ctx.readPolicy;
    p.retries = std::min(s.retries, kMaxRetries);
    // Clears an earlier timeout and its warn, so a setting of 0 turns both off.
    p.timeout = std::chrono::milliseconds(0);
    p.warn = nullptr;
    if (s.timeoutSeconds > 0) {
        // For example, 2.5 s gives 2500 ms, and 0.0004 s rounds to 0, which is raised to 1 ms.
        p.timeout = std::chrono::milliseconds(std::max<long long>(1, std::llround(s.timeoutSeconds * 1000)));
        p.warn = std::move(warn);
    }
    for (const auto& m : ctx.members)
        m->policy = p;
}

ReadSettings ReadSettingsOf(const EvaContext& ctx)
{
    // Milliseconds back to seconds; a zero timeout reads as 0.
    return {ctx.readPolicy.retries, static_cast<double>(ctx.readPolicy.timeout.count()) / 1000};
}

} // namespace corvane
