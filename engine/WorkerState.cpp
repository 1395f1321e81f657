/*
 * Sorts a worker's state into the broader activity used for summing up workers, and words it as
 * the text of its status row. Both are plain switches over the state with no data shared between
 * them. The text overload that returns a string wraps the one that fills the caller's string, so
 * the wording has one source.
 */
#include "engine/WorkerState.h"

#include <charconv>

WorkerActivity ActivityOf(WorkerState state) {
    switch (state) {
        case WorkerState::Idle:
            return ACTIVITY_IDLE;
        case WorkerState::Connecting:
            return ACTIVITY_CONNECTING;
        case WorkerState::Sending:
        case WorkerState::Downloading:
            return ACTIVITY_DOWNLOADING;
        case WorkerState::WaitingServer:
        case WorkerState::WaitingSlot:
        case WorkerState::Paused:
            return ACTIVITY_WAITING;
        case WorkerState::Stopping:
            return ACTIVITY_STOPPING;
        case WorkerState::Done:
        case WorkerState::Error:
        case WorkerState::Aborted:
            break;
    }
    // The three final states break out of the switch to here, and so would a value outside the
    // enum.
    return ACTIVITY_FINISHED;
}

void WorkerStateText(WorkerState state, std::int32_t detail, std::string& text) {
    switch (state) {
        case WorkerState::Idle:
            text.assign("Idle");
            return;
        case WorkerState::Connecting:
            text.assign("Connecting to server ..");
            return;
        case WorkerState::Sending:
            text.assign("Sending request ..");
            return;
        case WorkerState::Downloading:
            text.assign("Downloading ..");
            return;
        case WorkerState::WaitingServer: {
            // An int32 takes at most 11 characters ("-2147483648"), so the conversion cannot run
            // out of room. It writes no terminating zero, hence the append by range below.
            char digits[16];
            const auto end = std::to_chars(digits, digits + sizeof digits, detail).ptr;
            text.assign("Server busy: waiting ");
            text.append(digits, end);
            text.append(" s ..");
            return;
        }
        case WorkerState::WaitingSlot:
            text.assign("Waiting for a request slot ..");
            return;
        case WorkerState::Paused:
            text.assign("Paused.");
            return;
        case WorkerState::Stopping:
            text.assign("Stopping process ..");
            return;
        case WorkerState::Done:
            text.assign("Done.");
            return;
        case WorkerState::Error:
            text.assign("Error.");
            return;
        case WorkerState::Aborted:
            text.assign("Aborted.");
            return;
    }
    // Reached by a value outside the enum: the row goes blank instead of keeping its previous
    // text.
    text.clear();
}

std::string WorkerStateText(WorkerState state, std::int32_t detail) {
    std::string text;
    WorkerStateText(state, detail, text);
    return text;
}
