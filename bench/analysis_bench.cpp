// The analysis of a generated group of 24 members and 100 LUNs: wall time,
// bytes read against what whole metadata segments would be (one 2 MiB
// header per LUN plus its two or four 2 MiB second-index pieces), and the
// peak memory of the analysis itself. Beside it, in the same run: the loss
// forecast of every LUN after the analysis (it reads no LUN data), and the
// imaging plans corvane-cli domains makes (the metadata alone, and with
// every LUN's stripes), their time and bytes read against the analysis
// alone. Then the same group with 20 deleted LUNs besides, analysed alone
// and with the scan for lost LUNs: the scan's time and the bytes it reads
// against the member bytes it examines (goal: under 0.1 %). Each records
// the load average it ran under.
//
// The group is generated once into a temporary directory; the member
// images then sit in the page cache, so the time is the analysis's own work
// (system calls, copies), not the speed of a disk.
#include "engine/Analysis.h"
#include "engine/Context.h"
#include "engine/Forecast.h"
#include "jobs/ImagingPlan.h"
#include "engine/LostLuns.h"
#include "tools/Sample.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <stdlib.h>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>

namespace {

constexpr int kMembers = 24;
constexpr int kLuns = 100;
constexpr uint64_t kGiBSectors = 1ULL << 21;

constexpr int kDeleted = 20;

struct Group {
    std::filesystem::path dir;
    corvane::sample::Manifest manifest;
    uint64_t wholeSegments = 0; // headers and pieces read whole

    // deleted: that many deleted LUNs besides, the last records of each of
    // four index blocks (so none hides a live LUN); the last two live LUNs
    // are written over a stripe of one each.
    explicit Group(int deleted = 0)
    {
        char tmpl[] = "/tmp/corvane-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        corvane::sample::GroupPlan groupPlan = corvane::sample::HealthyGroup(kMembers, {});
        for (int i = 0; i < kLuns; ++i) {
            corvane::sample::LunPlan l;
            l.stripes = 1 + static_cast<uint32_t>(i % 3);
            l.row = static_cast<uint8_t>(1 + i % 2);
            // Every tenth LUN is declared above 1024 GiB: two map records,
            // four pieces. The rest declare what their stripes hold.
            if (i % 10 == 9)
                l.capacitySectors = 1100 * kGiBSectors;
            l.mapType = i % 7 == 3 ? 16 : 8;
            groupPlan.luns.push_back(l);
            const bool fourPieces = l.mapType == 16 || l.capacitySectors > 1024 * kGiBSectors;
            wholeSegments += corvane::kSegmentSize * (1 + (fourPieces ? 4 : 2));
        }
        if (deleted > 0)
            AddDeleted(groupPlan, deleted);
        manifest = corvane::sample::Generate(groupPlan, dir.string());
    }

    static void AddDeleted(corvane::sample::GroupPlan& groupPlan, int deleted)
    {
        constexpr int kBlocks = 4;
        std::vector<corvane::sample::LunPlan> luns;
        for (int b = 0; b < kBlocks; ++b) {
            for (int i = b * kLuns / kBlocks; i < (b + 1) * kLuns / kBlocks; ++i) {
                corvane::sample::LunPlan l = groupPlan.luns[static_cast<size_t>(i)];
                l.block = static_cast<uint32_t>(b);
                if (i >= kLuns - 2) {
                    // Over stripe 1 of one of block 0's deleted LUNs.
                    const corvane::sample::LunPlan& old = luns[static_cast<size_t>(kLuns / kBlocks + kLuns - 1 - i)];
                    l = corvane::sample::LunPlan{};
                    l.block = static_cast<uint32_t>(b);
                    l.row = old.row;
                    l.reuses = old.name;
                    l.reusedStripes = {1};
                    l.stripes = 1;
                }
                luns.push_back(l);
            }
            for (int d = 0; d < deleted / kBlocks; ++d) {
                corvane::sample::LunPlan x;
                x.block = static_cast<uint32_t>(b);
                x.stripes = 2 + static_cast<uint32_t>(d % 3);
                x.row = static_cast<uint8_t>(1 + d % 2);
                x.deleted = true;
                x.name = "deleted" + std::to_string(luns.size());
                luns.push_back(x);
            }
        }
        groupPlan.luns = std::move(luns);
    }

