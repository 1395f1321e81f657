// The plan of an area job: a country at zoom levels 0 to 18 (about 10^8 tiles) and the whole
// world to zoom 30 (about 1.5 * 10^18 tiles), built, printed, sharded and walked block by
// block. The plan costs O(zoom levels), so both take about as long; the peak resident size
// shows that nothing grows with the tiles.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>

#include <memory>

#include "engine/JobBlocks.h"
#include "engine/JobSettings.h"
#include "engine/NameCheck.h"
#include "geo/AreaPlan.h"
#include "geo/PlanText.h"

namespace {

constexpr const char* FRANCE = "-5.2,41.3,9.6,51.1";
constexpr const char* WORLD = "-180,-90,180,90";

PlanSettings Area(const char* area, std::int32_t zoom2) {
    PlanSettings s;
    s.m_nScheme = SCHEME_XYZ;
    s.m_strArea = area;
    s.m_nZoom1 = 0;
    s.m_nZoom2 = zoom2;
    return s;
}

double PeakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss);
}

// Init and the --plan text, as `vesk-cli --plan` does them.
void BM_PlanText(benchmark::State& state, const char* area, std::int32_t zoom2,
                 std::uint32_t shards) {
    const PlanSettings settings = Area(area, zoom2);
    std::uint64_t tiles = 0;
    for (auto _ : state) {
        CAreaPlan plan;
        if (!plan.Init(settings).empty()) {
            state.SkipWithError("the plan was refused");
            return;
        }
        if (shards > 1) {
            plan.SetShard(Shard{shards / 2, shards});
        }
        std::string text = FormatPlan(plan);
        benchmark::DoNotOptimize(text);
        tiles = plan.TileCount();
    }
    state.counters["tiles"] = static_cast<double>(tiles);
    state.counters["peak_rss_KiB"] = PeakResidentKiB();
}
BENCHMARK_CAPTURE(BM_PlanText, France_z0_18, FRANCE, 18, 1u);
BENCHMARK_CAPTURE(BM_PlanText, France_z0_18_shard, FRANCE, 18, 16u);
BENCHMARK_CAPTURE(BM_PlanText, World_z0_30, WORLD, 30, 1u);

// Every block of the job in turn, as the dispatcher asks for them: the cost per block.
void BM_WalkBlocks(benchmark::State& state) {
    CAreaPlan plan;
    if (!plan.Init(Area(FRANCE, 18)).empty()) {
        state.SkipWithError("the plan was refused");
        return;
    }
    for (auto _ : state) {
        std::uint64_t cells = 0;
        for (std::uint64_t i = plan.FirstJobBlock(); i < plan.EndJobBlock(); ++i) {
            const PlanBlock block = plan.Block(i);
            cells += static_cast<std::uint64_t>(block.m_nCellEnd - block.m_nCellBegin);
        }
        benchmark::DoNotOptimize(cells);
    }
    state.counters["blocks"] = static_cast<double>(plan.BlockCount());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(plan.BlockCount()));
    state.counters["peak_rss_KiB"] = PeakResidentKiB();
}
BENCHMARK(BM_WalkBlocks);

// The start's check that no two tiles of the job share a file name, for a mask that passes
// (every candidate pair is looked at) and for the default one (refused at its first pair).
void BM_JobNames(benchmark::State& state, const char* area, std::int32_t zoom2, const char* mask) {
    JobSettings settings;
    settings.Scheme = SCHEME_XYZ;
    settings.Area = area;
    settings.Zoom1 = 0;
    settings.Zoom2 = zoom2;
    settings.Filemask = mask;
    std::string error;
    const std::unique_ptr<CJobBlocks> blocks = MakeSchemeBlocks(settings, 0, 1, error);
    if (blocks == nullptr) {
        state.SkipWithError("the plan was refused");
        return;
    }
    for (auto _ : state) {
        std::string text = CheckJobNames(settings, *blocks);
        benchmark::DoNotOptimize(text);
    }
    state.counters["tiles"] = static_cast<double>(blocks->TileCount());
    state.counters["peak_rss_KiB"] = PeakResidentKiB();
}
BENCHMARK_CAPTURE(BM_JobNames, France_z0_18_unique, FRANCE, 18, "{z}/{x}/{y}.png");
BENCHMARK_CAPTURE(BM_JobNames, France_z0_18_default, FRANCE, 18, "{tilex}{tiley}.gif");
BENCHMARK_CAPTURE(BM_JobNames, World_z0_30_unique, WORLD, 30, "{z}/{x}/{y}.png");

}  // namespace

BENCHMARK_MAIN();
