#pragma once
// The command line of vesk-cli, parsed into what to do and which settings to run with.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/JobSettings.h"

class CCliOptions {
public:
    enum class Source { DEFAULTS, STORED, JOB_FILE };

    // Parses the arguments after the program name. False with m_strError on a bad option.
    bool Parse(const std::vector<std::string>& args);

    // The effective settings: the defaults, then the store or the job file (read by the
    // caller, who may pass them in `settings`), then every --set and --field in order.
    // False with m_strError when a --set names no key or an integer key gets no integer.
    bool ApplyOverrides(JobSettings& settings);

    // "\n", "\r", "\t" and "\\" in a value become LF, CR, tab and a backslash; any other
    // backslash stays as typed.
    static std::string DecodeEscapes(const std::string& text);

    // The --help lines of every setting that --set takes: key, default, range and help, from
    // the settings table.
    static std::string SettingsUsage();

    // Whether a --set (or an option that stands for one: --area, --zoom, --scheme, ...) names
    // `key`: the user's value then wins over what a --source suggests.
    bool Gives(std::string_view key) const;

    bool m_bHelp = false;
    bool m_bVersion = false;
    bool m_bDryRun = false;
    bool m_bQuiet = false;
    bool m_bJson = false;
    // --plan: print the job's plan (per zoom level) and fetch nothing.
    bool m_bPlan = false;
    // --shard I/N: the I-th of N disjoint parts of the job (0 of 1: all of it).
    std::uint32_t m_nShardIndex = 0;
    std::uint32_t m_nShardCount = 1;
    // --mosaic FILE.tif after the job (or with --from, instead of one).
    std::string m_strMosaic;
    std::string m_strFrom;
    // --cut: the picture cut to the job's shape, transparent outside it.
    bool m_bCut = false;
    // --merge OUT.mbtiles IN.mbtiles...
    std::string m_strMergeOut;
    std::vector<std::string> m_mergeInputs;
    // --allow-incomplete: merge shards that are not every complete shard of one job.
    bool m_bAllowIncomplete = false;
    // --verify FILE...: the state of each shard file.
    std::vector<std::string> m_verifyFiles;
    // --source URL (WMS or WMTS capabilities, TileJSON) with --layer, --style, --format and
    // --tilematrixset; without --layer the layers are listed.
    std::string m_strSource;
    std::string m_strLayer;
    std::string m_strStyle;
    bool m_bStyle = false;
    std::string m_strFormat;
    std::string m_strTileMatrixSet;
    Source m_source = Source::DEFAULTS;
    std::string m_strJobFile;
    std::string m_strSaveFile;
    std::string m_strError;

private:
    // --scheme, --area, --zoom, --missing, --output, --polygon, --buffer, --layer-name and
    // --where (and --metatile, --metabuffer, --grid) as the --set overrides they stand for.
    bool MapOption(const std::string& option, const std::string& value);

    // A job with a tile scheme made from the defaults takes the map defaults for what no
    // option set: no form (unless fields are given), checked tiles, the file mask
    // {z}/{x}/{y}.EXT (EXT from the URL) and the header set that names this program.
    void ApplyMapDefaults(JobSettings& settings) const;

    struct Override {
        bool m_bField = false;  // --field name=value, else --set Key=Value (or --headers)
        std::string m_strName;
        std::string m_strValue;
    };
    std::vector<Override> m_overrides;
};
