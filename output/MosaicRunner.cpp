#include "output/MosaicRunner.h"
#include "output/HelperProgram.h"
#include "output/TileStores.h"

#include "engine/JobSettings.h"
#include "geo/MapGrid.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"

std::string MosaicProgram() {
    return HelperProgram("VESK_MOSAIC", "vesk-mosaic", "output");
}

int RunMosaic(const std::vector<std::string>& args, std::string& error,
              const std::function<int()>& stop) {
    return RunHelper(MosaicProgram(), args, nullptr, 0, nullptr, error, stop);
}

std::int32_t MosaicZoom(const JobSettings& settings) {
    return settings.Area.empty() ? settings.Zoom1 : settings.Zoom2;
}

std::vector<std::string> MosaicArguments(const JobSettings& settings, const std::string& from,
                                         const std::string& picture) {
    std::vector<std::string> args = {"--from", from, "--zoom",
                                     std::to_string(MosaicZoom(settings))};
    if (!settings.Area.empty()) {
        args.insert(args.end(), {"--area", settings.Area});
    }
    // A folder's tiles are found by the job's file mask and scheme; a file knows its own.
    // The mask goes along whatever it holds ({q}.png as much as {z}/{x}/{y}.png): the
    // picture's default mask names no other job's files, and a mask that the picture cannot
    // read is refused there with its reason.
    if (!TileStores().ForPath(from)->IsFile()) {
        if (!settings.Filemask.empty()) {
            args.insert(args.end(), {"--mask", settings.Filemask});
        }
        // vesk-mosaic reads a folder as XYZ unless told otherwise.
        if (IsGridScheme(settings.Scheme) && settings.Scheme != SCHEME_XYZ) {
            args.insert(args.end(), {"--scheme", FindScheme(settings.Scheme)->m_szName});
        }
    }
    // The picture takes the CRS of the grid its tiles lie on.
    if (settings.Grid != GRID_MERCATOR) {
        args.insert(args.end(), {"--grid", GridOrMercator(settings.Grid).m_szName});
    }
    args.push_back(picture);
    return args;
}
