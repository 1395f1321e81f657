// The folder store's per-tile work: the start check of a full plan's names, writing tiles
// through a writer into one folder and into a tree on each write path, and skip-existing over
// a folder that already holds every tile.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/JobSettings.h"
#include "engine/NameCheck.h"
#include "engine/TilePlan.h"
#include "output/FolderStore.h"

namespace {

// Times a folder store on square jobs that start at tile (0, 0), with the tile names built by the
// benchmarks themselves. Square gives the settings and Scratch an empty folder; a store is opened
// on them, and one writer takes each tile through Begin and Commit, with Write between them where
// the content matters. The write benchmarks differ only in the two flags they hand to WriteTiles,
// while the re-run benchmark fills its tree once and then times only lookups.
JobSettings Square(std::int32_t side, const std::string& mask, const std::string& path) {
    JobSettings settings;
    settings.X1 = 0;
    settings.X2 = side - 1;
    settings.Y1 = 0;
    settings.Y2 = side - 1;
    settings.Filemask = mask;
    settings.Path = path;
    return settings;
}

// Returns the same path on each call and deletes what the last call left there, so no benchmark
// may still need its old files when this runs. The trailing slash lets the path serve directly as
// the job's folder.
std::string Scratch() {
    const std::string path = std::filesystem::temp_directory_path() / "vesk-output-bench/";
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

void BM_CheckFileNames512(benchmark::State& state) {
    // The underscore keeps the names unique: without it, tiles (1, 11) and (11, 1) would both be
    // called 111.gif. The check therefore has to go through a plan without clashes.
    const JobSettings settings = Square(512, "{tilex}_{tiley}.gif", "/tiles/");
    auto plan = std::make_unique<CTilePlan>();
    plan->ValidateAndSize(settings);
    for (auto _ : state) {
        benchmark::DoNotOptimize(CheckFileNames(settings, *plan));
    }
    state.SetItemsProcessed(state.iterations() * plan->TileCount());
}

// 64 x 64 tiles of 4 KiB per iteration, one writer, into a fresh target.
void WriteTiles(benchmark::State& state, bool tree, bool unnamed) {
    const std::string body(4096, 'x');
    const int side = 64;
    std::int64_t tiles = 0;
    for (auto _ : state) {
        // Clearing the old tiles is kept out of the time; opening the store and making the writer
        // are in it.
        state.PauseTiming();
        const std::string path = Scratch();
        state.ResumeTiming();
        CFolderStore store(FolderStoreOptions{unnamed, true});
        store.Open(Square(side, "", path));
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        TileKey key;
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                // In a tree each column is a folder, and x runs fastest, so successive tiles go to
                // 64 folders in turn instead of filling one after the other.
                key.m_strName = tree ? std::to_string(x) + "/" + std::to_string(y) + ".png"
                                     : std::to_string(x) + "_" + std::to_string(y) + ".png";
                if (!writer->Begin(key) || !writer->Write(body.data(), body.size()) ||
                    !writer->Commit()) {
                    state.SkipWithError(writer->ErrorText().c_str());
                    return;
                }
            }
        }
        tiles += side * side;
    }
    state.SetItemsProcessed(tiles);
}

void BM_WriteOneFolderUnnamed(benchmark::State& state) {
    WriteTiles(state, false, true);
}
void BM_WriteOneFolderNamed(benchmark::State& state) {
    WriteTiles(state, false, false);
}
void BM_WriteTreeUnnamed(benchmark::State& state) {
    WriteTiles(state, true, true);
}

// A re-run: every tile of a 128 x 128 tree is there; one listing per column folder.
void BM_HasEveryTileOfATree(benchmark::State& state) {
    const std::string path = Scratch();
    const int side = 128;
    {
        CFolderStore store;
        store.Open(Square(side, "", path));
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        TileKey key;
        for (int x = 0; x < side; ++x) {
            for (int y = 0; y < side; ++y) {
                key.m_strName = std::to_string(x) + "/" + std::to_string(y) + ".png";
                // Commits without a Write, since the lookups below ask only whether a tile is
                // there and not what it holds.
                writer->Begin(key);
                writer->Commit();
            }
        }
    }
    std::int64_t tiles = 0;
    TileKey key;
    for (auto _ : state) {
        // A new store for each iteration, so that nothing an earlier one learned about the folders
        // can answer the lookups.
        CFolderStore store;
        store.Open(Square(side, "", path));
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                key.m_strName = std::to_string(x) + "/" + std::to_string(y) + ".png";
                // Each tile was committed above, so a miss means the run no longer measures the
                // intended case, and it stops with an error.
                if (!store.Has(key)) {
                    state.SkipWithError("a tile was not found");
                    return;
                }
            }
        }
        tiles += side * side;
    }
    state.SetItemsProcessed(tiles);
}

}  // namespace

BENCHMARK(BM_CheckFileNames512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOneFolderUnnamed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOneFolderNamed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTreeUnnamed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HasEveryTileOfATree)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
