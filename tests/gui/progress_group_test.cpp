// The progress group of the main dialog during and after a job: the overall bar, the rows.

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "app/VeskDlg.h"
#include "engine/TileJob.h"
#include "engine/WorkerHost.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/ScriptedWorker.h"

using namespace vesktest;

namespace {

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
    while (!worker.StopRequested() && host.NextJob(job) == NEXTJOB_READY) {
        host.SetProgress(job, 10, 10);
        host.JobDone(job);
    }
    host.SetStatus(job, "Done.");
}

class ProgressGroupTest : public ::testing::Test {
protected:
    void SetUp() override { GuiApp(); }

    CTempStore m_store;
    CFakeServices m_services;
};

TEST_F(ProgressGroupTest, TheOverallBarReachesTheEndWhenWorkersWithoutARowFinishTheLastTiles) {
    // The five workers with rows end at once; workers 6 to 8 do every tile.
    CScriptedFactory factory([](CScriptedWorker& worker) {
        if (worker.Job().m_nWorker < CProgressDisplay::ROWS) {
            worker.Host().SetStatus(worker.Job(), "Done.");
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
    EXPECT_EQ(Ctrl<QProgressBar>(&dlg, 1007)->value(), 100);
    EXPECT_TRUE(m_services.m_messages.empty());
}

}  // namespace
