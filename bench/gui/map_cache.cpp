// How long the Area dialog's map takes to fill a 1024 x 768 view of the job's source: the first
// time (every tile from the server) and again from the disk cache, against the loopback map
// server answering each tile after a delay, as a distant server would. Prints both times and
// their ratio; a plain program, not a Google Benchmark.
//
//   map_cache [DELAY_MS]      (20 by default)

#include <QApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/AreaDlg.h"
#include "app/MapTiles.h"
#include "app/MapView.h"
#include "bench/gui/BenchServices.h"
#include "geo/TileScheme.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

namespace {

// Milliseconds until every tile of the view is in (at most a minute).
qint64 FillView(CDialogServices& services, const JobSettings& job) {
    CAreaDlg dlg(nullptr, services, job);
    dlg.show();
    CMapView& map = dlg.Map();
    map.setFixedSize(1024, 768);
    map.SetZoom(8);
    map.CenterOn(10, 50);
    QElapsedTimer timer;
    timer.start();
    map.repaint();
    const std::int64_t tiles = std::int64_t{1} << 8;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        bool all = true;
        for (int y = 0; y < 768 && all; y += 128) {
            for (int x = 0; x < 1024 && all; x += 128) {
                MapPlace place;
                all = !map.PlaceAt(QPointF(x, y), place) || place.m_nColumn >= tiles ||
                      dlg.SourceTiles()->Peek(place) != CMapTiles::State::Pending;
            }
        }
        if (all || timer.elapsed() > 60000) {
            return timer.elapsed();
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int delay = argc > 1 ? std::atoi(argv[1]) : 20;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    CMapServer server;
    if (!server.Start()) {
        std::fprintf(stderr, "cannot start the map server\n");
        return 1;
    }
    JobSettings job;
    job.Method = 0;
    job.Scheme = SCHEME_XYZ;
    job.Url = server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&solid=1&fault=stall&ms=" +
              std::to_string(delay);
    CBenchServices services;
    const qint64 cold = FillView(services, job);
    const int fetched = server.Requests();
    const qint64 warm = FillView(services, job);
    std::printf("view 1024 x 768 at zoom 8, %d ms a tile: from the server %lld ms (%d requests), "
                "from the cache %lld ms (%d more requests), cache/server %.3f\n",
                delay, static_cast<long long>(cold), fetched, static_cast<long long>(warm),
                server.Requests() - fetched,
                cold > 0 ? static_cast<double>(warm) / static_cast<double>(cold) : 0.0);
    server.Stop();
    return 0;
}
