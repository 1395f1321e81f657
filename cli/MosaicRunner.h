#pragma once
// Runs vesk-mosaic, the program that makes the GeoTIFF picture, as a child process: GDAL's
// libraries are loaded by it alone, never by vesk-cli.

#include <string>
#include <vector>

// $VESK_MOSAIC, else the vesk-mosaic beside the running program, else the one on PATH.
std::string MosaicProgram();

// Runs the program with `args`; its output goes to ours. Returns its exit status, or -1 with
// `error` when it cannot be run.
int RunMosaic(const std::vector<std::string>& args, std::string& error);
