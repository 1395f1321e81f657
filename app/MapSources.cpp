/*
 * Builds the functions a tile layer reads through: from a network source with a disk cache, from a
 * job's own store, or from a place opened to look at. Each factory copies its settings and runs
 * later on the layer's thread, where it opens what it needs and returns a reader that holds it.
 * Readers answer 1 with the bytes, 0 for no tile and -1 with an error text. The two problem
 * functions judge a job's settings beforehand and return an empty text when nothing stands in the
 * way.
 */
#include "app/MapSources.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <ctime>
#include <memory>

#include "engine/NetOptions.h"
#include "engine/PlaceRequest.h"
#include "engine/RateLimiter.h"
#include "engine/StatusList.h"
#include "engine/StoreDriver.h"
#include "geo/TileScheme.h"
#include "net/Download.h"
#include "output/TileSources.h"
#include "output/TileStores.h"

namespace {

// One answer's body in memory, whole or not at all.
class CMemoryWriter : public CTileWriter {
public:
    // Body and age are reset together, so an answer that names no age cannot inherit the one
    // before it.
    bool Begin(const TileKey&) override {
        m_strBody.clear();
        m_nMaxAge = -1;
        return true;
    }
    void SetValidators(const TileValidators& validators) override {
        m_nMaxAge = validators.m_nMaxAge;
    }
    bool Write(const char* data, std::size_t length) override {
        m_strBody.append(data, length);
        return true;
    }
    // Nothing to do: the body stays in m_strBody until CSourceReader::Read moves it out after a
    // finished download.
    bool Commit() override { return true; }
    void Abandon(bool) override { m_strBody.clear(); }
    const std::string& ErrorText() const override { return m_strError; }

    std::string m_strBody;
    std::int64_t m_nMaxAge = -1;  // as the answer said; -1: it did not

private:
    std::string m_strError;
};

// Passes the layer's stop flag on to the download, so that closing a layer need not wait for a
// slow server.
class CSourceOwner : public CDownloadOwner {
public:
    explicit CSourceOwner(const std::atomic<bool>& stop) : m_stop(stop) {}
    int OnProgress(std::int32_t, std::int32_t) override { return m_stop.load() ? 0 : 1; }
    bool OnWait(int) override { return !m_stop.load(); }
    bool StopRequested() const override { return m_stop.load(); }

private:
    // Only a reference: the flag belongs to the CMapTiles, whose destructor joins the thread that
    // holds the reader, so it outlives this object.
    const std::atomic<bool>& m_stop;
};

// Reads and fetches on the layer's thread only.
class CSourceReader {
public:
    CSourceReader(const JobSettings& settings, QString folder, CMapCache cache,
                  const std::atomic<bool>& stop)
        : m_settings(settings),
          m_strFolder(std::move(folder)),
          m_cache(std::move(cache)),
          m_owner(stop),
          m_download(&m_owner) {
        std::vector<long> missing;
        ParseStatusList(settings.Missing, missing);
        // Without a positive rate the limiter stays null, and that null pointer is what the
        // network options get.
        if (settings.Maxrate > 0) {
            m_pLimiter = std::make_unique<CRateLimiter>(settings.Maxrate);
        }
        m_net = NetOptionsOf(settings, m_pLimiter.get(), missing);
        // The answer's Cache-Control and Expires say how long the cache keeps the tile.
        m_net.m_download.m_bKeepValidators = true;
        m_download.SetOptions(m_net.m_download);
        m_download.SetTileWriter(&m_writer);
    }

    // Tries the disk first and goes to the network only on a miss, then stores what came back. The
    // body arrives through m_writer, which the constructor attached to the download.
    int Read(const MapPlace& place, std::string& bytes, std::string& error) {
        // Zoom 5, column 16, row 10 becomes the file "5/16/10" below the source's folder; no
        // extension is needed, as the image format is found from the bytes.
        const QString file = QStringLiteral("%1/%2/%3/%4")
                                 .arg(m_strFolder)
                                 .arg(place.m_nZoom)
                                 .arg(place.m_nColumn)
                                 .arg(place.m_nRow);
        if (m_cache.Read(file, bytes, std::time(nullptr))) {
            return 1;
        }
        CRequestTemplate request;
        if (!PlaceRequest(m_settings, place.m_nZoom, place.m_nColumn, place.m_nRow, request)) {
            error = "The source's URL cannot be split";
            return -1;
        }
        // The session is opened at the first cache miss, so a view served wholly from disk never
        // opens one; later misses reuse it.
        if (!m_download.IsOpen()) {
            const SessionOptions& s = m_net.m_session;
            if (m_download.OpenSession(s.m_strProxy, s.m_nRetries, s.m_nTimeoutConnect,
                                       s.m_nTimeoutReceive, s.m_nTimeoutSend) != 0) {
                error = m_download.GetErrorText();
                return -1;
            }
        }
        const TileKey key = PlaceKey(m_settings, place.m_nZoom, place.m_nColumn, place.m_nRow);
        switch (m_download.Download(request, key)) {
        case DownloadResult::Done:
            break;
        // A missing tile is not written to the disk cache, so a new layer asks the server for it
        // again.
        case DownloadResult::Missing:
            return 0;
        case DownloadResult::Aborted:
            error = "Stopped";
            return -1;
        case DownloadResult::Failed:
            error = m_download.GetErrorText();
            return -1;
        case DownloadResult::Unchanged:
            // The map asks without a condition; an answer without a body is no tile for it.
            error = "The server answered \"not modified\" without a tile";
            return -1;
        }
        // Moving avoids a copy of the body, and the clear that follows gives the moved-from string
        // a definite empty state.
        bytes = std::move(m_writer.m_strBody);
        m_writer.m_strBody.clear();
        // The clock is read again because the download may have taken a while; the tile's age
        // counts from its arrival. An age of -1 passes through and becomes the cache's default.
        m_cache.Write(file, bytes, m_writer.m_nMaxAge, std::time(nullptr));
        return 1;
    }

private:
    JobSettings m_settings;
    QString m_strFolder;
    CMapCache m_cache;
    CSourceOwner m_owner;
    std::unique_ptr<CRateLimiter> m_pLimiter;
    NetOptions m_net;
    CMemoryWriter m_writer;
    CDownload m_download;
};

}  // namespace

