// The tile map shows the map: a job against the loopback map server, whose tiles are each one
// colour chosen by position, and the pixels of the dialog's map and of the preview compared
// with those colours; the state colours and marks of tiles that are not in; the cell tips.

#include <QHelpEvent>
#include <QLabel>
#include <QPushButton>
#include <QToolTip>
#include <thread>

#include "app/PreviewDlg.h"
#include "app/TileDecoder.h"
#include "app/TileMapWidget.h"
#include "app/VeskDlg.h"
#include "engine/TileJob.h"
#include "engine/WorkerHost.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/ScriptedWorker.h"
#include "tools/mapserver/MapServer.h"

using namespace vesktest;

namespace {

std::uint32_t Rgb(const QImage& image, int x, int y) {
    return image.pixel(x, y) | 0xFF000000u;
}

// Cell (j, i) of a map of `columns` x `rows` on a picture of w x h, as the classic map lays
// it out: [w * j / columns, w * (j + 1) / columns) and likewise down.
QRect Cell(const QImage& picture, int columns, int rows, int j, int i) {
    const int w = picture.width();
    const int h = picture.height();
    return QRect(QPoint(w * j / columns, h * i / rows),
                 QPoint(w * (j + 1) / columns - 1, h * (i + 1) / rows - 1));
}

class TileMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        GuiApp();
        ASSERT_TRUE(m_server.Start());
    }
    JobSettings Job(int columns, int rows, int sockets, const std::string& extra = "&solid=1") {
        JobSettings s;
        s.Method = 0;
        s.Url = m_server.BaseUrl() + "/directory/mapscript.cgi?x={x}&y={y}" + extra;
        s.Path = m_files.Path();
        s.Filemask = "{tilex}_{tiley}.png";
        s.X1 = 10;
        s.X2 = 10 + columns - 1;
        s.Y1 = 20;
        s.Y2 = 20 + rows - 1;
        s.Maxsockets = sockets;
        s.Skipexist = 0;
        s.Retries = 1;
        s.Timeout_c = s.Timeout_r = s.Timeout_s = 5000;
        return s;
    }
    // Runs the job and waits until every image is read and on screen.
    void Run(CVeskDlg& dlg) {
        dlg.show();
        Ctrl<QPushButton>(&dlg, 1002)->click();
        ASSERT_TRUE(PumpUntil([&] { return dlg.IsIdle(); }, std::chrono::seconds(60)));
        ASSERT_TRUE(PumpUntil([&] { return dlg.Decoder().IsIdle(); }, std::chrono::seconds(60)));
        // The last image's repaint.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
            QThread::msleep(20);
        }
        dlg.RefreshDisplay();
        ASSERT_TRUE(m_services.m_messages.empty())
            << m_services.m_messages.front().m_strText.toStdString();
    }

    CMapServer m_server;
    TempDir m_files;
    CTempStore m_store;
    CFakeServices m_services;
};

TEST_F(TileMapTest, EveryTileIsDrawnFromItsOwnImage) {
    constexpr int COLUMNS = 6;
    constexpr int ROWS = 4;
    m_store.Store().Save(Job(COLUMNS, ROWS, 3));
    CVeskDlg dlg(&m_store.Store(), &m_services);
    Run(dlg);
    const QImage& map = dlg.TileMap()->Picture();
    ASSERT_FALSE(map.isNull());
    for (int i = 0; i < ROWS; ++i) {
        for (int j = 0; j < COLUMNS; ++j) {
            const std::uint32_t colour = CMapServer::TileColour(10 + j, 20 + i);
            const QRect cell = Cell(map, COLUMNS, ROWS, j, i);
            // The whole cell, the line at its left and top included.
            for (const QPoint p : {cell.center(), cell.topLeft(), cell.bottomRight(),
                                   QPoint(cell.left(), cell.bottom())}) {
                EXPECT_EQ(Rgb(map, p.x(), p.y()), colour)
                    << j << "," << i << " at " << p.x() << "," << p.y();
            }
        }
    }
}

