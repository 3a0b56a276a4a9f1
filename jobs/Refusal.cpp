/*
 * Builds Refusal values: a plain one with code 0, or a Failed one carrying an engine error's
 * reason and code. It also says which kinds a restart clears.
 */
#include "jobs/Refusal.h"

#include "engine/Errors.h"

namespace corvane {

Refusal Refuse(RefusalKind kind, std::string reason)
{
    return {kind, std::move(reason), 0};
}

Refusal FailureOf(const EvaError& e)
{
    return {RefusalKind::Failed, e.reason(), e.code()};
}

bool StartingOverHelps(RefusalKind kind)
{
    // Each of these three concerns the old map, which a restart replaces.
    return kind == RefusalKind::OtherExport || kind == RefusalKind::TargetChanged ||
           kind == RefusalKind::StreamCannotContinue;
}

} // namespace corvane
