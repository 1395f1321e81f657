/*
 * Collects what the workers report and turns it into bars, figures and a tile map that another
 * thread can copy. Reports of changed, failed or missing tiles only leave notes (m_dirty,
 * m_marks); the next UpdateProgress reads the plan and draws them, so a cell's change needs an
 * update after it to show. JobStarted sets m_bNewPlan and raises m_nJob: until the first update
 * the picture still holds the old plan, and tile images that carry another job number are refused.
 * m_lock guards the state, and the change callback runs after it is released.
 */
#include "engine/ProgressDisplay.h"

#include <algorithm>
#include <array>

#include "engine/TilePlan.h"

namespace {

// More pending cells than the grid holds means a full redraw is cheaper than the list.
constexpr std::size_t MAX_DIRTY_CELLS = static_cast<std::size_t>(TILE_GRID_SIZE) * TILE_GRID_SIZE;

// Indexed by a tile's state, so the order has to follow the numeric order of the states up to
// TILE_DONE.
constexpr std::uint32_t STATE_COLOURS[] = {MAP_FREE, MAP_BUSY, MAP_PAGE_DONE, MAP_DONE};

// The finished tiles waiting for a front end to read their images.
constexpr std::size_t FEED_CAPACITY = 4096;

// A progress bar's range is 0..100; positions outside it show as its ends.
int ClampPercent(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, 0, 100));
}

// Fills the half-open area from left, top up to but without right, bottom, clipped to the picture:
// left 2 and right 6 colour columns 2 to 5. A picture whose pixel list is shorter than width times
// height is left alone, since the row iterators would run past its end.
void FillRect(MapPicture& map, std::int64_t left, std::int64_t top, std::int64_t right,
              std::int64_t bottom, std::uint32_t colour) {
    if (map.m_nWidth <= 0 || map.m_nHeight <= 0 ||
        map.m_pixels.size() <
            static_cast<std::size_t>(map.m_nWidth) * static_cast<std::size_t>(map.m_nHeight)) {
        return;
    }
    left = std::max<std::int64_t>(left, 0);
    top = std::max<std::int64_t>(top, 0);
    right = std::min<std::int64_t>(right, map.m_nWidth);
    bottom = std::min<std::int64_t>(bottom, map.m_nHeight);
    if (left >= right || top >= bottom) {
        return;
    }
    for (std::int64_t row = top; row < bottom; ++row) {
        auto begin = map.m_pixels.begin() + static_cast<std::ptrdiff_t>(row * map.m_nWidth);
        std::fill(begin + static_cast<std::ptrdiff_t>(left),
                  begin + static_cast<std::ptrdiff_t>(right), colour);
    }
}

}  // namespace

// The pointer goes into a fixed array, so it stays valid as long as the display does. An index
// outside 0 to MAX_ROWS - 1 gives null, which SetState accepts, as UpdateProgress does for a bar.
CStatusText* CProgressDisplay::StatusRow(int worker) {
    return worker >= 0 && worker < MAX_ROWS ? &m_status[static_cast<std::size_t>(worker)] : nullptr;
}

CProgressBar* CProgressDisplay::ProgressRow(int worker) {
    return worker >= 0 && worker < MAX_ROWS ? &m_bars[static_cast<std::size_t>(worker)] : nullptr;
}

void CProgressDisplay::SetupMap(int width, int height) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_picture.Setup(width, height);
        m_picture.Reset(0, 0);
        // The new picture holds no cells; the next update has to draw them all.
        m_bNewPlan = true;
        m_dirty.clear();
        ++m_nVersion;
    }
    // Called after the braces have released m_lock: a std::mutex cannot be taken twice by one
    // thread, so a callback that calls Version or CopyTo would otherwise hang.
    Changed();
}

