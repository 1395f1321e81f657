#include "output/GpkgStore.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "engine/JobSettings.h"
#include "geo/AreaPlan.h"
#include "geo/GeoArea.h"
#include "geo/MapGrid.h"
#include "geo/TileScheme.h"
#include "output/FileStoreStart.h"
#include "output/MbtilesFormat.h"
#include "output/QueuedTileWriter.h"

namespace {

// SQLite's longest blob (SQLITE_MAX_LENGTH) bounds a tile even when the job sets no limit.
constexpr std::size_t SQLITE_LONGEST_BLOB = 1000000000;

MercatorBounds RangeBounds(const MapGrid& grid, std::int32_t zoom, std::int64_t x1, std::int64_t y1,
                           std::int64_t x2, std::int64_t y2) {
    const MercatorBounds nw = GridTileBounds(grid, zoom, x1, y1);
    const MercatorBounds se = GridTileBounds(grid, zoom, x2, y2);
    return {nw.m_dMinX, se.m_dMinY, se.m_dMaxX, nw.m_dMaxY};
}

MercatorBounds Union(const MercatorBounds& a, const MercatorBounds& b) {
    return {std::min(a.m_dMinX, b.m_dMinX), std::min(a.m_dMinY, b.m_dMinY),
            std::max(a.m_dMaxX, b.m_dMaxX), std::max(a.m_dMaxY, b.m_dMaxY)};
}

}  // namespace

CGpkgStore::CGpkgStore() : m_queue(QUEUE_BYTES) {}

CGpkgStore::~CGpkgStore() {
    Close();
}

std::string CGpkgStore::FileOf(const JobSettings& settings) {
    return StoreFileOf(settings);
}

std::string CGpkgStore::Open(const JobSettings& settings) {
    // Its tile matrix set names the grid's CRS.
    static constexpr FileStoreKind GPKG = {"GeoPackage", "A", false, true};
    if (std::string refusal = CheckFileStoreStart(GPKG, m_bOpen, m_strPath, settings);
        !refusal.empty()) {
        return refusal;
    }
    m_pGrid = &GridOrMercator(settings.Grid);
    m_strPath = FileOf(settings);
    std::string error;
    if (!m_lock.Acquire(m_strPath, true, true, error)) {
        // The lock is the MBTiles store's; its words name this kind here.
        const std::string mbtiles = "The MBTiles file ";
        if (error.rfind(mbtiles, 0) == 0) {
            error = "The GeoPackage " + error.substr(mbtiles.size());
        }
        return error;
    }
    error = OpenFile(settings);
    if (!error.empty()) {
        m_readDb.Close();
        m_db.Close();
        if (m_lock.Created()) {
            ::unlink(m_strPath.c_str());
            ::unlink((m_strPath + "-wal").c_str());
            ::unlink((m_strPath + "-shm").c_str());
        }
        m_lock.Release();
        return error;
    }
    m_queue.Reset();
    m_bOpen = true;
    m_writer = std::thread([this] { WriterLoop(); });
    return "";
}

