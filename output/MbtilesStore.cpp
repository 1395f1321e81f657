#include "output/MbtilesStore.h"
#include "output/QueuedTileWriter.h"
#include "output/VectorTile.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <tuple>
#include <utility>

#include "engine/JobRecord.h"
#include "engine/JobSettings.h"
#include "geo/MapGrid.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "output/FileStoreStart.h"

namespace {

// SQLite's longest blob (SQLITE_MAX_LENGTH) bounds a tile even when the job sets no limit.
constexpr std::size_t SQLITE_LONGEST_BLOB = 1000000000;
// A batch closes at DEFERRED_BATCH_BYTES, so its last tile begins before that in the spool.
static_assert(CMbtilesStore::DEFERRED_BATCH_BYTES + SQLITE_LONGEST_BLOB <= UINT32_MAX);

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
        for (Batch& batch : m_batches) {
            batch.m_spool.Close();
        }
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
    m_nWalCycle = -1;
    m_nCycleCheckpoints = 0;
    m_nBackfilled = 0;
    m_bCheckpointWanted = false;
    m_bCheckpointStop = false;
    m_nCheckpointsStarted = 0;
    m_nCheckpointsFinished = 0;
    m_strCheckpointError.clear();
    m_db.OnCommit([this](int frames) { m_nWalFrames = frames; });
    m_checkpointer = std::thread([this] { CheckpointLoop(); });
    m_pOpen = &m_batches[0];
    m_pSealed = &m_batches[1];
    m_bSealed = false;
    m_bGathered = false;
    m_bWriterFailed = false;
    m_writer = std::thread([this] { WriterLoop(); });
    m_gatherer = std::thread([this] { GatherLoop(); });
    return "";
}

std::string CMbtilesStore::OpenFile(const JobSettings& settings) {
    std::string error;
    if (!m_db.OpenForWriting(m_strPath, TilesetNameOf(m_strPath), error)) {
        return error;
    }
    const std::string folder = std::filesystem::path(m_strPath).parent_path().string();
    for (Batch& batch : m_batches) {
        if (!batch.m_spool.Open(folder, m_strPath, error)) {
            return error;
        }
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
    m_heads.Clear();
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

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

int HexValue(char c) {
    return c <= '9' ? c - '0' : c - 'a' + 10;
}

}  // namespace

void CMbtilesStore::Batch::Clear() {
    m_tiles.clear();
    m_validators.clear();
    m_nLast = 0;
    m_nBytes = 0;
    m_strError.clear();
    std::string ignored;
    m_spool.Clear(ignored);  // a spool that cannot shrink only stays larger
}

void CMbtilesStore::NoteTile(std::int32_t zoom, std::int64_t column, std::int64_t tmsRow,
                             const std::string& body) {
    const char* format = TileImageFormat(body.data(), body.size());
    if (m_strFormat.empty()) {
        m_strFormat = format;
        m_bFormatChanged = true;
    }
    std::string why;
    if (std::strcmp(format, "pbf") == 0 && ReadVectorTile(body, m_tileLayers, why)) {
        m_vectorLayers.Add(zoom, m_tileLayers);
        m_bLayersChanged = true;
    }
    if (m_written.Add(zoom, column, XyzRowOfMbtiles(zoom, tmsRow))) {
        m_bMetadataChanged = true;
    }
}

bool CMbtilesStore::AddToBatch(MbtilesQueueItem& item, std::string& error) {
    Batch& batch = *m_pOpen;
    BatchTile tile;
    for (std::size_t i = 0; i < tile.m_id.size(); ++i) {
        tile.m_id[i] = static_cast<unsigned char>(HexValue(item.m_id[2 * i]) << 4 |
                                                  HexValue(item.m_id[2 * i + 1]));
    }
    tile.m_nZoom = static_cast<std::int8_t>(item.m_nZoom);
    tile.m_nColumn = static_cast<std::uint32_t>(item.m_nColumn);
    tile.m_nTmsRow = static_cast<std::uint32_t>(item.m_nTmsRow);
    tile.m_bRenew = item.m_bRenew;
    if (item.m_bState) {
        tile.m_nValidators = static_cast<std::uint32_t>(batch.m_validators.size());
        batch.m_validators.push_back(item.m_validators);
    }
    if (!item.m_bRenew) {
        std::uint64_t offset = 0;
        if (!batch.m_spool.Append(item.m_strBody, offset, error)) {
            return false;
        }
        tile.m_nOffset = static_cast<std::uint32_t>(offset);
        tile.m_nLength = static_cast<std::uint32_t>(item.m_strBody.size());
        batch.m_nBytes += item.m_strBody.size();
    }
    if (batch.m_tiles.empty()) {
        batch.m_start = std::chrono::steady_clock::now();
    }
    batch.m_tiles.push_back(tile);
    batch.m_nLast = item.m_nTicket;
    return true;
}

void CMbtilesStore::SealBatch() {
    if (m_pOpen->m_tiles.empty() && m_pOpen->m_strError.empty()) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_batchMutex);
    m_batchChanged.wait(lock, [&] { return !m_bSealed; });
    std::swap(m_pOpen, m_pSealed);
    m_bSealed = true;
    lock.unlock();
    m_batchChanged.notify_all();
}

