/*
 * Reads the raw arguments in two steps: HandleInfoOptions searches them up to "--" for a request
 * that needs no window, and JobFileArgument then takes the first remaining one as a file name or
 * refuses it.
 */
#include "app/CommandLine.h"

#include <cstring>

#ifndef VESK_VERSION
// Used when the build defines no version; --version then prints "vesk (Map Vesker) unknown".
#define VESK_VERSION "unknown"
#endif

namespace {

const char USAGE[] =
    "Usage: vesk [OPTION] [FILE.vsk]\n"
    "Map Vesker: downloads a rectangular block of map tiles from a web map server.\n"
    "Opens the main dialog with the stored settings, then loads FILE.vsk when given.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Qt's own options (for example -platform or -style) are accepted as well.\n"
    "vesk-cli runs the same jobs without a window; see vesk(1) and vesk-cli(1).\n";

}  // namespace

CommandLineAction HandleInfoOptions(int argc, const char* const* argv, std::ostream& out) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--") == 0) {
            break;
        }
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            out << USAGE << std::flush;
            return {true, 0};
        }
        if (std::strcmp(arg, "--version") == 0) {
            out << "vesk (Map Vesker) " << VESK_VERSION << "\n" << std::flush;
            return {true, 0};
        }
    }
    return {};
}

bool JobFileArgument(int argc, const char* const* argv, const char*& file, std::ostream& error) {
    file = nullptr;
    if (argc < 2) {
        return true;
    }
    const char* first = argv[1];
    if (std::strcmp(first, "--") == 0) {
        // With "-- -a.vsk" the file is "-a.vsk"; a "--" with nothing after it is valid and means
        // no file.
        file = argc > 2 ? argv[2] : nullptr;
        return true;
    }
    // A lone "-" has nothing after the dash and passes as a file name.
    if (first[0] == '-' && first[1] != '\0') {
        error << "vesk: unknown option " << first << "\nTry 'vesk --help' for more.\n"
              << std::flush;
        return false;
    }
    file = first;
    return true;
}
