#pragma once
// A worker's job record: its network settings and the request of its current tile.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/RequestTemplate.h"
#include "engine/TilePlan.h"
#include "engine/TileStore.h"
#include "engine/WorkerState.h"

class CStatusText;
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
    std::int32_t m_nRetries = 0;
    std::int32_t m_nTimeoutConnect = 0;
    std::int32_t m_nTimeoutReceive = 0;
    std::int32_t m_nTimeoutSend = 0;
    std::string m_strProxy;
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
    // The download options of the job; the limiter is the job's own, null without a limit.
    CRateLimiter* m_pRateLimiter = nullptr;
    bool m_bWaitRetry = false;
    bool m_bCheckTiles = false;
    // Where the job's tiles go (null: the folder of the request's path), and the current tile
    // as the store knows it.
    CTileStore* m_pStore = nullptr;
    TileKey m_key;
    std::int32_t m_nMaxTileSize = 0;  // MiB, 0: no limit
    std::int32_t m_nMaxTime = 0;      // seconds per tile, 0: no limit
    std::vector<long> m_missing;      // statuses that mean "no tile here"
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
};
