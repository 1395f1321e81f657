#include "output/MbtilesStore.h"
#include "output/QueuedTileWriter.h"
#include "output/VectorTile.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "engine/JobRecord.h"
#include "engine/JobSettings.h"
#include "engine/TileSignature.h"
#include "geo/MapGrid.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "output/FileStoreStart.h"

namespace {

// SQLite's longest blob (SQLITE_MAX_LENGTH) bounds a tile even when the job sets no limit.
constexpr std::size_t SQLITE_LONGEST_BLOB = 1000000000;

bool ParseZoom(const std::string& text, std::int32_t& zoom) {
    std::int32_t value = 0;
    if (!ParseIntText(text, value) || value < 0 || value > MAX_ZOOM) {
        return false;
    }
    zoom = value;
    return true;
}

}  // namespace

bool CMbtilesStore::Extents::Any() const {
    return std::any_of(m_ranges.begin(), m_ranges.end(),
                       [](const MapTileRange& r) { return !r.Empty(); });
}

bool CMbtilesStore::Extents::Add(std::int32_t zoom, std::int64_t column, std::int64_t row) {
    MapTileRange& r = m_ranges[static_cast<std::size_t>(zoom)];
    if (r.Empty()) {
        r = {zoom, column, row, column, row};
        return true;
    }
    if (column >= r.m_nX1 && column <= r.m_nX2 && row >= r.m_nY1 && row <= r.m_nY2) {
        return false;
    }
    r.m_nX1 = std::min(r.m_nX1, column);
    r.m_nX2 = std::max(r.m_nX2, column);
    r.m_nY1 = std::min(r.m_nY1, row);
    r.m_nY2 = std::max(r.m_nY2, row);
    return true;
}

void CMbtilesStore::Extents::Add(const MapTileRange& range) {
    if (!range.Empty()) {
        Add(range.m_nZoom, range.m_nX1, range.m_nY1);
        Add(range.m_nZoom, range.m_nX2, range.m_nY2);
    }
}

CMbtilesStore::CMbtilesStore() : m_queue(QUEUE_BYTES) {}

CMbtilesStore::~CMbtilesStore() {
    Close();
}

std::string CMbtilesStore::FileOf(const JobSettings& settings) {
    return StoreFileOf(settings);
}

