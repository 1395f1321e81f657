// Cutting a 4 x 4 metatile of 256-pixel tiles and encoding its 16 tiles: tiles per second (the
// items rate), CPU per tile (CPU time / 16) and bytes per tile, for the PNG compression levels
// and filters, JPEG qualities and WebP settings. The pictures are map-like (tests/image's
// generator: flat areas, roads, a grid, haloed glyph-like labels, antialiased edges); set
// VESK_IMAGE_BENCH_PNG=FILE to add a real 1024 x 1024 render (e.g. map2img on tools/wms).
//
// Measured (Debian 12: libpng 1.6.39, zlib 1.2.13, libjpeg-turbo 2.1.5, libwebp 1.2.4; one
// thread on a shared, busy machine, medians of 3), per tile: CPU in ms (the metatile's decode
// included: 0.6 ms of it for the dense RGB map, 0.26 ms for the MapServer render) / bytes.
//
//   PNG                     dense RGB    RGBA overlay  palette     MapServer   hill-shaded
//   level 6, adaptive       3.2 / 10.5K  4.7 / 9.7K    1.1 / 3.7K  1.9 / 1.32K 15.5 / 47.0K
//   level 2, adaptive       2.5 / 12.1K  2.4 / 11.3K   0.9 / 4.7K  1.4 / 1.97K  5.4 / 56.5K
//   level 1, none           1.5 / 11.1K  1.2 / 9.2K    0.3 / 5.2K  0.5 / 1.90K  3.6 / 61.7K
//   level 3, none           1.3 / 9.4K   1.5 / 7.7K    0.4 / 4.3K  0.5 / 1.87K  4.1 / 57.4K
//   level 4, none (chosen)  1.9 / 8.7K   2.1 / 6.3K    0.5 / 4.1K  0.9 / 1.32K  4.3 / 48.2K
//   level 6, none           2.5 / 7.6K   2.4 / 5.7K    0.9 / 3.2K  1.1 / 1.34K  6.1 / 46.4K
//   level 4, up             1.5 / 10.2K  1.7 / 10.1K   0.7 / 3.9K  0.8 / 1.44K  5.1 / 51.7K
//   level 1, adaptive, RLE  2.7 / 16.3K  2.5 / 17.9K   0.7 / 3.4K  1.4 / 1.32K  4.6 / 55.8K
//   (sub and paeth at level 2 lie between none and adaptive; RLE without a filter is 5 to 30
//   times larger.) libspng 0.7.3 (Debian 12) over the same zlib gave tiles of the same sizes
//   and the same decode and encode times within noise: deflate is the cost, not the library.
//
//   JPEG (from a quality-92 answer)   quality 75    85            90 (default)  95
//     dense RGB                       0.42 / 8.7K   0.34 / 12.0K  0.35 / 13.8K  0.36 / 17.7K
//     MapServer                       0.18 / 2.0K   0.18 / 2.1K   0.18 / 2.2K   0.18 / 2.4K
//   WebP, method                      0             1 (default)   4
//     lossless, dense RGB             1.5 / 6.3K    3.3 / 4.9K    5.0 / 4.8K
//     lossless, MapServer             0.7 / 2.5K    1.4 / 0.38K   1.4 / 0.40K
//     quality 90, dense RGB           3.3 / 7.5K    3.6 / 7.0K    6.5 / 6.7K
//     quality 90, MapServer           1.5 / 0.76K   1.6 / 0.68K   3.0 / 0.45K
//
// Memory of one cutter at 8 x 8 tiles with a buffer of 64 (RGBA PNG): 2.9 MiB at its peak,
// of which the band it keeps is 2.1 MiB.
//
// The MapServer render: map2img on tools/wms/world.map, 1024 x 1024 over EPSG:3857
// 0,5009377,1252344,6261721 (a 4 x 4 metatile at zoom 7).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/Metatile.h"
#include "tests/image/ImageFixtures.h"

using vimage::CMetatileCutter;
using vimage::EncodeOptions;
using vimage::MetatileShape;
using vimage::PngFilter;