void CMbtilesStore::GatherLoop() {
    std::vector<MbtilesQueueItem> items;
    std::string error;
    // Where every queued tile has a worker waiting for its commit, a batch is what came in while
    // the last one was stored (at most BATCH_TILES): under load the batches grow by
    // themselves, and no worker waits for a timer. Where the workers go on (a sink counts the
    // tiles), a batch takes up to DEFERRED_BATCH_TILES, DEFERRED_BATCH_BYTES or
    // DEFERRED_BATCH_TIME, or what came before the queue ran dry: each commit rewrites every
    // index page its tiles touched, so fewer and larger ones write far less.
    const bool deferred = m_queue.HasSink();
    const std::size_t batchTiles = deferred ? DEFERRED_BATCH_TILES : BATCH_TILES;
    bool spoolFailed = false;
    for (;;) {
        const bool open = !m_pOpen->m_tiles.empty();
        if (!(deferred && open ? m_queue.Take(items, DEFERRED_IDLE) : m_queue.Take(items))) {
            break;
        }
        if (items.empty()) {
            SealBatch();  // the queue ran dry: what the batch holds goes in now
            continue;
        }
        std::size_t bytes = 0;
        for (MbtilesQueueItem& item : items) {
            bytes += item.m_strBody.size();
            // After a failure, every tile not yet stored is lost (the writer says so).
            if (!spoolFailed && !m_bWriterFailed.load()) {
                if (!AddToBatch(item, error)) {
                    // The spool's disk is full. The writer fails the job once it has stored
                    // the batch it holds, which must not count as lost.
                    spoolFailed = true;
                    m_pOpen->Clear();
                    m_pOpen->m_strError = error;
                    SealBatch();
                } else if (m_pOpen->m_tiles.size() >= batchTiles ||
                           m_pOpen->m_nBytes >= DEFERRED_BATCH_BYTES) {
                    SealBatch();
                }
            }
            m_queue.ReturnBuffer(std::move(item.m_strBody));
        }
        items.clear();
        m_queue.Done(bytes);
        if (!deferred ||
            (!m_pOpen->m_tiles.empty() &&
             std::chrono::steady_clock::now() - m_pOpen->m_start >= DEFERRED_BATCH_TIME)) {
            SealBatch();
        }
    }
    SealBatch();
    std::lock_guard<std::mutex> lock(m_batchMutex);
    m_bGathered = true;
    m_batchChanged.notify_all();
}

