#pragma once
// Shared by the MBTiles and picture tests: real PNG tiles of one solid colour made with GDAL's
// own PNG driver, the output of GDAL's and PROJ's command-line tools, and Python's sqlite3.

#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <stdio.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/ProjChecks.h"

namespace vesktest {

// A `size` x `size` PNG filled with (r, g, b, a); without `alpha` the PNG has three bands.
inline std::string SolidPng(int r, int g, int b, int size = 256, int a = 255, bool alpha = false) {
    static std::atomic<int> counter{0};
    GDALAllRegister();
    const int bands = alpha ? 4 : 3;
    GDALDatasetH mem =
        GDALCreate(GDALGetDriverByName("MEM"), "", size, size, bands, GDT_Byte, nullptr);
    const int values[4] = {r, g, b, a};
    for (int band = 0; band < bands; ++band) {
        GDALFillRaster(GDALGetRasterBand(mem, band + 1), values[band], 0);
    }
    const std::string name = "/vsimem/vesk-test-" + std::to_string(counter++) + ".png";
    GDALDatasetH png = GDALCreateCopy(GDALGetDriverByName("PNG"), name.c_str(), mem, FALSE, nullptr,
                                      nullptr, nullptr);
    GDALClose(png);
    GDALClose(mem);
    vsi_l_offset length = 0;
    GByte* data = VSIGetMemFileBuffer(name.c_str(), &length, FALSE);
    std::string bytes(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    VSIUnlink(name.c_str());
    return bytes;
}

// Standard output of a command (stderr joined), and its exit status.
inline std::string Run(const std::string& command, int* status = nullptr) {
    return Shell(command + " 2>&1", status);
}

inline std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The band values at a georeferenced point, by gdallocationinfo -geoloc.
inline std::vector<int> PixelAt(const std::string& raster, double x, double y) {
    std::ostringstream command;
    command.precision(17);
    command << "gdallocationinfo -valonly -geoloc " << Quote(raster) << " " << x << " " << y;
    std::istringstream values(Run(command.str()));
    std::vector<int> bands;
    int value = 0;
    while (values >> value) {
        bands.push_back(value);
    }
    return bands;
}

// EPSG:4326 longitude and latitude to EPSG:3857 metres, by PROJ's cs2cs.
inline std::array<double, 2> ToMercator(double longitude, double latitude) {
    std::ostringstream command;
    command.precision(17);
    command << "echo " << latitude << " " << longitude << " | cs2cs -f %.10f EPSG:4326 EPSG:3857";
    std::istringstream out(Run(command.str()));
    std::array<double, 2> xy{};
    out >> xy[0] >> xy[1];
    return xy;
}

}  // namespace vesktest
