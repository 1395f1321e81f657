// MBTiles as a kind of store: an Output that ends in ".mbtiles".

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>

#include "engine/JobSettings.h"
#include "output/MbtilesMerge.h"
#include "output/MbtilesStore.h"
#include "output/TileSources.h"
#include "output/TileStores.h"

namespace {

// Carries no state of its own, so one instance can answer for any number of paths; each override
// either makes a fresh object or passes its arguments on.
class CMbtilesDriver : public COutputDriver {
public:
    const char* Name() const override { return "mbtiles"; }
    std::string Label() const override { return "MBTiles file"; }
    std::string FileFilter() const override { return "MBTiles files (*.mbtiles)"; }
    std::string Suffix() const override { return "mbtiles"; }
    std::string Described() const override { return "an MBTiles file (…/name.mbtiles)"; }
    // The suffix in any case, as file pickers and other programs write it.
    bool Identify(const std::string& path) const override {
        const std::string suffix = ".mbtiles";
        // The path must be longer than the suffix, which refuses a bare ".mbtiles" and also keeps
        // the backward walk inside the path. Only the path's characters are lowered, the suffix
        // being lower case already: "a/B.MBTiles" matches.
        return path.size() > suffix.size() &&
               std::equal(suffix.rbegin(), suffix.rend(), path.rbegin(), [](char a, char b) {
                   // std::tolower is undefined for a negative int, which a plain char above 0x7f
                   // can become; hence the cast.
                   return a == std::tolower(static_cast<unsigned char>(b));
               });
    }
    std::unique_ptr<CTileStore> Make() const override { return std::make_unique<CMbtilesStore>(); }
    std::unique_ptr<CTileSource> OpenSource(const JobSettings& settings,
                                            std::string& error) const override {
        // The job's bound of a tile; none (0) is SQLite's own.
        const std::size_t bound = settings.Maxtilesize > 0
                                      ? static_cast<std::size_t>(settings.Maxtilesize) << 20
                                      : std::size_t{INT32_MAX};
        // The setting counts MiB, so 2 becomes 2 << 20 = 2097152 bytes; zero and negative values
        // both end up as INT32_MAX.
        return OpenMbtilesSource(CMbtilesStore::FileOf(settings), error, bound);
    }
    std::unique_ptr<CMosaicSource> OpenPlaces(const std::string& place, const std::string& /*mask*/,
                                              std::int32_t /*scheme*/,
                                              std::string& error) const override {
        // The mask and the scheme do not matter here, and no bound is passed, so the default of
        // OpenMbtilesSource holds.
        return OpenMbtilesSource(place, error);
    }
    bool Merge(const std::string& out, const std::vector<std::string>& inputs, std::string& error,
               MbtilesMergeResult* result, const MbtilesMergeOptions& options) const override {
        return MergeMbtiles(out, inputs, error, result, options);
    }
};

}  // namespace

// Registered in TileStores.cpp.
std::unique_ptr<COutputDriver> MakeMbtilesDriver();

// The class sits in an unnamed namespace, so other source files get an instance through this
// function.
std::unique_ptr<COutputDriver> MakeMbtilesDriver() {
    return std::make_unique<CMbtilesDriver>();
}
