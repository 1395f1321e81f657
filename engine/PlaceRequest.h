#pragma once
// One tile by its place on the grid, as a job with these settings would ask for it and store it:
// for a map that shows the job's own source and what its target already holds. A metatile job
// asks for single tiles here ({bbox} of the tile, 256 pixels).

#include <cstdint>
#include <string>

#include "engine/JobSettings.h"
#include "engine/RequestTemplate.h"
#include "engine/TileStore.h"

// The settings of a one-tile block at the XYZ place (zoom, column, row), in the job's scheme.
JobSettings PlaceSettings(const JobSettings& settings, std::int32_t zoom, std::int64_t column,
                          std::int64_t xyzRow);

// The tile's key in the job's store: its place and its file name (the time stamp 0).
TileKey PlaceKey(const JobSettings& settings, std::int32_t zoom, std::int64_t column,
                 std::int64_t xyzRow);

// The request for that tile: URL, method, headers and form fields expanded. False when the
// job has no grid scheme, runs in link mode (a page, not a tile), or its URL cannot be split.
bool PlaceRequest(const JobSettings& settings, std::int32_t zoom, std::int64_t column,
                  std::int64_t xyzRow, CRequestTemplate& request);
