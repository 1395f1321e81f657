/*
 * Fetches encoded tiles by zoom, column and XYZ row from two kinds of store behind CMosaicSource:
 * a folder tree, whose file names are built from a mask, and an MBTiles database. The two Open
 * functions check the place first and give a null pointer with `error` set when that fails, so a
 * source that exists is ready for Read. Callers count rows the XYZ way throughout, and each source
 * turns the row into its store's own numbering just before the lookup.
 */
#include "output/TileSources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "output/MbtilesDb.h"

int ReadTileFile(const std::string& path, std::string& bytes, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A missing file, or a missing folder on the way to it, is an ordinary gap among the
        // tiles: the result is 0 and `error` stays untouched.
        if (errno == ENOENT || errno == ENOTDIR) {
            return 0;
        }
        error = "Cannot read " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    // The checks use the open descriptor, so they concern the very file that is read below. A
    // folder can be opened for reading and is turned away here, and the bound on the size holds
    // before the string is made that long.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > MAX_TILE_BYTES) {
        ::close(fd);
        error = path + " is not a tile";
        return -1;
    }
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // One read may deliver fewer bytes than asked for, so each round goes on at `done`; a call
    // interrupted by a signal is repeated.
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

namespace {

class CFolderSource : public CMosaicSource {
public:
    using CMosaicSource::Read;
    CFolderSource(std::string folder, std::string mask, std::int32_t scheme)
        : m_strFolder(std::move(folder)), m_strMask(std::move(mask)), m_nScheme(scheme) {
        // Read joins folder and name without a separator of its own.
        if (!m_strFolder.empty() && m_strFolder.back() != '/') {
            m_strFolder += '/';
        }
    }

    int Read(std::int32_t zoom, std::int64_t column, std::int64_t row, std::string& bytes,
             std::string& error) override {
        // Only {y} takes the scheme's row: XYZ row 2 at zoom 3 is 2^3 - 1 - 2 = 5 in TMS. The
        // quadkey below is made from the XYZ row whatever the scheme.
        const std::int64_t y = SchemeRow(m_nScheme, zoom, row);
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
            // A variable has three characters: two are skipped here and one by the loop. At zoom
            // 3, column 5, row 2 in XYZ, "{z}/{x}/{y}.png" becomes "3/5/2.png".
            i += 2;
        }
        return ReadTileFile(m_strFolder + name, bytes, error);
    }

private:
    std::string m_strFolder;
    std::string m_strMask;
    std::int32_t m_nScheme;
};

class CMbtilesSource : public CMosaicSource {
public:
    using CMosaicSource::Read;
    bool Open(const std::string& path, std::size_t maxTileBytes, std::string& error) {
        return m_db.OpenForReading(path, error, maxTileBytes);
    }

    int Read(std::int32_t zoom, std::int64_t column, std::int64_t row, std::string& bytes,
             std::string& error) override {
        // MBTiles counts rows from the south, so the XYZ row is converted first.
        return m_db.GetTile(zoom, column, MbtilesRow(zoom, row), bytes, error);
    }

    bool Extent(std::int32_t zoom, MapTileRange& range, std::string& error) override {
        std::vector<MapTileRange> extents;
        // The extents of all zooms are fetched at each call and searched for the one asked for; a
        // zoom without tiles is an error here, not an empty range.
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

}  // namespace

bool CMosaicSource::Extent(std::int32_t, MapTileRange&, std::string& error) {
    error = "A folder of tiles needs an area for its picture";
    return false;
}

std::unique_ptr<CMosaicSource> OpenFolderSource(const std::string& folder, const std::string& mask,
                                                std::int32_t scheme, std::string& error) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "There is no folder " + folder;
        return nullptr;
    }
    if (!IsGridScheme(scheme)) {
        error = "A picture needs a tile scheme (" + GridSchemeLabelsText() + ")";
        return nullptr;
    }
    // Only the variables that a tile's place gives; {tilex} and the like depend on a block.
    std::string rest = mask;
    for (const char* variable : {"{z}", "{x}", "{y}", "{q}"}) {
        for (std::size_t at = rest.find(variable); at != std::string::npos;
             at = rest.find(variable)) {
            rest.erase(at, 3);
        }
    }
    // {q} alone is enough, since a quadkey holds zoom, column and row together.
    const bool columnsAndRows =
        mask.find("{x}") != std::string::npos && mask.find("{y}") != std::string::npos;
    // With the known variables erased, a brace that is left belongs to one that Read cannot fill:
    // "{z}/{tilex}.png" leaves "/{tilex}.png" and is refused, where Read would have copied it into
    // the file name.
    if (rest.find('{') != std::string::npos ||
        (!columnsAndRows && mask.find("{q}") == std::string::npos)) {
        error =
            "The file mask of a picture's tiles may use {z}, {x}, {y} and {q} only, and needs "
            "{x} and {y} or {q}";
        return nullptr;
    }
    return std::make_unique<CFolderSource>(folder, mask, scheme);
}

std::unique_ptr<CMosaicSource> OpenMbtilesSource(const std::string& path, std::string& error,
                                                 std::size_t maxTileBytes) {
    auto source = std::make_unique<CMbtilesSource>();
    if (!source->Open(path, maxTileBytes, error)) {
        return nullptr;
    }
    return source;
}
