/*
 * Resolves a job's output path and decides whether a one-file store may start on it; the checks
 * run in a fixed order and the first failure supplies the text.
 */
#include "output/FileStoreStart.h"

#include <cstdlib>

#include "engine/JobSettings.h"
#include "geo/MapGrid.h"
#include "geo/TileScheme.h"
#include "output/MbtilesFormat.h"

std::string ExpandHome(const std::string& path) {
    // Searching from position 0 matches only a leading "~/", so "~bob/x" and "a/~/b" come back
    // unchanged.
    if (path == "~" || path.rfind("~/", 0) == 0) {
        const char* home = std::getenv("HOME");
        // With HOME unset or empty the tilde stays; with HOME=/home/u, "~/a" becomes "/home/u/a",
        // since substr(1) keeps the slash.
        if (home && *home) {
            return std::string(home) + path.substr(1);
        }
    }
    return path;
}

std::string StoreFileOf(const JobSettings& settings) {
    return ExpandHome(settings.Output);
}

std::string CheckFileStoreStart(const FileStoreKind& kind, bool open, const std::string& openPath,
                                const JobSettings& settings) {
    const std::string name = kind.m_szName;
    if (open) {
        return "The " + name + " " + openPath + " is already open";
    }
    if (!IsGridScheme(settings.Scheme)) {
        return std::string(kind.m_szArticle) + " " + name + " needs a tile scheme (" +
               GridSchemeLabelsText() + ")";
    }
    if (kind.m_bMercatorOnly && settings.Grid != GRID_MERCATOR) {
        // The std::string conversion is needed because two C strings cannot be joined with +.
        return std::string(kind.m_szArticle) + " " + name +
               " holds tiles of the Web Mercator grid (EPSG:3857) only, not of the " +
               GridOrMercator(settings.Grid).m_szLabel + " grid; store them in a folder";
    }
    if (StoreFileOf(settings).empty()) {
        return "No " + name + " is set";
    }
    return kind.m_bTilesetText ? TilesetTextError(settings) : std::string();
}
