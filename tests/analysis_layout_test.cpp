// LUN index, headers and second index on members held in memory.
#include "analysis_fakes.h"

#include "engine/Address.h"
#include "engine/Context.h"
#include "engine/Errors.h"
#include "engine/Report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace corvane;
using namespace corvane::test;

namespace {

// 2^21 sectors of 512 bytes make 1 GiB (2,097,152 × 512 = 1,073,741,824 bytes); tests multiply it
// to declare LUN capacities in whole GiB.
constexpr uint64_t kGiBSectors = 1ULL << 21;

// Runs f and returns the code of the EvaError it throws, or 0 when it returns normally, so an
// expectation of 0 means no EvaError was thrown; any other exception leaves CodeOf and fails the
// test.
int CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const EvaError& e) {
        return e.code();
    }
    return 0;
}

// A record that carries only a type: all eight positions name MiniGroup::kUnused, so it points at
// no header; the index-scan tests only look at record types and block lengths.
DiskRecord Typed(uint8_t type)
{
    std::array<Pos, 8> pos;
    pos.fill({MiniGroup::kUnused, 0});
    return MakeRecord(type, 1, pos);
}

// Five-member group with its default row; tests write index records and damage onto g first and
// only then call Install, because discovery runs inside Install and sees only what the members
// hold at that moment.
class Layout : public ::testing::Test {
protected:
    MiniGroup g{5};
    EvaContext ctx;

    void SetUp() override { g.DefaultRow(); }
    void Install()
    {
        // Members go into the context before discovery, which reads them.
        g.Install(ctx);
        ctx.DiscoverFromMembers();
    }
    // Flattens lunList into (group, id, size in GiB) tuples, in list order, so a whole layout can
    // be compared in one expectation.
    std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> List() const
    {
        std::vector<std::tuple<uint32_t, uint32_t, uint64_t>> v;
        for (const auto& l : ctx.lunList)
            v.emplace_back(l->group, l->id, l->sizeGiB);
        return v;
    }
};

} // namespace

// --- index scan ---------------------------------------------------------------

TEST_F(Layout, BlockEndsAtTheFirstRecordOfAnotherType)
{
    g.IndexRecord(0, 0, Typed(16));
    g.IndexRecord(0, 1, Typed(8));
    g.IndexRecord(0, 2, Typed(8));
    // The type-0 record at place 3 closes block 0, so the type-8 record after it is not counted;
    // the type-16 and type-8 records before it share the block, giving a size of 3.
    g.IndexRecord(0, 3, Typed(0));
    g.IndexRecord(0, 4, Typed(8));
    Install();
    ctx.ScanLunIndex();
    ASSERT_EQ(ctx.blockList.size(), 1u);
    ASSERT_EQ(ctx.blockList[0].size(), 3u);
    EXPECT_EQ(ctx.blockList[0][0].type(), 16);
}

TEST_F(Layout, IndexEndsAtTheFirstBlockOfAnotherTypeAndReadsNoFurther)
{
    for (uint32_t b = 0; b < 3; ++b)
        g.IndexRecord(b, 0, Typed(8));
    // Blocks lie one segment apart from kIndexAt; 0xFF as the first byte (the type) of block 3
    // ends the index there. Block 4's reads fail, so a scan that went on past block 3 would throw
    // instead of returning 3 blocks.
    g.disks[0]->PutByte(kIndexAt + 3 * kSegmentSize, 0xFF);
    g.disks[0]->FailReads(kIndexAt + 4 * kSegmentSize, kSegmentSize); // the fifth block
    Install();
    ctx.ScanLunIndex();
    EXPECT_EQ(ctx.blockList.size(), 3u);
}

TEST_F(Layout, FullBlockOfIndexRecordsGoesOnToTheNextBlock)
{
    // 65536 copies of a type-8 record, one every 32 bytes, fill block 0 to its end with no record
    // that closes it; the scan must then carry on into block 1.
    const DiskRecord r = Typed(8);
    std::vector<uint8_t> block(kSegmentSize);
    for (size_t j = 0; j < 65536; ++j)
        std::copy(r.begin(), r.end(), block.begin() + static_cast<long>(j * 32));
    g.disks[0]->Put(kIndexAt, block.data(), block.size());
    g.IndexRecord(1, 0, Typed(16));
    Install();
    ctx.ScanLunIndex();
    ASSERT_EQ(ctx.blockList.size(), 2u);
    EXPECT_EQ(ctx.blockList[0].size(), 65536u);
    EXPECT_EQ(ctx.blockList[1].size(), 1u);
}

TEST_F(Layout, IndexComesFromTheFirstTaggedMemberThatHasOne)
{
    // Four tagged members: member 0 begins with type 0, member 1 ends at 3 MiB before the index at
    // 6 MiB, member 2 holds a one-block index and member 3 holds another. The scan must settle on
    // member 2.
    MiniGroup h{4, true};
    h.DefaultRow();
    h.IndexRecord(0, 0, Typed(8), 2);
    h.IndexRecord(0, 0, Typed(8), 3);
    h.disks[1]->Resize(3 << 20); // ends before 6 MiB: nothing there
    h.IndexRecord(0, 0, Typed(8), 0);
    h.disks[0]->PutByte(kIndexAt, 0); // begins with type 0
    EvaContext c;
    h.Install(c);
    c.DiscoverFromMembers();
    // The read count is taken after discovery so only the scan's own reads are compared.
    const uint64_t before3 = h.raw[3]->reads;
    c.ScanLunIndex();
    EXPECT_EQ(c.blockList.size(), 1u);
    EXPECT_EQ(h.raw[3]->reads, before3) << "a later tagged member is not read";
    EXPECT_TRUE(c.notes.empty()) << "a member ending before the index is no damage";
}

