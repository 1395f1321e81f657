#pragma once
// Joins MBTiles files, typically the shards of one job that each wrote their own file, into
// one new file, after checking that they are every shard of one job, each complete. Every
// input must hold the same image format; where two inputs hold a tile at
// the same place, the first input's tile is kept. The metadata is merged: bounds are the
// union, minzoom and maxzoom those of the tiles, other keys come from the first input that
// has them. The result appears under its name only when it is complete.

#include <cstdint>
#include <string>
#include <vector>

#include "output/ShardCheck.h"

struct MbtilesMergeResult {
    std::uint64_t m_nTiles = 0;       // tiles in the result
    std::uint64_t m_nDuplicates = 0;  // tiles left out because an earlier input had the place
    std::uint64_t m_nNoImages = 0;    // left out: NULL, empty, or no image of the set's format
    std::uint64_t m_nTooLarge = 0;    // left out: wider or higher than MAX_TILE_SIDE
    ShardReport m_shards;             // what the inputs' records say
    bool m_bComplete = false;         // the result is marked complete
};

struct MbtilesMergeOptions {
    // Merge whatever the inputs' records say; the result is then marked complete only when
    // they are every shard of one job, each complete.
    bool m_bAllowIncomplete = false;
};

// Each input is read with a bound of MAX_TILE_BYTES a tile. False with the reason in `error`: no
// input, `out` exists, an input is missing, in use by a
// job, not an MBTiles file, named twice, or of another format than the others. Unless
// allowed, the inputs must be exactly the shards 0..N-1 of one job (the same fingerprint and
// N), each complete and holding the tiles its record says; otherwise `error` names every file
// that is not and every shard that is missing. The result gets a record of its own: the
// whole job (shard 0/1), complete when the inputs were.
bool MergeMbtiles(const std::string& out, const std::vector<std::string>& inputs,
                  std::string& error, MbtilesMergeResult* result = nullptr,
                  const MbtilesMergeOptions& options = {});
