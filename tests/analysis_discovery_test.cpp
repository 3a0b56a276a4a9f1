// Discovery on members held in memory: RAID records and their merge, slot
// resolution, damaged tables, identification faults, error codes.
#include "analysis_fakes.h"
#include "TempDir.h"

#include "engine/Context.h"
#include "engine/Errors.h"
#include "engine/Report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace corvane;
using namespace corvane::test;

namespace {

// Runs f and returns the code of the EvaError it throws, or 0 if it returns normally; any other
// exception reaches the test unchanged.
int CodeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const EvaError& e) {
        return e.code();
    }
    return 0;
}

// Substring match over every note, so a test can check a phrase without the whole text.
bool AnyNoteHas(const EvaContext& ctx, const std::string& part)
{
    for (const auto& n : ctx.notes)
        if (n.find(part) != std::string::npos)
            return true;
    return false;
}

// Copies the missing list as (row, column) pairs in its own order, so comparisons check order as
// well as content.
std::vector<std::pair<int, int>> Missing(const EvaContext& ctx)
{
    std::vector<std::pair<int, int>> v;
    for (const SlotKey& k : ctx.missingSlots)
        v.emplace_back(k.row, k.column);
    return v;
}

} // namespace

// --- BuildSlots -------------------------------------------------------------

struct SlotsRow {
    const char* name;
    std::vector<int> ids; // -1 = empty entry
    // One past the last filled entry, not the number of filled entries.
    uint8_t slotCount;
    // Columns expected to carry the missing flag, in ascending order.
    std::vector<int> missingColumns;
};
// Named rows keep test names readable.
inline void PrintTo(const SlotsRow& r, std::ostream* os)
{
    *os << r.name;
}

class BuildSlotsTable : public ::testing::TestWithParam<SlotsRow> {};

TEST_P(BuildSlotsTable, CountsUpToTheLastFilledEntry)
{
    const SlotsRow& row = GetParam();
    RaidInfoRecord rec;
    // Record number 7 must become the row of every slot built.
    rec.number = 7;
    for (size_t c = 0; c < row.ids.size(); ++c) {
        if (row.ids[c] < 0)
            continue;
        // Byte 0 set marks the entry as filled and byte 3 holds the disk id, the same layout
        // PutRaidRecord writes at 40 + 24 * c.
        rec.entries[c].bytes[0] = 1;
        rec.entries[c].bytes[3] = static_cast<uint8_t>(row.ids[c]);
    }
    rec.BuildSlots();
    EXPECT_EQ(rec.slotCount, row.slotCount);
    // A slot is built for every column below slotCount, filled or not, and a hole becomes a
    // missing slot with disk id 0. In HoleBeforeLast, entries 0-1 and 3-5 are filled, so slotCount
    // is 6 and column 2 is missing.
    ASSERT_EQ(rec.slots.size(), row.slotCount);
    std::vector<int> missing;
    for (size_t i = 0; i < rec.slots.size(); ++i) {
        EXPECT_EQ(rec.slots[i].row, 7);
        EXPECT_EQ(rec.slots[i].column, i);
        if (rec.slots[i].missing) {
            missing.push_back(static_cast<int>(i));
            EXPECT_EQ(rec.slots[i].diskId, 0);
        } else {
            EXPECT_EQ(rec.slots[i].diskId, row.ids[i]);
        }
    }
    EXPECT_EQ(missing, row.missingColumns);
}

// The rows cover an empty record with no slots, a disk id of 0 that still counts as filled, and a
// lone sixteenth entry that yields 16 slots with the 15 before it missing.
INSTANTIATE_TEST_SUITE_P(Records, BuildSlotsTable,
                         ::testing::Values(SlotsRow{"SixFilled", {1, 2, 3, 4, 5, 6}, 6, {}},
                                           SlotsRow{"AllEmpty", {}, 0, {}},
                                           SlotsRow{"HoleBeforeLast", {1, 2, -1, 4, 5, 6}, 6, {2}},
                                           SlotsRow{"DiskIdZeroIsNotEmpty", {0}, 1, {}},
                                           SlotsRow{"SixteenthEntry",
                                                    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 9},
                                                    16,
                                                    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}),
                         [](const auto& p) { return std::string(p.param.name); });

// --- RAID information ---------------------------------------------------------

