#include "output/Mosaic.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <fcntl.h>
#include <gdal.h>
#include <ogr_srs_api.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "geo/TileMath.h"
#include "output/MbtilesDb.h"
#include "output/MbtilesLock.h"

namespace {

// A tile bigger than this is not a map tile; its decoding would cost more than the picture.
constexpr int MAX_TILE_PIXELS = 4096;
constexpr std::size_t MAX_TILE_BYTES = 64u << 20;

void RegisterGdal() {
    static std::once_flag once;
    std::call_once(once, [] { GDALAllRegister(); });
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

    // RGBA, pixel by pixel, `size` x `size` (GDAL scales a tile of another size).
    bool Read(int size, std::vector<unsigned char>& rgba) {
        const std::size_t pixels = static_cast<std::size_t>(size) * static_cast<std::size_t>(size);
        rgba.assign(pixels * 4, 255);
        const int bands = GDALGetRasterCount(m_hDataset);
        const int width = Width();
        const int height = Height();
        GDALRasterBandH first = GDALGetRasterBand(m_hDataset, 1);
        GDALColorTableH table = GDALGetRasterColorTable(first);
        const auto readBand = [&](int band, int offset) {
            return GDALRasterIO(GDALGetRasterBand(m_hDataset, band), GF_Read, 0, 0, width, height,
                                rgba.data() + offset, size, size, GDT_Byte, 4, 4 * size) == CE_None;
        };
        if (bands == 1 && table != nullptr) {
            // A palette image: indexes first, then each looked up (with its alpha).
            if (!readBand(1, 0)) {
                return false;
            }
            const int entries = GDALGetColorEntryCount(table);
            for (std::size_t i = 0; i < pixels; ++i) {
                unsigned char* p = rgba.data() + 4 * i;
                const GDALColorEntry* entry = p[0] < entries ? GDALGetColorEntry(table, p[0]) : nullptr;
                if (entry == nullptr) {
                    p[0] = p[1] = p[2] = p[3] = 0;
                    continue;
                }
                p[0] = static_cast<unsigned char>(entry->c1);
                p[1] = static_cast<unsigned char>(entry->c2);
                p[2] = static_cast<unsigned char>(entry->c3);
                p[3] = static_cast<unsigned char>(entry->c4);
            }
            return true;
        }
        if (bands <= 2) {
            // Grey, and grey with alpha.
            if (!readBand(1, 0) || (bands == 2 && !readBand(2, 3))) {
                return false;
            }
            int hasNoData = 0;
            const double noData = GDALGetRasterNoDataValue(first, &hasNoData);
            for (std::size_t i = 0; i < pixels; ++i) {
                unsigned char* p = rgba.data() + 4 * i;
                p[1] = p[2] = p[0];
                if (hasNoData && bands == 1 && p[0] == noData) {
                    p[3] = 0;
                }
            }
            return true;
        }
        for (int band = 1; band <= bands; ++band) {
            if (!readBand(band, band - 1)) {
                return false;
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
};

class CFolderSource : public CMosaicSource {
public:
    CFolderSource(std::string folder, std::string mask, std::int32_t scheme)
        : m_strFolder(std::move(folder)), m_strMask(std::move(mask)), m_nScheme(scheme) {
        if (!m_strFolder.empty() && m_strFolder.back() != '/') {
            m_strFolder += '/';
        }
    }

    int Read(std::int32_t zoom, std::int64_t column, std::int64_t row, std::string& bytes,
             std::string& error) override {
        const std::int64_t y = m_nScheme == SCHEME_TMS ? FlipRow(zoom, row) : row;
        std::string name;
        for (std::size_t i = 0; i < m_strMask.size(); ++i) {
            if (m_strMask.compare(i, 3, "{z}") == 0) {
                name += std::to_string(zoom);
            } else if (m_strMask.compare(i, 3, "{x}") == 0) {
                name += std::to_string(column);
            } else if (m_strMask.compare(i, 3, "{y}") == 0) {
                name += std::to_string(y);
            } else if (m_strMask.compare(i, 3, "{q}") == 0) {
                name += Quadkey(zoom, column, row);
            } else {
                name += m_strMask[i];
                continue;
            }
            i += 2;
        }
        const std::string path = m_strFolder + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                return 0;
            }
            error = "Cannot read " + path + ": " + std::strerror(errno);
            return -1;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) > MAX_TILE_BYTES) {
            ::close(fd);
            error = path + " is not a tile";
            return -1;
        }
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        bytes.resize(done);
        return 1;
    }

private:
    std::string m_strFolder;
    std::string m_strMask;
    std::int32_t m_nScheme;
};

class CMbtilesSource : public CMosaicSource {
public:
    bool Open(const std::string& path, std::string& error) {
        return m_db.OpenForReading(path, error);
    }