QString SourceMapProblem(const JobSettings& settings) {
    // The checks run from the broadest to the narrowest, and the first one that fails supplies the
    // text shown to the user.
    if (!IsGridScheme(settings.Scheme)) {
        return QStringLiteral("Choose a scheme to see the source's map");
    }
    if (settings.Alternative != 0) {
        return QStringLiteral("Link mode fetches pages, not tiles: no map from the source");
    }
    CRequestTemplate request;
    if (!request.ParseUrl(settings.Url)) {
        return QStringLiteral("Wrong syntax of the URL: no map from the source");
    }
    return {};
}

QString StoredMapProblem(const JobSettings& settings) {
    if (!IsGridScheme(settings.Scheme)) {
        return QStringLiteral("No scheme: no places to look up");
    }
    std::string error;
    // When no driver fits the job, the driver list's own error text becomes the answer.
    const CStoreDriver* driver = TileStores().ForJob(settings, error);
    if (driver == nullptr) {
        return QString::fromStdString(error);
    }
    const std::string& mask = settings.Filemask;
    // "{z}/{x}/{y}.png" and "{q}.png" pass; "{z}/{x}.png" does not, since tiles of different rows
    // would share a name.
    const bool placed = (mask.find("{x}") != std::string::npos &&
                         mask.find("{y}") != std::string::npos) ||
                        mask.find("{q}") != std::string::npos;
    if (!driver->IsFile() && !placed) {
        return QStringLiteral("The file mask names no place ({x} and {y}, or {q})");
    }
    return {};
}

QString SourceCacheFolder(const QString& cacheRoot, const JobSettings& settings) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // The zero byte after each text keeps neighbours apart: "ab" then "c" hashes differently from
    // "a" then "bc".
    auto add = [&](const std::string& text) {
        hash.addData(QByteArray::fromStdString(text));
        hash.addData(QByteArray(1, '\0'));
    };
    // These fields and their order decide the folder's name. Changing either gives a source a new
    // folder, and the tiles kept so far are no longer found, though they still count towards the
    // limit until trimmed.
    add(std::to_string(settings.Scheme));
    add(settings.Url);
    add(std::to_string(settings.Method));
    for (const FormField& field : settings.Variables) {
        add(field.m_strName);
        add(field.m_strValue);
    }
    // 32 hex digits are the first 16 of the hash's 32 bytes, which keeps the path short.
    return MapCacheFolder(cacheRoot) + QLatin1Char('/') +
           QString::fromLatin1(hash.result().toHex().left(32));
}

QString MapCacheFolder(const QString& cacheRoot) {
    return cacheRoot + QStringLiteral("/map-tiles");
}

CMapTiles::ReaderFactory SourceTileReader(const JobSettings& settings, const QString& cacheRoot,
                                          const MapCacheLimits& limits) {
    const QString folder = SourceCacheFolder(cacheRoot, settings);
    const QString all = MapCacheFolder(cacheRoot);
    return [settings, folder, all, limits](const std::atomic<bool>& stop) -> CMapTiles::Reader {
        // The reader is shared because std::function needs something copyable, and CSourceReader
        // is not: it holds a unique_ptr. The cache gets the folder of all sources as its root, so
        // that trimming sees other sources' tiles too.
        auto reader =
            std::make_shared<CSourceReader>(settings, folder, CMapCache(all, limits), stop);
        return [reader](const MapPlace& place, std::string& bytes, std::string& error) {
            return reader->Read(place, bytes, error);
        };
    };
}

CMapTiles::ReaderFactory StoredTileReader(const JobSettings& settings) {
    return [settings](const std::atomic<bool>&) -> CMapTiles::Reader {
        std::string error;
        // The store is looked up and opened here, on the layer's thread, and once per layer: all
        // reads of that layer go through this one source.
        const CStoreDriver* driver = TileStores().ForJob(settings, error);
        std::shared_ptr<CTileSource> source;
        if (driver != nullptr) {
            source = driver->OpenSource(settings, error);
        }
        return [settings, source, error](const MapPlace& place, std::string& bytes,
                                         std::string& readError) {
            if (source == nullptr) {
                // No file yet: nothing stored, which is no fault of the map.
                return 0;
            }
            // The layer counts in XYZ columns and rows; PlaceKey turns the place into the key the
            // job's settings call for.
            return source->Read(PlaceKey(settings, place.m_nZoom, place.m_nColumn, place.m_nRow),
                                bytes, readError);
        };
    };
}

CMapTiles::ReaderFactory PlaceTileReader(const std::string& place, const std::string& mask,
                                         std::int32_t scheme) {
    return [place, mask, scheme](const std::atomic<bool>&) -> CMapTiles::Reader {
        std::string error;
        std::shared_ptr<CMosaicSource> source =
            OutputDriverFor(place).OpenPlaces(place, mask, scheme, error);
        return [source, error](const MapPlace& p, std::string& bytes, std::string& readError) {
            // Unlike a job's store that does not exist yet, a place the user chose must open, so
            // the reason is reported at each read.
            if (source == nullptr) {
                readError = error;
                return -1;
            }
            return source->Read(p.m_nZoom, p.m_nColumn, p.m_nRow, bytes, readError);
        };
    };
}