class RaidInfo : public ::testing::Test {
protected:
    // Five members with disk ids 10 to 14. Only member 0 is tagged, and the row writers put the
    // tables on member 0.
    MiniGroup g{5};
    EvaContext ctx;

    // Install moves g's disks into ctx, so writes through g.disks must come before this call;
    // afterwards g.raw reaches the same disks.
    void Discover()
    {
        g.Install(ctx);
        ctx.DiscoverFromMembers();
    }
};

TEST_F(RaidInfo, MapsEverySlotToTheMemberWithItsDiskId)
{
    // Row 1 lists ids 10 to 14 in order and row 2 lists them reversed, so column c of row 2 maps
    // to member 4 - c. Both rows go into both copies, hence two records in each list.
    g.DefaultRow();
    g.Row(2, {14, 13, 12, 11, 10});
    Discover();
    ASSERT_EQ(ctx.raidInfo.size(), 2u);
    ASSERT_EQ(ctx.raidInfoBackup.size(), 2u);
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(ctx.memberMap[1][c], ctx.members[c].get()) << c;
        EXPECT_EQ(ctx.memberMap[2][c], ctx.members[4 - c].get()) << c;
    }
    for (int c = 0; c < kColumns; ++c)
        EXPECT_EQ(ctx.memberMap[0][c], nullptr) << "row 0 stays empty";
    EXPECT_TRUE(ctx.missingSlots.empty());
    EXPECT_TRUE(ctx.notes.empty());
}

TEST_F(RaidInfo, SecondCopyFillsHolesOfTheRecordsBothCopiesHave)
{
    // Primary: three records with holes at (1,2), (2,1), (3,0); second copy:
    // two records, complete.
    PutRaidRecord(*g.disks[0], kRaidPrimaryAt, 1, {10, 11, -1, 13, 14});
    PutRaidRecord(*g.disks[0], kRaidPrimaryAt, 2, {10, -1, 12});
    PutRaidRecord(*g.disks[0], kRaidPrimaryAt, 3, {-1, 11});
    PutRaidRecord(*g.disks[0], kRaidSecondAt, 1, {10, 11, 12, 13, 14});
    PutRaidRecord(*g.disks[0], kRaidSecondAt, 2, {10, 11}); // shorter: slot 2 is not its to fill
    Discover();
    // Hole (1,2) is filled from second-copy record 1 (id 12, member 2) and (2,1) from second-copy
    // record 2 (id 11, member 1); (2,2) comes from the primary itself.
    EXPECT_EQ(ctx.memberMap[1][2], ctx.members[2].get());
    EXPECT_EQ(ctx.memberMap[2][1], ctx.members[1].get());
    EXPECT_EQ(ctx.memberMap[2][2], ctx.members[2].get());
    EXPECT_EQ(ctx.memberMap[3][0], nullptr) << "record 3 has no partner in the second copy";
    EXPECT_EQ(Missing(ctx), (std::vector<std::pair<int, int>>{{3, 0}}));
}

TEST_F(RaidInfo, UnknownDiskIdAndEmptyEntriesGoOnTheMissingListInOrder)
{
    // Id 99 matches no member and -1 is empty, so row 1 loses columns 1 and 2; row 2 loses column
    // 0 (empty) and column 1 (id 255).
    PutRaidRecord(*g.disks[0], kRaidPrimaryAt, 1, {10, 99, -1, 13});
    PutRaidRecord(*g.disks[0], kRaidPrimaryAt, 2, {-1, 255, 12});
    Discover();
    // The missing list is ordered by row, then by column.
    EXPECT_EQ(Missing(ctx), (std::vector<std::pair<int, int>>{{1, 1}, {1, 2}, {2, 0}, {2, 1}}));
    EXPECT_EQ(ctx.memberMap[1][1], nullptr);
    EXPECT_EQ(ctx.memberMap[2][1], nullptr) << "disk id 255 has no cell";
    EXPECT_EQ(ctx.memberMap[2][2], ctx.members[2].get());
    // raidInfo[1] is record 2, and its slot for id 255 carries the missing flag itself, not only
    // an entry in the list.
    EXPECT_EQ(ctx.raidInfo[1]->slots[1].missing, 1);
}

