// Lost LUNs on generated disk groups: deleted LUNs and those a cleared
// index entry hides must be found with the headers, stripes and reused
// stripes the generator wrote, nothing else (noise that passes the first
// checks included), and each must export byte for byte as the generator's
// model says, the reused stripes '-' in the map.
#include "TempDir.h"

#include "engine/Analysis.h"
#include "engine/LostLuns.h"
#include "format/Layout.h"
#include "format/LunHeader.h"
#include "jobs/ExportJob.h"
#include "jobs/Luns.h"
#include "tools/Sample.h"

#include <gtest/gtest.h>

#include <random>

using namespace corvane;
using namespace corvane::test;
using sample::GroupPlan;
using sample::LunPlan;

namespace {

constexpr uint64_t kGiBSectors = 1ULL << 21;

struct LostRow {
    const char* name;
    // A healthy group of that many members and LUNs of those stripes, the
    // LUNs `deleted` deleted, member `missing` (-1: none) not a source,
    // then what more the case needs.
    int members;
    std::vector<uint32_t> stripes;
    std::vector<size_t> deleted;
    int missing;
    void (*more)(GroupPlan& plan, const TempDir& dir);
    size_t lost;   // lost LUNs the group holds
    size_t hidden; // of them, not deleted but behind a cleared entry
    bool noise;    // segments that pass the first checks but are no LUN
};
// Named rows keep test names readable.
inline void PrintTo(const LostRow& r, std::ostream* os)
{
    *os << r.name;
}

// A LUN written over the given stripes of the deleted LUN `old` (which
// gets a name for it).
LunPlan Reusing(LunPlan& old, std::vector<uint32_t> stripes, bool deleted)
{
    old.name = "old";
    LunPlan l;
    l.stripes = static_cast<uint32_t>(stripes.size());
    l.deleted = deleted;
    l.reuses = old.name;
    l.reusedStripes = std::move(stripes);
    return l;
}

GroupPlan PlanOf(const LostRow& row, const TempDir& dir)
{
    GroupPlan g = sample::HealthyGroup(row.members, row.stripes);
    for (size_t i : row.deleted)
        g.luns[i].deleted = true;
    if (row.missing >= 0)
        g.members[static_cast<size_t>(row.missing)].present = false;
    if (row.more)
        row.more(g, dir);
    return g;
}

// A deleted LUN's data in which every data segment carries, at the header's
// offsets, a type-8 map record on slots of row 1 and a capacity; the
// records point at pattern bytes, at a missing member's slot and beyond the
// members' ends, so no second index begins there.
std::string NoiseFile(const TempDir& dir, uint32_t stripes, unsigned columns)
{
    std::mt19937_64 rng(7);
    std::vector<uint8_t> data(stripes * kRunSize);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
    for (uint32_t k = 0; k < stripes; ++k)
        for (unsigned p = 0; p < 4; ++p) {
            uint8_t* seg0 = data.data() + k * kRunSize + p * kChunkSize; // segment bytes 0.. of position p
            std::array<uint8_t, 32> r{};
            r[0] = 8;
            r[1] = 1;
            for (unsigned q = 0; q < 8; ++q)
                format::SetPosition(r, q, static_cast<uint8_t>((k + p + q) % columns),
                                    q % 3 == 2 ? 0xFFFF0 : 40 + static_cast<uint32_t>(rng() % 40));
            std::copy(r.begin(), r.end(), seg0 + 0x40);
            format::WriteBigEndian64(seg0 + 0x2008, 2048 + k);
        }
    const std::string path = dir.file("noise.bin");
    WriteFile(path, data);
    return path;
}

std::string MemberHash(const std::string& path)
{
    return sample::Sha256OfFile(path, 0, std::filesystem::file_size(path));
}

class LostLuns : public ::testing::TestWithParam<LostRow> {
protected:
    TempDir dir;
    EvaContext ctx;
    sample::Manifest manifest;

