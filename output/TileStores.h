#pragma once
// Every kind of store that output/ has, registered once: the front ends hand this registry to
// the job start and to their dialogs, and never name a kind themselves.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/StoreDriver.h"

class CMosaicSource;
struct MbtilesMergeResult;
struct MbtilesMergeOptions;

// What output/'s own readers (the picture) need of a driver besides the engine's part.
class COutputDriver : public CStoreDriver {
public:
    // The tiles at `place` by their place: a file of this kind, or a folder whose file names
    // `mask` gives with {z}, {x}, {y} and {q}, rows numbered as `scheme` numbers them.
    virtual std::unique_ptr<CMosaicSource> OpenPlaces(const std::string& place,
                                                      const std::string& mask, std::int32_t scheme,
                                                      std::string& error) const = 0;
    // Joins files of this kind (shards) into the new file `out`; by default a kind cannot.
    virtual bool Merge(const std::string& out, const std::vector<std::string>& inputs,
                       std::string& error, MbtilesMergeResult* result,
                       const MbtilesMergeOptions& options) const;
};

// The registry of every kind, made at its first use; read-only after.
const CStoreRegistry& TileStores();
// The driver of `place` as output/'s readers use it.
const COutputDriver& OutputDriverFor(const std::string& place);
// Joins `inputs` into `out` with the merge of `out`'s kind.
bool MergeTileFiles(const std::string& out, const std::vector<std::string>& inputs,
                    std::string& error, MbtilesMergeResult* result,
                    const MbtilesMergeOptions& options);
