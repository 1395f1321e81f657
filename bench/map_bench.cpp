// The tile map and the dispatcher per tile: one progress report with one changed cell against
// a full redraw of a 512 x 512 plan, and the hand-out of a whole 512 x 512 job.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/JobSettings.h"
#include "engine/ProgressDisplay.h"
#include "engine/TileDispatcher.h"
#include "engine/TilePlan.h"
#include "tests/support/ScriptedWorker.h"

namespace {

constexpr int SIDE = 512;

std::unique_ptr<CTilePlan> FullPlan() {
    auto plan = std::make_unique<CTilePlan>();
    plan->m_nTilesX = SIDE;
    plan->m_nTilesY = SIDE;
    plan->Clear();
    // A half-finished job, so that every kind of cell is drawn.
    for (int x = 0; x < SIDE; ++x) {
        for (int y = 0; y < SIDE; ++y) {
            *plan->Cell(x, y) = static_cast<std::uint8_t>((x + y) % 4);
        }
    }
    plan->m_nDone = SIDE * SIDE / 4;
    return plan;
}

// The picture sizes: the dialog's map (110 x 100 dialog units is about 216 x 196 pixels at
// the usual scale) and one large enough that every cell has a pixel.
void MapSizes(benchmark::internal::Benchmark* bench) {
    bench->Args({216, 196})->Args({1026, 1026});
}

void BM_UpdateProgressOneChangedCell(benchmark::State& state) {
    CProgressDisplay display;
    display.SetupMap(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto plan = FullPlan();
    CProgressBar* bar = display.ProgressRow(0);
    display.UpdateProgress(bar, 0, 0, *plan);
    std::int32_t n = 0;
    for (auto _ : state) {
        const std::int32_t x = (n * 7919) % SIDE;
        const std::int32_t y = (n * 104729) % SIDE;
        std::uint8_t* cell = plan->Cell(x, y);
        *cell = static_cast<std::uint8_t>((*cell + 1) % 4);
        display.CellChanged(x, y);
        display.UpdateProgress(bar, n % 8192, 8192, *plan);
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpdateProgressOneChangedCell)->Apply(MapSizes);

// What every progress report would cost if the whole map were drawn each time.
void BM_DrawFull(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    MapPicture map{width, height,
                   std::vector<std::uint32_t>(static_cast<std::size_t>(width) *
                                              static_cast<std::size_t>(height))};
    auto plan = FullPlan();
    for (auto _ : state) {
        CProgressDisplay::DrawFull(map, *plan);
        benchmark::DoNotOptimize(map.m_pixels.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DrawFull)->Apply(MapSizes);

class BenchView : public CDispatcherView {
public:
    void ShowStartError(const std::string&) override {}
    void ShowWorkerError(const std::string&, const std::string&) override {}
    void PostWorkerFinished() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_nPosts;
        }
        m_cv.notify_one();
    }
    void SetIdle(bool) override {}
    void WaitForPost() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_nPosts > 0; });
        --m_nPosts;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nPosts = 0;
};

// Takes tiles and finishes them at once, with one progress report each: the host's share of
// a real worker's work.
void HandOutScript(vesktest::CScriptedWorker& worker) {
    while (worker.Host().NextJob(worker.Job()) == NEXTJOB_READY) {
        worker.Host().SetProgress(worker.Job(), 4096, 4096);
        worker.Host().JobDone(worker.Job());
    }
}

// A whole 512 x 512 job through the dispatcher, with the default templates expanded per tile.
void BM_DispatchFullJob(benchmark::State& state) {
    BenchView view;
    vesktest::CScriptedFactory factory(HandOutScript);
    CProgressDisplay display;
    display.SetupMap(216, 196);
    CTileDispatcher dispatcher(view, factory, display);
    JobSettings settings;
    settings.Url = "http://127.0.0.1:8080/map.cgi?x={x}&y={y}";
    settings.X1 = 0;
    settings.X2 = SIDE - 1;
    settings.Y1 = 0;
    settings.Y2 = SIDE - 1;
    settings.Skipexist = 0;
    settings.Random = static_cast<std::int32_t>(state.range(1));
    settings.Maxsockets = static_cast<std::int32_t>(state.range(0));
    std::int64_t tiles = 0;
    for (auto _ : state) {
        if (!dispatcher.Start(settings)) {
            state.SkipWithError("job refused");
            return;
        }
        while (!dispatcher.IsIdle()) {
            view.WaitForPost();
            dispatcher.OnWorkerFinished();
        }
        if (dispatcher.Plan().m_nDone != SIDE * SIDE) {
            state.SkipWithError("not every tile was finished");
            return;
        }
        tiles += SIDE * SIDE;
    }
    state.counters["tiles/s"] =
        benchmark::Counter(static_cast<double>(tiles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DispatchFullJob)
    ->ArgNames({"workers", "random"})
    ->Args({1, 0})
    ->Args({32, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
