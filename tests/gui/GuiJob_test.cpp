// One whole job from the dialog against the loopback map server.

#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "app/TileDecoder.h"
#include "app/TileMapWidget.h"
#include "app/VeskDlg.h"
#include "tests/gui/GuiTestSupport.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

// Each test saves a job to a temporary store, builds the dialog on that store, clicks button 1002
// and pumps events until the dialog is idle. It then checks what the job left behind: tile files,
// labels, the map picture, or the messages caught by the fake services. The server must be running
// before Job() is called, because the job's URL is built from its address.
class GuiJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        GuiApp();
        // A fatal failure here makes the test body be skipped, while TearDown still runs.
        ASSERT_TRUE(m_server.Start());
    }
    void TearDown() override { m_server.Stop(); }

    // Settings of a job of `columns` x `rows` tiles into the temporary directory.
    JobSettings Job(int columns, int rows, int sockets) {
        JobSettings s;
        s.Method = 0;
        s.Url = m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}";
        s.Path = m_files.Path();
        s.Filemask = "{tilex}{tiley}.png";
        s.X1 = 0;
        // The limits are inclusive: 6 columns give x from 0 to 5.
        s.X2 = columns - 1;
        s.Y1 = 0;
        s.Y2 = rows - 1;
        s.Maxsockets = sockets;
        s.Skipexist = 0;
        s.Timeout_c = s.Timeout_r = s.Timeout_s = 5000;
        return s;
    }

    // The dialog is given pointers to the store and the services. It is a local of each test body,
    // so it is destroyed before these members and before TearDown stops the server.
    CMapServer m_server;
    TempDir m_files;
    CTempStore m_store;
    CFakeServices m_services;
};

// The state colours alone, as the map shows them for tiles whose images are not read (the
// images have tests of their own).
TEST_F(GuiJobTest, VeskDownloadsEveryTileAndPaintsTheMapNavy) {
    constexpr int COLUMNS = 6;
    constexpr int ROWS = 4;
    m_store.Store().Save(Job(COLUMNS, ROWS, 3));
    CVeskDlg dlg(&m_store.Store(), &m_services);
    dlg.Decoder().SetEnabled(false);
    dlg.show();
    Ctrl<QPushButton>(&dlg, 1002)->click();
    // Without this check, a click that started nothing would satisfy the wait below at once.
    ASSERT_FALSE(dlg.IsIdle());
    ASSERT_TRUE(PumpUntil([&] { return dlg.IsIdle(); }, std::chrono::seconds(30)));
    // The streamed text is evaluated only when the check fails, so front() is not reached with an
    // empty list.
    EXPECT_TRUE(m_services.m_messages.empty())
        << m_services.m_messages.front().m_strText.toStdString();

    for (int x = 0; x < COLUMNS; ++x) {
        for (int y = 0; y < ROWS; ++y) {
            // The literal zeros pad each number to two digits, so x = 1, y = 2 is 0102.png; this
            // holds only while both counts stay at 10 or less.
            const std::string name =
                m_files.File("0" + std::to_string(x) + "0" + std::to_string(y) + ".png");
            EXPECT_EQ(ReadFile(name), CMapServer::TilePng(x, y, 0)) << name;
            EXPECT_FALSE(
                Exists(m_files.File("$0" + std::to_string(x) + "0" + std::to_string(y) + ".png")));
        }
    }
    // The job runs with three sockets, so three labels end as "Done." and the two below stay
    // "Idle".
    for (int id : {1012, 1020, 1021}) {
        EXPECT_EQ(Ctrl<QLabel>(&dlg, id)->text(), "Done.") << id;
    }
    for (int id : {1022, 1023}) {
        EXPECT_EQ(Ctrl<QLabel>(&dlg, id)->text(), "Idle") << id;
    }
    EXPECT_EQ(Ctrl<QProgressBar>(&dlg, 1007)->value(), 100);

    const QImage& map = dlg.TileMap()->Picture();
    ASSERT_FALSE(map.isNull());
    const int w = map.width();
    const int h = map.height();
    EXPECT_EQ(QSize(w, h), dlg.TileMap()->size() - QSize(4, 4));
    for (int i = 0; i < ROWS; ++i) {
        for (int j = 0; j < COLUMNS; ++j) {
            // Multiplying before dividing spreads the rounding over the cells, and the + 1 steps
            // past the separating line. At a width of 300, column 1 has left = 51 and right = 100,
            // so pixel 75 is sampled and the line is at 50.
            const int left = w * j / COLUMNS + 1;
            const int right = w * (j + 1) / COLUMNS;
            const int top = h * i / ROWS + 1;
            const int bottom = h * (i + 1) / ROWS;
            EXPECT_EQ(map.pixel((left + right) / 2, (top + bottom) / 2), 0xFF000080u)
                << j << "," << i;
            // The separating line of background at the cell's left and top.
            EXPECT_EQ(map.pixel(left - 1, top - 1), 0xFFC0C0C0u) << j << "," << i;
        }
    }
    EXPECT_TRUE(Ctrl<QPushButton>(&dlg, 1002)->isEnabled());
    EXPECT_FALSE(Ctrl<QPushButton>(&dlg, 1004)->isEnabled());
}

