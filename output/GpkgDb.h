#pragma once
// One SQLite connection to a GeoPackage (OGC GeoPackage 1.3.1, its tile pyramid part) and the
// statements that the GeoPackage store and its reader run on it.
//
// The tiles of a job go into one tile pyramid user data table on the Web Mercator grid
// (EPSG:3857): `gpkg_tile_matrix_set` spans the whole grid, `gpkg_tile_matrix` has one row
// per zoom that holds tiles (added with the zoom's first tile, its tile size read from that
// image), `gpkg_contents` the bounds of the tiles on tile edges. Rows are numbered from the
// top, as XYZ numbers them. Values go in as bound parameters; the one thing that cannot is
// the table's name, which is quoted as an identifier.
//
// Unlike an MBTiles file made here, a GeoPackage stores each tile's bytes in its own row: the
// core has no indirection through which identical images could be shared.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "geo/MapGrid.h"
#include "geo/TileMath.h"
#include "output/MbtilesFormat.h"
#include "output/VectorTile.h"

struct sqlite3;
struct sqlite3_stmt;

// A tile pyramid table's name for a file: its name without folder and extension, in lower
// case letters, digits and underscores, starting with a letter and never with "gpkg_".
std::string GpkgTableNameOf(const std::string& path);

// The width and height of a PNG, JPEG or WebP image from its header; false when they cannot
// be read.
bool TileImageSize(std::string_view data, int& width, int& height);

class CGpkgDb {
public:
    CGpkgDb() = default;
    ~CGpkgDb();
    CGpkgDb(const CGpkgDb&) = delete;
    CGpkgDb& operator=(const CGpkgDb&) = delete;

    // An empty file becomes a GeoPackage with the table `table`, a tile pyramid on `grid` (Web
    // Mercator in EPSG:3857, or the geographic grid in EPSG:4326); an existing GeoPackage gets
    // the table unless it has that table already, or a single tile pyramid on that grid (a
    // renamed file), which it then keeps using. WAL journal while open.
    bool OpenForWriting(const std::string& path, const std::string& table, std::string& error,
                        const MapGrid& grid = MAP_GRIDS[0]);
    // The tiles table named `table`, or the one tile pyramid of the file, on either grid.
    bool OpenForReading(const std::string& path, const std::string& table, std::string& error);
    // A writer's file: the WAL copied into it and the journal back to a plain one, so that
    // nothing beside the file stays; then the connection closes. When the WAL cannot be
    // copied whole (a full disk) it stays beside the file and `walKept` says so.
    bool Finish(bool& walKept, std::string& error);
    void Close();
    bool IsOpen() const { return m_pDb != nullptr; }
    const std::string& Table() const { return m_strTable; }

    bool BeginBatch(std::string& error);
    bool CommitBatch(std::string& error);
    void RollbackBatch();

    // Stores one tile (XYZ row), replacing one at its place; the zoom's matrix row is added
    // with its first tile.
    bool PutTile(std::int32_t zoom, std::int64_t column, std::int64_t row, std::string_view data,
                 std::string& error);
    // 1 found, 0 absent, -1 error.
    int GetTile(std::int32_t zoom, std::int64_t column, std::int64_t row, std::string& data,
                std::string& error);
    // The places (column, row) of the tiles at `zoom` within the rectangle (XYZ rows).
    bool ForEachPlace(std::int32_t zoom, std::int64_t column1, std::int64_t column2,
                      std::int64_t row1, std::int64_t row2,
                      const std::function<void(std::int64_t, std::int64_t)>& place,
                      std::string& error);
    // The same with each tile's first SIGNATURE_BYTES bytes (none for NULL).
    bool ForEachPlaceHead(
        std::int32_t zoom, std::int64_t column1, std::int64_t column2, std::int64_t row1,
        std::int64_t row2,
        const std::function<void(std::int64_t, std::int64_t, std::string_view)>& place,
        std::string& error);
    // Per zoom present, the extent of its tiles.
    bool ZoomExtents(std::vector<MapTileRange>& extents, std::string& error);
    // The grid of the table opened, as its tile matrix set declares it.
    const MapGrid* TableGrid() const { return m_pTableGrid; }

