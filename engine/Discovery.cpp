// Array discovery: open and identify every source, then read the RAID
// information table of the first tagged member that has one and resolve
// each slot of the array to the member carrying its disk id.
#include "disk/Text.h"
#include "disk/Error.h"
#include "engine/Address.h"
#include "engine/Context.h"
#include "engine/Errors.h"
#include "engine/Holder.h"
#include "format/RaidInfo.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace corvane {

using format::kRaidPrimary;
using format::kRaidRecordSize;
using format::kRaidSecond;
using JFileHandle::ExtentSet;

namespace {

// Notes are UTF-8; source paths are in the locale's narrow encoding.
std::string Name(const MemberDisk& m)
{
    return JFileHandle::NarrowToUtf8(m.source);
}

// One 2048-byte record of a copy as read. Discovery uses its signature and
// its entries; the other bytes may fail to read at no loss.
struct RecordRead {
    uint64_t offset = 0;
    std::array<uint8_t, kRaidRecordSize> bytes{};
    ExtentSet unreadable; // record offsets that did not read
    ExtentSet lacking;    // those of them discovery uses
    bool cut = false;     // the member ends inside the record
    std::string reason;   // why they did not read
    bool SignatureRead() const { return !lacking.Intersects(0, format::kRaidSignature.size()); }
    bool IsSigned() const { return format::IsSignedRecord(bytes); }
};

const ExtentSet kUsedBytes{{0, format::kRaidSignature.size()}, {format::kRaidEntryOffset, format::kRaidEntriesSize}};

RecordRead ReadRecord(const MemberDisk& m, uint64_t offset)
{
    RecordRead r;
    r.offset = offset;
    const JFileHandle::ReadOutcome got = m.ReadAt(offset, r.bytes.data(), kRaidRecordSize);
    r.cut = got.endOfSource < offset + kRaidRecordSize;
    r.unreadable = got.unreadable.Relative(offset, kRaidRecordSize);
    for (const JFileHandle::Extent& e : kUsedBytes)
        r.lacking.Add(r.unreadable.Within(e.offset, e.length));
    if (!r.unreadable.Empty())
        r.reason = got.lastError.err ? corvane::ErrnoText(got.lastError.err) : "the member ends there";
    return r;
}

// "0x1842000 (+2048): Input/output error": what of a record did not read.
std::string Where(const RecordRead& r)
{
    return DescribeRanges(r.unreadable, r.offset) + ": " + r.reason;
}

void AppendRecord(const RecordRead& rec, unsigned counter, std::vector<std::unique_ptr<RaidInfoRecord>>& out)
{
    auto record = std::make_unique<RaidInfoRecord>();
    record->number = static_cast<uint8_t>(counter);
    for (size_t i = 0; i < record->entries.size(); ++i) {
        const format::RaidEntryBytes entry = format::RaidEntry(rec.bytes, i);
        std::copy(entry.begin(), entry.end(), record->entries[i].bytes.begin());
    }
    record->BuildSlots();
    out.push_back(std::move(record));
}

void NoteRunEnd(EvaContext& ctx, const MemberDisk& m, const char* copy, uint64_t offset)
{
    ctx.notes.push_back(Name(m) + ": the " + copy + " RAID information copy runs into the end of the member at " +
                        Hex(offset) + "; the run ends there");
}

void NoteTooMany(EvaContext& ctx, const MemberDisk& m, const char* copy)
{
    ctx.notes.push_back(Name(m) + ": the " + copy + " RAID information copy has more than " +
                        std::to_string(format::kMaxRaidRecords) +
                        " records; the member map has no rows for the rest, which are ignored");
}

// Primary record `counter` lacks bytes discovery uses: they are taken from
// the same place in the second copy, which holds the same table. False when
// the run ends before the record (noted): the second copy does not show it
// to be one. The first record cannot end the run so, lest a table pass for
// none; nor can a record whose signature read.
bool FillFromSecondCopy(EvaContext& ctx, const MemberDisk& m, unsigned counter, RecordRead& rec)
{
    const uint64_t twinAt = format::SecondCopyTwin(rec.offset);
    const RecordRead twin = ReadRecord(m, twinAt);
    const bool twinSigned = !twin.cut && twin.SignatureRead() && twin.IsSigned();
    bool fills = twinSigned;
    for (const JFileHandle::Extent& e : rec.lacking)
        fills = fills && !twin.lacking.Intersects(e.offset, e.length);
    const std::string record =
        Name(m) + ": record " + std::to_string(counter) + " of the primary RAID information copy";
    const std::string twinAtText = Hex(twinAt) + (twin.unreadable.Empty() ? std::string() : " (" + Where(twin) + ")");
    if (fills) {
        for (const JFileHandle::Extent& e : rec.lacking)
            std::memcpy(rec.bytes.data() + e.offset, twin.bytes.data() + e.offset, e.length);
        ctx.notes.push_back(record + " cannot be read at " + Where(rec) +
                            "; the bytes it lacks are taken from the same place in the second copy, at " + Hex(twinAt));
        return true;
    }
    if (twinSigned || rec.SignatureRead())
        Raise(kReadFailed, record + " cannot be read at " + Where(rec) +
                               "; nor can the same place in the second copy stand in for it, at " + twinAtText);
    if (counter == 1)
        Raise(kReadFailed, record + " cannot be read at " + Where(rec) +
                               ", so whether the member holds the table is not known, and the second copy shows "
                               "no record at " +
                               twinAtText + " to stand in for it");
    ctx.notes.push_back(Name(m) + ": the record after record " + std::to_string(counter - 1) +
                        " of the primary RAID information copy cannot be read at " + Where(rec) +
                        ", and the second copy shows no record at " + twinAtText + "; the run ends after record " +
                        std::to_string(counter - 1));
    return false;
}

// The longest run a copy can hold: its records and the one after them.
constexpr uint64_t kLongestRun = (format::kMaxRaidRecords + 1) * kRaidRecordSize;

// A read of a copy met bytes not yet imaged: the rest of the copy's longest
// run goes into the plan (what the run holds decides how far it goes), and
// after the primary copy the second one, which is read next.
void WantRestOfRun(const MemberDisk& m, uint64_t at)
{
    const uint64_t copy = at >= kRaidSecond ? kRaidSecond : kRaidPrimary;
    m.wanted.Add(at, copy + kLongestRun - std::min(at, copy + kLongestRun));
    if (copy == kRaidPrimary)
        m.wanted.Add(kRaidSecond, kLongestRun);
}

// The primary copy: the run of signed records from kRaidPrimary, at most
// 63 of them; a record that cannot be read is filled from the second copy.
void ReadPrimary(EvaContext& ctx, const MemberDisk& m, std::vector<std::unique_ptr<RaidInfoRecord>>& out)
{
    for (unsigned counter = 1;; ++counter) {
        const uint64_t offset = format::RaidRecordOffset(kRaidPrimary, counter);
        RecordRead rec = ReadRecord(m, offset);
        if (rec.cut) {
            NoteRunEnd(ctx, m, "primary", offset);
            return;
        }
        if (counter > format::kMaxRaidRecords) {
            // Never used: only whether it is signed matters, for the note.
            if (rec.SignatureRead() && rec.IsSigned())
                NoteTooMany(ctx, m, "primary");
            return;
        }
        const bool ends = rec.SignatureRead() && !rec.IsSigned();
        if (!rec.lacking.Empty() && !ends && !FillFromSecondCopy(ctx, m, counter, rec))
            return;
        if (!rec.IsSigned())
            return;
        AppendRecord(rec, counter, out);
    }
}

// The second copy from kRaidSecond. It only fills entries that are empty in
// the primary copy, so a record of it that cannot be read leaves the whole
// copy unused (noted) rather than failing the table.
void ReadSecond(EvaContext& ctx, const MemberDisk& m, std::vector<std::unique_ptr<RaidInfoRecord>>& out)
{
    const size_t start = out.size();
    for (unsigned counter = 1;; ++counter) {
        const uint64_t offset = format::RaidRecordOffset(kRaidSecond, counter);
        const RecordRead rec = ReadRecord(m, offset);
        if (rec.cut) {
            NoteRunEnd(ctx, m, "second", offset);
            return;
        }
        if (rec.SignatureRead() && !rec.IsSigned())
            return;
        if (counter > format::kMaxRaidRecords) {
            if (rec.SignatureRead())
                NoteTooMany(ctx, m, "second");
            return;
        }
        if (!rec.lacking.Empty()) {
            ctx.notes.push_back(Name(m) + ": record " + std::to_string(counter) +
                                " of the second RAID information copy cannot be read at " + Where(rec) +
                                "; the second copy only fills empty entries of the primary one and is left unused");
            out.resize(start);
            return;
        }
        AppendRecord(rec, counter, out);
    }
}

// The second copy only fills slots that are empty in the primary one, in
// the records and slots both copies have.
void MergeCopies(const std::vector<std::unique_ptr<RaidInfoRecord>>& primary, size_t primaryStart,
                 const std::vector<std::unique_ptr<RaidInfoRecord>>& second, size_t secondStart)
{
    const size_t n = std::min(primary.size() - primaryStart, second.size() - secondStart);
    for (size_t k = 0; k < n; ++k) {
        RaidInfoRecord& p = *primary[primaryStart + k];
        const RaidInfoRecord& s = *second[secondStart + k];
        const size_t m = std::min(p.slotCount, s.slotCount);
        for (size_t l = 0; l < m; ++l)
            if (p.slots[l].missing == 1 && s.slots[l].missing == 0)
                p.slots[l] = s.slots[l];
    }
}

// Enters a slot of the primary copy (merged) in the member map, or in the
// missing-slot list when no member carries its disk id.
void ResolveSlot(EvaContext& ctx, const MemberDisk& holder, RaidSlot& slot)
{
    if (slot.column >= kColumns) {
        // Entry 15 names a column the member map does not have.
        slot.missing = 1;
        ctx.notes.push_back(Name(holder) + ": RAID information record " + std::to_string(slot.row) + " names disk id " +
                            std::to_string(slot.diskId) + " in column 15, which no slot has; ignored");
        return;
    }
    if (slot.missing == 0) {
        MemberDisk* m = slot.diskId < kDiskIds ? ctx.diskById[slot.diskId] : nullptr;
        if (m) {
            ctx.memberMap[slot.row][slot.column] = m;
            return;
        }
        slot.missing = 1;
    }
    ctx.missingSlots.push_back({slot.row, slot.column});
}

} // namespace

