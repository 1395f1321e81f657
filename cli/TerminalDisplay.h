#pragma once
// vesk-cli's progress output: a live line redrawn in place on a terminal (fitted to its width,
// coloured where the terminal takes colours), plain lines every few seconds otherwise, and a
// summary at the end.

#include <chrono>
#include <cstdint>
#include <deque>
#include <ostream>
#include <string>

#include "engine/WorkerState.h"

// A worker's letter on the live line: '-' idle, 'c' connecting, 's' sending, 'd' downloading,
// 'x' stopping, '.' done, 'E' error, 'A' aborted. A wait has none ('\0'): the worker keeps
// the letter it had before.
char WorkerLetter(WorkerState state);

struct JobFigures {
    // 64 bits: an area at a deep zoom holds more tiles than a block.
    std::int64_t m_nTotal = 0;
    std::int64_t m_nDone = 0;
    std::int64_t m_nFetched = 0;
    std::uint64_t m_nBytes = 0;
    double m_dSeconds = 0;
    double m_dRate = 0;        // tiles per second, recent
    double m_dRemaining = -1;  // seconds, negative when unknown
    std::string m_strWorkers;  // one letter per worker
};

class CTerminalDisplay {
public:
    enum class Mode { LIVE, PLAIN, SILENT };

    CTerminalDisplay(std::ostream& out, Mode mode, bool bColor);

    // Called often; draws when the last drawing is old enough (5 per second live, one line
    // every few seconds plain). `width` is the terminal's width in columns.
    void Tick(JobFigures figures, int width, bool bForce = false);
    // Removes the live line so that other output starts on a clean line.
    void Clear();

    // Helpers, public for the tests.
    static std::string LiveLine(const JobFigures& figures, int width, bool bColor);
    static std::string PlainLine(const JobFigures& figures);
    static std::string FormatBytes(std::uint64_t bytes);
    static std::string FormatDuration(double seconds);

    // Fills in rate and remaining time from the recent history of done tiles.
    void Estimate(JobFigures& figures);

private:
    std::ostream& m_out;
    Mode m_mode;
    bool m_bColor;
    bool m_bLineShown = false;
    double m_dLastDraw = -1e9;
    std::deque<std::pair<double, std::int64_t>> m_history;  // (seconds, done)
};
