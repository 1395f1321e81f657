// The main dialog around a job: Pause and Resume against the loopback map server, the
// questions before a start, the job file's name and folder, the source presets and the
// capabilities of the real WMS, and the lines after a job.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <algorithm>
#include <cstdlib>
#include <map>

#include "app/AdvancedDlg.h"
#include "app/SourceDlg.h"
#include "app/TileDecoder.h"
#include "app/TileMapWidget.h"
#include "app/VeskDlg.h"
#include "engine/JobFile.h"
#include "geo/TileScheme.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/WmsServer.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

constexpr int VESK = 1002;
constexpr int ABORT = 1004;
constexpr int PAUSE = 1107;

// Dialogs are locals of the test bodies, so each is destroyed before TearDown stops the server and
// before the store and services it points to.
class JobFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        GuiApp();
        // The server must run before Job is called, which puts its address into the URL. A failure
        // here keeps the test body from running.
        ASSERT_TRUE(m_server.Start());
    }
    void TearDown() override { m_server.Stop(); }

    // Describes columns x rows tiles counted from 0 with both ends included: Job(8, 5, 3) covers X
    // 0 to 7 and Y 0 to 4, which is 40 tiles on three sockets.
    JobSettings Job(int columns, int rows, int sockets) {
        JobSettings s;
        s.Method = 0;
        s.Url = m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}";
        s.Path = m_files.Path();
        // Numbers are padded to two digits, so column 7 of row 4 becomes 0704.png.
        s.Filemask = "{tilex}{tiley}.png";
        s.X1 = 0;
        s.X2 = columns - 1;
        s.Y1 = 0;
        s.Y2 = rows - 1;
        s.Maxsockets = sockets;
        // Tiles already on disk are fetched again, which keeps request counts exact when a test
        // runs the same job twice.
        s.Skipexist = 0;
        s.Timeout_c = s.Timeout_r = s.Timeout_s = 5000;
        return s;
    }
    std::unique_ptr<CVeskDlg> Dialog(const JobSettings& job) {
        // Saved before the dialog is made, because the dialog takes its first settings from the
        // store.
        m_store.Store().Save(job);
        auto dlg = std::make_unique<CVeskDlg>(&m_store.Store(), &m_services);
        dlg->Decoder().SetEnabled(false);
        dlg->show();
        return dlg;
    }
    static QLabel* Label(CVeskDlg& dlg, const char* name) {
        return dlg.findChild<QLabel*>(QString::fromLatin1(name));
    }

    CMapServer m_server;
    TempDir m_files;
    CTempStore m_store;
    CFakeServices m_services;
};

