// Naming and finding a LUN of the analysed group, as both front ends and
// the map's notes write it: "GROUP:ID" for a LUN of the index, "lost-N" for
// one the scan for lost LUNs found.
#pragma once

#include "engine/Context.h"

#include <cstdint>
#include <string>

namespace corvane {

// The LUN's bytes as an export's map covers them: its declared capacity,
// or what the stripe records cover when that is more.
uint64_t LunDomain(const LunEntry& lun);

// "GROUP:ID" in decimal, or "lost-N".
std::string LunName(const LunEntry& lun);

// A LUN as a user names it.
struct LunRef {
    bool lost = false;
    uint32_t group = 0, id = 0; // GROUP:ID
    uint32_t number = 0;        // lost-N
};
// "GROUP:ID" (decimal, 32 bits each) or "lost-N" (N from 1); false for
// anything else.
bool ParseLunName(const std::string& text, LunRef& ref);

// The LUN of the context's list with that group and id; nullptr when the
// group has none.
const LunEntry* FindLun(const EvaContext& ctx, uint32_t group, uint32_t id);
// The LUN ref names: of the list, or lost-N of the lost LUNs; nullptr when
// there is none.
const LunEntry* FindLun(const EvaContext& ctx, const LunRef& ref);
// Every LUN of the list, then the lost ones, each after a blank
// (" 0:0 0:1 lost-1"), or " none".
std::string LunNames(const EvaContext& ctx);

} // namespace corvane