    int Read(std::int32_t zoom, std::int64_t column, std::int64_t row, std::string& bytes,
             std::string& error) override {
        return m_db.GetTile(zoom, column, FlipRow(zoom, row), bytes, error);
    }

    bool Extent(std::int32_t zoom, MapTileRange& range, std::string& error) override {
        std::vector<MapTileRange> extents;
        if (!m_db.ZoomExtents(extents, error)) {
            return false;
        }
        for (const MapTileRange& r : extents) {
            if (r.m_nZoom == zoom) {
                range = r;
                return true;
            }
        }
        error = "There are no tiles of zoom " + std::to_string(zoom);
        return false;
    }

private:
    CMbtilesDb m_db;
};

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           std::equal(tail.rbegin(), tail.rend(), text.rbegin(),
                      [](char a, char b) { return std::tolower(a) == std::tolower(b); });
}

void RemovePicture(const std::string& path) {
    VSIUnlink(path.c_str());
    VSIUnlink((path + ".aux.xml").c_str());
    VSIUnlink((path + ".ovr").c_str());
}

// The first tile that GDAL can read gives the tile size.
bool FindTileSize(CMosaicSource& source, const MapTileRange& range, int& size,
                  std::string& error) {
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

int OverviewProgress(double, const char*, void* data) {
    const auto* options = static_cast<const MosaicOptions*>(data);
    return !options->m_progress || options->m_progress(0, 0) ? TRUE : FALSE;
}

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
    const MercatorBounds corner = TileBounds(range.m_nZoom, range.m_nX1, range.m_nY1);
    const double pixel =
        2 * MERCATOR_HALF_WORLD / (static_cast<double>(size) *
                                   static_cast<double>(std::int64_t{1} << range.m_nZoom));
    double transform[6] = {corner.m_dMinX, pixel, 0, corner.m_dMaxY, 0, -pixel};
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    char* wkt = nullptr;
    const bool georeferenced = OSRImportFromEPSG(srs, 3857) == OGRERR_NONE &&
                               OSRExportToWkt(srs, &wkt) == OGRERR_NONE &&
                               GDALSetGeoTransform(picture, transform) == CE_None &&
                               GDALSetProjection(picture, wkt) == CE_None;
    CPLFree(wkt);
    OSRDestroySpatialReference(srs);
    if (!georeferenced) {
        error = GdalError("Cannot georeference " + temp);
        GDALClose(picture);
        return false;
    }

    CTileDecoder decoder;
    std::string bytes;
    std::vector<unsigned char> rgba;
    const std::uint64_t total = static_cast<std::uint64_t>(range.Width() * range.Height());
    std::uint64_t done = 0;
    bool ok = true;
    for (std::int64_t row = range.m_nY1; ok && row <= range.m_nY2; ++row) {
        for (std::int64_t column = range.m_nX1; ok && column <= range.m_nX2; ++column) {
            ++done;
            const int found = source.Read(range.m_nZoom, column, row, bytes, error);
            if (found < 0) {
                ok = false;
                break;
            }
            if (found == 0) {
                ++result.m_nMissing;  // GDAL fills the blocks never written with zeros
                continue;
            }
            if (!decoder.Open(bytes) || !decoder.Read(size, rgba)) {
                decoder.Close();
                if (result.m_nUnreadable++ == 0) {
                    result.m_strFirstUnreadable = TileName(range.m_nZoom, column, row);
                }
                continue;
            }
            decoder.Close();
            const int x = static_cast<int>((column - range.m_nX1) * size);
            const int y = static_cast<int>((row - range.m_nY1) * size);
            if (GDALDatasetRasterIO(picture, GF_Write, x, y, size, size, rgba.data(), size, size,
                                    GDT_Byte, 4, nullptr, 4, 4 * size, 1) != CE_None) {
                error = GdalError("Cannot write " + temp);
                ok = false;
                break;
            }
            ++result.m_nPlaced;
        }
        if (ok && options.m_progress && !options.m_progress(done, total)) {
            error = "The picture was stopped";
            ok = false;
        }
    }
    CPLErrorReset();
    GDALClose(picture);
    if (ok && CPLGetLastErrorType() >= CE_Failure) {
        error = GdalError("Cannot write " + temp);
        ok = false;
    }
    if (!ok || !options.m_bOverviews) {
        return ok;
    }

    // Overviews by halves down to about one block, in the file itself.
    std::vector<int> levels;
    for (int factor = 2; std::max(width, height) / (factor / 2) > block && factor <= (1 << 20);
         factor *= 2) {
        levels.push_back(factor);
    }
    if (levels.empty()) {
        return true;
    }
    picture = GDALOpen(temp.c_str(), GA_Update);
    if (picture == nullptr) {
        error = GdalError("Cannot open " + temp);
        return false;
    }
    CPLErrorReset();
    ok = GDALBuildOverviews(picture, "AVERAGE", static_cast<int>(levels.size()), levels.data(), 0,
                            nullptr, OverviewProgress,
                            const_cast<MosaicOptions*>(&options)) == CE_None;
    if (!ok) {
        error = CPLGetLastErrorNo() == CPLE_UserInterrupt ? "The picture was stopped"
                                                          : GdalError("Cannot add overviews to " + temp);
    }
    GDALClose(picture);
    if (ok && CPLGetLastErrorType() >= CE_Failure) {
        error = GdalError("Cannot write " + temp);
        ok = false;
    }
    return ok;
}

}  // namespace

