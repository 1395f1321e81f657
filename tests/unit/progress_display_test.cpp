// The progress model: bars, status texts and the tile-map picture.

#include "engine/ProgressDisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "engine/TilePlan.h"

namespace {

// Sets the size directly instead of deriving it from job settings, so a test can choose any grid.
// The size has to be there before Clear, and tests write their cells after it.
std::unique_ptr<CTilePlan> MakePlan(int tilesX, int tilesY) {
    auto plan = std::make_unique<CTilePlan>();
    plan->m_nTilesX = tilesX;
    plan->m_nTilesY = tilesY;
    plan->Clear();
    return plan;
}

// Pixels lie row by row from the top: on a picture 9 wide, pixel (4, 2) is number 2 * 9 + 4 = 22.
// The position is not checked.
std::uint32_t Pixel(const MapPicture& map, int x, int y) {
    return map.m_pixels[static_cast<std::size_t>(y * map.m_nWidth + x)];
}

// Gives a copy that later updates leave alone, so a test can compare an earlier state with a later
// one.
CProgressDisplay::Snapshot Snap(const CProgressDisplay& display) {
    CProgressDisplay::Snapshot snapshot;
    display.CopyTo(snapshot);
    return snapshot;
}

TEST(ProgressDisplay, EveryWorkerHasARowOfItsOwn) {
    CProgressDisplay display;
    for (int i = 0; i < CProgressDisplay::MAX_ROWS; ++i) {
        ASSERT_NE(display.StatusRow(i), nullptr);
        ASSERT_NE(display.ProgressRow(i), nullptr);
        EXPECT_EQ(display.StatusRow(i)->Text(), "Idle");
    }
    EXPECT_NE(display.StatusRow(0), display.StatusRow(31));
    // Rows run from 0 to 31. A number outside gives nullptr, which SetState and UpdateProgress
    // accept, so a worker without a row needs no special case.
    EXPECT_EQ(display.StatusRow(32), nullptr);
    EXPECT_EQ(display.ProgressRow(32), nullptr);
    EXPECT_EQ(display.StatusRow(-1), nullptr);
}

TEST(ProgressDisplay, CellGeometryLeavesALineOfBackgroundLeftAndTop) {
    // 9 x 6 pixels, 3 x 2 tiles: columns start at 1, 4, 7 and end before 3, 6, 9; rows start
    // at 1, 4 and end before 3, 6.
    CProgressDisplay display;
    display.SetupMap(9, 6);
    auto plan = MakePlan(3, 2);
    *plan->Cell(0, 0) = TILE_BUSY;
    *plan->Cell(1, 1) = TILE_DONE;
    *plan->Cell(2, 0) = TILE_PAGE_DONE;
    *plan->Cell(2, 1) = 7;  // no colour: not drawn
    // No cell was reported through CellChanged: the first update draws the whole plan. The byte
    // counts are 0 because only the picture matters here.
    display.UpdateProgress(display.ProgressRow(0), 0, 0, *plan);

    const auto map = Snap(display).m_map;
    ASSERT_EQ(map.m_nWidth, 9);
    ASSERT_EQ(map.m_nHeight, 6);
    // Going over all 54 pixels also checks the lines between the cells and the cells that must
    // stay background.
    for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 9; ++x) {
            std::uint32_t expected = MAP_BACKGROUND;
            if (x >= 1 && x < 3 && y >= 1 && y < 3) {
                expected = MAP_BUSY;
            } else if (x >= 4 && x < 6 && y >= 4 && y < 6) {
                expected = MAP_DONE;
            } else if (x >= 7 && x < 9 && y >= 1 && y < 3) {
                expected = MAP_PAGE_DONE;
            }
            EXPECT_EQ(Pixel(map, x, y), expected) << "pixel " << x << "," << y;
        }
    }
}

