/*
 * Passes items from many producers to one consumer and lets the producers learn when their tiles
 * are durable. Push adds an item under the mutex, Take hands over the whole backlog at once, Done
 * gives back its bytes, and Committed settles the tickets up to a number. Waiting producers sit in
 * lists of signals that are set with the mutex released, whereas the consumer waits on a condition
 * variable. Close lets the backlog drain; Fail wakes the waiters and reports the unsettled tracked
 * tiles as lost.
 */
#include "output/MbtilesQueue.h"

#include <utility>

namespace {

// Buffers kept for reuse: a few per worker, none that a rare huge tile made large.
constexpr std::size_t MAX_BUFFERS = 128;
// 1 MiB, so the idle buffers hold at most 128 MiB together.
constexpr std::size_t MAX_BUFFER_CAPACITY = 1 << 20;

}  // namespace

// Each turn uses a new signal on the stack. It is listed before the mutex is released, so a change
// made in between still finds it, and WakeLocked takes it off the list before setting it, so the
// list keeps no pointer to a signal that is gone.
template <typename Ready>
void CMbtilesQueue::WaitLocked(std::vector<CSignal*>& waiters, std::unique_lock<std::mutex>& lock,
                               Ready ready) {
    while (!ready()) {
        CSignal signal;
        signal.Arm();
        waiters.push_back(&signal);
        lock.unlock();
        signal.Wait();
        lock.lock();
    }
}

bool CMbtilesQueue::Push(MbtilesQueueItem& item, std::string& error) {
    const std::size_t size = item.m_strBody.size();
    std::unique_lock<std::mutex> lock(m_mutex);
    // With a capacity of 100 and 60 held, a body of 50 waits until 50 or less is held. The test
    // for 0 admits a body of 150, which could otherwise never pass.
    WaitLocked(m_roomWaiters, lock, [&] {
        return m_bFailed || m_bClosed || m_nBytes == 0 || m_nBytes + size <= m_nCapacity;
    });
    if (m_bFailed || m_bClosed) {
        error = m_bFailed ? m_strFailure : "The MBTiles file is closed";
        return false;
    }
    m_nBytes += size;
    // Numbered and queued under one hold of the mutex, so `m_items` and `m_pending` are both in
    // ticket order.
    item.m_nTicket = m_nNextTicket++;
    if (m_pSink != nullptr && item.m_bTracked) {
        m_pending.emplace_back(item.m_nTicket, item.m_nToken);
    }
    m_items.push_back(std::move(item));
    // Only a waiting writer needs the wake-up; a busy one takes the item with the others.
    const bool wake = m_bWriterWaiting;
    lock.unlock();
    if (wake) {
        m_itemsReady.notify_one();
    }
    return true;
}

bool CMbtilesQueue::WaitCommitted(std::uint64_t ticket, std::string& error) {
    std::unique_lock<std::mutex> lock(m_mutex);
    WaitLocked(m_commitWaiters, lock, [&] { return m_nCommitted >= ticket || m_bFailed; });
    // Looked at before the failure: a tile committed before the writer failed is in the file and
    // counts.
    if (m_nCommitted >= ticket) {
        return true;
    }
    error = m_strFailure;
    return false;
}

// The mutex is free while the signals are set, so a caller must expect other state to have changed
// on return.
void CMbtilesQueue::WakeLocked(std::vector<CSignal*>& waiters, std::unique_lock<std::mutex>& lock) {
    if (waiters.empty()) {
        return;
    }
    // Each waiter is set once and outside the lock; a set waiter may be gone at once.
    std::vector<CSignal*> woken;
    woken.swap(waiters);
    lock.unlock();
    for (CSignal* waiter : woken) {
        waiter->Set();
    }
    lock.lock();
}

// True with no items means that a timed wait ran out, which tells it apart from the end. The swap
// leaves the caller's emptied vector to collect the next items.
bool CMbtilesQueue::TakeLocked(std::vector<MbtilesQueueItem>& items) {
    items.clear();
    items.swap(m_items);
    return !items.empty() || !m_bClosed;
}

bool CMbtilesQueue::Take(std::vector<MbtilesQueueItem>& items, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bWriterWaiting = true;
    m_itemsReady.wait_for(lock, timeout, [&] { return !m_items.empty() || m_bClosed; });
    m_bWriterWaiting = false;
    return TakeLocked(items);
}

