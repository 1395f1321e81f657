// GeoPackage tiles as a kind of store: an Output that ends in ".gpkg". Its read side (the
// map, the preview, the picture) reads the same table the writer fills, by XYZ place.

#include <algorithm>
#include <cctype>
#include <memory>

#include "engine/JobSettings.h"
#include "output/GpkgDb.h"
#include "output/GpkgStore.h"
#include "output/TileSources.h"
#include "output/TileStores.h"

namespace {

class CGpkgSource : public CMosaicSource {
public:
    using CMosaicSource::Read;
    // The table name is derived from the path by the function the store uses when writing, so both
    // sides look for the same table.
    bool Open(const std::string& path, std::string& error) {
        return m_db.OpenForReading(path, GpkgTableNameOf(path), error);
    }

    // The answer is GetTile's own: 1 found, 0 absent, -1 error. The row passes through unflipped
    // because the table also counts rows from the top.
    int Read(std::int32_t zoom, std::int64_t column, std::int64_t row, std::string& bytes,
             std::string& error) override {
        return m_db.GetTile(zoom, column, row, bytes, error);
    }

    // Fetches the extents of all zooms on each call and picks the one asked for. A zoom without
    // tiles is a failure with a message, not an empty range, and `range` is then left as it was.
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

    const MapGrid* Grid() const override { return m_db.TableGrid(); }

private:
    CGpkgDb m_db;
};

// Gives null with `error` filled when the file cannot be opened; the half-opened source is
// destroyed on the way out.
std::unique_ptr<CMosaicSource> OpenGpkgSource(const std::string& path, std::string& error) {
    auto source = std::make_unique<CGpkgSource>();
    if (!source->Open(path, error)) {
        return nullptr;
    }
    return source;
}

class CGpkgDriver : public COutputDriver {
public:
    const char* Name() const override { return "gpkg"; }
    std::string Label() const override { return "GeoPackage file"; }
    std::string FileFilter() const override { return "GeoPackage files (*.gpkg)"; }
    std::string Suffix() const override { return "gpkg"; }
    std::string Described() const override { return "a GeoPackage (…/name.gpkg)"; }
    // The suffix in any case, as file pickers and other programs write it.
    bool Identify(const std::string& path) const override {
        const std::string suffix = ".gpkg";
        // Compares backwards from the end. The length test keeps that from running past the path's
        // start, and being strict it refuses a path that is only ".gpkg"; "A.GPKG" (6 characters
        // against 5) passes.
        return path.size() > suffix.size() &&
               std::equal(suffix.rbegin(), suffix.rend(), path.rbegin(), [](char a, char b) {
                   // Only the path's character is lowered, as the suffix is in lower case already.
                   // The cast matters because tolower is undefined for negative values, which
                   // bytes of UTF-8 names can be.
                   return a == std::tolower(static_cast<unsigned char>(b));
               });
    }
    std::unique_ptr<CTileStore> Make() const override { return std::make_unique<CGpkgStore>(); }
    std::unique_ptr<CTileSource> OpenSource(const JobSettings& settings,
                                            std::string& error) const override {
        return OpenGpkgSource(CGpkgStore::FileOf(settings), error);
    }
    // Here `place` is the file's path itself. Mask and scheme go unused, since tiles are looked up
    // by column and row inside the one file.
    std::unique_ptr<CMosaicSource> OpenPlaces(const std::string& place, const std::string& /*mask*/,
                                              std::int32_t /*scheme*/,
                                              std::string& error) const override {
        return OpenGpkgSource(place, error);
    }
};

}  // namespace

// Registered in TileStores.cpp.
std::unique_ptr<COutputDriver> MakeGpkgDriver();

// The one name here with external linkage: the driver class stays in the unnamed namespace and is
// reached through the base pointer.
std::unique_ptr<COutputDriver> MakeGpkgDriver() {
    return std::make_unique<CGpkgDriver>();
}
