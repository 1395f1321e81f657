#include "net/Worker.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/TileJob.h"
#include "engine/WorkerHost.h"
#include "net/MetatileCut.h"

CWorker::CWorker(std::function<void()> postFinished, DownloadMaker makeDownload,
                 std::shared_ptr<CFiberLoop> loop, std::shared_ptr<CConnectionShare> share)
    : m_postFinished(std::move(postFinished)),
      m_makeDownload(std::move(makeDownload)),
      m_pLoop(std::move(loop)),
      m_pShare(std::move(share)) {}

CWorker::~CWorker() {
    WaitForThread();
}

void CWorker::Start() {
    m_pRunning->store(true);
    const auto body = [this, running = m_pRunning] {
        Run();
        // The very last act on the thread or fiber; nothing of the worker is touched after it.
        running->store(false);
        running->notify_all();
    };
    if (m_pLoop) {
        if (!m_pLoop->Spawn(body)) {
            m_pRunning->store(false);
            throw std::runtime_error("no stack for a worker's fiber");
        }
        return;
    }
    m_thread = std::thread(body);
}

bool CWorker::IsThreadRunning() const {
    return m_pRunning->load();
}

void CWorker::WaitForThread() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // A fiber's end is its flag's fall; its stack belongs to the loop.
    m_pRunning->wait(true);
}

int CNetWorkerFactory::DefaultLoops() {
    const int count = ThreadCountFromEnvironment("VESK_LOOPS", MOST_WORKERS);
    return count >= 0 ? count : AUTOMATIC_LOOPS;
}

CNetWorkerFactory::CNetWorkerFactory(int loops) : m_bAutomatic(loops < 0) {
    // The files are made on the folder store's own threads, so these only talk to servers.
    const int count = m_bAutomatic ? SharedThreadsFor(MOST_WORKERS) : loops;
    for (int i = 0; i < count; ++i) {
        m_loops.push_back(std::make_shared<CFiberLoop>());
    }
    m_nUsed = m_loops.size();
}

void CNetWorkerFactory::PlanWorkers(int count, int connections) {
    m_nNext = 0;
    m_nCreated = 0;
    m_nUsed = m_bAutomatic ? std::min<std::size_t>(SharedThreadsFor(count), m_loops.size())
                           : m_loops.size();
    m_shares.clear();
    if (connections <= 0 || count <= connections) {
        return;
    }
    // Workers that share a connection must share its thread: without loops they get some.
    if (m_nUsed == 0) {
        while (m_loops.size() < static_cast<std::size_t>(SharedThreadsFor(count))) {
            m_loops.push_back(std::make_shared<CFiberLoop>());
        }
        m_nUsed = m_loops.size();
    }
    const int streams = (count + connections - 1) / connections;
    for (int i = 0; i < connections; ++i) {
        m_shares.push_back(std::make_shared<CConnectionShare>(streams));
    }
}

std::unique_ptr<CWorkerBase> CNetWorkerFactory::CreateWorker(std::function<void()> postFinished) {
    std::shared_ptr<CFiberLoop> loop;
    std::shared_ptr<CConnectionShare> share;
    if (!m_shares.empty()) {
        // Worker i talks on connection i % connections, whose workers all run on one loop.
        const std::size_t connection = m_nCreated % m_shares.size();
        share = m_shares[connection];
        loop = m_loops[connection % m_nUsed];
    } else if (m_nUsed > 0) {
        loop = m_loops[m_nNext++ % m_nUsed];
    }
    ++m_nCreated;
    return std::make_unique<CWorker>(std::move(postFinished), CWorker::DownloadMaker{},
                                     std::move(loop), std::move(share));
}

void CWorker::ShowStatusCode(long code) {
    if (code != m_nShownStatusCode) {
        m_nShownStatusCode = code;
        m_pHost->SetStatusCode(*m_pJob, code);
    }
}

