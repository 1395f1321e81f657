#pragma once
// What a worker needs of its download: the session, one request after another, and the text
// of the last failure. CDownload does it over libcurl; tests hand the worker scripted ones.

#include <cstdint>
#include <string>
#include <vector>

class CRateLimiter;
class CRequestTemplate;
class CTileWriter;
struct TileKey;

// Results of Download.
enum {
    DOWNLOAD_DONE = 0,
    DOWNLOAD_FAILED = 1,
    DOWNLOAD_ABORTED = 2,
    DOWNLOAD_MISSING = 3,  // a status that the job counts as "no tile here"; nothing stored
};

// The job's download options; the defaults keep the plain behaviour.
struct DownloadOptions {
    CRateLimiter* m_pRateLimiter = nullptr;  // every attempt waits for a slot; not owned
    // A 429 or 503 answer with Retry-After waits that long and tries again.
    bool m_bWaitRetry = false;
    // Outside link mode only an image is a tile: an HTML page, another document or an empty
    // body is a failure, and no file is stored.
    bool m_bCheckTiles = false;
    std::int64_t m_nMaxBodyBytes = 0;  // decoded bytes of one answer, 0: no limit
    std::int32_t m_nMaxSeconds = 0;    // one attempt from start to end, 0: no limit
    std::vector<long> m_missing;       // statuses that mean "no tile here"
};

class CDownloadBase {
public:
    virtual ~CDownloadBase() = default;
    // 0 on success, 1 on failure (see GetErrorText). Time-outs in milliseconds; a negative
    // one is no limit of ours.
    virtual int OpenSession(const std::string& proxy, std::int32_t retries,
                            std::int32_t timeoutConnect, std::int32_t timeoutReceive,
                            std::int32_t timeoutSend) = 0;
    // One of the DOWNLOAD_ results. A tile's body goes to the tile writer as the tile `key`.
    virtual int Download(const CRequestTemplate& request, const TileKey& key) = 0;
    // The same for the tile named by the request's expanded file mask.
    virtual int Download(const CRequestTemplate& request) = 0;
    // Where tiles' bodies go (not owned); see CDownload.
    virtual void SetTileWriter(CTileWriter* writer) = 0;
    virtual std::string GetErrorText() const = 0;
    virtual void Close() = 0;
    // False once a failure has closed the session (or before OpenSession).
    virtual bool IsOpen() const = 0;
    virtual void SetOptions(const DownloadOptions& options) = 0;
};
