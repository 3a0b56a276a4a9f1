// LUN layout: the LUN index on the first tagged member that has one, a
// header per index record, and each LUN's second index assembled from its
// four interleaved pieces into the stripe records the export follows.
#include "disk/Text.h"
#include "disk/Error.h"
#include "engine/Address.h"
#include "engine/Context.h"
#include "engine/Errors.h"
#include "engine/Holder.h"
#include "format/Interleave.h"
#include "format/LunHeader.h"
#include "format/RaidInfo.h"
#include "format/SecondIndex.h"

#include <cstring>
#include <memory>
#include <vector>

namespace corvane {

using format::kIndexStart;
using format::kLayoutKeptBytes;
using format::kLayoutRecordSize;
using format::RecordAt;
using JFileHandle::ExtentSet;
using JFileHandle::ReadOutcome;

namespace {

std::string Name(const MemberDisk& m)
{
    return JFileHandle::NarrowToUtf8(m.source);
}

std::string Place(uint32_t group, uint32_t id)
{
    return "LUN index record " + std::to_string(id) + " of block " + std::to_string(group);
}

// Blocks kept from one member at most (960 MiB of records). Group and id are
// 32-bit, so an index longer than 255 blocks is still kept whole.
constexpr uint32_t kMaxIndexBlocks = 512;

// Whether the block at offset would have continued the index: its first
// record reads and is of type 8 or 16.
bool IndexGoesOn(const MemberDisk& m, uint64_t offset)
{
    uint8_t first[kLayoutRecordSize] = {};
    return m.ReadAt(offset, first, sizeof first).Whole() && format::IsIndexType(first[0]);
}

// The member's primary RAID copy begins with a signed record, or cannot be
// told apart from one: a signature that does not read (short of the
// member's end) counts as taken.
bool HoldsRaidCopy(const MemberDisk& m)
{
    uint8_t sig[format::kRaidSignature.size()] = {};
    const ReadOutcome got = m.ReadAt(format::kRaidPrimary, sig, sizeof sig);
    if (!got.Whole())
        return got.endOfSource >= format::kRaidPrimary + sizeof sig;
    return format::IsSignedRecord(sig);
}

// Whether the index stops before block k at offset: the bound on blocks,
// or a block that would overlap the primary RAID copy, which follows the
// index, on a member that holds one. Noted where the index would go on.
bool StopsBefore(EvaContext& ctx, const MemberDisk& m, uint32_t k, uint64_t offset)
{
    if (k == kMaxIndexBlocks) {
        if (IndexGoesOn(m, offset))
            ctx.notes.push_back(Name(m) + ": the LUN index goes on past " + std::to_string(kMaxIndexBlocks) +
                                " blocks; the scan stops at " + Hex(offset) + " and keeps " +
                                std::to_string(kMaxIndexBlocks));
        return true;
    }
    if (offset < format::kRaidPrimary && offset + kSegmentSize > format::kRaidPrimary && HoldsRaidCopy(m)) {
        if (IndexGoesOn(m, offset))
            ctx.notes.push_back(Name(m) + ": the LUN index stops at " + Hex(offset) +
                                ", before the block that would overlap the primary RAID information copy at " +
                                Hex(format::kRaidPrimary));
        return true;
    }
    return false;
}

// Raises code 9 when bytes [at, at + length) of the index block at offset,
// which the scan uses, did not read. A bad sector anywhere else is no loss.
void NeedBlockBytes(const MemberDisk& m, const ReadOutcome& got, uint64_t offset, uint64_t at, uint64_t length,
                    const char* what)
{
    if (got.unreadable.Empty() || !got.unreadable.Intersects(offset + at, length))
        return;
    Raise(kReadFailed, Name(m) + ": " + what + " " + std::to_string(at / kLayoutRecordSize) +
                           " of the LUN index block at " + Hex(offset) + " cannot be read: " +
                           DescribeRanges(Touching(got.unreadable, offset + at, length)) + " do not read (" +
                           corvane::ErrnoText(got.lastError.err) + ")");
}

// The leading run of index records of the block read at offset: the kept
// bytes of each record of the run and the type of the one that ends it
// must have read. Empty when the block ends the index.
std::vector<LayoutRecord> IndexRun(const MemberDisk& m, const uint8_t* block, const ReadOutcome& got,
                                   uint64_t offset)
{
    size_t count = 0;
    for (; count < format::kRecordsPerBlock; ++count) {
        NeedBlockBytes(m, got, offset, count * kLayoutRecordSize, 1, "the type of record");
        if (!format::IsIndexType(block[count * kLayoutRecordSize]))
            break;
    }
    std::vector<LayoutRecord> records;
    records.reserve(count);
    for (size_t j = 0; j < count; ++j) {
        NeedBlockBytes(m, got, offset, j * kLayoutRecordSize, kLayoutKeptBytes, "record");
        records.push_back(RecordAt(block + j * kLayoutRecordSize));
    }
    return records;
}

// One member's index, block by block, into ctx.blockList. Every block
// either arrives whole and is read from, or is dropped: the buffer never
// needs clearing between reads.
void ScanMember(EvaContext& ctx, const MemberDisk& m, uint8_t* block)
{
    for (uint32_t k = 0;; ++k) {
        const uint64_t offset = format::IndexBlockOffset(k);
        if (StopsBefore(ctx, m, k, offset))
            return;
        const ReadOutcome got = m.ReadAt(offset, block, kSegmentSize);
        if (got.endOfSource < offset + kSegmentSize) {
            // The member ends inside (or at) this block: a partial block is
            // no block, and the index ends before it.
            if (got.endOfSource > offset || !ctx.blockList.empty())
                ctx.notes.push_back(Name(m) + ": the LUN index runs into the end of the member at " + Hex(offset) +
                                    "; it ends there");
            return;
        }
        std::vector<LayoutRecord> records = IndexRun(m, block, got, offset);
        if (records.empty())
            return;
        ctx.blockList.push_back(std::move(records));
    }
}

} // namespace

void EvaContext::BuildLunLayout()
{
    ScanLunIndex();
    ReadLunHeaders();
    ReadSecondIndex();
}

void EvaContext::ScanLunIndex()
{
    const auto block = std::make_unique_for_overwrite<uint8_t[]>(kSegmentSize);
    const size_t start = blockList.size();
    const MemberDisk* holder = FindTableHolder(
        *this, {"LUN index", "its LUN index", "one"},
        [&](MemberDisk& m) {
            ScanMember(*this, m, block.get());
            return blockList.size() > start;
        },
        [&] { blockList.resize(start); });
    if (!holder)
        Raise(kNoRaidInfo, "no tagged member holds a LUN index at " + Hex(kIndexStart));
}

namespace {

// What of a segment no copy gave, among the bytes a caller needs, and from
// which copies it was sought: for the message of the code that follows.
std::string Lacking(const AlternativeRead& got, const ExtentSet& needed)
{
    ExtentSet lacking;
    for (const JFileHandle::Extent& e : needed)
        lacking.Add(got.missing.Within(e.offset, e.length));
    std::string text;
    if (!lacking.Empty())
        text = ": bytes " + DescribeRanges(lacking) + " of it read in no copy";
    if (!got.copies.empty())
        text += " (" + got.copies + ")";
    return text;
}

void HeaderType8(EvaContext& ctx, const LayoutRecord& record, uint32_t group, uint32_t id, uint8_t* header)
{
    // A header gives its capacity and its first map record; the second map
    // record is needed only above 1024 GiB.
    static const ExtentSet kNeeded{{format::kMapRecordFirst, kLayoutKeptBytes},
                                   {format::kCapacityOffset, format::kCapacitySize}};
    static const ExtentSet kSecondRecord{{format::kMapRecordSecond, kLayoutKeptBytes}};
    const std::string what = "the header of " + Place(group, id);
    // Only the first group of alternatives locates the header.
    const format::AlternativeGroup g = format::kGroupsOfType8[0];
    const AlternativeRead got = ReadAlternative(ctx, record, g.first, g.count, header, false, kNeeded, what);
    if (!got)
        Raise(kSeriousDamage,
              what + " cannot be read (or holds only zeros) at any of its positions 0-3" + Lacking(got, kNeeded));

    auto lun = std::make_unique<LunEntry>();
    lun->group = group;
    lun->id = id;
    lun->capacitySectors = format::HeaderCapacity(header);
    lun->sizeGiB = format::SizeGiB(lun->capacitySectors);
    lun->mapRecords.push_back(RecordAt(header + format::kMapRecordFirst));
    if (format::NeedsSecondMapRecord(lun->sizeGiB)) {
        if (got.missing.Intersects(format::kMapRecordSecond, kLayoutKeptBytes))
            Raise(kSeriousDamage, what + " declares " + std::to_string(lun->sizeGiB) +
                                      " GiB, but its second map record cannot be read at any of its positions 0-3" +
                                      Lacking(got, kSecondRecord));
        lun->mapRecords.push_back(RecordAt(header + format::kMapRecordSecond));
    }
    ctx.lunList.push_back(std::move(lun));
}

void HeaderType16(EvaContext& ctx, const LayoutRecord& record, uint32_t group, uint32_t id, uint8_t* header)
{
    // Each group of two alternatives locates one header. They are read so
    // that an unreadable one is noticed, but give no LUN: neither their
    // capacity nor their map record is used, so no byte of them is needed
    // and a copy of zeros, or one that reads in part, loses nothing.
    static const ExtentSet kNothing;
    for (const format::AlternativeGroup& g : format::kGroupsOfType16) {
        const std::string positions = std::to_string(g.first) + "-" + std::to_string(g.first + g.count - 1);
        const std::string what = "the header of " + Place(group, id) + " (positions " + positions + ")";
        const AlternativeRead got = ReadAlternative(ctx, record, g.first, g.count, header, true, kNothing, what);
        if (!got)
            Raise(kSeriousDamage, "the header of " + Place(group, id) + " cannot be read at positions " + positions +
                                      Lacking(got, kNothing));
    }
}

} // namespace

void EvaContext::ReadLunHeaders()
{
    // One header buffer for the whole walk, never zero-filled: a header is
    // used only where ReadAlternative filled the bytes it gives. Group and
    // id are the places of block and record, kept whole however many there
    // are.
    const auto header = std::make_unique_for_overwrite<uint8_t[]>(kSegmentSize);
    for (size_t i = 0; i < blockList.size(); ++i) {
        const auto& block = blockList[i];
        for (size_t j = 0; j < block.size(); ++j) {
            const uint32_t group = static_cast<uint32_t>(i);
            const uint32_t id = static_cast<uint32_t>(j);
            if (block[j].type() == format::kType8)
                HeaderType8(*this, block[j], group, id, header.get());
            else if (block[j].type() == format::kType16)
                HeaderType16(*this, block[j], group, id, header.get());
        }
    }
}

namespace {

// The four 2 MiB pieces of a second index, shared by the LUNs of one walk.
// Only the pieces a LUN reads count for it; the others read as zero without
// being cleared, so the buffers are never filled with zeros at all.
struct IndexPieces {
    std::unique_ptr<uint8_t[]> piece[format::kInterleaveWidth];
    bool valid[format::kInterleaveWidth] = {};
    // Piece offsets that read in no copy, and the copies they were sought
    // in: an error only once the run of records needs them.
    ExtentSet missing[format::kInterleaveWidth];
    std::string copies[format::kInterleaveWidth];
    std::string text[format::kInterleaveWidth]; // the piece, for messages
    // A piece whose copy read holds only zeros. That is what a piece the
    // index never reaches holds, so its other copies are read only once the
    // run of records is found to need it: those after `next - 1` in its
    // group of `count` positions from `first`.
    struct Blank {
        bool is = false;
        const LayoutRecord* record = nullptr;
        unsigned first = 0, count = 0, next = 0;
    } blank[format::kInterleaveWidth];
    IndexPieces()
    {
        for (auto& p : piece)
            p = std::make_unique_for_overwrite<uint8_t[]>(kSegmentSize);
    }
};

std::string PieceText(const LunEntry& lun, unsigned first, unsigned count)
{
    return "a second-index piece of the LUN at group " + std::to_string(lun.group) + ", id " + std::to_string(lun.id) +
           " (positions " + std::to_string(first) + "-" + std::to_string(first + count - 1) + ")";
}

// No byte of a piece is needed before the run of records reaches it, so
// a copy that reads in part is taken and its holes checked as the records
// are collected.
const ExtentSet kNoBytes;

void ReadPiece(EvaContext& ctx, const LunEntry& lun, const LayoutRecord& record, format::AlternativeGroup g,
               IndexPieces& b, unsigned m)
{
    b.valid[m] = false;
    b.blank[m] = {};
    b.text[m] = PieceText(lun, g.first, g.count);
    const AlternativeRead got =
        ReadAlternative(ctx, record, g.first, g.count, b.piece[m].get(), true, kNoBytes, b.text[m]);
    if (!got)
        Raise(kSecondIndexFailed, b.text[m] + " cannot be read at any of its positions" +
                                      (got.copies.empty() ? std::string() : " (" + got.copies + ")"));
    b.valid[m] = true;
    b.missing[m] = got.missing;
    b.copies[m] = got.copies;
    if (got.zeros)
        b.blank[m] = {true, &record, g.first, g.count, static_cast<unsigned>(got.position) + 1};
}

// Raises code 14 when bytes [at, at + length) of piece m read in no copy.
void NeedPieceBytes(const IndexPieces& b, unsigned m, uint64_t at, uint64_t length)
{
    if (b.missing[m].Empty() || !b.missing[m].Intersects(at, length))
        return;
    Raise(kSecondIndexFailed, b.text[m] + ": bytes " + DescribeRanges(Touching(b.missing[m], at, length)) +
                                  " of it, which the LUN's stripe records need, read in no copy (" + b.copies[m] +
                                  ")");
}

// The run of records reaches piece m, whose copy read holds only zeros.
// Where the records so far cover the declared capacity, the index simply
// ends there (false); otherwise the zeros are a copy never written, and
// another copy must hold the records.
bool RereadBlankPiece(EvaContext& ctx, IndexPieces& b, const LunEntry& lun, unsigned m)
{
    if (lun.CoveredBytes() >= lun.DeclaredBytes())
        return false;
    IndexPieces::Blank& blank = b.blank[m];
    NoteZeroCopy(ctx, *blank.record, blank.next - 1);
    const unsigned end = blank.first + blank.count;
    const AlternativeRead got = ReadAlternative(ctx, *blank.record, blank.next, end - blank.next, b.piece[m].get(),
                                                false, kNoBytes, b.text[m]);
    if (!got)
        Raise(kSecondIndexFailed, PieceText(lun, blank.first, blank.count) +
                                      " holds only zeros in every copy that reads, though the LUN's capacity needs "
                                      "its records" +
                                      (got.copies.empty() ? std::string() : " (" + got.copies + ")"));
    b.missing[m] = got.missing;
    b.copies[m] = got.copies;
    blank.is = false;
    return true;
}

// The leading run of type-20 records of the index the four pieces
// interleave into, taken straight from the pieces chunk by chunk, so the
// 8 MiB index itself is never built.
void CollectStripes(EvaContext& ctx, IndexPieces& b, LunEntry& lun)
{
    lun.stripeRecords.clear();
    for (unsigned q = 0; q < format::kChunksPerRun; ++q) {
        const format::StripeByte chunk = format::RunChunk(q);
        const unsigned m = chunk.position;
        if (!b.valid[m])
            return; // a piece not read is zero: type 0 ends the run
        if (b.blank[m].is && !RereadBlankPiece(ctx, b, lun, m))
            return;
        const uint8_t* bytes = b.piece[m].get() + chunk.offsetInSegment;
        for (uint64_t at = 0; at < kChunkSize; at += kLayoutRecordSize) {
            NeedPieceBytes(b, m, chunk.offsetInSegment + at, 1);
            if (bytes[at] != format::kType20)
                return;
            NeedPieceBytes(b, m, chunk.offsetInSegment + at, kLayoutKeptBytes);
            lun.stripeRecords.push_back(RecordAt(bytes + at));
        }
    }
}

// The pieces the LUN's map records locate (pieces not read stay zero),
// then its stripe records. A first map record of another type than 8 or 16
// locates none: the LUN keeps no stripe records.
void ReadLunSecondIndex(EvaContext& ctx, LunEntry& lun, IndexPieces& b)
{
    const format::PieceSources sources = format::PiecesOf(lun.mapRecords.front().type(), lun.mapRecords.size());
    if (sources.count == 0)
        return;
    for (bool& v : b.valid)
        v = false;
    for (unsigned m = 0; m < sources.count; ++m)
        ReadPiece(ctx, lun, lun.mapRecords[sources.at[m].record], sources.at[m].group, b, m);
    CollectStripes(ctx, b, lun);
}

} // namespace

void EvaContext::ReadSecondIndex()
{
    if (lunList.empty())
        Raise(kNoRaidInfo2, "the LUN index names no LUN");
    IndexPieces pieces;
    for (auto& lun : lunList)
        if (!lun->mapRecords.empty())
            ReadLunSecondIndex(*this, *lun, pieces);
}

} // namespace corvane