int CWorker::OnProgress(std::int32_t done, std::int32_t total) {
    if (m_bStop.load()) {
        return 0;
    }
    m_pHost->SetState(*m_pJob, done > 0 ? WorkerState::Downloading : WorkerState::Sending);
    if (m_pDownload != nullptr) {
        ShowStatusCode(m_pDownload->StatusCode());
    }
    m_pHost->SetProgress(*m_pJob, done, total);
    return 1;
}

bool CWorker::OnWait(int seconds) {
    if (m_bStop.load()) {
        return false;
    }
    m_pHost->SetState(*m_pJob, WorkerState::WaitingServer, seconds);
    return true;
}

void CWorker::OnWaitForSlot() {
    if (!m_bStop.load()) {
        m_pHost->SetState(*m_pJob, WorkerState::WaitingSlot);
    }
}

void CWorker::OnNote(const std::string& text) {
    m_pHost->Note(*m_pJob, text);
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
    m_pHost->SetState(job, WorkerState::Connecting);
    std::unique_ptr<CDownloadBase> made;
    if (m_makeDownload) {
        made = m_makeDownload(*this);
    } else {
        auto own = std::make_unique<CDownload>(this);
        own->SetConnectionShare(m_pShare);
        made = std::move(own);
    }
    CDownloadBase& download = *made;
    m_pDownload = &download;
    download.SetOptions(job.m_net.m_download);
    const SessionOptions& session = job.m_net.m_session;
    const auto openSession = [&] {
        return download.OpenSession(session.m_strProxy, session.m_nRetries,
                                    session.m_nTimeoutConnect, session.m_nTimeoutReceive,
                                    session.m_nTimeoutSend) == 0;
    };
    // One writer for all of this worker's tiles, so that no tile costs an allocation.
    std::unique_ptr<CTileWriter> writer(job.m_pStore != nullptr ? job.m_pStore->NewWriter()
                                                                : nullptr);
    // A metatile job's answers are cut in memory; their tiles go to the store's writer.
    const bool metatiles = job.m_nMetaTiles > 0;
    CMemoryWriter answer;
    download.SetTileWriter(metatiles ? static_cast<CTileWriter*>(&answer) : writer.get());
    bool failed = false;
    std::string error;
    WorkerState end = WorkerState::Done;
    if (!writer) {
        // The dispatcher gives every job its store; without one no tile could be kept.
        failed = true;
        error = "Error opening session\n - the job has no tile store";
        end = WorkerState::Error;
    } else if (!openSession()) {
        failed = true;
        error = download.GetErrorText();
        end = WorkerState::Error;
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
                end = WorkerState::Aborted;
                break;
            }
            DownloadResult result = download.Download(job.m_request, job.m_key);
            // The last answer's status, also where no progress followed its head.
            ShowStatusCode(download.StatusCode());
            std::string cutError;
            if (metatiles && result == DownloadResult::Done) {
                if (!StoreMetatile(job, answer.Body(), *writer, m_pLoop != nullptr, cutError)) {
                    result = DownloadResult::Failed;
                }
                answer.Trim();
            }
            // A metatile job's host takes these for every tile of the metatile.
            if (result == DownloadResult::Done) {
                m_pHost->JobDone(job);
                continue;
            }
            if (result == DownloadResult::Missing) {
                m_pHost->TileMissing(job);
                continue;
            }
            if (result == DownloadResult::Unchanged) {
                m_pHost->TileUnchanged(job);
                continue;
            }
            error = cutError.empty() ? download.GetErrorText() : cutError;
            if (result == DownloadResult::Failed && m_pHost->TileFailed(job, error)) {
                // Recorded; a failure that closed the session opens a new one for the next tile.
                if (download.IsOpen() || openSession()) {
                    continue;
                }
                error = download.GetErrorText();
            }
            failed = true;
            end = result == DownloadResult::Failed ? WorkerState::Error : WorkerState::Aborted;
            break;
        }
    }
    download.Close();
    m_pDownload = nullptr;
    if (failed) {
        m_pHost->ReportError(job, error);
    }
    m_pHost->SetState(job, end);
    m_bFinished.store(true);
    if (m_postFinished) {
        m_postFinished();
    }
    return 0;
}
