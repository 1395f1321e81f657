#include "output/Mosaic.h"

#include "engine/TileSignature.h"
#include "output/TileStores.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <fcntl.h>
#include <gdal.h>
#include <gdal_frmts.h>
#include <ogr_srs_api.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "geo/AreaPlan.h"
#include "geo/GeoArea.h"
#include "geo/GeoShape.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "output/MbtilesDb.h"
#include "output/MbtilesLock.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// Only the drivers the picture uses: the GeoTIFF and the image formats of tiles. All of
// GDAL's two hundred would cost megabytes, and no tile could ever be opened by another one.
void RegisterGdal() {
    static std::once_flag once;
    std::call_once(once, [] {
        GDALRegister_GTiff();
        GDALRegister_PNG();
        GDALRegister_JPEG();
        GDALRegister_WEBP();
        GDALRegister_GIF();
    });
}

// GDAL's errors while the picture is written: the first failure is kept and every write
// checks for it, so that a full disk or a libtiff error ends the picture at once instead of
// writing on into a damaged file. A tile that cannot be decoded is no failure of the picture
// (it stays transparent), so nothing is recorded while tiles are decoded.
class CWriteErrors {
public:
    static void CPL_STDCALL Handler(CPLErr type, CPLErrorNum, const char* message) {
        auto* self = static_cast<CWriteErrors*>(CPLGetErrorHandlerUserData());
        if (self != nullptr && self->m_bRecording && type >= CE_Failure &&
            self->m_strFirst.empty()) {
            self->m_strFirst = message != nullptr && *message != '\0' ? message : "GDAL error";
        }
    }
    void Record(bool on) { m_bRecording = on; }
    bool Failed() const { return !m_strFirst.empty(); }
    std::string Text(const std::string& what) const { return what + ": " + m_strFirst; }

private:
    bool m_bRecording = false;
    std::string m_strFirst;
};

// GDAL's messages go to the error text, not to the terminal, and its cache limit and
// configuration hold only while the picture is made.
class CGdalScope {
public:
    explicit CGdalScope(std::int64_t cacheBytes) : m_nOldCache(GDALGetCacheMax64()) {
        RegisterGdal();
        CPLPushErrorHandlerEx(&CWriteErrors::Handler, &m_errors);
        CPLErrorReset();
        GDALSetCacheMax64(std::min<std::int64_t>(cacheBytes, m_nOldCache));
        // No side files (.aux.xml) read or written beside tiles or the picture.
        CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", "NO");
        CPLSetThreadLocalConfigOption("COMPRESS_OVERVIEW", "DEFLATE");
        CPLSetThreadLocalConfigOption("PREDICTOR_OVERVIEW", "2");
    }
    ~CGdalScope() {
        CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", nullptr);
        CPLSetThreadLocalConfigOption("COMPRESS_OVERVIEW", nullptr);
        CPLSetThreadLocalConfigOption("PREDICTOR_OVERVIEW", nullptr);
        GDALSetCacheMax64(m_nOldCache);
        CPLPopErrorHandler();
    }
    CGdalScope(const CGdalScope&) = delete;
    CGdalScope& operator=(const CGdalScope&) = delete;

    CWriteErrors& Errors() { return m_errors; }

private:
    std::int64_t m_nOldCache;
    CWriteErrors m_errors;
};

std::string GdalError(const std::string& what) {
    const char* message = CPLGetLastErrorMsg();
    return message && *message ? what + ": " + message : what;
}

std::string TileName(std::int32_t zoom, std::int64_t column, std::int64_t row) {
    return std::to_string(zoom) + "/" + std::to_string(column) + "/" + std::to_string(row);
}

// One encoded tile decoded from memory into RGBA pixels of the picture's tile size. Only
// image drivers may open it: a "tile" that is a VRT or another GDAL document naming local
// files is never followed.
class CTileDecoder {
public:
    CTileDecoder() {
        static std::atomic<unsigned> s_counter{0};
        m_strName = "/vsimem/vesk-mosaic-" + std::to_string(::getpid()) + "-" +
                    std::to_string(s_counter++) + ".img";
    }

    // Opens the image; false when GDAL cannot read it as one.
    bool Open(std::string& bytes) {
        Close();
        VSILFILE* file = VSIFileFromMemBuffer(
            m_strName.c_str(), reinterpret_cast<GByte*>(bytes.data()), bytes.size(), FALSE);
        if (file == nullptr) {
            return false;
        }
        VSIFCloseL(file);
        static const char* const drivers[] = {"PNG", "JPEG", "WEBP", "GIF", nullptr};
        m_hDataset = GDALOpenEx(m_strName.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, drivers,
                                nullptr, nullptr);
        if (m_hDataset == nullptr) {
            Close();
            return false;
        }
        const int width = GDALGetRasterXSize(m_hDataset);
        const int height = GDALGetRasterYSize(m_hDataset);
        const int bands = GDALGetRasterCount(m_hDataset);
        if (width < 1 || height < 1 || width > MAX_TILE_SIDE || height > MAX_TILE_SIDE ||
            bands < 1 || bands > 4) {
            Close();
            return false;
        }
        return true;
    }

    int Width() const { return GDALGetRasterXSize(m_hDataset); }
    int Height() const { return GDALGetRasterYSize(m_hDataset); }