TEST_F(Layout, UntaggedMemberIsNeverScanned)
{
    // The group here is built untagged apart from its default members, and the only index sits on
    // member 3; the scan finds no index on a tagged member, throws kNoRaidInfo and leaves member 3
    // unread.
    g.IndexRecord(0, 0, Typed(8), 3); // member 3 is untagged
    Install();
    const uint64_t before = g.raw[3]->reads;
    EXPECT_EQ(CodeOf([&] { ctx.ScanLunIndex(); }), kNoRaidInfo);
    EXPECT_EQ(g.raw[3]->reads, before);
}

TEST_F(Layout, BlockCutByTheEndOfTheMemberEndsTheIndex)
{
    // Member 1 (tagged) holds the index; the tables stay on member 0.
    MiniGroup h{3, true};
    h.DefaultRow();
    h.IndexRecord(0, 0, Typed(8), 1);
    h.IndexRecord(1, 0, Typed(8), 1);
    // This byte is written past the place where the member will end after the resize below, so the
    // scan must not take anything from beyond the cut.
    h.disks[1]->PutByte(kIndexAt + kSegmentSize + 8192, 0x99); // beyond the cut
    // Block 1 starts at kIndexAt + kSegmentSize (0x800000) but only its first 4096 bytes exist;
    // the scan keeps block 0, stops, and leaves a note naming 0x800000.
    h.disks[1]->Resize(kIndexAt + kSegmentSize + 4096);        // block 1 is partial
    EvaContext c;
    h.Install(c);
    c.DiscoverFromMembers();
    c.ScanLunIndex();
    EXPECT_EQ(c.blockList.size(), 1u);
    ASSERT_FALSE(c.notes.empty());
    EXPECT_NE(c.notes.back().find("mem1: the LUN index runs into the end of the member at 0x800000"),
              std::string::npos);
}

// Each row damages member 0 of a fresh group holding a one-record index and expects ScanLunIndex
// to throw the given code; a new group and context per row keep one row's damage from reaching the
// next.
TEST_F(Layout, IndexFaults)
{
    struct Row {
        const char* name;
        int code;
        std::function<void(MemoryDisk&)> apply;
    };
    const Row rows[] = {
        {"FirstBlockUnreadable", kReadFailed, [](MemoryDisk& d) { d.FailReads(kIndexAt, 1); }},
        {"SecondBlockUnreadable", kReadFailed, [](MemoryDisk& d) { d.FailReads(kIndexAt + kSegmentSize, 1); }},
        {"SeekFails", kSeekFailed, [](MemoryDisk& d) { d.RefuseReadsAt(kIndexAt); }},
    };
    for (const Row& row : rows) {
        MiniGroup h{5};
        h.DefaultRow();
        h.IndexRecord(0, 0, Typed(8));
        row.apply(*h.disks[0]);
        EvaContext c;
        h.Install(c);
        c.DiscoverFromMembers();
        EXPECT_EQ(CodeOf([&] { c.ScanLunIndex(); }), row.code) << row.name;
    }
}

// Blocks sit 2 MiB apart from 0x600000, so block 9 starts at 0x600000 + 9 × 0x200000 = 0x1800000
// and would cover 0x1841800; nine blocks (0 to 8) are kept.
TEST_F(Layout, ScanIsBounded)
{
    // 32-bit groups: more than 255 blocks are kept whole, up to 512. On the
    // member that holds the primary RAID copy, the block at 0x1800000 would
    // run into it (at 0x1841800), so the index stops before it.
    struct Row {
        const char* name;
        // Member that carries the index; only it is resized and written to.
        size_t holder; // member that carries the index (member 0 has the tables)
        uint32_t blocks;
        // Number of blocks the scan is expected to keep.
        size_t kept;
        // Exact note expected in ctx.notes; nullptr means the scan must leave no note at all.
        const char* note;
        // The holder's imaging map leaves the place of a primary RAID copy
        // unrescued: the zeros there may hide one.
        bool raidPlaceInAHole = false;
    };
    const Row rows[] = {
        {"BeforeThePrimaryRaidCopy", 0, 12, 9,
         "mem0: the LUN index stops at 0x1800000, before the block that would overlap the primary RAID "
         "information copy at 0x1841800"},
        {"BeforeARaidCopyPlaceTheImagingMapLeftUnread", 1, 12, 9,
         "mem1: the LUN index stops at 0x1800000, before the block that would overlap the primary RAID "
         "information copy at 0x1841800",
         true},
        {"TwoHundredFiftySevenBlocksWhole", 1, 257, 257, nullptr},
        {"FiveHundredTwelveAtMost", 1, 513, 512,
         "mem1: the LUN index goes on past 512 blocks; the scan stops at 0x40600000 and keeps 512"},
    };
    for (const Row& row : rows) {
        MiniGroup h{3, true};
        h.DefaultRow();
        // 2 GiB leaves room for all 513 blocks: the last ends at 0x600000 + 513 × 0x200000 =
        // 0x40800000, so only the 512-block bound can stop the scan.
        h.disks[row.holder]->Resize(2ULL << 30);
        if (row.raidPlaceInAHole)
            h.disks[row.holder]->SetKnownUnreadable({{kRaidPrimaryAt, 2048}});
        for (uint32_t b = 0; b < row.blocks; ++b)
            h.IndexRecord(b, 0, Typed(8), row.holder);
        EvaContext c;
        h.Install(c);
        c.DiscoverFromMembers();
        c.ScanLunIndex();
        EXPECT_EQ(c.blockList.size(), row.kept) << row.name;
        // The note is matched whole against each entry, not as a substring.
        if (row.note) {
            EXPECT_TRUE(std::find(c.notes.begin(), c.notes.end(), row.note) != c.notes.end()) << row.name;
        } else {
            EXPECT_TRUE(c.notes.empty()) << row.name;
        }
    }
}

