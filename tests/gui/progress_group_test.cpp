// The progress group of the main dialog during and after a job: the overall bar, the rows.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <thread>

#include "app/ProgressText.h"
#include "app/VeskDlg.h"
#include "engine/TileJob.h"
#include "engine/WorkerHost.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/ScriptedWorker.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// Builds the settings for a grid of columns x rows tiles. The ranges include both ends, hence the
// minus one: 5 columns and 4 rows give X 0..4 and Y 0..3, 20 tiles. Scripted workers fetch and
// write nothing here, so the address and the folder only have to be filled in.
JobSettings ScriptedJob(int columns, int rows, int sockets) {
    JobSettings s;
    s.Method = 0;
    s.Url = "http://127.0.0.1:9/{x}/{y}";
    s.Path = "/nonexistent/";
    s.X1 = 0;
    s.X2 = columns - 1;
    s.Y1 = 0;
    s.Y2 = rows - 1;
    s.Maxsockets = sockets;
    s.Skipexist = 0;
    return s;
}

// Every tile it gets is done at once.
void TakeAllTiles(CScriptedWorker& worker) {
    CWorkerHost& host = worker.Host();
    CTileJob& job = worker.Job();
    // The stop request is tested before NextJob(), so a stopped worker does not take one more tile
    // that it would leave undone. Whichever test ends the loop, Done is still reported below.
    while (!worker.StopRequested() && host.NextJob(job) == NEXTJOB_READY) {
        host.SetProgress(job, 10, 10);
        host.JobDone(job);
    }
    host.SetState(job, WorkerState::Done);
}

class ProgressGroupTest : public ::testing::Test {
protected:
    // The store and the services are members, so they outlive the dialogs that the test bodies
    // create and hand pointers to. The dialogs come after this call, since widgets need the
    // application.
    void SetUp() override { GuiApp(); }

    QString Text(CVeskDlg& dlg, const char* name) {
        const QLabel* label = dlg.findChild<QLabel*>(QString::fromLatin1(name));
        // Not an ASSERT, which cannot be used in a function that returns a value. A missing label
        // is recorded as a failure and read as an empty text.
        EXPECT_NE(label, nullptr) << name;
        return label != nullptr ? label->text() : QString();
    }
    QPushButton* OpenFolder(CVeskDlg& dlg) { return Ctrl<QPushButton>(&dlg, 1081); }

    CTempStore m_store;
    CFakeServices m_services;
};

// A real job against the loopback map server.
class ProgressJobTest : public ProgressGroupTest {
protected:
    void SetUp() override {
        ProgressGroupTest::SetUp();
        // A fatal failure in SetUp() keeps the test body from running without a server.
        ASSERT_TRUE(m_server.Start());
    }
    JobSettings Job(int columns, int rows, int sockets) {
        JobSettings s = ScriptedJob(columns, rows, sockets);
        // Ends in a query string, so that a test can append parameters such as "&fault=status" to
        // it.
        s.Url = m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}";
        s.Path = m_files.Path();
        s.Filemask = "{tilex}_{tiley}.png";
        s.Retries = 1;
        s.Timeout_c = s.Timeout_r = s.Timeout_s = 5000;
        return s;
    }
    // Runs the job from the "Vesk" button to its end.
    void Run(CVeskDlg& dlg) {
        dlg.show();
        Ctrl<QPushButton>(&dlg, 1002)->click();
        // Relies on the click starting the job before it returns; otherwise the dialog would still
        // be idle and the wait would end at once. A failed ASSERT leaves only this helper, and the
        // calling test goes on.
        ASSERT_TRUE(PumpUntil([&] { return dlg.IsIdle(); }, std::chrono::seconds(30)));
    }

    CMapServer m_server;
    TempDir m_files;
};

TEST_F(ProgressGroupTest, TheOverallBarReachesTheEndWhenWorkersWithoutARowFinishTheLastTiles) {
    // The five workers with rows end at once; workers 6 to 8 do every tile.
    CScriptedFactory factory([](CScriptedWorker& worker) {
        // m_nWorker counts from zero: 0 to 4 have the rows and end here, 5 to 7 share the 20
        // tiles.
        if (worker.Job().m_nWorker < CProgressDisplay::ROWS) {
            worker.Host().SetState(worker.Job(), WorkerState::Done);
            return;
        }
        TakeAllTiles(worker);
    });
    m_store.Store().Save(ScriptedJob(5, 4, 8));
    CVeskDlg dlg(&m_store.Store(), &m_services, &factory);
    dlg.show();
    Ctrl<QPushButton>(&dlg, 1002)->click();
    ASSERT_TRUE(PumpUntil([&] { return dlg.IsIdle(); }));
    EXPECT_EQ(dlg.Dispatcher().Plan().m_nDone, 20);
    // No worker with a row took a tile, so the bar can only reach 100 by the job's own count, 20
    // of 20.
    EXPECT_EQ(Ctrl<QProgressBar>(&dlg, 1007)->value(), 100);
    EXPECT_TRUE(m_services.m_messages.empty());
}