    // RGBA, pixel by pixel, `size` x `size` (GDAL scales a tile of another size). The bands
    // are read in one call into pixels of exactly their count, which GDAL's PNG driver
    // decodes without its block cache, then spread to four bytes.
    bool Read(int size, std::vector<unsigned char>& rgba) {
        const std::size_t pixels = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
        const int bands = GDALGetRasterCount(m_hDataset);
        m_raw.resize(pixels * static_cast<std::size_t>(bands));
        if (GDALDatasetRasterIO(m_hDataset, GF_Read, 0, 0, Width(), Height(), m_raw.data(), size,
                                size, GDT_Byte, bands, nullptr, bands, bands * size,
                                1) != CE_None) {
            return false;
        }
        rgba.resize(pixels * 4);
        GDALRasterBandH first = GDALGetRasterBand(m_hDataset, 1);
        GDALColorTableH table = GDALGetRasterColorTable(first);
        const unsigned char* in = m_raw.data();
        unsigned char* out = rgba.data();
        if (bands == 1 && table != nullptr) {
            // A palette image: each index looked up, with its alpha.
            std::array<std::array<unsigned char, 4>, 256> colours{};
            const int entries = std::min(256, GDALGetColorEntryCount(table));
            for (int i = 0; i < entries; ++i) {
                const GDALColorEntry* entry = GDALGetColorEntry(table, i);
                colours[static_cast<std::size_t>(i)] = {
                    static_cast<unsigned char>(entry->c1), static_cast<unsigned char>(entry->c2),
                    static_cast<unsigned char>(entry->c3), static_cast<unsigned char>(entry->c4)};
            }
            for (std::size_t i = 0; i < pixels; ++i) {
                std::memcpy(out + 4 * i, colours[in[i]].data(), 4);
            }
            return true;
        }
        int hasNoData = 0;
        const double noData = GDALGetRasterNoDataValue(first, &hasNoData);
        for (std::size_t i = 0; i < pixels; ++i) {
            const unsigned char* p = in + static_cast<std::size_t>(bands) * i;
            unsigned char* q = out + 4 * i;
            if (bands <= 2) {
                // Grey (a grey value marked as no data is transparent), grey with alpha.
                q[0] = q[1] = q[2] = p[0];
                q[3] = bands == 2 ? p[1] : (hasNoData && p[0] == noData ? 0 : 255);
            } else {
                q[0] = p[0];
                q[1] = p[1];
                q[2] = p[2];
                q[3] = bands == 4 ? p[3] : 255;
            }
        }
        return true;
    }

    void Close() {
        if (m_hDataset) {
            GDALClose(m_hDataset);
            m_hDataset = nullptr;
        }
        VSIUnlink(m_strName.c_str());
    }

    ~CTileDecoder() { Close(); }
    CTileDecoder(const CTileDecoder&) = delete;
    CTileDecoder& operator=(const CTileDecoder&) = delete;

private:
    std::string m_strName;
    GDALDatasetH m_hDataset = nullptr;
    std::vector<unsigned char> m_raw;
};

// Threads that decode a chunk of tiles together with the caller. GDAL's handlers and
// options are per thread, so each thread sets its own.
class CDecodePool {
public:
    explicit CDecodePool(int threads) {
        for (int worker = 1; worker < threads; ++worker) {
            m_threads.emplace_back([this, worker] { Loop(worker); });
        }
    }

    ~CDecodePool() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_start.notify_all();
        for (auto& thread : m_threads) {
            thread.join();
        }
    }

    CDecodePool(const CDecodePool&) = delete;
    CDecodePool& operator=(const CDecodePool&) = delete;

    int Threads() const { return static_cast<int>(m_threads.size()) + 1; }

    // job(worker, item) for every item of [0, count), on every thread; returns when all ran.
    void Run(std::size_t count, const std::function<void(int, std::size_t)>& job) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_pJob = &job;
        m_nCount = count;
        m_next = 0;
        m_nBusy = static_cast<int>(m_threads.size());
        ++m_nGeneration;
        lock.unlock();
        m_start.notify_all();
        Work(0);
        lock.lock();
        m_done.wait(lock, [&] { return m_nBusy == 0; });
        m_pJob = nullptr;
    }

private:
    void Work(int worker) {
        for (std::size_t item = m_next++; item < m_nCount; item = m_next++) {
            (*m_pJob)(worker, item);
        }
    }

    void Loop(int worker) {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", "NO");
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (true) {
            m_start.wait(lock, [&] { return m_bStop || m_nGeneration != seen; });
            if (m_bStop) {
                break;
            }
            seen = m_nGeneration;
            lock.unlock();
            Work(worker);
            lock.lock();
            if (--m_nBusy == 0) {
                m_done.notify_one();
            }
        }
        lock.unlock();
        CPLSetThreadLocalConfigOption("GDAL_PAM_ENABLED", nullptr);
        CPLPopErrorHandler();
    }

    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_start;
    std::condition_variable m_done;
    const std::function<void(int, std::size_t)>* m_pJob = nullptr;
    std::size_t m_nCount = 0;
    std::atomic<std::size_t> m_next{0};
    int m_nBusy = 0;
    std::uint64_t m_nGeneration = 0;
    bool m_bStop = false;
};

