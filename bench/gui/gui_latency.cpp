// gui_latency: how late a 10 ms timer on the UI thread fires while the main dialog runs a
// job of small tiles from the loopback map server with many workers, and the job's rate
// against the same job run headless (dispatcher and workers only, as vesk-cli runs it).
//
//   gui_latency [--tiles-x N] [--tiles-y N] [--sockets N] [--solid] [--runs N]
//               [--screenshot FILE.png]
//
// --solid serves 256 x 256 PNG tiles of one colour each instead of the small text tiles, so
// that the map's picture has real images to read.
//
// With --screenshot it runs a slowed-down job instead, saves the dialog's picture mid-job
// and aborts. Runs offscreen unless QT_QPA_PLATFORM says otherwise.

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/DataExchange.h"
#include "app/DialogServices.h"
#include "app/TileDecoder.h"
#include "app/VeskDlg.h"
#include "engine/TileDispatcher.h"
#include "net/Worker.h"
#include "output/FolderStore.h"
#include "settings/SettingsStore.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

namespace {

class CSilentServices : public CDialogServices {
public:
    void Message(QWidget*, const QString& caption, const QString& text, Icon) override {
        std::fprintf(stderr, "box: %s: %s\n", qPrintable(caption), qPrintable(text));
        ++m_nMessages;
    }
    bool AskYesNo(QWidget*, const QString&, const QString&) override { return false; }
    QString SaveFileName(QWidget*, const QString&) override { return {}; }
    QString OpenFileName(QWidget*, const QString&) override { return {}; }
    int m_nMessages = 0;
};

// The dispatcher without a window: reaping on a plain thread, as the command-line program does.
class CHeadlessView : public CDispatcherView {
public:
    void ShowStartError(const std::string& text) override {
        std::fprintf(stderr, "start: %s\n", text.c_str());
    }
    void ShowWorkerError(const std::string& caption, const std::string& text) override {
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    }
    void PostWorkerFinished() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nPosted;
        m_cv.notify_all();
    }
    void SetIdle(bool idle) override { m_bIdle = idle; }
    void RunUntilIdle(CTileDispatcher& dispatcher) {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_bIdle) {
            m_cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return m_nPosted > 0; });
            m_nPosted = 0;
            lock.unlock();
            dispatcher.OnWorkerFinished();
            lock.lock();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nPosted = 0;
    std::atomic<bool> m_bIdle{true};
};

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t index =
        std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
    return values[index];
}

}  // namespace

