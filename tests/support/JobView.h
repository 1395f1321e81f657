#pragma once
// A front end for whole jobs in tests: records what the dispatcher asks of it and takes the
// workers' end messages on the test's thread, as a front end would.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/TileDispatcher.h"

namespace vesktest {

// Records what a job asks of its front end; the end messages are taken on the test's thread.
class CJobView : public CDispatcherView {
public:
    void ShowStartError(const std::string& text) override { m_startErrors.push_back(text); }
    void ShowWorkerError(const std::string& caption, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_workerErrors.push_back(caption + ": " + text);
    }
    void PostWorkerFinished() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nPosts;
        m_cv.notify_all();
    }
    void SetIdle(bool) override {}
    void ShowJobSummary(int failed, const std::vector<std::string>& firstErrors) override {
        m_nSummaryFailed = failed;
        m_summaryTexts = firstErrors;
    }

    // Plays the front end until the job is idle; false when it does not end in time.
    bool RunToEnd(CTileDispatcher& dispatcher) {
        while (!dispatcher.IsIdle()) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_nPosts > 0; })) {
                return false;
            }
            --m_nPosts;
            lock.unlock();
            dispatcher.OnWorkerFinished();
        }
        return true;
    }

    std::vector<std::string> m_startErrors;
    std::vector<std::string> m_workerErrors;
    // The summary of a job that went on after failed tiles; -1 when none was shown.
    int m_nSummaryFailed = -1;
    std::vector<std::string> m_summaryTexts;

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nPosts = 0;
};

}  // namespace vesktest