// The shape a picture is cut to, its edges sorted into the rows of tiles they pass through.
// A pixel is inside where its centre is (even-odd over every ring); an edge is straight in
// degrees, as the job's tiles take it, so its crossing with a row of pixels is found from the
// row's latitude.
class CCutMask {
public:
    CCutMask(const GeoShape& shape, const MapGrid& grid, const MapTileRange& range, int size)
        : m_grid(grid),
          m_range(range),
          m_nSize(size),
          m_dRows(static_cast<double>(GridRows(range.m_nZoom))),
          m_rows(static_cast<std::size_t>(range.Height())) {
        for (const auto& ring : shape.m_rings) {
            for (std::size_t i = 0; i < ring.size(); ++i) {
                const GeoPoint& a = ring[i];
                const GeoPoint& b = ring[(i + 1) % ring.size()];
                if (a.m_dLat == b.m_dLat) {
                    continue;  // crosses no row of pixels
                }
                const std::int64_t first = RowOf(std::max(a.m_dLat, b.m_dLat));
                const std::int64_t last = RowOf(std::min(a.m_dLat, b.m_dLat));
                if (last < range.m_nY1 || first > range.m_nY2) {
                    continue;
                }
                const auto index = static_cast<std::uint32_t>(m_edges.size());
                m_edges.push_back({a.m_dLon, a.m_dLat, b.m_dLon, b.m_dLat});
                for (std::int64_t row = std::max(first, range.m_nY1);
                     row <= std::min(last, range.m_nY2); ++row) {
                    m_rows[static_cast<std::size_t>(row - range.m_nY1)].push_back(index);
                }
            }
        }
    }

    // Makes the pixels of the tile outside the shape transparent. Thread-safe.
    void Apply(std::int64_t column, std::int64_t row, std::vector<unsigned char>& rgba) const {
        const std::vector<std::uint32_t>& edges =
            m_rows[static_cast<std::size_t>(row - m_range.m_nY1)];
        std::vector<double> crossings;
        for (int j = 0; j < m_nSize; ++j) {
            // The latitude of the row of pixel centres, from the north, in tiles.
            const double y = static_cast<double>(row) + (j + 0.5) / m_nSize;
            const double lat = m_grid.m_bGeographic
                                   ? 90.0 - y * 180.0 / m_dRows
                                   : std::atan(std::sinh(PI * (1 - 2 * y / m_dRows))) * 180 / PI;
            crossings.clear();
            for (const std::uint32_t index : edges) {
                const Edge& e = m_edges[index];
                if ((e.m_dLat1 <= lat) != (e.m_dLat2 <= lat)) {
                    const double lon = e.m_dLon1 + (lat - e.m_dLat1) * (e.m_dLon2 - e.m_dLon1) /
                                                       (e.m_dLat2 - e.m_dLat1);
                    crossings.push_back((GridColumnPosition(m_grid, lon, m_range.m_nZoom) -
                                         static_cast<double>(column)) *
                                        m_nSize);
                }
            }
            std::sort(crossings.begin(), crossings.end());
            unsigned char* line = rgba.data() + 4 * static_cast<std::size_t>(j) * m_nSize;
            int cursor = 0;
            for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
                // Pixel i is inside when its centre i + 0.5 lies in [in, out).
                const int in = PixelFrom(crossings[k]);
                const int out = PixelFrom(crossings[k + 1]);
                if (in > cursor) {
                    std::memset(line + 4 * cursor, 0, 4 * static_cast<std::size_t>(in - cursor));
                }
                cursor = std::max(cursor, out);
            }
            if (cursor < m_nSize) {
                std::memset(line + 4 * cursor, 0, 4 * static_cast<std::size_t>(m_nSize - cursor));
            }
        }
    }

private:
    struct Edge {
        double m_dLon1, m_dLat1, m_dLon2, m_dLat2;
    };

    // The row of tiles of a latitude, within the grid.
    std::int64_t RowOf(double lat) const {
        const double y = GridRowPosition(m_grid, lat, m_range.m_nZoom);
        return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(y)), 0,
                                        GridRows(m_range.m_nZoom) - 1);
    }

    // The first pixel whose centre lies at or right of `u`, within the tile.
    int PixelFrom(double u) const {
        const double first = std::ceil(u - 0.5);
        return static_cast<int>(std::clamp(first, 0.0, static_cast<double>(m_nSize)));
    }

    const MapGrid& m_grid;
    const MapTileRange m_range;
    const int m_nSize;
    const double m_dRows;  // rows of tiles of the whole grid at the zoom
    std::vector<Edge> m_edges;
    std::vector<std::vector<std::uint32_t>> m_rows;
};

// One place of a chunk: its encoded bytes, then its pixels.
struct TileSlot {
    std::int64_t m_nColumn = 0;
    std::int64_t m_nRow = 0;
    bool m_bPresent = false;
    bool m_bDecoded = false;
    std::string m_strBytes;
    std::vector<unsigned char> m_rgba;
};

}  // namespace

