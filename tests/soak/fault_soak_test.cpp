// A 128 x 128 job with 32 workers through vesk-cli against a loopback server that injects
// random faults: bodies cut off after their Content-Length was announced, stalls longer than
// the receive time-out before and inside the body, and 500s. The job is run again with
// skip-existing until it completes. After every run each file under a final name must hold
// exactly the tile the server serves for it; at the end every tile must be there.
//
// The faults are drawn from the seed, the request's target and how often that target was
// asked for, so a tile meets the same faults in the same order on every soak with the same
// seed (VESK_SOAK_SEED overrides the default).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/CliHarness.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

constexpr int TILES = 128;
constexpr int WORKERS = 32;
constexpr std::size_t TILE_BYTES = 12000;  // more than one 8 KiB block per body
constexpr int RECEIVE_TIMEOUT_MS = 300;
constexpr int STALL_MS = 700;  // well past the receive time-out
constexpr int MAX_RUNS = 60;
constexpr auto RUN_BOUND = std::chrono::seconds(90);

enum { SOAK_DROP, SOAK_TRUNCATED, SOAK_STALL, SOAK_STALLBODY, SOAK_500, SOAK_KINDS };
const char* const KIND_NAMES[SOAK_KINDS] = {"dropped inside the body", "no body after the head",
                                            "stalled before the head", "stalled inside the body",
                                            "status 500"};

std::uint64_t Mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

class CSoakFaults {
public:
    explicit CSoakFaults(std::uint64_t seed) : m_nSeed(seed) {}

    MapFault Next(const MapRequest& request) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int nth = m_asked[request.m_strTarget]++;
        const std::uint64_t h =
            Mix(m_nSeed ^ Mix(std::hash<std::string>()(request.m_strTarget) + 0x9e37 * nth));
        const unsigned roll = static_cast<unsigned>(h % 10000);
        const std::size_t inside = 1 + (h >> 20) % (TILE_BYTES - 1);
        MapFault fault;
        int kind = -1;
        if (roll < 300) {  // 3 %
            kind = SOAK_DROP;
            fault.m_nKind = FAULT_DROP;
            fault.m_nAfter = inside;
        } else if (roll < 400) {  // 1 %
            kind = SOAK_TRUNCATED;
            fault.m_nKind = FAULT_DROP;
            fault.m_nAfter = 0;
        } else if (roll < 500) {  // 1 %
            kind = SOAK_STALL;
            fault.m_nKind = FAULT_STALL;
            fault.m_nMs = STALL_MS;
        } else if (roll < 600) {  // 1 %
            kind = SOAK_STALLBODY;
            fault.m_nKind = FAULT_STALLBODY;
            fault.m_nAfter = inside;
            fault.m_nMs = STALL_MS;
        } else if (roll < 610) {  // 0.1 %: not retried, ends the run
            kind = SOAK_500;
            fault.m_nKind = FAULT_STATUS;
            fault.m_nCode = 500;
        }
        if (kind >= 0) {
            ++m_counts[kind];
        }
        return fault;
    }

    int Count(int kind) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts[kind];
    }

private:
    std::uint64_t m_nSeed;
    mutable std::mutex m_mutex;
    std::map<std::string, int> m_asked;
    int m_counts[SOAK_KINDS] = {};
};

std::string TileName(int x, int y) {
    return std::to_string(x) + "_" + std::to_string(y) + ".png";
}

struct DirCheck {
    int m_nComplete = 0;
    int m_nTemporary = 0;
    std::string m_strProblem;  // the first file under a final name that is wrong, or a stray file
};

// What the server serves for each tile, as a length and a hash, made once per tile.
class CExpectedTiles {
public:
    bool Matches(int x, int y, const std::string& bytes) {
        auto& entry = m_tiles[static_cast<std::size_t>(y * TILES + x)];
        if (!entry.m_bKnown) {
            const std::string tile = CMapServer::TilePng(x, y, TILE_BYTES);
            entry = {true, tile.size(), std::hash<std::string>()(tile)};
        }
        return bytes.size() == entry.m_nSize && std::hash<std::string>()(bytes) == entry.m_nHash;
    }

private:
    struct Entry {
        bool m_bKnown = false;
        std::size_t m_nSize = 0;
        std::size_t m_nHash = 0;
    };
    std::vector<Entry> m_tiles = std::vector<Entry>(TILES * TILES);
};

