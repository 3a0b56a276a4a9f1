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

#include <array>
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
                           " of the LUN index block at " + Hex(offset) +
                           " cannot be read: " + DescribeRanges(Touching(got.unreadable, offset + at, length)) +
                           " do not read (" + corvane::ErrnoText(got.lastError.err) + ")");
}

// The first read of an index block; each further read doubles what is
// read, up to the block's end, while the run of records goes on. An index
// of a few records costs one small read.
constexpr uint64_t kIndexFirstRead = 4096;

// The leading run of index records of the block at offset, read only as
// far as the run goes: the kept bytes of each record of the run and the
// type of the one that ends it must have read. Empty when the block ends
// the index. `cut` is set when the member ends inside what was read.
std::vector<LayoutRecord> IndexRun(const MemberDisk& m, uint8_t* block, uint64_t offset, bool& cut)
{
    ReadOutcome got;
    uint64_t loaded = 0;
    const auto load = [&](uint64_t upTo) {
        const ReadOutcome part = m.ReadAt(offset + loaded, block + loaded, upTo - loaded);
        if (!part.unreadable.Empty()) {
            got.unreadable.Add(part.unreadable);
            got.lastError = part.lastError;
        }
        got.endOfSource = std::min(got.endOfSource, part.endOfSource);
        loaded = upTo;
    };
    size_t count = 0;
    for (; count < format::kRecordsPerBlock; ++count) {
        const uint64_t at = count * kLayoutRecordSize;
        if (at + kLayoutRecordSize > loaded)
            load(std::min<uint64_t>(kSegmentSize, std::max(kIndexFirstRead, 2 * loaded)));
        if (got.endOfSource < offset + loaded) {
            cut = true;
            return {};
        }
        NeedBlockBytes(m, got, offset, at, 1, "the type of record");
        if (!format::IsIndexType(block[at]))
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
// either arrives whole (as far as its run goes) and is read from, or is
// dropped: the buffer never needs clearing between reads.
void ScanMember(EvaContext& ctx, const MemberDisk& m, uint8_t* block)
{
    for (uint32_t k = 0;; ++k) {
        const uint64_t offset = format::IndexBlockOffset(k);
        if (StopsBefore(ctx, m, k, offset))
            return;
        const uint64_t size = m.Size();
        bool cut = size != 0 && size < offset + kSegmentSize;
        std::vector<LayoutRecord> records;
        try {
            if (!cut)
                records = IndexRun(m, block, offset, cut);
        } catch (const UntriedBytes& u) {
            if (u.offset == offset) {
                // Whether the block goes on the index, and if its run ends
                // in its first read, whether the next block does.
                m.wanted.Add(offset, kIndexFirstRead);
                m.wanted.Add(offset + kSegmentSize, kIndexFirstRead);
            } else {
                // The run goes on: the rest of the block decides how far.
                m.wanted.Add(u.offset, offset + kSegmentSize - u.offset);
            }
            throw;
        }
        if (cut) {
            // The member ends inside (or at) this block: a partial block is
            // no block, and the index ends before it.
            if (size > offset || !ctx.blockList.empty())
                ctx.notes.push_back(Name(m) + ": the LUN index runs into the end of the member at " + Hex(offset) +
                                    "; it ends there");
            return;
        }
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
    // While an imaging is planned: LUNs whose header or second index is not
    // imaged yet were passed over.
    if (!waiting.empty())
        throw AnalysisWaits();
}

void EvaContext::ScanLunIndex()
{
    const auto block = std::make_unique_for_overwrite<uint8_t[]>(kSegmentSize);
    const size_t start = blockList.size();
    const MemberDisk* holder = nullptr;
    try {
        holder = FindTableHolder(
            *this, {"LUN index", "its LUN index", "one"},
            [&](MemberDisk& m) {
                ScanMember(*this, m, block.get());
                return blockList.size() > start;
            },
            [&] { blockList.resize(start); });
    } catch (const UntriedBytes& u) {
        // The LUN list depends on every block of the index.
        waiting.push_back(Name(*u.member) + ": the LUN index at " + Hex(u.offset));
        throw AnalysisWaits();
    }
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

// What is read of a header: the sectors of its map records and of its
// capacity, all a LUN takes from it.
const ExtentSet kHeaderSpan = WholeSectors(
    ExtentSet{{format::kMapRecordOfType16, format::kMapRecordSecond + kLayoutRecordSize - format::kMapRecordOfType16},
              {format::kCapacityOffset, format::kCapacitySize}});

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
    const AlternativeRead got =
        ReadAlternative(ctx, record, g.first, g.count, header, false, kNeeded, what, kHeaderSpan);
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
        const AlternativeRead got =
            ReadAlternative(ctx, record, g.first, g.count, header, true, kNothing, what, kHeaderSpan);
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
            try {
                if (block[j].type() == format::kType8)
                    HeaderType8(*this, block[j], group, id, header.get());
                else if (block[j].type() == format::kType16)
                    HeaderType16(*this, block[j], group, id, header.get());
            } catch (const UntriedBytes&) {
                // Other headers do not depend on this one: read them all.
                waiting.push_back("the header of " + Place(group, id));
            }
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
    // Piece offsets read; nothing else of the piece is valid.
    ExtentSet span[format::kInterleaveWidth];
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

// What is read of each piece first: the bytes of the records a LUN of
// that declared size needs and of the one after them, which ends the run,
// in whole sectors. A run longer than that has the pieces read whole.
std::array<ExtentSet, format::kInterleaveWidth> PieceSpans(uint64_t declaredBytes)
{
    const uint64_t stripes = declaredBytes / kRunSize + (declaredBytes % kRunSize != 0 ? 1 : 0);
    const uint64_t records = std::min<uint64_t>(format::kMaxStripeRecords, stripes + 1);
    const uint64_t end = records * kLayoutRecordSize; // bytes of the assembled index
    std::array<ExtentSet, format::kInterleaveWidth> out;
    for (uint64_t x = 0; x < end; x += kChunkSize) {
        const format::StripeByte at = format::LocateStripeByte(x);
        out[at.position].Add(at.offsetInSegment, std::min(kChunkSize, end - x));
    }
    for (ExtentSet& span : out)
        span = WholeSectors(span);
    return out;
}

void ReadPiece(EvaContext& ctx, const LunEntry& lun, const LayoutRecord& record, format::AlternativeGroup g,
               IndexPieces& b, unsigned m, const ExtentSet& span)
{
    b.valid[m] = false;
    b.blank[m] = {};
    b.span[m] = span;
    b.text[m] = PieceText(lun, g.first, g.count);
    const AlternativeRead got =
        ReadAlternative(ctx, record, g.first, g.count, b.piece[m].get(), true, kNoBytes, b.text[m], span);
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
                                  " of it, which the LUN's stripe records need, read in no copy (" + b.copies[m] + ")");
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
                                                false, kNoBytes, b.text[m], b.span[m]);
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
// 8 MiB index itself is never built. False when the run goes on past what
// was read of the pieces.
bool CollectStripes(EvaContext& ctx, IndexPieces& b, LunEntry& lun)
{
    lun.stripeRecords.clear();
    for (unsigned q = 0; q < format::kChunksPerRun; ++q) {
        const format::StripeByte chunk = format::RunChunk(q);
        const unsigned m = chunk.position;
        if (!b.valid[m])
            return true; // a piece not read is zero: type 0 ends the run
        if (!b.span[m].Covers(chunk.offsetInSegment, kLayoutRecordSize))
            return false;
        if (b.blank[m].is && !RereadBlankPiece(ctx, b, lun, m))
            return true;
        const uint8_t* bytes = b.piece[m].get() + chunk.offsetInSegment;
        for (uint64_t at = 0; at < kChunkSize; at += kLayoutRecordSize) {
            if (!b.span[m].Covers(chunk.offsetInSegment + at, kLayoutRecordSize))
                return false;
            NeedPieceBytes(b, m, chunk.offsetInSegment + at, 1);
            if (bytes[at] != format::kType20)
                return true;
            NeedPieceBytes(b, m, chunk.offsetInSegment + at, kLayoutKeptBytes);
            lun.stripeRecords.push_back(RecordAt(bytes + at));
        }
    }
    return true;
}

// The pieces the LUN's map records locate (pieces not read stay zero),
// then its stripe records. A first map record of another type than 8 or 16
// locates none: the LUN keeps no stripe records.
// Records the first read of the pieces covers: one page of piece 0. Most
// runs end there; a longer one is read as far as the capacity asks, then
// whole.
constexpr uint64_t kFirstReadRecords = 4096 / kLayoutRecordSize;

// While an imaging is planned and the pieces' first read met bytes not
// imaged yet: every piece as far as the capacity asks, at the first copy
// that would be read, so one round brings what the records need.
void WantPieces(const EvaContext& ctx, const LunEntry& lun, const format::PieceSources& sources,
                const std::array<ExtentSet, format::kInterleaveWidth>& spans)
{
    for (unsigned m = 0; m < sources.count; ++m) {
        const LayoutRecord& r = lun.mapRecords[sources.at[m].record];
        const format::AlternativeGroup g = sources.at[m].group;
        for (unsigned p = g.first; p < g.first + g.count; ++p) {
            if (!IsAvailable(ctx, r, p))
                continue;
            const MemberDisk& member = *MemberAt(ctx, r.row(), PositionColumn(r, p));
            member.wanted.Add(spans[m].Shifted(SegmentOffset(PositionSegment(r, p))));
            break;
        }
    }
}

void ReadLunSecondIndex(EvaContext& ctx, LunEntry& lun, IndexPieces& b)
{
    const format::PieceSources sources = format::PiecesOf(lun.mapRecords.front().type(), lun.mapRecords.size());
    if (sources.count == 0)
        return;
    for (bool& v : b.valid)
        v = false;
    const uint64_t declared = lun.DeclaredBytes();
    const auto capacity = PieceSpans(declared);
    const auto first = PieceSpans(std::min(declared, (kFirstReadRecords - 1) * kRunSize));
    std::array<ExtentSet, format::kInterleaveWidth> whole;
    whole.fill(kWholeSegment);
    // Each read goes further only when the run of records goes on past it.
    const std::array<ExtentSet, format::kInterleaveWidth>* const levels[] = {&first, &capacity, &whole};
    for (const auto* spans : levels) {
        try {
            for (unsigned m = 0; m < sources.count; ++m)
                ReadPiece(ctx, lun, lun.mapRecords[sources.at[m].record], sources.at[m].group, b, m, (*spans)[m]);
        } catch (const UntriedBytes&) {
            WantPieces(ctx, lun, sources, capacity);
            throw;
        }
        if (CollectStripes(ctx, b, lun))
            return;
    }
}

} // namespace

void EvaContext::ReadSecondIndex()
{
    if (lunList.empty() && waiting.empty())
        Raise(kNoRaidInfo2, "the LUN index names no LUN");
    IndexPieces pieces;
    for (auto& lun : lunList) {
        if (lun->mapRecords.empty())
            continue;
        try {
            ReadLunSecondIndex(*this, *lun, pieces);
        } catch (const UntriedBytes&) {
            lun->stripeRecords.clear();
            lun->indexUntried = true;
            waiting.push_back("the second index of the LUN at group " + std::to_string(lun->group) + ", id " +
                              std::to_string(lun->id));
        }
    }
}

} // namespace corvane