namespace {

// The grid's column of a picture's column: a picture across the antimeridian goes on east of
// the grid's last column with its first ones.
std::int64_t GridColumn(std::int64_t columns, std::int64_t column) {
    return column >= columns ? column - columns : column;
}

void RemovePicture(const std::string& path) {
    VSIUnlink(path.c_str());
    VSIUnlink((path + ".aux.xml").c_str());
    VSIUnlink((path + ".ovr").c_str());
}

// The first tile that GDAL can read gives the tile size.
bool FindTileSize(CMosaicSource& source, const MapTileRange& range, std::int64_t columns, int& size,
                  std::string& error) {
    std::string bytes;
    CTileDecoder decoder;
    bool vector = false;
    for (std::int64_t row = range.m_nY1; row <= range.m_nY2; ++row) {
        for (std::int64_t column = range.m_nX1; column <= range.m_nX2; ++column) {
            const int found =
                source.Read(range.m_nZoom, GridColumn(columns, column), row, bytes, error);
            if (found < 0) {
                return false;
            }
            if (found > 0 && decoder.Open(bytes)) {
                size = decoder.Width();
                return true;
            }
            vector = vector ||
                     (found > 0 && ImageSignature(bytes.data(), bytes.size()) == TILE_FORMAT_MVT);
        }
    }
    if (vector) {
        error =
            "The tiles are vector tiles (MVT): a picture is made of images only, and "
            "vector tiles are not drawn";
        return false;
    }
    error = "There is no readable tile of zoom " + std::to_string(range.m_nZoom) + " in " +
            TileName(range.m_nZoom, range.m_nX1, range.m_nY1) + " to " +
            TileName(range.m_nZoom, range.m_nX2, range.m_nY2);
    return false;
}

// Overview factors 2, 4, ... that divide the picture exactly (so that every overview pixel is
// the mean of a square of pixels), down to about one block.
std::vector<int> OverviewFactors(std::int64_t width, std::int64_t height, int size, int block) {
    std::vector<int> factors;
    if (size % 2 != 0) {
        return factors;
    }
    for (int factor = 2; factor <= (1 << 30) / 2; factor *= 2) {
        if (std::max(width, height) / (factor / 2) <= block || width % factor != 0 ||
            height % factor != 0) {
            break;
        }
        factors.push_back(factor);
    }
    return factors;
}

// The quarter of `parent` at (dx, dy) from `child`, both `size` x `size` RGBA: each pixel the
// mean of those of its four that are not transparent, as GDAL's AVERAGE does with an alpha
// band (so that a missing neighbour neither darkens nor fades an edge).
void Downsample(const unsigned char* child, int size, int dx, int dy, unsigned char* parent) {
    const int half = size / 2;
    for (int j = 0; j < half; ++j) {
        const unsigned char* top = child + 4 * static_cast<std::size_t>(2 * j) * size;
        const unsigned char* bottom = top + 4 * static_cast<std::size_t>(size);
        unsigned char* out =
            parent + 4 * (static_cast<std::size_t>(dy * half + j) * size + dx * half);
        for (int i = 0; i < half; ++i, top += 8, bottom += 8, out += 4) {
            if ((top[3] & top[7] & bottom[3] & bottom[7]) == 255) {
                // All four opaque, as nearly everywhere.
                for (int c = 0; c < 3; ++c) {
                    out[c] = static_cast<unsigned char>(
                        (unsigned{top[c]} + top[4 + c] + bottom[c] + bottom[4 + c] + 2) / 4);
                }
                out[3] = 255;
                continue;
            }
            const unsigned char* four[4] = {top, top + 4, bottom, bottom + 4};
            unsigned sum[4] = {0, 0, 0, 0};
            unsigned count = 0;
            for (const unsigned char* p : four) {
                if (p[3] != 0) {
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                    sum[3] += p[3];
                    ++count;
                }
            }
            for (int c = 0; c < 4; ++c) {
                out[c] = count == 0 ? 0 : static_cast<unsigned char>((sum[c] + count / 2) / count);
            }
        }
    }
}

// Writes the tiles in the order of a quadtree (Z order), so that each overview cell is made
// from its four children while they are at hand: the overviews cost one pass over the
// pixels in memory, and nothing is read back from the file.
class CPictureWriter {
public:
    CPictureWriter(CMosaicSource& source, const MapTileRange& range, int size, GDALDatasetH picture,
                   const std::vector<int>& factors, const MosaicOptions& options,
                   MosaicResult& result, CWriteErrors& errors)
        : m_errors(errors),
          m_source(source),
          m_range(range),
          m_nSize(size),
          m_hPicture(picture),
          m_nLevels(static_cast<int>(factors.size())),
          m_options(options),
          m_nColumns(GridColumns(GridOrMercator(options.m_nGrid), range.m_nZoom)),
          m_result(result),
          m_pool(options.m_nThreads),
          m_decoders(static_cast<std::size_t>(m_pool.Threads())) {
        m_nTop = 0;
        while ((std::int64_t{1} << m_nTop) < std::max(range.Width(), range.Height())) {
            ++m_nTop;
        }
        m_nGroup = std::min(GROUP_LEVEL, m_nTop);
        m_slots.resize(std::size_t{1} << (2 * m_nGroup));
        m_cells.resize(static_cast<std::size_t>(m_nLevels) + 1);
        for (int level = 1; level <= m_nLevels; ++level) {
            m_cells[static_cast<std::size_t>(level)].resize(4 * static_cast<std::size_t>(size) *
                                                            size);
        }
        m_nTotal = static_cast<std::uint64_t>(range.Width() * range.Height());
        if (options.m_pCut != nullptr) {
            m_pCut = std::make_unique<CCutMask>(*options.m_pCut, GridOrMercator(options.m_nGrid),
                                                range, size);
        }
    }