// A block wider than the map has pixels: each pixel is the mean of the tiles on it.
TEST_F(TileMapTest, WhereTilesAreSmallerThanPixelsEachPixelIsTheirMean) {
    constexpr int COLUMNS = 300;
    constexpr int ROWS = 2;
    m_store.Store().Save(Job(COLUMNS, ROWS, 8));
    CVeskDlg dlg(&m_store.Store(), &m_services);
    Run(dlg);
    const QImage& map = dlg.TileMap()->Picture();
    const int w = map.width();
    const int h = map.height();
    ASSERT_LT(w, COLUMNS);
    int checked = 0;
    for (int py = 0; py < h; py += h / 4) {
        const int row = py * ROWS / h;
        for (int px = 0; px < w; ++px) {
            // Tile j lies on the pixels from w * j / n on, and at least on that one.
            std::uint64_t sum[3] = {0, 0, 0};
            std::uint64_t tiles = 0;
            for (int j = 0; j < COLUMNS; ++j) {
                const int left = w * j / COLUMNS;
                const int right = std::max(w * (j + 1) / COLUMNS, left + 1);
                if (px >= left && px < right) {
                    const std::uint32_t c = CMapServer::TileColour(10 + j, 20 + row);
                    sum[0] += c >> 16 & 0xFF;
                    sum[1] += c >> 8 & 0xFF;
                    sum[2] += c & 0xFF;
                    ++tiles;
                }
            }
            ASSERT_GT(tiles, 0u);
            std::uint32_t expected = 0xFF000000u;
            for (int c = 0; c < 3; ++c) {
                expected |= static_cast<std::uint32_t>((sum[c] + tiles / 2) / tiles)
                            << (16 - 8 * c);
            }
            ASSERT_EQ(Rgb(map, px, py), expected) << px << "," << py;
            ++checked;
        }
    }
    EXPECT_GT(checked, w);
}

// A body that is no picture (here an HTML page stored as the tile) keeps the done colour.
TEST_F(TileMapTest, ATileThatIsNoImageKeepsItsColour) {
    m_server.SetFaultPlan([](const MapRequest& request) {
        MapFault fault;
        if (request.m_strTarget.find("x=11&") != std::string::npos) {
            fault.m_nKind = FAULT_HTML;
        }
        return fault;
    });
    m_store.Store().Save(Job(2, 1, 1));
    CVeskDlg dlg(&m_store.Store(), &m_services);
    Run(dlg);
    const QImage& map = dlg.TileMap()->Picture();
    EXPECT_EQ(Rgb(map, Cell(map, 2, 1, 0, 0).center().x(), map.height() / 2),
              CMapServer::TileColour(10, 20));
    EXPECT_EQ(Rgb(map, Cell(map, 2, 1, 1, 0).center().x(), map.height() / 2), MAP_DONE);
}

