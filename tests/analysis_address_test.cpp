// Availability of positions and reading one segment from a group of
// alternatives.
#include "analysis_fakes.h"

#include "engine/Address.h"
#include "engine/Errors.h"

#include <gtest/gtest.h>

using namespace corvane;
using namespace corvane::test;

namespace {

// Only the first 30 bytes are copied. MakeRecord writes nothing past r[29], the low segment byte
// of position 7 at 15 + 2 * 7, so the two trailing bytes of the disk record are always zero and
// are dropped.
LayoutRecord Kept(const DiskRecord& d)
{
    LayoutRecord r;
    std::copy_n(d.begin(), 30, r.raw.begin());
    return r;
}

} // namespace

// --- availability and alternatives ---------------------------------------------

class Alternatives : public ::testing::Test {
protected:
    EvaContext ctx;
    // Raw pointers from AddMember, in member order. The disks are owned by the members in ctx,
    // which lives as long as the fixture.
    std::vector<MemoryDisk*> disk;

    void SetUp() override
    {
        // Members at (1,0), (1,1), (1,2); slot (1,3) is missing but the map
        // names member 0 there too, so the missing list must win.
        for (int i = 0; i < 3; ++i) {
            auto d = std::make_unique<MemoryDisk>(64ULL << 20);
            // Segment 5 of each member holds that member's own byte (0xC0 for m0, 0xC1 for m1,
            // 0xC2 for m2), so one byte of buf shows which member answered.
            std::vector<uint8_t> seg(kSegmentSize, static_cast<uint8_t>(0xC0 + i));
            d->Put(5 * kSegmentSize, seg.data(), seg.size());
            disk.push_back(AddMember(ctx, std::move(d), std::string("m").append(std::to_string(i))));
            ctx.memberMap[1][i] = ctx.members.back().get();
        }
        ctx.memberMap[1][3] = ctx.members[0].get();
        ctx.missingSlots.push_back({1, 3});
    }

    // Record on row 1 whose positions name (column, segment 5).
    LayoutRecord Record(std::initializer_list<uint8_t> columns, uint8_t row = 1)
    {
        // Positions that columns does not name keep column 14, which no member fills here, so they
        // are never available. For example, Record({3, 1}) gives (3,5), (1,5) and then six
        // positions at (14,5).
        std::array<Pos, 8> pos;
        pos.fill({14, 5});
        unsigned p = 0;
        for (uint8_t c : columns)
            pos[p++] = {c, 5};
        return Kept(MakeRecord(8, row, pos));
    }

    // Prefilled with 0x77 so that bytes left by a failed or partial read stand out.
    std::vector<uint8_t> buf = std::vector<uint8_t>(kSegmentSize, 0x77);
};

TEST_F(Alternatives, SlotsOutsideTheMapAreNeverAvailable)
{
    // Each case is unavailable for its own reason: column nibble 15 and rows 64 and 255 lie
    // outside the map, (1,3) is on the missing list although the map names member 0 there, and
    // column 4 has no member.
    EXPECT_FALSE(IsAvailable(ctx, Record({15}), 0)) << "column nibble 15";
    EXPECT_FALSE(IsAvailable(ctx, Record({0}, 64), 0)) << "row 64";
    EXPECT_FALSE(IsAvailable(ctx, Record({0}, 255), 0));
    EXPECT_FALSE(IsAvailable(ctx, Record({3}), 0)) << "missing slot";
    EXPECT_FALSE(IsAvailable(ctx, Record({4}), 0)) << "empty cell";
    EXPECT_TRUE(IsAvailable(ctx, Record({2}), 0));
    EXPECT_EQ(MemberAt(ctx, 64, 0), nullptr);
    EXPECT_EQ(MemberAt(ctx, 1, 15), nullptr);
}

TEST_F(Alternatives, MissingSlotIsSkippedWithoutTouchingItsMember)
{
    // Member 0 is the one the map names at (1,3). Its read count must not move, so the missing
    // list is consulted before any read, and position 1 (member 1) supplies the data.
    const uint64_t reads = disk[0]->reads;
    ASSERT_TRUE(ReadFirstAlternative(ctx, Record({3, 1}), 0, 4, buf.data()));
    EXPECT_EQ(buf.front(), 0xC1);
    EXPECT_EQ(disk[0]->reads, reads);
}