void CProgressDisplay::SetState(CStatusText* row, WorkerState state, std::int32_t detail) {
    if (row == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A repeated state neither raises the version nor runs the callback, so a worker may
        // report the same thing in a loop without causing repaints.
        if (row->m_nState == state && row->m_nDetail == detail) {
            return;
        }
        row->m_nState = state;
        row->m_nDetail = detail;
        ++m_nVersion;
    }
    Changed();
}

// For a job of a single block, where the plan's own counts are the job's. Both sides are widened
// before they are multiplied, so that a large plan's tile count does not overflow a narrower type.
void CProgressDisplay::UpdateProgress(CProgressBar* bar, std::int32_t done, std::int32_t total,
                                      const CTilePlan& plan) {
    UpdateProgress(
        bar, done, total, plan, static_cast<std::uint64_t>(plan.m_nDone),
        static_cast<std::uint64_t>(plan.m_nTilesX) * static_cast<std::uint64_t>(plan.m_nTilesY));
}

// Works in three steps under one lock: the figures and the overall bar, then the worker's own bar,
// then the picture's cells. The version goes up once at the end, and only if a step changed
// something, so one call runs the callback at most once.
void CProgressDisplay::UpdateProgress(CProgressBar* bar, std::int32_t done, std::int32_t total,
                                      const CTilePlan& plan, std::uint64_t jobDone,
                                      std::uint64_t jobTotal) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The overall bar follows every finished tile, whichever worker finished it: a worker
        // without a row of its own may well finish the last one.
        const std::int64_t tiles = static_cast<std::int64_t>(jobTotal);
        const std::int64_t finished = static_cast<std::int64_t>(jobDone);
        if (m_figures.m_nDone != finished || m_figures.m_nTotal != tiles) {
            m_figures.m_nDone = finished;
            m_figures.m_nTotal = tiles;
            changed = true;
        }
        // Whole percent, rounded down: 2 of 3 tiles give 200 / 3 = 66, and 100 appears only once
        // finished has reached tiles. An empty job stays at 0 instead of dividing by zero.
        const int overall = tiles > 0 ? ClampPercent(finished * 100 / tiles) : 0;
        if (m_overall.m_nPos != overall) {
            m_overall.m_nPos = overall;
            changed = true;
        }
        if (bar != nullptr) {
            // A report below the last one is a new download (or a new attempt) from its start.
            const std::int64_t received = done >= bar->m_nBytes ? done - bar->m_nBytes : done;
            if (received > 0) {
                // With 300 bytes on record a report of 500 adds 200; a following report of 100 is
                // below 500 and adds its full 100.
                m_figures.m_nBytes += received;
                changed = true;
            }
            bar->m_nBytes = done;
            // A total of 0 leaves the bar at 0. `done` is widened first because done * 100 no
            // longer fits 32 bits from about 21 MB on.
            const int position =
                total != 0 ? ClampPercent(static_cast<std::int64_t>(done) * 100 / total) : 0;
            if (bar->m_nPos != position) {
                bar->m_nPos = position;
                changed = true;
            }
        }
        // A full pass covers the listed cells too, so the list is dropped with it. A new plan
        // takes precedence over a reload: it lays the picture out again, while a reload only
        // updates the cells in place.
        if (m_bNewPlan || m_bReload) {
            DrawPlan(plan, m_bNewPlan);
            m_bNewPlan = m_bReload = false;
            m_dirty.clear();
            changed = true;
        } else if (!m_dirty.empty()) {
            const bool inGrid =
                plan.m_nTilesX <= TILE_GRID_SIZE && plan.m_nTilesY <= TILE_GRID_SIZE;
            for (const std::int32_t cell : m_dirty) {
                const std::int32_t x = cell / TILE_GRID_SIZE;
                const std::int32_t y = cell % TILE_GRID_SIZE;
                // The list may name cells beyond this plan's sides, and the same cell several
                // times. State and mark are read now, not when the change was reported, so a
                // duplicate just sets the same values again.
                if (inGrid && x < plan.m_nTilesX && y < plan.m_nTilesY) {
                    m_picture.SetCell(x, y, plan.CellState(x, y), MarkOf(x, y));
                }
            }
            m_dirty.clear();
            changed = true;
        }
        if (changed) {
            ++m_nVersion;
        }
    }
    if (changed) {
        Changed();
    }
}