// Free, busy, failed and missing tiles, and a done one whose file is not there: five tiles in
// a row, each left in its state by a scripted worker.
TEST_F(TileMapTest, TilesThatAreNotInShowTheirStatesAndMarks) {
    CVeskDlg* dialog = nullptr;
    CScriptedFactory factory([&dialog](CScriptedWorker& worker) {
        CWorkerHost& host = worker.Host();
        CTileJob& job = worker.Job();
        if (host.NextJob(job) == NEXTJOB_READY) {
            host.JobDone(job);  // tile 0: done, but no file to read
        }
        if (host.NextJob(job) == NEXTJOB_READY) {
            host.TileFailed(job, "Error downloading\n\nHTTP status code : 500");  // tile 1
        }
        if (host.NextJob(job) == NEXTJOB_READY) {
            // Tile 2: the server has none there.
            dialog->Display().TileMissing(job.m_nTileX, job.m_nTileY);
            dialog->Display().CellChanged(job.m_nTileX, job.m_nTileY);
            host.SetProgress(job, 0, 0);
        }
        if (host.NextJob(job) == NEXTJOB_READY) {
            host.SetProgress(job, 10, 100);  // tile 3: busy until the job is stopped
            for (int i = 0; i < 20000 && !worker.StopRequested(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    JobSettings job = Job(5, 1, 1);
    job.Keepgoing = 1;
    m_store.Store().Save(job);
    CVeskDlg dlg(&m_store.Store(), &m_services, &factory);
    dialog = &dlg;
    dlg.show();
    Ctrl<QPushButton>(&dlg, 1002)->click();
    std::uint32_t expected[] = {MAP_DONE, MAP_FAILED, MAP_MISSING, MAP_BUSY, MAP_FREE};
    auto shown = [&] {
        dlg.RefreshDisplay();
        const QImage& map = dlg.TileMap()->Picture();
        for (int j = 0; j < 5; ++j) {
            const QRect cell = Cell(map, 5, 1, j, 0);
            // A quarter across and half way down: off the failed cell's cross.
            if (Rgb(map, cell.left() + cell.width() / 4, cell.center().y()) != expected[j]) {
                return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(PumpUntil(shown, std::chrono::seconds(10)));
    // The cross marks the failed tile apart from a busy one even for colour-blind eyes.
    const QImage& map = dlg.TileMap()->Picture();
    const QRect failed = Cell(map, 5, 1, 1, 0);
    EXPECT_EQ(Rgb(map, failed.left() + 1, failed.top() + 1), MAP_FAILED_CROSS);
    dlg.OnAbort();
    ASSERT_TRUE(PumpUntil([&] { return dlg.IsIdle(); }));
    // The stop cut the busy tile off: it is not stored, so it is not shown in flight any more;
    // the failed and missing ones keep their marks.
    expected[3] = MAP_FREE;
    EXPECT_TRUE(PumpUntil(shown, std::chrono::seconds(10)));
}

TEST_F(TileMapTest, RestingOnACellTellsItsNumbersFileAndState) {
    m_store.Store().Save(Job(4, 3, 2));
    CVeskDlg dlg(&m_store.Store(), &m_services);
    CTileMapWidget* widget = dlg.TileMap();
    // No job yet: no cell, no tip; never the borrowed tip of the advanced dialog's button.
    EXPECT_EQ(widget->CellTipAt(widget->rect().center()), "");
    Run(dlg);
    const QImage& map = widget->Picture();
    const QPoint inCell =
        Cell(map, 4, 3, 2, 1).center() + QPoint(CTileMapWidget::BORDER, CTileMapWidget::BORDER);
    EXPECT_EQ(widget->CellTipAt(inCell).toStdString(), "x 12, y 21\n02_01.png\ndone");
    EXPECT_EQ(widget->CellTipAt(QPoint(1, 1)), "");  // on the frame

    // The real event shows it.
    dlg.Settings().Tooltips = 1;
    dlg.ApplyToolTips();
    QHelpEvent help(QEvent::ToolTip, inCell, widget->mapToGlobal(inCell));
    QCoreApplication::sendEvent(widget, &help);
    EXPECT_EQ(QToolTip::text().toStdString(), "x 12, y 21\n02_01.png\ndone");
    QToolTip::hideText();
    // With tips switched off there is none.
    dlg.Settings().Tooltips = 0;
    dlg.ApplyToolTips();
    EXPECT_EQ(widget->CellTipAt(inCell), "");
}

TEST_F(TileMapTest, TheTipOfATileNotFetchedYetNamesTheFileItWillGet) {
    m_store.Store().Save(Job(4, 3, 1, "&solid=1&fault=stall&ms=1500"));
    CVeskDlg dlg(&m_store.Store(), &m_services);
    dlg.show();
    Ctrl<QPushButton>(&dlg, 1002)->click();
    CTileMapWidget* widget = dlg.TileMap();
    const QPoint last(widget->width() - 4, widget->height() - 4);
    EXPECT_TRUE(PumpUntil([&] { return !widget->CellTipAt(last).isEmpty(); }));
    EXPECT_EQ(widget->CellTipAt(last).toStdString(), "x 13, y 22\n03_02.png\nnot fetched yet");
    dlg.OnAbort();
    ASSERT_TRUE(PumpUntil([&] { return dlg.IsIdle(); }));
}

// The preview's picture is the map's, larger: opened before the job it follows it, opened
// after it shows the finished job.
TEST_F(TileMapTest, ThePreviewShowsTheSameTilesLargeAndZooms) {
    constexpr int COLUMNS = 5;
    constexpr int ROWS = 3;
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "opened before the job" : "opened after the job");
        m_store.Store().Save(Job(COLUMNS, ROWS, 3));
        CVeskDlg dlg(&m_store.Store(), &m_services);
        if (before) {
            Ctrl<QPushButton>(&dlg, 1082)->click();
        }
        Run(dlg);
        if (!before) {
            dlg.OnPreview();
        }
        CPreviewDlg* preview = dlg.Preview();
        ASSERT_NE(preview, nullptr);
        ASSERT_TRUE(preview->isVisible());
        auto allShown = [&] {
            preview->Refresh();
            const QImage picture = preview->Picture();
            if (picture.isNull()) {
                return false;
            }
            for (int i = 0; i < ROWS; ++i) {
                for (int j = 0; j < COLUMNS; ++j) {
                    const QPoint c = Cell(picture, COLUMNS, ROWS, j, i).center();
                    if (Rgb(picture, c.x(), c.y()) != CMapServer::TileColour(10 + j, 20 + i)) {
                        return false;
                    }
                }
            }
            return true;
        };
        EXPECT_TRUE(PumpUntil(allShown, std::chrono::seconds(20)));
        // Larger than the dialog's map, square cells.
        const QImage picture = preview->Picture();
        EXPECT_GT(picture.width(), dlg.TileMap()->Picture().width());
        EXPECT_EQ(picture.width() / COLUMNS, picture.height() / ROWS);

        const double fitted = preview->Zoom();
        preview->ZoomIn();
        EXPECT_DOUBLE_EQ(preview->Zoom(), fitted * 1.25);
        preview->ZoomOut();
        preview->ZoomOut();
        EXPECT_DOUBLE_EQ(preview->Zoom(), fitted / 1.25);
        preview->FitToWindow();
        EXPECT_DOUBLE_EQ(preview->Zoom(), fitted);
        preview->close();
        EXPECT_FALSE(preview->isVisible());
    }
}

// A job into an MBTiles file: the map and the preview read the tiles back from the file
// (while its writer still adds to it, and after), not from a folder; the file is left whole,
// with no journal of a reader beside it.
TEST_F(TileMapTest, AnMbtilesJobShowsItsTilesFromTheFile) {
    constexpr int SIDE = 4;  // zoom 2
    for (const bool before : {true, false}) {
        SCOPED_TRACE(before ? "preview opened before the job" : "preview opened after the job");
        TempDir files;
        // Slow tiles: most are shown while the job runs, before their batch is in the file.
        JobSettings job = Job(SIDE, SIDE, 2, "&solid=1&fault=stall&ms=40");
        job.Scheme = 1;
        job.Zoom1 = job.Zoom2 = 2;
        job.X1 = job.Y1 = 0;
        job.X2 = job.Y2 = SIDE - 1;
        job.Path = files.Path();
        job.Filemask = "{z}/{x}/{y}.png";
        job.Output = files.File("x.mbtiles");
        m_store.Store().Save(job);
        CVeskDlg dlg(&m_store.Store(), &m_services);
        if (before) {
            dlg.OnPreview();
        }
        Run(dlg);
        ASSERT_TRUE(Exists(job.Output));
        EXPECT_FALSE(Exists(files.File("2")));  // no tile went into a folder
        const QImage& map = dlg.TileMap()->Picture();
        ASSERT_FALSE(map.isNull());
        for (int i = 0; i < SIDE; ++i) {
            for (int j = 0; j < SIDE; ++j) {
                const QPoint c = Cell(map, SIDE, SIDE, j, i).center();
                EXPECT_EQ(Rgb(map, c.x(), c.y()), CMapServer::TileColour(j, i)) << j << "," << i;
            }
        }
        if (!before) {
            dlg.OnPreview();
        }
        CPreviewDlg* preview = dlg.Preview();
        ASSERT_NE(preview, nullptr);
        auto allShown = [&] {
            preview->Refresh();
            const QImage picture = preview->Picture();
            if (picture.isNull()) {
                return false;
            }
            for (int i = 0; i < SIDE; ++i) {
                for (int j = 0; j < SIDE; ++j) {
                    const QPoint c = Cell(picture, SIDE, SIDE, j, i).center();
                    if (Rgb(picture, c.x(), c.y()) != CMapServer::TileColour(j, i)) {
                        return false;
                    }
                }
            }
            return true;
        };
        EXPECT_TRUE(PumpUntil(allShown, std::chrono::seconds(20)));
        ASSERT_TRUE(PumpUntil([&] { return dlg.Decoder().IsIdle(); }, std::chrono::seconds(20)));
        // The writer turned the journal back to a plain one: no reader was left open on it.
        EXPECT_FALSE(Exists(job.Output + "-wal"));
        EXPECT_FALSE(Exists(job.Output + "-shm"));
        preview->close();
    }
}

}  // namespace
