// The folder of files as a kind of store: the default, where Output is empty.

#include <memory>

#include "engine/JobSettings.h"
#include "engine/NameCheck.h"
#include "output/FolderStore.h"
#include "output/TileSources.h"
#include "output/TileStores.h"

namespace {

// A job's tiles read back by their file names below its target directory.
class CFolderNameSource : public CTileSource {
public:
    explicit CFolderNameSource(std::string target) : m_strTarget(std::move(target)) {}

    int Read(const TileKey& key, std::string& bytes, std::string& error) override {
        // The start refused every name outside the target; a name from elsewhere is no tile.
        if (!IsNameBeneath(key.m_strName)) {
            return 0;
        }
        return ReadTileFile(m_strTarget + key.m_strName, bytes, error);
    }

private:
    std::string m_strTarget;
};

class CFolderDriver : public COutputDriver {
public:
    const char* Name() const override { return "folder"; }
    std::string Label() const override { return "Folder"; }
    std::string FileFilter() const override { return {}; }
    std::string Suffix() const override { return {}; }
    std::string Described() const override { return "a folder"; }
    // Any place that no file kind takes is a folder.
    bool Identify(const std::string& /*path*/) const override { return true; }
    std::unique_ptr<CTileStore> Make() const override { return std::make_unique<CFolderStore>(); }
    std::unique_ptr<CTileSource> OpenSource(const JobSettings& settings,
                                            std::string& /*error*/) const override {
        return std::make_unique<CFolderNameSource>(CFolderStore::TargetOf(settings));
    }
    std::unique_ptr<CMosaicSource> OpenPlaces(const std::string& place, const std::string& mask,
                                              std::int32_t scheme,
                                              std::string& error) const override {
        return OpenFolderSource(place, mask, scheme, error);
    }
};

}  // namespace

// Registered in TileStores.cpp.
std::unique_ptr<COutputDriver> MakeFolderDriver();

std::unique_ptr<COutputDriver> MakeFolderDriver() {
    return std::make_unique<CFolderDriver>();
}