    // The table's bounds in `gpkg_contents` (metres), and false when it has none.
    bool GetBounds(MercatorBounds& bounds);
    bool SetBounds(const MercatorBounds& bounds, std::string& error);
    // The table's identifier and description in gpkg_contents; an empty one stays as it is.
    bool SetContents(const std::string& identifier, const std::string& description,
                     std::string& error);
    // WebP is an extension of the core: it is registered for the table with its first WebP
    // tile, so that readers know to expect it.
    bool DeclareWebp(std::string& error);

    // Vector tiles (the Image Matters vector tiles extensions): the table's data type is
    // "vector-tiles", its tile_data Mapbox vector tiles, and gpkgext_vt_layers and
    // gpkgext_vt_fields name the layers and their fields, as MBTiles' `vector_layers` does.
    // A table becomes one with its first vector tile, inside that tile's batch.
    bool IsVectorTable() const { return m_bVector; }
    bool DeclareVectorTiles(std::string& error);
    // 1 the table holds a tile, 0 none, -1 error.
    int HasAnyTile(std::string& error);
    // The table's layers as the file names them.
    bool ReadVectorLayers(CVectorLayers& layers, std::string& error);
    // Stores a layer's zooms and fields, adding what is new and keeping its id.
    bool PutVectorLayer(const std::string& name, const CVectorLayers::Seen& seen,
                        std::string& error);

private:
    bool Open(const std::string& path, bool write, std::string& error);
    bool Exec(const std::string& sql, std::string& error);
    // 1 a GeoPackage, 0 an empty database, -1 anything else (`error`).
    int Inspect(std::string& error);
    bool FindTable(const std::string& wanted, bool& found, std::string& error);
    bool CreateCore(std::string& error);
    bool CreateTable(std::string& error);
    sqlite3_stmt* Statement(sqlite3_stmt*& slot, const std::string& sql, std::string& error);
    // GetTile's query for `value` (an expression of tile_data).
    int ReadTile(sqlite3_stmt*& slot, const std::string& value, std::int32_t zoom,
                 std::int64_t column, std::int64_t row, std::string& data, std::string& error);
    std::string Quoted() const;
    bool AddExtension(const std::string& table, const char* column, const char* name,
                      const char* definition, std::string& error);
    // One statement: `texts` bound first (?1...), then `numbers`.
    bool Run(const std::string& sql, const std::vector<std::string>& texts,
             const std::vector<std::int64_t>& numbers, std::string& error);
    std::string Error(const std::string& what) const;
    void Finalize();

    sqlite3* m_pDb = nullptr;
    std::string m_strPath;
    std::string m_strTable;
    // The grid of the table written; null while reading, when a table on either grid does.
    const MapGrid* m_pGrid = nullptr;
    const MapGrid* m_pTableGrid = nullptr;
    bool m_bWrite = false;
    bool m_bWebpDeclared = false;
    bool m_bVector = false;           // the table's data type is "vector-tiles"
    std::vector<bool> m_matrixKnown;  // per zoom: its gpkg_tile_matrix row exists
    sqlite3_stmt* m_pInsertTile = nullptr;
    sqlite3_stmt* m_pGetTile = nullptr;
    // Runs `select` (a list of columns) over the rectangle, calling `row` for every answer;
    // with `rowids`, over the table's rows rowids[0]..rowids[1] in their order.
    bool StepPlaces(const std::string& select, std::int32_t zoom, std::int64_t column1,
                    std::int64_t column2, std::int64_t row1, std::int64_t row2,
                    const std::function<void(sqlite3_stmt*)>& row, std::string& error,
                    const std::int64_t* rowids = nullptr);
    sqlite3_stmt* m_pInsertMatrix = nullptr;
};