    bool Write(std::string& error) {
        const unsigned char* pixels = nullptr;
        return Visit(m_nTop, 0, 0, pixels, error);
    }

private:
    // Tiles decoded together: 2 x 2 of them (the pixels of more would cost memory, and
    // four keep as many threads busy).
    static constexpr int GROUP_LEVEL = 1;

    bool Inside(int level, std::int64_t cx, std::int64_t cy) const {
        return (cx << level) < m_range.Width() && (cy << level) < m_range.Height();
    }

    // Reads the tiles of a group one after another, then decodes them on every thread.
    bool Fetch(std::int64_t gx, std::int64_t gy, std::string& error) {
        const std::int64_t side = std::int64_t{1} << m_nGroup;
        for (std::int64_t dy = 0; dy < side; ++dy) {
            for (std::int64_t dx = 0; dx < side; ++dx) {
                TileSlot& slot = m_slots[static_cast<std::size_t>(dy * side + dx)];
                slot.m_nColumn = m_range.m_nX1 + gx * side + dx;
                slot.m_nRow = m_range.m_nY1 + gy * side + dy;
                slot.m_bPresent = false;
                slot.m_bDecoded = false;
                if (slot.m_nColumn > m_range.m_nX2 || slot.m_nRow > m_range.m_nY2) {
                    continue;
                }
                const int found =
                    m_source.Read(m_range.m_nZoom, GridColumn(m_nColumns, slot.m_nColumn),
                                  slot.m_nRow, slot.m_strBytes, error);
                if (found < 0) {
                    return false;
                }
                slot.m_bPresent = found > 0;
            }
        }
        m_errors.Record(false);
        m_pool.Run(m_slots.size(), [&](int worker, std::size_t item) {
            TileSlot& slot = m_slots[item];
            CTileDecoder& decoder = m_decoders[static_cast<std::size_t>(worker)];
            slot.m_bDecoded = slot.m_bPresent && decoder.Open(slot.m_strBytes) &&
                              decoder.Read(m_nSize, slot.m_rgba);
            decoder.Close();
            if (slot.m_bDecoded && m_pCut) {
                m_pCut->Apply(slot.m_nColumn, slot.m_nRow, slot.m_rgba);
            }
        });
        m_errors.Record(true);
        return true;
    }

    bool WriteCell(int level, std::int64_t cx, std::int64_t cy, const unsigned char* pixels,
                   std::string& error) {
        const std::int64_t width = m_range.Width() * m_nSize >> level;
        const std::int64_t height = m_range.Height() * m_nSize >> level;
        const std::int64_t x = cx * m_nSize;
        const std::int64_t y = cy * m_nSize;
        const int w = static_cast<int>(std::min<std::int64_t>(m_nSize, width - x));
        const int h = static_cast<int>(std::min<std::int64_t>(m_nSize, height - y));
        for (int band = 1; band <= 4; ++band) {
            GDALRasterBandH target = GDALGetRasterBand(m_hPicture, band);
            if (level > 0) {
                target = GDALGetOverview(target, level - 1);
            }
            if (target == nullptr ||
                GDALRasterIO(target, GF_Write, static_cast<int>(x), static_cast<int>(y), w, h,
                             const_cast<unsigned char*>(pixels) + band - 1, w, h, GDT_Byte, 4,
                             4 * m_nSize) != CE_None) {
                error = GdalError("Cannot write the picture");
                return false;
            }
        }
        if (m_errors.Failed()) {
            error = m_errors.Text("Cannot write the picture");
            return false;
        }
        return true;
    }

    // The cell (level, cx, cy) of 2^level x 2^level tiles: its tiles written, and where it
    // has an overview, its pixels in `pixels` (null when it holds no tile).
    bool Visit(int level, std::int64_t cx, std::int64_t cy, const unsigned char*& pixels,
               std::string& error) {
        pixels = nullptr;
        if (!Inside(level, cx, cy)) {
            return true;
        }
        if (level == m_nGroup && !Fetch(cx, cy, error)) {
            return false;
        }
        if (level == 0) {
            return VisitTile(cx, cy, pixels, error);
        }
        unsigned char* cell =
            level <= m_nLevels ? m_cells[static_cast<std::size_t>(level)].data() : nullptr;
        bool any = false;
        for (int d = 0; d < 4; ++d) {
            const int dx = d % 2;
            const int dy = d / 2;
            const unsigned char* child = nullptr;
            if (!Visit(level - 1, 2 * cx + dx, 2 * cy + dy, child, error)) {
                return false;
            }
            if (cell == nullptr) {
                continue;
            }
            if (!any && child != nullptr) {
                std::memset(cell, 0, 4 * static_cast<std::size_t>(m_nSize) * m_nSize);
                // The quarters already passed were empty.
                any = true;
            }
            if (child != nullptr) {
                Downsample(child, m_nSize, dx, dy, cell);
            } else if (any) {
                ClearQuarter(cell, dx, dy);
            }
        }
        if (!any) {
            return true;
        }
        if (!WriteCell(level, cx, cy, cell, error)) {
            return false;
        }
        pixels = cell;
        return true;
    }