TEST_F(RaidInfo, ColumnFifteenNamesNoSlot)
{
    // Only entries 0 and 15 are filled: id 10 at column 0 and id 11 at column 15.
    std::vector<int> ids(16, -1);
    ids[0] = 10;
    ids[15] = 11;
    PutRaidRecord(*g.disks[0], kRaidPrimaryAt, 1, ids);
    Discover();
    EXPECT_EQ(ctx.memberMap[1][0], ctx.members[0].get());
    for (int c = 1; c < kColumns; ++c)
        EXPECT_EQ(ctx.memberMap[1][c], nullptr);
    EXPECT_EQ(ctx.memberMap[2][0], nullptr) << "column 15 must not spill into the next row";
    // No missing slot may name a column outside the map either.
    for (const SlotKey& k : ctx.missingSlots)
        EXPECT_LT(k.column, kColumns);
    EXPECT_TRUE(AnyNoteHas(ctx, "column 15"));
}

TEST_F(RaidInfo, RecordsBeyondSixtyThreeAreIgnored)
{
    // Record n names one id at column 0, namely 10 + n % 5.
    for (unsigned n = 1; n <= 70; ++n)
        PutRaidRecord(*g.disks[0], kRaidPrimaryAt, n, {10 + static_cast<int>(n % 5)});
    Discover();
    // Only 63 records are read. The last one, record 63, names id 10 + 63 % 5 = 13, which is
    // member 3.
    ASSERT_EQ(ctx.raidInfo.size(), 63u);
    EXPECT_EQ(ctx.raidInfo.back()->number, 63);
    EXPECT_EQ(ctx.memberMap[63][0], ctx.members[63 % 5].get());
    EXPECT_TRUE(AnyNoteHas(ctx, "more than 63 records"));
}

TEST_F(RaidInfo, RunEndsAtTheEndOfTheMember)
{
    PutRaidRecord(*g.disks[0], kRaidPrimaryAt, 1, {10, 11});
    PutRaidRecord(*g.disks[0], kRaidPrimaryAt, 2, {12, 13});
    PutRaidRecord(*g.disks[0], kRaidPrimaryAt, 3, {14});
    // The member ends inside record 3: a partial record is not a record.
    g.disks[0]->Resize(kRaidPrimaryAt + 2 * 2048 + 100);
    Discover();
    // Records 1 and 2 are whole, while record 3 has only 100 of its 2048 bytes and is dropped. The
    // second copy starts past the new end, so it yields no records.
    ASSERT_EQ(ctx.raidInfo.size(), 2u);
    EXPECT_TRUE(ctx.raidInfoBackup.empty());
    // Record 2 names id 13 at column 1, which is member 3.
    EXPECT_EQ(ctx.memberMap[2][1], ctx.members[3].get());
    EXPECT_EQ(ctx.memberMap[3][0], nullptr);
    EXPECT_TRUE(AnyNoteHas(ctx, "end of the member"));
}

TEST_F(RaidInfo, RunEndsExactlyAtTheEndOfTheMember)
{
    PutRaidRecord(*g.disks[0], kRaidPrimaryAt, 1, {10, 11});
    // The member ends right after record 1's 2048 bytes, so that record is whole and kept.
    g.disks[0]->Resize(kRaidPrimaryAt + 2048);
    Discover();
    EXPECT_EQ(ctx.raidInfo.size(), 1u);
    EXPECT_EQ(ctx.memberMap[1][1], ctx.members[1].get());
}

TEST_F(RaidInfo, FirstTaggedMemberWithoutTablesIsPassedOver)
{
    // All three members are tagged. Discovery must pass over member 0, which has no tables, and
    // stop at member 1.
    MiniGroup h{3, true};
    // Member 0 is tagged but holds no table; member 1 holds it; member 2
    // (tagged too) is never read.
    PutRaidRecord(*h.disks[1], kRaidPrimaryAt, 1, {10, 11, 12});
    h.Install(ctx);
    ctx.DiscoverFromMembers();
    EXPECT_EQ(ctx.memberMap[1][2], ctx.members[2].get());
    // The single read is Identify's inside AddMember, so discovery never read member 2's tables.
    EXPECT_EQ(h.raw[2]->reads, 1u) << "only its identification block";
}

TEST_F(RaidInfo, UntaggedMemberIsNotReadButResolvesSlots)
{
    // Member 3 is untagged and holds a table of its own: it is never read.
    g.DefaultRow();
    PutRaidRecord(*g.disks[3], kRaidPrimaryAt, 1, {10});
    Discover();
    // Member 3's own record naming id 10 is never read. Its slot still resolves through member 0's
    // table, by disk id 13.
    EXPECT_EQ(g.raw[3]->reads, 1u);
    EXPECT_EQ(ctx.memberMap[1][3], ctx.members[3].get());
    EXPECT_FALSE(ctx.members[3]->HasMemberTag());
}

