// The MBTiles store: throughput from 32 threads (against files linked into one directory, the
// folder output's floor, in the same run), the peak memory of a 512 x 512 job (measured in a
// child process of its own), and what storing identical tiles once saves on a map with much
// sea. This program does not link GDAL, whose libraries alone take about 30 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "output/MbtilesStore.h"

using vbench::ChildPeakMiB;
using vbench::TempFolder;

namespace {

// Pushes generated 4 KiB tiles through a tile store's Begin, Write and Commit to measure speed,
// memory and file size, and also serves as the child process that its own peak-memory benchmark
// starts. In WriteJob the threads share one store and one atomic counter of tile indices, while
// each has a writer and a body of its own; the folder floor repeats that pattern with bare system
// calls. In each job the writers are gone before the store's Close, and the file size is read only
// after it. main chooses between the tree import, the child job and the benchmarks by the first
// argument.
constexpr int THREADS = 32;
constexpr std::size_t TILE_BYTES = 4096;

// A 4 KiB body that passes for a PNG, made distinct per tile by its first bytes.
void FillBody(std::string& body, std::uint64_t index, bool identical) {
    // Resets the whole body, so a buffer used again carries nothing over from the tile before it.
    body.assign(TILE_BYTES, 'x');
    std::memcpy(body.data(), "\x89PNG\r\n\x1a\n", 8);
    if (!identical) {
        // The index takes bytes 8 to 15, right behind the signature. Even index 0 changes the
        // body, as eight zero bytes replace eight 'x', so a distinct tile never equals the
        // identical one.
        std::memcpy(body.data() + 8, &index, sizeof(index));
    }
}

// Gives both ends of the zoom range the same level. StoreTree passes 0 and takes each tile's real
// level from its folder name instead.
JobSettings Job(const std::string& path, std::int32_t zoom) {
    JobSettings settings;
    settings.Scheme = SCHEME_XYZ;
    settings.Output = path;
    settings.Zoom1 = zoom;
    settings.Zoom2 = zoom;
    return settings;
}

// `side` x `side` tiles at zoom 10 from `threads` threads through Begin, Write, Commit;
// `committed` is the time until the last Commit returned.
bool WriteJob(const std::string& path, std::int64_t side, int threads, bool identical,
              double* committed = nullptr) {
    // The clock starts before Open, so `committed` also covers opening the store and starting the
    // threads.
    const auto start = std::chrono::steady_clock::now();
    CMbtilesStore store;
    if (!store.Open(Job(path, 10)).empty()) {
        return false;
    }
    std::atomic<std::int64_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::unique_ptr<CTileWriter> writer(store.NewWriter());
            std::string body;
            // The atomic increment hands each index to exactly one thread, whatever their speeds.
            // A thread ends when it draws an index past the last tile, or when it sees that
            // another one has failed.
            for (std::int64_t i = next++; i < side * side && !failed; i = next++) {
                FillBody(body, static_cast<std::uint64_t>(i), identical);
                // The index becomes a column and a row: with a side of 128, index 300 is column 44
                // (300 % 128) of row 2 (300 / 128). The chain stops at the first step that fails,
                // so Commit never follows a failed Write.
                if (!writer->Begin({10, i % side, i / side, ""}) ||
                    !writer->Write(body.data(), body.size()) || !writer->Commit()) {
                    failed = true;
                }
            }
        });
    }
    // The threads hold references to this function's locals and destroy their writers as they end,
    // so all must be joined before the time is taken and the store closed.
    for (auto& worker : workers) {
        worker.join();
    }
    // Taken between the join and Close, which leaves the final flush out. RunChild passes no
    // pointer and skips this.
    if (committed) {
        *committed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // Close stands first in the condition so that it also runs after a worker has failed.
    return store.Close().empty() && !failed;
}

