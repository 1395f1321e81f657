#pragma once
// Skip-existing in a store of one file (MBTiles, GeoPackage): which places of a zoom level are
// stored, loaded for an aligned square of up to 512 x 512 tiles with one query the first time
// a tile of it is asked about, and kept for the few squares used last. A job asks about its
// tiles block by block, so a block costs one query, whatever its number of tiles.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "engine/TileSignature.h"
#include "engine/TileStore.h"

class CPlaceCache {
public:
    // Calls `add(column, row, flagged)` for every stored place of `zoom` in columns x0..x1 and
    // XYZ rows y0..y1, flagged where the loader marks it (a stored tile that is no image); false
    // when the store cannot tell (the tile is then fetched again, which is never wrong).
    using Add = std::function<void(std::int64_t column, std::int64_t row, bool flagged)>;
    using Loader = std::function<bool(std::int32_t zoom, std::int64_t x0, std::int64_t x1,
                                      std::int64_t y0, std::int64_t y1, const Add& add)>;

    // Whether the tile at `zoom`, `column`, XYZ `row` is stored. Any thread.
    bool Has(std::int32_t zoom, std::int64_t column, std::int64_t row, const Loader& load) {
        bool flagged = false;
        return Look(zoom, column, row, load, flagged);
    }
    // The same, and whether its place was flagged.
    bool Look(std::int32_t zoom, std::int64_t column, std::int64_t row, const Loader& load,
              bool& flagged);
    // Checked tiles from a cache whose loader flags the places that hold no image: NONE for
    // a place not stored, NOT_IMAGE for a flagged one, else IMAGE.
    CTileStore::Stored Checked(std::int32_t zoom, std::int64_t column, std::int64_t row,
                               const Loader& load) {
        bool flagged = false;
        const bool stored = Look(zoom, column, row, load, flagged);
        return !stored   ? CTileStore::Stored::NONE
               : flagged ? CTileStore::Stored::NOT_IMAGE
                         : CTileStore::Stored::IMAGE;
    }
    // What a loader of such a cache adds for a stored tile whose first bytes are `head`.
    static void AddHead(const Add& add, std::int64_t column, std::int64_t row,
                        std::string_view head) {
        add(column, row, !IsImageSignature(head.data(), head.size()));
    }
    // Forgets every square (a new job, a closed file).
    void Clear();

private:
    struct Region {
        std::int32_t m_nZoom = -1;
        std::int64_t m_nX0 = 0;
        std::int64_t m_nY0 = 0;
        std::int64_t m_nSide = 0;
        std::vector<std::uint64_t> m_bits;
        std::vector<std::uint64_t> m_flags;  // empty while none is flagged
        std::uint64_t m_nUsed = 0;
    };
    const Region* Find(std::int32_t zoom, std::int64_t column, std::int64_t row,
                       const Loader& load);

    std::mutex m_mutex;
    std::vector<Region> m_regions;
    std::uint64_t m_nClock = 0;
};
