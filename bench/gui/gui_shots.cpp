// gui_shots: pictures of the dialogs as a user sees them, for the README and the AppStream
// metadata, at whatever scale QT_SCALE_FACTOR asks for.
//
//   gui_shots OUTDIR [--url TEMPLATE --x1 N --x2 N --y1 N --y2 N] [--sockets N] [--after MS]
//
// Writes main-dialog.png (idle, default settings), advanced-dialog.png, and pictures of a job:
// main-dialog-job.png while it runs (MS milliseconds after its start), main-dialog-done.png and
// preview.png after it; source-presets.png (the "Sources" menu open) and capabilities-layers.png
// (the layers of the test suite's MapServer WMS, when lighttpd and MapServer are there). Without
// --url the job fetches the loopback map server's solid-colour tiles; with it, whatever server the
// template names (a local WMS, for instance). Runs offscreen unless QT_QPA_PLATFORM says otherwise.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/AdvancedDlg.h"
#include "app/AreaDlg.h"
#include "app/BrowseDlg.h"
#include "app/DialogServices.h"
#include "app/MapTiles.h"
#include "app/MapView.h"
#include "app/PreviewDlg.h"
#include "app/SourceDlg.h"
#include "app/TileDecoder.h"
#include "app/VeskDlg.h"
#include "bench/gui/BenchServices.h"
#include "settings/SettingsStore.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WmsServer.h"
#include "tools/mapserver/MapServer.h"