TEST(ProgressDisplay, OneTileFillsThePictureButItsLeftAndTopLine) {
    CProgressDisplay display;
    display.SetupMap(10, 8);
    auto plan = MakePlan(1, 1);
    *plan->Cell(0, 0) = TILE_DONE;
    display.UpdateProgress(display.ProgressRow(0), 0, 0, *plan);
    const auto map = Snap(display).m_map;
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 10; ++x) {
            EXPECT_EQ(Pixel(map, x, y), x == 0 || y == 0 ? MAP_BACKGROUND : MAP_DONE);
        }
    }
}

// Where cells would be thinner than two pixels, every pixel shows the mean of the tiles that
// fall on it: tile j of n lies on pixel j * width / n.
TEST(ProgressDisplay, MoreTilesThanPixelsShowTheMeanOfTheirTiles) {
    // The shapes cover tiles as wide as a pixel (10 x 1), rows as high as one (1 x 8), many tiles
    // to a pixel both ways (512 x 512), an uneven division (11 x 3) and exactly two tiles to a
    // pixel's width (20 x 4).
    struct Case {
        int m_nTilesX;
        int m_nTilesY;
    } cases[] = {{10, 1}, {1, 8}, {512, 512}, {11, 3}, {20, 4}};
    for (const Case& c : cases) {
        CProgressDisplay display;
        display.SetupMap(10, 8);
        auto plan = MakePlan(c.m_nTilesX, c.m_nTilesY);
        // Every third tile done, the others busy.
        for (int x = 0; x < c.m_nTilesX; ++x) {
            for (int y = 0; y < c.m_nTilesY; ++y) {
                *plan->Cell(x, y) = (x + y) % 3 == 0 ? TILE_DONE : TILE_BUSY;
            }
        }
        display.UpdateProgress(display.ProgressRow(0), 0, 0, *plan);
        const auto map = Snap(display).m_map;
        for (int py = 0; py < 8; ++py) {
            for (int px = 0; px < 10; ++px) {
                int red = 0, blue = 0, tiles = 0;
                for (int x = 0; x < c.m_nTilesX; ++x) {
                    for (int y = 0; y < c.m_nTilesY; ++y) {
                        // A tile covers the pixels from j * width / n up to (j + 1) * width / n,
                        // and at least the first of them.
                        const int left = x * 10 / c.m_nTilesX;
                        // Without the lower bound a thin tile could cover nothing: of 11 tiles on
                        // 10 pixels, tile 0 runs from 0 to 10 / 11 = 0. Raised to 1, it shares
                        // pixel 0 with tile 1.
                        const int right = std::max((x + 1) * 10 / c.m_nTilesX, left + 1);
                        const int top = y * 8 / c.m_nTilesY;
                        const int bottom = std::max((y + 1) * 8 / c.m_nTilesY, top + 1);
                        if (px < left || px >= right || py < top || py >= bottom) {
                            continue;
                        }
                        ++tiles;
                        (*plan->Cell(x, y) == TILE_DONE ? blue : red) += 1;
                    }
                }
                // The means below divide by this count, so a pixel that no tile reaches has to end
                // the test first.
                ASSERT_GT(tiles, 0);
                // Busy tiles add 255 of red, done ones 128 of blue, and half the count is added to
                // round to nearest. With 20 x 4 tiles, pixel (0, 0) has one of each: (255 + 1) / 2
                // = 128 and (128 + 1) / 2 = 64, hence 0xFF800040.
                const std::uint32_t expected =
                    0xFF000000u |
                    static_cast<std::uint32_t>((255 * red + tiles / 2) / tiles) << 16 |
                    static_cast<std::uint32_t>((128 * blue + tiles / 2) / tiles);
                ASSERT_EQ(Pixel(map, px, py), expected)
                    << c.m_nTilesX << " x " << c.m_nTilesY << " at " << px << "," << py;
            }
        }
    }
}