TEST_F(ProgressJobTest, AtTheEndTheFiguresAreTheJobsAndTheDialogSaysDoneWithoutABox) {
    m_store.Store().Save(Job(5, 4, 8));
    CVeskDlg dlg(&m_store.Store(), &m_services);
    EXPECT_FALSE(OpenFolder(dlg)->isEnabled());
    Run(dlg);
    EXPECT_TRUE(m_services.m_messages.empty())
        << m_services.m_messages.front().m_strText.toStdString();
    // The expected size is summed from the server's own tile images, so the byte figure is
    // compared exactly, while speed and time are only matched by pattern.
    std::int64_t bytes = 0;
    for (int x = 0; x < 5; ++x) {
        for (int y = 0; y < 4; ++y) {
            bytes += static_cast<std::int64_t>(CMapServer::TilePng(x, y, 0).size());
        }
    }
    const QStringList lines = Text(dlg, "figuresLabel").split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "20 of 20 tiles, 0 failed, 0 missing");
    EXPECT_TRUE(lines[1].contains(
        QRegularExpression("^[0-9,.]+ tiles/s, " + QRegularExpression::escape(FormatBytes(bytes)) +
                           ", [0-9]+:[0-9]{2} elapsed$")))
        << lines[1].toStdString();
    // The whole line names where the tiles went (the label's tip holds it when it is cut).
    QLabel* result = dlg.findChild<QLabel*>("resultLabel");
    const QString whole = result->toolTip().isEmpty() ? result->text() : result->toolTip();
    EXPECT_TRUE(whole.contains(QRegularExpression(
        "^Done: 20 tiles in 0:[0-9]{2}, into " +
        QRegularExpression::escape(QString::fromStdString(m_files.Path())) + "$")))
        << whole.toStdString();
    // Eight workers: three without a row, all finished.
    EXPECT_EQ(Text(dlg, "moreWorkersLabel"), "3 more workers: 3 finished");
    EXPECT_EQ(Ctrl<QProgressBar>(&dlg, 1007)->value(), 100);

    // Open folder hands the job's folder to the desktop.
    ASSERT_TRUE(OpenFolder(dlg)->isEnabled());
    OpenFolder(dlg)->click();
    ASSERT_EQ(m_services.m_openedUrls.size(), 1u);
    // The trailing slash is stripped on both sides, so a folder given with or without one compares
    // equal.
    EXPECT_EQ(m_services.m_openedUrls[0].adjusted(QUrl::StripTrailingSlash),
              QUrl::fromLocalFile(QString::fromStdString(m_files.Path()))
                  .adjusted(QUrl::StripTrailingSlash));
    EXPECT_TRUE(m_services.m_openedUrls[0].isLocalFile());

    // The next job starts with a clean line.
    Ctrl<QPushButton>(&dlg, 1002)->click();
    // Read right after the click with no events pumped in between: starting the job must itself
    // clear the old result and disable the button.
    EXPECT_FALSE(Text(dlg, "resultLabel").startsWith("Done"));
    EXPECT_FALSE(OpenFolder(dlg)->isEnabled());
    ASSERT_TRUE(PumpUntil([&] { return dlg.IsIdle(); }, std::chrono::seconds(30)));
}