// Only notes the cell; version and callback wait for the next UpdateProgress. Nothing is noted
// while a full pass is pending, as that pass reads the cell anyway, and a list that has become
// full is replaced by such a pass.
void CProgressDisplay::CellChanged(std::int32_t x, std::int32_t y) {
    if (x < 0 || y < 0 || x >= TILE_GRID_SIZE || y >= TILE_GRID_SIZE) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_bNewPlan || m_bReload) {
        return;
    }
    if (m_dirty.size() >= MAX_DIRTY_CELLS) {
        m_bReload = true;
        m_dirty.clear();
        return;
    }
    // One number for each cell: x = 2, y = 3 becomes 2 * TILE_GRID_SIZE + 3, which UpdateProgress
    // splits again by division and remainder. This needs y below TILE_GRID_SIZE, or two cells
    // would share a number.
    m_dirty.push_back(x * TILE_GRID_SIZE + y);
}

// The job number goes up for a next block too, because the same x, y then means another tile: an
// image still on its way for the old block fails the comparison in TileRect and SetTileImage. The
// callback is left to the first UpdateProgress, which finds m_bNewPlan set and so always counts as
// a change.
void CProgressDisplay::JobStarted(bool nextBlock) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bNewPlan = true;
    m_bReload = false;
    m_dirty.clear();
    ++m_nJob;
    // Only the count goes back; the slots keep their strings, whose capacity TileFinished uses
    // again.
    m_nFeedCount = 0;
    m_nDropped = 0;
    // The next block of one job keeps the job's bytes, failed and missing tiles; its marks
    // belong to the old block's cells.
    const ProgressFigures kept = m_figures;
    m_figures = ProgressFigures{};
    if (nextBlock) {
        // The job's progress goes on from where the last block left it.
        m_figures.m_nDone = kept.m_nDone;
        m_figures.m_nTotal = kept.m_nTotal;
        m_figures.m_nBytes = kept.m_nBytes;
        m_figures.m_nFailed = kept.m_nFailed;
        m_figures.m_nMissing = kept.m_nMissing;
    }
    m_marks.clear();
    for (std::size_t i = 0; i < MAX_ROWS; ++i) {
        // Cleared for the shown rows as well, so that the new job's first report counts in full
        // and is not taken for the rest of an old download.
        m_bars[i].m_nBytes = 0;
        // The shown rows keep the last job's texts until their workers report.
        if (i >= static_cast<std::size_t>(ROWS)) {
            m_status[i] = CStatusText{};
            m_bars[i].m_nPos = 0;
        }
    }
    ++m_nVersion;
}

void CProgressDisplay::TileFailed(std::int32_t x, std::int32_t y) {
    Mark(x, y, MARK_FAILED);
}

void CProgressDisplay::TileMissing(std::int32_t x, std::int32_t y) {
    Mark(x, y, MARK_MISSING);
}

// Called with m_lock held and with x and y already checked against the grid.
std::uint8_t CProgressDisplay::MarkOf(std::int32_t x, std::int32_t y) const {
    if (m_marks.empty()) {
        return MARK_NONE;
    }
    return m_marks[static_cast<std::size_t>(x) * TILE_GRID_SIZE + static_cast<std::size_t>(y)];
}

