/*
 * Turns metadata reads and LUN stripe layouts into per-member sets of bytes to image, widened to
 * whole 512-byte sectors. MetadataDomain covers what the analysis read or wanted next.
 * AddLunDomain walks a LUN's stripes and adds the data chunks the LUN covers. Where a data byte is
 * known bad, it also adds the same offsets on every data and parity position. Both results are
 * indexed by place in ctx.members.
 */
#include "engine/Imaging.h"

#include "engine/Address.h"
#include "engine/Forecast.h"
#include "format/Interleave.h"

#include <algorithm>
#include <array>

namespace corvane {

using JFileHandle::Extent;
using JFileHandle::ExtentSet;

namespace {

size_t PlaceOf(const EvaContext& ctx, const MemberDisk* m)
{
    for (size_t i = 0; i < ctx.members.size(); ++i)
        if (ctx.members[i].get() == m)
            return i;
    // Returning size() for an unknown or null member lets callers drop it with a single bounds
    // test.
    return ctx.members.size();
}

// Segment offsets of data position p that carry the first `runBytes` bytes
// of a stripe's 8 MiB.
ExtentSet DataNeeded(unsigned p, uint64_t runBytes)
{
    ExtentSet out;
    // Data position p holds run chunks p, p plus the width, and so on, and the last one may be
    // partial. For a run of 1.5 chunks, position 0 gets chunk 0 whole, position 1 gets half of
    // chunk 1, and higher positions get nothing.
    for (unsigned c = p; c < format::kChunksPerRun && c * kChunkSize < runBytes; c += format::kInterleaveWidth) {
        const format::StripeByte at = format::RunChunk(c);
        out.Add(at.offsetInSegment, std::min(kChunkSize, runBytes - c * kChunkSize));
    }
    return out;
}

} // namespace

std::vector<ExtentSet> MetadataDomain(const EvaContext& ctx)
{
    std::vector<ExtentSet> out;
    for (const auto& m : ctx.members) {
        ExtentSet all = m->reads;
        all.Add(m->wanted);
        out.push_back(WholeSectors(all));
    }
    return out;
}

uint64_t AddLunDomain(const EvaContext& ctx, const LunEntry& lun, std::vector<ExtentSet>& perMember)
{
    perMember.resize(std::max(perMember.size(), ctx.members.size()));
    // Untried bytes do not count as failing here, since imaging them is the point; only bytes
    // tried and failed, and bytes past a member's end, do.
    const KnownDamage damage(ctx, false);
    const uint64_t covered = std::min(lun.DeclaredBytes(), lun.CoveredBytes());
    std::vector<ExtentSet> own(ctx.members.size());
    auto add = [&](const MemberDisk* m, uint64_t segmentAt, const ExtentSet& offsets) {
        const size_t i = PlaceOf(ctx, m);
        if (i < own.size())
            for (const Extent& e : offsets)
                own[i].Add(segmentAt + e.offset, e.length);
    };
    constexpr unsigned kData = format::kInterleaveWidth;
    // The last covered stripe may be partial, so the run length passed to DataNeeded is clipped to
    // what remains of covered.
    for (uint64_t k = 0; k * kRunSize < covered; ++k) {
        const LayoutRecord& r = lun.stripeRecords[k];
        std::array<ExtentSet, format::kStripePositions> bad;
        ExtentSet rebuild, twice;
        for (unsigned p = 0; p < kData; ++p) {
            const ExtentSet needed = DataNeeded(p, std::min(kRunSize, covered - k * kRunSize));
            add(damage.MemberOf(r, p), SegmentOffset(PositionSegment(r, p)), needed);
            bad[p] = damage.Of(r, p);
            for (const Extent& e : needed)
                rebuild.Add(bad[p].Within(e.offset, e.length));
        }
        if (rebuild.Empty())
            continue;
        // twice collects offsets that are bad in two data positions; parity cannot restore those,
        // so they are taken out of what gets rebuilt.
        for (unsigned p = 0; p < kData; ++p)
            for (unsigned q = p + 1; q < kData; ++q)
                for (const Extent& e : bad[p])
                    twice.Add(bad[q].Within(e.offset, e.length));
        ExtentSet from;
        for (const Extent& e : rebuild)
            from.Add(twice.Complement(e.offset, e.length));
        // Without a member at the parity position nothing can be rebuilt, so only the data bytes
        // already added are kept.
        if (from.Empty() || !damage.MemberOf(r, kData))
            continue; // lost whatever is imaged
        for (unsigned p = 0; p <= kData; ++p)
            add(damage.MemberOf(r, p), SegmentOffset(PositionSegment(r, p)), from);
    }
    uint64_t total = 0;
    // own is kept apart from perMember so the returned total is this LUN's own domain, even where
    // another LUN already added the same sectors.
    for (size_t i = 0; i < own.size(); ++i) {
        const ExtentSet sectors = WholeSectors(own[i]);
        total += sectors.Total();
        perMember[i].Add(sectors);
    }
    return total;
}

} // namespace corvane