    void ClearQuarter(unsigned char* cell, int dx, int dy) const {
        const int half = m_nSize / 2;
        for (int j = 0; j < half; ++j) {
            std::memset(cell + 4 * (static_cast<std::size_t>(dy * half + j) * m_nSize + dx * half),
                        0, 4 * static_cast<std::size_t>(half));
        }
    }

    bool VisitTile(std::int64_t cx, std::int64_t cy, const unsigned char*& pixels,
                   std::string& error) {
        const std::int64_t side = std::int64_t{1} << m_nGroup;
        const std::int64_t mask = side - 1;
        const TileSlot& slot = m_slots[static_cast<std::size_t>((cy & mask) * side + (cx & mask))];
        ++m_nDone;
        if (!slot.m_bPresent) {
            ++m_result.m_nMissing;  // GDAL fills the blocks never written with zeros
        } else if (!slot.m_bDecoded) {
            if (m_result.m_nUnreadable++ == 0) {
                m_result.m_strFirstUnreadable =
                    TileName(m_range.m_nZoom, slot.m_nColumn, slot.m_nRow);
            }
        } else {
            if (!WriteCell(0, cx, cy, slot.m_rgba.data(), error)) {
                return false;
            }
            ++m_result.m_nPlaced;
            pixels = slot.m_rgba.data();
        }
        if ((cx & mask) == mask && (cy & mask) == mask && m_options.m_progress &&
            !m_options.m_progress(m_nDone, m_nTotal)) {
            error = "The picture was stopped";
            return false;
        }
        return true;
    }

    CWriteErrors& m_errors;
    std::unique_ptr<CCutMask> m_pCut;
    CMosaicSource& m_source;
    const MapTileRange m_range;
    const int m_nSize;
    GDALDatasetH m_hPicture;
    const int m_nLevels;
    const MosaicOptions& m_options;
    const std::int64_t m_nColumns;  // the grid's at the picture's zoom
    MosaicResult& m_result;
    CDecodePool m_pool;
    std::vector<CTileDecoder> m_decoders;
    std::vector<TileSlot> m_slots;
    std::vector<std::vector<unsigned char>> m_cells;  // per overview level
    int m_nTop = 0;
    int m_nGroup = 0;
    std::uint64_t m_nDone = 0;
    std::uint64_t m_nTotal = 0;
};

std::string MebibyteText(std::int64_t bytes) {
    return std::to_string((bytes + (std::int64_t{1} << 20) - 1) >> 20) + " MiB";
}

// Blocks that tiles fill whole: 256 for tiles of 256, 512, ...; the tile itself for other
// sizes GDAL can tile by (multiples of 16).
int BlockFor(int size) {
    return size % 256 == 0 ? 256 : (size % 16 == 0 ? size : 256);
}

// What the picture will take, checked before anything is written: its pixels against the free
// space where it goes (uncompressed, as GDAL's own BIGTIFF choice counts them: compression
// promises nothing for a picture of noise), and its working memory against the bound.
bool CheckPicture(const std::string& temp, const MapTileRange& range, int size, std::size_t levels,
                  const MosaicOptions& options, std::string& error) {
    const std::int64_t width = range.Width() * size;
    const std::int64_t height = range.Height() * size;
    if (width > INT_MAX || height > INT_MAX) {
        error = "The picture would be wider or higher than " + std::to_string(INT_MAX) +
                " pixels; take a smaller area or zoom";
        return false;
    }
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    const double bytes = pixels * 4 * (levels > 0 ? 4.0 / 3.0 : 1.0);
    const std::size_t slash = temp.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : temp.substr(0, slash + 1);
    struct statvfs disk {};
    if (::statvfs(folder.c_str(), &disk) == 0) {
        const double free = static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize);
        if (bytes > free) {
            error = "The picture needs up to " +
                    MebibyteText(static_cast<std::int64_t>(std::min(bytes, 9e18))) + " (" +
                    std::to_string(width) + " x " + std::to_string(height) + " pixels of 4 bytes" +
                    (levels > 0 ? ", a third more for its overviews" : "") + ") and " + folder +
                    " has " + MebibyteText(static_cast<std::int64_t>(free)) +
                    " free; take a smaller area or zoom";
            return false;
        }
    }
    // A tile's pixels in each of the 4 places decoded together, one overview cell per level,
    // each thread's decoding and compressing, and GDAL's block cache.
    const std::int64_t tile = 4 * static_cast<std::int64_t>(size) * size;
    const std::int64_t block = 4 * static_cast<std::int64_t>(BlockFor(size)) * BlockFor(size);
    const int threads = std::max(1, options.m_nThreads);
    const std::int64_t memory = tile * (4 + static_cast<std::int64_t>(levels) + threads) +
                                block * threads + options.m_nCacheBytes;
    if (memory > options.m_nMemoryBound) {
        error = "The picture would take " + MebibyteText(memory) + " of memory (tiles of " +
                std::to_string(size) + " pixels, " + std::to_string(levels) + " overview levels, " +
                std::to_string(threads) + " threads), more than its bound of " +
                MebibyteText(options.m_nMemoryBound);
        return false;
    }
    return true;
}

