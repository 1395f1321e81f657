#pragma once
// One SQLite connection to an MBTiles file and the statements that the store, the merge and
// the picture run on it. Every value goes in as a bound parameter; no SQL text is ever made
// from a path, a tile or a metadata value.
//
// Two layouts hold tiles. A file made here stores each distinct image once: `images`
// (tile_data, tile_id) and `map` (zoom_level, tile_column, tile_row, tile_id), joined by the
// `tiles` view that readers query. A file made by another program with a plain `tiles` table
// keeps that table. Rows are numbered as TMS (from the south) in both.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/Freshness.h"
#include "geo/TileScheme.h"
#include "output/MbtilesFormat.h"
#include "output/ShardRecord.h"

struct sqlite3;
struct sqlite3_stmt;

// The file's tile_row of XYZ row `xyzRow`, and back: MBTiles numbers rows as the TMS scheme.
inline std::int64_t MbtilesRow(std::int32_t zoom, std::int64_t xyzRow) {
    return SchemeRow(SCHEME_TMS, zoom, xyzRow);
}
inline std::int64_t XyzRowOfMbtiles(std::int32_t zoom, std::int64_t tileRow) {
    return XyzRow(SCHEME_TMS, zoom, tileRow);
}

// The `tile_id` of an image: 32 hex digits of the SHA-256 of its bytes. Equal ids are still
// compared byte by byte before an image is shared.
std::string TileImageId(std::string_view data);

class CMbtilesDb {
public:
    enum Layout {
        LAYOUT_NONE = 0,
        LAYOUT_TABLE,   // a plain `tiles` table
        LAYOUT_IMAGES,  // `map` and `images` behind the `tiles` view
    };

    CMbtilesDb() = default;
    ~CMbtilesDb();
    CMbtilesDb(const CMbtilesDb&) = delete;
    CMbtilesDb& operator=(const CMbtilesDb&) = delete;

    // A new or empty file gets the images layout, metadata `name` = `name` and `type`
    // baselayer; an existing MBTiles file keeps its layout. WAL journal while open.
    bool OpenForWriting(const std::string& path, const std::string& name, std::string& error);
    // Refused: a `tiles` view of other tables than `map` and `images`, a metadata view, a
    // virtual table, and metadata with control characters (a tab aside; lines in `json`).
    // No tile longer than `maxTileBytes` is read, nor any value: the read fails before
    // anything of that size is allocated.
    bool OpenForReading(const std::string& path, std::string& error,
                        std::size_t maxTileBytes = MAX_TILE_BYTES);
    // A second connection of a writer's file that only copies the WAL into the database, so
    // that the writer never waits for the disk.
    bool OpenForCheckpoints(const std::string& path, std::string& error);
    // A writer's file: the whole WAL copied into it and the journal back to a plain one, so
    // that nothing beside it stays; then the connection closes. False with the reason when
    // that fails. `walKept` then says whether the WAL still holds commits that the file
    // lacks (a disk that fills at the last checkpoint): it stays beside the file, which
    // without it would be malformed. A file that another program has open stays in WAL mode,
    // whole on its own, and that is no failure.
    bool Finish(bool& walKept, std::string& error);
    // Closes without a word: a reader's connection, or a writer's after a failure (its
    // journal goes back to a plain one when it can).
    void Close();
    bool IsOpen() const { return m_pDb != nullptr; }
    Layout GetLayout() const { return m_nLayout; }

    // From now on, after each commit, `frames` gets the number of pages in the WAL, and the
    // connection leaves checkpoints to another one.
    void OnCommit(std::function<void(int frames)> frames);
    // Copies what it can of the WAL into the database without waiting for the writer.
    // False on an error; `copied` tells whether the whole WAL went in, `backfilled` how many
    // of its frames are in the database now.
    bool Checkpoint(bool& copied, std::string& error, int* backfilled = nullptr);

    // The WAL's count of restarts (from its header), which changes each time it begins
    // again at its start; -1 when there is none to read.
    std::int64_t WalCycle();

    bool BeginBatch(std::string& error);
    bool CommitBatch(std::string& error);
    void RollbackBatch();

    // Stores one tile (row in TMS numbering). `id` is TileImageId(data) for the images
    // layout and ignored otherwise. With `keepExisting` a tile already at that place stays
    // and `stored` tells whether this one went in.
    bool PutTile(std::int32_t zoom, std::int64_t column, std::int64_t tmsRow, std::string_view data,
                 const std::string& id, bool keepExisting, bool& stored, std::string& error);
    // The two halves of PutTile in the images layout, for a writer that orders each by its own
    // index: the image with these bytes (`id` their TileImageId) stored once, and `imageId`
    // the id it has in the file; then the place showing that image. Without `replace` a tile
    // already at the place stays (`stored` false).
    bool PutImage(std::string_view data, const std::string& id, std::string& imageId,
                  std::string& error);
    bool PutPlace(std::int32_t zoom, std::int64_t column, std::int64_t tmsRow,
                  const std::string& imageId, bool replace, bool& stored, std::string& error);
    // Refreshing: when the tile was stored or last found unchanged (Unix seconds) and the
    // server's validators, in a table of this program's own (`vesk_tile_state`) that readers
    // of the tiles never look at. Made at the first PutState.
    bool PutState(std::int32_t zoom, std::int64_t column, std::int64_t tmsRow, std::int64_t checked,
                  const TileValidators& validators, bool keepValidators, std::string& error);
    // 1 found, 0 absent (or no such table), -1 error.
    int GetState(std::int32_t zoom, std::int64_t column, std::int64_t tmsRow, TileFreshness& fresh,
                 std::string& error);