// Every file under a final name must be the whole tile; "$" files may be left by faults.
DirCheck CheckDirectory(const std::string& dir, CExpectedTiles& expected) {
    DirCheck check;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.front() == '$') {
            ++check.m_nTemporary;
            continue;
        }
        int x = -1;
        int y = -1;
        char tail[8] = {};
        if (std::sscanf(name.c_str(), "%d_%d.%4s", &x, &y, tail) != 3 ||
            std::string(tail) != "png" || name != TileName(x, y) || x < 0 || x >= TILES || y < 0 ||
            y >= TILES) {
            check.m_strProblem = "stray file " + name;
            return check;
        }
        if (!expected.Matches(x, y, ReadFile(entry.path().string()))) {
            check.m_strProblem = "incomplete or wrong tile " + name;
            return check;
        }
        ++check.m_nComplete;
    }
    return check;
}

std::uint64_t SoakSeed() {
    const char* text = std::getenv("VESK_SOAK_SEED");
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : 20240611u;
}

// `headers`: the job's extra headers; empty keeps each worker's connection across its tiles.
void Soak(const std::string& headers) {
    const std::uint64_t seed = SoakSeed();
    MapServerOptions options;
    options.m_nTileSize = TILE_BYTES;
    CMapServer server(options);
    ASSERT_TRUE(server.Start());
    CSoakFaults faults(seed);
    server.SetFaultPlan([&faults](const MapRequest& request) { return faults.Next(request); });
    TempDir dir;

    const std::vector<std::string> args =
        JobArgs(server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}", dir.Path(), TILES - 1,
                TILES - 1, WORKERS) +
        std::vector<std::string>{"--set",  "Skipexist=1",
                                 "--set",  "Retries=4",
                                 "--set",  "Timeout_c=2000",
                                 "--set",  "Timeout_s=2000",
                                 "--set",  "Timeout_r=" + std::to_string(RECEIVE_TIMEOUT_MS),
                                 "--set",  "Headers=" + headers,
                                 "--quiet"};

    int runs = 0;
    int status = -1;
    int longestRunMs = 0;
    DirCheck check;
    CExpectedTiles expected;
    const auto soakStart = std::chrono::steady_clock::now();
    while (status != 0 && runs < MAX_RUNS) {
        ++runs;
        std::atomic<bool> interrupt{false};
        CliRunOptions run;
        run.m_pInterrupt = &interrupt;
        const auto start = std::chrono::steady_clock::now();
        std::future<CliResult> future =
            std::async(std::launch::async, [&args, run] { return RunCli(args, run); });
        if (future.wait_for(RUN_BOUND) != std::future_status::ready) {
            interrupt = true;
            ADD_FAILURE() << "run " << runs << " did not end within " << RUN_BOUND.count()
                          << " s; interrupted";
            future.wait();
            return;
        }
        const CliResult result = future.get();
        longestRunMs = std::max(
            longestRunMs, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - start)
                                               .count()));
        status = result.m_nStatus;
        ASSERT_TRUE(status == 0 || status == 1) << "run " << runs << ": " << result.m_strErr;
        check = CheckDirectory(dir.Path(), expected);
        ASSERT_EQ("", check.m_strProblem) << "after run " << runs;
    }
    const int soakMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - soakStart)
                                            .count());

    int total = 0;
    std::string summary;
    for (int kind = 0; kind < SOAK_KINDS; ++kind) {
        total += faults.Count(kind);
        summary +=
            std::string("\n  ") + KIND_NAMES[kind] + ": " + std::to_string(faults.Count(kind));
    }
    std::printf(
        "fault soak (seed %llu, %s): %d runs, %d requests, %d faults, longest run %d ms, "
        "%d ms in all, %d temporary files left:%s\n",
        static_cast<unsigned long long>(seed),
        headers.empty() ? "kept connections" : "a connection per request", runs,
        server.Requests("/directory/mapscript.cgi"), total, longestRunMs, soakMs,
        check.m_nTemporary, summary.c_str());
    ::testing::Test::RecordProperty("runs", runs);
    ::testing::Test::RecordProperty("faults", total);

    EXPECT_EQ(0, status) << "the job did not complete in " << MAX_RUNS << " runs";
    EXPECT_EQ(TILES * TILES, check.m_nComplete);
    // Each fault kind was met, so the soak proves what it claims.
    for (int kind = 0; kind < SOAK_KINDS; ++kind) {
        EXPECT_GT(faults.Count(kind), 0) << KIND_NAMES[kind];
    }
}

TEST(FaultSoak, KeptConnectionsRerunUntilEveryTileIsCompleteAndNothingPartialIsFinal) {
    Soak("");
}

TEST(FaultSoak, ConnectionPerRequestRerunsUntilEveryTileIsCompleteAndNothingPartialIsFinal) {
    Soak("Connection: close\\r\\n");
}

}  // namespace
