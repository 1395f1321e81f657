#pragma once
// The network side of a job: how its workers open their sessions and what each download asks
// of an answer. Made once per block from the block's settings and handed to every worker, so
// that a new download setting is its field here, its line in NetOptionsOf and its use in the
// download.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/JobSettings.h"

class CRateLimiter;

struct SessionOptions {
    std::string m_strProxy;  // host:port; empty: none
    std::int32_t m_nRetries = 0;
    // Milliseconds; a negative one is no limit of ours.
    std::int32_t m_nTimeoutConnect = 0;
    std::int32_t m_nTimeoutReceive = 0;
    std::int32_t m_nTimeoutSend = 0;
};

// The HTTP versions a job can speak.
enum class HttpProtocol { HTTP_1_0, HTTP_1_1, HTTP_2 };

// The version that a Protocol text names; false for any other text.
inline bool ParseProtocol(const std::string& text, HttpProtocol& protocol) {
    if (text == "1.0" || text.empty()) {
        protocol = HttpProtocol::HTTP_1_0;
    } else if (text == "1.1") {
        protocol = HttpProtocol::HTTP_1_1;
    } else if (text == "2" || text == "2.0") {
        protocol = HttpProtocol::HTTP_2;
    } else {
        return false;
    }
    return true;
}

// The speed below which an attempt counts as stalled, with DownloadOptions' time.
constexpr long LOW_SPEED_BYTES = 100;

// The defaults keep the plain behaviour.
struct DownloadOptions {
    CRateLimiter* m_pRateLimiter = nullptr;  // every attempt waits for a slot; not owned
    // A 429 or 503 answer with Retry-After waits that long and tries again.
    bool m_bWaitRetry = false;
    // Outside link mode only an image is a tile: an HTML page, another document or an empty
    // body is a failure, and no file is stored.
    bool m_bCheckTiles = false;
    std::int64_t m_nMaxBodyBytes = 0;     // decoded bytes of one answer, 0: no limit
    std::int32_t m_nMaxSeconds = 0;       // one attempt from start to end, 0: no limit
    std::int32_t m_nLowSpeedSeconds = 0;  // below LOW_SPEED_BYTES a second that long: ended
    std::vector<long> m_missing;          // statuses that mean "no tile here"
    HttpProtocol m_protocol = HttpProtocol::HTTP_1_0;
    // Refreshing: the ETag and Last-Modified of every stored tile go with it to the store.
    bool m_bKeepValidators = false;
};

struct NetOptions {
    SessionOptions m_session;
    DownloadOptions m_download;
};

// The options of a block with `settings`: `limiter` is the job's request rate (null without
// a limit), `missing` its statuses that mean "no tile here".
inline NetOptions NetOptionsOf(const JobSettings& settings, CRateLimiter* limiter,
                               const std::vector<long>& missing) {
    NetOptions options;
    SessionOptions& session = options.m_session;
    session.m_strProxy = settings.Useproxy != 0 ? settings.Proxy : std::string();
    session.m_nRetries = settings.Retries;
    session.m_nTimeoutConnect = settings.Timeout_c;
    session.m_nTimeoutReceive = settings.Timeout_r;
    session.m_nTimeoutSend = settings.Timeout_s;
    DownloadOptions& download = options.m_download;
    download.m_pRateLimiter = limiter;
    download.m_bWaitRetry = settings.Waitretry != 0;
    download.m_bCheckTiles = settings.Checktiles != 0;
    download.m_nMaxBodyBytes = static_cast<std::int64_t>(std::max(settings.Maxtilesize, 0)) << 20;
    download.m_nMaxSeconds = std::max(settings.Maxtime, 0);
    download.m_nLowSpeedSeconds = std::max(settings.Lowspeed, 0);
    download.m_missing = missing;
    ParseProtocol(settings.Protocol, download.m_protocol);  // checked at the start
    download.m_bKeepValidators = settings.Skipexist != 0 && !settings.Olderthan.empty();
    return options;
}