TEST_F(Layout, IndexFromTheNextTaggedMemberWhenTheFirstCannotBeRead)
{
    // Member 0 holds two type-8 blocks, member 1 three type-16 blocks; member 0's block 1 has one
    // bad byte, 77 bytes in.
    MiniGroup h{3, true};
    h.DefaultRow();
    for (uint32_t b = 0; b < 2; ++b)
        h.IndexRecord(b, 0, Typed(8), 0);
    for (uint32_t b = 0; b < 3; ++b)
        h.IndexRecord(b, 0, Typed(16), 1);
    h.disks[0]->FailReads(kIndexAt + kSegmentSize + 77, 1);
    EvaContext c;
    h.Install(c);
    c.DiscoverFromMembers();
    c.ScanLunIndex();
    // Member 0's readable block 0 is not mixed in: once its index fails, the whole index comes
    // from member 1, and the first kept record is type 16.
    ASSERT_EQ(c.blockList.size(), 3u) << "only member 1's blocks";
    EXPECT_EQ(c.blockList[0][0].type(), 16);
    // The note must begin with this text; it names the whole first 4096 bytes of block 1
    // (0x800000) although only the byte at +77 fails, because that span is read as one unit.
    EXPECT_TRUE(std::any_of(c.notes.begin(), c.notes.end(), [](const std::string& n) {
        return n.find("mem0: its LUN index cannot be read (mem0: the type of record 0 of the LUN index block at "
                      "0x800000 cannot be read: 0x800000 (+4096) do not read (Input/output error))") == 0;
    }));
}

// --- headers --------------------------------------------------------------------

TEST_F(Layout, TypeSixteenRecordsTakeAnIdButGiveNoLun)
{
    // LUNs of 3, 5 and 7 GiB at places 0, 1 and 3 of block 0; place 2 gets a type-16 record.
    g.IndexRecord(0, 0, g.PutLun(kGiBSectors * 3, 1));
    g.IndexRecord(0, 1, g.PutLun(kGiBSectors * 5, 1));
    // A type-16 record whose four groups each name a readable header.
    std::array<Pos, 8> pos;
    for (unsigned p = 0; p < 8; ++p)
        pos[p] = {static_cast<uint8_t>(p % 2 ? MiniGroup::kUnused : 3), 60 + p};
    g.IndexRecord(0, 2, MakeRecord(16, 1, pos));
    g.IndexRecord(0, 3, g.PutLun(kGiBSectors * 7, 1));
    Install();
    // Member 3 is counted from here so the eight expected reads are exactly the four type-16
    // headers, two spans each.
    const uint64_t before = g.raw[3]->reads;
    ctx.BuildLunLayout();
    // Ids follow the place in the block, so the type-16 record uses id 2 and the next LUN gets id
    // 3.
    EXPECT_EQ(List(), (std::vector<std::tuple<uint32_t, uint32_t, uint64_t>>{{0, 0, 3}, {0, 1, 5}, {0, 3, 7}}));
    EXPECT_EQ(g.raw[3]->reads - before, 8u) << "one header per group, read in its two spans (map records, capacity)";
}

TEST_F(Layout, CapacityDecidesTheSizeAndTheNumberOfMapRecords)
{
    struct Row {
        uint64_t sectors;
        uint64_t sizeGiB;
        size_t mapRecords;
    };
    // Sizes round down to whole GiB, and a capacity above 1024 GiB (2^31 sectors) takes a second
    // map record; every row gets two stripe records, which cover far less than it declares.
    const Row rows[] = {
        {2147483648ULL, 1024, 1},          // exactly 1024 GiB
        {1025 * kGiBSectors, 1025, 2},     // just above
        {2097151, 0, 1},                   // one sector short of 1 GiB: still listed
        {UINT64_MAX, UINT64_MAX >> 21, 2}, // no overflow in sectors x 512
    };
    // LUN j sits at place j of block 0 and is found at lunList[j].
    for (uint32_t j = 0; j < std::size(rows); ++j)
        g.IndexRecord(0, j, g.PutLun(rows[j].sectors, 2));
    Install();
    ctx.BuildLunLayout();
    ASSERT_EQ(ctx.lunList.size(), std::size(rows));
    for (size_t j = 0; j < std::size(rows); ++j) {
        const LunEntry& l = *ctx.lunList[j];
        EXPECT_EQ(l.sizeGiB, rows[j].sizeGiB) << j;
        EXPECT_EQ(l.capacitySectors, rows[j].sectors) << j;
        EXPECT_EQ(l.mapRecords.size(), rows[j].mapRecords) << j;
        EXPECT_EQ(l.stripeRecords.size(), 2u) << j;
        EXPECT_TRUE(l.ShortCoverage()) << j;
    }
    // UINT64_MAX sectors × 512 would overflow; the declared byte count is held at UINT64_MAX
    // instead of wrapping.
    EXPECT_EQ(ctx.lunList[3]->DeclaredBytes(), UINT64_MAX);
}

TEST_F(Layout, HeaderFromTheFirstAvailablePosition)
{
    // Bytes 5 onward name each position's column and bytes 14 onward its segment, two bytes per
    // position; the lines below move position 0's header to position 1 and point position 0 at
    // column 3.
    DiskRecord r = g.PutLun(kGiBSectors * 9, 1);
    // Position 0 names column 3, which is missing (empty in both copies);
    // position 1 the header.
    r[6] = r[5];
    r[16] = r[14];
    r[17] = r[15];
    r[5] = 0x03;
    g.IndexRecord(0, 0, r);
    // The -1 leaves column 3 of row 1 without a member, which discovery counts as the one missing
    // slot.
    g.Row(1, {10, 11, 12, -1, 14});
    Install();
    ASSERT_EQ(ctx.missingSlots.size(), 1u);
    const uint64_t reads = g.raw[3]->reads;
    ctx.BuildLunLayout();
    EXPECT_EQ(ctx.lunList.at(0)->sizeGiB, 9u);
    // A position on a missing slot is passed over without reading any member; the header at
    // position 1 gives the 9 GiB.
    EXPECT_EQ(g.raw[3]->reads, reads) << "the missing slot's member is not touched";
}

