#include "jobs/Luns.h"

namespace corvane {

std::string LunName(const LunEntry& lun)
{
    return std::to_string(lun.group) + ":" + std::to_string(lun.id);
}

const LunEntry* FindLun(const EvaContext& ctx, uint32_t group, uint32_t id)
{
    // The last of equals, as the list was always searched.
    const LunEntry* found = nullptr;
    for (const auto& l : ctx.lunList)
        if (l->group == group && l->id == id)
            found = l.get();
    return found;
}

std::string LunNames(const EvaContext& ctx)
{
    std::string have;
    for (const auto& l : ctx.lunList)
        have.append(" ").append(LunName(*l)); // not " " + s: GCC 12 warns falsely (-Wrestrict)
    return have.empty() ? " none" : have;
}

} // namespace corvane