    // Exports lost LUN `lun` with a map; the map back as read.
    RescueMap Export(const LunEntry& lun, const std::string& target)
    {
        ExportJobSettings s;
        s.target = target;
        s.mapPath = target + ".map";
        s.console = nullptr;
        ExportJob job(ctx, lun, s);
        EXPECT_TRUE(job.Prepare()) << job.Result().refusal.reason;
        EXPECT_TRUE(job.Run().Finished()) << job.Result().refusal.reason;
        RescueMap map;
        std::string error;
        EXPECT_TRUE(ReadRescueMap(s.mapPath, map, error)) << error;
        return map;
    }
};

TEST_P(LostLuns, FoundAsWrittenAndExportedByteForByte)
{
    const LostRow& row = GetParam();
    manifest = sample::Generate(PlanOf(row, dir), dir.file("group"));
    ASSERT_EQ(manifest.lostLuns.size(), row.lost) << "the plan does not make the case";
    size_t hidden = 0;
    for (const sample::LostOut& l : manifest.lostLuns)
        hidden += l.deleted ? 0 : 1;
    ASSERT_EQ(hidden, row.hidden) << "the plan does not make the case";

    std::vector<std::string> before;
    for (const auto& m : manifest.members)
        before.push_back(MemberHash(m.path));
    for (const auto& s : manifest.Sources())
        ctx.sources.push_back({s});
    ctx.lostSearch.scan = true;
    const AnalysisResult r = RunAnalysis(ctx);
    ASSERT_TRUE(r.ok()) << r.text << " " << r.reason;
    ASSERT_EQ(ctx.lunList.size(), manifest.luns.size());
    ASSERT_TRUE(ctx.lostReport);
    const LostLunReport& report = *ctx.lostReport;
    EXPECT_EQ(report.rejected > 0, row.noise) << report.rejected;
    EXPECT_LT(report.bytesRead * 1000, report.segmentsExamined * kSegmentSize) << "reads more than 0.1 %";

    ASSERT_EQ(ctx.lostLuns.size(), manifest.lostLuns.size());
    for (size_t i = 0; i < manifest.lostLuns.size(); ++i) {
        const sample::LostOut& want = manifest.lostLuns[i];
        const LunEntry& got = *ctx.lostLuns[i];
        const LostLunFacts& facts = report.luns[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(LunName(got), want.name);
        EXPECT_EQ(got.capacitySectors, want.lun.capacitySectors);
        EXPECT_EQ(got.sizeGiB, want.lun.sizeGiB);
        EXPECT_EQ(got.mapRecords.size(), want.lun.sizeGiB > 1024 ? 2u : 1u);
        EXPECT_EQ(got.stripeRecords.size(), want.lun.stripes);
        EXPECT_EQ(facts.reusedStripes, want.overwrittenStripes);
        std::vector<std::pair<std::string, uint64_t>> headers;
        for (const LostHeaderCopy& h : facts.headers)
            headers.emplace_back(ctx.members[h.member]->source, h.offset);
        EXPECT_EQ(headers, want.headers);

        const std::string out = dir.file(want.name + ".img");
        const RescueMap map = Export(got, out);
        EXPECT_EQ(sample::Sha256OfFile(out, 0, want.lun.bytes), want.lun.exportSha256);
        for (uint32_t k : want.overwrittenStripes)
            for (const MapSpan& sp : map.Spans()) {
                if (sp.pos < (k + 1) * kRunSize && k * kRunSize < sp.pos + sp.size) {
                    EXPECT_EQ(sp.status, '-') << "stripe " << k << " at " << sp.pos;
                }
            }
        EXPECT_GE(map.Total('-'), want.lun.lostBytes);
    }
    ctx.members.clear(); // closed
    for (size_t i = 0; i < manifest.members.size(); ++i)
        EXPECT_EQ(MemberHash(manifest.members[i].path), before[i]) << manifest.members[i].path << " was changed";
}

TEST(LostLunScan, StopsAtItsBoundAndSaysSo)
{
    // Noise that passes the first checks in every data segment of a
    // deleted LUN, and a bound of three copies.
    TempDir dir;
    const LostRow row{"Noise", 7, {1, 3},
                      {1},     6, [](GroupPlan& g, const TempDir& d) { g.luns[1].dataFile = NoiseFile(d, 3, 7); },
                      1,       0, true};
    const sample::Manifest m = sample::Generate(PlanOf(row, dir), dir.file("group"));
    EvaContext ctx;
    for (const auto& s : m.Sources())
        ctx.sources.push_back({s});
    ctx.lostSearch.scan = true;
    ctx.lostSearch.maxCandidates = 3;
    ASSERT_TRUE(RunAnalysis(ctx).ok());
    EXPECT_TRUE(ctx.lostReport->stoppedAtBound);
    EXPECT_EQ(ctx.lostReport->candidates, 3u);
    const bool said = std::any_of(ctx.notes.begin(), ctx.notes.end(), [](const std::string& n) {
        return n.find("stopped at 3 candidate headers") != std::string::npos;
    });
    EXPECT_TRUE(said);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostLuns,
    ::testing::Values(LostRow{"LastOfABlockDeleted", 6, {2, 3, 2}, {2}, -1, nullptr, 1, 0, false},
                      LostRow{"MiddleOfABlockDeletedHidesTheRestOfIt",
                              6,
                              {2, 1, 3, 2},
                              {1},
                              -1,
                              [](GroupPlan& g, const TempDir&) { g.luns[3].block = 1; }, // a later block is still read
                              2,
                              1,
                              false},
                      LostRow{"EveryLunDeleted", 6, {2, 2}, {0, 1}, -1, nullptr, 2, 0, false},
                      // Member 6 holds one of the deleted LUN's four header copies.
                      LostRow{"HeaderCopiesOnSeveralMembersOneMissing", 8, {2, 3}, {1}, 6, nullptr, 1, 0, false},
                      LostRow{"PartlyReusedByANewerLun",
                              6,
                              {2, 4},
                              {1},
                              -1,
                              [](GroupPlan& g, const TempDir&) {
                                  g.luns.push_back(Reusing(g.luns[1], {1, 3}, false));
                                  g.luns.back().block = 1;
                              },
                              1,
                              0,
                              false},
                      LostRow{"TwoLostLunsClaimTheSameSegments",
                              6,
                              {2, 3},
                              {1},
                              -1,
                              [](GroupPlan& g, const TempDir&) { g.luns.push_back(Reusing(g.luns[1], {2}, true)); },
                              2,
                              0,
                              false},
                      LostRow{"DeletedOverADegradedGroup", 7, {2, 3}, {1}, 3, nullptr, 1, 0, false},
                      LostRow{"NoiseSegmentsStartWithTheTypeByte",
                              7,
                              {1, 3},
                              {1},
                              6,
                              [](GroupPlan& g, const TempDir& dir) { g.luns[1].dataFile = NoiseFile(dir, 3, 7); },
                              1,
                              0,
                              true},
                      LostRow{"LargerThan1024GiBOnSparseMembers",
                              6,
                              {1, 3},
                              {1},
                              -1,
                              [](GroupPlan& g, const TempDir&) { g.luns[1].capacitySectors = 1025 * kGiBSectors; },
                              1,
                              0,
                              false}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
