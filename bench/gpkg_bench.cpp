// The GeoPackage store against the MBTiles store in the same run: a job of 512 x 512 tiles
// (262,144, 4 KiB each) from 32 threads, each store in a child process of its own, for its
// rate, its peak memory and its file's size; and the file sizes of a map with much sea, which
// MBTiles stores once and a GeoPackage in every row.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/JobSettings.h"
#include "geo/TileScheme.h"
#include "output/GpkgStore.h"
#include "output/MbtilesStore.h"

using vbench::ChildPeakMiB;
using vbench::TempFolder;

namespace {

constexpr int THREADS = 32;
constexpr std::size_t TILE_BYTES = 4096;
constexpr std::int64_t SIDE = 512;

void FillBody(std::string& body, std::uint64_t index, bool identical) {
    body.assign(TILE_BYTES, 'x');
    std::memcpy(body.data(), "\x89PNG\r\n\x1a\n", 8);
    if (!identical) {
        std::memcpy(body.data() + 8, &index, sizeof(index));
    }
}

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

// `SIDE` x `SIDE` tiles at zoom 10 from 32 threads, through Close.
bool WriteJob(const std::string& path, bool gpkg) {
    std::unique_ptr<CTileStore> store = MakeStore(gpkg);
    if (!store->Open(Job(path, 10)).empty()) {
        return false;
    }
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&] {
            std::unique_ptr<CTileWriter> writer(store->NewWriter());
            std::string body;
            for (std::int64_t i = next++; i < SIDE * SIDE && !failed; i = next++) {
                FillBody(body, static_cast<std::uint64_t>(i), false);
                if (!writer->Begin({10, i % SIDE, i / SIDE, ""}) ||
                    !writer->Write(body.data(), body.size()) || !writer->Commit()) {
                    failed = true;
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    return store->Close().empty() && !failed;
}

void Job262144(benchmark::State& state, bool gpkg) {
    const std::string folder = TempFolder();
    const std::string file = folder + (gpkg ? "job.gpkg" : "job.mbtiles");
    double peak = 0;
    double seconds = 0;
    for (auto _ : state) {
        std::filesystem::remove(file);
        peak =
            ChildPeakMiB({"gpkg_bench", gpkg ? "--child-gpkg" : "--child-mbtiles", file}, seconds);
        if (peak < 0) {
            state.SkipWithError("the child failed");
            break;
        }
    }
    state.counters["tiles/s"] = static_cast<double>(SIDE * SIDE) / seconds;
    state.counters["peak_MiB"] = peak;
    state.counters["file_MiB"] =
        std::filesystem::exists(file)
            ? static_cast<double>(std::filesystem::file_size(file)) / (1 << 20)
            : 0;
    std::filesystem::remove_all(folder);
}

void BM_Mbtiles262144Tiles(benchmark::State& state) {
    Job262144(state, false);
}

void BM_Gpkg262144Tiles(benchmark::State& state) {
    Job262144(state, true);
}

// 128 x 128 tiles at zoom 12: an island of distinct tiles in a sea of one image.
void BM_SeaMapFileSizes(benchmark::State& state) {
    const std::string folder = TempFolder();
    const std::int64_t side = 128;
    std::uintmax_t sizes[2] = {0, 0};
    for (auto _ : state) {
        for (const bool gpkg : {false, true}) {
            const std::string path = folder + (gpkg ? "sea.gpkg" : "sea.mbtiles");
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
                    const bool island = dx * dx + dy * dy < (side / 4) * (side / 4);
                    FillBody(body, static_cast<std::uint64_t>(y * side + x), !island);
                    writer->Begin({12, 1000 + x, 1000 + y, ""});
                    writer->Write(body.data(), body.size());
                    writer->Commit();
                }
            }
            writer.reset();
            store->Close();
            sizes[gpkg] = std::filesystem::file_size(path);
        }
    }
    std::filesystem::remove_all(folder);
    state.counters["mbtiles_MiB"] = static_cast<double>(sizes[0]) / (1 << 20);
    state.counters["gpkg_MiB"] = static_cast<double>(sizes[1]) / (1 << 20);
    state.counters["gpkg/mbtiles"] = static_cast<double>(sizes[1]) / static_cast<double>(sizes[0]);
}

BENCHMARK(BM_Mbtiles262144Tiles)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Gpkg262144Tiles)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_SeaMapFileSizes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child-gpkg") == 0) {
        return WriteJob(argv[2], true) ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--child-mbtiles") == 0) {
        return WriteJob(argv[2], false) ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
