#pragma once
// Joins MBTiles files, typically the shards of one job that each wrote their own file, into
// one new file. Every input must hold the same image format; where two inputs hold a tile at
// the same place, the first input's tile is kept. The metadata is merged: bounds are the
// union, minzoom and maxzoom those of the tiles, other keys come from the first input that
// has them. The result appears under its name only when it is complete.

#include <cstdint>
#include <string>
#include <vector>

struct MbtilesMergeResult {
    std::uint64_t m_nTiles = 0;       // tiles in the result
    std::uint64_t m_nDuplicates = 0;  // tiles left out because an earlier input had the place
    std::uint64_t m_nNoImages = 0;    // left out: NULL, empty, or no image of the set's format
};

// Each input is read with a bound of MAX_TILE_BYTES a tile. False with the reason in `error`: no
// input, `out` exists, an input is missing, in use by a
// job, not an MBTiles file, named twice, or of another format than the others.
bool MergeMbtiles(const std::string& out, const std::vector<std::string>& inputs,
                  std::string& error, MbtilesMergeResult* result = nullptr);