TEST(ProgressDisplay, BarPositions) {
    // Positions are whole percents, rounded down: 8191 of 8192 bytes is 99.98 and shows 99, so 100
    // appears when everything is there. 2000000000 * 100 does not fit in 32 bits and needs a wider
    // type. The first four numbers go in, the last two are the expected positions.
    struct Case {
        std::int32_t m_nDoneBytes;
        std::int32_t m_nTotalBytes;
        std::int32_t m_nTilesDone;
        int m_nTiles;
        int m_nBar;
        int m_nOverall;
    } cases[] = {
        {0, 0, 0, 10, 0, 0},
        {1234, 0, 5, 10, 0, 50},  // no length: the bar stays at 0, the overall bar moves
        {5, 10, 3, 10, 50, 30},
        {8191, 8192, 1, 3, 99, 33},
        {2000000000, 2147483647, 262143, 262144, 93, 99},  // no overflow in done * 100
        {262144, 262144, 262144, 262144, 100, 100},
        {300, 100, 0, 1, 100, 0},  // a bar never leaves its range
    };
    for (const Case& c : cases) {
        CProgressDisplay display;
        // Builds a grid with the wanted number of tiles, at most 512 in a row: 10 tiles become 10
        // x 1, 262144 become 512 x 512.
        const int tilesX = c.m_nTiles >= 512 ? 512 : c.m_nTiles;
        auto plan = MakePlan(tilesX, c.m_nTiles / tilesX);
        plan->m_nDone = c.m_nTilesDone;
        display.UpdateProgress(display.ProgressRow(2), c.m_nDoneBytes, c.m_nTotalBytes, *plan);
        const auto snapshot = Snap(display);
        EXPECT_EQ(snapshot.m_bars[2], c.m_nBar) << c.m_nDoneBytes << "/" << c.m_nTotalBytes;
        EXPECT_EQ(snapshot.m_nOverall, c.m_nOverall) << c.m_nTilesDone << " of " << c.m_nTiles;
        // The update went to row 2, so the bar of another row must not move.
        EXPECT_EQ(snapshot.m_bars[0], 0);
    }
}

// A worker without a row of its own still finishes tiles: the overall bar follows them.
TEST(ProgressDisplay, WithoutABarTheOverallBarStillFollowsTheFinishedTiles) {
    CProgressDisplay display;
    display.SetupMap(20, 20);
    auto plan = MakePlan(2, 2);
    display.UpdateProgress(display.ProgressRow(1), 50, 100, *plan);
    *plan->Cell(1, 1) = TILE_DONE;
    plan->m_nDone = 1;
    // CellChanged comes after the plan's cell has its new state. The update below then draws the
    // cell, although it has no row to move.
    display.CellChanged(1, 1);
    display.UpdateProgress(nullptr, 100, 100, *plan);
    const auto snapshot = Snap(display);
    // The worker without a bar reported 100 of 100, but row 1 keeps its 50. The overall bar is at
    // 1 of 4 tiles, and pixel (15, 15) lies in cell (1, 1), which begins behind pixel 10 both
    // ways.
    EXPECT_EQ(snapshot.m_bars[1], 50);
    EXPECT_EQ(snapshot.m_nOverall, 25);
    EXPECT_EQ(Pixel(snapshot.m_map, 15, 15), MAP_DONE);
}

