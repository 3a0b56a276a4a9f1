/*
 * Builds, for each member, the set of offsets known not to read, and turns it into per-stripe
 * counts of bytes read, rebuilt and lost. KnownDamage is built once per context and then queried
 * per stripe position. ForecastLun sums those answers over a LUN's stripe records, and
 * ForecastLuns runs it over the live LUNs, then the lost ones, counting untried bytes as failing.
 */
#include "engine/Forecast.h"

#include "engine/Address.h"

namespace corvane {

using JFileHandle::Extent;
using JFileHandle::ExtentSet;

namespace {

// a minus b.
ExtentSet Minus(const ExtentSet& a, const ExtentSet& b)
{
    ExtentSet out;
    for (const Extent& e : a)
        out.Add(b.Complement(e.offset, e.length));
    return out;
}

} // namespace

KnownDamage::KnownDamage(const EvaContext& ctx, bool untriedFails) : m_ctx(ctx)
{
    for (const auto& m : ctx.members) {
        ExtentSet failing;
        // A member without io adds no imaging-map failures; only its end, when known, counts
        // against it.
        if (m->io)
            failing = untriedFails ? m->io->KnownUnreadable() : Minus(m->io->KnownUnreadable(), m->io->KnownUntried());
        const uint64_t size = m->Size();
        // A size of 0 or UINT64_MAX is taken as unknown, so nothing is marked past the end.
        // Otherwise every offset from the size onward fails.
        if (size != 0 && size != UINT64_MAX)
            failing.Add(size, UINT64_MAX - size);
        m_failing[m.get()] = std::move(failing);
    }
}

const MemberDisk* KnownDamage::MemberOf(const LayoutRecord& r, unsigned p) const
{
    return MemberAt(m_ctx, r.row(), PositionColumn(r, p));
}

ExtentSet KnownDamage::Of(const LayoutRecord& r, unsigned p) const
{
    const MemberDisk* m = MemberOf(r, p);
    const auto it = m ? m_failing.find(m) : m_failing.end();
    // A position with no member, or with a member that has no entry in the map, fails over its
    // whole segment.
    if (it == m_failing.end())
        return ExtentSet{{0, kSegmentSize}};
    if (it->second.Empty())
        return {};
    return it->second.Relative(SegmentOffset(PositionSegment(r, p)), kSegmentSize);
}

LunForecast ForecastLun(const KnownDamage& damage, const LunEntry& lun)
{
    LunForecast f;
    constexpr unsigned kPositions = format::kStripePositions;
    for (const LayoutRecord& r : lun.stripeRecords) {
        ExtentSet bad[kPositions];
        bool any = false;
        for (unsigned p = 0; p < kPositions; ++p) {
            bad[p] = damage.Of(r, p);
            // Damage to parity (position 4) alone costs no data, so a stripe whose data positions
            // all read skips the loop below and counts as fully read.
            any = any || (p < 4 && !bad[p].Empty());
        }
        uint64_t rebuilt = 0, lost = 0;
        for (unsigned p = 0; any && p < 4; ++p) {
            ExtentSet others;
            for (unsigned q = 0; q < kPositions; ++q)
                if (q != p)
                    others.Add(bad[q]);
            // Each bad data byte is lost if any other position, parity included, also fails at
            // that offset; otherwise it is rebuilt. With position 2 bad over [0, 4096) and parity
            // bad over [0, 1024), 1024 bytes are lost and 3072 are rebuilt.
            for (const Extent& e : bad[p]) {
                const uint64_t gone = others.Within(e.offset, e.length).Total();
                lost += gone;
                rebuilt += e.length - gone;
            }
        }
        // There are four data segments per stripe; whatever was neither rebuilt nor lost is read
        // directly.
        f.bytesRead += 4 * kSegmentSize - rebuilt - lost;
        f.bytesRebuilt += rebuilt;
        f.bytesLost += lost;
        f.stripesLosing += lost > 0 ? 1 : 0;
        f.stripesDegraded += lost == 0 && rebuilt > 0 ? 1 : 0;
    }
    return f;
}

std::vector<LunForecast> ForecastLuns(const EvaContext& ctx)
{
    const KnownDamage damage(ctx, true);
    std::vector<LunForecast> out;
    for (const auto* list : {&ctx.lunList, &ctx.lostLuns})
        for (const auto& lun : *list)
            out.push_back(ForecastLun(damage, *lun));
    return out;
}

std::string ForecastText(const LunForecast& f)
{
    if (f.Complete())
        return "complete";
    constexpr uint64_t kMiB = 1 << 20;
    return "will lose " + std::to_string(f.bytesLost / kMiB + (f.bytesLost % kMiB != 0 ? 1 : 0)) + " MiB";
}

} // namespace corvane