namespace {

void Pump(int ms) {
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

// Pumps until `done` holds, at most `ms`.
template <class Done>
void PumpUntil(Done done, int ms) {
    QElapsedTimer wait;
    wait.start();
    while (!done() && wait.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

bool Save(QWidget& widget, const QString& file) {
    widget.show();
    Pump(50);
    const bool saved = widget.grab().save(file);
    std::printf("%s %s\n", saved ? "saved" : "could not save", qPrintable(file));
    return saved;
}

// The Area dialog's map of a WMS with a dragged rectangle, then the job of that area into an
// MBTiles file, and the window on that file.
bool MapShots(const QDir& out, const std::string& mapUrl, CSettingsStore& store,
              CDialogServices& services) {
    vesktest::TempDir files;
    JobSettings world;
    world.Method = 0;
    world.Url = mapUrl;
    world.Scheme = SCHEME_XYZ;
    world.Zoom1 = 3;
    world.Zoom2 = 6;
    world.Path = files.Path();
    world.Filemask = "{z}/{x}/{y}.png";
    world.Headers = HEADERS_VESK;
    world.Maxsockets = 8;
    world.Skipexist = 0;
    world.Output = files.File("europe.mbtiles");
    store.Save(world);
    CVeskDlg dlg(&store, &services);

    CAreaDlg area(&dlg, services, world);
    area.resize(1120, 620);
    area.show();
    CMapView& map = area.Map();
    map.SetZoom(3);
    map.CenterOn(12, 50);
    PumpUntil([&] { return area.SourceTiles() != nullptr && area.SourceTiles()->Busy() == 0; },
              60000);
    // A drag over Europe, as a user makes it.
    const QPoint from = map.PointOf(-10, 60).toPoint();
    const QPoint to = map.PointOf(30, 36).toPoint();
    QTest::mousePress(&map, Qt::LeftButton, {}, from);
    QTest::mouseMove(&map, (from + to) / 2);
    QTest::mouseMove(&map, to);
    QTest::mouseRelease(&map, Qt::LeftButton, {}, to);
    PumpUntil([&] { return area.EstimateText().startsWith(QStringLiteral("About")); }, 60000);
    Pump(200);
    bool ok = Save(area, out.filePath(QStringLiteral("area-map.png")));
    dlg.ApplyArea(area);
    area.close();

    // A shape picked in the dialog: a polygon over the Alps and the Adriatic.
    {
        vesktest::WriteFile(files.File("alps.geojson"),
                            R"({"type": "Polygon", "coordinates": [[[5.5, 45.0], [16.5, 46.5], )"
                            R"([19.5, 41.5], [12.0, 43.5], [5.5, 45.0]]]})");
        JobSettings shaped = world;
        shaped.Area.clear();
        shaped.Shape = files.File("alps.geojson");
        CAreaDlg picked(&dlg, services, shaped);
        picked.resize(1120, 620);
        picked.show();
        picked.Map().SetZoom(5);
        picked.Map().CenterOn(12, 44);
        PumpUntil([&] { return !picked.Map().Rings().empty(); }, 20000);
        PumpUntil([&] { return picked.SourceTiles() != nullptr &&
                               picked.SourceTiles()->Busy() == 0; },
                  60000);
        PumpUntil([&] { return picked.EstimateText().startsWith(QStringLiteral("About")); },
                  60000);
        Pump(200);
        ok = Save(picked, out.filePath(QStringLiteral("area-shape.png"))) && ok;
    }

    dlg.show();
    dlg.OnVesk();
    PumpUntil([&] { return dlg.IsIdle(); }, 300000);
    dlg.OnOpenTiles();
    auto* browse = dlg.findChild<CBrowseDlg*>();
    if (browse == nullptr) {
        std::fprintf(stderr, "no tiles window\n");
        return false;
    }
    browse->resize(1120, 640);
    Pump(100);
    // Zoom 4 of the file, and one of its tiles as stored.
    browse->ShowZoom(1);
    PumpUntil([&] { return browse->Tiles()->Busy() == 0; }, 60000);
    MapPlace place;
    browse->Map().PlaceAt(QPointF(browse->Map().width() / 2.0, browse->Map().height() / 2.0),
                          place);
    browse->ShowTile(place);
    PumpUntil([&] { return !browse->TileImage().isNull(); }, 10000);
    Pump(200);
    ok = Save(*browse, out.filePath(QStringLiteral("browse.png"))) && ok;
    browse->close();

    // A folder of vector tiles (MVT): not drawn, and the window says so.
    {
        auto field = [](int number, const std::string& bytes) {
            return std::string(1, static_cast<char>(number << 3 | 2)) +
                   static_cast<char>(bytes.size()) + bytes;
        };
        const std::string version("\x78\x02", 2);
        const std::string tile = field(3, field(1, "water") + version) +
                                 field(3, field(1, "roads") + version) +
                                 field(3, field(1, "places") + version);
        for (int x = 15; x <= 18; ++x) {
            for (int y = 9; y <= 12; ++y) {
                const std::string folder = files.File("mvt/5/" + std::to_string(x));
                QDir().mkpath(QString::fromStdString(folder));
                vesktest::WriteFile(folder + "/" + std::to_string(y) + ".pbf", tile);
            }
        }
        CBrowseDlg vector(nullptr, services, true);
        vector.resize(1120, 640);
        vector.show();
        vector.Open(QString::fromStdString(files.File("mvt")));
        vector.Map().SetZoom(5);
        vector.Map().CenterOn(10, 50);
        PumpUntil([&] { return vector.Tiles() != nullptr && vector.Tiles()->Busy() == 0; },
                  20000);
        vector.ShowTile({5, 16, 10});
        PumpUntil([&] { return vector.TileText().contains(QStringLiteral("vector")); }, 10000);
        Pump(200);
        ok = Save(vector, out.filePath(QStringLiteral("browse-vector.png"))) && ok;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: gui_shots OUTDIR [--url TEMPLATE --x1 N --x2 N --y1 N --y2 N] "
                     "[--sockets N] [--after MS] [--map-url TEMPLATE-WITH-{z}]\n");
        return 2;
    }
    std::string url;
    std::string mapUrl;
    int x1 = 0, x2 = 23, y1 = 0, y2 = 19, sockets = 12, after = 1500;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const char* value = argv[i + 1];
        if (arg == "--url") {
            url = value;
        } else if (arg == "--x1") {
            x1 = std::atoi(value);
        } else if (arg == "--x2") {
            x2 = std::atoi(value);
        } else if (arg == "--y1") {
            y1 = std::atoi(value);
        } else if (arg == "--y2") {
            y2 = std::atoi(value);
        } else if (arg == "--sockets") {
            sockets = std::atoi(value);
        } else if (arg == "--map-url") {
            mapUrl = value;
        } else if (arg == "--after") {
            after = std::atoi(value);
        } else {
            std::fprintf(stderr, "gui_shots: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const QDir out(QString::fromLocal8Bit(argv[1]));

    vesktest::TempDir storeDir;
    QSettings ini(QString::fromStdString(storeDir.File("store.ini")), QSettings::IniFormat);
    CSettingsStore store(ini);
    JobSettings defaults;
    defaults.Path = "/home/user/IMAGES/";
    store.Save(defaults);

    CBenchServices services;
    CVeskDlg dlg(&store, &services);
    bool ok = Save(dlg, out.filePath(QStringLiteral("main-dialog.png")));
    {
        CAdvancedDlg advanced(&dlg, services);
        advanced.CopyFrom(dlg.Settings());
        ok = Save(advanced, out.filePath(QStringLiteral("advanced-dialog.png"))) && ok;
    }

    // The presets: the dialog with the "Sources" menu open over it.
    if (auto* sources = dlg.findChild<QPushButton*>(QStringLiteral("sourcesButton"))) {
        QMenu* menu = sources->menu();
        const QPoint at = sources->mapTo(&dlg, QPoint(0, sources->height()));
        menu->popup(sources->mapToGlobal(QPoint(0, sources->height())));
        Pump(100);
        QPixmap picture = dlg.grab();
        QPainter painter(&picture);
        painter.drawPixmap(at, menu->grab());
        painter.end();
        menu->hide();
        const QString file = out.filePath(QStringLiteral("source-presets.png"));
        const bool saved = picture.save(file);
        std::printf("%s %s\n", saved ? "saved" : "could not save", qPrintable(file));
        ok = saved && ok;
    }
    // "From capabilities ..." on a real WMS.
    {
        vesktest::WmsServer wms;
        if (wms.Running()) {
            JobSettings job = dlg.Settings();
            job.Url = wms.GetMapTemplate();
            CSourceDlg source(&dlg, services, job);
            source.resize(720, 360);
            source.show();
            source.OnRead();
            QElapsedTimer reading;
            reading.start();
            while (source.Reading() && reading.elapsed() < 20000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            ok = Save(source, out.filePath(QStringLiteral("capabilities-layers.png"))) && ok;
        } else {
            std::fprintf(stderr, "no WMS for the capabilities picture: %s\n", wms.Error().c_str());
        }
    }

    CMapServer server;
    if (url.empty()) {
        if (!server.Start()) {
            std::fprintf(stderr, "cannot start the map server\n");
            return 1;
        }
        // Slow tiles, so that the picture shows busy, done and free cells side by side.
        url = server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&solid=1&fault=stall&ms=120";
    }
    vesktest::TempDir files;
    JobSettings& s = dlg.Settings();
    s.Method = 0;
    s.Url = url;
    s.Path = files.Path();
    s.Filemask = "{tilex}_{tiley}.png";
    s.X1 = x1;
    s.X2 = x2;
    s.Y1 = y1;
    s.Y2 = y2;
    s.Maxsockets = sockets;
    s.Random = 1;
    s.Skipexist = 0;
    dlg.UpdateData(false);
    dlg.OnVesk();
    Pump(after);
    ok = Save(dlg, out.filePath(QStringLiteral("main-dialog-job.png"))) && ok;
    QElapsedTimer wait;
    wait.start();
    while ((!dlg.IsIdle() || !dlg.Decoder().IsIdle()) && wait.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    Pump(200);
    ok = Save(dlg, out.filePath(QStringLiteral("main-dialog-done.png"))) && ok;

    dlg.OnPreview();
    CPreviewDlg* preview = dlg.Preview();
    preview->resize(760, 560);
    wait.restart();
    while (!dlg.Decoder().IsIdle() && wait.elapsed() < 120000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    Pump(400);
    preview->FitToWindow();
    preview->ZoomIn();
    preview->ZoomIn();
    Pump(100);
    ok = Save(*preview, out.filePath(QStringLiteral("preview.png"))) && ok;

    // The Area dialog over Paris at zoom levels 10 to 14.
    JobSettings paris = dlg.Settings();
    paris.Scheme = 1;
    paris.Area = "2.2,48.8,2.5,48.9";
    paris.Zoom1 = 10;
    paris.Zoom2 = 14;
    if (!mapUrl.empty()) {
        paris.Url = mapUrl;
    }
    CAreaDlg area(&dlg, dlg.Services(), paris);
    area.show();
    PumpUntil([&] { return !area.EstimateText().startsWith(QStringLiteral("Estimating")); },
              60000);
    Pump(300);
    ok = Save(area, out.filePath(QStringLiteral("area-dialog.png"))) && ok;
    if (!mapUrl.empty()) {
        ok = MapShots(out, mapUrl, store, services) && ok;
    }
    return ok ? 0 : 1;
}
