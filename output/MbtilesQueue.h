#pragma once
// The hand-off between the download workers and the one thread that writes an MBTiles file.
// It holds at most a fixed number of body bytes: a worker whose tile does not fit waits until
// the writer has stored enough (one tile larger than the whole capacity still passes alone).
// Bodies travel by move, and their buffers come back for reuse, so a tile costs no allocation.
// A worker on a fiber waits for room without holding up its thread's other fibers.
//
// Every item gets a ticket in the order it is queued. The writer stores items in that order and
// says which tickets its commits have made durable, so that a worker can wait until its tile is
// in the file (or learn that the batch which held it failed) before it counts the tile as done.
// With a sink, a worker does not wait: the queue keeps the dispatcher's token of each tile and
// hands the tokens to the sink as the writer commits their batches (or fails).

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/Freshness.h"
#include "engine/Signal.h"
#include "engine/TileStore.h"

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
    std::uint64_t m_nTicket = 0;  // set by Push
    // A fetched tile that the sink is told about (a renewal is counted by its worker).
    bool m_bTracked = false;
    std::uint64_t m_nToken = 0;  // the key's m_nToken
};

class CMbtilesQueue {
public:
    explicit CMbtilesQueue(std::size_t capacityBytes) : m_nCapacity(capacityBytes) {}

    // Queues the item (its body is moved out), waiting while the queue is full, and sets its
    // ticket. False, with the writer's error, once the writer has failed or the queue is
    // closed.
    bool Push(MbtilesQueueItem& item, std::string& error);
    // Waits until the item of `ticket` is committed (true) or the writer has failed before
    // committing it (false, with the writer's error).
    bool WaitCommitted(std::uint64_t ticket, std::string& error);

    // The writer: waits up to `timeout` for items and moves every queued one into `items`
    // (which it clears first). False once the queue is closed and nothing is left.
    bool Take(std::vector<MbtilesQueueItem>& items, std::chrono::milliseconds timeout);
    // Like Take without a time limit.
    bool Take(std::vector<MbtilesQueueItem>& items);
    // The writer has stored taken bodies of `bytes` in all: room for that many again.
    void Done(std::size_t bytes);
    // The writer has committed every item up to `ticket`.
    void Committed(std::uint64_t ticket);

    // No more items; Take still hands out what is queued.
    void Close();
    // The writer cannot go on: every Push from now on fails with `error`.
    void Fail(const std::string& error);
    // Reopens a closed or failed queue for the next job.
    void Reset();
    // Before a job: the sink of its tracked tiles (null: every worker waits for its commit).
    void SetSink(CCommitSink* sink) { m_pSink = sink; }
    bool HasSink() const { return m_pSink != nullptr; }
    // Waits until the sink has been told about every tracked tile queued so far.
    void Settle();
    std::string FailureText();

    // An empty buffer, with capacity if one came back; and the way back for a used one.
    std::string TakeBuffer();
    void ReturnBuffer(std::string&& buffer);

private:
    bool TakeLocked(std::vector<MbtilesQueueItem>& items);
    // Wakes every waiter of `waiters` (room or commit); each looks again. The lock is held.
    static void WakeLocked(std::vector<CSignal*>& waiters, std::unique_lock<std::mutex>& lock);
    // Waits on a signal of `waiters` until `ready`; the lock is held around each look.
    template <typename Ready>
    void WaitLocked(std::vector<CSignal*>& waiters, std::unique_lock<std::mutex>& lock,
                    Ready ready);

    // Hands the tokens of `m_pending` up to `ticket` (every one when `lost`) to the sink, outside
    // the lock.
    void ReportLocked(std::uint64_t ticket, bool lost, std::unique_lock<std::mutex>& lock);

    const std::size_t m_nCapacity;
    CCommitSink* m_pSink = nullptr;
    // The tracked tiles queued and not yet reported: ticket and token, in ticket order.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> m_pending;
    std::vector<std::uint64_t> m_report;  // the tokens being reported
    int m_nReporting = 0;                 // reports under way outside the lock
    std::condition_variable m_settled;
    std::mutex m_mutex;
    std::condition_variable m_itemsReady;
    // The Pushes that wait for room, each on its own signal (one that a fiber can wait on).
    std::vector<CSignal*> m_roomWaiters;
    // The workers that wait for their tile's commit.
    std::vector<CSignal*> m_commitWaiters;
    std::uint64_t m_nNextTicket = 1;
    std::uint64_t m_nCommitted = 0;  // every ticket up to this one is in the file
    std::vector<MbtilesQueueItem> m_items;
    std::size_t m_nBytes = 0;  // queued or taken and not yet stored
    bool m_bClosed = false;
    bool m_bFailed = false;
    bool m_bWriterWaiting = false;
    std::string m_strFailure;
    std::vector<std::string> m_buffers;
};
