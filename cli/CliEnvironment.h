#pragma once
// Everything vesk-cli takes from its surroundings, so that tests run it in-process with
// captured streams, their own interrupt flag and, where they need it, their own workers.

#include <atomic>
#include <functional>
#include <ostream>

class CWorkerFactory;

struct CliEnvironment {
    std::ostream* m_pOut = nullptr;
    std::ostream* m_pErr = nullptr;
    bool m_bOutTerminal = false;  // standard output is a terminal: the live line
    bool m_bOutColor = false;     // ... that takes colours
    bool m_bErrColor = false;     // standard error takes colours
    // The terminal's width in columns, asked again at every redraw; null means 80.
    std::function<int()> m_widthFn;
    // Set (by the SIGINT handler or a test) to stop the job as "Abort" does. May be null.
    std::atomic<bool>* m_pInterrupt = nullptr;
    // The signal that set it (SIGINT, SIGTERM, SIGHUP): the exit status is 128 + its number.
    // Null or 0: SIGINT's 130.
    std::atomic<int>* m_pSignal = nullptr;
    // The workers to download with; null means the network workers.
    CWorkerFactory* m_pFactory = nullptr;
};
