#include "files/Damage.h"

#include "disk/Mapfile.h"

namespace corvane {

namespace {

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

bool AddExportMap(const std::string& text, uint64_t size, DamageSet& out, std::string& error)
{
    JFileHandle::Mapfile map;
    if (!Parse(text, size, map, error))
        return false;
    for (const JFileHandle::MapfileBlock& b : map.blocks) {
        if (b.status == '-')
            out[DamageKind::Lost].Add(b.pos, b.size);
        else if (b.status != '+')
            out[DamageKind::NotCopied].Add(b.pos, b.size);
    }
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