struct FaultRow {
    const char* name;
    // EvaError code that discovery is expected to throw.
    int code;
    // Damage done to member 0 before it is installed.
    void (*apply)(MemoryDisk&);
};
// Named rows keep test names readable.
inline void PrintTo(const FaultRow& r, std::ostream* os)
{
    *os << r.name;
}

class RaidInfoFaults : public ::testing::TestWithParam<FaultRow> {};

TEST_P(RaidInfoFaults, EndsTheAnalysisWithItsCode)
{
    MiniGroup g{5};
    g.DefaultRow();
    // A record 2 in the primary only, so the primary copy runs past its first record.
    PutRaidRecord(*g.disks[0], kRaidPrimaryAt, 2, {10});
    GetParam().apply(*g.disks[0]);
    EvaContext ctx;
    g.Install(ctx);
    // Discovery must end by throwing; if it returns, CodeOf gives 0 and the comparison fails.
    EXPECT_EQ(CodeOf([&] { ctx.DiscoverFromMembers(); }), GetParam().code);
}

// NoTableAnywhere shrinks member 0 to 1 MiB, below both copies. UnsignedFirstRecord changes the
// second byte of the primary's first record from 0x01 to 0x02, which still gives kNoRaidInfo
// although the second copy is whole.
INSTANTIATE_TEST_SUITE_P(
    Damage, RaidInfoFaults,
    ::testing::Values(
        FaultRow{"NoTableAnywhere", kNoRaidInfo, [](MemoryDisk& d) { d.Resize(1 << 20); }},
        FaultRow{"UnsignedFirstRecord", kNoRaidInfo, [](MemoryDisk& d) { d.PutByte(kRaidPrimaryAt + 1, 0x02); }},
        // Both copies hold the table: only a record neither gives is lost
        // (a bad record after the last, or in the second copy, is not: see
        // the layout test's MetadataFaults).
        FaultRow{"FirstRecordUnreadableInBothCopies", kReadFailed,
                 [](MemoryDisk& d) {
                     // One faulted byte at the start of each copy makes record 1 unreadable in
                     // both.
                     d.FailReads(kRaidPrimaryAt, 1);
                     d.FailReads(kRaidSecondAt, 1);
                 }},
        FaultRow{"FirstRecordUnreadableAndNoSecondCopy", kReadFailed,
                 [](MemoryDisk& d) {
                     d.FailReads(kRaidPrimaryAt, 1);
                     d.PutByte(kRaidSecondAt, 0); // the second copy has no signed record
                 }},
        FaultRow{"SeekToPrimaryFails", kSeekFailed, [](MemoryDisk& d) { d.RefuseReadsAt(kRaidPrimaryAt); }},
        FaultRow{"SeekToSecondFails", kSeekFailed, [](MemoryDisk& d) { d.RefuseReadsAt(kRaidSecondAt); }}),
    [](const auto& p) { return std::string(p.param.name); });

// --- identification -----------------------------------------------------------

TEST(Identification, ShortFirstKilobyteCarriesNoTagAndNoDiskId)
{
    // 200 bytes: the tag and disk id 11 are there, but the block is not whole.
    MiniGroup g{5};
    g.DefaultRow();
    auto stub = std::make_unique<MemoryDisk>(200);
    // The stub repeats the tag and member 1's id 11 at the offsets PutIdentity uses, 16 and 115.
    stub->Put(16, kTag.data(), kTag.size());
    stub->PutByte(115, 11);
    EvaContext ctx;
    g.Install(ctx);
    AddMember(ctx, std::move(stub), "stub");
    ctx.DiscoverFromMembers();
    const MemberDisk& s = *ctx.members.back();
    EXPECT_FALSE(s.identified);
    EXPECT_FALSE(s.HasMemberTag());
    // An unidentified member registers no disk id, so member 1 keeps id 11 and its slot.
    EXPECT_EQ(ctx.diskById[11], ctx.members[1].get()) << "the stub must not take disk id 11";
    EXPECT_EQ(ctx.memberMap[1][1], ctx.members[1].get());
    ASSERT_EQ(ctx.warnings.size(), 1u);
    EXPECT_EQ(ctx.warnings[0].kind, SourceWarning::Kind::Unidentified);
    // Index 5: the stub is the sixth source, after the group's five.
    EXPECT_EQ(ctx.warnings[0].member, 5u);
    EXPECT_NE(ctx.warnings[0].text.find("stub: its first kilobyte cannot be read (the source holds only 200 bytes)"),
              std::string::npos);
    const AnalysisSummary sum = Summarize(ctx);
    EXPECT_FALSE(sum.members.back().identified);
    EXPECT_FALSE(sum.members[1].replacedByDuplicate);
}

