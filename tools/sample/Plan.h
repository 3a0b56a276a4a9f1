// The plan of a group: what corvane-mksample's JSON describes, the healthy
// group of its command line, and the checks a plan must pass before
// anything is written.
#pragma once

#include "tools/sample/Common.h"

#include <cstdint>
#include <vector>

namespace corvane::sample {

// Index blocks run from 6 MiB and must end before the primary RAID copy.
extern const uint32_t kMaxIndexBlocks;

// Columns of a row (1-based) that hold a member, in column order.
std::vector<uint8_t> RowColumns(const GroupPlan& group, uint8_t row);

// Fails, saying what, on a plan the generator cannot write.
void ValidatePlan(const GroupPlan& group);

} // namespace corvane::sample
