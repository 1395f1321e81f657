#pragma once
// A worker thread whose whole run is a script, for driving the dispatcher without a network:
// it runs the script, then ends as a real worker does (finished, end posted, thread done).

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "engine/WorkerBase.h"
#include "engine/WorkerHost.h"

namespace vesktest {

class CScriptedWorker : public CWorkerBase {
public:
    using Script = std::function<void(CScriptedWorker&)>;

    CScriptedWorker(std::function<void()> postFinished, Script script)
        : m_postFinished(std::move(postFinished)), m_script(std::move(script)) {}
    ~CScriptedWorker() override { WaitForThread(); }

    void SetHost(CWorkerHost* host) override { m_pHost = host; }
    void SetJob(CTileJob* job) override { m_pJob = job; }
    CTileJob* GetJob() const override { return m_pJob; }
    void Start() override {
        m_bRunning = true;
        m_thread = std::thread([this] {
            m_script(*this);
            m_bFinished = true;
            m_postFinished();
            m_bRunning = false;
        });
    }
    bool IsFinished() const override { return m_bFinished; }
    bool IsThreadRunning() const override { return m_bRunning; }
    void WaitForThread() override {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    void RequestStop() override { m_bStop = true; }

    bool StopRequested() const { return m_bStop; }
    CWorkerHost& Host() { return *m_pHost; }
    CTileJob& Job() { return *m_pJob; }

private:
    std::function<void()> m_postFinished;
    Script m_script;
    CWorkerHost* m_pHost = nullptr;
    CTileJob* m_pJob = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bFinished{false};
    std::atomic<bool> m_bStop{false};
};

// Every worker it makes runs the same script.
class CScriptedFactory : public CWorkerFactory {
public:
    explicit CScriptedFactory(CScriptedWorker::Script script) : m_script(std::move(script)) {}
    std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) override {
        return std::make_unique<CScriptedWorker>(std::move(postFinished), m_script);
    }

private:
    CScriptedWorker::Script m_script;
};

}  // namespace vesktest
