#pragma once
// The model behind the progress group: a status row and a bar for every worker (a front end
// shows five), the overall bar, the job's figures and the tile-map picture. Workers change it
// inside the host lock; a front end copies it from its own thread, and may hand it the
// images of finished tiles. It has its own short lock (taken after the host lock, never
// before).

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/TilePicture.h"
#include "engine/TileStore.h"
#include "engine/WorkerState.h"

class CTilePlan;

// A worker's status row: its state, shown as the state's text.
class CStatusText {
public:
    std::string Text() const { return WorkerStateText(m_nState, m_nDetail); }

    WorkerState m_nState = WorkerState::Idle;
    std::int32_t m_nDetail = 0;
};

class CProgressBar {
public:
    int m_nPos = 0;             // 0..100
    std::int64_t m_nBytes = 0;  // the bytes of its current download reported so far
};

// The figures of the job so far.
struct ProgressFigures {
    std::int64_t m_nDone = 0;     // finished tiles, skipped ones included
    std::int64_t m_nTotal = 0;    // tiles of the plan
    std::int64_t m_nFailed = 0;   // tiles that failed while the job went on
    std::int64_t m_nMissing = 0;  // tiles the server has not got ("no tile here")
    std::int64_t m_nBytes = 0;    // body bytes received, every attempt counted
};

class CProgressDisplay {
public:
    // Rows shown with a text and a bar of their own; the model keeps one for every worker.
    static constexpr int ROWS = 5;
    static constexpr int MAX_ROWS = 32;

    struct Snapshot {
        std::array<std::string, ROWS> m_status;
        std::array<int, ROWS> m_bars{};
        // What every worker of the job does, the shown ones included.
        std::array<WorkerActivity, MAX_ROWS> m_activity{};
        int m_nOverall = 0;
        ProgressFigures m_figures;
        MapPicture m_map;
        std::uint64_t m_nVersion = 0;  // grows with every change
    };

    // The status text and bar of a worker's row, for indices 0 to MAX_ROWS - 1; a front end
    // shows the first ROWS of them.
    CStatusText* StatusRow(int worker);
    CProgressBar* ProgressRow(int worker);

    // Sizes the picture (the map button's area less 2 pixels on each side) and fills it
    // with the background.
    void SetupMap(int width, int height);

    // A worker's row shows `state` (with its detail) from now on; nothing happens for a null
    // row or the state it shows already.
    void SetState(CStatusText* row, WorkerState state, std::int32_t detail);
    // Sets the overall bar from the plan's finished tiles and `bar` (untouched when null),
    // then brings the picture up to date with the plan.
    void UpdateProgress(CProgressBar* bar, std::int32_t done, std::int32_t total,
                        const CTilePlan& plan);
    // The same where the plan is one block of a job: the overall bar and the figures follow
    // the whole job's finished tiles (`jobDone` of `jobTotal`), so that they never go back
    // when the next block starts.
    void UpdateProgress(CProgressBar* bar, std::int32_t done, std::int32_t total,
                        const CTilePlan& plan, std::uint64_t jobDone, std::uint64_t jobTotal);
    // A cell changed its state; it is drawn at the next UpdateProgress, exactly as a full
    // redraw at that moment would draw it.
    void CellChanged(std::int32_t x, std::int32_t y);
    // A new job: the next UpdateProgress draws the whole picture; the figures start again,
    // and the rows beyond the shown ones are idle until their workers report.
    void JobStarted(bool nextBlock = false);
    // A tile failed while the job went on, or the server has no tile there: counted, and the
    // cell gets its own mark. The caller reports the cell's change as usual (CellChanged).
    void TileFailed(std::int32_t x, std::int32_t y);
    void TileMissing(std::int32_t x, std::int32_t y);

    // Copies everything; cheap enough for once per frame.
    void CopyTo(Snapshot& snapshot) const;
    // Copies the figures and what every worker does, without the picture.
    void CopyFigures(ProgressFigures& figures,
                     std::array<WorkerActivity, MAX_ROWS>& activity) const;
    std::uint64_t Version() const;