// A plan without tiles, or with a side longer than TILE_GRID_SIZE, gets a picture with no cells,
// so TileRect refuses its tiles. For a new plan the cells are stored first and one DrawAll
// follows; a reload goes through SetCell for each cell instead.
void CProgressDisplay::DrawPlan(const CTilePlan& plan, bool newPlan) {
    const bool inGrid = plan.m_nTilesX > 0 && plan.m_nTilesY > 0 &&
                        plan.m_nTilesX <= TILE_GRID_SIZE && plan.m_nTilesY <= TILE_GRID_SIZE;
    if (newPlan) {
        m_picture.Reset(inGrid ? plan.m_nTilesX : 0, inGrid ? plan.m_nTilesY : 0);
    }
    if (!inGrid) {
        return;
    }
    for (std::int32_t x = 0; x < plan.m_nTilesX; ++x) {
        for (std::int32_t y = 0; y < plan.m_nTilesY; ++y) {
            if (newPlan) {
                m_picture.StoreCell(x, y, plan.CellState(x, y), MarkOf(x, y));
            } else {
                m_picture.SetCell(x, y, plan.CellState(x, y), MarkOf(x, y));
            }
        }
    }
    if (newPlan) {
        m_picture.DrawAll();
    }
}

// Keeps a cell in at most one of the two counts: a tile marked failed and later missing lowers
// m_nFailed by 1 and raises m_nMissing by 1, and the same mark twice counts once. The table is
// filled at the first mark, so a job without failed or missing tiles needs none.
void CProgressDisplay::Mark(std::int32_t x, std::int32_t y, std::uint8_t mark) {
    if (x < 0 || y < 0 || x >= TILE_GRID_SIZE || y >= TILE_GRID_SIZE) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_marks.empty()) {
        m_marks.assign(static_cast<std::size_t>(TILE_GRID_SIZE) * TILE_GRID_SIZE, MARK_NONE);
    }
    std::uint8_t& cell =
        m_marks[static_cast<std::size_t>(x) * TILE_GRID_SIZE + static_cast<std::size_t>(y)];
    if (cell == mark) {
        return;
    }
    if (cell != MARK_NONE) {
        (cell == MARK_FAILED ? m_figures.m_nFailed : m_figures.m_nMissing) -= 1;
    }
    cell = mark;
    (mark == MARK_FAILED ? m_figures.m_nFailed : m_figures.m_nMissing) += 1;
    ++m_nVersion;
}

// One lock around the whole copy makes texts, figures, picture and version belong to the same
// moment. A snapshot used again keeps its pixel buffer, as assign allocates only when the picture
// has outgrown its capacity.
void CProgressDisplay::CopyTo(Snapshot& snapshot) const {
    std::lock_guard<std::mutex> lock(m_lock);
    for (std::size_t i = 0; i < ROWS; ++i) {
        WorkerStateText(m_status[i].m_nState, m_status[i].m_nDetail, snapshot.m_status[i]);
        snapshot.m_bars[i] = m_bars[i].m_nPos;
    }
    for (std::size_t i = 0; i < MAX_ROWS; ++i) {
        snapshot.m_activity[i] = ActivityOf(m_status[i].m_nState);
    }
    snapshot.m_nOverall = m_overall.m_nPos;
    snapshot.m_figures = m_figures;
    const MapPicture& map = m_picture.Picture();
    snapshot.m_map.m_nWidth = map.m_nWidth;
    snapshot.m_map.m_nHeight = map.m_nHeight;
    snapshot.m_map.m_pixels.assign(map.m_pixels.begin(), map.m_pixels.end());
    snapshot.m_nVersion = m_nVersion;
}

void CProgressDisplay::CopyFigures(ProgressFigures& figures,
                                   std::array<WorkerActivity, MAX_ROWS>& activity) const {
    std::lock_guard<std::mutex> lock(m_lock);
    figures = m_figures;
    for (std::size_t i = 0; i < MAX_ROWS; ++i) {
        activity[i] = ActivityOf(m_status[i].m_nState);
    }
}

// Equal to a snapshot's version when a new copy would bring nothing new. CellChanged and
// TileFinished do not raise it, since they touch nothing that a snapshot holds.
std::uint64_t CProgressDisplay::Version() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nVersion;
}