TEST_F(Layout, HeaderCutShortTriesTheNextAlternative)
{
    DiskRecord r = g.PutLun(kGiBSectors * 4, 1);
    // Position 0: a segment on member 3 that ends half-way (member 3 is cut
    // there) and holds another capacity; position 1: the real header.
    r[6] = r[5];
    r[16] = r[14];
    r[17] = r[15];
    // Position 0 now names column 3 at segment 100, where the decoy below is written.
    r[5] = 0x03;
    r[14] = 0;
    r[15] = 100;
    Header decoy;
    decoy.capacitySectors = kGiBSectors * 77;
    PutHeader(*g.disks[3], 100, decoy);
    // Member 3 ends half-way through segment 100, after the decoy was written; the cut copy is
    // refused as a whole, so the 77 GiB decoy never shows and position 1 supplies 4 GiB.
    g.disks[3]->Resize(100 * kSegmentSize + kSegmentSize / 2);
    g.IndexRecord(0, 0, r);
    Install();
    ctx.BuildLunLayout();
    EXPECT_EQ(ctx.lunList.at(0)->sizeGiB, 4u);
}

TEST_F(Layout, HeaderFaults)
{
    struct Row {
        const char* name;
        int code;
        // Change applied to the group or to the index record; for the record it runs before
        // IndexRecord writes it, so edits take effect.
        std::function<void(MiniGroup&, DiskRecord&)> apply;
    };
    const Row rows[] = {
        {"OnlySecondGroupAvailable", kSeriousDamage,
         [](MiniGroup&, DiskRecord& r) {
             // Column bytes start at 5 and segment bytes at 14, so position 4 is byte 9 and bytes
             // 22 and 23; only the second group names a header, and the layout still fails with
             // kSeriousDamage.
             r[9] = r[5]; // position 4 names the header, position 0 nothing
             r[22] = r[14];
             r[23] = r[15];
             r[5] = MiniGroup::kUnused;
         }},
        {"HeaderUnreadable", kSeriousDamage,
         [](MiniGroup& m, DiskRecord&) { m.disks[1]->FailReads(m.lastHeaderSegment * kSegmentSize, 1); }},
        {"SeekFails", kSeekFailed,
         [](MiniGroup& m, DiskRecord&) { m.disks[1]->RefuseReadsAt(m.lastHeaderSegment * kSegmentSize); }},
        {"OnlyCopyHoldsZeros", kSeriousDamage,
         [](MiniGroup&, DiskRecord& r) {
             r[14] = 0; // position 0: segment 100, never written
             r[15] = 100;
         }},
        {"TypeSixteenGroupUnreadable", kSeriousDamage,
         [](MiniGroup&, DiskRecord& r) {
             // Byte 0 is the record type; as a type-16 record its other groups must give readable
             // headers too, and they do not.
             r[0] = 16; // groups 1..3 name column 14: nothing
         }},
    };
    for (const Row& row : rows) {
        MiniGroup h{5};
        h.DefaultRow();
        // One 1 GiB LUN with one stripe record, its header written on member 1 at
        // lastHeaderSegment.
        DiskRecord r = h.PutLun(kGiBSectors, 1);
        row.apply(h, r);
        h.IndexRecord(0, 0, r);
        EvaContext c;
        h.Install(c);
        c.DiscoverFromMembers();
        EXPECT_EQ(CodeOf([&] { c.BuildLunLayout(); }), row.code) << row.name;
    }
}

TEST_F(Layout, GroupsAndIdsKeepTheirTruePlacesPastTwoHundredFiftyFive)
{
    // Map records of type 0: headers only, no second index to read.
    const DiskRecord r = g.PutLun(kGiBSectors * 2, 1, 0);
    for (uint32_t j = 0; j < 300; ++j)
        g.IndexRecord(0, j, r);
    g.IndexRecord(1, 0, r);
    g.IndexRecord(1, 1, r);
    Install();
    ctx.BuildLunLayout();
    ASSERT_EQ(ctx.lunList.size(), 302u);
    // Id 299 stays 299 rather than wrapping at 255, and the block number becomes the group.
    EXPECT_EQ(ctx.lunList[299]->id, 299u);
    EXPECT_EQ(ctx.lunList[299]->group, 0u);
    EXPECT_EQ(ctx.lunList[301]->group, 1u);
    EXPECT_EQ(ctx.lunList[301]->id, 1u) << "ids restart in every block";
}

// --- second index -------------------------------------------------------------

TEST_F(Layout, OneTypeEightMapRecordReadsTwoPieces)
{
    // 20000 records are written over all four pieces, but pieces 2 and 3
    // are not named, so the run ends after 128 KiB of pieces 0 and 1.
    g.IndexRecord(0, 0, g.PutLun(kGiBSectors * 200, 20000));
    Install();
    ctx.BuildLunLayout();
    const LunEntry& l = *ctx.lunList.at(0);
    ASSERT_EQ(l.stripeRecords.size(), 8192u);
    // Spot checks at the first and last record and on both sides of record 4096 compare each
    // stored record byte for byte with the one StripeRecord builds for that place.
    for (uint32_t k : {0u, 4095u, 4096u, 8191u}) {
        const DiskRecord want = StripeRecord(1, k);
        EXPECT_TRUE(std::equal(l.stripeRecords[k].raw.begin(), l.stripeRecords[k].raw.end(), want.begin())) << k;
    }
    // 8192 runs cover 8192 × kRunSize bytes, far less than the 200 GiB declared.
    EXPECT_TRUE(l.ShortCoverage());
    EXPECT_EQ(l.CoveredBytes(), 8192 * kRunSize);
}

