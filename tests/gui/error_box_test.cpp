// A worker's error box while the job's other workers are in the middle of their tiles: they
// wait on the host lock while the box is open and stop once it is closed; closing the window
// meanwhile neither deadlocks nor crashes, nor does destroying it before the box has opened.

#include <QLabel>
#include <QPushButton>
#include <atomic>
#include <functional>
#include <thread>

#include "app/VeskDlg.h"
#include "tests/gui/GuiTestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// Message boxes that stay open while `m_onBox` runs (the user reading the box); the event
// loop keeps running meanwhile, as under a real modal box.
class CHoldingServices : public CFakeServices {
public:
    void Message(QWidget* parent, const QString& caption, const QString& text, Icon icon) override {
        CFakeServices::Message(parent, caption, text, icon);
        if (m_onBox) {
            m_bOpen = true;
            m_onBox();
            m_bOpen = false;
        }
    }
    std::function<void()> m_onBox;
    bool m_bOpen = false;
};

constexpr std::size_t TILE_SIZE = 4000;

class ErrorBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        GuiApp();
        // The first row's four tiles go to the four workers at once. Tile 2 fails as soon as
        // the other three have asked for theirs; those stall half way through their bodies,
        // so that their workers are still transferring when the box opens.
        m_server.SetFaultPlan([this](const MapRequest& request) {
            MapFault fault;
            if (request.m_strTarget.find("y=0") == std::string::npos) {
                return fault;
            }
            if (request.m_strTarget.find("x=2&") != std::string::npos) {
                for (int i = 0; i < 5000 && m_nFirstRow.load() < 3; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                fault.m_nKind = FAULT_STATUS;
                fault.m_nCode = 500;
                return fault;
            }
            ++m_nFirstRow;
            fault.m_nKind = FAULT_STALLBODY;
            fault.m_nAfter = 100;
            fault.m_nMs = 300;
            return fault;
        });
        ASSERT_TRUE(m_server.Start());
        JobSettings s;
        s.Method = 0;
        s.Url = m_server.BaseUrl() +
                "/directory/mapscript.cgi?x={x}&y={y}&size=" + std::to_string(TILE_SIZE);
        s.Path = m_files.Path();
        s.Filemask = "{tilex}_{tiley}.png";
        s.X2 = 3;
        s.Y2 = 2;
        s.Maxsockets = 4;
        s.Skipexist = 0;
        s.Retries = 0;
        s.Timeout_c = s.Timeout_r = s.Timeout_s = 5000;
        m_store.Store().Save(s);
    }
    void TearDown() override { m_server.Stop(); }

    // Every tile under its final name is whole.
    void ExpectNoPartialTile() {
        for (int x = 0; x < 4; ++x) {
            for (int y = 0; y < 3; ++y) {
                const std::string name =
                    m_files.File("0" + std::to_string(x) + "_0" + std::to_string(y) + ".png");
                if (Exists(name)) {
                    EXPECT_EQ(ReadFile(name), CMapServer::TilePng(x, y, TILE_SIZE)) << name;
                }
            }
        }
    }
    std::vector<QString> Rows(CVeskDlg& dlg) {
        std::vector<QString> rows;
        for (int id : {1012, 1020, 1021, 1022}) {
            rows.push_back(Ctrl<QLabel>(&dlg, id)->text());
        }
        return rows;
    }

    std::atomic<int> m_nFirstRow{0};
    CMapServer m_server;
    TempDir m_files;
    CTempStore m_store;
    CHoldingServices m_services;
};

TEST_F(ErrorBoxTest, WhileTheBoxIsOpenTheOtherWorkersWaitThenTheyStop) {
    CVeskDlg dlg(&m_store.Store(), &m_services);
    int requestsWhileOpen = -1;
    bool stalledBodiesDone = false;
    m_services.m_onBox = [&] {
        // The three stalled bodies finish on the server's side and their workers report
        // them, which waits on the host lock that the box's worker holds; meanwhile the
        // dialog's event loop runs.
        QElapsedTimer open;
        open.start();
        stalledBodiesDone =
            PumpUntil([&] { return open.elapsed() > 1000; }, std::chrono::seconds(5));
        dlg.RefreshDisplay();
        requestsWhileOpen = m_server.Requests();
        EXPECT_FALSE(dlg.IsIdle());
    };
    dlg.show();
    Ctrl<QPushButton>(&dlg, 1002)->click();
    ASSERT_TRUE(PumpUntil([&] { return dlg.IsIdle(); }, std::chrono::seconds(30)));
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_EQ(m_services.m_messages[0].m_strCaption.left(16), "Error in socket ");
    EXPECT_TRUE(m_services.m_messages[0].m_strText.contains("HTTP status code : 500"))
        << m_services.m_messages[0].m_strText.toStdString();
    EXPECT_TRUE(stalledBodiesDone);
    // No worker took a new tile while the box was open.
    EXPECT_EQ(requestsWhileOpen, 4);
    EXPECT_EQ(m_server.Requests(), 4);
    // Closed, the box lets them go on to their end: all stopped, one with the error.
    const std::vector<QString> rows = Rows(dlg);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "Error."), 1);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "Aborted."), 3);
    ExpectNoPartialTile();
    EXPECT_FALSE(m_services.m_bOffThread);
}

TEST_F(ErrorBoxTest, ClosingTheWindowWhileAWorkerWaitsOnTheBoxStopsTheJobAndThenCloses) {
    CVeskDlg dlg(&m_store.Store(), &m_services);
    m_services.m_bAnswerYes = true;
    bool closedDuringBox = true;
    m_services.m_onBox = [&] {
        // The window's close button: the close gate asks, "Yes" stops the job, the window
        // stays; this returns although a worker holds the host lock for the box.
        dlg.close();
        closedDuringBox = !dlg.isVisible();
        EXPECT_FALSE(dlg.IsIdle());
    };
    dlg.show();
    Ctrl<QPushButton>(&dlg, 1002)->click();
    ASSERT_TRUE(PumpUntil([&] { return dlg.IsIdle(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(closedDuringBox);
    ASSERT_EQ(m_services.m_questions.size(), 1u);
    EXPECT_TRUE(m_services.m_questions[0].m_strText.startsWith("You can't close application"));
    EXPECT_EQ(m_services.m_messages.size(), 1u);
    ExpectNoPartialTile();
    // Now idle, the window closes.
    EXPECT_TRUE(dlg.isVisible());
    dlg.close();
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(m_services.m_questions.size(), 1u);
}

// The dialog goes away while the failing worker is on its way to the box: it ends without a
// box, the workers stop, and nothing waits for ever.
TEST_F(ErrorBoxTest, DestroyingTheWindowBeforeTheBoxOpensEndsEveryWorker) {
    auto dlg = std::make_unique<CVeskDlg>(&m_store.Store(), &m_services);
    dlg->show();
    Ctrl<QPushButton>(dlg.get(), 1002)->click();
    // No events are handled from here on, so the box's request stays queued.
    for (int i = 0; i < 5000 && m_server.Requests() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dlg.reset();
    EXPECT_TRUE(m_services.m_messages.empty());
    ExpectNoPartialTile();
}

}  // namespace
