// The on-disk rules at the values that catch faults: nibbles, 20-bit
// segment numbers and the largest offset, the interleave at the edges of a
// chunk, a stripe and the largest volume, and the pieces of a run.
#include "format/Interleave.h"
#include "format/Layout.h"
#include "format/LostHeader.h"
#include "format/SecondIndex.h"
#include "format/Units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

using namespace corvane::format;

// --- positions of a layout record ---------------------------------------------

struct PositionRow {
    // Row label, printed by PrintTo and used as the generated test name, so each must be unique
    // and a valid identifier.
    const char* name;
    // Position index within the record, 0 to 7 as the neighbour loop below walks it; its slot byte
    // sits at 5 + p and its segment bytes at 14 + 2p and 15 + 2p.
    unsigned p;
    // The rows expect the slot's low nibble to be the column and its high nibble the top four bits
    // of the 20-bit segment: slot 0x3A, hi 0x01, lo 0x02 give column 10 and segment 0x30102.
    uint8_t slot, hi, lo;
    uint8_t column;
    uint32_t segment;
    // Expected segment times 0x200000, so the largest segment 0xFFFFF lands at 0x1FFFFE00000.
    uint64_t offset;
};
// Named rows keep test names readable.
inline void PrintTo(const PositionRow& r, std::ostream* os)
{
    *os << r.name;
}

// Value-parameterised fixture with no state; each PositionRow is one case.
class Positions : public ::testing::TestWithParam<PositionRow> {};

TEST_P(Positions, ColumnSegmentAndOffsetAndBack)
{
    const PositionRow& row = GetParam();
    // The record is expected to start all zero: the neighbour checks and the byte comparison with
    // the value-initialised array below depend on it.
    LayoutRecord r;
    r.raw[5 + row.p] = row.slot;
    r.raw[14 + 2 * row.p] = row.hi;
    r.raw[15 + 2 * row.p] = row.lo;
    // Decoding a single position must not depend on the bytes of any other position.
    EXPECT_EQ(PositionColumn(r, row.p), row.column);
    EXPECT_EQ(PositionSegment(r, row.p), row.segment);
    EXPECT_EQ(SegmentOffset(PositionSegment(r, row.p)), row.offset);
    // Neighbouring positions are untouched by this one's bytes.
    for (unsigned q = 0; q < 8; ++q)
        if (q != row.p) {
            EXPECT_EQ(PositionSegment(r, q), 0u) << q;
            EXPECT_EQ(PositionColumn(r, q), 0u) << q;
        }
    // A writer that sets the position gives the same bytes.
    std::array<uint8_t, kLayoutRecordSize> written{};
    // SetPosition must write exactly these three bytes and leave everything else zero, so the
    // whole array equals the hand-built record.
    SetPosition(written, row.p, row.column, row.segment);
    EXPECT_TRUE(std::equal(r.raw.begin(), r.raw.end(), written.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Positions,
    ::testing::Values(PositionRow{"WorkedExample", 0, 0x3A, 0x01, 0x02, 10, 0x30102, 0x30102ULL * 0x200000},
                      PositionRow{"Largest", 3, 0xF0, 0xFF, 0xFF, 0, 0xFFFFF, 0x1FFFFE00000ULL},
                      PositionRow{"Zero", 1, 0x05, 0x00, 0x00, 5, 0, 0},
                      PositionRow{"LastPosition", 7, 0x1E, 0x80, 0x01, 14, 0x18001, 0x18001ULL * 0x200000},
                      PositionRow{"ColumnFifteen", 2, 0x0F, 0x00, 0x07, 15, 7, 7 * 0x200000ULL}),
    [](const auto& p) { return std::string(p.param.name); });

// --- LUN bytes and the interleave ------------------------------------------------

constexpr uint64_t kLargestVolume = kMaxStripeRecords * kRunSize; // 2 TiB

// The rows expect LUN bytes in 0x20000 chunks dealt in turn to positions 0 to 3 of an 0x800000
// stripe: 0x123456 is chunk 9 with 0x3456 left over, so position 9 % 4 = 1 and offset (9 / 4) *
// 0x20000 + 0x3456 = 0x43456.
TEST(LunBytes, StripePositionAndOffsetAndBack)
{
    struct Row {
        const char* name;
        uint64_t x;
        uint64_t stripe;
        unsigned position;
        uint64_t offset;
    };
    const Row rows[] = {
        {"FirstByte", 0, 0, 0, 0},
        {"LastByteOfTheFirstChunk", 0x1FFFF, 0, 0, 0x1FFFF},
        {"FirstByteOfTheNextChunk", 0x20000, 0, 1, 0},
        {"WorkedExample", 0x123456, 0, 1, 0x43456}, // chunk 9
        {"SecondRoundOfFourChunks", 0x80000, 0, 0, 0x20000},
        {"LastByteOfAStripe", 0x7FFFFF, 0, 3, 0x1FFFFF},
        {"FirstByteOfTheNextStripe", 0x800000, 1, 0, 0},
        {"LastByteOfTheLargestVolume", kLargestVolume - 1, kMaxStripeRecords - 1, 3, 0x1FFFFF},
        {"OnePastTheLargestVolume", kLargestVolume, kMaxStripeRecords, 0, 0}, // no stripe record holds it
    };
    for (const Row& row : rows) {
        const LunByte b = LocateLunByte(row.x);
        EXPECT_EQ(b.stripe, row.stripe) << row.name;
        EXPECT_EQ(b.at, (StripeByte{row.position, row.offset})) << row.name;
        // Rebuilding x from stripe, position and offset must hold even one past the largest
        // volume, where the stripe number equals kMaxStripeRecords.
        EXPECT_EQ(StripeStart(b.stripe) + StripeOffset(b.at.position, b.at.offsetInSegment), row.x) << row.name;
        // Converts the segment's chunk back to a chunk of the run; for the worked example,
        // position 1 and segment chunk 2 give 2 * 4 + 1 = 9.
        const unsigned c = RunChunkOf(row.position, static_cast<unsigned>(row.offset / kChunkSize));
        EXPECT_EQ(c, row.x % kRunSize / kChunkSize) << row.name;
        // RunChunk is the inverse, returning the position and the chunk-aligned offset in the
        // segment.
        EXPECT_EQ(RunChunk(c), (StripeByte{row.position, row.offset - row.offset % kChunkSize})) << row.name;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        // A single byte must come back as one LUN range starting at x.
        ForEachLunRange(row.stripe, row.position, row.offset, 1,
                        [&](uint64_t o, uint64_t n) { ranges.emplace_back(o, n); });
        EXPECT_EQ(ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{row.x, 1}})) << row.name;
    }
}