std::string CMbtilesStore::Open(const JobSettings& settings) {
    // The format names no CRS: its readers (GDAL, MapLibre, QGIS) take every tile for one of
    // the Web Mercator grid.
    static constexpr FileStoreKind MBTILES = {"MBTiles file", "An", true, true};
    if (std::string refusal = CheckFileStoreStart(MBTILES, m_bOpen, m_strPath, settings);
        !refusal.empty()) {
        return refusal;
    }
    m_strPath = FileOf(settings);
    std::string error;
    if (!m_lock.Acquire(m_strPath, true, true, error)) {
        return error;
    }
    error = OpenFile(settings);
    if (!error.empty()) {
        m_checkpointDb.Close();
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
    m_nWalFrames = 0;
    m_nWalFramesBefore = 0;
    m_bBulkCheckpointAsked = false;
    m_bBulkCheckpointDone = false;
    m_nBulkTicket = 0;
    m_nBackfilled = 0;
    m_bCheckpointWanted = false;
    m_bCheckpointStop = false;
    m_nCheckpointsStarted = 0;
    m_nCheckpointsFinished = 0;
    m_strCheckpointError.clear();
    m_db.OnCommit([this](int frames) { m_nWalFrames = frames; });
    m_checkpointer = std::thread([this] { CheckpointLoop(); });
    m_writer = std::thread([this] { WriterLoop(); });
    return "";
}

std::string CMbtilesStore::OpenFile(const JobSettings& settings) {
    std::string error;
    if (!m_db.OpenForWriting(m_strPath, TilesetNameOf(m_strPath), error)) {
        return error;
    }
    const std::uint64_t limit = static_cast<std::uint64_t>(std::max(0, settings.Maxtilesize)) << 20;
    m_nTileLimit = limit == 0 || limit > SQLITE_LONGEST_BLOB ? SQLITE_LONGEST_BLOB
                                                             : static_cast<std::size_t>(limit);

    // What the file says already; a file of another program may leave it to its tiles.
    m_strFormat.clear();
    m_db.GetMetadata("format", m_strFormat);
    // A file of vector tiles names their layers in `json`: those of the tiles it holds
    // already, read once here, and those of every tile the job adds.
    m_vectorLayers = CVectorLayers();
    m_bLayersChanged = false;
    m_strJson.clear();
    m_db.GetMetadata("json", m_strJson);
    if (m_strFormat == "pbf") {
        std::string ignored;
        m_db.ForEachTile(
            [this](std::int32_t zoom, std::int64_t, std::int64_t, std::string_view data) {
                std::string why;
                if (ReadVectorTile(data, m_tileLayers, why)) {
                    m_vectorLayers.Add(zoom, m_tileLayers);
                }
                return true;
            },
            ignored);
    }
    std::string text;
    m_bHaveBaseBounds = m_db.GetMetadata("bounds", text) && ParseBoundsText(text, m_baseBounds);
    m_nBaseMinZoom = -1;
    m_nBaseMaxZoom = -1;
    std::int32_t zoom = 0;
    if (m_db.GetMetadata("minzoom", text) && ParseZoom(text, zoom)) {
        m_nBaseMinZoom = zoom;
    }
    if (m_db.GetMetadata("maxzoom", text) && ParseZoom(text, zoom)) {
        m_nBaseMaxZoom = zoom;
    }
    m_written = Extents();
    if (!m_bHaveBaseBounds || m_nBaseMinZoom < 0 || m_nBaseMaxZoom < 0) {
        std::vector<MapTileRange> extents;
        if (!m_db.ZoomExtents(extents, error)) {
            return error;
        }
        Extents present;
        for (const MapTileRange& range : extents) {
            present.Add(range);
        }
        for (const MapTileRange& range : present.m_ranges) {
            if (range.Empty()) {
                continue;
            }
            if (!m_bHaveBaseBounds) {
                m_baseBounds = TileRangeDegrees(range);
                m_bHaveBaseBounds = true;
            } else {
                m_baseBounds = UnionBounds(m_baseBounds, TileRangeDegrees(range));
            }
            if (m_nBaseMinZoom < 0 || m_nBaseMinZoom > range.m_nZoom) {
                m_nBaseMinZoom = range.m_nZoom;
            }
            m_nBaseMaxZoom = std::max(m_nBaseMaxZoom, range.m_nZoom);
        }
    }

    // The job's area gives the bounds: the edges of the tiles it touches at its deepest zoom
    // (each coarser zoom's edges are grid lines there too). Without an area they follow the
    // tiles written. MBTiles bounds cannot wrap: an area across the antimeridian gets
    // -180..180 in longitude, the only rectangle that holds its tiles at both ends of the
    // grid (GDAL ignores bounds whose west lies east of east, or beyond 180 degrees); its
    // `center` still lies within the area, halfway along the eastward span.
    GeoArea area;
    m_bHaveArea = !AreaIsEmpty(settings.Area) && ParseArea(settings.Area, area).empty();
    if (!m_bHaveArea && m_facts.m_bShapeBounds) {
        area = m_facts.m_shapeBounds;
        m_bHaveArea = true;
    }
    const std::int32_t jobMinZoom = std::clamp(settings.Zoom1, 0, MAX_ZOOM);
    const std::int32_t jobMaxZoom =
        m_bHaveArea ? std::clamp(settings.Zoom2, jobMinZoom, MAX_ZOOM) : jobMinZoom;
    m_bMetadataChanged = false;
    m_bFormatChanged = false;
    m_strWriterError.clear();
    m_bOutcome = false;
    m_record = ShardRecord{};
    if (!JobFingerprint(settings, m_record.m_strFingerprint, error)) {
        return error;
    }
    m_record.m_strPlan = JobPlanSummary(settings);
    m_record.m_strVersion = RecordVersion();
    m_record.m_nShardIndex = m_facts.m_nShardIndex;
    m_record.m_nShardCount = m_facts.m_nShardCount;
    m_record.m_nJobTiles = m_facts.m_nJobTiles;
    m_record.m_nPlanned = m_facts.m_nPlanned;
    if (!m_db.BeginBatch(error)) {
        return error;
    }
    // Until the job ends with every tile done, the file says it is not complete (a job killed
    // on the way leaves it so).
    bool stored = m_db.PutShardRecord(m_record, error);
    if (m_bHaveArea) {
        m_area = {
            area.m_dWest, std::clamp(area.m_dSouth, -MERCATOR_MAX_LATITUDE, MERCATOR_MAX_LATITUDE),
            area.m_dEast, std::clamp(area.m_dNorth, -MERCATOR_MAX_LATITUDE, MERCATOR_MAX_LATITUDE)};
        const LonLatBounds edges = AreaTileEdges(area, jobMaxZoom);
        m_baseBounds = m_bHaveBaseBounds ? UnionBounds(edges, m_baseBounds) : edges;
        m_bHaveBaseBounds = true;
        const std::int32_t centerZoom =
            m_nBaseMinZoom >= 0
                ? CenterZoom(m_nBaseMinZoom, std::max(m_nBaseMinZoom, m_nBaseMaxZoom))
                : CenterZoom(jobMinZoom, jobMaxZoom);
        stored =
            m_db.SetMetadata("bounds", FormatBoundsText(m_baseBounds), error) &&
            m_db.SetMetadata("center", FormatCenterText(AreaMiddle(m_area), centerZoom), error);
    }
    // The job's words for the tileset replace the file's; without them the file keeps its own.
    for (const auto& [name, value] :
         {std::pair<const char*, const std::string*>{"name", &settings.Name},
          {"description", &settings.Description},
          {"attribution", &settings.Attribution}}) {
        if (stored && !value->empty()) {
            stored = m_db.SetMetadata(name, *value, error);
        }
    }
    if (stored && m_nBaseMinZoom < 0) {
        // Nothing in the file yet: the job's zooms, until its tiles say what is there.
        stored = m_db.SetMetadata("minzoom", std::to_string(jobMinZoom), error) &&
                 m_db.SetMetadata("maxzoom", std::to_string(jobMaxZoom), error);
    }
    if (!stored) {
        m_db.RollbackBatch();
        return error;
    }
    if (!m_db.CommitBatch(error)) {
        m_db.RollbackBatch();
        return error;
    }
    if (!m_readDb.OpenForReading(m_strPath, error) ||
        !m_checkpointDb.OpenForCheckpoints(m_strPath, error)) {
        return error;
    }
    m_places.Clear();
    return "";
}

bool CMbtilesStore::StoreMetadata(std::string& error) {
    if (m_bLayersChanged) {
        // What else the file's `json` says stays as it was.
        const std::string json = TileJsonWithLayers(m_strJson, m_vectorLayers);
        if (json != m_strJson) {
            if (!m_db.SetMetadata("json", json, error)) {
                return false;
            }
            m_strJson = json;
        }
        m_bLayersChanged = false;
    }
    if (m_bFormatChanged) {
        if (!m_db.SetMetadata("format", m_strFormat, error)) {
            return false;
        }
        m_bFormatChanged = false;
    }
    if (!m_bMetadataChanged) {
        return true;
    }
    std::int32_t minZoom = m_nBaseMinZoom;
    std::int32_t maxZoom = m_nBaseMaxZoom;
    bool haveBounds = m_bHaveBaseBounds;
    LonLatBounds bounds = m_baseBounds;
    for (const MapTileRange& range : m_written.m_ranges) {
        if (range.Empty()) {
            continue;
        }
        minZoom = minZoom < 0 ? range.m_nZoom : std::min(minZoom, range.m_nZoom);
        maxZoom = std::max(maxZoom, range.m_nZoom);
        if (!m_bHaveArea) {
            bounds =
                haveBounds ? UnionBounds(bounds, TileRangeDegrees(range)) : TileRangeDegrees(range);
            haveBounds = true;
        }
    }
    if (!m_db.SetMetadata("minzoom", std::to_string(minZoom), error) ||
        !m_db.SetMetadata("maxzoom", std::to_string(maxZoom), error) ||
        !m_db.SetMetadata("bounds", FormatBoundsText(bounds), error) ||
        !m_db.SetMetadata("center",
                          m_bHaveArea
                              ? FormatCenterText(AreaMiddle(m_area), CenterZoom(minZoom, maxZoom))
                              : FormatCenterText(bounds, CenterZoom(minZoom, maxZoom)),
                          error)) {
        return false;
    }
    m_bMetadataChanged = false;
    return true;
}

bool CMbtilesStore::StoreRecord(std::string& error) {
    if (m_record.m_nPlanned == 0 && m_record.m_nJobTiles == 0) {
        // A start that did not say what it planned: the outcome does.
        m_record.m_nPlanned = m_outcome.m_nPlanned;
        m_record.m_nJobTiles = m_outcome.m_nPlanned;
    }
    m_record.m_nMissing = m_outcome.m_nMissing;
    m_record.m_nStored = m_outcome.m_nDone - std::min(m_outcome.m_nDone, m_outcome.m_nMissing);
    m_record.m_nFailed = m_outcome.m_nFailed;
    m_record.m_bComplete = m_outcome.Complete() && m_outcome.m_nPlanned == m_record.m_nPlanned;
    if (!m_db.BeginBatch(error)) {
        return false;
    }
    if (!m_db.PutShardRecord(m_record, error) || !m_db.CommitBatch(error)) {
        m_db.RollbackBatch();
        return false;
    }
    return true;
}

void CMbtilesStore::WriterLoop() {
    std::vector<MbtilesQueueItem> items;
    bool inBatch = false;
    bool failed = false;
    int batchTiles = 0;
    std::size_t batchBytes = 0;
    std::uint64_t batchLast = 0;  // the ticket of the batch's last tile
    std::string id;
    std::string error;
    // The extents as the last committed batch left them, for a batch that is rolled back.
    Extents committed = m_written;

    const auto fail = [&] {
        m_db.RollbackBatch();
        inBatch = false;
        failed = true;
        m_written = committed;
        m_strWriterError = error;
        m_queue.Fail(error);
    };
    const auto commit = [&] {
        if (!StoreMetadata(error) || !m_db.CommitBatch(error)) {
            fail();
            return;
        }
        inBatch = false;
        committed = m_written;
        m_queue.Committed(batchLast);
        AfterCommit();
    };

    // Where every queued tile has a worker waiting for its commit, a batch is what came in while
    // the last one was written (at most BATCH_TILES): under load the batches grow by
    // themselves, and no worker waits for a timer. Where the workers go on (a sink counts the
    // tiles), a batch takes up to DEFERRED_BATCH_TILES, DEFERRED_BATCH_BYTES or
    // DEFERRED_BATCH_TIME, or what came before the queue ran dry: each commit rewrites the
    // index pages its tiles touched, so fewer and larger ones write far less.
    const bool deferred = m_queue.HasSink();
    std::chrono::steady_clock::time_point batchStart;
    for (;;) {
        if (!(deferred && inBatch ? m_queue.Take(items, DEFERRED_IDLE) : m_queue.Take(items))) {
            break;
        }
        if (items.empty()) {
            // The queue ran dry: what the batch holds goes in now.
            if (inBatch && !failed) {
                commit();
            }
            continue;
        }
        std::size_t bytes = 0;
        for (MbtilesQueueItem& item : items) {
            bytes += item.m_strBody.size();
            if (!failed && !inBatch) {
                if (m_db.BeginBatch(error)) {
                    inBatch = true;
                    batchTiles = 0;
                    batchBytes = 0;
                    batchStart = std::chrono::steady_clock::now();
                } else {
                    fail();
                }
            }
            if (!failed) {
                id.assign(item.m_id.data(), item.m_id.size());
                bool stored = false;
                if (!item.m_bRenew && !m_db.PutTile(item.m_nZoom, item.m_nColumn, item.m_nTmsRow,
                                                    item.m_strBody, id, false, stored, error)) {
                    fail();
                } else if (item.m_bState &&
                           !m_db.PutState(item.m_nZoom, item.m_nColumn, item.m_nTmsRow,
                                          static_cast<std::int64_t>(std::time(nullptr)),
                                          item.m_validators,
                                          item.m_bRenew && item.m_validators.Empty(), error)) {
                    // Its age, in the same transaction as the tile.
                    fail();
                } else {
                    if (!item.m_bRenew) {
                        if (m_strFormat.empty()) {
                            m_strFormat =
                                TileImageFormat(item.m_strBody.data(), item.m_strBody.size());
                            m_bFormatChanged = true;
                        }
                        std::string why;
                        if (std::strcmp(
                                TileImageFormat(item.m_strBody.data(), item.m_strBody.size()),
                                "pbf") == 0 &&
                            ReadVectorTile(item.m_strBody, m_tileLayers, why)) {
                            m_vectorLayers.Add(item.m_nZoom, m_tileLayers);
                            m_bLayersChanged = true;
                        }
                        if (m_written.Add(item.m_nZoom, item.m_nColumn,
                                          XyzRowOfMbtiles(item.m_nZoom, item.m_nTmsRow))) {
                            m_bMetadataChanged = true;
                        }
                    }
                    batchLast = item.m_nTicket;
                    batchBytes += item.m_strBody.size();
                    if (++batchTiles >= (deferred ? DEFERRED_BATCH_TILES : BATCH_TILES) ||
                        (deferred && batchBytes >= DEFERRED_BATCH_BYTES)) {
                        commit();
                    }
                }
            }
            m_queue.ReturnBuffer(std::move(item.m_strBody));
        }
        items.clear();
        m_queue.Done(bytes);
        if (inBatch && !failed &&
            (!deferred || std::chrono::steady_clock::now() - batchStart >= DEFERRED_BATCH_TIME)) {
            commit();
        }
    }
    if (inBatch && !failed) {
        commit();
    }
}

void CMbtilesStore::AfterCommit() {
    const int frames = m_nWalFrames;
    if (frames < m_nWalFramesBefore) {
        // The WAL began again at its start: the next cycle.
        m_bBulkCheckpointDone = false;
        m_bBulkCheckpointAsked = false;
    }
    m_nWalFramesBefore = frames;
    if (frames < CHECKPOINT_FRAMES) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_checkpointMutex);
    if (!m_bBulkCheckpointAsked) {
        // The checkpoint thread copies the bulk of the WAL (and syncs it) while the writer goes
        // on.
        m_bBulkCheckpointAsked = true;
        m_nBulkTicket = m_nCheckpointsStarted + 1;
        m_bCheckpointWanted = true;
        m_checkpointWanted.notify_one();
        return;
    }
    if (m_nCheckpointsFinished >= m_nBulkTicket && !m_bBulkCheckpointDone &&
        frames - m_nBackfilled > CATCHUP_FRAMES) {
        // Much came in while the last one copied: another, smaller, before the writer does
        // the rest itself.
        m_nBulkTicket = m_nCheckpointsStarted + 1;
        m_bCheckpointWanted = true;
        m_checkpointWanted.notify_one();
        return;
    }
    if (m_nCheckpointsFinished < m_nBulkTicket) {
        if (frames >= WAL_LIMIT_FRAMES) {
            // The disk is slower than the writer: the WAL stops growing until it caught up.
            m_checkpointFinished.wait(lock,
                                      [&] { return m_nCheckpointsFinished >= m_nBulkTicket; });
        } else {
            return;
        }
    }
    lock.unlock();
    if (m_bBulkCheckpointDone) {
        return;  // copied, but a reader kept the WAL from starting again; the next cycle tries
    }
    // What came after the bulk, copied by the writer itself between two batches: with every
    // frame in the database, the next batch starts the WAL from its beginning again, so it
    // never grows past about CHECKPOINT_FRAMES.
    m_bBulkCheckpointDone = true;
    bool copied = false;
    std::string error;
    if (!m_db.Checkpoint(copied, error)) {
        std::lock_guard<std::mutex> guard(m_checkpointMutex);
        if (m_strCheckpointError.empty()) {
            m_strCheckpointError = error;
        }
    }
    if (!copied) {
        // A reader held the WAL: another bulk checkpoint, then another try.
        m_bBulkCheckpointAsked = false;
        m_bBulkCheckpointDone = false;
    }
}

