#include "output/QueuedTileWriter.h"

#include <cstring>

#include "geo/TileMath.h"
#include "output/MbtilesDb.h"
#include "output/MbtilesFormat.h"
#include "output/VectorTile.h"

bool IsTileInGrid(const TileKey& key, const MapGrid& grid) {
    if (key.m_nZoom < 0 || key.m_nZoom > MAX_ZOOM) {
        return false;
    }
    return key.m_nColumn >= 0 && key.m_nColumn < GridColumns(grid, key.m_nZoom) &&
           key.m_nRow >= 0 && key.m_nRow < GridRows(key.m_nZoom);
}

bool CQueuedTileWriter::Begin(const TileKey& key) {
    m_strError.clear();
    m_item.m_strBody.clear();
    m_item.m_bState = false;
    m_item.m_bRenew = false;
    m_bActive = false;
    if (!m_open.load()) {
        m_strError = std::string("The ") + m_kind.m_szName + " is not open";
        return false;
    }
    if (!IsTileInGrid(key, m_grid)) {
        m_strError = "The tile " + std::to_string(key.m_nZoom) + "/" +
                     std::to_string(key.m_nColumn) + "/" + std::to_string(key.m_nRow) +
                     " lies outside the tile grid";
        return false;
    }
    const std::string failure = m_queue.FailureText();
    if (!failure.empty()) {
        m_strError = failure;
        return false;
    }
    m_item.m_nZoom = key.m_nZoom;
    m_item.m_nToken = key.m_nToken;
    m_item.m_nColumn = key.m_nColumn;
    m_item.m_nTmsRow = m_kind.m_row(key.m_nZoom, key.m_nRow);
    m_bActive = true;
    return true;
}

bool CQueuedTileWriter::Write(const char* data, std::size_t length) {
    if (!m_bActive) {
        m_strError = "No tile has begun";
        return false;
    }
    if (length > m_tileLimit - m_item.m_strBody.size()) {
        m_strError = "The tile is larger than " + std::to_string(m_tileLimit >> 20) +
                     " MiB, more than the " + m_kind.m_szName + " takes";
        return false;
    }
    m_item.m_strBody.append(data, length);
    return true;
}

bool CQueuedTileWriter::Commit() {
    if (!m_bActive) {
        m_strError = "No tile has begun";
        return false;
    }
    m_bActive = false;
    const std::string& body = m_item.m_strBody;
    const char* format = TileImageFormat(body.data(), body.size());
    // A vector tile is read whole here, on the worker's thread: its first bytes do not show
    // what a gzip stream holds.
    std::string why;
    if (*format == '\0' ||
        (std::strcmp(format, "pbf") == 0 && !ReadVectorTile(body, m_layers, why))) {
        m_strError = std::string(
                         "The tile is not a PNG, JPEG or WebP image or a vector tile, "
                         "so the ") +
                     m_kind.m_szName + " cannot hold it";
        m_item.m_strBody.clear();
        return false;
    }
    if (m_kind.m_bImageIds) {
        // The hash is taken here, on the worker's thread, so that the one writer thread
        // only does SQL.
        const std::string id = TileImageId(body);
        std::memcpy(m_item.m_id.data(), id.data(), m_item.m_id.size());
    }
    m_item.m_bTracked = true;
    const bool pushed = m_queue.Push(m_item, m_strError);
    m_item.m_bTracked = false;
    if (!pushed) {
        m_item.m_strBody.clear();
        return false;
    }
    m_item.m_strBody = m_queue.TakeBuffer();
    m_item.m_bState = false;
    // The tile is done only once its batch is in the file: a batch that fails (a full disk)
    // fails exactly the tiles it held. With a sink, the queue tells the dispatcher so, and
    // the worker goes on at once.
    return m_queue.HasSink() || m_queue.WaitCommitted(m_item.m_nTicket, m_strError);
}

void CQueuedTileWriter::SetValidators(const TileValidators& validators) {
    if (m_bKeepStates && m_bActive) {
        m_item.m_bState = true;
        m_item.m_validators = validators;
    }
}

bool CQueuedTileWriter::Renew(const TileKey& key, const TileValidators& validators) {
    if (!m_bKeepStates) {
        return true;
    }
    if (!Begin(key)) {
        return false;
    }
    m_bActive = false;
    m_item.m_bState = true;
    m_item.m_bRenew = true;
    m_item.m_validators = validators;
    if (!m_queue.Push(m_item, m_strError)) {
        return false;
    }
    m_item.m_strBody = m_queue.TakeBuffer();
    m_item.m_bState = false;
    m_item.m_bRenew = false;
    return true;
}

void CQueuedTileWriter::Abandon(bool /*keepPartial*/) {
    // Nothing of an attempt ever reaches the file, so nothing partial can remain.
    m_bActive = false;
    m_item.m_strBody.clear();
}