void RaidInfoRecord::BuildSlots()
{
    const unsigned count = format::SlotCount([&](unsigned i) { return entries[i].Empty(); });
    slotCount = static_cast<uint8_t>(count);
    slots.clear();
    slots.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        RaidSlot s;
        s.row = number;
        s.column = static_cast<uint8_t>(i);
        s.missing = entries[i].Empty() ? 1 : 0;
        s.diskId = entries[i].Empty() ? 0 : entries[i].DiskId();
        slots.push_back(s);
    }
}

MemberDisk* FindTableHolder(EvaContext& ctx, const TableSearch& search, const std::function<bool(MemberDisk&)>& read,
                            const std::function<void()>& undo)
{
    std::optional<EvaError> readFailure;
    auto tryMember = [&](MemberDisk& m) {
        try {
            return read(m);
        } catch (const EvaError& e) {
            if (e.code() != kReadFailed)
                throw;
            undo();
            ctx.notes.push_back(Name(m) + ": " + search.its + " cannot be read (" + e.reason() +
                                "); the next member "
                                "that has " +
                                search.next + " is tried");
            if (!readFailure)
                readFailure = e;
            return false;
        }
    };
    for (auto& member : ctx.members)
        if (member->HasMemberTag() && tryMember(*member))
            return member.get();
    for (auto& member : ctx.members)
        if (!member->identified && tryMember(*member))
            return member.get();
    if (readFailure)
        Raise(kReadFailed, readFailure->reason() + "; no other member holds a readable " + search.table);
    return nullptr;
}

