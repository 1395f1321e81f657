#pragma once
// Joins PMTiles archives, typically the shards of one job that each wrote their own, into one
// new archive. Where two inputs hold a tile at the same place, the first input's tile is
// kept; every input must hold tiles of one kind (images, or vector tiles). The result appears
// under its name only when it is whole.

#include <string>
#include <vector>

#include "output/MbtilesMerge.h"

// False with the reason in `error`: no input, `out` exists, an input is missing, is no
// PMTiles archive, is named twice, or holds another kind of tile than the others.
bool MergePmtiles(const std::string& out, const std::vector<std::string>& inputs,
                  std::string& error, MbtilesMergeResult* result = nullptr);
