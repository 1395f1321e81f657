// The file sizes of a map with much sea, which MBTiles stores once and a GeoPackage in every
// row. (Its rate, peak memory and size at 262,144 tiles against the tree, MBTiles and PMTiles
// are bench/stores_bench's.)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/BenchSupport.h"
#include "engine/JobSettings.h"
#include "geo/TileScheme.h"
#include "output/GpkgStore.h"
#include "output/MbtilesStore.h"

using vbench::TempFolder;

namespace {

// Every tile has this size, so the two files differ only in how they store the bodies, not in what
// they are given.
constexpr std::size_t TILE_BYTES = 4096;

// Refills the caller's reused string completely, so nothing of the previous tile stays. Bytes 0 to
// 7 are the PNG signature and, unless the tile is to be identical, bytes 8 to 15 hold the index;
// two distinct tiles differ there alone.
void FillBody(std::string& body, std::uint64_t index, bool identical) {
    body.assign(TILE_BYTES, 'x');
    std::memcpy(body.data(), "\x89PNG\r\n\x1a\n", 8);
    if (!identical) {
        std::memcpy(body.data() + 8, &index, sizeof(index));
    }
}

// Both zoom limits get the same value, which makes the job a single level.
JobSettings Job(const std::string& path, std::int32_t zoom) {
    JobSettings settings;
    settings.Scheme = SCHEME_XYZ;
    settings.Output = path;
    settings.Zoom1 = zoom;
    settings.Zoom2 = zoom;
    return settings;
}

std::unique_ptr<CTileStore> MakeStore(bool gpkg) {
    if (gpkg) {
        return std::make_unique<CGpkgStore>();
    }
    return std::make_unique<CMbtilesStore>();
}

// 128 x 128 tiles at zoom 12: an island of distinct tiles in a sea of one image.
void BM_SeaMapFileSizes(benchmark::State& state) {
    const std::string folder = TempFolder();
    const std::int64_t side = 128;
    std::uintmax_t sizes[2] = {0, 0};
    for (auto _ : state) {
        for (const bool gpkg : {false, true}) {
            const std::string path = folder + (gpkg ? "sea.gpkg" : "sea.mbtiles");
            // Each store starts from no file, so the size read below counts one block only.
            std::filesystem::remove(path);
            std::unique_ptr<CTileStore> store = MakeStore(gpkg);
            if (!store->Open(Job(path, 12)).empty()) {
                state.SkipWithError("open failed");
                return;
            }
            std::unique_ptr<CTileWriter> writer(store->NewWriter());
            std::string body;
            for (std::int64_t y = 0; y < side; ++y) {
                for (std::int64_t x = 0; x < side; ++x) {
                    const std::int64_t dx = x - side / 2;
                    const std::int64_t dy = y - side / 2;
                    // A disc of radius 32 around (64, 64), about 3,200 of the 16,384 tiles. The
                    // edge is sea: dx = 32, dy = 0 gives 1024 < 1024, which is false.
                    const bool island = dx * dx + dy * dy < (side / 4) * (side / 4);
                    FillBody(body, static_cast<std::uint64_t>(y * side + x), !island);
                    writer->Begin({12, 1000 + x, 1000 + y, ""});
                    writer->Write(body.data(), body.size());
                    writer->Commit();
                }
            }
            // The writer came from the store, so it goes before the store closes; the size is read
            // after both.
            writer.reset();
            store->Close();
            // The bool is the index: 0 for MBTiles, 1 for the GeoPackage.
            sizes[gpkg] = std::filesystem::file_size(path);
        }
    }
    std::filesystem::remove_all(folder);
    state.counters["mbtiles_MiB"] = static_cast<double>(sizes[0]) / (1 << 20);
    state.counters["gpkg_MiB"] = static_cast<double>(sizes[1]) / (1 << 20);
    state.counters["gpkg/mbtiles"] = static_cast<double>(sizes[1]) / static_cast<double>(sizes[0]);
}

// One pass is enough, as the result is the counters and not the time.
BENCHMARK(BM_SeaMapFileSizes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
