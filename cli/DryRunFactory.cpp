/*
 * Runs the workers of a dry run, which take tiles from the dispatcher but write each request to a
 * stream instead of sending it. Start launches a thread that loops in Run: NextJob fills the job,
 * its request becomes one line, and JobDone reports it back. Host and job have to be set before
 * Start, since the thread reads both pointers without a lock. After its last tile the worker marks
 * itself finished and posts its end.
 */
#include "cli/DryRunFactory.h"

#include <atomic>
#include <string>
#include <thread>

#include "cli/RequestLine.h"
#include "engine/TileJob.h"
#include "engine/WorkerHost.h"

namespace {

class CDryRunWorker : public CWorkerBase {
public:
    CDryRunWorker(std::ostream& out, const std::string& file, std::function<void()> postFinished)
        : m_out(out), m_strFile(file), m_postFinished(std::move(postFinished)) {}
    ~CDryRunWorker() override {
        // Destroying a std::thread that is still joinable would end the program, so this joins it
        // if WaitForThread has not.
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

    void SetHost(CWorkerHost* host) override { m_pHost = host; }
    void SetJob(CTileJob* job) override { m_pJob = job; }
    CTileJob* GetJob() const override { return m_pJob; }
    void Start() override {
        // Set before the thread exists, so that IsThreadRunning cannot answer false between Start
        // and the first step of Run.
        m_bThreadRunning.store(true);
        m_thread = std::thread([this] { Run(); });
    }
    bool IsFinished() const override { return m_bFinished.load(); }
    bool IsThreadRunning() const override { return m_bThreadRunning.load(); }
    void WaitForThread() override {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    void RequestStop() override { m_bStop.store(true); }

private:
    void Run() {
        if (m_pHost != nullptr && m_pJob != nullptr) {
            // Printed by this thread alone; the caller waits for the end of the job.
            std::string line;
            // A stop is noticed between tiles only: the tile in hand is still printed and
            // reported, and no further one is taken.
            while (!m_bStop.load() && m_pHost->NextJob(*m_pJob) == NEXTJOB_READY) {
                line = FormatRequestLine(m_pJob->m_request, Place());
                line += '\n';
                m_out.write(line.data(), static_cast<std::streamsize>(line.size()));
                m_pHost->JobDone(*m_pJob);
            }
            m_pHost->SetState(*m_pJob, WorkerState::Done);
            // Set before the post, so that whoever it wakes already finds IsFinished true; the
            // thread itself may still be running then.
            m_bFinished.store(true);
            m_postFinished();
        }
        m_bThreadRunning.store(false);
    }

    // A file's tile has no path of its own: the file and its key stand for it.
    std::string Place() const {
        if (m_strFile.empty()) {
            return {};
        }
        const TileKey& key = m_pJob->m_key;
        // File a.db with zoom 5, column 17 and row 11 gives "a.db 5/17/11".
        std::string place = m_strFile;
        place += ' ';
        place += std::to_string(key.m_nZoom);
        place += '/';
        place += std::to_string(key.m_nColumn);
        place += '/';
        place += std::to_string(key.m_nRow);
        return place;
    }

    std::ostream& m_out;
    // Refers to the factory's own string, not a copy, so the factory has to outlive its workers.
    const std::string& m_strFile;
    std::function<void()> m_postFinished;
    CWorkerHost* m_pHost = nullptr;
    CTileJob* m_pJob = nullptr;
    std::atomic<bool> m_bFinished{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bThreadRunning{false};
    std::thread m_thread;
};

}  // namespace

std::unique_ptr<CWorkerBase> CDryRunFactory::CreateWorker(std::function<void()> postFinished) {
    return std::make_unique<CDryRunWorker>(m_out, m_strFile, std::move(postFinished));
}