// Checkpoints sync the WAL and the database to the disk; here, they keep the writer from
// waiting for it. The next write after a complete checkpoint starts the WAL from its
// beginning again.
void CMbtilesStore::CheckpointLoop() {
    while (true) {
        std::unique_lock<std::mutex> lock(m_checkpointMutex);
        m_checkpointWanted.wait(lock, [&] { return m_bCheckpointWanted || m_bCheckpointStop; });
        if (m_bCheckpointStop) {
            return;
        }
        m_bCheckpointWanted = false;
        ++m_nCheckpointsStarted;
        lock.unlock();
        bool copied = false;
        std::string error;
        int backfilled = 0;
        const bool ok = m_checkpointDb.Checkpoint(copied, error, &backfilled);
        lock.lock();
        ++m_nCheckpointsFinished;
        m_nBackfilled = backfilled;
        if (!ok && m_strCheckpointError.empty()) {
            m_strCheckpointError = error;
        }
        lock.unlock();
        m_checkpointFinished.notify_all();
    }
}

bool CMbtilesStore::Has(const TileKey& key) {
    if (!m_bOpen || !IsTileInGrid(key)) {
        return false;
    }
    return m_places.Has(key.m_nZoom, key.m_nColumn, key.m_nRow,
                        [this](std::int32_t zoom, std::int64_t x0, std::int64_t x1, std::int64_t y0,
                               std::int64_t y1, const CPlaceCache::Add& add) {
                            std::string error;
                            return m_readDb.ForEachPlace(
                                zoom, x0, x1, MbtilesRow(zoom, y1), MbtilesRow(zoom, y0),
                                [&](std::int64_t column, std::int64_t tmsRow) {
                                    add(column, XyzRowOfMbtiles(zoom, tmsRow));
                                },
                                error);
                        });
}

