// PMTiles as a kind of store: an Output that ends in ".pmtiles". Its read side (the map, the
// preview, the picture) reads the archive that the job's Close named; while a job runs, that
// is the archive as it was before the job.

#include <algorithm>
#include <cctype>
#include <memory>

#include "engine/JobSettings.h"
#include "output/PmtilesMerge.h"
#include "output/PmtilesReader.h"
#include "output/PmtilesStore.h"
#include "output/TileSources.h"
#include "output/TileStores.h"

namespace {

// Reads tiles through a CPmtilesReader and refuses none by itself except for the size limit it
// hands on with each read. Open must succeed before Read or Extent is called.
class CPmtilesSource : public CMosaicSource {
public:
    using CMosaicSource::Read;
    // `limit` is in bytes.
    CPmtilesSource(std::size_t limit) : m_nLimit(limit) {}
    bool Open(const std::string& path, std::string& error) { return m_reader.Open(path, error); }

    int Read(std::int32_t zoom, std::int64_t column, std::int64_t row, std::string& bytes,
             std::string& error) override {
        return m_reader.Read(zoom, column, row, bytes, error, m_nLimit);
    }

    // Finds the bounding columns and rows of one zoom by walking the directory entries, without
    // reading a tile. A zoom that is out of range or has no tiles is an error, not an empty range.
    bool Extent(std::int32_t zoom, MapTileRange& range, std::string& error) override {
        if (zoom < 0 || zoom > PMTILES_MAX_ZOOM) {
            error = "There are no tiles of zoom " + std::to_string(zoom);
            return false;
        }
        // Ids are numbered zoom after zoom, so a zoom is the half-open span from `first` to `end`:
        // 1 to 5 for zoom 1.
        const std::uint64_t first = PmtilesZoomStart(zoom);
        const std::uint64_t end = PmtilesZoomStart(zoom + 1);
        // A last column and row below the first ones mean "empty" until a tile is found.
        range = {zoom, 0, 0, -1, -1};
        const bool walked = m_reader.ForEachEntry(
            [&](const PmtilesEntry& e) {
                // Relies on entries coming in rising id order, so nothing after this one can
                // belong to the zoom. Stopping here is a normal end, and the code counts on the
                // walk still reporting success.
                if (e.m_nTileId >= end) {
                    return false;
                }
                // A run may begin in the zoom before or go on into the next, so it is cut to the
                // zoom's span. For zoom 1, an entry of id 0 and run length 3 gives ids 1 and 2. A
                // run that ends before `first` fails the distance test at once.
                for (std::uint64_t id = std::max(first, e.m_nTileId);
                     id - e.m_nTileId < e.m_nRunLength && id < end; ++id) {
                    std::int32_t z = 0;
                    std::int64_t x = 0;
                    std::int64_t y = 0;
                    PmtilesTileOf(id, z, x, y);
                    if (range.Empty()) {
                        range = {zoom, x, y, x, y};
                    }
                    range.m_nX1 = std::min(range.m_nX1, x);
                    range.m_nX2 = std::max(range.m_nX2, x);
                    range.m_nY1 = std::min(range.m_nY1, y);
                    range.m_nY2 = std::max(range.m_nY2, y);
                }
                return true;
            },
            error);
        if (!walked) {
            return false;
        }
        if (range.Empty()) {
            error = "There are no tiles of zoom " + std::to_string(zoom);
            return false;
        }
        return true;
    }

private:
    CPmtilesReader m_reader;
    std::size_t m_nLimit;
};

// Hands out only a source whose archive is open; otherwise the result is null and `error` holds
// the reader's reason.
std::unique_ptr<CMosaicSource> OpenPmtilesSource(const std::string& path, std::size_t limit,
                                                 std::string& error) {
    auto source = std::make_unique<CPmtilesSource>(limit);
    if (!source->Open(path, error)) {
        return nullptr;
    }
    return source;
}

// Ties the format to the general output code: it recognises the path and creates the matching
// store, source or merge. It holds no state of its own.
class CPmtilesDriver : public COutputDriver {
public:
    const char* Name() const override { return "pmtiles"; }
    std::string Label() const override { return "PMTiles archive"; }
    std::string FileFilter() const override { return "PMTiles archives (*.pmtiles)"; }
    std::string Suffix() const override { return "pmtiles"; }
    std::string Described() const override { return "a PMTiles archive (…/name.pmtiles)"; }
    // The suffix in any case, as file pickers and other programs write it.
    bool Identify(const std::string& path) const override {
        const std::string suffix = ".pmtiles";
        // Compares from the end backwards. The length test must come first, as it keeps the
        // comparison within the path, and being strict it refuses a path that is nothing but the
        // suffix.
        return path.size() > suffix.size() &&
               std::equal(suffix.rbegin(), suffix.rend(), path.rbegin(), [](char a, char b) {
                   // Only the path's letters are lowered, because the suffix is lower case
                   // already. The cast is needed since std::tolower is undefined for negative
                   // values, which bytes of UTF-8 names can be.
                   return a == std::tolower(static_cast<unsigned char>(b));
               });
    }
    std::unique_ptr<CTileStore> Make() const override { return std::make_unique<CPmtilesStore>(); }
    std::unique_ptr<CTileSource> OpenSource(const JobSettings& settings,
                                            std::string& error) const override {
        // The setting counts in MiB: 2 becomes 2097152 bytes. Zero or less means the general
        // limit, which also caps larger settings in the call below.
        const std::size_t limit = settings.Maxtilesize > 0
                                      ? static_cast<std::size_t>(settings.Maxtilesize) << 20
                                      : MAX_TILE_BYTES;
        return OpenPmtilesSource(CPmtilesStore::FileOf(settings), std::min(limit, MAX_TILE_BYTES),
                                 error);
    }
    // The mask and the scheme are ignored, since an archive is a single file with its own tile
    // numbering.
    std::unique_ptr<CMosaicSource> OpenPlaces(const std::string& place, const std::string& /*mask*/,
                                              std::int32_t /*scheme*/,
                                              std::string& error) const override {
        return OpenPmtilesSource(place, MAX_TILE_BYTES, error);
    }
    // Archives carry no shard record: they are joined as given.
    bool Merge(const std::string& out, const std::vector<std::string>& inputs, std::string& error,
               MbtilesMergeResult* result, const MbtilesMergeOptions& /*options*/) const override {
        return MergePmtiles(out, inputs, error, result);
    }
};

}  // namespace

// Registered in TileStores.cpp.
std::unique_ptr<COutputDriver> MakePmtilesDriver();

std::unique_ptr<COutputDriver> MakePmtilesDriver() {
    return std::make_unique<CPmtilesDriver>();
}