TEST(Identification, UnreadableFirstKilobyte)
{
    auto d = std::make_unique<MemoryDisk>(1 << 20);
    PutIdentity(*d, 3, true);
    // The whole first kilobyte fails, so Identify inside AddMember already leaves the member
    // unidentified.
    d->FailReads(0, 1024);
    EvaContext ctx;
    AddMember(ctx, std::move(d), "bad");
    EXPECT_FALSE(ctx.members[0]->identified);
    try {
        ctx.DiscoverFromMembers();
        ADD_FAILURE() << "no error";
    } catch (const EvaError& e) {
        // Being the only member, it leaves no source of tables, and the reason names it.
        EXPECT_EQ(e.code(), kNoRaidInfo);
        EXPECT_NE(e.reason().find("bad: its first kilobyte cannot be read"), std::string::npos) << e.reason();
    }
    // Id 3 from the unread block is never registered.
    EXPECT_EQ(ctx.diskById[3], nullptr);
}

TEST(Identification, LaterTaggedSourceWithTheSameDiskIdTakesItsSlots)
{
    // All five members are tagged, and twin repeats mem2's id 12 as a later source.
    MiniGroup g{5, true};
    g.DefaultRow();
    auto twin = std::make_unique<MemoryDisk>(1 << 20);
    PutIdentity(*twin, 12, true);
    EvaContext ctx;
    g.Install(ctx);
    AddMember(ctx, std::move(twin), "twin");
    ctx.DiscoverFromMembers();
    // The later source with the same id takes row 1, column 2. The warning names the member that
    // lost (2) and the one that won (5).
    EXPECT_EQ(ctx.memberMap[1][2], ctx.members[5].get());
    ASSERT_EQ(ctx.warnings.size(), 1u);
    EXPECT_EQ(ctx.warnings[0].kind, SourceWarning::Kind::DiskIdCollision);
    EXPECT_EQ(ctx.warnings[0].member, 2u);
    EXPECT_EQ(ctx.warnings[0].other, 5u);
    EXPECT_EQ(ctx.warnings[0].text,
              "mem2 carries disk id 12, as does the later source twin, which holds its slots; mem2 holds none");
    const AnalysisSummary sum = Summarize(ctx);
    EXPECT_TRUE(sum.members[2].replacedByDuplicate);
    EXPECT_FALSE(sum.members[5].replacedByDuplicate);
}

TEST(Identification, DiskId255IsNoCell)
{
    MiniGroup g{5};
    // Column 4 of row 1 names id 255, and the extra member carries 255, yet the slot stays empty
    // and is listed as missing.
    g.Row(1, {10, 11, 12, 13, 255});
    auto odd = std::make_unique<MemoryDisk>(1 << 20);
    PutIdentity(*odd, 255, false);
    EvaContext ctx;
    g.Install(ctx);
    AddMember(ctx, std::move(odd), "odd");
    ctx.DiscoverFromMembers();
    EXPECT_EQ(ctx.memberMap[1][4], nullptr);
    EXPECT_EQ(Missing(ctx), (std::vector<std::pair<int, int>>{{1, 4}}));
    EXPECT_TRUE(AnyNoteHas(ctx, "odd: disk id 255"));
}

// --- sources -----------------------------------------------------------------

TEST(Sources, UnopenableSourceFailsWithCodeOneKeepingEarlierMembers)
{
    TempDir dir;
    WriteFile(dir.file("a.img"), std::vector<uint8_t>(4096, 0));
    EvaContext ctx;
    // The missing second source stops discovery, so the third source, a repeat of the first, is
    // never opened.
    ctx.sources = {{dir.file("a.img")}, {dir.file("missing.img")}, {dir.file("a.img")}};
    EXPECT_EQ(CodeOf([&] { ctx.DiscoverArray(); }), kOpenDeviceFailed);
    ASSERT_EQ(ctx.members.size(), 1u);
    // The 4096-byte zero file has a readable first kilobyte, so its member counts as identified.
    EXPECT_TRUE(ctx.members[0]->identified);
}