CTileStore::Stored CMbtilesStore::HasImage(const TileKey& key) {
    if (!Has(key)) {
        return Stored::NONE;
    }
    // A row of an earlier run that is no image (an error page, NULL) is fetched again; one
    // that cannot be read is fetched again too, and replaced.
    std::string head;
    std::string error;
    if (m_readDb.GetTileHead(key.m_nZoom, key.m_nColumn, MbtilesRow(key.m_nZoom, key.m_nRow), head,
                             error) != 1) {
        return Stored::NONE;
    }
    return IsImageSignature(head.data(), head.size()) ? Stored::IMAGE : Stored::NOT_IMAGE;
}

CTileWriter* CMbtilesStore::NewWriter() {
    static const CQueuedTileWriter::Kind MBTILES = {"MBTiles file", MbtilesRow, true};
    auto* writer = new CQueuedTileWriter(MBTILES, m_queue, m_bOpen, m_nTileLimit);
    writer->KeepStates();
    return writer;
}

CTileStore::Stored CMbtilesStore::Freshness(const TileKey& key, bool checkImage,
                                            TileFreshness& fresh) {
    fresh = TileFreshness{};
    // The writer takes images only, but the file may hold another program's rows, or spoiled
    // ones: with checked tiles those are fetched again.
    const Stored stored = checkImage ? HasImage(key) : Has(key) ? Stored::IMAGE : Stored::NONE;
    if (stored != Stored::IMAGE) {
        return stored;
    }
    std::string error;
    m_readDb.GetState(key.m_nZoom, key.m_nColumn, MbtilesRow(key.m_nZoom, key.m_nRow), fresh,
                      error);  // a state that cannot be read is none: the tile counts as old
    return Stored::IMAGE;
}

