#pragma once
// The read side of a store: the encoded image of a tile that a job stored, for the map
// picture, the preview and the GeoTIFF picture.

#include <string>

#include "engine/TileStore.h"

class CTileSource {
public:
    virtual ~CTileSource() = default;
    // The tile `key` (by its name where the store names tiles, else by its place): 1 read, 0 no
    // tile there, -1 error (`error`). One thread at a time.
    virtual int Read(const TileKey& key, std::string& bytes, std::string& error) = 0;
};