// ForEachLunRange must emit one range per chunk touched. With stripe 3, position 1 and 0x2000
// bytes from 0x1F000, segment chunk 0 is run chunk 1 (0x3F000) and segment chunk 1 is run chunk 5
// (0xA0000). A zero length must produce no call at all.
TEST(LunRanges, SegmentBytesAcrossChunkEdgesSplitPerChunk)
{
    struct Row {
        const char* name;
        uint64_t stripe;
        unsigned p;
        uint64_t from, length;
        std::vector<std::pair<uint64_t, uint64_t>> want;
    };
    const Row rows[] = {
        {"OneWholeChunk", 0, 2, 0x20000, 0x20000, {{0xC0000, 0x20000}}},
        {"AcrossAChunkEdge",
         3,
         1,
         0x1F000,
         0x2000,
         {{3 * kRunSize + 0x3F000, 0x1000}, {3 * kRunSize + 0xA0000, 0x1000}}},
        {"LastBytesOfTheSegment", 0, 0, 0x1FFFF0, 0x10, {{0x79FFF0, 0x10}}},
        {"Nothing", 5, 3, 0x1000, 0, {}},
    };
    for (const Row& row : rows) {
        std::vector<std::pair<uint64_t, uint64_t>> got;
        ForEachLunRange(row.stripe, row.p, row.from, row.length,
                        [&](uint64_t o, uint64_t n) { got.emplace_back(o, n); });
        EXPECT_EQ(got, row.want) << row.name;
    }
}

TEST(Interleave, AgreesWithTheByteRuleAndUndoes)
{
    // Each piece is a full segment. The (i >> 17) term gives every chunk of a piece different
    // bytes, and m * 61 separates the four pieces, so a chunk placed wrongly shows up as a
    // mismatch.
    std::vector<std::vector<uint8_t>> pieces(4, std::vector<uint8_t>(kSegmentSize));
    for (unsigned m = 0; m < 4; ++m)
        for (size_t i = 0; i < kSegmentSize; ++i)
            pieces[m][i] = static_cast<uint8_t>((i * 7 + m * 61 + (i >> 17)) & 0xFF);
    const uint8_t* const in[4] = {pieces[0].data(), pieces[1].data(), pieces[2].data(), pieces[3].data()};
    std::vector<uint8_t> out(kRunSize);
    InterleaveChunks(in, out.data());
    // Sample points cover chunk edges, the worked example, the end of the first round of four
    // chunks and the last byte of the run.
    for (uint64_t x : {0ULL, 0x1FFFFULL, 0x20000ULL, 0x123456ULL, 0x7FFFFULL, 0x80000ULL, 0x7FFFFFULL}) {
        const StripeByte b = LocateStripeByte(x);
        EXPECT_EQ(out[x], pieces[b.position][b.offsetInSegment]) << std::hex << x;
    }
    // Run bytes 0x20000 to 0x40000 must be piece 1's first chunk, and the run's last chunk must be
    // piece 3's last chunk.
    EXPECT_TRUE(std::equal(out.begin() + 0x20000, out.begin() + 0x40000, pieces[1].begin()));
    EXPECT_TRUE(std::equal(out.end() - 0x20000, out.end(), pieces[3].end() - 0x20000));
    std::vector<std::vector<uint8_t>> back(4, std::vector<uint8_t>(kSegmentSize));
    uint8_t* const to[4] = {back[0].data(), back[1].data(), back[2].data(), back[3].data()};
    // Deinterleave must restore all four pieces exactly from the interleaved run.
    Deinterleave(out.data(), to);
    EXPECT_EQ(back, pieces);
}

