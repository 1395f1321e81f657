#include "output/TileStores.h"

namespace {

CStoreRegistry MakeRegistry() {
    CStoreRegistry registry;
    // One line per kind; the first that takes a path wins, the folder takes the rest.
    registry.Add(MakeMbtilesDriver());
    registry.Add(MakeFolderDriver());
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
