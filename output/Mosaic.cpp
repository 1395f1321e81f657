#include "output/Mosaic.h"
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
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "output/MbtilesDb.h"
#include "output/MbtilesLock.h"

namespace {

// A tile bigger than this is not a map tile; its decoding would cost more than the picture.
constexpr int MAX_TILE_PIXELS = 4096;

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

// GDAL's messages go to the error text, not to the terminal, and its cache limit and
// configuration hold only while the picture is made.
class CGdalScope {
public:
    explicit CGdalScope(std::int64_t cacheBytes) : m_nOldCache(GDALGetCacheMax64()) {
        RegisterGdal();
        CPLPushErrorHandler(CPLQuietErrorHandler);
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

private:
    std::int64_t m_nOldCache;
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
        if (width < 1 || height < 1 || width > MAX_TILE_PIXELS || height > MAX_TILE_PIXELS ||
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

void RemovePicture(const std::string& path) {
    VSIUnlink(path.c_str());
    VSIUnlink((path + ".aux.xml").c_str());
    VSIUnlink((path + ".ovr").c_str());
}

// The first tile that GDAL can read gives the tile size.
bool FindTileSize(CMosaicSource& source, const MapTileRange& range, int& size, std::string& error) {
    std::string bytes;
    CTileDecoder decoder;
    for (std::int64_t row = range.m_nY1; row <= range.m_nY2; ++row) {
        for (std::int64_t column = range.m_nX1; column <= range.m_nX2; ++column) {
            const int found = source.Read(range.m_nZoom, column, row, bytes, error);
            if (found < 0) {
                return false;
            }
            if (found > 0 && decoder.Open(bytes)) {
                size = decoder.Width();
                return true;
            }
        }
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
                   MosaicResult& result)
        : m_source(source),
          m_range(range),
          m_nSize(size),
          m_hPicture(picture),
          m_nLevels(static_cast<int>(factors.size())),
          m_options(options),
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
                const int found = m_source.Read(m_range.m_nZoom, slot.m_nColumn, slot.m_nRow,
                                                slot.m_strBytes, error);
                if (found < 0) {
                    return false;
                }
                slot.m_bPresent = found > 0;
            }
        }
        m_pool.Run(m_slots.size(), [&](int worker, std::size_t item) {
            TileSlot& slot = m_slots[item];
            CTileDecoder& decoder = m_decoders[static_cast<std::size_t>(worker)];
            slot.m_bDecoded = slot.m_bPresent && decoder.Open(slot.m_strBytes) &&
                              decoder.Read(m_nSize, slot.m_rgba);
            decoder.Close();
        });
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

    CMosaicSource& m_source;
    const MapTileRange m_range;
    const int m_nSize;
    GDALDatasetH m_hPicture;
    const int m_nLevels;
    const MosaicOptions& m_options;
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

bool WritePicture(CMosaicSource& source, const MapTileRange& range, const std::string& temp,
                  int size, std::string& error, MosaicResult& result,
                  const MosaicOptions& options) {
    const std::int64_t width = range.Width() * size;
    const std::int64_t height = range.Height() * size;
    if (width > INT_MAX || height > INT_MAX) {
        error = "The picture would be wider or higher than " + std::to_string(INT_MAX) +
                " pixels; take a smaller area or zoom";
        return false;
    }
    // Blocks that tiles fill whole: 256 for tiles of 256, 512, ...; the tile itself for
    // other sizes GDAL can tile by (multiples of 16).
    const int block = size % 256 == 0 ? 256 : (size % 16 == 0 ? size : 256);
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
    if (!ok) {
        error = GdalError("Cannot georeference " + temp);
        GDALClose(picture);
        return false;
    }
    // The overviews are made empty ("NONE") and filled as the tiles go in.
    const std::vector<int> factors =
        options.m_bOverviews ? OverviewFactors(width, height, size, block) : std::vector<int>();
    if (!factors.empty()) {
        CPLSetThreadLocalConfigOption("GDAL_TIFF_OVR_BLOCKSIZE", blockText.c_str());
        ok = GDALBuildOverviews(picture, "NONE", static_cast<int>(factors.size()), factors.data(),
                                0, nullptr, nullptr, nullptr) == CE_None;
        CPLSetThreadLocalConfigOption("GDAL_TIFF_OVR_BLOCKSIZE", nullptr);
        if (!ok) {
            error = GdalError("Cannot add overviews to " + temp);
            GDALClose(picture);
            return false;
        }
    }
    {
        CPictureWriter writer(source, range, size, picture, factors, options, result);
        ok = writer.Write(error);
    }
    CPLErrorReset();
    GDALClose(picture);
    if (ok && CPLGetLastErrorType() >= CE_Failure) {
        error = GdalError("Cannot write " + temp);
        ok = false;
    }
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
    if (range.Empty() || range.m_nZoom < 0 || range.m_nZoom > MAX_ZOOM || range.m_nX1 < 0 ||
        range.m_nY1 < 0 ||
        range.m_nX2 >= GridColumns(GridOrMercator(options.m_nGrid), range.m_nZoom) ||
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
    if (!FindTileSize(source, range, size, error)) {
        return false;
    }
    result.m_nTileSize = size;
    // Made beside its final name and renamed when complete.
    std::string temp;
    if (!CreateFileBeside(out, temp, error)) {
        return false;
    }
    if (!WritePicture(source, range, temp, size, error, result, options)) {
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
    if (!request.m_strArea.empty()) {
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
    return MakeMosaic(*source, range, request.m_strOut, error, result, gridOptions);
}

int DefaultMosaicThreads() {
    const unsigned processors = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(processors, 1u, 4u));
}
