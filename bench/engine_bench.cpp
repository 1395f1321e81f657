// The engine's per-tile work: handing out the tiles of a full plan and expanding templates.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "engine/Expand.h"
#include "engine/JobSettings.h"
#include "engine/TilePlan.h"

namespace {

// Every tile of a square plan handed out, each marked busy as the dispatcher does.
void HandOutAll(benchmark::State& state, bool random, std::int32_t side = 512) {
    auto plan = std::make_unique<CTilePlan>();
    JobSettings settings;
    settings.X1 = 0;
    settings.X2 = side - 1;
    settings.Y1 = 0;
    settings.Y2 = side - 1;
    // An empty text means the plan was accepted. This is done once, outside the measured loop;
    // each pass then only clears the cells.
    if (!plan->ValidateAndSize(settings).empty()) {
        state.SkipWithError("plan rejected");
        return;
    }
    std::int64_t tiles = 0;
    for (auto _ : state) {
        // The previous pass left its tiles busy. Without this, the next pass would find nothing
        // free and fail the count check below.
        plan->Clear();
        CTileRandom rng;
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::int64_t count = 0;
        // The search puts its result in x and y. The loop ends because each tile found is marked
        // busy before the next search.
        while (plan->FindFreeTile(random, rng, x, y)) {
            *plan->Cell(x, y) = TILE_BUSY;
            ++count;
        }
        // Guards the figure against a search that gives up early: 512 * 512 must give 262,144
        // tiles. One factor is widened first, so the product is computed in 64 bits.
        if (count != std::int64_t{side} * side) {
            state.SkipWithError("not every tile was handed out");
            return;
        }
        tiles += count;
        benchmark::DoNotOptimize(plan->m_grid.data());
    }
    state.counters["tiles/s"] =
        benchmark::Counter(static_cast<double>(tiles), benchmark::Counter::kIsRate);
}

void BM_HandOut512RowOrder(benchmark::State& state) {
    HandOutAll(state, false);
}
void BM_HandOut512Random(benchmark::State& state) {
    HandOutAll(state, true);
}

// Same plan size as the full-scan reference, so the two rates can be compared directly.
void BM_HandOut64RowOrder(benchmark::State& state) {
    HandOutAll(state, false, 64);
}

// Reference: the plain selection that scans the rectangle from the start for every tile,
// on a 64 x 64 plan (on 512 x 512 it takes minutes).
void BM_HandOut64FullScanReference(benchmark::State& state) {
    constexpr std::int32_t SIDE = 64;
    auto grid = std::make_unique<TileGrid>();
    std::int64_t tiles = 0;
    for (auto _ : state) {
        grid->fill(TILE_FREE);
        // Each round hands out one tile and starts again at the first cell. The first tile takes 1
        // look and the last 4096, so a pass makes 4096 * 4097 / 2 = 8,390,656 looks, plus one last
        // full scan that finds nothing.
        for (;;) {
            bool found = false;
            // Both loop conditions test found, so one hit leaves both loops.
            for (std::int32_t y = 0; y < SIDE && !found; ++y) {
                for (std::int32_t x = 0; x < SIDE && !found; ++x) {
                    // Cells with the same x lie next to each other, so each step of the inner loop
                    // jumps TILE_GRID_SIZE cells.
                    std::uint8_t& cell = (*grid)[x * TILE_GRID_SIZE + y];
                    if (cell == TILE_FREE) {
                        cell = TILE_BUSY;
                        found = true;
                    }
                }
            }
            if (!found) {
                break;
            }
            ++tiles;
        }
        benchmark::DoNotOptimize(grid->data());
    }
    state.counters["tiles/s"] =
        benchmark::Counter(static_cast<double>(tiles), benchmark::Counter::kIsRate);
}

void Expand(benchmark::State& state, const char* text) {
    JobSettings settings;
    settings.X1 = 100;
    settings.Stepx = 10;
    settings.Y1 = 50;
    settings.Stepy = -5;
    settings.Minxy = 4;
    const std::string input = text;
    std::int32_t tile = 0;
    for (auto _ : state) {
        // Nine bits of the counter give the column and the next nine the row: call 513 asks for
        // column 1, row 1. The time grows with each call, so the inputs differ even after the
        // position starts over at 262,144.
        std::string out = ExpandVariables(input, settings, tile & 511, (tile >> 9) & 511,
                                          1700000000000ull + static_cast<std::uint64_t>(tile));
        benchmark::DoNotOptimize(out);
        ++tile;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ExpandDefaultFilemask(benchmark::State& state) {
    // The temporary settings live until the call returns, and Expand() copies the text into its
    // own string, so the pointer stays valid long enough.
    Expand(state, JobSettings().Filemask.c_str());
}

void BM_ExpandUrlWithSixVariables(benchmark::State& state) {
    // %7B and %7D are URL-encoded braces, so the mix covers plain and encoded variables.
    Expand(state,
           "/directory/mapscript.cgi?x={x}&y={y}&col=%7Btilex%7D&row=%7Btiley%7D"
           "&lon={x.3}&t={time}");
}

}  // namespace

BENCHMARK(BM_HandOut512RowOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOut512Random)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandOut64RowOrder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandOut64FullScanReference)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExpandDefaultFilemask);
BENCHMARK(BM_ExpandUrlWithSixVariables);

BENCHMARK_MAIN();
