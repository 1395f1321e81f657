#include "net/Worker.h"

#include <string>

#include "engine/TileJob.h"
#include "engine/WorkerHost.h"

CWorker::CWorker(std::function<void()> postFinished) : m_postFinished(std::move(postFinished)) {}

CWorker::~CWorker() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void CWorker::Start() {
    m_bThreadRunning.store(true);
    m_thread = std::thread([this] {
        Run();
        m_bThreadRunning.store(false);  // the thread's very last act
    });
}

bool CWorker::IsThreadRunning() const {
    return m_bThreadRunning.load();
}

void CWorker::WaitForThread() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

int CWorker::OnProgress(std::int32_t done, std::int32_t total) {
    if (m_bStop.load()) {
        return 0;
    }
    m_pHost->SetStatus(*m_pJob, done > 0 ? "Downloading .." : "Sending request ..");
    m_pHost->SetProgress(*m_pJob, done, total);
    return 1;
}

bool CWorker::OnWait(int seconds) {
    if (m_bStop.load()) {
        return false;
    }
    m_pHost->SetStatus(*m_pJob, "Server busy: waiting " + std::to_string(seconds) + " s ..");
    return true;
}

void CWorker::OnWaitForSlot() {
    if (!m_bStop.load()) {
        m_pHost->SetStatus(*m_pJob, "Waiting for a request slot ..");
    }
}

void CWorker::OnTag(const std::string& tag, const std::string& attribute,
                    const std::string& value) {
    m_pHost->OnTag(*m_pJob, tag, attribute, value);
}

int CWorker::Run() {
    if (m_pHost == nullptr) {
        return 0;
    }
    CTileJob& job = *m_pJob;
    m_pHost->SetStatus(job, "Connecting to server ..");
    CDownload download(this);
    download.SetRateLimiter(job.m_pRateLimiter);
    download.SetWaitRetry(job.m_bWaitRetry);
    download.SetCheckTiles(job.m_bCheckTiles);
    bool failed = false;
    std::string error;
    const char* status = "Done.";
    if (download.OpenSession(job.m_strProxy, job.m_nRetries, job.m_nTimeoutConnect,
                             job.m_nTimeoutReceive, job.m_nTimeoutSend) != 0) {
        failed = true;
        error = download.GetErrorText();
        status = "Error.";
    } else {
        for (;;) {
            const int next = m_pHost->NextJob(job);
            if (next == NEXTJOB_NONE) {
                break;
            }
            if (next == NEXTJOB_NOLINK) {
                error = "Can't find suitable link in a page\n" + job.m_request.m_strObject;
                if (m_pHost->TileFailed(job, error)) {
                    continue;
                }
                failed = true;
                status = "Aborted.";
                break;
            }
            const int result = download.Download(job.m_request);
            if (result == 0) {
                m_pHost->JobDone(job);
                continue;
            }
            error = download.GetErrorText();
            if (result == 1 && m_pHost->TileFailed(job, error)) {
                // Recorded; a failure that closed the session opens a new one for the next tile.
                if (download.IsOpen() ||
                    download.OpenSession(job.m_strProxy, job.m_nRetries, job.m_nTimeoutConnect,
                                         job.m_nTimeoutReceive, job.m_nTimeoutSend) == 0) {
                    continue;
                }
                error = download.GetErrorText();
            }
            failed = true;
            status = result == 1 ? "Error." : "Aborted.";
            break;
        }
    }
    download.Close();
    if (failed) {
        m_pHost->ReportError(job, error);
    }
    m_pHost->SetStatus(job, status);
    m_bFinished.store(true);
    if (m_postFinished) {
        m_postFinished();
    }
    return 0;
}