TEST(ProgressDisplay, SameStateChangesTheRowOnce) {
    CProgressDisplay display;
    int calls = 0;
    display.m_onChanged = [&] { ++calls; };
    const std::uint64_t before = display.Version();
    // Of these three calls only the first changes anything. The second repeats state and detail,
    // the third has no row, and neither may raise the version or call m_onChanged, so listeners do
    // not redraw for nothing.
    display.SetState(display.StatusRow(3), WorkerState::Downloading, 0);
    display.SetState(display.StatusRow(3), WorkerState::Downloading, 0);
    display.SetState(nullptr, WorkerState::Downloading, 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(display.Version(), before + 1);
    EXPECT_EQ(Snap(display).m_status[3], "Downloading ..");
    display.SetState(display.StatusRow(3), WorkerState::Done, 0);
    EXPECT_EQ(calls, 2);
    // Another wait is another text.
    display.SetState(display.StatusRow(3), WorkerState::WaitingServer, 5);
    display.SetState(display.StatusRow(3), WorkerState::WaitingServer, 5);
    display.SetState(display.StatusRow(3), WorkerState::WaitingServer, 6);
    // Two calls from before plus one each for the waits of 5 and 6 seconds; the repeated 5 adds
    // none. The detail counts as part of the state because the text shows it.
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(Snap(display).m_status[3], "Server busy: waiting 6 s ..");
}

TEST(ProgressDisplay, ChangeNotificationRunsWithoutTheLockAfterTheChange) {
    CProgressDisplay display;
    display.SetupMap(8, 8);
    auto plan = MakePlan(2, 2);
    std::vector<std::uint64_t> seen;
    // Copying takes the display's lock: this would never return if the lock were held.
    display.m_onChanged = [&] { seen.push_back(Snap(display).m_nVersion); };
    display.SetState(display.StatusRow(0), WorkerState::Sending, 0);
    display.UpdateProgress(display.ProgressRow(0), 1, 2, *plan);
    // One call for each change. The second sees a higher version than the first and the same one
    // as the display has at the end, so the version is raised before the callback runs.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_LT(seen[0], seen[1]);
    EXPECT_EQ(seen[1], display.Version());
}

TEST(ProgressDisplay, MapKeepsThePreviousJobUntilTheFirstUpdateOfTheNext) {
    CProgressDisplay display;
    display.SetupMap(16, 16);
    auto plan = MakePlan(2, 2);
    *plan->Cell(0, 0) = TILE_DONE;
    display.UpdateProgress(display.ProgressRow(0), 0, 0, *plan);
    const auto previous = Snap(display).m_map.m_pixels;
    ASSERT_EQ(Pixel(Snap(display).m_map, 4, 4), MAP_DONE);

    // The plan is given a new shape while the picture still shows the old one. A cell reported in
    // between, such as column 3 of 4, does not fit the old 2 x 2 grid and must not be drawn into
    // it.
    display.JobStarted();
    plan->m_nTilesX = 4;
    plan->m_nTilesY = 1;
    plan->Clear();
    *plan->Cell(3, 0) = TILE_BUSY;
    display.CellChanged(3, 0);
    EXPECT_EQ(Snap(display).m_map.m_pixels, previous);

    display.UpdateProgress(display.ProgressRow(0), 0, 10, *plan);
    MapPicture expected{16, 16, std::vector<std::uint32_t>(256)};
    // DrawFull needs no display and paints a picture from the plan alone, which makes it the
    // measure for what the display arrives at step by step.
    CProgressDisplay::DrawFull(expected, *plan);
    EXPECT_EQ(Snap(display).m_map.m_pixels, expected.m_pixels);
    // With four columns on 16 pixels the second cell starts at 1 * 16 / 4 = 4, and its first line
    // stays background. In the 2 x 2 grid the same pixel was inside the first cell.
    EXPECT_EQ(Pixel(expected, 4, 4), MAP_BACKGROUND);
}

// Drawing only the reported cells must give the picture that drawing everything gives,
// after every update, whatever the order of changes and the size of the plan; where the cells
// are two pixels or more that is the classic state-colour drawing.
TEST(ProgressDisplay, DrawingChangedCellsEqualsAFullRedraw) {
    // A fixed seed gives the same changes in each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    // The shapes include cells of exactly two pixels (53 * 2 = 106, 48 * 2 = 96), grids that are
    // too fine in one direction only (200 x 7 and 3 x 9), and grids too fine in both.
    struct Shape {
        int m_nWidth;
        int m_nHeight;
        int m_nTilesX;
        int m_nTilesY;
    } shapes[] = {{106, 96, 15, 10},   {106, 96, 1, 1},    {106, 96, 200, 7}, {7, 5, 3, 9},
                  {106, 96, 512, 512}, {33, 250, 64, 512}, {106, 96, 53, 48}};
    for (const Shape& shape : shapes) {
        CProgressDisplay display;
        display.SetupMap(shape.m_nWidth, shape.m_nHeight);
        auto plan = MakePlan(shape.m_nTilesX, shape.m_nTilesY);
        // Both directions need two pixels per tile. If either falls short, pixels show means,
        // which DrawFull's state colours do not match, so the second comparison is left out.
        const bool cells =
            shape.m_nWidth >= 2 * shape.m_nTilesX && shape.m_nHeight >= 2 * shape.m_nTilesY;
        MapPicture classic{
            shape.m_nWidth, shape.m_nHeight,
            std::vector<std::uint32_t>(static_cast<std::size_t>(shape.m_nWidth * shape.m_nHeight))};
        std::uniform_int_distribution<int> column(0, shape.m_nTilesX - 1);
        std::uniform_int_distribution<int> row(0, shape.m_nTilesY - 1);
        std::uniform_int_distribution<int> state(0, 5);
        std::uniform_int_distribution<int> burst(0, 6);
        display.JobStarted();
        for (int update = 0; update < 300; ++update) {
            // A burst may be empty, may hit one cell twice and may set a cell to the state it
            // already has; the result must be right in each case.
            for (int n = burst(random); n > 0; --n) {
                const int x = column(random);
                const int y = row(random);
                *plan->Cell(x, y) = static_cast<std::uint8_t>(state(random));
                display.CellChanged(x, y);
            }
            // Every third update comes without a row, since drawing the reported cells must not
            // depend on having one.
            display.UpdateProgress(update % 3 == 0 ? nullptr : display.ProgressRow(0), update, 300,
                                   *plan);
            // The reference picture starts from nothing for every update, so an error left over
            // from earlier drawing cannot be in both pictures. Size and grid are set before the
            // cells are stored, and DrawAll comes last.
            CTilePicture whole;
            whole.Setup(shape.m_nWidth, shape.m_nHeight);
            whole.Reset(shape.m_nTilesX, shape.m_nTilesY);
            for (int x = 0; x < shape.m_nTilesX; ++x) {
                for (int y = 0; y < shape.m_nTilesY; ++y) {
                    whole.StoreCell(x, y, plan->CellState(x, y), MARK_NONE);
                }
            }
            whole.DrawAll();
            const auto snapshot = Snap(display);
            ASSERT_EQ(snapshot.m_map.m_pixels, whole.Picture().m_pixels)
                << shape.m_nTilesX << " x " << shape.m_nTilesY << " on " << shape.m_nWidth << " x "
                << shape.m_nHeight << ", update " << update;
            if (cells) {
                CProgressDisplay::DrawFull(classic, *plan);
                ASSERT_EQ(snapshot.m_map.m_pixels, classic.m_pixels) << "update " << update;
            }
        }
    }
}

TEST(ProgressDisplay, ResizingThePictureRedrawsEveryCell) {
    CProgressDisplay display;
    display.SetupMap(10, 10);
    auto plan = MakePlan(2, 2);
    *plan->Cell(1, 0) = TILE_DONE;
    display.UpdateProgress(display.ProgressRow(0), 0, 0, *plan);
    // A new size leaves nothing of the old drawing to build on. No cell is reported as changed, so
    // the next update has to draw all of them by itself.
    display.SetupMap(30, 20);
    display.UpdateProgress(display.ProgressRow(0), 0, 0, *plan);
    MapPicture expected{30, 20, std::vector<std::uint32_t>(600)};
    CProgressDisplay::DrawFull(expected, *plan);
    EXPECT_EQ(Snap(display).m_map.m_pixels, expected.m_pixels);
    // Cell (1, 0) covers columns 30 / 2 + 1 = 16 to 29 and rows 1 to 9, so this pixel shows that
    // the expected picture is not just background.
    EXPECT_EQ(Pixel(expected, 20, 5), MAP_DONE);
}

}  // namespace

