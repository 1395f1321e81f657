/*
 * Passes a worker's calls on to the dispatcher and updates the display's counters on the way.
 * Status texts become a state letter, progress reports a byte total, and a finished tile is
 * counted after the dispatcher has handled it. m_nLastDone links the progress reports of one
 * download and goes back to 0 when a tile begins or ends.
 */
#include "cli/HostTap.h"

#include "engine/TileJob.h"

namespace {

// A flag, not a depth: if scopes were nested, the end of the inner one would clear it for the
// outer one too.
thread_local bool t_bInTileCall = false;

// Marks the calling thread for the length of one forwarded call.
class CTileCallScope {
public:
    CTileCallScope() { t_bInTileCall = true; }
    ~CTileCallScope() { t_bInTileCall = false; }
};

// The worker's status texts, reduced to one letter.
char StateOf(const std::string& text) {
    if (text == "Downloading ..") {
        return WORKER_DOWNLOADING;
    }
    if (text == "Sending request ..") {
        return WORKER_SENDING;
    }
    if (text == "Connecting to server ..") {
        return WORKER_CONNECTING;
    }
    if (text == "Done.") {
        return WORKER_DONE;
    }
    if (text == "Error.") {
        return WORKER_ERROR;
    }
    if (text == "Aborted.") {
        return WORKER_ABORTED;
    }
    // An unknown text has no letter, and SetState then keeps the one stored before.
    return '\0';
}

}  // namespace

CHostTap::CHostTap(CWorkerHost& target, JobCounters& counters, int worker)
    : m_target(target), m_counters(counters), m_nWorker(worker) {}

bool CHostTap::InTileCall() {
    return t_bInTileCall;
}

void CHostTap::SetState(char state) {
    // A number outside 0 to 31, such as the -1 that CTapWorker passes while there is no job,
    // stores no letter; its bytes and tiles still count.
    if (state != '\0' && m_nWorker >= 0 && m_nWorker < JobCounters::MAX_WORKERS) {
        m_counters.m_states[m_nWorker].store(state, std::memory_order_relaxed);
    }
}

int CHostTap::NextJob(CTileJob& job) {
    m_nLastDone = 0;
    CTileCallScope scope;
    return m_target.NextJob(job);
}

void CHostTap::SetStatus(CTileJob& job, const std::string& text) {
    SetState(StateOf(text));
    m_target.SetStatus(job, text);
}

void CHostTap::SetProgress(CTileJob& job, std::int32_t done, std::int32_t total) {
    // A download reports its running byte count; a smaller one starts a new attempt.
    if (done > 0) {
        // Reports of 1000, 1500 and then 300 add 1000, 500 and 300, so the total of 1800 includes
        // the abandoned attempt.
        const std::int32_t delta = done >= m_nLastDone ? done - m_nLastDone : done;
        m_counters.m_nBytes.fetch_add(static_cast<std::uint64_t>(delta), std::memory_order_relaxed);
    }
    m_nLastDone = done;
    m_target.SetProgress(job, done, total);
}

void CHostTap::JobDone(CTileJob& job) {
    m_nLastDone = 0;
    {
        CTileCallScope scope;
        m_target.JobDone(job);
    }
    // Only this worker's thread calls the host with this job, so its state is stable here.
    if (job.m_nState == TILE_DONE) {
        m_counters.m_nFetched.fetch_add(1, std::memory_order_relaxed);
    }
}

void CHostTap::ReportError(CTileJob& job, const std::string& text) {
    m_target.ReportError(job, text);
}

void CHostTap::OnTag(CTileJob& job, const std::string& tag, const std::string& attribute,
                     const std::string& value) {
    m_target.OnTag(job, tag, attribute, value);
}

void CHostTap::TileMissing(CTileJob& job) {
    m_nLastDone = 0;
    CTileCallScope scope;
    m_target.TileMissing(job);
}

bool CHostTap::TileFailed(CTileJob& job, const std::string& text) {
    m_nLastDone = 0;
    // Not marked as a tile call, so InTileCall stays false while the dispatcher handles a failure.
    return m_target.TileFailed(job, text);
}
