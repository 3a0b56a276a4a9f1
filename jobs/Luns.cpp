/*
 * Names and finds the LUNs of an analysed group. LunName writes a LUN as "GROUP:ID" or lost-N.
 * ParseLunName reads either form back into a LunRef, and FindLun resolves that ref against the
 * context's list or its lost LUNs, where lost-N is the N-th counted from 1. LunNames joins every
 * name for messages, and LunDomain gives the byte range a map of the LUN spans.
 */
#include "jobs/Luns.h"

#include "engine/LostLuns.h"

#include <algorithm>

namespace corvane {

uint64_t LunDomain(const LunEntry& lun)
{
    const uint64_t covered = lun.CoveredBytes(), declared = lun.DeclaredBytes();
    // A declared size of UINT64_MAX is ignored, leaving the covered bytes; otherwise the larger
    // wins. For example, covered 8 MiB and declared 10 MiB give 10 MiB.
    return std::max(covered, declared == UINT64_MAX ? covered : declared);
}

namespace {

constexpr const char* kLostPrefix = "lost-";

// Decimal digits, 32 bits.
bool Number(const std::string& s, uint32_t& out)
{
    // Empty text, signs and blanks are refused before stoull, so it cannot throw. At most 10
    // digits still allows 9999999999, which the next check refuses. Leading zeros pass: "007" is
    // 7.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 10)
        return false;
    const unsigned long long v = std::stoull(s);
    if (v > UINT32_MAX)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

} // namespace

std::string LunName(const LunEntry& lun)
{
    // A nonzero lost number wins over group and id.
    if (lun.lost != 0)
        return LostName(lun.lost);
    return std::to_string(lun.group) + ":" + std::to_string(lun.id);
}

bool ParseLunName(const std::string& text, LunRef& ref)
{
    ref = {};
    if (text.rfind(kLostPrefix, 0) == 0) {
        ref.lost = true;
        // "lost-" alone fails in Number, and "lost-0" is refused because lost LUNs count from 1.
        return Number(text.substr(std::string(kLostPrefix).size()), ref.number) && ref.number > 0;
    }
    // Splits at the first colon, so "1:2:3" fails on "2:3".
    const size_t colon = text.find(':');
    return colon != std::string::npos && Number(text.substr(0, colon), ref.group) &&
           Number(text.substr(colon + 1), ref.id);
}

const LunEntry* FindLun(const EvaContext& ctx, uint32_t group, uint32_t id)
{
    // The last of equals, as the list was always searched.
    const LunEntry* found = nullptr;
    // There is no early exit, so among duplicates the last one found stands.
    for (const auto& l : ctx.lunList)
        if (l->group == group && l->id == id)
            found = l.get();
    return found;
}

const LunEntry* FindLun(const EvaContext& ctx, const LunRef& ref)
{
    if (!ref.lost)
        return FindLun(ctx, ref.group, ref.id);
    // N must lie in 1..size; lost-N is at index N-1.
    return ref.number >= 1 && ref.number <= ctx.lostLuns.size() ? ctx.lostLuns[ref.number - 1].get() : nullptr;
}

std::string LunNames(const EvaContext& ctx)
{
    std::string have;
    for (const auto* list : {&ctx.lunList, &ctx.lostLuns})
        for (const auto& l : *list)
            have.append(" ").append(LunName(*l)); // not " " + s: GCC 12 warns falsely (-Wrestrict)
    return have.empty() ? " none" : have;
}

} // namespace corvane
