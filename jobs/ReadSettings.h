// How the members are read, as the user sets it: --retries and
// --read-timeout on the command line, the read settings in the window.
#pragma once

#include "engine/Context.h"

#include <functional>
#include <string>

namespace corvane {

struct ReadSettings {
    unsigned retries = 1;      // extra tries of a block that fails to read
    double timeoutSeconds = 0; // a member read that takes longer is given up; 0: never
};
inline constexpr unsigned kMaxRetries = 100;

// Sets the context's read policy, and that of every member already open:
// an analysis copies the policy into each member, an export reads the
// context's, so both agree from now on. A timeout under a millisecond is
// one millisecond. warn receives each read given up (on reader threads).
void ApplyReadSettings(EvaContext& ctx, const ReadSettings& s, std::function<void(const std::string&)> warn);
ReadSettings ReadSettingsOf(const EvaContext& ctx);

} // namespace corvane
