#include "cli/TapWorkerFactory.h"

#include <optional>

#include "cli/HostTap.h"
#include "engine/TileJob.h"

namespace {

// Forwards everything to the wrapped worker; only the host it is given is put behind a tap.
class CTapWorker : public CWorkerBase {
public:
    CTapWorker(std::unique_ptr<CWorkerBase> inner, JobCounters& counters)
        : m_pInner(std::move(inner)), m_counters(counters) {}

    void SetHost(CWorkerHost* host) override {
        m_pHost = host;
        Connect();
    }
    void SetJob(CTileJob* job) override {
        m_pInner->SetJob(job);
        Connect();
    }
    CTileJob* GetJob() const override { return m_pInner->GetJob(); }
    void Start() override { m_pInner->Start(); }
    bool IsFinished() const override { return m_pInner->IsFinished(); }
    bool IsThreadRunning() const override { return m_pInner->IsThreadRunning(); }
    void WaitForThread() override { m_pInner->WaitForThread(); }
    void RequestStop() override { m_pInner->RequestStop(); }

private:
    // The tap needs the worker's number, which comes with the job; host and job may be set
    // in either order, both before Start.
    void Connect() {
        if (m_pHost == nullptr) {
            m_pInner->SetHost(nullptr);
            return;
        }
        const CTileJob* job = m_pInner->GetJob();
        m_tap.emplace(*m_pHost, m_counters, job != nullptr ? job->m_nWorker : -1);
        m_pInner->SetHost(&*m_tap);
    }

    std::unique_ptr<CWorkerBase> m_pInner;
    JobCounters& m_counters;
    CWorkerHost* m_pHost = nullptr;
    std::optional<CHostTap> m_tap;
};

}  // namespace

CTapWorkerFactory::CTapWorkerFactory(CWorkerFactory& inner, JobCounters& counters)
    : m_inner(inner), m_counters(counters) {}

std::unique_ptr<CWorkerBase> CTapWorkerFactory::CreateWorker(std::function<void()> postFinished) {
    return std::make_unique<CTapWorker>(m_inner.CreateWorker(std::move(postFinished)), m_counters);
}
