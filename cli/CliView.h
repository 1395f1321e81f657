#pragma once
// vesk-cli's side of the dispatcher: turns the workers' end messages into a signal for the
// main thread and keeps the one error report of a job instead of showing a box.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "engine/TileDispatcher.h"

class CCliView : public CDispatcherView {
public:
    void ShowStartError(const std::string& text) override;
    void ShowWorkerError(const std::string& caption, const std::string& text) override;
    void PostWorkerFinished() override;
    void SetIdle(bool idle) override;
    void ShowJobSummary(int failed, const std::vector<std::string>& firstErrors) override;

    // Waits until a worker has posted its end or the time-out has passed; returns the number
    // of end messages taken.
    int WaitForFinished(std::chrono::milliseconds timeout);
    bool IsIdle() const;

    struct Error {
        std::string m_strCaption;
        std::string m_strText;
    };
    // Takes the error reports that arrived since the last call.
    std::vector<Error> TakeErrors();
    int ErrorCount() const;

    std::string m_strStartError;
    // The summary of a job that went on after failed tiles (main thread, once idle).
    int m_nFailedTiles = 0;
    std::vector<std::string> m_failedTexts;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    int m_nPendingFinished = 0;
    bool m_bIdle = true;
    std::vector<Error> m_errors;
    int m_nErrors = 0;
};
