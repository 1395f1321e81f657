#pragma once
// A worker factory that wraps the workers of another factory so that each one talks to the
// dispatcher through its own CHostTap.

#include "cli/JobCounters.h"
#include "engine/WorkerBase.h"

class CTapWorkerFactory : public CWorkerFactory {
public:
    CTapWorkerFactory(CWorkerFactory& inner, JobCounters& counters);

    std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) override;
    void PlanWorkers(int count) override { m_inner.PlanWorkers(count); }

private:
    CWorkerFactory& m_inner;
    JobCounters& m_counters;
};