    ~Group()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Group& TheGroup()
{
    static Group g;
    return g;
}

// Bytes this process has read through read(2) and friends so far.
uint64_t ReadChars()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

// Resets the peak resident size so the next reading is the analysis's own
// (not the generator's); false where the kernel does not allow it.
bool ResetPeakRss()
{
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

uint64_t PeakRssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtoull(line.c_str() + 6, nullptr, 10);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<uint64_t>(ru.ru_maxrss);
}

double LoadAverage()
{
    std::ifstream f("/proc/loadavg");
    double one = 0;
    f >> one;
    return one;
}

void AddSources(corvane::EvaContext& ctx, const Group& g = TheGroup())
{
    for (const auto& s : g.manifest.Sources())
        ctx.sources.push_back({s});
}

void Counters(benchmark::State& state, uint64_t bytes)
{
    state.counters["bytes_read_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["whole_segments_MiB"] = static_cast<double>(TheGroup().wholeSegments) / (1 << 20);
    state.counters["load_avg"] = LoadAverage();
}

// Analyses the group's sources into ctx (with the scan for lost LUNs when
// asked); bytes: what that read. False after telling the benchmark why.
bool Analyse(benchmark::State& state, const Group& g, corvane::EvaContext& ctx, bool scan, uint64_t& bytes)
{
    AddSources(ctx, g);
    ctx.lostSearch.scan = scan;
    const uint64_t before = ReadChars();
    const corvane::AnalysisResult r = corvane::RunAnalysis(ctx);
    bytes = ReadChars() - before;
    if (!r.ok())
        state.SkipWithError(("analysis failed: " + r.text + " " + r.reason).c_str());
    return r.ok();
}

void BM_AnalyseGroup(benchmark::State& state)
{
    uint64_t bytes = 0;
    size_t luns = 0;
    const Group& g = TheGroup();
    const bool peakReset = ResetPeakRss();
    for (auto _ : state) {
        corvane::EvaContext ctx;
        if (!Analyse(state, g, ctx, false, bytes))
            return;
        luns = ctx.lunList.size();
        benchmark::DoNotOptimize(luns);
    }
    state.counters["luns"] = static_cast<double>(luns);
    Counters(state, bytes);
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024;
    state.counters["peak_is_analysis_only"] = peakReset ? 1 : 0;
}

// The forecast of every LUN of an analysed group: timed alone.
void BM_ForecastAfterAnalysis(benchmark::State& state)
{
    corvane::EvaContext ctx;
    AddSources(ctx);
    if (!corvane::RunAnalysis(ctx).ok()) {
        state.SkipWithError("analysis failed");
        return;
    }
    uint64_t bytes = 0;
    for (auto _ : state) {
        const uint64_t before = ReadChars();
        const std::vector<corvane::LunForecast> f = corvane::ForecastLuns(ctx);
        bytes = ReadChars() - before;
        benchmark::DoNotOptimize(f.data());
    }
    Counters(state, bytes);
}

// corvane-cli domains on the group's members: the planning analysis, the
// plan and its files (the metadata; with state.range(0), every LUN too).
void BM_ImagingPlan(benchmark::State& state)
{
    char tmpl[] = "/tmp/corvane-plan-XXXXXX";
    if (!mkdtemp(tmpl)) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    const std::string dir = tmpl;
    const bool all = state.range(0) != 0;
    uint64_t bytes = 0, planned = 0;
    for (auto _ : state) {
        corvane::EvaContext ctx;
        AddSources(ctx);
        const uint64_t before = ReadChars();
        const corvane::PlanRun run = corvane::RunImagingPlan(ctx, dir, {}, all);
        bytes = ReadChars() - before;
        std::string error;
        if (run.NeedsAnotherRound() || !corvane::WriteImagingPlan(run.plan, dir, "bench", "bench", 0, error)) {
            state.SkipWithError(("plan failed: " + run.analysis.text + error).c_str());
            break;
        }
        planned = run.plan.Bytes();
    }
    Counters(state, bytes);
    state.counters["domain_MiB"] = static_cast<double>(planned) / (1 << 20);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

Group& TheGroupWithDeleted()
{
    static Group g(kDeleted);
    return g;
}

// The group with deleted LUNs, analysed alone (arg 0) or with the scan
// (arg 1): the difference in time and bytes read is the scan's.
void BM_ScanForLostLuns(benchmark::State& state)
{
    Group& g = TheGroupWithDeleted();
    const bool scan = state.range(0) != 0;
    uint64_t bytes = 0;
    size_t luns = 0, lost = 0;
    corvane::LostLunReport report;
    for (auto _ : state) {
        corvane::EvaContext ctx;
        if (!Analyse(state, g, ctx, scan, bytes))
            return;
        luns = ctx.lunList.size();
        lost = ctx.lostLuns.size();
        if (ctx.lostReport)
            report = *ctx.lostReport;
    }
    if (scan && lost != g.manifest.lostLuns.size()) {
        state.SkipWithError(("found " + std::to_string(lost) + " lost LUNs, the group has " +
                             std::to_string(g.manifest.lostLuns.size()))
                                .c_str());
        return;
    }
    double load[3] = {};
    getloadavg(load, 3);
    state.counters["luns"] = static_cast<double>(luns);
    state.counters["lost_luns"] = static_cast<double>(lost);
    state.counters["bytes_read_MiB"] = static_cast<double>(bytes) / (1 << 20);
    state.counters["load_avg_1min"] = load[0];
    if (scan) {
        const double examined = static_cast<double>(report.segmentsExamined) * corvane::kSegmentSize;
        state.counters["scan_ms"] = report.seconds * 1000;
        state.counters["segments_examined"] = static_cast<double>(report.segmentsExamined);
        state.counters["examined_GiB"] = examined / (1 << 30);
        state.counters["scan_read_KiB"] = static_cast<double>(report.bytesRead) / 1024;
        state.counters["scan_read_pct"] = examined > 0 ? 100.0 * static_cast<double>(report.bytesRead) / examined : 0;
        state.counters["candidates"] = static_cast<double>(report.candidates);
    }
}

} // namespace

BENCHMARK(BM_AnalyseGroup)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ForecastAfterAnalysis)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ImagingPlan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ScanForLostLuns)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