std::string CGpkgStore::OpenFile(const JobSettings& settings) {
    std::string error;
    if (!m_db.OpenForWriting(m_strPath, GpkgTableNameOf(m_strPath), error, *m_pGrid)) {
        return error;
    }
    const std::uint64_t limit = static_cast<std::uint64_t>(std::max(0, settings.Maxtilesize)) << 20;
    m_nTileLimit = limit == 0 || limit > SQLITE_LONGEST_BLOB ? SQLITE_LONGEST_BLOB
                                                             : static_cast<std::size_t>(limit);
    m_bBoundsChanged = false;
    m_bHaveBounds = m_db.GetBounds(m_bounds);
    // The job's area gives the bounds: the edges of the tiles it touches at its deepest zoom,
    // so that a reader lays the raster exactly on the tile grid (the coarser zooms' tiles
    // reach beyond them, as the raster of the deepest zoom does not). Across the antimeridian
    // that is the whole width of the grid. Without an area they follow the tiles written.
    GeoArea area;
    m_bHaveArea = !AreaIsEmpty(settings.Area) &&
                  (m_pGrid->m_bGeographic ? ParseGeographicArea(settings.Area, area)
                                          : ParseArea(settings.Area, area))
                      .empty();
    if (!m_bHaveArea && m_facts.m_bShapeBounds) {
        area = m_facts.m_shapeBounds;
        m_bHaveArea = true;
    }
    if (m_bHaveArea) {
        const std::int32_t zoom1 = std::clamp(settings.Zoom1, 0, MAX_ZOOM);
        const std::int32_t zoom = std::clamp(settings.Zoom2, zoom1, MAX_ZOOM);
        const ZoomRanges ranges = AreaRanges(*m_pGrid, SCHEME_XYZ, area, zoom);
        for (std::int32_t i = 0; i < ranges.m_nRanges; ++i) {
            const TileRange& r = ranges.m_ranges[static_cast<std::size_t>(i)];
            AddBounds(RangeBounds(*m_pGrid, zoom, r.m_nX1, r.m_nY1, r.m_nX2, r.m_nY2));
        }
    }
    if (m_bBoundsChanged) {
        if (!m_db.BeginBatch(error) || !m_db.SetBounds(m_bounds, error) ||
            !m_db.CommitBatch(error)) {
            m_db.RollbackBatch();
            return error;
        }
        m_bBoundsChanged = false;
    }
    // The job's words for the table replace the file's (its attribution has no place in a
    // GeoPackage's core tables).
    if ((!settings.Name.empty() || !settings.Description.empty()) &&
        (!m_db.BeginBatch(error) || !m_db.SetContents(settings.Name, settings.Description, error) ||
         !m_db.CommitBatch(error))) {
        m_db.RollbackBatch();
        return error;
    }
    // Whether the table holds images or vector tiles: its data type, or else its first tile
    // decides.
    m_vectorLayers = CVectorLayers();
    m_nContent = CONTENT_UNDECIDED;
    if (m_db.IsVectorTable()) {
        m_nContent = CONTENT_VECTOR;
        if (!m_db.ReadVectorLayers(m_vectorLayers, error)) {
            return error;
        }
    } else {
        const int any = m_db.HasAnyTile(error);
        if (any < 0) {
            return error;
        }
        m_nContent = any == 1 ? CONTENT_IMAGES : CONTENT_UNDECIDED;
    }
    if (!m_readDb.OpenForReading(m_strPath, m_db.Table(), error)) {
        return error;
    }
    m_places.Clear();
    m_heads.Clear();
    return "";
}

void CGpkgStore::AddBounds(const MercatorBounds& bounds) {
    const MercatorBounds joined = m_bHaveBounds ? Union(m_bounds, bounds) : bounds;
    if (!m_bHaveBounds || joined.m_dMinX != m_bounds.m_dMinX ||
        joined.m_dMinY != m_bounds.m_dMinY || joined.m_dMaxX != m_bounds.m_dMaxX ||
        joined.m_dMaxY != m_bounds.m_dMaxY) {
        m_bounds = joined;
        m_bHaveBounds = true;
        m_bBoundsChanged = true;
    }
}

void CGpkgStore::WriterLoop() {
    std::vector<MbtilesQueueItem> items;
    bool inBatch = false;
    bool failed = false;
    int batchTiles = 0;
    std::uint64_t batchLast = 0;  // the ticket of the batch's last tile
    std::string error;
    // The bounds as the last committed batch left them, for a batch that is rolled back.
    bool committedHave = m_bHaveBounds;
    MercatorBounds committed = m_bounds;

    const auto fail = [&] {
        m_db.RollbackBatch();
        inBatch = false;
        failed = true;
        m_bHaveBounds = committedHave;
        m_bounds = committed;
        m_queue.Fail(error);
    };
    const auto commit = [&] {
        if ((m_bBoundsChanged && !m_db.SetBounds(m_bounds, error)) || !StoreLayers(error) ||
            !m_db.CommitBatch(error)) {
            fail();
            return;
        }
        m_bBoundsChanged = false;
        committedHave = m_bHaveBounds;
        committed = m_bounds;
        inBatch = false;
        m_queue.Committed(batchLast);
    };

    // As the MBTiles store's: a batch is what came in while the last one was written.
    while (m_queue.Take(items)) {
        std::size_t bytes = 0;
        for (MbtilesQueueItem& item : items) {
            bytes += item.m_strBody.size();
            if (!failed && !inBatch) {
                if (m_db.BeginBatch(error)) {
                    inBatch = true;
                    batchTiles = 0;
                } else {
                    fail();
                }
            }
            if (!failed) {
                const std::string_view body = item.m_strBody;
                const char* format = TileImageFormat(body.data(), body.size());
                const bool webp = std::strcmp(format, "webp") == 0;
                if ((webp && !m_db.DeclareWebp(error)) ||
                    !TakeContent(item.m_nZoom, body, std::strcmp(format, "pbf") == 0, error) ||
                    !m_db.PutTile(item.m_nZoom, item.m_nColumn, item.m_nTmsRow, body, error)) {
                    fail();
                } else {
                    if (!m_bHaveArea) {
                        AddBounds(RangeBounds(*m_pGrid, item.m_nZoom, item.m_nColumn,
                                              item.m_nTmsRow, item.m_nColumn, item.m_nTmsRow));
                    }
                    batchLast = item.m_nTicket;
                    if (++batchTiles >= BATCH_TILES) {
                        commit();
                    }
                }
            }
            m_queue.ReturnBuffer(std::move(item.m_strBody));
        }
        items.clear();
        m_queue.Done(bytes);
        if (inBatch && !failed) {
            commit();
        }
    }
}

