#pragma once
// What vesk-cli learns about a running job besides the progress model: bytes received,
// tiles fetched and done, and a one-letter state per worker. Written by the workers' threads
// (lock-free), read by the main thread for the display.

#include <array>
#include <atomic>
#include <cstdint>

// Worker states as shown on the live line.
enum : char {
    WORKER_IDLE = '-',
    WORKER_CONNECTING = 'c',
    WORKER_SENDING = 's',
    WORKER_DOWNLOADING = 'd',
    WORKER_STOPPING = 'x',
    WORKER_DONE = '.',
    WORKER_ERROR = 'E',
    WORKER_ABORTED = 'A',
};

struct JobCounters {
    static constexpr int MAX_WORKERS = 32;

    JobCounters() {
        for (auto& state : m_states) {
            state.store(WORKER_IDLE, std::memory_order_relaxed);
        }
    }

    std::atomic<std::uint64_t> m_nBytes{0};
    std::atomic<std::int64_t> m_nFetched{0};  // tiles that were downloaded
    std::atomic<std::int64_t> m_nDone{0};     // tiles done, skipped ones included
    std::array<std::atomic<char>, MAX_WORKERS> m_states;
};