bool WritePicture(CMosaicSource& source, const MapTileRange& range, const std::string& temp,
                  int size, std::string& error, MosaicResult& result, const MosaicOptions& options,
                  CWriteErrors& errors) {
    const std::int64_t width = range.Width() * size;
    const std::int64_t height = range.Height() * size;
    const int block = BlockFor(size);
    // The overviews are made empty ("NONE") and filled as the tiles go in.
    const std::vector<int> factors =
        options.m_bOverviews ? OverviewFactors(width, height, size, block) : std::vector<int>();
    if (!CheckPicture(temp, range, size, factors.size(), options, error)) {
        return false;
    }
    errors.Record(true);
    const std::string blockText = std::to_string(block);
    CPLStringList create;
    create.SetNameValue("TILED", "YES");
    create.SetNameValue("BLOCKXSIZE", blockText.c_str());
    create.SetNameValue("BLOCKYSIZE", blockText.c_str());
    create.SetNameValue("COMPRESS", "DEFLATE");
    create.SetNameValue("PREDICTOR", "2");
    create.SetNameValue("BIGTIFF", "IF_SAFER");
    create.SetNameValue("INTERLEAVE", "PIXEL");
    create.SetNameValue("PHOTOMETRIC", "RGB");
    create.SetNameValue("ALPHA", "YES");
    // Blocks are compressed on as many threads as tiles are decoded on.
    const std::string threads = std::to_string(std::max(1, options.m_nThreads));
    create.SetNameValue("NUM_THREADS", threads.c_str());
    GDALDriverH gtiff = GDALGetDriverByName("GTiff");
    if (gtiff == nullptr) {
        error = "GDAL has no GeoTIFF driver";
        return false;
    }
    GDALDatasetH picture = GDALCreate(gtiff, temp.c_str(), static_cast<int>(width),
                                      static_cast<int>(height), 4, GDT_Byte, create.List());
    if (picture != nullptr && errors.Failed()) {
        error = errors.Text("Cannot create " + temp);
        GDALClose(picture);
        return false;
    }
    if (picture == nullptr) {
        error = GdalError("Cannot create " + temp);
        return false;
    }
    const MapGrid& grid = GridOrMercator(options.m_nGrid);
    const MercatorBounds corner = GridTileBounds(grid, range.m_nZoom, range.m_nX1, range.m_nY1);
    // A tile's side over its pixels: 256-pixel tiles have the grid's own pixel size.
    const double pixel = GridPixelSize(grid, range.m_nZoom) * 256.0 / size;
    double transform[6] = {corner.m_dMinX, pixel, 0, corner.m_dMaxY, 0, -pixel};
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    char* wkt = nullptr;
    bool ok = OSRImportFromEPSG(srs, grid.m_nEpsg) == OGRERR_NONE &&
              OSRExportToWkt(srs, &wkt) == OGRERR_NONE &&
              GDALSetGeoTransform(picture, transform) == CE_None &&
              GDALSetProjection(picture, wkt) == CE_None;
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    if (!ok || errors.Failed()) {
        error = errors.Failed() ? errors.Text("Cannot georeference " + temp)
                                : GdalError("Cannot georeference " + temp);
        GDALClose(picture);
        return false;
    }
    if (!factors.empty()) {
        CPLSetThreadLocalConfigOption("GDAL_TIFF_OVR_BLOCKSIZE", blockText.c_str());
        ok = GDALBuildOverviews(picture, "NONE", static_cast<int>(factors.size()), factors.data(),
                                0, nullptr, nullptr, nullptr) == CE_None;
        CPLSetThreadLocalConfigOption("GDAL_TIFF_OVR_BLOCKSIZE", nullptr);
        if (!ok || errors.Failed()) {
            error = errors.Failed() ? errors.Text("Cannot add overviews to " + temp)
                                    : GdalError("Cannot add overviews to " + temp);
            GDALClose(picture);
            return false;
        }
    }
    {
        CPictureWriter writer(source, range, size, picture, factors, options, result, errors);
        ok = writer.Write(error);
    }
    // The last blocks and the directory are written here.
    GDALClose(picture);
    if (ok && errors.Failed()) {
        error = errors.Text("Cannot write " + temp);
        ok = false;
    }
    errors.Record(false);
    return ok;
}

}  // namespace