void StoreThroughput(benchmark::State& state, bool identical, int threads = THREADS) {
    const std::string folder = TempFolder();
    const std::int64_t side = 128;
    std::int64_t tiles = 0;
    double committed = 0;
    for (auto _ : state) {
        // Each iteration fills a new file under the same name. Deleting the old one falls within
        // the measured time, as Close does.
        const std::string path = folder + "job.mbtiles";
        std::filesystem::remove(path);
        double seconds = 0;
        if (!WriteJob(path, side, threads, identical, &seconds)) {
            state.SkipWithError("the store failed");
            break;
        }
        committed += seconds;
        tiles += side * side;
    }
    std::filesystem::remove_all(folder);
    // With the flush to the disk at the end of the job (Close), and until the last Commit.
    state.counters["tiles/s"] =
        benchmark::Counter(static_cast<double>(tiles), benchmark::Counter::kIsRate);
    // A plain quotient and not a rate counter, because its divisor is the sum of the `committed`
    // times and not the time the benchmark library measured.
    state.counters["until_close_tiles/s"] = static_cast<double>(tiles) / committed;
}

void BM_MbtilesStore32Threads4KiB(benchmark::State& state) {
    StoreThroughput(state, false);
}

// One worker at a time: every tile waits for its own commit.
void BM_MbtilesStore1Thread4KiB(benchmark::State& state) {
    StoreThroughput(state, false, 1);
}

void BM_MbtilesStore32ThreadsIdentical4KiB(benchmark::State& state) {
    StoreThroughput(state, true);
}

