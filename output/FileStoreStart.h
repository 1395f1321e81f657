#pragma once
// What the stores of one file (MBTiles, GeoPackage, PMTiles) check before they touch the
// file, in one place, so that their refusals read alike: not already open, a tile scheme, a
// grid the format can name, a file, and (for the formats that store them) the job's words.

#include <string>

struct JobSettings;

struct FileStoreKind {
    const char* m_szName;     // as a refusal names it: "MBTiles file" ("The MBTiles file …")
    const char* m_szArticle;  // "An" or "A", before the name at a sentence's start
    bool m_bMercatorOnly;     // the format names no CRS: its readers take Web Mercator tiles
    bool m_bTilesetText;      // it stores the job's Name, Description and Attribution
};

// A path with "~" or "~/" at its start in the home directory.
std::string ExpandHome(const std::string& path);

// The job's file: its Output, "~/" the home directory.
std::string StoreFileOf(const JobSettings& settings);

// "" when a store of `kind` may open the job's file (`open`: the store is open already, on
// `openPath`), else the text that refuses the start.
std::string CheckFileStoreStart(const FileStoreKind& kind, bool open, const std::string& openPath,
                                const JobSettings& settings);
