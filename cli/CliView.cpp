/*
 * Gathers what a job reports until the main thread collects it. Finish notices and worker errors
 * are stored under m_lock, and WaitForFinished sleeps on m_wake until a notice arrives or the time
 * runs out.
 */
#include "cli/CliView.h"

void CCliView::ShowStartError(const std::string& text) {
    m_strStartError = text;
}

void CCliView::ShowWorkerError(const std::string& caption, const std::string& text) {
    // Called with the host lock held: record and return, the main thread prints it.
    std::lock_guard<std::mutex> lock(m_lock);
    m_errors.push_back(Error{caption, text});
    // Counts on while TakeErrors empties the list, so ErrorCount gives the total so far.
    ++m_nErrors;
}

void CCliView::PostWorkerFinished() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_nPendingFinished;
    }
    m_wake.notify_one();
}

void CCliView::SetIdle(bool idle) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_bIdle = idle;
}

void CCliView::ShowJobSummary(int failed, const std::vector<std::string>& firstErrors) {
    // On the main thread, which reaps the job.
    m_nFailedTiles = failed;
    m_failedTexts = firstErrors;
}

int CCliView::WaitForFinished(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_lock);
    // The condition catches a notice posted before the wait began and ignores spurious wakeups.
    m_wake.wait_for(lock, timeout, [this] { return m_nPendingFinished > 0; });
    // Takes several notices at once; 0 means the timeout passed.
    const int taken = m_nPendingFinished;
    m_nPendingFinished = 0;
    return taken;
}

bool CCliView::IsIdle() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_bIdle;
}

std::vector<CCliView::Error> CCliView::TakeErrors() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Error> errors;
    errors.swap(m_errors);
    return errors;
}

int CCliView::ErrorCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nErrors;
}
