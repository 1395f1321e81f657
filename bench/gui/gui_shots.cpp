// gui_shots: pictures of the dialogs as a user sees them, for the README and the AppStream
// metadata, at whatever scale QT_SCALE_FACTOR asks for.
//
//   gui_shots OUTDIR
//
// Writes main-dialog.png (idle, default settings), advanced-dialog.png, and two pictures of a
// job against the loopback map server: main-dialog-job.png while it runs, main-dialog-done.png
// after it. Runs offscreen unless QT_QPA_PLATFORM says otherwise.

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QSettings>
#include <cstdio>

#include "app/AdvancedDlg.h"
#include "app/DialogServices.h"
#include "app/SettingsStore.h"
#include "app/VeskDlg.h"
#include "tests/support/TestSupport.h"
#include "tools/mapserver/MapServer.h"

namespace {

class CSilentServices : public CDialogServices {
public:
    void Message(QWidget*, const QString& caption, const QString& text, Icon) override {
        std::fprintf(stderr, "box: %s: %s\n", qPrintable(caption), qPrintable(text));
    }
    bool AskYesNo(QWidget*, const QString&, const QString&) override { return false; }
    QString SaveFileName(QWidget*) override { return {}; }
    QString OpenFileName(QWidget*) override { return {}; }
};

bool Save(QWidget& widget, const QString& file) {
    widget.show();
    QCoreApplication::processEvents();
    const bool saved = widget.grab().save(file);
    std::printf("%s %s\n", saved ? "saved" : "could not save", qPrintable(file));
    return saved;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gui_shots OUTDIR\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const QDir out(QString::fromLocal8Bit(argv[1]));

    vesktest::TempDir storeDir;
    QSettings ini(QString::fromStdString(storeDir.File("store.ini")), QSettings::IniFormat);
    CSettingsStore store(ini);
    JobSettings job;
    job.Path = "/home/user/IMAGES/";
    store.Save(job);

    CSilentServices services;
    CVeskDlg dlg(&store, &services);
    bool ok = Save(dlg, out.filePath(QStringLiteral("main-dialog.png")));
    {
        CAdvancedDlg advanced(&dlg, services);
        advanced.CopyFrom(dlg.Settings());
        ok = Save(advanced, out.filePath(QStringLiteral("advanced-dialog.png"))) && ok;
    }

    // A job of slow tiles, so that the picture shows busy, done and free cells side by side.
    CMapServer server;
    if (!server.Start()) {
        std::fprintf(stderr, "cannot start the map server\n");
        return 1;
    }
    vesktest::TempDir files;
    JobSettings& s = dlg.Settings();
    s.Method = 0;
    s.Url = server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&solid=1&fault=stall&ms=120";
    s.Path = files.Path();
    s.Filemask = "{tilex}_{tiley}.png";
    s.X1 = 0;
    s.X2 = 23;
    s.Y1 = 0;
    s.Y2 = 19;
    s.Maxsockets = 12;
    s.Random = 1;
    s.Skipexist = 0;
    dlg.UpdateData(false);
    dlg.OnVesk();
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 1500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ok = Save(dlg, out.filePath(QStringLiteral("main-dialog-job.png"))) && ok;
    while (!dlg.IsIdle() && wait.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ok = Save(dlg, out.filePath(QStringLiteral("main-dialog-done.png"))) && ok;
    return ok ? 0 : 1;
}
