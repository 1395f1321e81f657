#pragma once
// The one way both programs start a job: the store of the job's kind, made through the
// registry, and the job on the dispatcher as one block (a classic job, exactly as it always
// started) or as its plan's blocks (a tile scheme, a shard). The starter owns the store of the
// job it started until the next start.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/StoreDriver.h"

class CShapeReader;
class CTileDispatcher;
class CDispatcherView;
struct JobSettings;

struct JobStartOptions {
    std::uint32_t m_nShardIndex = 0;  // part I of N of the job
    std::uint32_t m_nShardCount = 1;
    // A dry run lists the job's requests: a store in a file is neither made nor written, and
    // with skip-existing its file is read for what it holds (if it can be); a folder is only
    // asked what it has.
    bool m_bDryRun = false;
};

class CJobStart {
public:
    explicit CJobStart(const CStoreRegistry& stores) : m_stores(stores) {}
    ~CJobStart();
    CJobStart(const CJobStart&) = delete;
    CJobStart& operator=(const CJobStart&) = delete;

    // Starts `settings` on `dispatcher`; false after the view's ShowStartError when refused.
    // The dispatcher must be idle (its store is replaced).
    bool Start(CTileDispatcher& dispatcher, CDispatcherView& view, const JobSettings& settings,
               const JobStartOptions& options = {});

    // How a job with a Shape reads it (owned by the caller); without one such jobs are refused.
    void SetShapeReader(const CShapeReader* shapes) { m_pShapes = shapes; }

    // The kind and the store of the job started last; null before.
    const CStoreDriver* Driver() const { return m_pDriver; }
    CTileStore* Store() const { return m_pStore.get(); }
    const CStoreRegistry& Stores() const { return m_stores; }

private:
    const CStoreRegistry& m_stores;
    const CStoreDriver* m_pDriver = nullptr;
    const CShapeReader* m_pShapes = nullptr;
    std::unique_ptr<CTileStore> m_pStore;
};
