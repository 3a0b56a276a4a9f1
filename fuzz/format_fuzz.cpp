// libFuzzer target: the on-disk rules (format/) on raw bytes. The input is
// read as an identification block, a RAID information record, a run of
// layout records and a LUN header's capacity, and its first words as LUN
// offsets and segment ranges. Whatever the bytes, every rule must stay in
// its bounds and every writer must give back what its reader read.
#include "format/Identification.h"
#include "format/Interleave.h"
#include "format/Layout.h"
#include "format/LunHeader.h"
#include "format/RaidInfo.h"
#include "format/SecondIndex.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace corvane::format;

namespace {

// Aborts on a broken rule, so libFuzzer keeps the input as a crash.
void Check(bool ok)
{
    if (!ok)
        std::abort();
}

// The input padded with zeros (or cut) to n bytes.
std::vector<uint8_t> Take(const uint8_t* data, size_t size, size_t n)
{
    // Every reader of the padded copy gets exactly n bytes; a 3000-byte input keeps its first 2048
    // and a 10-byte one gets 2038 zeros.
    std::vector<uint8_t> out(n, 0);
    std::memcpy(out.data(), data, std::min(size, n));
    return out;
}

void Identification(const std::vector<uint8_t>& bytes)
{
    std::array<uint8_t, kIdentSize> block{};
    std::copy_n(bytes.begin(), block.size(), block.begin());
    const Identity id = ReadIdentity(block);
    // Writing the identity just read back over a copy of the block must leave every byte as it
    // was.
    std::array<uint8_t, kIdentSize> written = block;
    WriteIdentity(written, id);
    Check(written == block);
    Check(IsMemberTag(id.tag) == (id.tag == kMemberTag));
}

void RaidRecord(const std::vector<uint8_t>& bytes)
{
    const RaidRecordBytes record(bytes.data(), kRaidRecordSize);
    // SlotCount counts up to the last entry that is not empty, so with entries 0 and 2 filled it
    // gives 3 and entry 1 stays counted though empty.
    const unsigned slots = SlotCount([&](unsigned i) { return IsEmptyEntry(RaidEntry(record, i)); });
    Check(slots <= kRaidEntries);
    for (unsigned i = slots; i < kRaidEntries; ++i)
        Check(IsEmptyEntry(RaidEntry(record, i)));
    if (slots > 0) {
        Check(!IsEmptyEntry(RaidEntry(record, slots - 1)));
        // The disk id is byte 3 of the entry, at 40 + 24 × (slots − 1) + 3 in the record.
        Check(EntryDiskId(RaidEntry(record, slots - 1)) == bytes[kRaidEntryOffset + kRaidEntrySize * (slots - 1) + 3]);
    }
    Check(IsSignedRecord(record) == (bytes[0] == 0x60 && bytes[1] == 0x01));
}

void LayoutRecords(const uint8_t* data, size_t size)
{
    // Reads the raw input, not the padded copy; a trailing partial record is skipped.
    for (size_t at = 0; at + kLayoutRecordSize <= size; at += kLayoutRecordSize) {
        const LayoutRecord r = RecordAt(data + at);
        std::array<uint8_t, kLayoutRecordSize> written{};
        std::copy(r.raw.begin(), r.raw.end(), written.begin());
        for (unsigned p = 0; p < kRecordPositions; ++p) {
            Check(PositionColumn(r, p) < 16 && PositionSegment(r, p) <= kMaxSegmentNumber);
            // 0xFFFFF × 2 MiB is below 2^41, so no segment offset overflows.
            Check(SegmentOffset(PositionSegment(r, p)) < (uint64_t{1} << 41));
            // Rewriting each position with the column and segment just read from it must give back
            // the same record.
            SetPosition(written, p, PositionColumn(r, p), PositionSegment(r, p));
        }
        Check(RecordAt(written.data()) == r);
        // row % 4 yields map-record counts 0 to 3, one more than a header holds, to check that
        // PiecesOf never passes four pieces or record 1.
        const PieceSources pieces = PiecesOf(r.type(), r.row() % 4);
        Check(pieces.count <= kInterleaveWidth);
        for (unsigned m = 0; m < pieces.count; ++m)
            Check(pieces.at[m].record < 2 && pieces.at[m].group.first + pieces.at[m].group.count <= kRecordPositions);
    }
}

void Header(const std::vector<uint8_t>& bytes)
{
    // The buffer only reaches the end of the capacity field; the input's first 8 bytes become the
    // big-endian capacity.
    std::vector<uint8_t> header(kCapacityOffset + kCapacitySize, 0);
    std::copy_n(bytes.begin(), kCapacitySize, header.begin() + kCapacityOffset);
    const uint64_t sectors = HeaderCapacity(header.data());
    std::vector<uint8_t> written(header.size(), 0);
    WriteBigEndian64(written.data() + kCapacityOffset, sectors);
    Check(written == header);
    // A GiB is 2^30 / 512 = 2^21 sectors, so the shift must equal this division.
    Check(SizeGiB(sectors) == sectors / (uint64_t{1} << 21));
    Check(CapacityBytes(sectors) == (sectors > UINT64_MAX / 512 ? UINT64_MAX : sectors * 512));
    Check(NeedsSecondMapRecord(SizeGiB(sectors)) == (SizeGiB(sectors) > 1024));
}

// x: a LUN offset; from and length: bytes of a data position's segment.
void Interleave(uint64_t x, uint64_t from, uint64_t length, unsigned p)
{
    const LunByte b = LocateLunByte(x);
    Check(b.at.position < kInterleaveWidth && b.at.offsetInSegment < kSegmentSize);
    // Putting the stripe's start and the in-stripe offset back together must give the same LUN
    // offset.
    Check(StripeStart(b.stripe) + StripeOffset(b.at.position, b.at.offsetInSegment) == x);
    from %= kSegmentSize;
    // Keeps from + length within one segment: from = 2 MiB − 10 leaves length % 11, at most 10
    // bytes.
    length %= kSegmentSize - from + 1;
    const uint64_t k = x % kMaxStripeRecords;
    uint64_t total = 0, x0 = from;
    // Each range must fall inside stripe k, hold at most one chunk and begin on position p where
    // the previous one ended, so the ranges cover the window in order without gaps.
    ForEachLunRange(k, p, from, length, [&](uint64_t offset, uint64_t n) {
        Check(n > 0 && n <= kChunkSize && offset >= StripeStart(k) && offset + n <= StripeStart(k + 1));
        const LunByte first = LocateLunByte(offset);
        Check(first.at.position == p && first.at.offsetInSegment == x0);
        x0 += n;
        total += n;
    });
    Check(total == length);
}

uint64_t Word(const uint8_t* data, size_t size, size_t at)
{
    uint64_t v = 0;
    // Bytes past the input read as zero, so a short input still yields three words.
    for (size_t i = 0; i < 8; ++i)
        v = v << 8 | (at + i < size ? data[at + i] : 0);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> padded = Take(data, size, kRaidRecordSize);
    Identification(padded);
    RaidRecord(padded);
    LayoutRecords(data, size);
    Header(padded);
    // Words at 0, 8 and 16 give x, from and length; byte 24 picks data position 0 to 3, or 0 when
    // the input is shorter.
    Interleave(Word(data, size, 0), Word(data, size, 8), Word(data, size, 16), size > 24 ? data[24] % 4 : 0);
    return 0;
}
