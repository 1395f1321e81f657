#pragma once
// One HTTP download from request to tile over libcurl. One easy handle per object, kept
// across tiles, so that requests to the same server reuse one connection. The body of a tile
// goes into a tile writer; the download never opens a file itself.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "engine/RequestTemplate.h"
#include "engine/TileStore.h"
#include "html/Html.h"
#include "net/DownloadBase.h"

class CClock;
class CRateLimiter;

// The longest wait a Retry-After answer can impose, in seconds.
inline constexpr int MAX_RETRY_WAIT = 600;

// The wait that a Retry-After value asks for, in whole seconds from `now`: delta seconds or
// an HTTP date (a date in the past is 0), capped at `cap`. -1 when the value is neither.
int RetryAfterSeconds(const char* value, std::time_t now, int cap = MAX_RETRY_WAIT);

// How long an answer may be used again without asking, in seconds, from its Cache-Control
// (no-store and no-cache: 0; max-age) or else its Expires (an invalid date: 0) against its Date
// or `now`. Null for a header not sent; -1 when neither says.
std::int64_t FreshSeconds(const char* cacheControl, const char* expires, const char* date,
                          std::time_t now);

// The owner's side of a download: the worker.
class CDownloadOwner {
public:
    virtual ~CDownloadOwner() = default;
    virtual void OnTag(const std::string& /*tag*/, const std::string& /*attribute*/,
                       const std::string& /*value*/) {}
    // Returns non-zero to go on, 0 to abort.
    virtual int OnProgress(std::int32_t done, std::int32_t total) = 0;
    // The server asked for a pause of `seconds` before the next attempt (shown to the user);
    // false aborts the download.
    virtual bool OnWait(int /*seconds*/) { return true; }
    // The request waits for a slot of the job's request rate (shown to the user).
    virtual void OnWaitForSlot() {}
    // Asked every few milliseconds during such pauses and while waiting for a request slot;
    // true ends the wait and aborts the download. Lock-free.
    virtual bool StopRequested() const { return false; }
    // Something the user should know of once (a server that refused HTTP/2).
    virtual void OnNote(const std::string& /*text*/) {}
    // Whether a stopped tile leaves what it got as its partial file: yes for the user's stop,
    // no when the job ends by an error elsewhere. Asked once the stop has come.
    virtual bool KeepPartialOnStop() const { return true; }
};

class CConnectionShare;

class CDownload : public CDownloadBase, public CHtmlSink {
public:
    explicit CDownload(CDownloadOwner* owner);
    ~CDownload() override;
    CDownload(const CDownload&) = delete;
    CDownload& operator=(const CDownload&) = delete;

    int OpenSession(const std::string& proxy, std::int32_t retries, std::int32_t timeoutConnect,
                    std::int32_t timeoutReceive, std::int32_t timeoutSend) override;
    // A tile's body goes to the writer as the tile `key`.
    DownloadResult Download(const CRequestTemplate& request, const TileKey& key) override;
    std::string GetErrorText() const override { return m_strError; }
    void Close() override;
    bool IsOpen() const override;
    long StatusCode() const override;
    void SetOptions(const DownloadOptions& options) override { m_options = options; }

    // Single options, as SetOptions sets them.
    void SetRateLimiter(CRateLimiter* limiter) { m_options.m_pRateLimiter = limiter; }
    void SetWaitRetry(bool on) { m_options.m_bWaitRetry = on; }
    void SetCheckTiles(bool on) { m_options.m_bCheckTiles = on; }
    // Where every tile's body goes from now on (not owned).
    void SetTileWriter(CTileWriter* writer) override { m_pWriter = writer; }
    // The clock of the time limits and of the pauses (the steady clock unless set). Not owned.
    void SetClock(CClock& clock);
    // HTTP/2: the connection that this download shares with others of its loop (null: one of
    // its own). Set before OpenSession.
    void SetConnectionShare(std::shared_ptr<CConnectionShare> share);

    // CHtmlSink: passes the report on to the owner.
    void OnTag(const std::string& tag, const std::string& attribute,
               const std::string& value) override;

private:
    struct Impl;
    std::unique_ptr<Impl> m_pImpl;
    // Sleeps up to `seconds`, showing it to the owner; false when the owner stops it.
    bool WaitForRetry(int seconds);

    std::string m_strError;
    CDownloadOwner* m_pOwner;
    DownloadOptions m_options;
    CTileWriter* m_pWriter = nullptr;
};
