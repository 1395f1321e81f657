#pragma once
// One HTTP download from request to file over libcurl. One easy handle per object, kept
// across tiles, so that requests to the same server reuse one connection.

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "engine/RequestTemplate.h"
#include "html/Html.h"

class CRateLimiter;

// The longest wait a Retry-After answer can impose, in seconds.
inline constexpr int MAX_RETRY_WAIT = 600;

// The wait that a Retry-After value asks for, in whole seconds from `now`: delta seconds or
// an HTTP date (a date in the past is 0), capped at `cap`. -1 when the value is neither.
int RetryAfterSeconds(const char* value, std::time_t now, int cap = MAX_RETRY_WAIT);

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
};

class CDownload : public CHtmlSink {
public:
    explicit CDownload(CDownloadOwner* owner);
    ~CDownload() override;
    CDownload(const CDownload&) = delete;
    CDownload& operator=(const CDownload&) = delete;

    // 0 on success, 1 on failure (see GetErrorText). Time-outs in milliseconds.
    int OpenSession(const std::string& proxy, std::int32_t retries, std::int32_t timeoutConnect,
                    std::int32_t timeoutReceive, std::int32_t timeoutSend);
    // 0 success, 1 failure (see GetErrorText), 2 aborted by the owner.
    int Download(const CRequestTemplate& request);
    std::string GetErrorText() const { return m_strError; }
    void Close();
    // False once a failure has closed the session (or before OpenSession).
    bool IsOpen() const;

    // Every attempt first waits for a slot of `limiter` (null: none). Not owned.
    void SetRateLimiter(CRateLimiter* limiter) { m_pRateLimiter = limiter; }
    // A 429 or 503 answer with Retry-After waits that long (at most MAX_RETRY_WAIT seconds)
    // and tries again, each wait using up one attempt.
    void SetWaitRetry(bool on) { m_bWaitRetry = on; }
    // Outside link mode a 200 answer that is an HTML page (Content-Type text/html) or that has
    // an empty body is a failure, and no file is stored.
    void SetCheckTiles(bool on) { m_bCheckTiles = on; }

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
    CRateLimiter* m_pRateLimiter = nullptr;
    bool m_bWaitRetry = false;
    bool m_bCheckTiles = false;
};
