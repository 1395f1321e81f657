#pragma once
// One HTTP/2 connection shared by several workers, each with a request of its own on it at a
// time. The workers of a connection run as fibers of one loop thread, so libcurl's multi
// handle is only ever used by that thread. One of them at a time drives the multi handle
// for all (perform, the finished transfers, the time limits); the others are parked until
// their own transfer has ended or the drive passes to them.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

// A worker's transfer on the shared connection, as the driver sees it.
class CSharedTransfer {
public:
    // libcurl has ended the transfer with `result` (its handle is out of the multi again).
    virtual void OnTransferDone(CURLcode result) = 0;
    // The driver's look at a transfer still under way: false when a limit of ours (or the
    // owner's stop) has ended it. Lowers `waitMs` to the time until its next limit.
    virtual bool StillWithinLimits(std::chrono::steady_clock::time_point now, long& waitMs) = 0;

protected:
    ~CSharedTransfer() = default;
};

class CConnectionShare {
public:
    // A transfer's place among those on the connection; owned by the transfer's download,
    // which outlives every Run it passes it to.
    struct Lane {
        CURL* pEasy = nullptr;
        CSharedTransfer* pTransfer = nullptr;
        std::atomic<int> wake{0};
        bool bDone = false;
    };

    // `streams`: requests at once on the connection.
    explicit CConnectionShare(int streams) : m_nStreams(streams) {}
    ~CConnectionShare();
    CConnectionShare(const CConnectionShare&) = delete;
    CConnectionShare& operator=(const CConnectionShare&) = delete;

    // The multi handle, made at the first need: multiplexing, one connection to the server.
    // Null when libcurl cannot make it.
    CURLM* Multi();
    // Runs the transfer of `easy` to its end on the shared connection and tells `transfer`
    // how it ended. On a fiber of the connection's loop.
    void Run(Lane& lane, CURL* easy, CSharedTransfer& transfer, const char*& multiError);

    // The server refused HTTP/2 without TLS (h2c): its workers speak HTTP/1.1 from now on.
    bool Refused() const { return m_bRefused; }
    void SetRefused() { m_bRefused = true; }
    // Some answer came over HTTP/2: a later failure is the transfer's, not a refusal.
    bool Spoken() const { return m_bSpoken; }
    void SetSpoken() { m_bSpoken = true; }

private:
    // One round of the driver: perform, the finished transfers, the limits; the wait until
    // the next round in `waitMs`.
    void Drive(long& waitMs, const char*& multiError);
    void Finish(Lane& lane, CURLcode result);

    const int m_nStreams;
    CURLM* m_pMulti = nullptr;
    std::vector<Lane*> m_lanes;  // transfers in the multi handle
    Lane* m_pDriver = nullptr;
    bool m_bPerforming = false;
    bool m_bRefused = false;
    bool m_bSpoken = false;
};
