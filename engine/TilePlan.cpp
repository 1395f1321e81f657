#include "engine/TilePlan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "engine/JobSettings.h"

int CTileRandom::Next() {
    m_nState = m_nState * 214013u + 2531011u;
    return static_cast<int>((m_nState >> 16) & 0x7FFF);
}

namespace {

// The number of tiles on one axis. Computed in 64 bits: the difference of two 32-bit ends
// and the quotient by -1 may not fit 32 bits. The result is clamped into 32 bits, which keeps
// every out-of-range count out of range.
std::int32_t AxisCount(std::int32_t first, std::int32_t last, std::int32_t step) {
    const std::int64_t count = (std::int64_t{last} - first) / step + 1;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        count, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::string CTilePlan::ValidateAndSize(const JobSettings& settings) {
    if (settings.Stepx == 0 || settings.Stepy == 0) {
        return "Step can't be zero";
    }
    // The cursor belongs to the old size; starting it over is always safe.
    m_nCursor = 0;
    m_nTilesX = AxisCount(settings.X1, settings.X2, settings.Stepx);
    m_nTilesY = AxisCount(settings.Y1, settings.Y2, settings.Stepy);
    if (m_nTilesX < 1 || m_nTilesY < 1) {
        return "Range error";
    }
    if (m_nTilesX > TILE_GRID_SIZE || m_nTilesY > TILE_GRID_SIZE) {
        return "Number of tiles too high";
    }
    return "";
}

void CTilePlan::Clear() {
    m_grid.fill(TILE_FREE);
    m_nDone = 0;
    m_nCursor = 0;
}

bool CTilePlan::FindFreeTile(bool random, CTileRandom& rng, std::int32_t& x, std::int32_t& y) {
    if (m_nTilesX < 1 || m_nTilesY < 1 || m_nTilesX > TILE_GRID_SIZE ||
        m_nTilesY > TILE_GRID_SIZE) {
        return false;
    }
    // The first free cell in row order. Cells leave TILE_FREE only until the next Clear, so
    // every cell before the cursor stays taken and the cursor never has to move back.
    const std::int32_t count = m_nTilesX * m_nTilesY;
    while (m_nCursor < count &&
           CellState(m_nCursor % m_nTilesX, m_nCursor / m_nTilesX) != TILE_FREE) {
        ++m_nCursor;
    }
    if (m_nCursor >= count) {
        return false;
    }
    if (!random) {
        x = m_nCursor % m_nTilesX;
        y = m_nCursor / m_nTilesX;
        return true;
    }
    // Draw until a free cell is hit. This always ends: the pair (column, row) is drawn from
    // two consecutive generator states, and for any first state the second one's value moves
    // in steps of at most 7 as the first state's low bits vary, while every row covers at
    // least 64 values; so every cell is reachable.
    for (;;) {
        const std::int32_t drawnX = rng.Next() * m_nTilesX / 32768;
        const std::int32_t drawnY = rng.Next() * m_nTilesY / 32768;
        if (CellState(drawnX, drawnY) == TILE_FREE) {
            x = drawnX;
            y = drawnY;
            return true;
        }
    }
}

bool FileExists(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    // A directory opens for reading here but is no tile file.
    struct stat info {};
    const bool regular = fstat(fileno(file), &info) == 0 && !S_ISDIR(info.st_mode);
    std::fclose(file);
    return regular;
}