    // 1 found, 0 absent, -1 error.
    int GetTile(std::int32_t zoom, std::int64_t column, std::int64_t tmsRow, std::string& data,
                std::string& error);

    bool GetMetadata(const std::string& name, std::string& value);
    bool SetMetadata(const std::string& name, const std::string& value, std::string& error);
    bool AllMetadata(std::vector<std::pair<std::string, std::string>>& entries, std::string& error);

    // The job's record (output/ShardRecord.h), made or replaced; inside a batch or alone.
    bool PutShardRecord(const ShardRecord& record, std::string& error);
    // 1 read, 0 the file has none, -1 a record that is no plain table or holds values out of
    // range (`error` says why).
    int GetShardRecord(ShardRecord& record, std::string& error);
    // The tiles in the file.
    bool CountTiles(std::uint64_t& count, std::string& error);

    // Per zoom present, the extent of its tiles in XYZ numbering.
    bool ZoomExtents(std::vector<MapTileRange>& extents, std::string& error);
    // The places (column, TMS row) of the tiles at `zoom` within the rectangle.
    bool ForEachPlace(std::int32_t zoom, std::int64_t column1, std::int64_t column2,
                      std::int64_t tmsRow1, std::int64_t tmsRow2,
                      const std::function<void(std::int64_t, std::int64_t)>& place,
                      std::string& error);
    // The same with each tile's first SIGNATURE_BYTES bytes (none for NULL); a place whose
    // image row is missing is left out, as the tiles view leaves it out.
    bool ForEachPlaceHead(
        std::int32_t zoom, std::int64_t column1, std::int64_t column2, std::int64_t tmsRow1,
        std::int64_t tmsRow2,
        const std::function<void(std::int64_t, std::int64_t, std::string_view)>& place,
        std::string& error);
    // Every tile, in no particular order; `tile` returns false to stop.
    bool ForEachTile(
        const std::function<bool(std::int32_t, std::int64_t, std::int64_t, std::string_view)>& tile,
        std::string& error);
    // The format named in the metadata, or else the signature of some tile; "" when neither.
    std::string Format();

    // Images that no tile uses any more (a tile replaced by another picture) are dropped.
    bool RemoveUnusedImages(std::string& error);

private:
    bool Open(const std::string& path, bool write, std::string& error);
    void LimitTileBytes(std::size_t bytes);
    bool TileWithinBound(std::size_t bytes, std::string& error) const;
    bool CheckMetadata(std::string& error);
    std::string NotMbtiles() const;
    bool Exec(const char* sql, std::string& error);
    bool Inspect(std::string& error);
    bool CreateSchema(const std::string& name, std::string& error);
    bool HasUniqueIndex(const char* table, std::vector<std::string> columns);
    sqlite3_stmt* Statement(sqlite3_stmt*& slot, const char* sql, std::string& error);
    // GetTile's query for `value` (an expression of tile_data) in the file's layout.
    int ReadTile(sqlite3_stmt*& slot, const std::string& value, std::int32_t zoom,
                 std::int64_t column, std::int64_t tmsRow, std::string& data, std::string& error);
    std::string Error(const std::string& what) const;
    // Whether the place holds a tile, and its image's id.
    bool FindPlace(std::int32_t zoom, std::int64_t column, std::int64_t tmsRow, bool& placed,
                   std::string& imageId, std::string& error);
    void Finalize();

    static int WalHook(void* self, sqlite3* db, const char* name, int frames);

    sqlite3* m_pDb = nullptr;
    std::function<void(int)> m_onCommit;
    std::string m_strPath;
    bool m_bWrite = false;
    bool m_bUnusedImages = false;
    Layout m_nLayout = LAYOUT_NONE;
    // What the file's `vesk_shard` is: 0 none, 1 a plain table, -1 something else.
    int m_nShardTable = 0;
    std::size_t m_nReadLimit = SIZE_MAX;  // a reader's bound of a tile
    sqlite3_stmt* m_pFindMap = nullptr;
    sqlite3_stmt* m_pFindImage = nullptr;
    sqlite3_stmt* m_pInsertImage = nullptr;
    sqlite3_stmt* m_pInsertMap = nullptr;
    sqlite3_stmt* m_pInsertMapNew = nullptr;
    sqlite3_stmt* m_pInsertTile = nullptr;
    sqlite3_stmt* m_pInsertTileKeep = nullptr;
    sqlite3_stmt* m_pGetTile = nullptr;
    bool m_bStateTable = false;  // a plain `vesk_tile_state` table is in the file
    sqlite3_stmt* m_pPutState = nullptr;
    sqlite3_stmt* m_pRenewState = nullptr;
    sqlite3_stmt* m_pGetState = nullptr;
    // ForEachPlaceHead over the map table's rows firstRowid..lastRowid.
    bool WalkPlaceHeads(
        std::int32_t zoom, std::int64_t column1, std::int64_t column2, std::int64_t tmsRow1,
        std::int64_t tmsRow2, std::int64_t firstRowid, std::int64_t lastRowid,
        const std::function<void(std::int64_t, std::int64_t, std::string_view)>& place,
        std::string& error);
    // Runs `sql` over the rectangle (its ?1 to ?5: zoom, columns, TMS rows), calling `row`
    // for every answer.
    bool StepPlaces(const std::string& sql, std::int32_t zoom, std::int64_t column1,
                    std::int64_t column2, std::int64_t tmsRow1, std::int64_t tmsRow2,
                    const std::function<void(sqlite3_stmt*)>& row, std::string& error);
};
