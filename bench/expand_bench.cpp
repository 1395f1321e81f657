// Template expansion against the length of the template: masks of 1 KB to 600 KB made of
// variables only (the worst case: one replacement every three bytes), a mixed URL-like mask,
// and a mask that a one-digit value completes (the replacements name by name). Each runs
// through ExpandVariables and through the plain name-by-name expansion it replaced
// (tests/support/ReferenceExpand.h), whose cost grows with the square of the length.
//
//   expand_bench --benchmark_filter=Mask     the length series (the reference at 600 KB takes
//                                            seconds per run)
//   expand_bench --benchmark_filter=Tile     the everyday templates, per tile
//   expand_bench --benchmark_filter=Clock    a tile's time stamp: mktime per call against the
//                                            offset kept for the hour
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "engine/Expand.h"
#include "engine/JobSettings.h"
#include "tests/support/ReferenceExpand.h"

namespace {

JobSettings BenchSettings() {
    JobSettings settings;
    settings.X1 = 100;
    settings.Stepx = 10;
    settings.Y1 = 50;
    settings.Stepy = -5;
    settings.Minxy = 4;
    return settings;
}

std::string Repeated(const std::string& piece, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + piece.size());
    while (text.size() + piece.size() <= bytes) {
        text += piece;
    }
    return text;
}

// The three kinds of mask of the length series.
std::string Mask(int kind, std::size_t bytes) {
    switch (kind) {
        case 0:
            return Repeated("{x}", bytes);
        case 1:
            return Repeated("/t/%7Btilex%7D/{y}.png?lon={x.3}&t={time}&", bytes);
        default:
            // {x} is 1 with Minxy 0: every {x.{x}} becomes {x.1} and then 0.1.
            return Repeated("{x.{x}}", bytes);
    }
}

template <bool Reference>
void BM_Mask(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    const std::string mask = Mask(kind, static_cast<std::size_t>(state.range(1)));
    JobSettings settings = BenchSettings();
    if (kind == 2) {
        settings.X1 = 1;
        settings.Minxy = 0;
    }
    for (auto _ : state) {
        std::string out = Reference
                              ? vesktest::ReferenceExpand(mask, settings, 3, 1, 1700000000000ull)
                              : ExpandVariables(mask, settings, 3, 1, 1700000000000ull);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(mask.size()));
}

void MaskSizes(benchmark::internal::Benchmark* b) {
    for (int kind = 0; kind < 3; ++kind) {
        for (std::int64_t bytes : {1000, 10000, 100000, 600000}) {
            b->Args({kind, bytes});
        }
    }
    b->ArgNames({"kind", "bytes"})->Unit(benchmark::kMicrosecond);
}

// One tile of an everyday job: its file mask, a URL with six variables, a WMS URL with a bbox.
template <bool Reference>
void BM_Tile(benchmark::State& state) {
    static const char* const TEMPLATES[] = {
        "{tilex}{tiley}.gif",
        "/directory/mapscript.cgi?x={x}&y={y}&col=%7Btilex%7D&row=%7Btiley%7D&lon={x.3}&t={time}",
        "/wms?SERVICE=WMS&REQUEST=GetMap&LAYERS=a&SRS=EPSG:3857&BBOX={bbox}&WIDTH=256&HEIGHT=256",
    };
    const std::string text = TEMPLATES[state.range(0)];
    JobSettings settings = BenchSettings();
    settings.Scheme = 1;
    settings.Zoom1 = 12;
    settings.X1 = 2000;
    settings.Y1 = 1300;
    settings.Stepy = 1;
    std::int32_t tile = 0;
    for (auto _ : state) {
        const std::int32_t x = tile & 511;
        const std::int32_t y = (tile >> 9) & 511;
        const std::uint64_t time = 1700000000000ull + static_cast<std::uint64_t>(tile);
        std::string out = Reference ? vesktest::ReferenceExpand(text, settings, x, y, time)
                                    : ExpandVariables(text, settings, x, y, time);
        benchmark::DoNotOptimize(out);
        ++tile;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ClockMktime(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(CurrentTimeMs());
    }
}

void BM_ClockCached(benchmark::State& state) {
    CLocalClock clock;
    for (auto _ : state) {
        benchmark::DoNotOptimize(clock.NowMs());
    }
}

}  // namespace

BENCHMARK(BM_ClockMktime)->Name("Clock/mktime");
BENCHMARK(BM_ClockCached)->Name("Clock/cached");
BENCHMARK(BM_Mask<false>)->Name("Mask/linear")->Apply(MaskSizes);
BENCHMARK(BM_Mask<true>)->Name("Mask/reference")->Apply(MaskSizes);
BENCHMARK(BM_Tile<false>)->Name("Tile/linear")->DenseRange(0, 2)->ArgName("template");
BENCHMARK(BM_Tile<true>)->Name("Tile/reference")->DenseRange(0, 2)->ArgName("template");

BENCHMARK_MAIN();