void CProgressDisplay::DrawFull(MapPicture& map, const CTilePlan& plan) {
    std::fill(map.m_pixels.begin(), map.m_pixels.end(), MAP_BACKGROUND);
    if (plan.m_nTilesX <= 0 || plan.m_nTilesY <= 0 || plan.m_nTilesX > TILE_GRID_SIZE ||
        plan.m_nTilesY > TILE_GRID_SIZE) {
        return;
    }
    // The same cells as FillCell draws, with the edges of every column and row computed once,
    // so that rows and columns too thin to show anything are passed over.
    std::array<std::int64_t, TILE_GRID_SIZE> left{};
    std::array<std::int64_t, TILE_GRID_SIZE> right{};
    const std::int64_t w = map.m_nWidth;
    const std::int64_t h = map.m_nHeight;
    for (std::int32_t x = 0; x < plan.m_nTilesX; ++x) {
        // The pixel at w * x / tiles stays background as a grid line, hence the + 1. With w = 100
        // and 3 tiles the columns fill pixels 1 to 32, 34 to 65 and 67 to 99; with w = 4 and 4
        // tiles left equals right and nothing is drawn.
        left[static_cast<std::size_t>(x)] = w * x / plan.m_nTilesX + 1;
        right[static_cast<std::size_t>(x)] = w * (x + 1) / plan.m_nTilesX;
    }
    for (std::int32_t y = 0; y < plan.m_nTilesY; ++y) {
        const std::int64_t top = h * y / plan.m_nTilesY + 1;
        const std::int64_t bottom = h * (y + 1) / plan.m_nTilesY;
        if (top >= bottom) {
            continue;
        }
        for (std::int32_t x = 0; x < plan.m_nTilesX; ++x) {
            const std::size_t column = static_cast<std::size_t>(x);
            const std::uint8_t state = plan.CellState(x, y);
            // The state is checked before it indexes STATE_COLOURS; a cell with a larger value
            // stays background.
            if (left[column] < right[column] && state <= TILE_DONE) {
                FillRect(map, left[column], top, right[column], bottom, STATE_COLOURS[state]);
            }
        }
    }
}

// Turning the feed on allocates all its slots at once, so TileFinished never has to grow the list.
// Turning it off keeps the slots and whatever is queued in them.
void CProgressDisplay::EnableFinishedTiles(bool on) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bFeed = on;
    if (on && m_feed.empty()) {
        m_feed.resize(FEED_CAPACITY);
    }
}

void CProgressDisplay::TileFinished(std::int32_t x, std::int32_t y, const TileKey& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_bFeed) {
        return;
    }
    if (m_nFeedCount >= m_feed.size()) {
        ++m_nDropped;
        return;
    }
    FinishedTile& tile = m_feed[m_nFeedCount++];
    tile.m_nX = x;
    tile.m_nY = y;
    tile.m_key.m_nZoom = key.m_nZoom;
    tile.m_key.m_nColumn = key.m_nColumn;
    tile.m_key.m_nRow = key.m_nRow;
    // Into the capacity the slot already has.
    tile.m_key.m_strName.assign(key.m_strName);
}

// Entries from `count` on are leftovers of earlier rounds and must not be read as finished tiles.
// The job number is read under the same lock as the swap, and JobStarted empties the queue, so the
// tiles and the number returned belong together.
std::uint64_t CProgressDisplay::TakeFinished(std::vector<FinishedTile>& tiles, std::size_t& count) {
    // The caller's list becomes the next one to fill, its strings' capacity with it, so that
    // neither side allocates and the lock is held for a swap only.
    if (tiles.size() != FEED_CAPACITY) {
        tiles.resize(FEED_CAPACITY);
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // Not so while the feed has never been turned on: m_feed has no slots yet, and the caller
    // keeps its own list with a count of 0.
    if (m_feed.size() == FEED_CAPACITY) {
        tiles.swap(m_feed);
        count = m_nFeedCount;
    } else {
        count = 0;
    }
    m_nFeedCount = 0;
    return m_nJob;
}

std::uint64_t CProgressDisplay::DroppedFinished() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nDropped;
}