void EvaContext::DiscoverArray()
{
    for (const SourceEntry& source : sources) {
        auto member = std::make_unique<MemberDisk>();
        member->stopAtUntried = planImaging;
        // An image not begun yet may not exist: nothing of it is read.
        const bool opened = member->OpenSource(source.path);
        if (!opened && !(source.nothingImaged && !std::filesystem::exists(source.path)))
            Raise(kOpenDeviceFailed, "cannot open " + JFileHandle::NarrowToUtf8(source.path) + ": " + member->problem);
        if (source.nothingImaged) {
            member->UseNothingImaged();
        } else if (!source.mapfile.empty()) {
            std::string error, note;
            if (!member->UseImagingMap(source.mapfile, error, note))
                Raise(kOpenDeviceFailed, error);
            if (!note.empty())
                notes.push_back(note);
        }
        member->policy = readPolicy;
        member->Identify();
        members.push_back(std::move(member));
    }
    DiscoverFromMembers();
}

void EvaContext::DiscoverFromMembers()
{
    // Which member holds the tables depends on every member's tag.
    for (const auto& m : members)
        if (m->identityUntried)
            waiting.push_back(Name(*m) + ": its identification block (the first kilobyte)");
    if (!waiting.empty())
        throw AnalysisWaits();
    IndexMembersById();
    // The map is filled only after both copies were read: only the records
    // of a failed read need undoing.
    const size_t primary = raidInfo.size(), second = raidInfoBackup.size();
    const MemberDisk* holder = nullptr;
    try {
        holder = FindTableHolder(
            *this, {"RAID information table", "its RAID information", "the tables"},
            [this](MemberDisk& m) { return ReadRaidInfo(m); },
            [&] {
                raidInfo.resize(primary);
                raidInfoBackup.resize(second);
            });
    } catch (const UntriedBytes& u) {
        waiting.push_back(Name(*u.member) + ": the RAID information table at " + Hex(u.offset));
        // The LUN index needs no member map: read as far as it goes now, so
        // one imaging round brings both.
        try {
            ScanLunIndex();
        } catch (const AnalysisWaits&) {
        } catch (const EvaError&) {
        }
        throw AnalysisWaits();
    }
    if (holder) {
        if (!holder->identified)
            notes.push_back("the RAID information was taken from " + Name(*holder) +
                            ", whose first kilobyte cannot be read");
        WarnUnusedSources();
        return;
    }
    std::string unidentified;
    for (const auto& member : members)
        if (!member->identified)
            unidentified += (unidentified.empty() ? "" : ", ") + Name(*member);
    std::string reason = "no tagged member holds a RAID information table at " + Hex(kRaidPrimary);
    if (!unidentified.empty())
        reason += ", nor does any source that could not be identified (" + unidentified +
                  ": its first kilobyte cannot be read)";
    Raise(kNoRaidInfo, reason);
}
void EvaContext::IndexMembersById()
{
    diskById.fill(nullptr);
    for (auto& member : members) {
        MemberDisk* m = member.get();
        // A member whose first kilobyte did not read in full has no known
        // disk id; one of 255 has no cell.
        if (!m->identified || m->diskId >= kDiskIds)
            continue;
        MemberDisk*& cell = diskById[m->diskId];
        // A blank disk or a foreign one may carry a member's id by chance:
        // it never displaces a tagged member. Otherwise the later one wins.
        if (!cell || m->HasMemberTag() || !cell->HasMemberTag())
            cell = m;
    }
    for (size_t i = 0; i < members.size(); ++i) {
        const MemberDisk& m = *members[i];
        if (!m.identified) {
            warnings.push_back({SourceWarning::Kind::Unidentified, i, SourceWarning::kNone, 0,
                                Name(m) + ": its first kilobyte cannot be read (" + m.problem +
                                    "); it carries no member tag and no disk id and holds no slot"});
            continue;
        }
        if (m.diskId >= kDiskIds) {
            notes.push_back(Name(m) + ": disk id " + std::to_string(m.diskId) +
                            " is outside 0..254; the source resolves no slot");
            continue;
        }
        const MemberDisk* holder = diskById[m.diskId];
        if (holder == &m)
            continue;
        size_t other = 0;
        while (members[other].get() != holder)
            ++other;
        const bool tagWins = holder->HasMemberTag() && !m.HasMemberTag();
        warnings.push_back({SourceWarning::Kind::DiskIdCollision, i, other, m.diskId,
                            Name(m) + " carries disk id " + std::to_string(m.diskId) + ", as does " +
                                (tagWins ? "the tagged member " : "the later source ") + Name(*holder) +
                                ", which holds its slots; " + Name(m) + " holds none"});
    }
}

