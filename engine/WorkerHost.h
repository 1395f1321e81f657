#pragma once
// The interface through which a worker asks for its next tile and reports back. Every
// operation runs on the calling worker's thread.

#include <cstdint>
#include <string>

#include "engine/WorkerState.h"

class CTileJob;

enum {
    NEXTJOB_READY = 0,
    NEXTJOB_NONE = 1,
    NEXTJOB_NOLINK = 2,
};

class CWorkerHost {
public:
    virtual ~CWorkerHost() = default;
    virtual int NextJob(CTileJob& job) = 0;
    // What the worker is doing now; `detail` is the seconds of WaitingServer, else 0.
    virtual void SetState(CTileJob& job, WorkerState state, std::int32_t detail = 0) = 0;
    // The running byte count of the current attempt's body; a smaller one starts a new attempt.
    virtual void SetProgress(CTileJob& job, std::int32_t done, std::int32_t total) = 0;
    virtual void JobDone(CTileJob& job) = 0;
    virtual void ReportError(CTileJob& job, const std::string& text) = 0;
    virtual void OnTag(CTileJob& job, const std::string& tag, const std::string& attribute,
                       const std::string& value) = 0;
    // A tile has failed with `text`. True: the failure is recorded, the tile stays red and the
    // worker goes on with its next tile. False: the worker ends and reports the error.
    virtual bool TileFailed(CTileJob& /*job*/, const std::string& /*text*/) { return false; }
    // The server answered with one of the job's "no tile here" statuses: nothing was stored,
    // and the worker goes on. A host that does not count such tiles takes them as done.
    virtual void TileMissing(CTileJob& job) { JobDone(job); }
    // The HTTP status of the answer the worker is receiving (0: none yet), for the front ends'
    // view of the worker. Lock-free; a host that does not show it ignores it.
    virtual void SetStatusCode(CTileJob& /*job*/, long /*code*/) {}
    // The server found the re-checked stored tile unchanged; the store has renewed its age.
    // A host that does not count such tiles takes them as done.
    virtual void TileUnchanged(CTileJob& job) { JobDone(job); }
    // Something the user should know of once, such as a server that refused HTTP/2.
    virtual void Note(CTileJob& /*job*/, const std::string& /*text*/) {}
};
