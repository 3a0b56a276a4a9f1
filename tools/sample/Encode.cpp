/*
 * Turns the plan into the array's raw on-disk bytes: member labels, noise for foreign disks, both
 * RAID information copies, layout records, LUN headers, second-index pieces and stripe segments.
 * Each function fills a fresh zeroed buffer or caller-owned Segments and leaves placement on the
 * images to its caller, while the format helpers decide where each field and piece goes.
 */
#include "tools/sample/Encode.h"

#include "format/Interleave.h"
#include "format/LunHeader.h"
#include "format/RaidInfo.h"

#include <algorithm>
#include <cstring>

namespace corvane::sample {

DiskRecord MakeRecord(uint8_t type, uint8_t row, const std::array<Pos, format::kRecordPositions>& pos)
{
    DiskRecord r{};
    r[0] = type;
    r[1] = row;
    // Every position is written, so Pos entries left at their defaults encode column 0, segment 0.
    for (unsigned p = 0; p < format::kRecordPositions; ++p)
        format::SetPosition(r, p, pos[p].column, pos[p].segment);
    return r;
}

std::array<uint8_t, format::kIdentSize> MemberLabel(size_t index, bool tagged, uint8_t diskId)
{
    std::array<uint8_t, format::kIdentSize> block{};
    block[0] = 0xEA;
    block[1] = static_cast<uint8_t>(index);
    format::WriteIdentity(block, {tagged ? format::kMemberTag : format::MemberTag{}, diskId});
    return block;
}

std::vector<uint8_t> ForeignStart(uint64_t seed, size_t index, uint8_t diskId)
{
    std::vector<uint8_t> noise(1 << 20);
    // The offset is mixed into each word so no two words repeat; 1 MiB is a multiple of 8, so the
    // last memcpy stays inside the buffer.
    for (size_t at = 0; at < noise.size(); at += 8) {
        const uint64_t w = Mix(seed ^ Mix(0x464F524549474EULL + index) ^ at);
        std::memcpy(noise.data() + at, &w, 8);
    }
    noise[format::kTagOffset] = 0xFF; // never the member tag
    noise[format::kDiskIdOffset] = diskId;
    return noise;
}

RaidCopies RaidTables(const GroupPlan& group)
{
    const size_t rows = group.rows.size();
    // Both copies start zeroed, with one record per row and rows numbered from 1 in the record.
    RaidCopies out{std::vector<uint8_t>(rows * format::kRaidRecordSize),
                   std::vector<uint8_t>(rows * format::kRaidRecordSize)};
    for (size_t r = 0; r < rows; ++r) {
        const unsigned rowNo = static_cast<unsigned>(r + 1);
        uint8_t* p = out.primary.data() + r * format::kRaidRecordSize;
        uint8_t* b = out.second.data() + r * format::kRaidRecordSize;
        for (uint8_t* rec : {p, b}) {
            std::copy(format::kRaidSignature.begin(), format::kRaidSignature.end(), rec);
            rec[2] = static_cast<uint8_t>(rowNo);
        }
        const auto& row = group.rows[r];
        for (size_t c = 0; c < row.size(); ++c) {
            // A negative plan entry means no member in that slot; such slots and the plan's empty
            // slots keep a zero entry in both copies.
            if (row[c] < 0 || InList(group.emptySlots, rowNo, static_cast<unsigned>(c)))
                continue;
            std::array<uint8_t, format::kRaidEntrySize> entry{};
            entry[0] = 0x01; // never all zero, whatever the disk id
            entry[1] = static_cast<uint8_t>(rowNo);
            entry[2] = static_cast<uint8_t>(c);
            entry[format::kEntryDiskIdOffset] = group.members[static_cast<size_t>(row[c])].diskId;
            entry[4] = 0x5A;
            // Column c's entry sits c entries past kRaidEntryOffset, so column 2 begins two entry
            // sizes in.
            const size_t at = format::kRaidEntryOffset + format::kRaidEntrySize * c;
            std::copy(entry.begin(), entry.end(), b + at);
            // A listed hole blanks only the primary copy; the second copy still carries the entry.
            if (!InList(group.primaryHoles, rowNo, static_cast<unsigned>(c)))
                std::copy(entry.begin(), entry.end(), p + at);
        }
    }
    // The record after each run stays zero: unsigned, so the run ends there.
    return out;
}

std::vector<uint8_t> LunHeader(uint64_t capacitySectors, const DiskRecord* first, const DiskRecord* second)
{
    // One zeroed segment; map records that are not given stay zero, which reads as an empty
    // record.
    std::vector<uint8_t> header(format::kSegmentSize);
    format::WriteBigEndian64(header.data() + format::kCapacityOffset, capacitySectors);
    if (first)
        std::copy(first->begin(), first->end(), header.begin() + format::kMapRecordFirst);
    if (second)
        std::copy(second->begin(), second->end(), header.begin() + format::kMapRecordSecond);
    return header;
}

void SecondIndexPieces(const std::vector<DiskRecord>& records, Segments& pieces)
{
    std::vector<uint8_t> index(format::kRunSize);
    // Records lie end to end from offset 0, and the zeros after them end the run when it is read
    // back.
    for (size_t k = 0; k < records.size(); ++k)
        std::copy(records[k].begin(), records[k].end(), index.begin() + static_cast<long>(k * records[k].size()));
    uint8_t* const pp[4] = {pieces.at(0), pieces.at(1), pieces.at(2), pieces.at(3)};
    format::Deinterleave(index.data(), pp);
}

void StripeSegments(const uint8_t* data, Segments& seg)
{
    uint8_t* const pieces[4] = {seg.at(0), seg.at(1), seg.at(2), seg.at(3)};
    format::Deinterleave(data, pieces);
    // The parity is piece 0 XORed with every further data piece, so any lost data piece can be
    // rebuilt from the parity and the others.
    uint8_t* parity = seg.at(format::kParityPosition);
    std::memcpy(parity, seg.at(0), format::kSegmentSize);
    for (size_t p = 1; p < format::kInterleaveWidth; ++p)
        XorInto(parity, seg.at(p), format::kSegmentSize);
}

} // namespace corvane::sample