TEST_F(Layout, TwoTypeEightMapRecordsReadFourPieces)
{
    g.IndexRecord(0, 0, g.PutLun(kGiBSectors * 2048, 262144));
    Install();
    ctx.BuildLunLayout();
    const LunEntry& l = *ctx.lunList.at(0);
    ASSERT_EQ(l.mapRecords.size(), 2u);
    // At 8 MiB per run, 262144 runs make exactly 2048 GiB, so the coverage is not short.
    ASSERT_EQ(l.stripeRecords.size(), 262144u) << "the whole 8 MiB, nothing beyond";
    for (uint32_t k : {0u, 4096u, 8192u, 12288u, 131071u, 262143u}) {
        const DiskRecord want = StripeRecord(1, k);
        EXPECT_TRUE(std::equal(l.stripeRecords[k].raw.begin(), l.stripeRecords[k].raw.end(), want.begin())) << k;
    }
    EXPECT_FALSE(l.ShortCoverage());
}

TEST_F(Layout, RunOfStripeRecordsEndsAtTheFirstOtherRecord)
{
    g.IndexRecord(0, 0, g.PutLun(kGiBSectors, 50));
    // Record 20 gets type 21: collection stops there.
    const auto [m, off] = IndexRecordPlace(20);
    g.disks[2]->PutByte((g.lastPieceSegment + m) * kSegmentSize + off, 21);
    Install();
    ctx.BuildLunLayout();
    // Records 0 to 19 are kept; nothing after the type-21 record is collected.
    EXPECT_EQ(ctx.lunList.at(0)->stripeRecords.size(), 20u);
}

TEST_F(Layout, TypeSixteenMapRecordUsesTheFirstMapRecordOnly)
{
    // Capacity above 1024 GiB: a second map record is read from the header,
    // but it names nothing readable and must not be used.
    g.IndexRecord(0, 0, g.PutLun(kGiBSectors * 1500, 30000, 16));
    Install();
    ctx.BuildLunLayout();
    const LunEntry& l = *ctx.lunList.at(0);
    // Both map records are kept on the LUN, yet all 30000 stripe records come from the first one,
    // the last matching StripeRecord(1, 29999).
    EXPECT_EQ(l.mapRecords.size(), 2u);
    ASSERT_EQ(l.stripeRecords.size(), 30000u);
    const DiskRecord want = StripeRecord(1, 29999);
    EXPECT_TRUE(std::equal(l.stripeRecords.back().raw.begin(), l.stripeRecords.back().raw.end(), want.begin()));
}

TEST_F(Layout, MapRecordOfAnotherTypeGivesNoStripesAndLaterLunsGoOn)
{
    g.IndexRecord(0, 0, g.PutLun(kGiBSectors, 3, 0));
    g.IndexRecord(0, 1, g.PutLun(kGiBSectors, 5));
    Install();
    ctx.BuildLunLayout();
    // A type-0 map gives no stripe records, and the LUN after it is still read.
    EXPECT_TRUE(ctx.lunList.at(0)->stripeRecords.empty());
    EXPECT_TRUE(ctx.lunList[0]->ShortCoverage());
    EXPECT_EQ(ctx.lunList.at(1)->stripeRecords.size(), 5u);
    const AnalysisSummary s = Summarize(ctx);
    // Summary lines are tab-separated group, id and size, then the coverage note; LUN 1's five
    // runs cover 5 × 8 MiB = 41943040 bytes of its 1 GiB.
    EXPECT_EQ(LunLine(s.luns[0]), "0\t0\t1G\tshort coverage: 0 of 1073741824 bytes");
    EXPECT_EQ(LunLine(s.luns[1]), "0\t1\t1G\tshort coverage: 41943040 of 1073741824 bytes");
}

TEST_F(Layout, SecondIndexFaults)
{
    struct Row {
        const char* name;
        int code;
        uint8_t mapType;
        std::function<void(MiniGroup&)> apply;
    };
    // Damage lands on member 2, where the pieces sit in consecutive segments from
    // lastPieceSegment: piece k is at lastPieceSegment + k.
    const Row rows[] = {
        {"PieceUnreadable", kSecondIndexFailed, 8,
         [](MiniGroup& m) { m.disks[2]->FailReads(m.lastPieceSegment * kSegmentSize + 10, 1); }},
        // The member ends where the second piece begins: nothing of it reads.
        {"SecondPieceCutShort", kSecondIndexFailed, 8,
         [](MiniGroup& m) { m.disks[2]->Resize((m.lastPieceSegment + 1) * kSegmentSize); }},
        {"TypeSixteenLastPieceUnreadable", kSecondIndexFailed, 16,
         [](MiniGroup& m) { m.disks[2]->FailReads((m.lastPieceSegment + 3) * kSegmentSize, kSegmentSize); }},
        {"SeekFails", kSeekFailed, 8,
         [](MiniGroup& m) { m.disks[2]->RefuseReadsAt((m.lastPieceSegment + 1) * kSegmentSize); }},
    };
    for (const Row& row : rows) {
        MiniGroup h{5};
        h.DefaultRow();
        // A run of records that reaches every piece, so each is read.
        h.IndexRecord(0, 0, h.PutLun(kGiBSectors * 100, 3 * 4096 + 1, row.mapType));
        row.apply(h);
        EvaContext c;
        h.Install(c);
        c.DiscoverFromMembers();
        EXPECT_EQ(CodeOf([&] { c.BuildLunLayout(); }), row.code) << row.name;
    }
}

