#pragma once
// One worker's writer for a store in one file whose writer thread takes the tiles from a
// queue (MBTiles, GeoPackage): the attempt's body in memory until Commit hands it over, so
// nothing of an attempt ever reaches the file before it is whole. Commit returns once the
// writer has committed the tile's batch, or failed it; with a sink on the queue, once the tile
// is queued (the sink hears of its commit).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/TileStore.h"
#include "geo/MapGrid.h"
#include "output/MbtilesQueue.h"
#include "output/VectorTile.h"

// Whether the tile lies on the grid of its zoom level (0 to 30).
bool IsTileInGrid(const TileKey& key, const MapGrid& grid = MAP_GRIDS[0]);

class CQueuedTileWriter : public CTileWriter {
public:
    // How a kind of file takes its tiles.
    struct Kind {
        const char* m_szName;  // as messages name it: "MBTiles file", "GeoPackage"
        // The row it stores for a tile's XYZ row.
        std::int64_t (*m_row)(std::int32_t zoom, std::int64_t xyzRow);
        // Whether each image is named by its hash (identical images stored once).
        bool m_bImageIds;
    };

    // `open` and `tileLimit` are the store's own, read at every tile.
    // `grid` is the one the store's tiles lie on.
    CQueuedTileWriter(const Kind& kind, CMbtilesQueue& queue, const std::atomic<bool>& open,
                      const std::size_t& tileLimit, const MapGrid& grid = MAP_GRIDS[0])
        : m_kind(kind), m_queue(queue), m_open(open), m_tileLimit(tileLimit), m_grid(grid) {}

    bool Begin(const TileKey& key) override;
    bool Write(const char* data, std::size_t length) override;
    bool Commit() override;
    void Abandon(bool keepPartial) override;
    const std::string& ErrorText() const override { return m_strError; }
    // Where the file keeps each tile's age and validators (MBTiles): they travel with the
    // tile, and a renewal is queued as a state of its own. Elsewhere both are ignored.
    void KeepStates() { m_bKeepStates = true; }
    void SetValidators(const TileValidators& validators) override;
    bool Renew(const TileKey& key, const TileValidators& validators) override;

private:
    const Kind& m_kind;
    CMbtilesQueue& m_queue;
    const std::atomic<bool>& m_open;
    const std::size_t& m_tileLimit;
    const MapGrid& m_grid;
    MbtilesQueueItem m_item;
    std::vector<VectorLayer> m_layers;  // reused from tile to tile
    bool m_bActive = false;
    bool m_bKeepStates = false;
    std::string m_strError;
};
