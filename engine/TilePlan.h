#pragma once
// The tile plan: the job's two ranges as a rectangle of tiles, the state of every tile, and
// the choice of the next tile to hand out.

#include <array>
#include <cstdint>
#include <string>

struct JobSettings;

enum : std::uint8_t {
    TILE_FREE = 0,
    TILE_BUSY = 1,
    TILE_PAGE_DONE = 2,
    TILE_DONE = 3,
    TILE_MISSING = 4,  // the server said there is no tile here; no file, not an error
    // A cell of the block that another shard of the job takes: never handed out, not counted.
    TILE_OUTSIDE = 7,
};

inline constexpr int TILE_GRID_SIZE = 512;

// Column index first: the cell of column x, row y is at x * 512 + y.
using TileGrid = std::array<std::uint8_t, TILE_GRID_SIZE * TILE_GRID_SIZE>;

// The per-thread state of the random tile order; every worker starts from 1.
struct CTileRandom {
    std::uint32_t m_nState = 1;
    // Next value 0..32767.
    int Next();
};

class CTilePlan {
public:
    // Checks the ranges and sizes the plan. Returns "" on success, else the message to show:
    // "Step can't be zero", "Range error" or "Number of tiles too high".
    std::string ValidateAndSize(const JobSettings& settings);

    // Every cell free, nothing done.
    void Clear();

    // The next free tile in row order, or (with `random`) a free tile drawn with `rng`.
    // False when no tile is free. Cells only ever leave TILE_FREE during a job, so a cursor
    // over row order replaces the full scan without changing which tile is found.
    bool FindFreeTile(bool random, CTileRandom& rng, std::int32_t& x, std::int32_t& y);

    std::uint8_t* Cell(std::int32_t x, std::int32_t y) { return &m_grid[x * TILE_GRID_SIZE + y]; }
    std::uint8_t CellState(std::int32_t x, std::int32_t y) const {
        return m_grid[x * TILE_GRID_SIZE + y];
    }
    std::int32_t TileCount() const { return m_nTilesX * m_nTilesY; }

    std::int32_t m_nTilesX = 0;
    std::int32_t m_nTilesY = 0;
    TileGrid m_grid{};
    std::int32_t m_nDone = 0;

private:
    std::int32_t m_nCursor = 0;  // row-order index (y * m_nTilesX + x) before which no cell is free
};

// True when the file can be opened for reading.
bool FileExists(const std::string& path);