void EvaContext::WarnUnusedSources()
{
    for (size_t i = 0; i < members.size(); ++i) {
        const MemberDisk* m = members[i].get();
        const bool warned =
            std::any_of(warnings.begin(), warnings.end(), [&](const SourceWarning& w) { return w.member == i; });
        if (warned)
            continue;
        bool used = false;
        for (const auto& row : memberMap)
            used = used || std::find(row.begin(), row.end(), m) != row.end();
        if (used)
            continue;
        warnings.push_back({SourceWarning::Kind::NoSlot, i, SourceWarning::kNone, m->diskId,
                            Name(*m) + " (disk id " + std::to_string(m->diskId) +
                                ") holds no slot: the RAID information names no slot with its disk id"});
    }
}

bool EvaContext::ReadRaidInfo(MemberDisk& member)
{
    const size_t primaryStart = raidInfo.size();
    const size_t backupStart = raidInfoBackup.size();
    try {
        ReadPrimary(*this, member, raidInfo);
        if (raidInfo.size() == primaryStart)
            return false;
        ReadSecond(*this, member, raidInfoBackup);
    } catch (const UntriedBytes& u) {
        WantRestOfRun(member, u.offset);
        throw;
    }
    MergeCopies(raidInfo, primaryStart, raidInfoBackup, backupStart);
    for (size_t k = primaryStart; k < raidInfo.size(); ++k)
        for (RaidSlot& slot : raidInfo[k]->slots)
            ResolveSlot(*this, member, slot);
    return true;
}

} // namespace corvane