    // Called after every change, on the changing thread, with no lock held by the display.
    // Must not block (a front end schedules a repaint).
    std::function<void()> m_onChanged;

    // The cells' state colours as the classic map draws them from the plan, without marks or
    // images. Public so that tests can compare the picture with it.
    static void DrawFull(MapPicture& map, const CTilePlan& plan);

    // --- The images of finished tiles, for a front end that shows them ---------------------

    // A tile that is in the job's store, by the key the store has it under.
    struct FinishedTile {
        std::int32_t m_nX = 0;
        std::int32_t m_nY = 0;
        TileKey m_key;
    };
    // Off by default: only a front end that reads the tiles' images wants the list.
    void EnableFinishedTiles(bool on);
    // The dispatcher reports every tile that is in the store (downloaded or skipped). Kept in
    // a bounded queue without allocating once it is warm; when the queue is full the tile is
    // dropped and keeps its state colour.
    void TileFinished(std::int32_t x, std::int32_t y, const TileKey& key);
    // Takes the queued tiles: the first `count` of `tiles` (which is swapped with the queue);
    // returns the job they belong to (it grows with every job).
    std::uint64_t TakeFinished(std::vector<FinishedTile>& tiles, std::size_t& count);
    std::uint64_t DroppedFinished() const;
    std::uint64_t Job() const;
    // Where a tile's image goes in the picture (its size is what SetTileImage wants) and
    // whether the picture shows only means. False when the job has moved on or the tile is
    // not in the plan.
    bool TileRect(std::uint64_t job, std::int32_t x, std::int32_t y, PictureRect& rect,
                  bool& meanMode) const;
    // The picture's plan and size, and whether it shows only means; false until the job's
    // first update has laid the picture out. A tile's first pixel is at
    // (width * x / tilesX, height * y / tilesY).
    bool PictureLayout(std::uint64_t job, int& tilesX, int& tilesY, int& width, int& height,
                       bool& meanMode) const;
    // A tile's own image (0xAARRGGBB pixels), from any thread; ignored once `job` is over.
    bool SetTileImage(std::uint64_t job, std::int32_t x, std::int32_t y,
                      const std::uint32_t* pixels, int width, int height);
    // Every cell's state and mark (state | mark << 4, row by row) as the picture has them.
    std::uint64_t CopyCells(std::vector<std::uint8_t>& cells, int& tilesX, int& tilesY) const;
    // The cell under a picture pixel, with its state and mark.
    bool CellAt(int px, int py, int& x, int& y, std::uint8_t& state, std::uint8_t& mark) const;

private:
    void Changed();
    void Mark(std::int32_t x, std::int32_t y, std::uint8_t mark);
    std::uint8_t MarkOf(std::int32_t x, std::int32_t y) const;
    // Brings the picture's cells up to date with the plan (display lock held).
    void DrawPlan(const CTilePlan& plan, bool newPlan);

    mutable std::mutex m_lock;
    std::array<CStatusText, MAX_ROWS> m_status;
    std::array<CProgressBar, MAX_ROWS> m_bars;
    CProgressBar m_overall;
    ProgressFigures m_figures;
    CTilePicture m_picture;
    std::vector<std::int32_t> m_dirty;  // x * TILE_GRID_SIZE + y of cells to draw
    std::vector<std::uint8_t> m_marks;  // x * TILE_GRID_SIZE + y; empty while none is marked
    bool m_bNewPlan = true;             // the next update starts the picture afresh from the plan
    bool m_bReload = false;             // too many changes to list: compare every cell
    std::uint64_t m_nVersion = 0;
    std::uint64_t m_nJob = 0;

    bool m_bFeed = false;
    std::vector<FinishedTile> m_feed;  // FEED_CAPACITY slots, the first m_nFeedCount in use
    std::size_t m_nFeedCount = 0;
    std::uint64_t m_nDropped = 0;
};
