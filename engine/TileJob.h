#pragma once
// A worker's job record: its network settings and the request of its current tile.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/NetOptions.h"
#include "engine/RequestTemplate.h"
#include "engine/TilePlan.h"
#include "engine/TileStore.h"
#include "engine/WorkerState.h"

class CStatusText;

// One tile of the metatile a worker has claimed: its cell, its key, its bit in the cutter's
// mask (row from the north times N plus column).
struct MetatileCell {
    std::int32_t m_nTileX = 0;
    std::int32_t m_nTileY = 0;
    std::uint8_t* m_pCell = nullptr;
    TileKey m_key;
    std::uint64_t m_nBit = 0;
};
// A tile claimed in a run of skip-existing's tests: its cell and its time stamp.
struct RunTile {
    std::int32_t m_nTileX = 0;
    std::int32_t m_nTileY = 0;
    std::uint64_t m_nTime = 0;
};

class CProgressBar;
class CRateLimiter;
struct WorkerSlot;

class CTileJob {
public:
    // Writes the state into the tile's cell and into m_nState; the two never differ.
    void SetState(std::uint8_t state) {
        if (m_pCell != nullptr) {
            *m_pCell = state;
        }
        m_nState = state;
    }

    CRequestTemplate m_request;
    // The block's session and download options, the same for every worker.
    NetOptions m_net;
    std::string m_strLink;
    std::string m_strLinkFilter;
    std::string m_strUrl;
    std::int32_t m_nWorker = 0;
    CStatusText* m_pStatus = nullptr;     // null for workers without a display row
    CProgressBar* m_pProgress = nullptr;  // likewise
    std::uint8_t* m_pCell = nullptr;
    std::uint8_t m_nState = TILE_FREE;
    std::uint64_t m_nTime = 0;
    CRequestTemplate m_template;
    std::int32_t m_nTileY = 0;
    std::int32_t m_nTileX = 0;
    // Where the job's tiles go (null: the folder of the request's path), and the current tile
    // as the store knows it.
    CTileStore* m_pStore = nullptr;
    TileKey m_key;
    // Where the dispatcher publishes this worker's state and bytes for the front ends.
    WorkerSlot* m_pSlot = nullptr;
    // What this worker last put into its row: the host's state and progress calls change
    // the display (under its locks) only when these change. Only the worker's thread, in
    // its host calls, touches them, and m_nCountedBytes.
    bool m_bStateShown = false;
    WorkerState m_nShownState = WorkerState::Idle;
    std::int32_t m_nShownDetail = 0;
    int m_nShownBar = -1;  // -1: nothing shown yet
    // The bytes of the current attempt already counted in the job's bytes.
    std::int32_t m_nCountedBytes = 0;
    // A metatile job's current request: N (0: a tile per request), the buffer in pixels,
    // the claimed tiles (m_nMetaCount of m_meta, which keeps its keys' capacity), and the
    // mask of their bits.
    std::int32_t m_nMetaTiles = 0;
    std::int32_t m_nMetaBuffer = 0;
    std::vector<MetatileCell> m_meta;
    std::size_t m_nMetaCount = 0;
    std::uint64_t m_nMetaWanted = 0;
    // Skip-existing: the run of tiles claimed together and tested outside the host lock (its
    // keys and what the store said keep their capacity), and how many the next run claims:
    // more after a run found stored, fewer after one with tiles to fetch.
    std::vector<RunTile> m_run;
    std::vector<TileKey> m_runKeys;
    std::vector<CTileStore::Stored> m_runStored;
    std::size_t m_nRunLength = 1;
};
