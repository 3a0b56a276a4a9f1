/*
 * Takes sources out of the member map so that their slots read as empty, and reports what that
 * costs. ExcludeSources keeps each removed member with its slot in ctx.excluded. Before applying a
 * new list it puts back the previous one, so each call replaces the last and an empty list
 * restores every member. ExclusionLoss and ExcludedSources then read ctx.excluded to say which
 * stripes the exclusion makes unrebuildable and which sources it names.
 */
#include "engine/Exclude.h"

#include "engine/Address.h"

#include <algorithm>
#include <sys/stat.h>

namespace corvane {

// Two paths name one source when their text is equal or when both stat and share device and inode,
// so a link or another spelling of the same image still matches. A path that fails stat matches
// only by equal text.
bool SameSource(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool ExcludeSources(EvaContext& ctx, const std::vector<std::string>& paths, std::string& error)
{
    // Every path is checked before any cell changes, so a rejected list leaves the earlier
    // exclusion in force.
    for (const std::string& p : paths) {
        const bool given = std::any_of(ctx.sources.begin(), ctx.sources.end(),
                                       [&](const SourceEntry& s) { return SameSource(s.path, p); });
        if (!given) {
            error = "--exclude " + p + ": not one of the sources given";
            return false;
        }
    }
    // Putting the earlier exclusion back first makes each call start from the full member map.
    for (const EvaContext::ExcludedCell& c : ctx.excluded)
        ctx.memberMap[c.slot.row][c.slot.column] = c.member;
    ctx.excluded.clear();
    for (unsigned row = 0; row < static_cast<unsigned>(kRows); ++row)
        for (unsigned column = 0; column < static_cast<unsigned>(kColumns); ++column) {
            MemberDisk*& cell = ctx.memberMap[row][column];
            if (!cell)
                continue;
            const bool out = std::any_of(paths.begin(), paths.end(),
                                         [&](const std::string& p) { return SameSource(cell->source, p); });
            if (!out)
                continue;
            ctx.excluded.push_back({{static_cast<uint8_t>(row), static_cast<uint8_t>(column)}, cell});
            cell = nullptr;
        }
    return true;
}

std::string ExclusionLoss(const EvaContext& ctx, const std::vector<LayoutRecord>& records)
{
    if (ctx.excluded.empty())
        return {};
    auto excludedAt = [&](unsigned row, unsigned column) -> const MemberDisk* {
        for (const EvaContext::ExcludedCell& c : ctx.excluded)
            if (c.slot.row == row && c.slot.column == column)
                return c.member;
        return nullptr;
    };
    size_t count = 0;
    std::string first;
    for (size_t k = 0; k < records.size(); ++k) {
        const LayoutRecord& r = records[k];
        unsigned missing = 0;
        bool byExclusion = false;
        std::string slots;
        for (unsigned p = 0; p < 5; ++p) {
            const unsigned column = PositionColumn(r, p);
            if (IsAvailable(ctx, r, p))
                continue;
            ++missing;
            slots += slots.empty() ? "" : ", ";
            slots +=
                "position " + std::to_string(p) + " (" + std::to_string(r.row()) + "," + std::to_string(column) + ")";
            // Only a slot inside the matrix can have been excluded; any other unavailable position
            // is reported as missing.
            if (const MemberDisk* m = InMatrix(r.row(), column) ? excludedAt(r.row(), column) : nullptr) {
                byExclusion = true;
                slots += " excluded " + m->source;
            } else {
                slots += " missing";
            }
        }
        // A stripe counts only when it lacks two or more positions and exclusion caused at least
        // one of them. With position 1 excluded and position 3 missing it counts. With 3 and 4
        // missing and nothing excluded it does not, since that loss is there without any
        // exclusion.
        if (missing < 2 || !byExclusion)
            continue;
        if (count++ == 0)
            first = "stripe " + std::to_string(k) + " has " + slots;
    }
    if (count == 0)
        return {};
    return "excluding leaves " + std::to_string(count) + " of " + std::to_string(records.size()) +
           " stripes with two or more positions missing, which parity cannot rebuild: " + first;
}

std::vector<std::string> ExcludedSources(const EvaContext& ctx)
{
    std::vector<std::string> out;
    for (const auto& m : ctx.members)
        for (const EvaContext::ExcludedCell& c : ctx.excluded)
            if (c.member == m.get()) {
                out.push_back(m->source);
                break;
            }
    return out;
}

} // namespace corvane
