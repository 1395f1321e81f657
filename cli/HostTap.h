#pragma once
// Sits between one worker and the dispatcher: forwards every host call unchanged and counts
// on the way what the command-line display shows (bytes, fetched tiles, the worker's state).
// Its bookkeeping is per worker and lock-free, so it adds no waiting to the host lock.

#include "cli/JobCounters.h"
#include "engine/WorkerHost.h"

class CHostTap : public CWorkerHost {
public:
    CHostTap(CWorkerHost& target, JobCounters& counters, int worker);

    // True while the calling thread is inside a forwarded NextJob, JobDone or TileMissing, that
    // is while
    // it holds the dispatcher's host lock in the calls that finish tiles.
    static bool InTileCall();

    int NextJob(CTileJob& job) override;
    void SetStatus(CTileJob& job, const std::string& text) override;
    void SetProgress(CTileJob& job, std::int32_t done, std::int32_t total) override;
    void JobDone(CTileJob& job) override;
    void ReportError(CTileJob& job, const std::string& text) override;
    void OnTag(CTileJob& job, const std::string& tag, const std::string& attribute,
               const std::string& value) override;
    bool TileFailed(CTileJob& job, const std::string& text) override;
    void TileMissing(CTileJob& job) override;

private:
    void SetState(char state);

    CWorkerHost& m_target;
    JobCounters& m_counters;
    int m_nWorker;
    std::int32_t m_nLastDone = 0;  // bytes of the current download already counted
};