// The floor of the folder output: unnamed files linked into one directory from 32 threads.
void BM_FolderFloor32Threads4KiB(benchmark::State& state) {
    // As many tiles as StoreThroughput writes per iteration (16,384), so that the two rates
    // compare like with like.
    const std::int64_t count = 128 * 128;
    std::int64_t tiles = 0;
    for (auto _ : state) {
        const std::string folder = TempFolder();
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        std::atomic<std::int64_t> next{0};
        std::atomic<bool> failed{false};
        std::vector<std::thread> workers;
        for (int t = 0; t < THREADS; ++t) {
            workers.emplace_back([&] {
                std::string body;
                char name[64];
                for (std::int64_t i = next++; i < count && !failed; i = next++) {
                    FillBody(body, static_cast<std::uint64_t>(i), false);
                    // O_TMPFILE makes a file without a name on the directory's file system; linkat
                    // below gives it one only after the whole body is written, so a partly written
                    // tile never shows up under its name.
                    const int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY, 0644);
                    std::snprintf(name, sizeof(name), "%lld.png", static_cast<long long>(i));
                    // The order matters: a failed open ends the chain before write or linkat can
                    // use the bad descriptor. A short write counts as a failure too.
                    if (fd < 0 || ::write(fd, body.data(), body.size()) != ssize_t(body.size()) ||
                        ::linkat(fd, "", dir, name, AT_EMPTY_PATH) != 0) {
                        failed = true;
                    }
                    // Runs after a failed write or link as well, so no descriptor leaks; a file
                    // that never got a name disappears with this close.
                    if (fd >= 0) {
                        ::close(fd);
                    }
                }
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        ::close(dir);
        // Deleting 16,384 files is not part of the floor, so the clock stands still for it. The
        // check for failure comes afterwards, so the folder is removed in either case.
        state.PauseTiming();
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
        if (failed) {
            state.SkipWithError("linkat failed (AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH?)");
            break;
        }
        tiles += count;
    }
    state.counters["tiles/s"] =
        benchmark::Counter(static_cast<double>(tiles), benchmark::Counter::kIsRate);
}

void PeakMemory(benchmark::State& state, const char* mode) {
    const std::string folder = TempFolder();
    double peak = 0;
    double seconds = 0;
    for (auto _ : state) {
        // These strings are the child's argument list: program name, mode and folder, the three
        // that main expects for a child. A negative peak means that the child failed.
        peak = ChildPeakMiB({"mbtiles_bench", mode, folder}, seconds);
        if (peak < 0) {
            state.SkipWithError("the child failed");
        }
    }
    std::filesystem::remove_all(folder);
    state.counters["peak_MiB"] = peak;
    state.counters["seconds"] = seconds;
}

void BM_PeakMemoryMbtiles512x512(benchmark::State& state) {
    PeakMemory(state, "--child-mbtiles");
}

// A map of 128 x 128 tiles at zoom 12 whose middle is an island of distinct tiles and whose
// rest is sea: the file with each image once against the plain tiles table.
void BM_IdenticalTilesSaving(benchmark::State& state) {
    const std::string folder = TempFolder();
    const std::int64_t side = 128;
    const std::string sea = [] {
        std::string body;
        FillBody(body, 0, true);
        return body;
    }();
    std::uintmax_t shared = 0;
    std::uintmax_t plain = 0;
    std::int64_t land = 0;
    for (auto _ : state) {
        // Both passes write the same tiles in the same order, so the sizes of the two files differ
        // only by their table layout.
        for (const bool once : {true, false}) {
            const std::string path = folder + (once ? "once.mbtiles" : "plain.mbtiles");
            std::filesystem::remove(path);
            if (!once) {
                // A file in the plain layout that other programs write; the store keeps it.
                const std::string create =
                    "sqlite3 " + path +
                    " 'CREATE TABLE metadata (name text, value text); CREATE TABLE tiles"
                    " (zoom_level integer, tile_column integer, tile_row integer, tile_data"
                    " blob); CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column,"
                    " tile_row);'";
                if (std::system(create.c_str()) != 0) {
                    state.SkipWithError("sqlite3 failed");
                    return;
                }
            }
            CMbtilesStore store;
            if (!store.Open(Job(path, 12)).empty()) {
                state.SkipWithError("open failed");
                return;
            }
            std::unique_ptr<CTileWriter> writer(store.NewWriter());
            std::string body;
            // Starts again at zero in each pass; otherwise the second pass would count the island
            // twice and sea_share would come out too low.
            land = 0;
            for (std::int64_t y = 0; y < side; ++y) {
                for (std::int64_t x = 0; x < side; ++x) {
                    const std::int64_t dx = x - side / 2;
                    const std::int64_t dy = y - side / 2;
                    // A disc of radius 32 around tile (64, 64): x = 95 in the middle row is island
                    // (31 * 31 = 961 < 1024), x = 96 is already sea (1024 is not below 1024). That
                    // makes about 3,200 of the 16,384 tiles land and a sea share of about 0.8.
                    const bool island = dx * dx + dy * dy < (side / 4) * (side / 4);
                    if (island) {
                        // y * side + x is different for each tile of the map, so no two island
                        // tiles can be stored as one.
                        FillBody(body, static_cast<std::uint64_t>(y * side + x), false);
                        ++land;
                    }
                    const std::string& tile = island ? body : sea;
                    // The offset of 1000 keeps the map inside the grid of zoom 12, which has 4,096
                    // columns and rows; the tiles lie at 1000 to 1127 on both axes.
                    writer->Begin({12, 1000 + x, 1000 + y, ""});
                    writer->Write(tile.data(), tile.size());
                    writer->Commit();
                }
            }
            // The writer came from this store, so it goes first. The size is taken after Close,
            // when the job's data has been flushed to the file.
            writer.reset();
            store.Close();
            (once ? shared : plain) = std::filesystem::file_size(path);
        }
    }
    std::filesystem::remove_all(folder);
    state.counters["sea_share"] =
        1.0 - static_cast<double>(land) / static_cast<double>(side * side);
    state.counters["once_MiB"] = static_cast<double>(shared) / (1 << 20);
    state.counters["plain_MiB"] = static_cast<double>(plain) / (1 << 20);
    state.counters["once/plain"] = static_cast<double>(shared) / static_cast<double>(plain);
}

// UseRealTime is needed because the work happens in other threads: the library would otherwise go
// by the CPU time of the main thread, which mostly waits in join, and the rates would come out far
// too high.
BENCHMARK(BM_MbtilesStore32Threads4KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MbtilesStore1Thread4KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MbtilesStore32ThreadsIdentical4KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FolderFloor32Threads4KiB)->Unit(benchmark::kMillisecond)->UseRealTime();
// The counters hold the figures of the last pass and are not summed up, so one iteration gives the
// full result.
BENCHMARK(BM_IdenticalTilesSaving)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PeakMemoryMbtiles512x512)->Unit(benchmark::kSecond)->Iterations(1);

// Helper of mbtiles_saving.sh: the tiles of a {z}/{x}/{y}.png tree into a new MBTiles file,
// in the images layout or (with `plain`) in a plain tiles table; prints tiles and bytes.
int StoreTree(const std::string& tree, const std::string& path, bool plain) {
    if (plain) {
        // Creating the plain table before Open is what selects that layout; without this step the
        // store sets up a new file in its own.
        const std::string create =
            "sqlite3 '" + path +
            "' 'CREATE TABLE metadata (name text, value text); CREATE TABLE tiles (zoom_level"
            " integer, tile_column integer, tile_row integer, tile_data blob); CREATE UNIQUE"
            " INDEX tile_index ON tiles (zoom_level, tile_column, tile_row);'";
        if (std::system(create.c_str()) != 0) {
            return 1;
        }
    }
    JobSettings settings = Job(path, 0);
    CMbtilesStore store;
    if (!store.Open(settings).empty()) {
        return 1;
    }
    std::unique_ptr<CTileWriter> writer(store.NewWriter());
    std::uint64_t tiles = 0;
    std::uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
        const std::filesystem::path relative = std::filesystem::relative(entry.path(), tree);
        std::vector<std::string> parts;
        for (const auto& part : relative) {
            parts.push_back(part.string());
        }
        // Only regular files exactly three levels deep are tiles; the folders themselves and files
        // at other depths are passed over.
        if (!entry.is_regular_file() || parts.size() != 3) {
            continue;
        }
        FILE* file = std::fopen(entry.path().c_str(), "rb");
        std::string body;
        char buffer[65536];
        std::size_t n = 0;
        while (file && (n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
            body.append(buffer, n);
        }
        if (file) {
            std::fclose(file);
        }
        // "12/2100/1400.png" becomes zoom 12, column 2100, row 1400. The two folder names and the
        // file name must begin with a number, since std::stoi and std::stoll throw otherwise.
        const TileKey key{std::stoi(parts[0]), std::stoll(parts[1]),
                          std::stoll(parts[2].substr(0, parts[2].find('.'))), ""};
        // Ends the import at the first tile that fails. On this return the writer is still
        // destroyed before the store, because it was declared after it.
        if (!writer->Begin(key) || !writer->Write(body.data(), body.size()) || !writer->Commit()) {
            std::fprintf(stderr, "%s: %s\n", entry.path().c_str(), writer->ErrorText().c_str());
            return 1;
        }
        ++tiles;
        bytes += body.size();
    }
    writer.reset();
    if (!store.Close().empty()) {
        return 1;
    }
    // In this order: the tiles, the sum of their image sizes with repeated images counted each
    // time, and the size of the closed file. Comparing the last two shows what the layout costs or
    // saves.
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(tiles),
                static_cast<unsigned long long>(bytes),
                static_cast<unsigned long long>(std::filesystem::file_size(path)));
    return 0;
}

// The child: a 512 x 512 job into MBTiles from 32 threads.
int RunChild(const std::string& mode, const std::string& folder) {
    // Exit code 2 stands for an unknown mode, 1 for a job that failed.
    if (mode != "--child-mbtiles") {
        return 2;
    }
    // 262,144 distinct tiles of 4 KiB make 1 GiB of bodies, so a store that kept them in memory
    // would show plainly in the peak.
    return WriteJob(folder + "peak.mbtiles", 512, THREADS, false) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // This and the child mode return before the benchmark library sees the arguments, so it
    // neither parses them nor runs a benchmark. The fifth argument counts only if it is exactly
    // "plain".
    if (argc >= 4 && std::strcmp(argv[1], "--store-tree") == 0) {
        return StoreTree(argv[2], argv[3], argc == 5 && std::strcmp(argv[4], "plain") == 0);
    }
    if (argc == 3 && std::strncmp(argv[1], "--child-", 8) == 0) {
        return RunChild(argv[1], argv[2]);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