namespace {

// Every state's text as the rows have always shown it, and what it sums up to.
TEST(ProgressDisplay, StatesShowTheirTextsAndSayWhatTheWorkerDoes) {
    const struct {
        WorkerState m_nState;
        std::int32_t m_nDetail;
        const char* m_szText;
        WorkerActivity m_nActivity;
    } cases[] = {
        {WorkerState::Idle, 0, "Idle", ACTIVITY_IDLE},
        {WorkerState::Connecting, 0, "Connecting to server ..", ACTIVITY_CONNECTING},
        {WorkerState::Sending, 0, "Sending request ..", ACTIVITY_DOWNLOADING},
        {WorkerState::Downloading, 0, "Downloading ..", ACTIVITY_DOWNLOADING},
        {WorkerState::WaitingServer, 12, "Server busy: waiting 12 s ..", ACTIVITY_WAITING},
        {WorkerState::WaitingServer, 0, "Server busy: waiting 0 s ..", ACTIVITY_WAITING},
        {WorkerState::WaitingServer, 2147483647, "Server busy: waiting 2147483647 s ..",
         ACTIVITY_WAITING},
        {WorkerState::WaitingSlot, 0, "Waiting for a request slot ..", ACTIVITY_WAITING},
        {WorkerState::Stopping, 0, "Stopping process ..", ACTIVITY_STOPPING},
        {WorkerState::Done, 0, "Done.", ACTIVITY_FINISHED},
        {WorkerState::Error, 0, "Error.", ACTIVITY_FINISHED},
        {WorkerState::Aborted, 0, "Aborted.", ACTIVITY_FINISHED},
    };
    CProgressDisplay display;
    // The second form of WorkerStateText writes into a string the caller keeps. Starting with a
    // longer text shows that it is replaced and no tail remains.
    std::string reused = "a text longer than any state's text, whose capacity is kept";
    for (const auto& c : cases) {
        EXPECT_EQ(WorkerStateText(c.m_nState, c.m_nDetail), c.m_szText);
        WorkerStateText(c.m_nState, c.m_nDetail, reused);
        EXPECT_EQ(reused, c.m_szText);
        EXPECT_EQ(ActivityOf(c.m_nState), c.m_nActivity) << c.m_szText;
        // The same state goes to two rows, as the text is read back from row 2 and the activity
        // from row 20.
        display.SetState(display.StatusRow(2), c.m_nState, c.m_nDetail);
        display.SetState(display.StatusRow(20), c.m_nState, c.m_nDetail);
        const auto snapshot = Snap(display);
        EXPECT_EQ(snapshot.m_status[2], c.m_szText);
        EXPECT_EQ(snapshot.m_activity[20], c.m_nActivity) << c.m_szText;
    }
}

// Bytes count every body byte reported, across tiles, attempts and workers.
TEST(ProgressDisplay, FiguresFollowThePlanAndTheReportedBytes) {
    CProgressDisplay display;
    auto plan = MakePlan(4, 3);
    CProgressBar* a = display.ProgressRow(0);
    CProgressBar* b = display.ProgressRow(17);
    // Each row counts what its figure grew by: row 0 adds 100 and 200, row 17 adds 50. A figure
    // below the last one is a fresh start and counts in full, so row 17 then adds 20 and 50.
    // Together that is 420; the 0 for the finished tile takes nothing away.
    display.UpdateProgress(a, 0, 1, *plan);
    display.UpdateProgress(a, 100, 300, *plan);
    display.UpdateProgress(b, 50, 0, *plan);
    display.UpdateProgress(a, 300, 300, *plan);
    plan->m_nDone = 1;
    display.UpdateProgress(a, 0, 0, *plan);   // the tile is done
    display.UpdateProgress(b, 20, 0, *plan);  // a new attempt from the start
    display.UpdateProgress(b, 70, 0, *plan);
    const ProgressFigures figures = Snap(display).m_figures;
    EXPECT_EQ(figures.m_nBytes, 300 + 50 + 70);
    EXPECT_EQ(figures.m_nDone, 1);
    EXPECT_EQ(figures.m_nTotal, 12);
    EXPECT_EQ(figures.m_nFailed, 0);
    EXPECT_EQ(figures.m_nMissing, 0);

    display.JobStarted();
    // The count is back at 0 as soon as the job starts, before any update of the new job.
    EXPECT_EQ(Snap(display).m_figures.m_nBytes, 0);
    display.UpdateProgress(b, 10, 0, *plan);
    EXPECT_EQ(Snap(display).m_figures.m_nBytes, 10);
}

TEST(ProgressDisplay, FailedAndMissingTilesAreCountedAndMarkedApartFromBusyOnes) {
    CProgressDisplay display;
    display.SetupMap(30, 10);
    auto plan = MakePlan(3, 1);
    for (int x = 0; x < 3; ++x) {
        *plan->Cell(x, 0) = TILE_BUSY;
    }
    display.UpdateProgress(nullptr, 0, 0, *plan);
    // Failure is kept by the display, next to the plan: the cells themselves stay TILE_BUSY
    // throughout. The cells are reported as well, because the mark reaches the picture with the
    // next update.
    display.TileFailed(0, 0);
    display.TileMissing(2, 0);
    display.TileFailed(0, 0);  // once only
    display.CellChanged(0, 0);
    display.CellChanged(2, 0);
    display.UpdateProgress(nullptr, 0, 0, *plan);
    auto snapshot = Snap(display);
    EXPECT_EQ(snapshot.m_figures.m_nFailed, 1);
    EXPECT_EQ(snapshot.m_figures.m_nMissing, 1);
    // Off the failed cell's cross, and on it.
    EXPECT_EQ(Pixel(snapshot.m_map, 3, 5), MAP_FAILED);
    // The cells are 10 pixels wide, so (5, 5) is at the middle of the first, where the cross runs,
    // and (3, 5) is beside it. Pixels 15 and 25 lie in the second and third cell.
    EXPECT_EQ(Pixel(snapshot.m_map, 5, 5), MAP_FAILED_CROSS);
    EXPECT_EQ(Pixel(snapshot.m_map, 15, 5), MAP_BUSY);
    EXPECT_EQ(Pixel(snapshot.m_map, 25, 5), MAP_MISSING);
    // If two of these colours were equal, the pixel checks above could not tell the states apart.
    EXPECT_NE(MAP_FAILED, MAP_BUSY);
    EXPECT_NE(MAP_MISSING, MAP_BUSY);
    EXPECT_NE(MAP_MISSING, MAP_FREE);

    // A full redraw keeps the marks; the next job has none.
    display.SetupMap(30, 10);
    display.UpdateProgress(nullptr, 0, 0, *plan);
    EXPECT_EQ(Pixel(Snap(display).m_map, 3, 5), MAP_FAILED);
    display.JobStarted();
    display.UpdateProgress(nullptr, 0, 0, *plan);
    snapshot = Snap(display);
    // The plan has not changed, so without its mark the cell shows the busy colour again.
    EXPECT_EQ(Pixel(snapshot.m_map, 3, 5), MAP_BUSY);
    EXPECT_EQ(snapshot.m_figures.m_nFailed, 0);
}

TEST(ProgressDisplay, ANewJobClearsTheRowsThatAreNotShownOnly) {
    CProgressDisplay display;
    display.SetState(display.StatusRow(0), WorkerState::Done, 0);
    display.SetState(display.StatusRow(9), WorkerState::Done, 0);
    display.JobStarted();
    const auto snapshot = Snap(display);
    // Row 0 keeps its last text until its worker reports anew, while row 9 goes back to idle, both
    // in the snapshot's activity and in the row's own text. Otherwise a worker that the new job
    // does not use would still count as finished.
    EXPECT_EQ(snapshot.m_status[0], "Done.");
    EXPECT_EQ(snapshot.m_activity[9], ACTIVITY_IDLE);
    EXPECT_EQ(display.StatusRow(9)->Text(), "Idle");
}

}  // namespace