bool CMosaicSource::Extent(std::int32_t, MapTileRange&, std::string& error) {
    error = "A folder of tiles needs an area for its picture";
    return false;
}

std::unique_ptr<CMosaicSource> OpenFolderSource(const std::string& folder,
                                                const std::string& mask, std::int32_t scheme,
                                                std::string& error) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "There is no folder " + folder;
        return nullptr;
    }
    if (scheme != SCHEME_XYZ && scheme != SCHEME_TMS) {
        error = "A picture needs a tile scheme (XYZ or TMS)";
        return nullptr;
    }
    // Only the variables that a tile's place gives; {tilex} and the like depend on a block.
    std::string rest = mask;
    for (const char* variable : {"{z}", "{x}", "{y}", "{q}"}) {
        for (std::size_t at = rest.find(variable); at != std::string::npos; at = rest.find(variable)) {
            rest.erase(at, 3);
        }
    }
    const bool columnsAndRows =
        mask.find("{x}") != std::string::npos && mask.find("{y}") != std::string::npos;
    if (rest.find('{') != std::string::npos ||
        (!columnsAndRows && mask.find("{q}") == std::string::npos)) {
        error = "The file mask of a picture's tiles may use {z}, {x}, {y} and {q} only, and needs "
                "{x} and {y} or {q}";
        return nullptr;
    }
    return std::make_unique<CFolderSource>(folder, mask, scheme);
}

std::unique_ptr<CMosaicSource> OpenMbtilesSource(const std::string& path, std::string& error) {
    auto source = std::make_unique<CMbtilesSource>();
    if (!source->Open(path, error)) {
        return nullptr;
    }
    return source;
}

bool MakeMosaic(CMosaicSource& source, const MapTileRange& range, const std::string& out,
                std::string& error, MosaicResult* resultOut, const MosaicOptions& options) {
    MosaicResult result;
    if (range.Empty() || range.m_nZoom < 0 || range.m_nZoom > MAX_ZOOM || range.m_nX1 < 0 ||
        range.m_nY1 < 0 || range.m_nX2 >= (std::int64_t{1} << range.m_nZoom) ||
        range.m_nY2 >= (std::int64_t{1} << range.m_nZoom)) {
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
    std::unique_ptr<CMosaicSource> source =
        EndsWith(request.m_strSource, ".mbtiles")
            ? OpenMbtilesSource(request.m_strSource, error)
            : OpenFolderSource(request.m_strSource, request.m_strFilemask, request.m_nScheme,
                               error);
    if (!source) {
        return false;
    }
    MapTileRange range;
    if (!request.m_strArea.empty()) {
        LonLatBounds area;
        if (!ParseAreaText(request.m_strArea, area, error)) {
            return false;
        }
        range = AreaTileRange(area, request.m_nZoom);
    } else if (!source->Extent(request.m_nZoom, range, error)) {
        return false;
    }
    return MakeMosaic(*source, range, request.m_strOut, error, result, options);
}
