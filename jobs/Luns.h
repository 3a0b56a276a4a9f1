// Naming and finding a LUN of the analysed group, as both front ends and
// the map's notes write it: "GROUP:ID".
#pragma once

#include "engine/Context.h"

#include <cstdint>
#include <string>

namespace corvane {

// "GROUP:ID" in decimal.
std::string LunName(const LunEntry& lun);
// The LUN of the context's list with that group and id; nullptr when the
// group has none.
const LunEntry* FindLun(const EvaContext& ctx, uint32_t group, uint32_t id);
// Every LUN of the list, each after a blank (" 0:0 0:1"), or " none".
std::string LunNames(const EvaContext& ctx);

} // namespace corvane