std::string CMbtilesStore::Close() {
    if (!m_bOpen) {
        return "";
    }
    m_queue.Close();
    if (m_writer.joinable()) {
        m_writer.join();
    }
    {
        std::lock_guard<std::mutex> lock(m_checkpointMutex);
        m_bCheckpointStop = true;
    }
    m_checkpointWanted.notify_one();
    if (m_checkpointer.joinable()) {
        m_checkpointer.join();
    }
    m_checkpointDb.Close();
    m_bOpen = false;
    // The writer's error has failed a tile already (every tile waits for its batch): what
    // Close says is what no tile could, so a full disk is said once.
    std::string error = m_strWriterError.empty() ? m_strCheckpointError : std::string();
    if (m_strWriterError.empty() && error.empty()) {
        m_db.RemoveUnusedImages(error);
    }
    // A writer that failed (a full disk) has said so; its record would fail the same way.
    if (error.empty() && m_strWriterError.empty() && m_bOutcome) {
        StoreRecord(error);
    }
    m_places.Clear();
    // Readers first: the writer's connection turns the journal back to a plain one only when
    // it is the last.
    m_readDb.Close();
    bool walKept = false;
    std::string finishError;
    if (!m_db.Finish(walKept, finishError)) {
        if (walKept) {
            // Never a file that silently needs its WAL: every committed tile is kept, and the
            // next job on the file (or any program that opens it) takes the WAL in.
            finishError += "; its last tiles are in " + m_strPath +
                           "-wal: keep that file beside it (a re-run of the job completes the "
                           "file)";
        }
        error = error.empty() ? finishError : error + "; " + finishError;
    }
    m_lock.Release();
    return error;
}
