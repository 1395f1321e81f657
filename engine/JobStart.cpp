#include "engine/JobStart.h"

#include "engine/JobBlocks.h"
#include "engine/JobSettings.h"
#include "engine/TileDispatcher.h"
#include "engine/TileSignature.h"
#include "engine/TileSource.h"
#include "geo/TileScheme.h"

namespace {

// A dry run's stand-in for a store in a file: the plan is checked as the store would check
// it, nothing is made or written, and skip-existing asks the file's read side (if the file
// can be read) what it holds.
class CCheckOnlyStore : public CTileStore {
public:
    CCheckOnlyStore(std::unique_ptr<CTileStore> store, std::unique_ptr<CTileSource> stored)
        : m_pStore(std::move(store)), m_pStored(std::move(stored)) {}
    std::string Open(const JobSettings& /*settings*/) override { return {}; }
    std::string CheckPlan(const JobSettings& settings, const CTilePlan& plan) override {
        return m_pStore->CheckPlan(settings, plan);
    }
    std::string CheckJob(const JobSettings& settings, const CJobBlocks& blocks) override {
        return m_pStore->CheckJob(settings, blocks);
    }
    bool Has(const TileKey& key) override { return Read(key); }
    Stored HasImage(const TileKey& key) override {
        if (!Read(key)) {
            return Stored::NONE;
        }
        return IsImageSignature(m_strBytes.data(), m_strBytes.size()) ? Stored::IMAGE
                                                                      : Stored::NOT_IMAGE;
    }
    CTileWriter* NewWriter() override { return nullptr; }
    std::string Close() override { return {}; }

private:
    bool Read(const TileKey& key) {
        std::string error;
        return m_pStored != nullptr && m_pStored->Read(key, m_strBytes, error) == 1;
    }

    std::unique_ptr<CTileStore> m_pStore;
    std::unique_ptr<CTileSource> m_pStored;
    std::string m_strBytes;
};

}  // namespace

CJobStart::~CJobStart() = default;

bool CJobStart::Start(CTileDispatcher& dispatcher, CDispatcherView& view,
                      const JobSettings& settings, const JobStartOptions& options) {
    if (!dispatcher.IsIdle()) {
        return false;
    }
    std::string error;
    const CStoreDriver* driver = m_stores.ForJob(settings, error);
    if (driver == nullptr) {
        view.ShowStartError(error);
        return false;
    }
    JobSettings job = settings;
    dispatcher.SetStore(nullptr);
    m_pDriver = driver;
    m_pStore = driver->Make();
    if (options.m_bDryRun && driver->IsFile()) {
        // A file that cannot be read yet (none there) holds nothing: every tile is listed.
        std::string unread;
        std::unique_ptr<CTileSource> stored =
            job.Skipexist != 0 ? driver->OpenSource(job, unread) : nullptr;
        m_pStore = std::make_unique<CCheckOnlyStore>(std::move(m_pStore), std::move(stored));
    }
    dispatcher.SetStore(m_pStore.get());
    // A classic job without a shard starts exactly as it always has.
    if (job.Scheme == SCHEME_NONE && options.m_nShardCount == 1 && job.Shape.empty()) {
        return dispatcher.Start(job);
    }
    std::unique_ptr<CJobBlocks> blocks =
        MakeSchemeBlocks(job, options.m_nShardIndex, options.m_nShardCount, error, m_pShapes);
    if (blocks == nullptr) {
        view.ShowStartError(error);
        return false;
    }
    JobFacts facts;
    facts.m_nShardIndex = options.m_nShardIndex;
    facts.m_nShardCount = options.m_nShardCount;
    facts.m_nJobTiles = blocks->WholeTileCount();
    facts.m_nPlanned = blocks->TileCount();
    // A file of tiles records a shape's bounds as it records an area's (its bounds on the tile
    // grid, its centre).
    if (const GeoArea* bounds = blocks->ShapeBounds(); bounds != nullptr) {
        facts.m_bShapeBounds = true;
        facts.m_shapeBounds = *bounds;
    }
    m_pStore->SetJobFacts(facts);
    // Before anything is fetched: names that two blocks' tiles would share.
    error = m_pStore->CheckJob(job, *blocks);
    if (!error.empty()) {
        view.ShowStartError(error);
        return false;
    }
    return dispatcher.Start(job, std::move(blocks));
}