int main(int argc, char** argv) {
    int tilesX = 128;
    int tilesY = 128;
    int sockets = 32;
    QString screenshot;
    bool solid = false;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--solid") {
            solid = true;
            continue;
        }
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        if (arg == "--tiles-x" && i + 1 < argc) {
            tilesX = std::atoi(argv[++i]);
        } else if (arg == "--tiles-y" && i + 1 < argc) {
            tilesY = std::atoi(argv[++i]);
        } else if (arg == "--sockets" && i + 1 < argc) {
            sockets = std::atoi(argv[++i]);
        } else if (arg == "--screenshot" && i + 1 < argc) {
            screenshot = QString::fromLocal8Bit(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: gui_latency [--tiles-x N] [--tiles-y N] [--sockets N] [--solid] "
                         "[--runs N] [--screenshot FILE.png]\n");
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);

    CMapServer server;
    if (!server.Start()) {
        std::fprintf(stderr, "cannot start the map server\n");
        return 1;
    }
    vesktest::TempDir files;
    vesktest::TempDir storeDir;
    QSettings ini(QString::fromStdString(storeDir.File("store.ini")), QSettings::IniFormat);
    CSettingsStore store(ini);

    JobSettings job;
    job.Method = 2;  // the form fields go in the body
    job.Url = server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}" + (solid ? "&solid=1" : "");
    job.Path = files.Path();
    job.Filemask = "{tilex}_{tiley}.png";
    job.X2 = tilesX - 1;
    job.Y2 = tilesY - 1;
    job.Maxsockets = sockets;
    job.Skipexist = 0;
    job.Mintile = 3;
    job.Variables = {{"layer", "roads"}, {"zoom", "12"}};
    if (!screenshot.isEmpty()) {
        // Slow tiles, so that the picture shows busy, done and free cells side by side.
        job.Url += "&size=8000&fault=stallbody&after=3000&ms=900";
        job.X2 = 19;
        job.Y2 = 14;
        job.Maxsockets = 5;
        job.Random = 1;
        job.Variables.push_back({"format", "png"});
    }
    store.Save(job);

    CSilentServices services;
    CVeskDlg dlg(&store, &services);
    dlg.show();

    if (!screenshot.isEmpty()) {
        FindCtrl(&dlg, 1002)->setFocus();
        qobject_cast<QPushButton*>(FindCtrl(&dlg, 1002))->click();
        QElapsedTimer wait;
        wait.start();
        while (wait.elapsed() < 4000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        const bool saved = dlg.grab().save(screenshot);
        dlg.OnAbort();
        while (!dlg.IsIdle()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        std::printf("%s %s\n", saved ? "saved" : "could not save", qPrintable(screenshot));
        return saved ? 0 : 1;
    }

    // The probe: a 10 ms timer whose lateness is what a user would feel as lag.
    std::vector<double> delays;
    QElapsedTimer clock;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    qint64 last = 0;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        delays.push_back(std::max(0.0, (now - last) / 1e6 - 10.0));
        last = now;
    });
    clock.start();

    // The dialog and the headless dispatcher take turns, each into a fresh directory, so that
    // a busy spell of the machine hits both alike; medians over the runs.
    const int tiles = (job.X2 + 1) * (job.Y2 + 1);
    std::vector<double> guiRates;
    std::vector<double> cliRates;
    std::vector<double> ratios;
    std::uint64_t decodedInJobs = 0;
    double catchUpSeconds = 0;
    std::vector<double> plainRates;
    std::vector<double> pictureCost;
    // One job in the dialog, its tiles/s; with `pictures` the map reads the tiles' images.
    auto runDialog = [&](bool pictures) {
        vesktest::TempDir guiFiles;
        dlg.Settings().Path = guiFiles.Path();
        dlg.UpdateData(false);
        dlg.Decoder().SetEnabled(pictures);
        const std::uint64_t before = dlg.Decoder().Decoded();
        last = clock.nsecsElapsed();
        if (pictures) {
            probe.start(10);
        }
        QElapsedTimer jobTime;
        jobTime.start();
        qobject_cast<QPushButton*>(FindCtrl(&dlg, 1002))->click();
        while (!dlg.IsIdle() && jobTime.elapsed() < 300000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents,
                                            50);
        }
        const double seconds = jobTime.nsecsElapsed() / 1e9;
        probe.stop();
        if (pictures) {
            // The map's images: how many were read while the job ran, and how long the rest
            // took.
            decodedInJobs += dlg.Decoder().Decoded() - before;
            QElapsedTimer catchUp;
            catchUp.start();
            while (!dlg.Decoder().IsIdle() && catchUp.elapsed() < 300000) {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            }
            catchUpSeconds += catchUp.nsecsElapsed() / 1e9;
        }
        return tiles / seconds;
    };
    for (int run = 0; run < runs; ++run) {
        // In turn first and second, so that a trend of the machine's load favours neither.
        double withPictures = 0;
        double without = 0;
        if (run % 2 == 0) {
            withPictures = runDialog(true);
            without = runDialog(false);
        } else {
            without = runDialog(false);
            withPictures = runDialog(true);
        }
        guiRates.push_back(withPictures);
        plainRates.push_back(without);
        pictureCost.push_back(withPictures / without);
        const double guiSeconds = tiles / withPictures;

        // The same job without a window.
        vesktest::TempDir cliFiles;
        job.Path = cliFiles.Path();
        CHeadlessView view;
        CNetWorkerFactory factory;
        CProgressDisplay display;
        display.SetupMap(216, 196);
        CTileDispatcher dispatcher(view, factory, display);
        // The folder store of the job, as the command-line program and the dialog give it.
        CFolderStore store;
        dispatcher.SetStore(&store);
        QElapsedTimer cliTime;
        cliTime.start();
        if (dispatcher.Start(job)) {
            view.RunUntilIdle(dispatcher);
        }
        const double cliSeconds = cliTime.nsecsElapsed() / 1e9;
        cliRates.push_back(tiles / cliSeconds);
        ratios.push_back(cliSeconds / guiSeconds);
    }

    std::printf("job: %d tiles, %d workers, %s tiles, %d runs, %s\n", tiles, job.Maxsockets,
                solid ? "256 x 256 solid" : "small text", runs,
                services.m_nMessages == 0 ? "no error" : "ERRORS");
    std::printf("10 ms timer lateness: median %.2f ms, p99 %.2f ms, max %.2f ms (%zu ticks)\n",
                Percentile(delays, 0.5), Percentile(delays, 0.99), Percentile(delays, 1.0),
                delays.size());
    std::printf(
        "dialog with the map's images: %.0f tiles/s; without: %.0f tiles/s; "
        "headless: %.0f tiles/s\n",
        Percentile(guiRates, 0.5), Percentile(plainRates, 0.5), Percentile(cliRates, 0.5));
    std::printf("with images / headless: median %.2f (runs:", Percentile(ratios, 0.5));
    for (const double ratio : ratios) {
        std::printf(" %.2f", ratio);
    }
    std::printf(")\nwith images / without: median %.2f (runs:", Percentile(pictureCost, 0.5));
    for (const double ratio : pictureCost) {
        std::printf(" %.2f", ratio);
    }
    std::printf(")\n");
    std::printf("map images: %.0f read during a job, the rest in %.2f s after it (means)\n",
                static_cast<double>(decodedInJobs) / runs, catchUpSeconds / runs);
    return services.m_nMessages == 0 ? 0 : 1;
}
