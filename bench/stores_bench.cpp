// The stores of one file (GeoPackage, PMTiles) against the folder of files and the MBTiles
// store in the same run: a job of 512 x 512 tiles (262,144, 4 KiB each) from 32 threads, each
// store in a child process of its own, for its rate, its peak memory and what it leaves on
// disk, with each one's ratios to the tree and to MBTiles printed at the end; and an archive
// of 1024 x 1024 tiles (1,048,576, 1 KiB each) for the archive's peak memory, whose goal is
// under 64 MiB.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/JobSettings.h"
#include "geo/TileScheme.h"
#include "output/TileStores.h"

using vbench::ChildPeakMiB;
using vbench::TempFolder;

namespace {

constexpr int THREADS = 32;
constexpr std::int32_t ZOOM = 10;

JobSettings Job(const std::string& place) {
    JobSettings settings;
    settings.Scheme = SCHEME_XYZ;
    settings.Zoom1 = ZOOM;
    settings.Zoom2 = ZOOM;
    if (place.back() == '/') {
        settings.Path = place;
        settings.Filemask = "{z}/{x}/{y}.png";
    } else {
        settings.Output = place;
    }
    return settings;
}

// `side` x `side` distinct tiles of `bytes` each from 32 threads, through Close.
bool WriteJob(const std::string& place, std::int64_t side, std::size_t bytes) {
    const JobSettings settings = Job(place);
    std::string error;
    const CStoreDriver* driver = TileStores().ForJob(settings, error);
    if (driver == nullptr) {
        return false;
    }
    std::unique_ptr<CTileStore> store = driver->Make();
    if (!store->Open(settings).empty()) {
        return false;
    }
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&] {
            std::unique_ptr<CTileWriter> writer(store->NewWriter());
            std::string body(bytes, 'x');
            std::memcpy(body.data(), "\x89PNG\r\n\x1a\n", 8);
            for (std::int64_t i = next++; i < side * side && !failed; i = next++) {
                std::memcpy(body.data() + 8, &i, sizeof(i));
                TileKey key{ZOOM, i % side, i / side, ""};
                key.m_strName = "10/" + std::to_string(key.m_nColumn) + "/" +
                                std::to_string(key.m_nRow) + ".png";
                if (!writer->Begin(key) || !writer->Write(body.data(), body.size()) ||
                    !writer->Commit()) {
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

double DiskMiB(const std::string& place) {
    namespace fs = std::filesystem;
    std::uintmax_t total = 0;
    if (fs::is_directory(place)) {
        for (const auto& entry : fs::recursive_directory_iterator(place)) {
            if (entry.is_regular_file()) {
                total += entry.file_size();
            }
        }
    } else if (fs::exists(place)) {
        total = fs::file_size(place);
    }
    return static_cast<double>(total) / (1 << 20);
}

struct Figures {
    double m_dRate = 0;
    double m_dPeak = 0;
    double m_dDisk = 0;
};
std::map<std::string, Figures> g_figures;  // by store, as the 262,144-tile jobs measured them

// A job of `side` x `side` tiles of `bytes` each into `name` in a child process; its figures.
Figures Measure(benchmark::State& state, const char* name, int side, int bytes) {
    const std::string folder = TempFolder();
    const std::string place = folder + name;
    Figures figures;
    double seconds = 0;
    for (auto _ : state) {
        std::filesystem::remove_all(place);
        figures.m_dPeak = ChildPeakMiB(
            {"stores_bench", "--child", place, std::to_string(side), std::to_string(bytes)},
            seconds);
        if (figures.m_dPeak < 0) {
            state.SkipWithError("the child failed");
            break;
        }
    }
    figures.m_dRate = static_cast<double>(side) * side / seconds;
    figures.m_dDisk = DiskMiB(place);
    state.counters["tiles/s"] = figures.m_dRate;
    state.counters["peak_MiB"] = figures.m_dPeak;
    state.counters["disk_MiB"] = figures.m_dDisk;
    std::filesystem::remove_all(folder);
    return figures;
}

void Job262144(benchmark::State& state, const char* name) {
    const Figures figures = Measure(state, name, 512, 4096);
    if (figures.m_dPeak >= 0) {
        g_figures[name] = figures;
    }
}

// Each file store's figures over the tree's and MBTiles' of the same run.
void PrintRatios() {
    const auto tree = g_figures.find("tree/");
    const auto mbtiles = g_figures.find("job.mbtiles");
    if (tree == g_figures.end() || mbtiles == g_figures.end()) {
        return;
    }
    std::printf("%-12s %-10s %8s %8s %8s\n", "store", "over", "rate", "peak", "size");
    for (const char* name : {"job.gpkg", "job.pmtiles"}) {
        const auto it = g_figures.find(name);
        if (it == g_figures.end()) {
            continue;
        }
        for (const auto& [over, base] :
             {std::pair{"tree", tree->second}, std::pair{"MBTiles", mbtiles->second}}) {
            std::printf("%-12s %-10s %8.2f %8.2f %8.4f\n", name + 4, over,
                        it->second.m_dRate / base.m_dRate, it->second.m_dPeak / base.m_dPeak,
                        it->second.m_dDisk / base.m_dDisk);
        }
    }
}

void BM_Tree262144Tiles(benchmark::State& state) {
    Job262144(state, "tree/");
}

void BM_Mbtiles262144Tiles(benchmark::State& state) {
    Job262144(state, "job.mbtiles");
}

void BM_Gpkg262144Tiles(benchmark::State& state) {
    Job262144(state, "job.gpkg");
}

void BM_Pmtiles262144Tiles(benchmark::State& state) {
    Job262144(state, "job.pmtiles");
}

void BM_Pmtiles1048576TilesPeak(benchmark::State& state) {
    Measure(state, "million.pmtiles", 1024, 1024);
}

BENCHMARK(BM_Tree262144Tiles)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Mbtiles262144Tiles)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Gpkg262144Tiles)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Pmtiles262144Tiles)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Pmtiles1048576TilesPeak)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
        return WriteJob(argv[2], std::stoll(argv[3]), std::stoul(argv[4])) ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatios();
    return 0;
}
