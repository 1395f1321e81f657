#pragma once
// What a worker needs of its download: the session, one request after another, and the text
// of the last failure. CDownload does it over libcurl; tests hand the worker scripted ones.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/NetOptions.h"

class CRateLimiter;
class CRequestTemplate;
class CTileWriter;
struct TileKey;

// What became of one Download.
enum class DownloadResult {
    Done,     // stored (or, for a page, read to its end)
    Failed,   // see GetErrorText
    Aborted,  // the owner stopped it
    Missing,  // a status that the job counts as "no tile here"; nothing stored
    Unchanged,  // a re-check that the server answered "not modified"; the stored tile renewed
};

class CDownloadBase {
public:
    virtual ~CDownloadBase() = default;
    // 0 on success, 1 on failure (see GetErrorText). Time-outs in milliseconds; a negative
    // one is no limit of ours.
    virtual int OpenSession(const std::string& proxy, std::int32_t retries,
                            std::int32_t timeoutConnect, std::int32_t timeoutReceive,
                            std::int32_t timeoutSend) = 0;
    // A tile's body goes to the tile writer as the tile `key`. A tile without a writer is
    // Failed before any request goes out; a page (link mode) needs none.
    virtual DownloadResult Download(const CRequestTemplate& request, const TileKey& key) = 0;
    // Where tiles' bodies go from now on (not owned).
    virtual void SetTileWriter(CTileWriter* writer) = 0;
    virtual std::string GetErrorText() const = 0;
    virtual void Close() = 0;
    // False once a failure has closed the session (or before OpenSession).
    virtual bool IsOpen() const = 0;
    virtual void SetOptions(const DownloadOptions& options) = 0;
    // The HTTP status of the current attempt's answer; 0 before its head has come.
    virtual long StatusCode() const { return 0; }
};
