#pragma once
// Workers for --dry-run: each takes its tiles from the dispatcher exactly as a downloading
// worker would, prints the request as a line and reports the tile done without fetching it.

#include <ostream>
#include <string>

#include "engine/WorkerBase.h"

class CDryRunFactory : public CWorkerFactory {
public:
    // `file`: the store's file when the tiles go into one (each line then names the file and
    // the tile's zoom/column/row, rows from the north), else empty.
    CDryRunFactory(std::ostream& out, std::string file) : m_out(out), m_strFile(std::move(file)) {}

    std::unique_ptr<CWorkerBase> CreateWorker(std::function<void()> postFinished) override;

private:
    std::ostream& m_out;
    std::string m_strFile;
};