bool CGpkgStore::TakeContent(std::int32_t zoom, std::string_view body, bool vector,
                             std::string& error) {
    const int content = vector ? CONTENT_VECTOR : CONTENT_IMAGES;
    if (m_nContent != CONTENT_UNDECIDED && m_nContent != content) {
        // One table is one kind of content for its readers, as in a PMTiles archive.
        error =
            "The GeoPackage table " + m_db.Table() + " holds " +
            (m_nContent == CONTENT_VECTOR ? "vector tiles; an image" : "images; a vector tile") +
            " cannot join them";
        return false;
    }
    if (vector) {
        if (m_nContent == CONTENT_UNDECIDED && !m_db.DeclareVectorTiles(error)) {
            return false;
        }
        // The worker read the tile whole before it queued it.
        std::string why;
        if (ReadVectorTile(body, m_tileLayers, why)) {
            m_vectorLayers.Add(zoom, m_tileLayers);
        }
    }
    m_nContent = content;
    return true;
}

bool CGpkgStore::StoreLayers(std::string& error) {
    for (const auto& [name, seen] : m_vectorLayers.TakeChanged()) {
        if (!m_db.PutVectorLayer(name, seen, error)) {
            return false;
        }
    }
    return true;
}

bool CGpkgStore::Has(const TileKey& key) {
    if (!m_bOpen || !IsTileInGrid(key, *m_pGrid)) {
        return false;
    }
    return m_places.Has(key.m_nZoom, key.m_nColumn, key.m_nRow,
                        [this](std::int32_t zoom, std::int64_t x0, std::int64_t x1, std::int64_t y0,
                               std::int64_t y1, const CPlaceCache::Add& add) {
                            std::string error;
                            return m_readDb.ForEachPlace(
                                zoom, x0, x1, y0, y1,
                                [&](std::int64_t column, std::int64_t row) {
                                    add(column, row, false);
                                },
                                error);
                        });
}

CTileStore::Stored CGpkgStore::HasImage(const TileKey& key) {
    if (!m_bOpen || !IsTileInGrid(key, *m_pGrid)) {
        return Stored::NONE;
    }
    // Rows that are no image are fetched again, as in an MBTiles file.
    return m_heads.Checked(key.m_nZoom, key.m_nColumn, key.m_nRow,
                           [this](std::int32_t zoom, std::int64_t x0, std::int64_t x1,
                                  std::int64_t y0, std::int64_t y1, const CPlaceCache::Add& add) {
                               std::string error;
                               return m_readDb.ForEachPlaceHead(
                                   zoom, x0, x1, y0, y1,
                                   [&](std::int64_t column, std::int64_t row, std::string_view head) {
                                       CPlaceCache::AddHead(add, column, row, head);
                                   },
                                   error);
                           });
}

CTileWriter* CGpkgStore::NewWriter() {
    // A GeoPackage numbers rows from the top of its matrix, as XYZ does.
    static const CQueuedTileWriter::Kind GPKG = {
        "GeoPackage", [](std::int32_t, std::int64_t row) { return row; }, false};
    return new CQueuedTileWriter(GPKG, m_queue, m_bOpen, m_nTileLimit, *m_pGrid);
}

std::string CGpkgStore::Close() {
    if (!m_bOpen) {
        return "";
    }
    m_queue.Close();
    if (m_writer.joinable()) {
        m_writer.join();
    }
    m_bOpen = false;
    // The writer's error has failed a tile already (every tile waits for its batch).
    std::string error;
    m_places.Clear();
    m_heads.Clear();
    // The reader first: the writer's connection turns the journal back to a plain one only
    // when it is the last.
    m_readDb.Close();
    bool walKept = false;
    std::string finishError;
    if (!m_db.Finish(walKept, finishError)) {
        if (walKept) {
            finishError += "; its last tiles are in " + m_strPath +
                           "-wal: keep that file beside it (a re-run of the job completes the "
                           "file)";
        }
        error = error.empty() ? finishError : error + "; " + finishError;
    }
    m_lock.Release();
    return error;
}