TEST_F(Layout, PieceOfZerosFailsOnlyWhereTheCapacityNeedsItsRecords)
{
    // A piece is empty where the index ends before it. Where the records
    // read so far fall short of the declared capacity, zeros in every copy
    // are a lost piece.
    struct Row {
        const char* name;
        uint64_t sectors;
        // Stripe records written; 0 leaves the first piece empty.
        uint32_t stripes;
        int code;
    };
    const Row rows[] = {
        {"NoRecordsThoughOneGiBDeclared", kGiBSectors, 0, kSecondIndexFailed},
        {"NothingDeclared", 0, 0, 0},
        {"IndexEndsWhereTheNextPieceBegins", 4096 * (kRunSize / 512), 4096, 0}, // 32 GiB
    };
    for (const Row& row : rows) {
        MiniGroup h{5};
        h.DefaultRow();
        h.IndexRecord(0, 0, h.PutLun(row.sectors, row.stripes));
        EvaContext c;
        h.Install(c);
        c.DiscoverFromMembers();
        EXPECT_EQ(CodeOf([&] { c.BuildLunLayout(); }), row.code) << row.name;
        if (row.code == 0) {
            EXPECT_EQ(c.lunList.at(0)->stripeRecords.size(), row.stripes) << row.name;
        }
    }
}

TEST_F(Layout, NoLunFromTypeEightRecordsFailsWithCodeFive)
{
    // Every position names column 3, segment 60; the index holds only this type-16 record, so no
    // LUN results and BuildLunLayout throws kNoRaidInfo2.
    std::array<Pos, 8> pos;
    for (unsigned p = 0; p < 8; ++p)
        pos[p] = {3, 60};
    g.IndexRecord(0, 0, MakeRecord(16, 1, pos));
    Install();
    EXPECT_EQ(CodeOf([&] { ctx.BuildLunLayout(); }), kNoRaidInfo2);
}

// --- bad sectors in the metadata ------------------------------------------------
// A group whose metadata has spare copies: two RAID rows in both copies of
// the table, and an index of two LUNs whose header and pieces are stored
// four times (type-8 map) and twice (type-16 map). A bad sector costs
// nothing where the bytes are never used or another copy holds them; where
// no copy does, the analysis fails with its code.

namespace {

constexpr uint64_t kPrimary = kRaidPrimaryAt; // record n at + (n - 1) x 2048
// Start of the second RAID information copy, 0x1c41000 in the notes below.
constexpr uint64_t kSecond = kRaidSecondAt;
constexpr uint32_t kHeader0 = 40; // LUN 0's header segment; its pieces at 41..44
constexpr uint32_t kHeader1 = 48; // LUN 1's; its pieces at 49..52

// Builds the same group on every call, so a damaged group can be compared with an intact one from
// a second call; row 2 names the columns in reverse order.
MiniGroup SpareCopiesGroup()
{
    MiniGroup g{5};
    g.DefaultRow();
    g.Row(2, {14, 13, 12, 11, 10});
    g.IndexRecord(0, 0, g.PutLun(kGiBSectors * 3, 300, 8, 4));  // records fill pages 0-2 of piece 0
    g.IndexRecord(0, 1, g.PutLun(kGiBSectors * 2, 200, 16, 2)); // pages 0-1
    return g;
}

void BadPage(MiniGroup& g, size_t disk, uint32_t segment, uint64_t at)
{
    // Makes 4096 bytes unreadable at byte at of the given segment on one disk, for example segment
    // 40 plus 0x2000 gives 0x5002000.
    g.disks[disk]->FailReads(segment * kSegmentSize + at, 4096);
}

// Header copy c of LUN 0 and piece-0 copy c, all with one bad page.
void BadInEveryHeaderCopy(MiniGroup& g, uint64_t at)
{
    // The same page fails in all four header copies, so those bytes read in no copy; whether that
    // matters depends on whether the header's two read spans touch them.
    for (unsigned c = 0; c < 4; ++c)
        BadPage(g, MiniGroup::HeaderCopyDisk(c), kHeader0, at);
}
void BadInEveryPieceCopy(MiniGroup& g, uint64_t at)
{
    // Same for the four copies of LUN 0's piece 0 at segment 41.
    for (unsigned c = 0; c < 4; ++c)
        BadPage(g, MiniGroup::PieceCopyDisk(c), kHeader0 + 1, at);
}

using FullList = std::vector<std::tuple<uint32_t, uint32_t, uint64_t, std::vector<std::array<uint8_t, 30>>>>;

// Unlike Layout::List, this also carries every stripe record's raw bytes, so two contexts agree
// only if their second indexes match.
FullList ListOf(const EvaContext& c)
{
    FullList v;
    for (const auto& l : c.lunList) {
        std::vector<std::array<uint8_t, 30>> stripes;
        for (const LayoutRecord& r : l->stripeRecords)
            stripes.push_back(r.raw);
        v.emplace_back(l->group, l->id, l->sizeGiB, std::move(stripes));
    }
    return v;
}

// The member map as places in the member list (-1: none).
std::vector<int> MapOf(const EvaContext& c)
{
    // Members are compared by their place in c.members, not by pointer, because two contexts own
    // different member objects; -1 stands for an empty map entry.
    std::vector<int> v;
    for (const auto& row : c.memberMap)
        for (const MemberDisk* m : row) {
            int at = -1;
            for (size_t i = 0; i < c.members.size(); ++i)
                if (c.members[i].get() == m)
                    at = static_cast<int>(i);
            v.push_back(at);
        }
    return v;
}

// One damage case for the parameterized test: damage runs on a fresh spare-copies group before
// Install.
struct MetadataFaultRow {
    const char* name;
    void (*damage)(MiniGroup&);
    // A nonzero code must be the one the EvaError carries.
    int code; // 0: the analysis completes, with the intact group's LUN list and member map
    // Each in some note (code 0) or in the error's reason; none: no note at all.
    std::vector<const char*> says;
    bool sectors = false; // failed reads narrowed to 512-byte sectors, as on a drive
};
// Named rows keep test names readable.
inline void PrintTo(const MetadataFaultRow& r, std::ostream* os)
{
    *os << r.name;
}

// Parameterized over MetadataFaultRow; each row builds its own groups and contexts.
class MetadataFaults : public ::testing::TestWithParam<MetadataFaultRow> {};

} // namespace

