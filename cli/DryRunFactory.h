#pragma once
// Workers for --dry-run: each takes its tiles from the dispatcher exactly as a downloading
// worker would, prints the request as a line and reports the tile done without fetching it.

#include <ostream>

#include "engine/WorkerBase.h"

class CDryRunFactory : public CWorkerFactory {
public:
    explicit CDryRunFactory(std::ostream& out) : m_out(out) {}

    std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) override;

private:
    std::ostream& m_out;
};