bool CMbtilesStore::WriteBatch(Batch& batch, std::string& error) {
    if (!m_db.BeginBatch(error)) {
        return false;
    }
    std::vector<BatchTile>& tiles = batch.m_tiles;
    m_batchOrder.resize(tiles.size());
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        m_batchOrder[i] = static_cast<std::uint32_t>(i);
    }
    std::string body;
    std::string id(32, '0');
    std::string imageId;
    const auto idOf = [&](const BatchTile& tile) -> const std::string& {
        id.resize(32);
        for (std::size_t i = 0; i < tile.m_id.size(); ++i) {
            id[2 * i] = HEX_DIGITS[tile.m_id[i] >> 4];
            id[2 * i + 1] = HEX_DIGITS[tile.m_id[i] & 15];
        }
        if (tile.m_nSuffix != 0) {
            // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, a false positive) on
            // "literal" + std::string.
            id += '-';
            id += std::to_string(tile.m_nSuffix);
        }
        return id;
    };
    const auto readBody = [&](const BatchTile& tile) {
        if (!batch.m_spool.Read(tile.m_nOffset, tile.m_nLength, body, error)) {
            return false;
        }
        NoteTile(tile.m_nZoom, tile.m_nColumn, tile.m_nTmsRow, body);
        return true;
    };
    const bool images = m_db.GetLayout() == CMbtilesDb::LAYOUT_IMAGES;
    if (images) {
        // The images in the order of their index on tile_id: each of its pages is read and
        // written once a batch, where the order of arrival (random hashes) would touch a page
        // for nearly every tile once the index outgrows the page cache. Equal hashes keep
        // their order, so the first of different bytes keeps the plain id, as it came.
        std::stable_sort(m_batchOrder.begin(), m_batchOrder.end(),
                         [&](std::uint32_t a, std::uint32_t b) {
                             return tiles[a].m_id < tiles[b].m_id;
                         });
        for (const std::uint32_t i : m_batchOrder) {
            BatchTile& tile = tiles[i];
            if (tile.m_bRenew) {
                continue;
            }
            if (!readBody(tile) || !m_db.PutImage(body, idOf(tile), imageId, error)) {
                return false;
            }
            tile.m_nSuffix =
                imageId.size() > 33 ? static_cast<std::uint8_t>(imageId.back() - '0') : 0;
        }
    }
    // Then the places in the order of theirs, and a place's tiles in the order they came (the
    // last one stays).
    const auto place = [&](std::uint32_t i) {
        return std::make_tuple(tiles[i].m_nZoom, tiles[i].m_nColumn, tiles[i].m_nTmsRow);
    };
    std::stable_sort(m_batchOrder.begin(), m_batchOrder.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return place(a) < place(b); });
    for (const std::uint32_t i : m_batchOrder) {
        const BatchTile& tile = tiles[i];
        bool stored = false;
        if (!tile.m_bRenew) {
            const bool ok = images ? m_db.PutPlace(tile.m_nZoom, tile.m_nColumn, tile.m_nTmsRow,
                                                   idOf(tile), true, stored, error)
                                   : readBody(tile) &&
                                         m_db.PutTile(tile.m_nZoom, tile.m_nColumn,
                                                      tile.m_nTmsRow, body, std::string(),
                                                      false, stored, error);
            if (!ok) {
                return false;
            }
        }
        if (tile.m_nValidators != BatchTile::NO_STATE) {
            // Its age, in the same transaction as the tile.
            const TileValidators& validators = batch.m_validators[tile.m_nValidators];
            if (!m_db.PutState(tile.m_nZoom, tile.m_nColumn, tile.m_nTmsRow,
                               static_cast<std::int64_t>(std::time(nullptr)), validators,
                               tile.m_bRenew && validators.Empty(), error)) {
                return false;
            }
        }
    }
    return StoreMetadata(error) && m_db.CommitBatch(error);
}

void CMbtilesStore::WriterLoop() {
    bool failed = false;
    std::string error;
    for (;;) {
        std::unique_lock<std::mutex> lock(m_batchMutex);
        m_batchChanged.wait(lock, [&] { return m_bSealed || m_bGathered; });
        if (!m_bSealed) {
            break;
        }
        Batch& batch = *m_pSealed;
        lock.unlock();
        if (!failed) {
            // The extents as the last committed batch left them, for a batch rolled back.
            const Extents committed = m_written;
            bool ok = false;
            if (!batch.m_strError.empty()) {
                error = batch.m_strError;  // the gatherer's
            } else if (WriteBatch(batch, error)) {
                ok = true;
                m_queue.Committed(batch.m_nLast);
                AfterCommit();
            }
            if (!ok) {
                m_db.RollbackBatch();
                failed = true;
                m_written = committed;
                m_strWriterError = error;
                m_bWriterFailed = true;
                m_queue.Fail(error);
            }
        }
        batch.Clear();
        lock.lock();
        m_bSealed = false;
        lock.unlock();
        m_batchChanged.notify_all();
    }
}

