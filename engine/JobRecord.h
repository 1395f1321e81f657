#pragma once
// What a store in a file keeps about the job that writes it: which job (the settings that
// decide its tiles), which part of it (the shard), how many tiles it planned and how it
// ended. The shards of one job, each in its own file on its own machine, can then be checked
// before they are joined, and a shard that is already complete need not run again.

#include <cstdint>
#include <string>

#include "geo/GeoArea.h"

struct JobSettings;

// Known when the job starts.
struct JobFacts {
    std::uint32_t m_nShardIndex = 0;
    std::uint32_t m_nShardCount = 1;
    std::uint64_t m_nJobTiles = 0;  // the whole job's tiles, every shard together
    std::uint64_t m_nPlanned = 0;   // this shard's
    // A shape job's bounds in degrees (west east of east across 180 degrees).
    bool m_bShapeBounds = false;
    GeoArea m_shapeBounds;
};

// Known when the job has ended.
struct JobOutcome {
    std::uint64_t m_nPlanned = 0;
    std::uint64_t m_nDone = 0;     // stored, skipped as stored before, or counted missing
    std::uint64_t m_nMissing = 0;  // the server said there is no tile
    std::uint64_t m_nFailed = 0;
    bool m_bStopped = false;  // aborted, or stopped by an error
    // Every planned tile done, none failed, nothing stopped it.
    bool Complete() const { return !m_bStopped && m_nFailed == 0 && m_nDone == m_nPlanned; }
};

// The settings that decide which tiles a job has and what they hold, one per line as
// "Key=length:value", in a fixed order: the scheme and its grid, the area or shape (its file
// by name, its layer, filter and buffer) or the typed ranges, the zoom levels, the URL,
// method, form fields and headers, the metatile, what counts as missing and whether tiles
// are checked.
// Speed, retries, proxy and where the tiles go play no part. The shape file's contents are
// not read here; whoever keeps the identity adds them.
std::string JobIdentityText(const JobSettings& settings);

// A short description of the plan for messages: "xyz, area 5.9,45.8,10.5,47.8, zoom 3-6"
// (the URL is left out: it may hold a key).
std::string JobPlanSummary(const JobSettings& settings);