TEST_F(ProgressJobTest, FailedTilesAreCountedAndTheirSummaryKeepsItsBox) {
    JobSettings job = Job(4, 4, 3);
    job.Keepgoing = 1;
    // The plan goes by the request's target, so a repeated request for either tile fails again.
    // With X and Y in 0..3 either pattern matches one tile; on a larger grid "x=1&y=2" would also
    // match y=20.
    m_server.SetFaultPlan([](const MapRequest& request) {
        MapFault fault;
        if (request.m_strTarget.find("x=1&y=2") != std::string::npos ||
            request.m_strTarget.find("x=3&y=0") != std::string::npos) {
            fault.m_nKind = FAULT_STATUS;
            fault.m_nCode = 404;
        }
        return fault;
    });
    m_store.Store().Save(job);
    CVeskDlg dlg(&m_store.Store(), &m_services);
    Run(dlg);
    // Run() returns once the dialog is idle; the summary box may come after that, so it is waited
    // for before the first message is read.
    ASSERT_TRUE(PumpUntil([&] { return !m_services.m_messages.empty(); }));
    EXPECT_TRUE(m_services.m_messages[0].m_strText.startsWith("2 tiles failed."));
    // 4 x 4 is 16 tiles, less the two refused ones: 14. A 404 answer counts here as failed, not as
    // missing.
    EXPECT_TRUE(Text(dlg, "figuresLabel").startsWith("14 of 16 tiles, 2 failed, 0 missing\n"))
        << Text(dlg, "figuresLabel").toStdString();
    EXPECT_TRUE(Text(dlg, "resultLabel")
                    .contains(QRegularExpression("^Done: 14 tiles in 0:[0-9]{2}, into ")))
        << Text(dlg, "resultLabel").toStdString();
    // All three workers have a row, so there is nothing to sum up.
    EXPECT_EQ(Text(dlg, "moreWorkersLabel"), "");
}

TEST_F(ProgressJobTest, AJobStoppedByAnErrorSaysSo) {
    JobSettings job = Job(4, 4, 2);
    // Asks the server for status 500 on every tile, so none of the 16 can be done, whichever
    // worker comes first.
    job.Url += "&fault=status&code=500";
    job.Retries = 0;
    m_store.Store().Save(job);
    CVeskDlg dlg(&m_store.Store(), &m_services);
    Run(dlg);
    // Two workers meet the error, yet the user gets a single box.
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_TRUE(Text(dlg, "resultLabel").startsWith("Stopped by an error: 0 of 16 tiles in 0:"))
        << Text(dlg, "resultLabel").toStdString();
}

// Workers 6 to 32: twenty of them download, seven wait for the server.
TEST_F(ProgressGroupTest, OneLineSumsUpTheWorkersBeyondTheFifth) {
    CScriptedFactory factory([](CScriptedWorker& worker) {
        const int index = worker.Job().m_nWorker;
        // Of the indexes 0 to 31, the first five have rows. That leaves 5 to 24, twenty
        // downloading, and 25 to 31, seven waiting: 27 in the line.
        if (index < 25) {
            worker.Host().SetState(worker.Job(), WorkerState::Downloading);
        } else {
            worker.Host().SetState(worker.Job(), WorkerState::WaitingServer, 30);
        }
        // Holds the state until the abort so that the dialog can show it. The bound of 20000
        // sleeps, at least 20 seconds, lets the thread end even if no stop comes.
        for (int i = 0; i < 20000 && !worker.StopRequested(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        worker.Host().SetState(worker.Job(), WorkerState::Aborted);
    });
    m_store.Store().Save(ScriptedJob(8, 8, 32));
    CVeskDlg dlg(&m_store.Store(), &m_services, &factory);
    dlg.show();
    EXPECT_EQ(Text(dlg, "moreWorkersLabel"), "");
    Ctrl<QPushButton>(&dlg, 1002)->click();
    // An EXPECT, so that the job is still aborted below when the texts do not appear in time.
    EXPECT_TRUE(PumpUntil([&] {
        // The line may be broken to fit its label, so the breaks are removed before comparing.
        return Text(dlg, "moreWorkersLabel").remove('\n') ==
                   "27 more workers: 20 downloading, 7 waiting" &&
               Ctrl<QLabel>(&dlg, 1012)->text() == "Downloading ..";
    })) << Text(dlg, "moreWorkersLabel").toStdString();
    dlg.OnAbort();
    ASSERT_TRUE(PumpUntil([&] { return dlg.IsIdle(); }));
    // Workers that end as Aborted are counted as finished too.
    EXPECT_EQ(Text(dlg, "moreWorkersLabel").remove('\n'), "27 more workers: 27 finished");
    // No worker here takes a tile, so the count stays at 0 of 8 x 8. Only the start is compared,
    // as the time varies.
    EXPECT_TRUE(Text(dlg, "resultLabel").startsWith("Aborted: 0 of 64 tiles in 0:"))
        << Text(dlg, "resultLabel").toStdString();
    EXPECT_TRUE(m_services.m_messages.empty());
}

}  // namespace