TEST_P(MetadataFaults, CompleteWhereEveryNeededByteReadsInSomeCopy)
{
    const MetadataFaultRow& row = GetParam();
    // The intact reference is built first and checked for two LUNs, 300 stripe records and no
    // notes, so any difference afterwards comes from the damage alone.
    EvaContext intact;
    MiniGroup whole = SpareCopiesGroup();
    whole.Install(intact);
    intact.DiscoverFromMembers();
    intact.BuildLunLayout();
    ASSERT_EQ(intact.lunList.size(), 2u);
    ASSERT_EQ(intact.lunList[0]->stripeRecords.size(), 300u);
    ASSERT_TRUE(intact.notes.empty());

    MiniGroup g = SpareCopiesGroup();
    row.damage(g);
    EvaContext ctx;
    g.Install(ctx);
    // The 512-byte read unit is set after Install and before discovery, so every metadata read of
    // the damaged group uses it.
    if (row.sectors)
        for (auto& m : ctx.members)
            m->policy.block = 512;
    int code = 0;
    std::string reason;
    // Discovery and layout share one try, so a failure in either ends the run with its code and
    // reason.
    try {
        ctx.DiscoverFromMembers();
        ctx.BuildLunLayout();
    } catch (const EvaError& e) {
        code = e.code();
        reason = e.reason();
    }
    // The reason is printed when the code differs.
    ASSERT_EQ(code, row.code) << reason;
    std::string said = reason;
    for (const std::string& n : ctx.notes)
        said += "\n" + n;
    // On completion, the damaged group must give the intact LUN list, stripe bytes included, and
    // the intact member map.
    if (code == 0) {
        EXPECT_TRUE(ListOf(ctx) == ListOf(intact)) << said;
        EXPECT_EQ(MapOf(ctx), MapOf(intact));
        if (row.says.empty()) {
            EXPECT_TRUE(ctx.notes.empty()) << said;
        }
    }
    for (const char* part : row.says)
        EXPECT_NE(said.find(part), std::string::npos) << "wanted: " << part << "\ngot: " << said;
}

