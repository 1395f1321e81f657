#include "output/PmtilesStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "engine/JobSettings.h"
#include "geo/GeoArea.h"
#include "geo/MapGrid.h"
#include "geo/TileScheme.h"
#include "output/FileStoreStart.h"
#include "output/MbtilesFormat.h"
#include "output/QueuedTileWriter.h"

CPmtilesStore::CPmtilesStore() : m_queue(QUEUE_BYTES) {}

CPmtilesStore::~CPmtilesStore() {
    Close();
}

std::string CPmtilesStore::FileOf(const JobSettings& settings) {
    return StoreFileOf(settings);
}

std::string CPmtilesStore::Open(const JobSettings& settings) {
    // Tile ids number the Web Mercator grid's places; readers take every tile for one of it.
    // The archive's metadata holds none of the job's words.
    static constexpr FileStoreKind PMTILES = {"PMTiles archive", "A", true, false};
    if (std::string refusal = CheckFileStoreStart(PMTILES, m_bOpen, m_strPath, settings);
        !refusal.empty()) {
        return refusal;
    }
    m_strPath = FileOf(settings);
    std::string error;
    if (!m_archive.Begin(m_strPath, error)) {
        return error;
    }
    struct stat st {};
    m_bHaveOld = ::stat(m_strPath.c_str(), &st) == 0;
    if (m_bHaveOld) {
        if (!m_old.Open(m_strPath, error)) {
            m_archive.Discard();
            return error;
        }
        std::uint64_t copied = 0;
        if (!m_archive.AddAll(m_old, copied, error)) {
            m_old.Close();
            m_archive.Discard();
            return "Cannot take over the tiles of " + m_strPath + ": " + error;
        }
    }
    const std::uint64_t limit = static_cast<std::uint64_t>(std::max(0, settings.Maxtilesize)) << 20;
    m_nTileLimit =
        limit == 0 || limit > MAX_TILE_BYTES ? MAX_TILE_BYTES : static_cast<std::size_t>(limit);
    // The job's area gives the bounds (the edges of its tiles at the deepest zoom), unless
    // the archive holds tiles from before, whose places then give them.
    m_area = {};
    GeoArea area;
    if (!m_bHaveOld && !AreaIsEmpty(settings.Area) && ParseArea(settings.Area, area).empty()) {
        const std::int32_t zoom1 = std::clamp(settings.Zoom1, 0, MAX_ZOOM);
        const LonLatBounds edges = AreaTileEdges(area, std::clamp(settings.Zoom2, zoom1, MAX_ZOOM));
        m_area = {true, edges.m_dWest, edges.m_dSouth, edges.m_dEast, edges.m_dNorth};
    }
    m_strWriterError.clear();
    m_nLost = 0;
    m_queue.Reset();
    m_bOpen = true;
    m_writer = std::thread([this] { WriterLoop(); });
    return "";
}

void CPmtilesStore::WriterLoop() {
    std::vector<MbtilesQueueItem> items;
    std::string error;
    while (true) {
        const bool open = m_queue.Take(items);
        std::size_t bytes = 0;
        for (MbtilesQueueItem& item : items) {
            bytes += item.m_strBody.size();
            if (m_strWriterError.empty() && !m_archive.Add(item.m_nZoom, item.m_nColumn,
                                                           item.m_nTmsRow, item.m_strBody, error)) {
                // A tile that cannot be stored (a full disk) ends the job's writing; what is
                // in the spool still becomes the archive.
                m_strWriterError = error;
                m_queue.Fail(error);
            }
            if (!m_strWriterError.empty()) {
                ++m_nLost;
            }
            m_queue.ReturnBuffer(std::move(item.m_strBody));
        }
        // The spool is the archive's batch: a tile in it is as stored as it gets before the
        // close, and its worker may count it (a spool that failed has failed the rest).
        if (!items.empty() && m_strWriterError.empty()) {
            m_queue.Committed(items.back().m_nTicket);
        }
        items.clear();
        m_queue.Done(bytes);
        if (!open) {
            break;
        }
    }
}

bool CPmtilesStore::Has(const TileKey& key) {
    if (!m_bOpen || !m_bHaveOld || !IsTileInGrid(key)) {
        return false;
    }
    PmtilesEntry entry;
    std::string error;
    return m_old.Find(key.m_nZoom, key.m_nColumn, key.m_nRow, entry, error) == 1;
}

CTileWriter* CPmtilesStore::NewWriter() {
    // The archive's places are XYZ places.
    static const CQueuedTileWriter::Kind PMTILES = {
        "PMTiles archive", [](std::int32_t, std::int64_t row) { return row; }, false};
    return new CQueuedTileWriter(PMTILES, m_queue, m_bOpen, m_nTileLimit);
}

std::string CPmtilesStore::Close() {
    if (!m_bOpen) {
        return "";
    }
    m_queue.Close();
    if (m_writer.joinable()) {
        m_writer.join();
    }
    m_bOpen = false;
    m_old.Close();
    std::string error = m_strWriterError;
    if (!error.empty()) {
        error +=
            " (" + std::to_string(m_nLost) + (m_nLost == 1 ? " tile" : " tiles") + " not stored)";
    }
    std::string finishError;
    if (!m_archive.Finish(TilesetNameOf(m_strPath), m_area, finishError)) {
        m_archive.Discard();
        finishError += "; " + m_strPath + " is as it was before the job";
        error = error.empty() ? finishError : error + "; " + finishError;
    }
    return error;
}
