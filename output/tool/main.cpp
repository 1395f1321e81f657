// vesk-mosaic: one georeferenced GeoTIFF of one zoom level from a z/x/y folder tree or an
// MBTiles file. A program of its own, so that vesk-cli and the desktop program run it after a
// job and never load GDAL's libraries (about 30 MiB) themselves.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/JobSettings.h"
#include "geo/MapGrid.h"
#include "geo/TileMath.h"
#include "geo/TileScheme.h"
#include "output/Mosaic.h"

namespace {

// The only link between the signal handler and the progress callback in main. A handler may write
// this type while the interrupted code reads it. Nothing sets it back to 0, so one signal counts
// for the rest of the run.
volatile std::sig_atomic_t g_interrupted = 0;

// Only sets the flag, because stdio and memory allocation are not allowed inside a signal handler.
// The next progress call sees the change.
void OnInterrupt(int) {
    g_interrupted = 1;
}

const char* const USAGE =
    "Usage: vesk-mosaic --from DIR|FILE.mbtiles --zoom Z [--area W,S,E,N]\n"
    "                   [--mask {z}/{x}/{y}.png] [--scheme xyz|tms] [--grid NAME]\n"
    "                   [--cut SHAPE] [--no-overviews] OUT.tif\n"
    "Makes one GeoTIFF (tiled, compressed, with overviews) of the tiles of zoom Z.\n"
    "  --from     a folder tree of tiles, or an MBTiles file\n"
    "  --zoom     the zoom level of the picture (0 to 30)\n"
    "  --area     west,south,east,north in degrees; without it, every tile of that zoom in\n"
    "             the MBTiles file (a folder needs an area); west > east: across 180\n"
    "             degrees, one picture that goes on past its edge\n"
    "  --mask     a tile's file name in the folder, with {z}, {x}, {y} or {q}\n"
    "             (default {z}/{x}/{y}.png)\n"
    "  --scheme   how the folder numbers its rows: xyz from the north (default), tms from\n"
    "             the south\n"
    "  --grid     the grid the tiles lie on, which gives the picture its CRS: mercator\n"
    "             (EPSG:3857, the default), crs84 or epsg4326 (WorldCRS84Quad, EPSG:4326)\n"
    "  --cut      a shape as vesk-shape writes it: pixels outside it are transparent\n"
    "Places without a tile are transparent. A picture whose pixels (4 bytes each, a third\n"
    "more with overviews) would not fit the free space of OUT's folder is refused.\n";

// Returns the exit code as well as printing, so that a parsing branch leaves main with one
// statement. A caller can tell a wrong command line (2) from a picture that could not be made (1).
int Usage(const std::string& problem) {
    std::fprintf(stderr, "vesk-mosaic: %s\n%s", problem.c_str(), USAGE);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    MosaicRequest request;
    MosaicOptions options;
    bool haveZoom = false;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool hasValue = i + 1 < args.size();
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else if (arg == "--no-overviews") {
            options.m_bOverviews = false;
        } else if ((arg == "--from" || arg == "--zoom" || arg == "--area" || arg == "--mask" ||
                    arg == "--scheme" || arg == "--grid" || arg == "--cut") &&
                   !hasValue) {
            // Has to come before the options that take a value, because their args[++i] has no
            // range check of its own. With "--zoom" as the last argument, i + 1 equals args.size()
            // and the run ends here.
            return Usage(arg + " needs a value");
        } else if (arg == "--from") {
            request.m_strSource = args[++i];
        } else if (arg == "--zoom") {
            if (!ParseIntText(args[++i], request.m_nZoom)) {
                return Usage("--zoom needs a number");
            }
            // Zoom 0 is a valid level, so a flag and not the number itself records that the option
            // was given.
            haveZoom = true;
        } else if (arg == "--area") {
            request.m_strArea = args[++i];
        } else if (arg == "--cut") {
            request.m_strCut = args[++i];
        } else if (arg == "--mask") {
            request.m_strFilemask = args[++i];
        } else if (arg == "--scheme") {
            const TileScheme* scheme = FindSchemeByName(args[++i]);
            // A scheme that is found but has no m_bGrid is refused with the same text as an
            // unknown name.
            if (scheme == nullptr || !scheme->m_bGrid) {
                return Usage("--scheme is " + GridSchemeNamesText());
            }
            request.m_nScheme = scheme->m_nId;
        } else if (arg == "--grid") {
            const MapGrid* grid = FindGridByName(args[++i]);
            if (grid == nullptr) {
                return Usage("--grid is " + GridNamesText());
            }
            request.m_nGrid = grid->m_nId;
        } else if (!arg.empty() && arg[0] == '-') {
            // A value that begins with a minus sign, as in "--area -10,40,5,50", does not arrive
            // here: the option before it has already taken it with ++i.
            return Usage("unknown option " + arg);
        } else if (request.m_strOut.empty()) {
            request.m_strOut = arg;
        } else {
            return Usage("one picture at a time");
        }
    }
    // Checked after the loop, so that the options and the file name may come in any order.
    if (request.m_strSource.empty() || !haveZoom || request.m_strOut.empty()) {
        return Usage("--from, --zoom and the picture's file name are needed");
    }

    // Installed only now, so that a signal during parsing still ends the program in the default
    // way.
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    // Returning false is how a signal reaches MakeMosaic, so the flag is checked whether or not
    // there is a terminal. The text is written only to a terminal, where \r overwrites the
    // previous count; a log file gets none of it.
    options.m_progress = [terminal](std::uint64_t done, std::uint64_t total) {
        if (terminal && total > 0) {
            std::fprintf(stderr, "\r%llu of %llu tiles", static_cast<unsigned long long>(done),
                         static_cast<unsigned long long>(total));
        }
        return g_interrupted == 0;
    };
    std::string error;
    MosaicResult result;
    const bool made = MakeMosaic(request, error, &result, options);
    if (terminal) {
        // Goes back to the start of the line and clears it, or the error or summary would be mixed
        // with the last count.
        std::fputs("\r\033[K", stderr);
    }
    if (!made) {
        std::fprintf(stderr, "vesk-mosaic: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s: %llu tiles of %d pixels, %llu missing (transparent)\n",
                request.m_strOut.c_str(), static_cast<unsigned long long>(result.m_nPlaced),
                result.m_nTileSize, static_cast<unsigned long long>(result.m_nMissing));
    // Unreadable tiles are reported but do not change the exit code, which stays 0.
    if (result.m_nUnreadable > 0) {
        std::printf("%llu tiles are not images and were left transparent, the first %s\n",
                    static_cast<unsigned long long>(result.m_nUnreadable),
                    result.m_strFirstUnreadable.c_str());
    }
    return 0;
}
