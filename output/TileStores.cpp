#include "output/TileStores.h"

// Each kind's driver, made in the kind's own files.
std::unique_ptr<COutputDriver> MakeMbtilesDriver();
std::unique_ptr<COutputDriver> MakeFolderDriver();
std::unique_ptr<COutputDriver> MakeGpkgDriver();
std::unique_ptr<COutputDriver> MakePmtilesDriver();

namespace {

CStoreRegistry MakeRegistry() {
    CStoreRegistry registry;
    // The first kind that takes a path wins; the folder, last, takes the rest.
    for (const auto make :
         {MakeMbtilesDriver, MakeGpkgDriver, MakePmtilesDriver, MakeFolderDriver}) {
        registry.Add(make());
    }
    return registry;
}

}  // namespace

const CStoreRegistry& TileStores() {
    static const CStoreRegistry registry = MakeRegistry();
    return registry;
}

const COutputDriver& OutputDriverFor(const std::string& place) {
    // Every driver registered here is one of output/'s own.
    return static_cast<const COutputDriver&>(*TileStores().ForPath(place));
}

bool COutputDriver::Merge(const std::string& out, const std::vector<std::string>& /*inputs*/,
                          std::string& error, MbtilesMergeResult* /*result*/,
                          const MbtilesMergeOptions& /*options*/) const {
    error = "Only MBTiles files and PMTiles archives can be merged, not " + Described() +
            " such as " + out;
    return false;
}

bool MergeTileFiles(const std::string& out, const std::vector<std::string>& inputs,
                    std::string& error, MbtilesMergeResult* result,
                    const MbtilesMergeOptions& options) {
    return OutputDriverFor(out).Merge(out, inputs, error, result, options);
}
