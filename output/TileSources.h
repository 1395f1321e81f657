#pragma once
// The read side of the stores, tiles by their place: a folder tree named by a mask, an MBTiles
// file. No GDAL here: the front ends read tiles back through these (the map, the preview), and
// only vesk-mosaic loads GDAL's libraries.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/TileSource.h"
#include "output/MbtilesFormat.h"

struct MapGrid;

// Where the picture's tiles come from: tiles by their place.
class CMosaicSource : public CTileSource {
public:
    // The encoded image of the XYZ tile: 1 read, 0 no tile there, -1 error (`error`).
    virtual int Read(std::int32_t zoom, std::int64_t column, std::int64_t row, std::string& bytes,
                     std::string& error) = 0;
    int Read(const TileKey& key, std::string& bytes, std::string& error) final {
        return Read(key.m_nZoom, key.m_nColumn, key.m_nRow, bytes, error);
    }
    // The extent of the tiles at `zoom`, where the source can tell (an MBTiles file can).
    virtual bool Extent(std::int32_t zoom, MapTileRange& range, std::string& error);
    // The grid the tiles lie on, where the source records it (a GeoPackage does); null where
    // only the job knows.
    virtual const MapGrid* Grid() const { return nullptr; }
};

// A folder tree: `mask` names a tile's file below `folder` with {z}, {x}, {y} and {q}, rows
// numbered as `scheme` numbers them (XYZ or TMS).
std::unique_ptr<CMosaicSource> OpenFolderSource(const std::string& folder, const std::string& mask,
                                                std::int32_t scheme, std::string& error);
// No tile longer than `maxTileBytes` is read (a job's Maxtilesize; else the bound of a tile
// file).
std::unique_ptr<CMosaicSource> OpenMbtilesSource(const std::string& path, std::string& error,
                                                 std::size_t maxTileBytes = MAX_TILE_BYTES);

// A tile's file: 1 read, 0 not there, -1 error (`error`, also for what is no tile file).
int ReadTileFile(const std::string& path, std::string& bytes, std::string& error);