INSTANTIATE_TEST_SUITE_P(
    Analysis, MetadataFaults,
    ::testing::Values(
        // RAID information: records 1 and 2 in both copies, record 3 unsigned.
        MetadataFaultRow{"SecondRaidCopyUnreadable",
                         [](MiniGroup& g) { g.disks[0]->FailReads(kSecond, 4096); },
                         0,
                         {"mem0: record 1 of the second RAID information copy cannot be read at 0x1c41000 (+2048): "
                          "Input/output error; the second copy only fills empty entries of the primary one and is "
                          "left unused"}},
        MetadataFaultRow{"PrimaryRaidRecordUnreadable",
                         [](MiniGroup& g) { g.disks[0]->FailReads(kPrimary - 2048, 4096); },
                         0,
                         {"mem0: record 1 of the primary RAID information copy cannot be read at 0x1841800 (+2048): "
                          "Input/output error; the bytes it lacks are taken from the same place in the second copy, "
                          "at 0x1c41000"}},
        MetadataFaultRow{"RecordAfterTheLastRaidRecordUnreadable",
                         [](MiniGroup& g) { g.disks[0]->FailReads(kPrimary + 2 * 2048, 512); },
                         0,
                         {"mem0: the record after record 2 of the primary RAID information copy cannot be read at "
                          "0x1842800 (+512): Input/output error, and the second copy shows no record at 0x1c42000; "
                          "the run ends after record 2"},
                         true},
        MetadataFaultRow{"PageOverTheLastRaidRecordAndTheNext",
                         [](MiniGroup& g) { g.disks[0]->FailReads(kPrimary + 2048, 4096); },
                         0,
                         {"mem0: record 2 of the primary RAID information copy cannot be read at 0x1842000 (+2048)",
                          "taken from the same place in the second copy, at 0x1c41800",
                          "mem0: the record after record 2 of the primary RAID information copy cannot be read at "
                          "0x1842800 (+2048)"}},
        MetadataFaultRow{"FourKiBBeyondTheRecordThatEndsTheRaidRun",
                         [](MiniGroup& g) { g.disks[0]->FailReads(kPrimary + 3 * 2048, 4096); },
                         0,
                         {}},
        MetadataFaultRow{"UnusedBytesOfARaidRecord",
                         [](MiniGroup& g) { g.disks[0]->FailReads(kPrimary + 2048 + 1024, 512); },
                         0,
                         {},
                         true},
        MetadataFaultRow{"FirstRaidRecordInNeitherCopy",
                         [](MiniGroup& g) {
                             // Record 1's first byte fails in both RAID copies, so no copy can
                             // stand in and discovery throws kReadFailed.
                             g.disks[0]->FailReads(kPrimary, 1);
                             g.disks[0]->FailReads(kSecond, 1);
                         },
                         kReadFailed,
                         {"mem0: record 1 of the primary RAID information copy cannot be read at 0x1841800 (+2048): "
                          "Input/output error, so whether the member holds the table is not known, and the second "
                          "copy shows no record at 0x1c41000 (0x1c41000 (+2048): Input/output error) to stand in for "
                          "it"}},
        // LUN index: block 0 holds two records, block 1 begins with 0.
        MetadataFaultRow{"UnusedTailOfAnIndexBlock", [](MiniGroup& g) { BadPage(g, 0, 3, 0x10000); }, 0, {}},
        MetadataFaultRow{
            "BlockAfterTheIndexBadPastItsFirstByte", [](MiniGroup& g) { BadPage(g, 0, 4, 0x1000); }, 0, {}},
        MetadataFaultRow{"IndexRecordUnreadable",
                         [](MiniGroup& g) { BadPage(g, 0, 3, 0); },
                         kReadFailed,
                         {"mem0: the type of record 0 of the LUN index block at 0x600000 cannot be read: 0x600000 "
                          "(+4096) do not read (Input/output error)"}},
        // LUN headers: LUN 0's four copies at segment 40 of mem1..mem4; a
        // header is read in two sectors, its map records' and its capacity's.
        MetadataFaultRow{"HeaderCopiesEachBadAtADifferentPage",
                         [](MiniGroup& g) {
                             // Header copies alternate between a bad page at 0 and one at 0x2000,
                             // the two spans a header is read in; each span still reads in two
                             // copies, so the header is put together byte by byte.
                             BadPage(g, 1, kHeader0, 0);
                             BadPage(g, 2, kHeader0, 0x2000);
                             BadPage(g, 3, kHeader0, 0);
                             BadPage(g, 4, kHeader0, 0x2000);
                         },
                         0,
                         {"the header of LUN index record 0 of block 0: no copy reads whole (mem1 at 0x5000000: "
                          "0x5000000 (+512) do not read (Input/output error); mem2 at 0x5000000: 0x5002000 (+512) "
                          "do not read (Input/output error); mem3 at 0x5000000: 0x5000000 (+512)",
                          "mem4 at 0x5000000: 0x5002000 (+512) do not read (Input/output error)); it is put "
                          "together byte by byte"}},
        // Bytes past the two sectors are never read.
        MetadataFaultRow{
            "HeaderCopiesAllBadInBytesNoLunUses", [](MiniGroup& g) { BadInEveryHeaderCopy(g, 0x100000); }, 0, {}},
        MetadataFaultRow{"HeaderCapacityInNoCopy",
                         [](MiniGroup& g) { BadInEveryHeaderCopy(g, 0x2000); },
                         kSeriousDamage,
                         {"the header of LUN index record 0 of block 0 cannot be read (or holds only zeros) at any of "
                          "its positions 0-3: bytes 0x2008 (+8) of it read in no copy (mem1 at 0x5000000: 0x5002000 "
                          "(+512) do not read (Input/output error);"}},
        MetadataFaultRow{"HeaderHolesNotFilledFromCopiesOfZeros",
                         [](MiniGroup& g) {
                             // Copy 1 loses its first page and copies 2 to 4 hold only zeros
                             // there; zeros do not fill the hole, so the analysis fails with
                             // kSeriousDamage.
                             BadPage(g, 1, kHeader0, 0);
                             const std::vector<uint8_t> zeros(kSegmentSize, 0);
                             for (size_t d = 2; d <= 4; ++d)
                                 g.disks[d]->Put(kHeader0 * kSegmentSize, zeros.data(), zeros.size());
                         },
                         kSeriousDamage,
                         {"bytes 0x40 (+30) of it read in no copy", "mem2 at 0x5000000: only zeros"}},
        MetadataFaultRow{"SeekFailsOnTheCopyAfterOneThatReadsInPart",
                         [](MiniGroup& g) {
                             BadPage(g, 1, kHeader0, 0);
                             // A refused seek on the next copy fails the whole layout with
                             // kSeekFailed instead of being passed over like a read error.
                             g.disks[2]->RefuseReadsAt(kHeader0 * kSegmentSize);
                         },
                         kSeekFailed,
                         {"seek failed: mem2 at 0x5000000 (+512)"}},
        // Second-index pieces: LUN 0's piece 0 at segment 41 of mem2, mem3,
        // mem4, mem1; its 300 records and the one that ends them in the
        // first 9632 bytes, which are all that is read of it (in sectors, to
        // 0x2600). LUN 1 (type-16 map) has two copies of each, its 200
        // records in the first 6432 bytes of piece 0.
        MetadataFaultRow{"PieceCopiesEachBadAtADifferentPage",
                         [](MiniGroup& g) {
                             // The bad pages, at 0, 0x1000, 0x2000 and 0, all fall within the 9632
                             // bytes read of piece 0, and each page still reads in some copy, so
                             // the run is pieced together and a note says no copy reads whole.
                             BadPage(g, 2, kHeader0 + 1, 0);
                             BadPage(g, 3, kHeader0 + 1, 0x1000);
                             BadPage(g, 4, kHeader0 + 1, 0x2000);
                             BadPage(g, 1, kHeader0 + 1, 0);
                         },
                         0,
                         {"a second-index piece of the LUN at group 0, id 0 (positions 0-3): no copy reads whole "
                          "(mem2 at 0x5200000: 0x5200000 (+4096) do not read (Input/output error); mem3 at "
                          "0x5200000: 0x5201000 (+4096)"}},
        MetadataFaultRow{"PieceCopiesAllBadPastTheRun", [](MiniGroup& g) { BadInEveryPieceCopy(g, 0x10000); }, 0, {}},
        MetadataFaultRow{"StripeRecordsInNoPieceCopy",
                         [](MiniGroup& g) { BadInEveryPieceCopy(g, 0x1000); },
                         kSecondIndexFailed,
                         {"a second-index piece of the LUN at group 0, id 0 (positions 0-3): bytes 0x1000 (+4096) of "
                          "it, which the LUN's stripe records need, read in no copy (mem2 at 0x5200000: 0x5201000 "
                          "(+4096) do not read (Input/output error);"}},
        MetadataFaultRow{"TypeSixteenPieceCopiesBadAtDifferentPages",
                         [](MiniGroup& g) {
                             // LUN 1's type-16 map keeps two piece copies; bad pages at 0 and
                             // 0x1000 still leave each page readable in one of them.
                             BadPage(g, MiniGroup::PieceCopyDisk(0), kHeader1 + 1, 0);
                             BadPage(g, MiniGroup::PieceCopyDisk(1), kHeader1 + 1, 0x1000);
                         },
                         0,
                         {"a second-index piece of the LUN at group 0, id 1 (positions 0-1): no copy reads whole"}}),
    [](const auto& p) { return std::string(p.param.name); });
