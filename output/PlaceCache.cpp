/*
 * Answers whether a place is present, and whether it is flagged, from bitmaps of square regions
 * that a caller's loader fills on demand. Look takes the lock, has Find return the region from
 * memory or load it, then tests one bit. The regions and the use clock are shared under that one
 * mutex.
 */
#include "output/PlaceCache.h"

#include <algorithm>

namespace {

constexpr std::int64_t REGION_SIDE = 512;
constexpr std::size_t MAX_REGIONS = 8;

}  // namespace

const CPlaceCache::Region* CPlaceCache::Find(std::int32_t zoom, std::int64_t column,
                                             std::int64_t row, const Loader& load) {
    // Below zoom 9 the whole level is smaller than a region: zoom 3 gives a side of 8.
    const std::int64_t side = std::min(REGION_SIDE, std::int64_t{1} << zoom);
    // Rounds down to the region's corner: column 1300 with side 512 gives 1024.
    const std::int64_t x0 = column / side * side;
    const std::int64_t y0 = row / side * side;
    for (Region& region : m_regions) {
        if (region.m_nZoom == zoom && region.m_nX0 == x0 && region.m_nY0 == y0) {
            region.m_nUsed = ++m_nClock;
            return &region;
        }
    }
    Region loaded;
    loaded.m_nZoom = zoom;
    loaded.m_nX0 = x0;
    loaded.m_nY0 = y0;
    loaded.m_nSide = side;
    loaded.m_bits.assign(static_cast<std::size_t>((side * side + 63) / 64), 0);
    // The bounds are inclusive. The loader runs with the mutex held, so other lookups wait for it,
    // and it must not call Look or Clear on this cache.
    const bool read = load(zoom, x0, x0 + side - 1, y0, y0 + side - 1,
                           [&](std::int64_t placeColumn, std::int64_t placeRow, bool flagged) {
                               const std::int64_t dx = placeColumn - x0;
                               const std::int64_t dy = placeRow - y0;
                               if (dx < 0 || dx >= side || dy < 0 || dy >= side) {
                                   return;
                               }
                               // Row by row: dx 276, dy 5 and side 512 give cell 2836, which is
                               // bit 20 of word 44.
                               const auto cell = static_cast<std::uint64_t>(dy * side + dx);
                               loaded.m_bits[cell / 64] |= std::uint64_t{1} << (cell % 64);
                               if (flagged) {
                                   // The second bitmap is allocated only at the first flagged
                                   // place; empty means none.
                                   if (loaded.m_flags.empty()) {
                                       loaded.m_flags.assign(loaded.m_bits.size(), 0);
                                   }
                                   loaded.m_flags[cell / 64] |= std::uint64_t{1} << (cell % 64);
                               }
                           });
    // A failed load is not kept: Look reports false, and the next lookup there tries again.
    if (!read) {
        return nullptr;
    }
    loaded.m_nUsed = ++m_nClock;
    if (m_regions.size() < MAX_REGIONS) {
        m_regions.push_back(std::move(loaded));
        return &m_regions.back();
    }
    // When full, the region with the lowest clock value, the least recently used, is replaced.
    Region& oldest =
        *std::min_element(m_regions.begin(), m_regions.end(),
                          [](const Region& a, const Region& b) { return a.m_nUsed < b.m_nUsed; });
    oldest = std::move(loaded);
    return &oldest;
}

bool CPlaceCache::Look(std::int32_t zoom, std::int64_t column, std::int64_t row,
                       const Loader& load, bool& flagged) {
    std::lock_guard<std::mutex> guard(m_mutex);
    flagged = false;
    const Region* region = Find(zoom, column, row, load);
    if (region == nullptr) {
        return false;
    }
    const auto cell = static_cast<std::uint64_t>((row - region->m_nY0) * region->m_nSide +
                                                 (column - region->m_nX0));
    flagged = !region->m_flags.empty() && ((region->m_flags[cell / 64] >> (cell % 64)) & 1) != 0;
    return (region->m_bits[cell / 64] >> (cell % 64)) & 1;
}

// The next Look at any place calls its loader again.
void CPlaceCache::Clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_regions.clear();
}
