/*
 * Turns an analysed EvaContext into the plain AnalysisSummary values that front ends show, and
 * formats single lines of the LUN list. Summarize fills the summary in a fixed order. Members come
 * first, because map cells and excluded cells name their member by its index into the list that
 * SummarizeMembers builds. Then come each missing slot's disk id, read back from the RAID
 * information copies, the LUN list, the lost-LUN scan, the notes and the warnings. AccountSources
 * and ResetSourceAccounts only read or clear each member's read tally.
 */
#include "engine/Report.h"

#include "disk/Text.h"

#include <unordered_map>

namespace corvane {

namespace {

// The members, the filled cells of the member map and the cells emptied
// on request, each cell naming its member by its place in the list.
void SummarizeMembers(const EvaContext& ctx, AnalysisSummary& s)
{
    // Keyed by address, not disk id, so two sources sharing a disk id keep separate indices.
    std::unordered_map<const MemberDisk*, size_t> place;
    for (size_t i = 0; i < ctx.members.size(); ++i) {
        const MemberDisk& m = *ctx.members[i];
        place[&m] = i;
        MemberSummary ms;
        ms.source = JFileHandle::NarrowToUtf8(m.source);
        ms.diskId = m.diskId;
        ms.tagged = m.HasMemberTag();
        ms.identified = m.identified;
        // An identified member that diskById does not name lost its id to
        // another source (ids outside the table name no member at all).
        ms.replacedByDuplicate =
            m.identified && m.diskId < kDiskIds && ctx.diskById[m.diskId] != &m && ctx.diskById[m.diskId] != nullptr;
        s.members.push_back(std::move(ms));
    }
    for (int r = 0; r < kRows; ++r) {
        for (int c = 0; c < kColumns; ++c) {
            const MemberDisk* m = ctx.memberMap[static_cast<size_t>(r)][static_cast<size_t>(c)];
            const auto it = m ? place.find(m) : place.end();
            if (it == place.end())
                continue; // no member, or (cannot happen) one the list does not hold
            s.memberMap.push_back({static_cast<uint8_t>(r), static_cast<uint8_t>(c), it->second, m->diskId});
            // Each filled cell adds one, so a member holding three cells shows slots 3.
            ++s.members[it->second].slots;
        }
    }
    // Excluded cells go to their own list and mark the member excluded, without adding to its
    // slots count.
    for (const EvaContext::ExcludedCell& c : ctx.excluded) {
        const auto it = place.find(c.member);
        if (it == place.end())
            continue;
        s.excluded.push_back({c.slot.row, c.slot.column, it->second, c.member->diskId});
        s.members[it->second].excluded = true;
    }
}

// The disk id a missing slot's entry names: the primary copy's, or where
// that is empty the second copy's (which filled it); -1 for none.
int EntryDiskId(const EvaContext& ctx, const SlotKey& k)
{
    // The primary copy is searched in full before the backup, so a non-empty primary entry wins.
    // For slot row 3, column 5, an empty primary entry and a backup entry naming disk 7 give 7. A
    // column past a record's entries counts as empty.
    for (const auto* copy : {&ctx.raidInfo, &ctx.raidInfoBackup})
        for (const auto& record : *copy)
            if (record->number == k.row && k.column < record->entries.size() && !record->entries[k.column].Empty())
                return static_cast<int>(record->entries[k.column].DiskId());
    return -1;
}

} // namespace

namespace {

LunSummary SummarizeLun(const LunEntry& lun)
{
    LunSummary l;
    l.group = lun.group;
    l.id = lun.id;
    l.sizeGiB = lun.sizeGiB;
    l.capacitySectors = lun.capacitySectors;
    l.stripes = lun.stripeRecords.size();
    l.coveredBytes = lun.CoveredBytes();
    l.declaredBytes = lun.DeclaredBytes();
    l.shortCoverage = lun.ShortCoverage();
    return l;
}

void SummarizeLost(const EvaContext& ctx, AnalysisSummary& s)
{
    // Without a scan, lostLuns stays empty and lostScan keeps its defaults.
    s.scanned = ctx.lostReport != nullptr;
    if (!s.scanned)
        return;
    const LostLunReport& report = *ctx.lostReport;
    // Pairs lost LUN i with report entry i, stopping at the shorter list.
    for (size_t i = 0; i < ctx.lostLuns.size() && i < report.luns.size(); ++i) {
        const LostLunFacts& f = report.luns[i];
        LostLunSummary l;
        l.lun = SummarizeLun(*ctx.lostLuns[i]);
        // Set after SummarizeLun, which leaves the name empty; a non-empty name makes LunLine
        // print it in place of group and id.
        l.lun.name = LostName(ctx.lostLuns[i]->lost);
        l.lun.reusedStripes = f.reusedStripes.size();
        l.lun.reusedTaken = ctx.lostSearch.takeReused;
        for (const LostHeaderCopy& h : f.headers)
            l.headers.emplace_back(JFileHandle::NarrowToUtf8(ctx.members[h.member]->source), h.offset);
        l.reusedStripes = f.reusedStripes;
        l.forecast = f.forecast;
        s.lostLuns.push_back(std::move(l));
    }
    // The scan's figures are copied whole, then its per-LUN list is dropped, since lostLuns
    // already carries it.
    s.lostScan = report;
    s.lostScan.luns.clear();
}

} // namespace

AnalysisSummary Summarize(const EvaContext& ctx)
{
    AnalysisSummary s;
    SummarizeMembers(ctx, s);
    s.missingSlots = ctx.missingSlots;
    // missingDiskIds stays parallel to missingSlots, one entry per slot at the same index.
    for (const SlotKey& k : ctx.missingSlots)
        s.missingDiskIds.push_back(EntryDiskId(ctx, k));
    for (const auto& lun : ctx.lunList)
        s.luns.push_back(SummarizeLun(*lun));
    SummarizeLost(ctx, s);
    s.notes = ctx.notes;
    s.warnings = ctx.warnings;
    return s;
}

std::vector<SourceAccount> AccountSources(const EvaContext& ctx)
{
    std::vector<SourceAccount> out;
    for (const auto& m : ctx.members)
        out.push_back({m->source, m->io ? m->io->Tally().Snapshot() : JFileHandle::ReadCounts{}});
    return out;
}

void ResetSourceAccounts(const EvaContext& ctx)
{
    for (const auto& m : ctx.members)
        if (m->io)
            m->io->Tally().Reset();
}

std::string SizeText(uint64_t sizeGiB)
{
    // For example, 20 gives "20G".
    return std::to_string(sizeGiB) + "G";
}

std::string LunLine(const LunSummary& lun, const std::string& sizeColumn)
{
    // Group 1, id 4, 20 GiB gives "1\t4\t20G"; a lost LUN named lost-1 gives "lost-1\t\t20G", an
    // empty id column keeping the fields aligned.
    std::string line =
        (lun.name.empty() ? std::to_string(lun.group) + "\t" + std::to_string(lun.id) : lun.name + "\t") + "\t" +
        SizeText(lun.sizeGiB);
    if (!sizeColumn.empty())
        line += "\t" + sizeColumn;
    if (lun.shortCoverage)
        line += "\tshort coverage: " + std::to_string(lun.coveredBytes) + " of " + std::to_string(lun.declaredBytes) +
                " bytes";
    // Only lost LUNs can reach this, since only SummarizeLost sets reusedStripes.
    if (lun.reusedStripes > 0)
        line += "\treused by a newer LUN: " + std::to_string(lun.reusedStripes) + " of " + std::to_string(lun.stripes) +
                " stripes" + (lun.reusedTaken ? " (taken as they read now)" : " (lost in an export)");
    return line;
}

} // namespace corvane