namespace {

constexpr MetatileShape kShape{4, 0, 256};

enum Source { kMapRgb, kOverlayRgba, kPalette, kRendered, kShaded };

std::string MakeSource(int source) {
    const int side = kShape.Side();
    switch (source) {
        case kMapRgb: {
            vimagetest::PngPicture picture(side, side, PNG_COLOR_TYPE_RGB, 8);
            picture.m_rows = vimagetest::MapPixels(side, 3, 11);
            return vimagetest::WritePng(picture);
        }
        case kOverlayRgba: {
            vimagetest::PngPicture picture(side, side, PNG_COLOR_TYPE_RGBA, 8);
            picture.m_rows = vimagetest::MapPixels(side, 4, 12, true);
            return vimagetest::WritePng(picture);
        }
        case kPalette: {
            vimagetest::PngPicture picture(side, side, PNG_COLOR_TYPE_PALETTE, 8);
            picture.m_nPaletteSize = 16;
            picture.m_rows = vimagetest::MapIndices(side, 13);
            return vimagetest::WritePng(picture);
        }
        case kShaded: {  // the map over hill shading: smooth gradients everywhere
            vimagetest::PngPicture picture(side, side, PNG_COLOR_TYPE_RGB, 8);
            picture.m_rows = vimagetest::MapPixels(side, 3, 14);
            for (int y = 0; y < side; ++y) {
                for (int x = 0; x < side; ++x) {
                    const double shade = 0.75 + 0.12 * std::sin(x / 37.0 + std::cos(y / 53.0) * 2) +
                                         0.08 * std::cos(y / 21.0 - x / 91.0);
                    for (int c = 0; c < 3; ++c) {
                        std::uint8_t& v = picture.m_rows[(std::size_t(y) * side + x) * 3 + c];
                        v = static_cast<std::uint8_t>(v * shade);
                    }
                }
            }
            return vimagetest::WritePng(picture);
        }
        default: {
            const char* path = std::getenv("VESK_IMAGE_BENCH_PNG");
            if (path == nullptr) {
                return {};
            }
            std::ifstream in(path, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
}

const std::string& Source(int source) {
    static const std::vector<std::string> sources = {MakeSource(kMapRgb), MakeSource(kOverlayRgba),
                                                     MakeSource(kPalette), MakeSource(kRendered),
                                                     MakeSource(kShaded)};
    return sources[static_cast<std::size_t>(source)];
}

// The same picture as JPEG (quality 92) or WebP (lossless or quality 90).
const std::string& Recoded(const char* driver, bool lossless, int source) {
    static std::vector<std::string> cache(20);
    std::string& slot =
        cache[static_cast<std::size_t>(source * 4 + (driver[0] == 'J') * 2 + lossless)];
    if (slot.empty()) {
        vimagetest::Decoded decoded;
        if (!vimagetest::ReadBack(Source(source), decoded)) {
            return slot;
        }
        std::vector<std::uint8_t> rgb(decoded.m_rgba.size() / 4 * 3);
        for (std::size_t i = 0; i < rgb.size(); ++i) {
            rgb[i] = static_cast<std::uint8_t>(decoded.m_rgba[i / 3 * 4 + i % 3]);
        }
        slot = vimagetest::GdalWrite(driver, decoded.m_nWidth, decoded.m_nHeight, 3, rgb,
                                     {driver[0] == 'J' ? "QUALITY=92"
                                      : lossless       ? "LOSSLESS=YES"
                                                       : "QUALITY=90"});
    }
    return slot;
}

void Run(benchmark::State& state, const std::string& body, const EncodeOptions& options) {
    if (body.empty()) {
        state.SkipWithError("no picture (set VESK_IMAGE_BENCH_PNG for the rendered one)");
        return;
    }
    CMetatileCutter cutter(options);
    std::string error;
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (!cutter.Cut(body, kShape, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        for (const std::string& tile : cutter.Tiles()) {
            bytes += tile.size();
        }
    }
    const auto tiles = state.iterations() * 16;
    state.SetItemsProcessed(tiles);
    state.counters["bytes_per_tile"] = static_cast<double>(bytes) / static_cast<double>(tiles);
}

// Arguments: source, zlib level, filter, strategy (-1: libpng's, 3: Z_RLE).
void PngTiles(benchmark::State& state) {
    EncodeOptions options;
    options.m_nPngLevel = static_cast<int>(state.range(1));
    options.m_ePngFilter = static_cast<PngFilter>(state.range(2));
    options.m_nPngStrategy = static_cast<int>(state.range(3));
    Run(state, Source(static_cast<int>(state.range(0))), options);
}

void PngArguments(benchmark::internal::Benchmark* bench) {
    bench->ArgNames({"source", "level", "filter", "strategy"});
    for (int source : {kMapRgb, kOverlayRgba, kPalette, kRendered, kShaded}) {
        for (PngFilter filter : {PngFilter::None, PngFilter::Up, PngFilter::Adaptive}) {
            for (int level = 1; level <= 6; ++level) {
                bench->Args({source, level, static_cast<int>(filter), -1});
            }
        }
        for (PngFilter filter : {PngFilter::Sub, PngFilter::Paeth}) {
            bench->Args({source, 2, static_cast<int>(filter), -1});
        }
        for (PngFilter filter : {PngFilter::None, PngFilter::Adaptive}) {
            bench->Args({source, 1, static_cast<int>(filter), 3});
        }
    }
}

BENCHMARK(PngTiles)->Apply(PngArguments)->Unit(benchmark::kMillisecond);

// Decoding the metatile alone: only the last tile is wanted, so all rows are read and one
// tile is encoded (PNG level 1, no filter: the cheapest).
void DecodePng(benchmark::State& state) {
    const std::string& body = Source(static_cast<int>(state.range(0)));
    if (body.empty()) {
        state.SkipWithError("no picture (set VESK_IMAGE_BENCH_PNG for the rendered one)");
        return;
    }
    CMetatileCutter cutter(EncodeOptions{.m_nPngLevel = 1, .m_ePngFilter = PngFilter::None});
    std::string error;
    for (auto _ : state) {
        if (!cutter.Cut(body, kShape, vimage::TileBit(4, 3, 3), error)) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
}

BENCHMARK(DecodePng)
    ->ArgName("source")
    ->DenseRange(kMapRgb, kShaded)
    ->Unit(benchmark::kMillisecond);

// Arguments: source, quality.
void JpegTiles(benchmark::State& state) {
    EncodeOptions options;
    options.m_nJpegQuality = static_cast<int>(state.range(1));
    Run(state, Recoded("JPEG", false, static_cast<int>(state.range(0))), options);
}

BENCHMARK(JpegTiles)
    ->ArgNames({"source", "quality"})
    ->ArgsProduct({{kMapRgb, kRendered}, {75, 85, 90, 95}})
    ->Unit(benchmark::kMillisecond);

// Arguments: source, lossless, method; lossy at quality 90.
void WebpTiles(benchmark::State& state) {
    EncodeOptions options;
    options.m_nWebpMethod = static_cast<int>(state.range(2));
    Run(state, Recoded("WEBP", state.range(1) != 0, static_cast<int>(state.range(0))), options);
}

BENCHMARK(WebpTiles)
    ->ArgNames({"source", "lossless", "method"})
    ->ArgsProduct({{kMapRgb, kRendered}, {1, 0}, {0, 1, 4}})
    ->Unit(benchmark::kMillisecond);

// The memory one cutter takes for an 8 x 8 metatile of 256-pixel tiles with a buffer of 64
// (2176 pixels square, RGBA PNG), measured in a forked child: its peak resident size less the
// size it started with. A band of 256 rows is 2.1 MiB of it.
void PeakMemory8x8(benchmark::State& state) {
    const MetatileShape shape{8, 64, 256};
    vimagetest::PngPicture picture(shape.Side(), shape.Side(), PNG_COLOR_TYPE_RGBA, 8);
    picture.m_rows = vimagetest::MapPixels(shape.Side(), 4, 21, true);
    const std::string body = vimagetest::WritePng(picture);
    picture.m_rows = {};
    picture.m_rows.shrink_to_fit();
    double peak = 0;
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) {
            state.SkipWithError("no pipe");
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            rusage before{};
            ::getrusage(RUSAGE_SELF, &before);
            long start = 0;  // resident KiB now: the pages shared with the parent count
            if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
                long size = 0;
                if (std::fscanf(statm, "%ld %ld", &size, &start) != 2) {
                    start = 0;
                }
                std::fclose(statm);
                start *= ::sysconf(_SC_PAGESIZE) / 1024;
            }
            CMetatileCutter cutter;
            std::string error;
            for (int i = 0; i < 3; ++i) {
                if (!cutter.Cut(body, shape, error)) {
                    ::_exit(1);
                }
            }
            rusage after{};
            ::getrusage(RUSAGE_SELF, &after);
            const double mib = static_cast<double>(after.ru_maxrss - start) / 1024.0;
            if (::write(fds[1], &mib, sizeof mib) != sizeof mib) {
                ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        const bool got = child > 0 && ::read(fds[0], &peak, sizeof peak) == sizeof peak;
        ::close(fds[0]);
        int status = 0;
        if (child > 0) {
            ::waitpid(child, &status, 0);
        }
        if (!got) {
            state.SkipWithError("the child failed");
            return;
        }
    }
    state.counters["peak_MiB"] = peak;
}

BENCHMARK(PeakMemory8x8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
