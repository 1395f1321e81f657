// One CDownload fetching many small tiles over one connection, against the curl tool doing
// the same fetches in one process; and the memory of one very large body.
//
// bench/download.sh runs these and prints the ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "net/Download.h"
#include "output/FolderStore.h"
#include "tools/mapserver/MapServer.h"

namespace {

constexpr int TILES = 2000;
// One pass therefore moves 2000 * 4096 = 8,192,000 bytes of tile bodies.
constexpr std::size_t TILE_SIZE = 4096;

class CQuietOwner : public CDownloadOwner {
public:
    int OnProgress(std::int32_t, std::int32_t) override { return 1; }
};

// mkdtemp() writes the chosen name over the X characters, so it needs the string's own writable
// buffer. The trailing slash lets callers append a file name directly.
std::string MakeDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern + "/";
}

// Lays the tiles out in rows of 64, so each index has its own URL: 0 gives x=0, y=0 and 1999 gives
// x=15, y=31.
std::string TileObject(int i) {
    return "/directory/mapscript.cgi?x=" + std::to_string(i % 64) + "&y=" + std::to_string(i / 64);
}

// The field is passed with its colon and must start the line. strtol() skips the blanks after it
// and stops at the unit, so "VmRSS:   5120 kB" gives 5120; -1 means that no line matched.
long StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
        }
    }
    return -1;
}

void BM_VeskTiles(benchmark::State& state) {
    MapServerOptions options;
    options.m_nTileSize = TILE_SIZE;
    CMapServer server(options);
    if (!server.Start()) {
        state.SkipWithError("cannot start the map server");
        return;
    }
    int connections = 0;
    for (auto _ : state) {
        // Making and removing the folder stays out of the figure, while opening the session is
        // counted, just as the curl run counts the start of its process.
        state.PauseTiming();
        const std::string dir = MakeDir();
        // Reset on each pass, so the connections counter describes the last pass alone, not the
        // sum of the three.
        server.ResetCounters();
        state.ResumeTiming();
        CQuietOwner owner;
        CFolderStore store;
        store.SetTarget(dir, false);
        // Owned here and lent to the download as a raw pointer. Being declared first, it is
        // destroyed after the download.
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        CDownload download(&owner);
        download.SetTileWriter(writer.get());
        download.OpenSession("", 1, 5000, 5000, 5000);
        CRequestTemplate request;
        request.m_strScheme = "http";
        request.m_strServer = "127.0.0.1";
        request.m_nPort = static_cast<std::uint16_t>(server.Port());
        request.m_strPath = dir;
        TileKey key;
        for (int i = 0; i < TILES; ++i) {
            // Only the object, the file name and the key change from tile to tile; scheme, server,
            // port and folder are set once for the whole pass.
            request.m_strObject = TileObject(i);
            request.m_strFilemask = std::to_string(i) + ".png";
            key.m_strName = request.m_strFilemask;
            if (download.Download(request, key) != DownloadResult::Done) {
                state.SkipWithError(download.GetErrorText().c_str());
                break;
            }
        }
        state.PauseTiming();
        connections = server.Connections();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    // kIsRate divides the total by the measured time, which is wall time here and leaves out the
    // paused parts.
    state.counters["tiles_per_s"] =
        benchmark::Counter(static_cast<double>(TILES) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["connections"] = connections;
}
BENCHMARK(BM_VeskTiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same fetches by the curl tool: one process, one connection, HTTP/1.0 with keep-alive
// like ours, every URL with its own output file.
void BM_CurlTiles(benchmark::State& state) {
    MapServerOptions options;
    options.m_nTileSize = TILE_SIZE;
    CMapServer server(options);
    if (!server.Start()) {
        state.SkipWithError("cannot start the map server");
        return;
    }
    int connections = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = MakeDir();
        {
            // The inner scope closes the stream, so the whole list is on disk before curl reads
            // it.
            std::ofstream config(dir + "curl.cfg");
            for (int i = 0; i < TILES; ++i) {
                // curl matches outputs to URLs by their order, so each url line is followed
                // directly by its own output line.
                config << "url = \"" << server.BaseUrl() << TileObject(i) << "\"\n"
                       << "output = \"" << dir << i << ".png\"\n";
            }
        }
        server.ResetCounters();
        // An HTTP/1.0 connection closes after each response unless the client asks to keep it,
        // hence the explicit header. The single quotes keep the config path one word for the
        // shell.
        const std::string command =
            "curl -s -0 -H 'Connection: Keep-Alive' -A 'Map Vesker' -K '" + dir + "curl.cfg'";
        state.ResumeTiming();
        // The time includes starting a shell and curl, a one-time cost spread over 2000 fetches.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
        }
        state.PauseTiming();
        connections = server.Connections();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["tiles_per_s"] =
        benchmark::Counter(static_cast<double>(TILES) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
    state.counters["connections"] = connections;
}
BENCHMARK(BM_CurlTiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Peak resident memory while one 100 MiB body is stored: it must not grow with the body.
void BM_VeskLargeBody(benchmark::State& state) {
    CMapServer server;
    if (!server.Start()) {
        state.SkipWithError("cannot start the map server");
        return;
    }
    // 104,857,600 bytes; the same value goes into the URL and is compared with the stored file.
    const std::size_t size = 100u << 20;
    long growthKiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = MakeDir();
        CQuietOwner owner;
        CFolderStore store;
        store.SetTarget(dir, false);
        std::unique_ptr<CTileWriter> writer(store.NewWriter());
        CDownload download(&owner);
        download.SetTileWriter(writer.get());
        download.OpenSession("", 1, 5000, 5000, 5000);
        CRequestTemplate request;
        request.m_strScheme = "http";
        request.m_strServer = "127.0.0.1";
        request.m_nPort = static_cast<std::uint16_t>(server.Port());
        request.m_strPath = dir;
        request.m_strFilemask = "big.bin";
        TileKey key;
        key.m_strName = request.m_strFilemask;
        request.m_strObject = "/blob?size=" + std::to_string(size);
        {
            // The scope closes the stream, which pushes the write to the kernel before the
            // starting size is read below.
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5";  // restart the peak at the current size
        }
        // Read once the folder, writer and session exist, so their memory belongs to the starting
        // size and not to the growth.
        const long before = StatusKiB("VmRSS:");
        state.ResumeTiming();
        if (download.Download(request, key) != DownloadResult::Done) {
            state.SkipWithError(download.GetErrorText().c_str());
        }
        state.PauseTiming();
        // Peak minus starting size, in KiB: a body held whole in memory would show as about 100
        // MiB. Each pass overwrites it, so the last one is reported.
        growthKiB = StatusKiB("VmHWM:") - before;
        // A body cut short would make the memory figure look better than it is, so the stored size
        // must match exactly.
        if (std::filesystem::file_size(dir + "big.bin") != size) {
            state.SkipWithError("the body was not stored whole");
        }
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(size) * state.iterations());
    state.counters["peak_growth_MiB"] = static_cast<double>(growthKiB) / 1024.0;
    state.counters["body_MiB"] = static_cast<double>(size >> 20);
}
BENCHMARK(BM_VeskLargeBody)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
