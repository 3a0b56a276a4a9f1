/*
 * Turns ddrescue-style mapfiles into per-kind sets of damaged byte ranges, then counts and slices
 * those sets and draws them as a coarse block picture. Both map readers go through Parse, which
 * refuses a map longer than the space. That check is what keeps `size - map.Domain()` in
 * AddExportMap from wrapping. In BlockStates, the order of the BlockState enumerators ranks the
 * states, so the worst state in a block wins.
 */
#include "files/Damage.h"

#include "disk/Mapfile.h"

#include <algorithm>

namespace corvane {

namespace {

// Succeeds only when the map parses and its domain fits in `size`; both readers depend on Domain()
// <= size afterwards.
bool Parse(const std::string& text, uint64_t size, JFileHandle::Mapfile& map, std::string& error)
{
    if (!JFileHandle::ParseMapfile(text, map, error))
        return false;
    if (map.Domain() > size) {
        error = "the map covers " + std::to_string(map.Domain()) + " bytes, more than the " + std::to_string(size) +
                " bytes it is read against";
        return false;
    }
    return true;
}

} // namespace

const char* DamageKindName(DamageKind kind)
{
    switch (kind) {
    case DamageKind::Lost:
        return "lost";
    case DamageKind::NotCopied:
        return "not copied";
    case DamageKind::Inconsistent:
        return "inconsistent";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

JFileHandle::ExtentSet DamageSet::All() const
{
    JFileHandle::ExtentSet all = ranges[0];
    all.Add(ranges[1]);
    all.Add(ranges[2]);
    return all;
}

DamageBytes DamageSet::Count(uint64_t offset, uint64_t length) const
{
    DamageBytes out;
    // Kinds with no range in the window keep the zero from the value-initialised array.
    for (size_t i = 0; i < kDamageKinds; ++i)
        if (ranges[i].Intersects(offset, length))
            out.bytes[i] = ranges[i].Within(offset, length).Total();
    return out;
}

DamageSet DamageSet::Relative(uint64_t offset, uint64_t length) const
{
    DamageSet out;
    for (size_t i = 0; i < kDamageKinds; ++i)
        out.ranges[i] = ranges[i].Relative(offset, length);
    return out;
}

uint64_t PictureBlockSize(uint64_t size, uint64_t maxBlocks)
{
    constexpr uint64_t kPage = 4096;
    // A maxBlocks of 0 is treated as 1, so there is no division by zero.
    const uint64_t n = std::max<uint64_t>(maxBlocks, 1);
    // Rounds up so at most n blocks cover the space. For example, 10485760 bytes in 1000 blocks
    // gives 10486, which rounds up to the page multiple 12288; a size of 0 still yields one page.
    const uint64_t bytes = size / n + (size % n ? 1 : 0);
    return std::max(kPage, (bytes + kPage - 1) / kPage * kPage);
}

std::vector<BlockState> BlockStates(uint64_t size, uint64_t blockSize, const DamageSet& damage,
                                    const JFileHandle::ExtentSet& rebuilt)
{
    blockSize = std::max<uint64_t>(blockSize, 1);
    // Ceiling division: 10000 bytes in 4096-byte blocks gives 3 blocks, the last one short.
    std::vector<BlockState> out(size / blockSize + (size % blockSize ? 1 : 0), BlockState::Read);
    auto mark = [&](const JFileHandle::ExtentSet& set, BlockState state) {
        // Within(0, size) clips the extents, so the last byte End() - 1 always falls in a block
        // that exists in `out`.
        for (const JFileHandle::Extent& e : set.Within(0, size))
            for (uint64_t b = e.offset / blockSize; b <= (e.End() - 1) / blockSize; ++b)
                out[b] = std::max(out[b], state);
    };
    mark(rebuilt, BlockState::Rebuilt);
    mark(damage[DamageKind::NotCopied], BlockState::NotCopied);
    mark(damage[DamageKind::Inconsistent], BlockState::Inconsistent);
    mark(damage[DamageKind::Lost], BlockState::Lost);
    return out;
}

bool AddExportMap(const std::string& text, uint64_t size, DamageSet& out, std::string& error)
{
    JFileHandle::Mapfile map;
    if (!Parse(text, size, map, error))
        return false;
    for (const JFileHandle::MapfileBlock& b : map.blocks) {
        // '+' blocks are finished and add nothing; '-' blocks are lost; every other status counts
        // as not copied.
        if (b.status == '-')
            out[DamageKind::Lost].Add(b.pos, b.size);
        else if (b.status != '+')
            out[DamageKind::NotCopied].Add(b.pos, b.size);
    }
    // The tail from the map's end to `size` is lost; Parse has guaranteed that this difference
    // does not underflow.
    out[DamageKind::Lost].Add(map.Domain(), size - map.Domain());
    return true;
}

bool AddInconsistentMap(const std::string& text, uint64_t size, DamageSet& out, std::string& error)
{
    JFileHandle::Mapfile map;
    if (!Parse(text, size, map, error))
        return false;
    for (const JFileHandle::MapfileBlock& b : map.blocks)
        if (b.status == '-')
            out[DamageKind::Inconsistent].Add(b.pos, b.size);
    return true;
}

} // namespace corvane