std::uint64_t CProgressDisplay::Job() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nJob;
}

bool CProgressDisplay::TileRect(std::uint64_t job, std::int32_t x, std::int32_t y,
                                PictureRect& rect, bool& meanMode) const {
    std::lock_guard<std::mutex> lock(m_lock);
    // The job number alone is not enough: after JobStarted it is already the new one, while the
    // picture still has the last plan's cells until m_bNewPlan is cleared.
    if (job != m_nJob || m_bNewPlan || x < 0 || y < 0 || x >= m_picture.TilesX() ||
        y >= m_picture.TilesY()) {
        return false;
    }
    rect = m_picture.CellRect(x, y);
    meanMode = m_picture.MeanMode();
    return true;
}

bool CProgressDisplay::PictureLayout(std::uint64_t job, int& tilesX, int& tilesY, int& width,
                                     int& height, bool& meanMode) const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (job != m_nJob || m_bNewPlan) {
        return false;
    }
    tilesX = m_picture.TilesX();
    tilesY = m_picture.TilesY();
    width = m_picture.Picture().m_nWidth;
    height = m_picture.Picture().m_nHeight;
    meanMode = m_picture.MeanMode();
    return true;
}

// `pixels` must hold width * height values; they are copied, so the caller's buffer is only read.
// The job is compared after the slow part and under the lock, because a new job may start in the
// meantime; the image is then discarded with false.
bool CProgressDisplay::SetTileImage(std::uint64_t job, std::int32_t x, std::int32_t y,
                                    const std::uint32_t* pixels, int width, int height) {
    if (pixels == nullptr || width <= 0 || height <= 0) {
        return false;
    }
    // The per-pixel work outside the lock, which the workers take inside the host lock.
    std::vector<std::uint32_t> opaque(
        pixels, pixels + static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    CTilePicture::Opaque(opaque.data(), opaque.size());
    const std::uint32_t mean = CTilePicture::Mean(opaque.data(), opaque.size());
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (job != m_nJob || m_bNewPlan ||
            !m_picture.SetOpaqueImage(x, y, opaque.data(), width, height, mean)) {
            return false;
        }
        ++m_nVersion;
    }
    Changed();
    return true;
}

// Cell x, y lands at y * tilesX + x, row by row, unlike m_marks, which runs column by column. The
// state takes the low four bits: state 3 with mark 1 gives 3 | 16 = 19. Before a job's first
// update the list comes back empty, though with the new job's number.
std::uint64_t CProgressDisplay::CopyCells(std::vector<std::uint8_t>& cells, int& tilesX,
                                          int& tilesY) const {
    std::lock_guard<std::mutex> lock(m_lock);
    // Until the first update of a job the picture still holds the last job's plan.
    tilesX = m_bNewPlan ? 0 : m_picture.TilesX();
    tilesY = m_bNewPlan ? 0 : m_picture.TilesY();
    cells.resize(static_cast<std::size_t>(tilesX) * static_cast<std::size_t>(tilesY));
    std::size_t i = 0;
    for (int y = 0; y < tilesY; ++y) {
        for (int x = 0; x < tilesX; ++x) {
            cells[i++] =
                static_cast<std::uint8_t>(m_picture.State(x, y) | m_picture.Mark(x, y) << 4);
        }
    }
    return m_nJob;
}

// On false, state and mark are left as the caller passed them.
bool CProgressDisplay::CellAt(int px, int py, int& x, int& y, std::uint8_t& state,
                              std::uint8_t& mark) const {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_picture.CellAt(px, py, x, y)) {
        return false;
    }
    state = m_picture.State(x, y);
    mark = m_picture.Mark(x, y);
    return true;
}

// Must be called with m_lock released. m_onChanged is read without a lock, so it has to be set
// before other threads start to report.
void CProgressDisplay::Changed() {
    if (m_onChanged) {
        m_onChanged();
    }
}