TEST_F(GuiJobTest, AWorkerErrorShowsOneBoxOnTheUiThreadAndStopsTheJob) {
    JobSettings job = Job(4, 4, 3);
    job.Url = m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}&fault=status&code=404";
    // All 16 tiles answer 404 and nothing is retried, so several of the three workers can fail
    // close together; still just one box may appear.
    job.Retries = 0;
    m_store.Store().Save(job);
    CVeskDlg dlg(&m_store.Store(), &m_services);
    dlg.show();
    Ctrl<QPushButton>(&dlg, 1002)->click();
    ASSERT_TRUE(PumpUntil([&] { return dlg.IsIdle(); }, std::chrono::seconds(30)));
    // This has to be an ASSERT, because the lines after it index the first message.
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    EXPECT_TRUE(m_services.m_messages[0].m_strCaption.startsWith("Error in socket "))
        << m_services.m_messages[0].m_strCaption.toStdString();
    EXPECT_EQ(m_services.m_messages[0].m_icon, CDialogServices::IconError);
    EXPECT_FALSE(m_services.m_bOffThread);
}

TEST_F(GuiJobTest, KeepGoingFinishesTheJobAndSummarisesTheFailedTilesInOneBox) {
    JobSettings job = Job(4, 4, 3);
    job.Retries = 1;
    job.Keepgoing = 1;
    m_server.SetFaultPlan([](const MapRequest& request) {
        MapFault fault;
        // The match is on plain text, which is enough on a 4 x 4 grid; with more rows, "x=1&y=2"
        // would also match y=20.
        if (request.m_strTarget.find("x=1&y=2") != std::string::npos ||
            request.m_strTarget.find("x=3&y=0") != std::string::npos) {
            fault.m_nKind = FAULT_STATUS;
            fault.m_nCode = 404;
        }
        return fault;
    });
    m_store.Store().Save(job);
    CVeskDlg dlg(&m_store.Store(), &m_services);
    dlg.show();
    Ctrl<QPushButton>(&dlg, 1002)->click();
    // Idle alone would not prove that the summary has been shown, so both are waited for.
    ASSERT_TRUE(PumpUntil([&] { return dlg.IsIdle() && !m_services.m_messages.empty(); },
                          std::chrono::seconds(30)));
    ASSERT_EQ(m_services.m_messages.size(), 1u);
    const QString text = m_services.m_messages[0].m_strText;
    EXPECT_EQ(m_services.m_messages[0].m_strCaption, "Map vesker");
    EXPECT_EQ(m_services.m_messages[0].m_icon, CDialogServices::IconExclamation);
    EXPECT_TRUE(text.startsWith("2 tiles failed.\n\nError downloading ")) << text.toStdString();
    // The count is per failed tile, not per attempt: two tiles give two, though a retry is
    // allowed.
    EXPECT_EQ(text.count("HTTP status code : 404"), 2);
    EXPECT_FALSE(m_services.m_bOffThread);
    // 4 x 4 tiles less the 2 that failed leaves 14.
    EXPECT_EQ(dlg.Dispatcher().Plan().m_nDone, 14);
    EXPECT_EQ(ReadFile(m_files.File("0000.png")), CMapServer::TilePng(0, 0, 0));
    // Tile x = 1, y = 2 is one of the failed ones, and it must leave no file under its final name.
    EXPECT_FALSE(Exists(m_files.File("0102.png")));
}

}  // namespace
