#pragma once
// The hand-off between the download workers and the one thread that writes an MBTiles file.
// It holds at most a fixed number of body bytes: a worker whose tile does not fit waits until
// the writer has stored enough (one tile larger than the whole capacity still passes alone).
// Bodies travel by move, and their buffers come back for reuse, so a tile costs no allocation.
// A worker on a fiber waits for room without holding up its thread's other fibers.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Freshness.h"
#include "engine/Signal.h"

struct MbtilesQueueItem {
    std::int32_t m_nZoom = 0;
    std::int64_t m_nColumn = 0;
    std::int64_t m_nTmsRow = 0;
    std::array<char, 32> m_id{};  // TileImageId of the body
    std::string m_strBody;
    // Refreshing: the tile's state goes into the file with it (m_bState); a renewal (m_bRenew)
    // has no body and changes only the state, its validators where it has any.
    bool m_bState = false;
    bool m_bRenew = false;
    TileValidators m_validators;
};

class CMbtilesQueue {
public:
    explicit CMbtilesQueue(std::size_t capacityBytes) : m_nCapacity(capacityBytes) {}

    // Queues the item (its body is moved out), waiting while the queue is full. False, with
    // the writer's error, once the writer has failed or the queue is closed.
    bool Push(MbtilesQueueItem& item, std::string& error);

    // The writer: waits up to `timeout` for items and moves every queued one into `items`
    // (which it clears first). False once the queue is closed and nothing is left.
    bool Take(std::vector<MbtilesQueueItem>& items, std::chrono::milliseconds timeout);
    // Like Take without a time limit.
    bool Take(std::vector<MbtilesQueueItem>& items);
    // The writer has stored taken bodies of `bytes` in all: room for that many again.
    void Done(std::size_t bytes);

    // No more items; Take still hands out what is queued.
    void Close();
    // The writer cannot go on: every Push from now on fails with `error`.
    void Fail(const std::string& error);
    // Reopens a closed or failed queue for the next job.
    void Reset();
    std::string FailureText();

    // An empty buffer, with capacity if one came back; and the way back for a used one.
    std::string TakeBuffer();
    void ReturnBuffer(std::string&& buffer);

private:
    bool TakeLocked(std::vector<MbtilesQueueItem>& items);
    // Wakes every Push that waits for room; each looks again. The lock is held.
    void WakePushersLocked(std::unique_lock<std::mutex>& lock);

    const std::size_t m_nCapacity;
    std::mutex m_mutex;
    std::condition_variable m_itemsReady;
    // The Pushes that wait for room, each on its own signal (one that a fiber can wait on).
    std::vector<CSignal*> m_roomWaiters;
    std::vector<MbtilesQueueItem> m_items;
    std::size_t m_nBytes = 0;  // queued or taken and not yet stored
    bool m_bClosed = false;
    bool m_bFailed = false;
    bool m_bWriterWaiting = false;
    std::string m_strFailure;
    std::vector<std::string> m_buffers;
};