TEST(Interleave, ZeroPiecesLeaveTheirChunksZero)
{
    std::vector<uint8_t> a(kSegmentSize, 0xAA), b(kSegmentSize, 0xBB), zero(kSegmentSize, 0);
    const uint8_t* const in[4] = {a.data(), b.data(), zero.data(), zero.data()};
    // The output is prefilled with 0x11 so that any byte the interleave skips stands out from the
    // 0xAA, 0xBB and zero fills.
    std::vector<uint8_t> out(kRunSize, 0x11);
    InterleaveChunks(in, out.data());
    // Each of the 16 rounds spans 0x80000 bytes, holding one chunk of each piece in position
    // order.
    for (uint64_t k = 0; k < 16; ++k) {
        const auto at = out.begin() + static_cast<long>(k * 0x80000);
        EXPECT_TRUE(std::all_of(at, at + 0x20000, [](uint8_t v) { return v == 0xAA; })) << k;
        EXPECT_TRUE(std::all_of(at + 0x20000, at + 0x40000, [](uint8_t v) { return v == 0xBB; })) << k;
        EXPECT_TRUE(std::all_of(at + 0x40000, at + 0x80000, [](uint8_t v) { return v == 0; })) << k;
    }
}

// --- a header whose index entry is gone ----------------------------------------

TEST(LostHeader, CandidateRecordsNameSlotsOfTheMap)
{
    // Slots of row 1, columns 0..5; (1, 5) as a missing slot names one too.
    const auto slotAt = [](unsigned row, unsigned column) { return row == 1 && column <= 5; };
    // Builds a record of the given type and row. Each position gets column p % 5 and segment 40 +
    // p, then the fifth position is overwritten with the column under test.
    auto record = [](uint8_t type, uint8_t row, uint8_t column) {
        std::array<uint8_t, kLayoutRecordSize> raw{};
        raw[0] = type;
        raw[1] = row;
        for (unsigned p = 0; p < kRecordPositions; ++p)
            SetPosition(raw, p, static_cast<uint8_t>(p % 5), 40 + p);
        SetPosition(raw, 4, column, 99); // the fifth position: the stripe's parity
        return RecordAt(raw.data());
    };
    struct Row {
        const char* name;
        LayoutRecord r;
        bool map, stripe;
    };
    // Only the first two rows put row 1 with a column of 0 to 5 in the fifth position. Type 16 and
    // WithoutSlots fail even though slotAt accepts them, and the remaining rows fail because
    // slotAt rejects them.
    const Row rows[] = {
        {"MapRecordOnSlots", record(kType8, 1, 5), true, false},
        {"StripeRecordOnSlots", record(kType20, 1, 5), false, true},
        {"TypeSixteenIsNoCandidate", record(kType16, 1, 0), false, false},
        {"RowZeroHoldsNoSlot", record(kType8, 0, 0), false, false},
        {"RowSixtyFourIsOutsideTheMap", record(kType20, 64, 0), false, false},
        {"AColumnTheMapDoesNotAssign", record(kType8, 1, 6), false, false},
        {"ColumnFifteen", record(kType20, 1, 15), false, false},
        {"NoRowAfterALaterLunTookTheStripe", WithoutSlots(record(kType20, 1, 5)), false, false},
    };
    for (const Row& row : rows) {
        // One record must be tested both as a map record and as a first stripe record, since the
        // type decides which of the two may hold.
        EXPECT_EQ(IsCandidateMapRecord(row.r, slotAt), row.map) << row.name;
        EXPECT_EQ(IsCandidateFirstStripe(row.r, slotAt), row.stripe) << row.name;
    }
}

// MajorityCapacity returns the index of the capacity found in the most copies. For {4096, 2048,
// 2048, 4096} the tie goes to index 0.
TEST(LostHeader, CopiesAgreeOnCapacityAndMapRecords)
{
    struct Row {
        const char* name;
        std::vector<uint64_t> capacities;
        size_t taken;
    };
    const Row rows[] = {
        {"OneCopy", {2048}, 0},
        {"MostCopiesWin", {4096, 2048, 2048}, 1},
        {"ATieTakesTheFirstFound", {4096, 2048, 2048, 4096}, 0},
    };
    for (const Row& row : rows)
        EXPECT_EQ(MajorityCapacity(row.capacities), row.taken) << row.name;
    // Capacities are in 512-byte sectors, with 1 << 21 sectors being 1 GiB. The rows expect a
    // second map record at exactly 1025 GiB, while one sector less still fits in one.
    EXPECT_EQ(MapRecordsFor(1024ULL << 21), 1u);
    EXPECT_EQ(MapRecordsFor((1025ULL << 21) - 1), 1u); // 1024 GiB and a sector short of 1025
    EXPECT_EQ(MapRecordsFor(1025ULL << 21), 2u);
    // A zero capacity is never accepted as a candidate.
    EXPECT_FALSE(IsCandidateCapacity(0));
}