bool MakeMosaic(CMosaicSource& source, const MapTileRange& range, const std::string& out,
                std::string& error, MosaicResult* resultOut, const MosaicOptions& options) {
    MosaicResult result;
    if (FindGrid(options.m_nGrid) == nullptr) {
        error = "The picture's grid must be " + GridIdsText();
        return false;
    }
    // Columns may go on past the grid's last one (across the antimeridian), for at most the
    // width of the grid.
    const std::int64_t columns = GridColumns(GridOrMercator(options.m_nGrid), range.m_nZoom);
    if (range.Empty() || range.m_nZoom < 0 || range.m_nZoom > MAX_ZOOM || range.m_nX1 < 0 ||
        range.m_nY1 < 0 || range.m_nX1 >= columns || range.Width() > columns ||
        range.m_nY2 >= GridRows(range.m_nZoom)) {
        error = "The tiles of the picture lie outside the tile grid";
        return false;
    }
    if (out.empty()) {
        error = "Name the picture's file";
        return false;
    }
    CGdalScope gdal(options.m_nCacheBytes);
    int size = 0;
    if (!FindTileSize(source, range, columns, size, error)) {
        return false;
    }
    result.m_nTileSize = size;
    // Made beside its final name and renamed when complete.
    std::string temp;
    if (!CreateFileBeside(out, temp, error)) {
        return false;
    }
    if (!WritePicture(source, range, temp, size, error, result, options, gdal.Errors())) {
        RemovePicture(temp);
        return false;
    }
    if (::rename(temp.c_str(), out.c_str()) != 0) {
        error = "Cannot name the picture " + out + ": " + std::strerror(errno);
        RemovePicture(temp);
        return false;
    }
    if (resultOut) {
        *resultOut = result;
    }
    return true;
}

namespace {

// The shape text that the shape program wrote, within the size of the largest shape.
bool ReadCutShape(const std::string& path, GeoShape& shape, std::string& error) {
    constexpr std::size_t MOST = MAX_SHAPE_POINTS * 52 + (std::size_t{1} << 20);
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
        text.resize(MOST + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        text.resize(static_cast<std::size_t>(in.gcount()));
    }
    if (!in && !in.eof()) {
        error = "Cannot read the shape to cut to, " + path;
        return false;
    }
    if (text.size() > MOST) {
        error = "The shape to cut to, " + path + ", is larger than the largest shape";
        return false;
    }
    const std::string problem = ParseShapeText(text, shape);
    if (!problem.empty() || shape.m_rings.empty()) {
        error = "The shape to cut to, " + path + ", is no shape" +
                (problem.empty() ? std::string() : ": " + problem);
        return false;
    }
    return true;
}

}  // namespace

bool MakeMosaic(const MosaicRequest& request, std::string& error, MosaicResult* result,
                const MosaicOptions& options) {
    if (request.m_nZoom < 0 || request.m_nZoom > MAX_ZOOM) {
        error = "The zoom of a picture lies between 0 and " + std::to_string(MAX_ZOOM);
        return false;
    }
    struct stat in {};
    struct stat out {};
    if (::stat(request.m_strSource.c_str(), &in) == 0 &&
        ::stat(request.m_strOut.c_str(), &out) == 0 && in.st_dev == out.st_dev &&
        in.st_ino == out.st_ino) {
        error = "The picture " + request.m_strOut + " would replace its own tiles";
        return false;
    }
    std::unique_ptr<CMosaicSource> source =
        OutputDriverFor(request.m_strSource)
            .OpenPlaces(request.m_strSource, request.m_strFilemask, request.m_nScheme, error);
    if (!source) {
        return false;
    }
    MapTileRange range;
    const MapGrid* grid = FindGrid(request.m_nGrid);
    if (grid == nullptr) {
        error = "The picture's grid must be " + GridIdsText();
        return false;
    }
    // A file that records its grid is believed over the request: a picture on the other grid
    // would be misplaced without a word.
    if (const MapGrid* recorded = source->Grid();
        recorded != nullptr && recorded->m_nEpsg != grid->m_nEpsg) {
        grid = recorded;
    }
    GeoArea across;
    if (grid->m_nEpsg == 3857 && !request.m_strArea.empty() &&
        ParseArea(request.m_strArea, across).empty() && across.CrossesAntimeridian()) {
        // One picture, wrapped: from the area's west to 180 degrees, then on from -180 to its
        // east, as columns past the grid's last one (x beyond 180 degrees in EPSG:3857).
        const ZoomRanges ranges = AreaRanges(SCHEME_XYZ, across, request.m_nZoom);
        if (ranges.m_nRanges == 0) {
            error = "The area holds no tiles at zoom " + std::to_string(request.m_nZoom);
            return false;
        }
        const TileRange& east = ranges.m_ranges[0];
        const TileRange& west = ranges.m_ranges[static_cast<std::size_t>(ranges.m_nRanges - 1)];
        range = {
            request.m_nZoom, west.m_nX1, east.m_nY1,
            ranges.m_nRanges == 1 ? east.m_nX2 : east.m_nX2 + (std::int64_t{1} << request.m_nZoom),
            east.m_nY2};
    } else if (!request.m_strArea.empty()) {
        LonLatBounds area;
        if (!ParseAreaText(request.m_strArea, area, error, *grid)) {
            return false;
        }
        range = AreaTileRange(area, request.m_nZoom, *grid);
    } else if (!source->Extent(request.m_nZoom, range, error)) {
        return false;
    }
    MosaicOptions gridOptions = options;
    gridOptions.m_nGrid = grid->m_nId;
    GeoShape cut;
    if (!request.m_strCut.empty()) {
        if (!ReadCutShape(request.m_strCut, cut, error)) {
            return false;
        }
        gridOptions.m_pCut = &cut;
    }
    return MakeMosaic(*source, range, request.m_strOut, error, result, gridOptions);
}

int DefaultMosaicThreads() {
    const unsigned processors = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(processors, 1u, 4u));
}