// Sources that are neither image files nor drives are refused before
// anything is read, at once (a FIFO with no writer must not block the open).
struct RefusedRow {
    const char* name;
    std::string (*make)(const TempDir&); // the path to add
    // Phrase that the error reason must contain for this kind of path.
    const char* says;
};
// Named rows keep test names readable.
inline void PrintTo(const RefusedRow& r, std::ostream* os)
{
    *os << r.name;
}

class RefusedSources : public ::testing::TestWithParam<RefusedRow> {};

TEST_P(RefusedSources, CodeOneNamingThePathAndWhatItIs)
{
    TempDir dir;
    WriteFile(dir.file("a.img"), std::vector<uint8_t>(4096, 0));
    const std::string path = GetParam().make(dir);
    EvaContext ctx;
    ctx.sources = {{dir.file("a.img")}, {path}};
    // Discovery runs on its own thread, so a blocking open turns into a timeout instead of a hung
    // test.
    auto run = std::async(std::launch::async, [&] {
        try {
            ctx.DiscoverArray();
        } catch (const EvaError& e) {
            return std::make_pair(e.code(), e.reason());
        }
        return std::make_pair(0, std::string());
    });
    if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let a blocked open go before failing, or the test would hang.
        const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        ADD_FAILURE() << "opening " << path << " blocks";
        // Waits for the released discovery before closing the writer end.
        run.wait();
        ::close(w);
        return;
    }
    const auto [code, reason] = run.get();
    EXPECT_EQ(code, kOpenDeviceFailed);
    // The reason must name both the path and what kind of node it is.
    EXPECT_NE(reason.find(path), std::string::npos) << reason;
    EXPECT_NE(reason.find(GetParam().says), std::string::npos) << reason;
    EXPECT_EQ(ctx.members.size(), 1u) << "the refused source is not kept";
}

INSTANTIATE_TEST_SUITE_P(
    Sources, RefusedSources,
    ::testing::Values(RefusedRow{"Fifo",
                                 [](const TempDir& d) {
                                     const std::string p = d.file("pipe");
                                     ::mkfifo(p.c_str(), 0600);
                                     return p;
                                 },
                                 "a FIFO (named pipe), not a drive or an image file"},
                      RefusedRow{"Directory", [](const TempDir& d) { return d.path().string(); }, "a directory"},
                      RefusedRow{"Socket",
                                 [](const TempDir& d) {
                                     const std::string p = d.file("sock");
                                     // Binding creates the socket's node in the directory, and
                                     // only that node is needed.
                                     const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                                     sockaddr_un a{};
                                     a.sun_family = AF_UNIX;
                                     // a is zero-initialised and at most size - 1 bytes are
                                     // copied, so sun_path stays terminated.
                                     std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
                                     ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
                                     ::close(s); // the node stays
                                     return p;
                                 },
                                 "a socket"},
                      RefusedRow{"DevZero", [](const TempDir&) { return std::string("/dev/zero"); },
                                 "a character device, not a drive"},
                      RefusedRow{"Missing", [](const TempDir& d) { return d.file("missing.img"); },
                                 "No such file or directory"}),
    [](const auto& p) { return std::string(p.param.name); });

// --- where the tables come from when their holder fails -----------------------

struct HolderRow {
    const char* name;
    void (*damage)(MemoryDisk& holder);
    // When set, member 1 gets its own tables: row 1 complete, row 2 {14, 13}, and only record 1 in
    // the second copy.
    bool secondHolderHasTables;
    int code; // 0: discovery succeeds from the second holder
};
// Named rows keep test names readable.
inline void PrintTo(const HolderRow& r, std::ostream* os)
{
    *os << r.name;
}

class HolderFallback : public ::testing::TestWithParam<HolderRow> {};

