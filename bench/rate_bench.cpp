// The job-wide request rate ("Max. requests per second") held by 32 workers against the
// loopback map server: the rate the server sees, from its own receive times, as a ratio of
// the limit (1.0 is exact; the limit is never to be exceeded, and a ratio within 10% below it
// shows the spacing costs little).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "engine/ProgressDisplay.h"
#include "engine/TileDispatcher.h"
#include "net/Worker.h"
#include "output/FolderStore.h"
#include "tools/mapserver/MapServer.h"

namespace {

class CBenchView : public CDispatcherView {
public:
    void ShowStartError(const std::string&) override {}
    void ShowWorkerError(const std::string&, const std::string&) override {}
    void PostWorkerFinished() override {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_nPending;
        m_wake.notify_one();
    }
    void SetIdle(bool) override {}
    // Takes the end messages posted since the last call, waiting a little for one.
    int Take() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_nPending > 0; });
        const int taken = m_nPending;
        m_nPending = 0;
        return taken;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    int m_nPending = 0;
};

void BM_RateLimit32Workers(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int tilesX = rate / 2;  // 8 rows: about four seconds at the limit
    CMapServer server;
    if (!server.Start()) {
        state.SkipWithError("map server did not start");
        return;
    }
    double measured = 0;
    for (auto _ : state) {
        char dirTemplate[] = "/tmp/vesk-rate-XXXXXX";
        if (mkdtemp(dirTemplate) == nullptr) {
            state.SkipWithError("no temporary directory");
            return;
        }
        const std::string dir = std::string(dirTemplate) + "/";
        server.ResetCounters();
        JobSettings settings;
        settings.Url = server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}";
        settings.Method = 0;
        settings.Path = dir;
        settings.Filemask = "{x}_{y}.png";
        settings.X2 = tilesX - 1;
        settings.Y2 = 7;
        settings.Maxsockets = 32;
        settings.Skipexist = 0;
        settings.Maxrate = rate;
        CBenchView view;
        CNetWorkerFactory factory;
        CProgressDisplay display;
        CFolderStore store;
        CTileDispatcher dispatcher(view, factory, display);
        dispatcher.SetStore(&store);
        if (!dispatcher.Start(settings)) {
            state.SkipWithError("job refused");
            return;
        }
        while (!dispatcher.IsIdle()) {
            for (int n = view.Take(); n > 0; --n) {
                dispatcher.OnWorkerFinished();
            }
        }
        std::filesystem::remove_all(dirTemplate);
        std::vector<std::chrono::steady_clock::time_point> times;
        for (const MapRequest& request : server.Log()) {
            times.push_back(request.m_received);
        }
        std::sort(times.begin(), times.end());
        if (times.size() < 2) {
            state.SkipWithError("too few requests");
            return;
        }
        const double seconds = std::chrono::duration<double>(times.back() - times.front()).count();
        measured = (static_cast<double>(times.size()) - 1) / seconds;
    }
    state.counters["limit_per_s"] = rate;
    state.counters["measured_per_s"] = measured;
    state.counters["ratio"] = measured / rate;
}
BENCHMARK(BM_RateLimit32Workers)
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
