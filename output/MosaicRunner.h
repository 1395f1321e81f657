#pragma once
// Runs vesk-mosaic, the program that makes the GeoTIFF picture, as a child process: GDAL's
// libraries are loaded by it alone, never by the front ends.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// $VESK_MOSAIC, else the vesk-mosaic beside the running program, else the one on PATH.
std::string MosaicProgram();

// Runs the program with `args`; its output goes to ours. Returns its exit status, or -1 with
// `error` when it cannot be run. `stop` passes a signal on to it (see RunHelper).
int RunMosaic(const std::vector<std::string>& args, std::string& error,
              const std::function<int()>& stop = {});

struct JobSettings;

// The deepest zoom level of a job: the most detailed picture.
std::int32_t MosaicZoom(const JobSettings& settings);

// The arguments that make `picture` of a job's tiles at MosaicZoom(): `from` is its MBTiles
// file or its folder (read with its file mask and scheme).
std::vector<std::string> MosaicArguments(const JobSettings& settings, const std::string& from,
                                         const std::string& picture);