TEST_F(Alternatives, FailedReadMovesOnToTheNextPosition)
{
    // A one-byte fault 100 bytes into member 0's segment fails the whole read. Every byte of buf
    // must then come from member 2, with none left from the failed attempt.
    disk[0]->FailReads(5 * kSegmentSize + 100, 1);
    ASSERT_TRUE(ReadFirstAlternative(ctx, Record({0, 2}), 0, 4, buf.data()));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t v) { return v == 0xC2; }));
}

TEST_F(Alternatives, ShortReadNeitherCountsNorLeavesItsBytes)
{
    disk[0]->Resize(5 * kSegmentSize + 4096); // the segment is cut after 4 KiB
    disk[1]->Resize(5 * kSegmentSize + 8192);
    // Both copies read short, so the call fails and buf is cleared to zeros instead of keeping
    // 0x77 or the 4 KiB or 8 KiB that were read.
    EXPECT_FALSE(ReadFirstAlternative(ctx, Record({0, 1}), 0, 2, buf.data()));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t v) { return v == 0; }));
    ASSERT_TRUE(ReadFirstAlternative(ctx, Record({0, 1, 2}), 0, 3, buf.data()));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t v) { return v == 0xC2; }));
}

TEST_F(Alternatives, FailedSeekRaisesCodeElevenWithoutTryingTheNext)
{
    // A read refused at the segment start stands for a failed seek. It raises at once instead of
    // falling through, so member 1's read count stays put.
    disk[0]->RefuseReadsAt(5 * kSegmentSize);
    const uint64_t reads = disk[1]->reads;
    try {
        ReadFirstAlternative(ctx, Record({0, 1}), 0, 2, buf.data());
        ADD_FAILURE() << "no error";
    } catch (const EvaError& e) {
        EXPECT_EQ(e.code(), kSeekFailed);
    }
    EXPECT_EQ(disk[1]->reads, reads);
}

TEST_F(Alternatives, NoAvailablePositionReadsNothing)
{
    // The positions name the missing slot and columns 14, 15 and 4, none of which has a member, so
    // the summed read count of all three disks must not change.
    uint64_t before = 0;
    for (auto* d : disk)
        before += d->reads;
    EXPECT_FALSE(ReadFirstAlternative(ctx, Record({3, 14, 15, 4}), 0, 4, buf.data()));
    uint64_t after = 0;
    for (auto* d : disk)
        after += d->reads;
    EXPECT_EQ(after, before);
}

TEST_F(Alternatives, GroupsStayWithinTheirPositions)
{
    // Type-16 style groups of two: the group at 2-3 must not fall through
    // to position 4 even when that one could be read.
    EXPECT_FALSE(ReadFirstAlternative(ctx, Record({0, 1, 14, 14, 2}), 2, 2, buf.data()));
    // Positions 4 to 7, where position 4 names column 2, so member 2's byte arrives.
    ASSERT_TRUE(ReadFirstAlternative(ctx, Record({0, 1, 14, 14, 2}), 4, 4, buf.data()));
    EXPECT_EQ(buf[0], 0xC2);
}

TEST_F(Alternatives, SegmentOfZerosGivesWayToTheNext)
{
    const std::vector<uint8_t> zeros(kSegmentSize, 0);
    // Member 0's segment 5 becomes all zeros, so the first alternative counts as unreadable.
    disk[0]->Put(5 * kSegmentSize, zeros.data(), zeros.size());
    ASSERT_TRUE(ReadFirstAlternative(ctx, Record({0, 1}), 0, 2, buf.data()));
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t v) { return v == 0xC1; }));
    ASSERT_EQ(ctx.notes.size(), 1u);
    EXPECT_EQ(ctx.notes[0], "m0: the segment at 0xa00000 (row 1, column 0) holds only zeros; it is taken as "
                            "unreadable and the next alternative is tried");
    EXPECT_FALSE(ReadFirstAlternative(ctx, Record({0}), 0, 1, buf.data())) << "zeros alone are no copy";
    // With the last argument true, the zero-filled segment at position 0 is taken instead of
    // passed over, and the result marks it as zeros.
    const AlternativeRead taken = ReadAlternative(ctx, Record({0, 1}), 0, 2, buf.data(), true);
    EXPECT_EQ(taken.position, 0);
    EXPECT_TRUE(taken.zeros);
}
