#include "net/ConnectionShare.h"

#include <algorithm>

#include "net/FiberLoop.h"

CConnectionShare::~CConnectionShare() {
    if (m_pMulti != nullptr) {
        curl_multi_cleanup(m_pMulti);
    }
}

CURLM* CConnectionShare::Multi() {
    if (m_pMulti == nullptr) {
        m_pMulti = curl_multi_init();
        if (m_pMulti != nullptr) {
            // The connection cap of the job holds: requests wait for the one connection rather
            // than open more, also where the server turns out to speak only HTTP/1.1.
            curl_multi_setopt(m_pMulti, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
            curl_multi_setopt(m_pMulti, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
            curl_multi_setopt(m_pMulti, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L);
            curl_multi_setopt(m_pMulti, CURLMOPT_MAX_CONCURRENT_STREAMS,
                              static_cast<long>(std::max(m_nStreams, 1)));
        }
    }
    return m_pMulti;
}

void CConnectionShare::Run(Lane& lane, CURL* easy, CSharedTransfer& transfer,
                           const char*& multiError) {
    lane.bDone = false;
    lane.pEasy = easy;
    lane.pTransfer = &transfer;
    // A driver parked inside one of libcurl's callbacks (a writer waiting for room) is still
    // in perform; the multi handle takes no new transfer until it is out.
    while (m_bPerforming) {
        CFiberLoop::Sleep(std::chrono::milliseconds(1));
    }
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &lane);
    const CURLMcode added = curl_multi_add_handle(Multi(), easy);
    if (added != CURLM_OK) {
        multiError = curl_multi_strerror(added);
        transfer.OnTransferDone(CURLE_FAILED_INIT);
        return;
    }
    m_lanes.push_back(&lane);
    while (!lane.bDone) {
        if (m_pDriver == nullptr) {
            m_pDriver = &lane;
        }
        if (m_pDriver != &lane) {
            lane.wake.store(0, std::memory_order_relaxed);
            if (!CFiberLoop::Park(lane.wake)) {
                // Off a fiber nobody else can drive this thread's connection.
                m_pDriver = &lane;
            }
            continue;
        }
        long waitMs = 1000;
        Drive(waitMs, multiError);
        if (lane.bDone) {
            break;
        }
        if (!CFiberLoop::WaitOnSockets(m_pMulti, nullptr, static_cast<int>(waitMs))) {
            curl_multi_poll(m_pMulti, nullptr, 0, static_cast<int>(waitMs), nullptr);
        }
    }
    if (m_pDriver == &lane) {
        // The drive passes to a transfer still under way.
        m_pDriver = nullptr;
        if (!m_lanes.empty()) {
            m_pDriver = m_lanes.front();
            m_pDriver->wake.store(1, std::memory_order_seq_cst);
        }
    }
}

void CConnectionShare::Drive(long& waitMs, const char*& multiError) {
    int running = 0;
    m_bPerforming = true;
    const CURLMcode mc = curl_multi_perform(m_pMulti, &running);
    m_bPerforming = false;
    if (mc != CURLM_OK) {
        multiError = curl_multi_strerror(mc);
        while (!m_lanes.empty()) {
            Finish(*m_lanes.front(), CURLE_RECV_ERROR);
        }
        return;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_pMulti, &queued)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        void* lane = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &lane);
        if (lane != nullptr) {
            Finish(*static_cast<Lane*>(lane), message->data.result);
        }
    }
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < m_lanes.size();) {
        Lane& lane = *m_lanes[i];
        if (!lane.pTransfer->StillWithinLimits(now, waitMs)) {
            Finish(lane, CURLE_OK);  // the transfer knows what ended it
            continue;
        }
        ++i;
    }
}

void CConnectionShare::Finish(Lane& lane, CURLcode result) {
    curl_multi_remove_handle(m_pMulti, lane.pEasy);
    m_lanes.erase(std::find(m_lanes.begin(), m_lanes.end(), &lane));
    lane.bDone = true;
    lane.pTransfer->OnTransferDone(result);
    lane.wake.store(1, std::memory_order_seq_cst);
}