void CMbtilesStore::AfterCommit() {
    const int frames = m_nWalFrames;
    const std::int64_t cycle = m_db.WalCycle();
    std::unique_lock<std::mutex> lock(m_checkpointMutex);
    if (cycle != m_nWalCycle) {
        // The WAL began again at its start: nothing of it is copied yet, whatever a copy
        // begun before says.
        m_nWalCycle = cycle;
        m_nBackfilled = 0;
        m_nCycleCheckpoints = m_nCheckpointsStarted;
    }
    if (frames < CHECKPOINT_FRAMES) {
        return;
    }
    const auto idle = [&] {
        return !m_bCheckpointWanted && m_nCheckpointsFinished == m_nCheckpointsStarted;
    };
    if (!idle()) {
        if (frames < WAL_LIMIT_FRAMES) {
            return;
        }
        // The checkpoint thread has not caught up with the writer: the WAL stops growing
        // here until it has.
        m_checkpointFinished.wait(lock, idle);
    }
    if (frames - m_nBackfilled > CATCHUP_FRAMES && frames < WAL_LIMIT_FRAMES) {
        // The checkpoint thread copies the bulk of the WAL (and syncs it) while the writer goes
        // on.
        m_bCheckpointWanted = true;
        m_checkpointWanted.notify_one();
        return;
    }
    lock.unlock();
    // The rest, copied by the writer itself between two batches: with every frame in the
    // database, the next batch starts the WAL from its beginning again (unless a reader still
    // reads an older state of the file; then a later commit tries again). A writer that never
    // pauses leaves the checkpoint thread a batch behind, so this happens at WAL_LIMIT_FRAMES.
    bool copied = false;
    int backfilled = 0;
    std::string error;
    const bool ok = m_db.Checkpoint(copied, error, &backfilled);
    lock.lock();
    m_nBackfilled = backfilled;
    if (!ok && m_strCheckpointError.empty()) {
        m_strCheckpointError = error;
    }
}

// Checkpoints sync the WAL and the database to the disk; here, they keep the writer from
// waiting for it.
void CMbtilesStore::CheckpointLoop() {
    while (true) {
        std::unique_lock<std::mutex> lock(m_checkpointMutex);
        m_checkpointWanted.wait(lock, [&] { return m_bCheckpointWanted || m_bCheckpointStop; });
        if (m_bCheckpointStop) {
            return;
        }
        m_bCheckpointWanted = false;
        const std::uint64_t number = ++m_nCheckpointsStarted;
        lock.unlock();
        bool copied = false;
        std::string error;
        int backfilled = 0;
        const bool ok = m_checkpointDb.Checkpoint(copied, error, &backfilled);
        lock.lock();
        ++m_nCheckpointsFinished;
        if (number > m_nCycleCheckpoints) {
            m_nBackfilled = backfilled;
        }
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
                                    add(column, XyzRowOfMbtiles(zoom, tmsRow), false);
                                },
                                error);
                        });
}

CTileStore::Stored CMbtilesStore::HasImage(const TileKey& key) {
    if (!m_bOpen || !IsTileInGrid(key)) {
        return Stored::NONE;
    }
    // A row of an earlier run that is no image (an error page, NULL) is fetched again; one
    // that cannot be read is fetched again too, and replaced. The first bytes of a square's
    // tiles are read with its places.
    return m_heads.Checked(key.m_nZoom, key.m_nColumn, key.m_nRow,
                           [this](std::int32_t zoom, std::int64_t x0, std::int64_t x1,
                                  std::int64_t y0, std::int64_t y1, const CPlaceCache::Add& add) {
                               std::string error;
                               return m_readDb.ForEachPlaceHead(
                                   zoom, x0, x1, MbtilesRow(zoom, y1), MbtilesRow(zoom, y0),
                                   [&](std::int64_t column, std::int64_t tmsRow,
                                       std::string_view head) {
                                       CPlaceCache::AddHead(add, column,
                                                            XyzRowOfMbtiles(zoom, tmsRow), head);
                                   },
                                   error);
                           });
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
    if (m_gatherer.joinable()) {
        m_gatherer.join();
    }
    if (m_writer.joinable()) {
        m_writer.join();
    }
    for (Batch& batch : m_batches) {
        batch.m_spool.Close();
        batch.m_tiles = std::vector<BatchTile>();
        batch.m_validators = std::vector<TileValidators>();
    }
    m_batchOrder = std::vector<std::uint32_t>();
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
    m_heads.Clear();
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