TEST_P(HolderFallback, NextTaggedMemberWithTheTablesIsTried)
{
    // Members 0 and 1 are tagged and both carry the tables; member 1's
    // copy differs in row 2, so the map tells which one was used.
    MiniGroup g{5, true};
    g.DefaultRow();
    // Member 0's row 2 is {10, 11} while member 1's is {14, 13}, so memberMap[2][0] tells the
    // holders apart: member 0 for the first, member 4 for the second.
    g.Row(2, {10, 11});
    if (GetParam().secondHolderHasTables) {
        PutRaidRecord(*g.disks[1], kRaidPrimaryAt, 1, {10, 11, 12, 13, 14});
        PutRaidRecord(*g.disks[1], kRaidPrimaryAt, 2, {14, 13});
        PutRaidRecord(*g.disks[1], kRaidSecondAt, 1, {10, 11, 12, 13, 14});
    }
    GetParam().damage(*g.disks[0]);
    EvaContext ctx;
    g.Install(ctx);
    const int code = CodeOf([&] { ctx.DiscoverFromMembers(); });
    EXPECT_EQ(code, GetParam().code);
    if (code != 0)
        return;
    // Two primary records and one second-copy record, all from member 1.
    ASSERT_EQ(ctx.raidInfo.size(), 2u) << "nothing of the failed read is kept";
    EXPECT_EQ(ctx.raidInfoBackup.size(), 1u);
    EXPECT_EQ(ctx.memberMap[2][0], ctx.members[4].get());
    // The note gives why member 0 was passed over: the failing offset, the read length and the
    // system error.
    EXPECT_TRUE(AnyNoteHas(ctx, "mem0: its RAID information cannot be read (mem0: record 1 of the primary RAID "
                                "information copy cannot be read at 0x1841800 (+2048): Input/output error, so whether "
                                "the member holds the table is not known, and the second copy shows no record at "
                                "0x1c41000"));
}

// Faults record 1 in both copies, for use both with and without a second holder.
void FirstRecordInNeitherCopy(MemoryDisk& d)
{
    d.FailReads(kRaidPrimaryAt, 1);
    d.FailReads(kRaidSecondAt, 1);
}

// When member 1 has tables, both kinds of failure recover from it. Without them, the read failure
// ends discovery with kReadFailed.
INSTANTIATE_TEST_SUITE_P(Discovery, HolderFallback,
                         ::testing::Values(HolderRow{"FirstPrimaryRecordInNeitherCopy", FirstRecordInNeitherCopy, true,
                                                     0},
                                           HolderRow{"FirstPrimaryRecordUnreadableAndNoSecondCopy",
                                                     [](MemoryDisk& d) {
                                                         d.FailReads(kRaidPrimaryAt, 1);
                                                         // Changes the signature byte of the second copy's
                                                         // first record, so that copy shows no record.
                                                         d.PutByte(kRaidSecondAt + 1, 0x02);
                                                     },
                                                     true, 0},
                                           HolderRow{"NoOtherHolder", FirstRecordInNeitherCopy, false, kReadFailed}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Identification, TablesOfAnUnidentifiedHolderAreTriedLast)
{
    // The only holder's first kilobyte is unreadable: its tables still give
    // the map, and only its own slot stays without a member.
    MiniGroup g{5};
    g.DefaultRow();
    std::array<Pos, 8> pos;
    pos.fill({MiniGroup::kUnused, 0});
    // An index record with every position unused, at block 0, entry 0 of member 0's index.
    g.IndexRecord(0, 0, MakeRecord(8, 1, pos));
    // Member 0 becomes unidentified, yet it still holds the tables and the index.
    g.disks[0]->FailReads(0, 1024);
    EvaContext ctx;
    g.Install(ctx);
    ctx.DiscoverFromMembers();
    ctx.ScanLunIndex(); // the LUN index, too, comes from it
    // One block-list entry, read from the unidentified member's index.
    EXPECT_EQ(ctx.blockList.size(), 1u);
    // Member 0's id is unknown, so the slot naming id 10 has no member and is the only one
    // missing.
    EXPECT_EQ(ctx.memberMap[1][0], nullptr);
    EXPECT_EQ(Missing(ctx), (std::vector<std::pair<int, int>>{{1, 0}}));
    for (int c = 1; c < 5; ++c)
        EXPECT_EQ(ctx.memberMap[1][c], ctx.members[c].get()) << c;
    EXPECT_TRUE(AnyNoteHas(ctx, "the RAID information was taken from mem0, whose first kilobyte cannot be read"));
    ASSERT_EQ(ctx.warnings.size(), 1u);
    EXPECT_EQ(ctx.warnings[0].kind, SourceWarning::Kind::Unidentified);
}