TEST_F(JobFlowTest, PauseFetchesNothingUntilResumeAndEveryTileIsFetchedOnce) {
    constexpr int COLUMNS = 8;
    constexpr int ROWS = 5;
    constexpr int SOCKETS = 3;
    // Slow tiles, so that the pause comes in the middle of the job.
    m_server.SetFaultPlan([](const MapRequest&) {
        // 40 tiles on three sockets take at least 14 rounds of 20 ms, about 280 ms, which leaves
        // time to click Pause.
        MapFault fault;
        fault.m_nKind = FAULT_STALL;
        fault.m_nMs = 20;
        return fault;
    });
    auto dlg = Dialog(Job(COLUMNS, ROWS, SOCKETS));
    auto* pause = Ctrl<QPushButton>(dlg.get(), PAUSE);
    EXPECT_FALSE(pause->isEnabled());
    Ctrl<QPushButton>(dlg.get(), VESK)->click();
    ASSERT_TRUE(pause->isEnabled());
    // By now there are as many requests as sockets, so the pause meets a job that is really under
    // way.
    ASSERT_TRUE(PumpUntil([&] { return m_server.Requests() >= SOCKETS; }));
    pause->click();
    EXPECT_EQ(pause->text(), "Resume");
    // The click does not stop the workers at once; a tile in flight may still be finished. The
    // request count holds still only when every worker reports Paused.
    ASSERT_TRUE(PumpUntil([&] {
        for (int i = 0; i < SOCKETS; ++i) {
            if (dlg->Dispatcher().StatusOf(i).m_nState != WorkerState::Paused) {
                return false;
            }
        }
        return true;
    }));
    const int atPause = m_server.Requests();
    // Without tiles left to fetch, the checks on Resume would prove nothing.
    EXPECT_LT(atPause, COLUMNS * ROWS);
    // The figures say so and stand still: no rate, no time left, no time passing.
    auto* figures = dlg->findChild<QLabel*>("figuresLabel");
    ASSERT_NE(figures, nullptr);
    // Takes everything after the first line break, which is the part of the figures that tells of
    // the pause.
    const QString pausedLine = figures->text().section(QLatin1Char('\n'), 1);
    EXPECT_TRUE(pausedLine.startsWith("Paused, ")) << pausedLine.toStdString();
    EXPECT_FALSE(pausedLine.contains("left")) << pausedLine.toStdString();
    // Nothing is asked for while paused, and the job is still running.
    PumpUntil([] { return false; }, std::chrono::milliseconds(1200));
    // (The bytes of the tiles that were in flight may still come in.)
    const auto elapsed = [](const QString& line) { return line.section(QStringLiteral(", "), 2); };
    // Drops the first two comma-separated parts, the word "Paused" and the figure that late bytes
    // may still change, and compares the rest. More than a second has gone by, so a running clock
    // would show.
    EXPECT_EQ(elapsed(figures->text().section(QLatin1Char('\n'), 1)), elapsed(pausedLine));
    EXPECT_EQ(m_server.Requests(), atPause);
    EXPECT_FALSE(dlg->IsIdle());
    EXPECT_TRUE(Ctrl<QPushButton>(dlg.get(), ABORT)->isEnabled());
    EXPECT_EQ(Ctrl<QLabel>(dlg.get(), 1012)->text(), "Paused.");

    pause->click();
    EXPECT_EQ(pause->text(), "Pause");
    ASSERT_TRUE(PumpUntil([&] { return dlg->IsIdle(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(m_services.m_messages.empty());
    // Counts requests by address. A tile lost in the pause would leave fewer than 40 addresses,
    // and one fetched again after Resume would have a count of 2.
    std::map<std::string, int> asked;
    for (const MapRequest& request : m_server.Log()) {
        ++asked[request.m_strTarget];
    }
    EXPECT_EQ(asked.size(), static_cast<std::size_t>(COLUMNS * ROWS));
    for (const auto& [target, count] : asked) {
        EXPECT_EQ(count, 1) << target;
    }
    EXPECT_TRUE(Exists(m_files.File("0704.png")));
    EXPECT_FALSE(pause->isEnabled());
}

TEST_F(JobFlowTest, TheOverallBarNeverGoesBackAcrossZoomLevels) {
    JobSettings job = Job(1, 1, 3);
    job.Url = m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&z={z}";
    job.Scheme = SCHEME_XYZ;
    // The whole Web Mercator square, so that zoom z has exactly 4^z tiles.
    job.Area = "-180,-85.0511,180,85.0511";
    job.Zoom1 = 0;
    job.Zoom2 = 4;  // 1 + 4 + 16 + 64 + 256 tiles
    job.Filemask = "{z}/{x}/{y}.png";
    auto dlg = Dialog(job);
    auto* overall = Ctrl<QProgressBar>(dlg.get(), 1007);
    // Connected before the click so that no step is missed. The signal comes only when the value
    // changes, so an empty list means that the bar never moved.
    std::vector<int> seen;
    QObject::connect(overall, &QProgressBar::valueChanged,
                     [&](int value) { seen.push_back(value); });
    // Samples the count behind the bar too, each time the figures are due, since rounding to
    // percent could hide a small step back.
    std::vector<qint64> done;
    QObject::connect(&dlg->Job(), &CJobController::figuresDue, [&] {
        done.push_back(static_cast<qint64>(dlg->Dispatcher().JobTilesDone()));
    });
    Ctrl<QPushButton>(dlg.get(), VESK)->click();
    ASSERT_TRUE(PumpUntil([&] { return dlg->IsIdle(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(m_services.m_messages.empty());
    ASSERT_FALSE(seen.empty());
    // Equal neighbours are allowed, a drop is not: a bar that started again at each zoom level
    // would give 100 followed by a lower value.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
    EXPECT_EQ(m_server.Requests(), 341);
    EXPECT_TRUE(Label(*dlg, "resultLabel")->text().startsWith("Done: 341 tiles"));
}

TEST_F(JobFlowTest, AStoppedJobSaysHowToGoOnAndSkipExistingFetchesOnlyTheRest) {
    m_server.SetFaultPlan([](const MapRequest&) {
        MapFault fault;
        fault.m_nKind = FAULT_STALL;
        fault.m_nMs = 20;
        return fault;
    });
    JobSettings job = Job(6, 4, 2);
    auto dlg = Dialog(job);
    Ctrl<QPushButton>(dlg.get(), VESK)->click();
    // With two sockets, a fourth request means that earlier tiles have already ended, while up to
    // 20 of the 24 have not been asked for. The stop therefore leaves both stored and missing
    // tiles.
    ASSERT_TRUE(PumpUntil([&] { return m_server.Requests() >= 4; }));
    Ctrl<QPushButton>(dlg.get(), ABORT)->click();
    ASSERT_TRUE(PumpUntil([&] { return dlg->IsIdle(); }));
    // The tiles the stop cut off are not shown in flight any more.
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));
    dlg->RefreshDisplay();
    for (int x = 0; x < 6; ++x) {
        for (int y = 0; y < 4; ++y) {
            int cx = 0;
            int cy = 0;
            std::uint8_t state = 0;
            std::uint8_t mark = 0;
            const QImage& map = dlg->TileMap()->Picture();
            // The middle of the cell, away from its borders: (2x + 1) / 12 of the width for six
            // columns. With a width of 600, column 0 is probed at 50 and column 5 at 550.
            const int px = map.width() * (2 * x + 1) / 12;
            const int py = map.height() * (2 * y + 1) / 8;
            // Turns the pixel back into a cell and its state, so the state and the drawn colour
            // are checked at the same spot.
            ASSERT_TRUE(dlg->Display().CellAt(px, py, cx, cy, state, mark));
            EXPECT_NE(state, TILE_BUSY) << x << "," << y;
            // The picture is checked as well as the state, because it could still show opaque red
            // after the state has changed.
            EXPECT_NE(map.pixel(px, py), 0xFFFF0000u) << x << "," << y;
        }
    }
    const QString note = Label(*dlg, "resultLabel")->text();
    EXPECT_TRUE(note.startsWith("Aborted: ")) << note.toStdString();
    EXPECT_TRUE(note.contains("Skip existing")) << note.toStdString();

    // Going on with skip-existing asks only for the tiles not stored yet.
    std::size_t stored = 0;
    for (int x = 0; x < 6; ++x) {
        for (int y = 0; y < 4; ++y) {
            stored +=
                Exists(m_files.File("0" + std::to_string(x) + "0" + std::to_string(y) + ".png"));
        }
    }
    // With nothing stored, the second run would fetch all 24 tiles and skipping would go untested.
    ASSERT_GT(stored, 0u);
    m_server.SetFaultPlan(nullptr);
    // From here the server counts only the second run.
    m_server.ResetCounters();
    dlg->Settings().Skipexist = 1;
    Ctrl<QPushButton>(dlg.get(), VESK)->click();
    ASSERT_TRUE(PumpUntil([&] { return dlg->IsIdle(); }));
    // If the stop left 7 files, the second run may ask for 17 tiles and no more.
    EXPECT_EQ(static_cast<std::size_t>(m_server.Requests()), 24 - stored);
    // The result counts the skipped tiles too: 24, not just the ones fetched now.
    EXPECT_TRUE(Label(*dlg, "resultLabel")->text().startsWith("Done: 24 tiles"));
}

TEST_F(JobFlowTest, AJobFromAFileAsksOnceShowingWhereItsTilesGo) {
    const std::string file = m_files.File("job.vsk");
    JobSettings job = Job(3, 2, 1);
    job.Path = m_files.File("out") + "/";
    std::string error;
    ASSERT_TRUE(WriteJobFile(file, job, error)) << error;
    // The dialog starts with another job, of one tile, so the folder and names in the question can
    // only come from the loaded file.
    auto dlg = Dialog(Job(1, 1, 1));
    m_services.m_strFileName = QString::fromStdString(file);
    dlg->OnLoadJobFile();
    EXPECT_EQ(dlg->windowTitle(), "job.vsk - Map Vesker");

    m_services.m_bAnswerYes = false;
    Ctrl<QPushButton>(dlg.get(), VESK)->click();
    ASSERT_EQ(m_services.m_questions.size(), 1u);
    const std::string asked = m_services.m_questions[0].m_strText.toStdString();
    EXPECT_NE(asked.find(m_files.File("out")), std::string::npos) << asked;
    // The question shows the first and the last file name: columns 0 to 2 and rows 0 to 1 run from
    // 0000.png to 0201.png.
    EXPECT_NE(asked.find("out/0000.png"), std::string::npos) << asked;
    EXPECT_NE(asked.find("out/0201.png"), std::string::npos) << asked;
    EXPECT_TRUE(dlg->IsIdle());
    EXPECT_EQ(m_server.Requests(), 0);

    m_services.m_bAnswerYes = true;
    Ctrl<QPushButton>(dlg.get(), VESK)->click();
    // The earlier No did not count as consent, so the same job asks again.
    EXPECT_EQ(m_services.m_questions.size(), 2u);
    ASSERT_TRUE(PumpUntil([&] { return dlg->IsIdle(); }));
    EXPECT_EQ(m_server.Requests(), 6);
    // Started once, it asks no more.
    Ctrl<QPushButton>(dlg.get(), VESK)->click();
    ASSERT_TRUE(PumpUntil([&] { return dlg->IsIdle(); }));
    EXPECT_EQ(m_services.m_questions.size(), 2u);

    // Save and Load open in the job file's folder.
    dlg->OnLoadJobFile();
    ASSERT_FALSE(m_services.m_fileStarts.empty());
    // The folder's path ends in a slash, which the dialog's start folder does not have.
    EXPECT_EQ(m_services.m_fileStarts.back(), QString::fromStdString(m_files.Path()).chopped(1));
}

TEST_F(JobFlowTest, AHiddenFolderOfTheHomeFolderAlwaysAsksAndAHugeJobAsksToo) {
    const QByteArray home = qgetenv("HOME");
    // The temporary folder becomes the home folder, so that "~" and the hidden folders below lie
    // inside it and the real home is left alone.
    qputenv("HOME", QByteArray::fromStdString(m_files.Path()));
    // The first row also needs "~" to be expanded, and the second has its hidden folder one level
    // above the target. The third is the counter-example: an ordinary folder in the same home
    // starts without a question.
    struct Case {
        std::string m_strPath;
        int m_nZoom2;           // -1: the classic job of two tiles
        const char* m_szAsked;  // nullptr: no question
    } cases[] = {
        {"~/.config/autostart/", -1, "hidden folder"},
        {m_files.File(".local") + "/share/", -1, "hidden folder"},
        {m_files.File("tiles") + "/", -1, nullptr},
        // The world at zooms 0 to 10.
        {m_files.File("tiles") + "/", 10, "1,398,101 tiles"},
    };
    for (const Case& c : cases) {
        JobSettings job = Job(2, 1, 1);
        job.Path = c.m_strPath;
        if (c.m_nZoom2 >= 0) {
            job.Scheme = SCHEME_XYZ;
            job.Area = "-180,-85.0511,180,85.0511";
            job.Zoom1 = 0;
            // Zooms 0 to 10 make (4^11 - 1) / 3 = 1,398,101 tiles.
            job.Zoom2 = c.m_nZoom2;
            job.Filemask = "{z}/{x}/{y}.png";
        }
        auto dlg = Dialog(job);
        m_services.m_questions.clear();
        // The huge job must be turned down here, or the test would start fetching it.
        m_services.m_bAnswerYes = false;
        m_server.ResetCounters();
        Ctrl<QPushButton>(dlg.get(), VESK)->click();
        // A start that was turned down is idle already, so this returns at once; only the row
        // without a question has a job to wait for.
        PumpUntil([&] { return dlg->IsIdle(); });
        if (c.m_szAsked == nullptr) {
            EXPECT_TRUE(m_services.m_questions.empty()) << c.m_strPath;
            EXPECT_EQ(m_server.Requests(), 2) << c.m_strPath;
        } else {
            ASSERT_EQ(m_services.m_questions.size(), 1u) << c.m_strPath;
            EXPECT_NE(m_services.m_questions[0].m_strText.toStdString().find(c.m_szAsked),
                      std::string::npos)
                << m_services.m_questions[0].m_strText.toStdString();
            EXPECT_EQ(m_server.Requests(), 0) << c.m_strPath;
        }
    }
    qputenv("HOME", home);
}

TEST_F(JobFlowTest, OpenFolderSaysWhyItCouldNotAndARefusedStartOrALoadClearsTheFigures) {
    auto dlg = Dialog(Job(2, 1, 1));
    Ctrl<QPushButton>(dlg.get(), VESK)->click();
    ASSERT_TRUE(PumpUntil([&] { return dlg->IsIdle(); }));
    ASSERT_FALSE(Label(*dlg, "figuresLabel")->text().isEmpty());

    // A refused start leaves no figures of the job before it.
    dlg->Settings().Stepx = 0;
    // The controls must show the zero step too, or a start that reads them would bring the old
    // step back.
    dlg->UpdateData(false);
    m_services.m_messages.clear();
    Ctrl<QPushButton>(dlg.get(), VESK)->click();
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_EQ(m_services.m_messages[0].m_strText, "Step can't be zero");
    EXPECT_TRUE(Label(*dlg, "figuresLabel")->text().isEmpty());
    EXPECT_TRUE(Label(*dlg, "resultLabel")->text().isEmpty());
    dlg->Settings().Stepx = 1;
    dlg->UpdateData(false);

    // The job again, for the folder.
    Ctrl<QPushButton>(dlg.get(), VESK)->click();
    ASSERT_TRUE(PumpUntil([&] { return dlg->IsIdle(); }));
    m_services.m_messages.clear();

    // Three outcomes follow in order: no program takes the folder, one does and nothing is said,
    // and the folder is gone. The message count goes 1, 1, 2.
    m_services.m_bOpenUrlWorks = false;
    dlg->OnOpenFolder();
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_TRUE(m_services.m_messages[0].m_strText.contains("No file manager"));
    m_services.m_bOpenUrlWorks = true;
    dlg->OnOpenFolder();
    EXPECT_EQ(m_services.m_messages.size(), 1u);
    ASSERT_TRUE(QDir(QString::fromStdString(m_files.Path())).removeRecursively());
    dlg->OnOpenFolder();
    ASSERT_EQ(m_services.m_messages.size(), 2u);
    EXPECT_TRUE(m_services.m_messages[1].m_strText.contains("does not exist"));

    // The fixture's folder has just been deleted, so the next job file needs a folder of its own.
    TempDir other;
    const std::string file = other.File("next.vsk");
    std::string error;
    ASSERT_TRUE(WriteJobFile(file, Job(1, 1, 1), error)) << error;
    m_services.m_strFileName = QString::fromStdString(file);
    dlg->OnLoadJobFile();
    EXPECT_TRUE(Label(*dlg, "figuresLabel")->text().isEmpty());
    EXPECT_TRUE(Label(*dlg, "resultLabel")->text().isEmpty());
}

TEST_F(JobFlowTest, EachPresetFillsTheTemplateSchemeMaskAndCheckOnTheTypedServer) {
    JobSettings job = Job(1, 1, 1);
    // A port, a path and a query, to show that a preset keeps the scheme, host and port and
    // replaces the rest.
    job.Url = "https://maps.example.test:8443/old/path?x={x}";
    // Method and Checktiles start at values other than those a preset sets, so the checks below
    // cannot pass by accident.
    job.Method = 1;
    job.Checktiles = 0;
    auto dlg = Dialog(job);
    // WMTS puts the row before the column in its path, and only TMS has a scheme of its own, with
    // rows counted from the south.
    struct Case {
        CVeskDlg::SourcePreset m_preset;
        const char* m_szUrl;
        std::int32_t m_nScheme;
    } cases[] = {
        {CVeskDlg::PRESET_XYZ, "https://maps.example.test:8443/{z}/{x}/{y}.png", SCHEME_XYZ},
        {CVeskDlg::PRESET_TMS, "https://maps.example.test:8443/tms/1.0.0/layer/{z}/{x}/{y}.png",
         SCHEME_TMS},
        {CVeskDlg::PRESET_WMTS,
         "https://maps.example.test:8443/wmts/layer/default/GoogleMapsCompatible/{z}/{y}/{x}.png",
         SCHEME_XYZ},
        {CVeskDlg::PRESET_QUADKEY, "https://maps.example.test:8443/tiles/{q}.png", SCHEME_XYZ},
    };
    // All presets run on one dialog, so each has to find the server again in the template the one
    // before it left.
    for (const Case& c : cases) {
        dlg->ApplyPreset(c.m_preset);
        EXPECT_EQ(Ctrl<QLineEdit>(dlg.get(), 1001)->text().toStdString(), c.m_szUrl);
        EXPECT_FALSE(Ctrl<QLineEdit>(dlg.get(), 1001)->hasSelectedText()) << c.m_szUrl;
        EXPECT_EQ(dlg->Settings().Scheme, c.m_nScheme) << c.m_szUrl;
        EXPECT_EQ(dlg->Settings().Method, 0) << c.m_szUrl;
        EXPECT_EQ(dlg->Settings().Filemask, "{z}/{x}/{y}.png") << c.m_szUrl;
        EXPECT_EQ(dlg->Settings().Checktiles, 1) << c.m_szUrl;
    }
    dlg->ApplyPreset(CVeskDlg::PRESET_WMS);
    const std::string wms = dlg->Settings().Url;
    // Looked for piece by piece, so the test does not depend on the order of the parameters.
    for (const char* part :
         {"REQUEST=GetMap", "SRS=EPSG:3857", "BBOX={bbox}", "WIDTH={width}", "HEIGHT={height}"}) {
        EXPECT_NE(wms.find(part), std::string::npos) << wms;
    }
    // With no server typed, the stand-in one is selected, so that typing replaces it.
    Ctrl<QLineEdit>(dlg.get(), 1001)->clear();
    dlg->ApplyPreset(CVeskDlg::PRESET_XYZ);
    // Only the server part is selected. Typing over it must leave /{z}/{x}/{y}.png standing, which
    // the next two lines try with real key presses.
    EXPECT_EQ(Ctrl<QLineEdit>(dlg.get(), 1001)->selectedText(), "http://localhost");
    QTest::keyClicks(Ctrl<QLineEdit>(dlg.get(), 1001), "http://tiles.example.test");
    EXPECT_EQ(Ctrl<QLineEdit>(dlg.get(), 1001)->text(), "http://tiles.example.test/{z}/{x}/{y}.png");
    // The button's menu offers every kind and the capabilities.
    QMenu* menu = Ctrl<QPushButton>(dlg.get(), 1108)->menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->actions().size(), 8);
}

TEST_F(JobFlowTest, ALongResultLineMovesNothingAndAFileErrorNamesTheFolder) {
    auto dlg = Dialog(Job(2, 1, 1));
    // Lets the pending layout work finish, or the sizes noted below would not be the final ones.
    QCoreApplication::processEvents();
    const QSize size = dlg->size();
    QWidget* label = dlg->findChild<QWidget*>(QStringLiteral("horizontalLabel"));
    QWidget* close = FindCtrl(dlg.get(), 2);
    const QRect labelAt = label->geometry();
    // Measured in the dialog's coordinates, so that a move of any widget around the button is
    // noticed too.
    const QPoint closeAt = close->mapTo(dlg.get(), QPoint(0, 0));
    const QString longLine = QStringLiteral("Picture failed: ") + QString(300, QLatin1Char('x'));
    // Sends the controller's signal directly, so the long line arrives without a picture having to
    // fail.
    emit dlg->Job().resultText(longLine);
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg->size(), size);
    EXPECT_EQ(label->geometry(), labelAt);
    QLabel* result = Label(*dlg, "resultLabel");
    // The label shows no more than fits its width; the full text is kept in the tooltip.
    EXPECT_LE(result->fontMetrics().horizontalAdvance(result->text()),
              result->contentsRect().width());
    EXPECT_EQ(result->toolTip(), longLine);

    // "Make a picture" appears after a map job; the buttons under it stay where they were.
    JobSettings job = Job(1, 1, 1);
    job.Scheme = SCHEME_XYZ;
    job.Zoom1 = job.Zoom2 = 0;
    job.Filemask = "{z}/{x}/{y}.png";
    // The job goes into the same dialog rather than a new one, because the positions noted above
    // are compared again after it.
    dlg->Settings() = job;
    dlg->UpdateData(false);
    Ctrl<QPushButton>(dlg.get(), VESK)->click();
    ASSERT_TRUE(PumpUntil([&] { return dlg->IsIdle(); }));
    ASSERT_TRUE(FindCtrl(dlg.get(), 1106)->isVisible());
    EXPECT_EQ(close->mapTo(dlg.get(), QPoint(0, 0)), closeAt);
    EXPECT_EQ(dlg->size(), size);

    // A folder that cannot be made (a file has its name): the box says which folder.
    const std::string locked = m_files.File("locked");
    WriteFile(locked, "not a folder");
    job = Job(1, 1, 1);
    job.Path = locked + "/";
    m_services.m_messages.clear();
    dlg->Settings() = job;
    dlg->UpdateData(false);
    Ctrl<QPushButton>(dlg.get(), VESK)->click();
    // Being idle does not prove that the box has come, so both are awaited.
    ASSERT_TRUE(PumpUntil([&] { return dlg->IsIdle() && !m_services.m_messages.empty(); }));
    const std::string box = m_services.m_messages.back().m_strText.toStdString();
    // A search that may match only at position 0, which makes it a test of how the text begins.
    EXPECT_EQ(box.rfind("Error downloading file:\n", 0), 0u) << box;
    EXPECT_NE(box.find(locked), std::string::npos) << box;
}

TEST(AdvancedMetatileTest, TheControlsEditMetatileAndMetabufferAndKeepTheirRanges) {
    GuiApp();
    CFakeServices services;
    JobSettings settings;
    settings.Metatile = 4;
    settings.Metabuffer = 16;
    CAdvancedDlg dlg(nullptr, services);
    // Values go from the record through CopyFrom to the controls, and back through
    // UpdateData(true) and CopyTo. CopyTo alone would not see what was typed.
    dlg.CopyFrom(settings);
    dlg.show();
    auto* size = Ctrl<QLineEdit>(&dlg, 1072);
    auto* buffer = Ctrl<QLineEdit>(&dlg, 1073);
    EXPECT_EQ(size->text(), "4");
    EXPECT_EQ(buffer->text(), "16");
    size->setText("2");
    buffer->setText("0");
    ASSERT_TRUE(dlg.UpdateData(true));
    JobSettings out = settings;
    dlg.CopyTo(out);
    EXPECT_EQ(out.Metatile, 2);
    EXPECT_EQ(out.Metabuffer, 0);
    // Out of range: refused with a box, the old value kept.
    size->setText("9");
    EXPECT_FALSE(dlg.UpdateData(true));
    EXPECT_FALSE(services.m_messages.empty());
    // A classic job keeps the defaults it had.
    JobSettings classic;
    CAdvancedDlg untouched(nullptr, services);
    untouched.CopyFrom(classic);
    ASSERT_TRUE(untouched.UpdateData(false));
    ASSERT_TRUE(untouched.UpdateData(true));
    JobSettings back = classic;
    untouched.CopyTo(back);
    EXPECT_TRUE(back == classic);
}

TEST(SourceDlgTest, TheRealWmsCapabilitiesListTheLayersAndTheChosenOneMakesTheJob) {
    GuiApp();
    WmsServer wms;
    ASSERT_TRUE(wms.Running()) << wms.Error();
    CFakeServices services;
    JobSettings job;
    // Starts from a full GetMap template, so the dialog has to work out the capabilities address
    // itself and drop parameters such as BBOX.
    job.Url = wms.GetMapTemplate();
    CSourceDlg dlg(nullptr, services, job);
    // The GetMap address becomes the server's GetCapabilities.
    const QString address = dlg.Address()->text();
    EXPECT_TRUE(address.contains("REQUEST=GetCapabilities")) << address.toStdString();
    EXPECT_FALSE(address.contains("BBOX")) << address.toStdString();
    dlg.show();
    dlg.OnRead();
    // Reading goes on while events are handled, so the layers and the status are looked at only
    // after it has ended.
    ASSERT_TRUE(PumpUntil([&] { return !dlg.Reading(); }));
    ASSERT_GT(dlg.Layers()->topLevelItemCount(), 0) << dlg.Status()->text().toStdString();
    EXPECT_TRUE(dlg.Status()->text().startsWith("WMS 1.")) << dlg.Status()->text().toStdString();
    const QTreeWidgetItem* first = dlg.Layers()->topLevelItem(0);
    EXPECT_FALSE(first->text(0).isEmpty());
    // Three commas mean four numbers, the layer's bounds.
    EXPECT_EQ(first->text(2).count(','), 3) << first->text(2).toStdString();
    EXPECT_TRUE(first->text(3).contains("image/png")) << first->text(3).toStdString();

    JobSettings made = job;
    std::string error;
    // No layer was picked by hand, and the checks below expect the first one, so it must be chosen
    // as soon as the list is read.
    ASSERT_TRUE(dlg.ApplyTo(made, error)) << error;
    EXPECT_EQ(made.Scheme, SCHEME_XYZ);
    EXPECT_EQ(made.Method, 0);
    EXPECT_NE(made.Url.find("{bbox}"), std::string::npos) << made.Url;
    EXPECT_NE(made.Url.find("LAYERS=" + first->text(0).toStdString()), std::string::npos)
        << made.Url;
    EXPECT_EQ(made.Filemask, "{z}/{x}/{y}.png");
    EXPECT_FALSE(made.Area.empty());
    // In the main window the layer's job replaces the source, and the output choice is next.
    CTempStore store;
    CVeskDlg main(&store.Store(), &services);
    main.show();
    main.ApplySource(dlg);
    EXPECT_EQ(main.Settings().Url, made.Url);
    // Holds even if the window is not the active one, because focusWidget gives the child that
    // would get the keys.
    EXPECT_EQ(main.focusWidget(), FindCtrl(&main, 1102));

    // The server's bare address: its WMS GetCapabilities is read, and the address box shows it.
    const QString base =
        QString::fromStdString("http://127.0.0.1:" + std::to_string(wms.Port()) + "/wms");
    dlg.Address()->setText(base);
    dlg.OnRead();
    ASSERT_TRUE(PumpUntil([&] { return !dlg.Reading(); }));
    EXPECT_GT(dlg.Layers()->topLevelItemCount(), 0) << dlg.Status()->text().toStdString();
    EXPECT_EQ(dlg.Address()->text(), base + "?SERVICE=WMS&REQUEST=GetCapabilities");

    // An address that answers no capabilities says so, and nothing is offered.
    dlg.Address()->setText(
        QString::fromStdString("http://127.0.0.1:" + std::to_string(wms.Port()) + "/nothing-here"));
    dlg.OnRead();
    ASSERT_TRUE(PumpUntil([&] { return !dlg.Reading(); }));
    // The layers of the reads before this one must be gone too, or a layer of another address
    // could still be chosen.
    EXPECT_EQ(dlg.Layers()->topLevelItemCount(), 0);
    EXPECT_FALSE(dlg.Status()->text().isEmpty());
}

}  // namespace
