// An imaging plan: which bytes of each source to image, and no others, so
// that the analysis and the export of chosen LUNs have what they need. A
// failing member wears with every read; these are the bytes that matter.
#pragma once

#include "engine/Context.h"

#include <cstdint>
#include <vector>

namespace corvane {

// The metadata the analysis read of each source (in ctx.members order),
// with what it would read next where bytes not yet imaged stopped it, in
// whole 512-byte sectors. After an analysis with planImaging.
std::vector<JFileHandle::ExtentSet> MetadataDomain(const EvaContext& ctx);

// What an export of the LUN needs of each source, added to `perMember`
// (ctx.members order, grown as needed): the bytes of its data positions
// that the LUN covers (up to its declared capacity, at most its stripes),
// and, only where a data byte is known not to read (no member at its slot,
// excluded, failed in its imaging map or past its member's end), the same
// bytes of the parity and of the other data positions that rebuild it.
// Bytes two data positions lack are lost whatever is imaged and add
// nothing. Whole 512-byte sectors. Returns the bytes the LUN's own domain
// holds.
uint64_t AddLunDomain(const EvaContext& ctx, const LunEntry& lun, std::vector<JFileHandle::ExtentSet>& perMember);

} // namespace corvane
