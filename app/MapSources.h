#pragma once
// Where the map's layers read their tiles: the job's own source (over the network, each tile
// kept in a disk cache between runs), the job's target (what is already stored) and a folder
// tree or tile file opened to look at.

#include <QString>
#include <string>

#include "app/MapCache.h"
#include "app/MapTiles.h"
#include "engine/JobSettings.h"

// Whether the map can ask the job's source for tiles: a grid scheme, no link mode, and a URL
// that splits. "" when it can, else why not.
QString SourceMapProblem(const JobSettings& settings);

// The folder below `cacheRoot` that keeps one source's tiles: the source is its scheme, URL,
// method and form fields (what changes a tile's image), so two jobs of one source share it.
QString SourceCacheFolder(const QString& cacheRoot, const JobSettings& settings);
// The folder below `cacheRoot` of every source's tiles, which the cache's limits hold for.
QString MapCacheFolder(const QString& cacheRoot);

// Tiles from the job's source, as its requests ask for them (headers, proxy, time-outs, the
// request rate and the missing codes of the job), each stored under `cacheRoot` once fetched
// and read from there afterwards while it is fresh, within `limits`.
CMapTiles::ReaderFactory SourceTileReader(const JobSettings& settings, const QString& cacheRoot,
                                          const MapCacheLimits& limits = {});

// Whether the map can tell which places the job's target holds: a grid scheme, and a store that
// keeps tiles by their place (a file) or a file mask that names the place ({x} and {y}, or
// {q}). "" when it can, else why not.
QString StoredMapProblem(const JobSettings& settings);

// The tiles that the job's target holds (a folder by the job's file mask, an MBTiles file).
CMapTiles::ReaderFactory StoredTileReader(const JobSettings& settings);

// The tiles of a folder tree (`mask` with {z}, {x}, {y}, {q}; rows as `scheme` counts them)
// or of a tile file at `place`.
CMapTiles::ReaderFactory PlaceTileReader(const std::string& place, const std::string& mask,
                                         std::int32_t scheme);