bool CMbtilesQueue::Take(std::vector<MbtilesQueueItem>& items) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bWriterWaiting = true;
    m_itemsReady.wait(lock, [&] { return !m_items.empty() || m_bClosed; });
    m_bWriterWaiting = false;
    return TakeLocked(items);
}

void CMbtilesQueue::Done(std::size_t bytes) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Stops at 0: the count is unsigned, and 50 less 70 would wrap round to a huge number.
    m_nBytes -= bytes < m_nBytes ? bytes : m_nBytes;
    WakeLocked(m_roomWaiters, lock);
}

void CMbtilesQueue::Committed(std::uint64_t ticket) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ticket > m_nCommitted) {
        m_nCommitted = ticket;
    }
    WakeLocked(m_commitWaiters, lock);
    ReportLocked(ticket, false, lock);
}

void CMbtilesQueue::ReportLocked(std::uint64_t ticket, bool lost, std::unique_lock<std::mutex>& lock) {
    if (m_pending.empty() || (!lost && m_pending.front().first > ticket)) {
        return;
    }
    // One report at a time (the writer's thread reports commits, a failure reports the rest),
    // so that the sink hears of every tile once and in order.
    m_settled.wait(lock, [&] { return m_nReporting == 0; });
    ++m_nReporting;
    std::vector<std::uint64_t> tokens;
    tokens.swap(m_report);
    tokens.clear();
    while (!m_pending.empty() && (lost || m_pending.front().first <= ticket)) {
        tokens.push_back(m_pending.front().second);
        m_pending.pop_front();
    }
    const std::string failure = m_strFailure;
    // Entries enter `m_pending` only with a sink set, so the early return above also covers a
    // queue without one.
    CCommitSink* sink = m_pSink;
    lock.unlock();
    if (lost) {
        sink->TilesLost(tokens.data(), tokens.size(), failure);
    } else {
        sink->TilesCommitted(tokens.data(), tokens.size());
    }
    lock.lock();
    m_report.swap(tokens);
    --m_nReporting;
    m_settled.notify_all();
}

void CMbtilesQueue::Settle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Entries leave `m_pending` before the sink is called, so an empty list alone does not mean
    // that it has heard of them.
    m_settled.wait(lock, [&] { return m_pending.empty() && m_nReporting == 0; });
}

// Commit waiters are left asleep, as the backlog is still handed out and its commits or a failure
// will wake them.
void CMbtilesQueue::Close() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bClosed = true;
    m_itemsReady.notify_all();
    WakeLocked(m_roomWaiters, lock);
}

void CMbtilesQueue::Fail(const std::string& error) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // A later error does not replace the first, which is the one that waiters and the sink are
    // given.
    if (!m_bFailed) {
        m_bFailed = true;
        m_strFailure = error;
    }
    WakeLocked(m_roomWaiters, lock);
    WakeLocked(m_commitWaiters, lock);
    // Nothing queued from now on reaches the file.
    ReportLocked(0, true, lock);
}

// Tickets start again at 1, so the waiters and items of the last job must be gone by now. The sink
// and the spare buffers stay.
void CMbtilesQueue::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_items.clear();
    m_nBytes = 0;
    m_bClosed = false;
    m_bFailed = false;
    m_strFailure.clear();
    m_nNextTicket = 1;
    m_nCommitted = 0;
    m_pending.clear();
}

std::string CMbtilesQueue::FailureText() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strFailure;
}

std::string CMbtilesQueue::TakeBuffer() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_buffers.empty()) {
        return std::string();
    }
    std::string buffer = std::move(m_buffers.back());
    m_buffers.pop_back();
    return buffer;
}

void CMbtilesQueue::ReturnBuffer(std::string&& buffer) {
    if (buffer.capacity() > MAX_BUFFER_CAPACITY) {
        std::string drop = std::move(buffer);  // freed here, outside the lock
        return;
    }
    buffer.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    // A full pool leaves the emptied buffer with the caller.
    if (m_buffers.size() < MAX_BUFFERS) {
        m_buffers.push_back(std::move(buffer));
    }
}
