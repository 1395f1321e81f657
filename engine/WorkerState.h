#pragma once
// What a worker is doing, as it tells its host and as the dispatcher publishes it. The front
// ends turn it into what they show; the status rows' texts are made here and nowhere else.

#include <cstdint>
#include <string>

enum class WorkerState : std::uint8_t {
    Idle,           // not started yet
    Connecting,     // opening its session
    Sending,        // a request is out, no byte of its body in yet
    Downloading,    // receiving a body
    WaitingServer,  // a busy server's Retry-After; detail: the seconds
    WaitingSlot,    // held back by the job's request rate
    Paused,         // the job is paused: no next tile until it goes on
    Stopping,       // asked to stop (the dispatcher's, never a worker's own)
    Done,           // ended after the job's last tile
    Error,          // ended by an error
    Aborted,        // ended by a stop, or by a failure that was not its session's
};

// What the dialog sums up the workers beyond its rows by.
enum WorkerActivity : std::uint8_t {
    ACTIVITY_IDLE = 0,     // not started yet
    ACTIVITY_CONNECTING,   // opening its session
    ACTIVITY_DOWNLOADING,  // sending a request or receiving a body
    ACTIVITY_WAITING,      // held back by the request rate, a server's Retry-After or a pause
    ACTIVITY_STOPPING,     // asked to stop
    ACTIVITY_FINISHED,     // done, failed or aborted
    ACTIVITY_COUNT
};
WorkerActivity ActivityOf(WorkerState state);

// The status row's text ("Connecting to server ..", "Server busy: waiting 12 s .."), into
// `text` without allocating once its capacity has grown to the longest.
void WorkerStateText(WorkerState state, std::int32_t detail, std::string& text);
std::string WorkerStateText(WorkerState state, std::int32_t detail = 0);

// True for the states a worker ends in.
inline bool IsFinalState(WorkerState state) {
    return state == WorkerState::Done || state == WorkerState::Error ||
           state == WorkerState::Aborted;
}
