#pragma once
// The texts of the progress group that sum up a job: the figures line, the line for the
// workers without a row, and the line that says how a job ended.

#include <QString>
#include <array>
#include <cstdint>

#include "engine/ProgressDisplay.h"

// 12345 as "12,345".
QString GroupThousands(std::int64_t value);
// Seconds as "0:07", "2:31" or "1:02:03".
QString FormatDuration(std::int64_t seconds);
// Bytes as "512 B", "4.1 KiB", "12.0 MiB", "3.2 GiB".
QString FormatBytes(std::int64_t bytes);

// Two lines: "1,234 of 16,384 tiles, 2 failed, 0 missing" and
// "512 tiles/s, 4.1 MiB, 0:12 elapsed, 0:30 left". A rate below 0 is not known yet; with
// `finished` the second line gives the job's mean rate and no time left; while `paused` it
// says so in place of the rate and the time left.
QString FiguresLine(const ProgressFigures& figures, double tilesPerSecond,
                    std::int64_t elapsedSeconds, bool finished, bool paused = false);

// "27 more workers: 20 downloading, 7 waiting" for the workers from the sixth on of a job
// with `workers` workers; empty when every worker has a row.
QString MoreWorkersLine(const std::array<WorkerActivity, CProgressDisplay::MAX_ROWS>& activity,
                        int workers);

// A line that is wider than `width` breaks after its first ": ".
class QFontMetrics;
QString BreakToFit(const QString& text, const QFontMetrics& metrics, int width);

// How a job ended.
enum JobEnd { JOB_END_COMPLETE, JOB_END_ABORTED, JOB_END_ERROR };
// "Done: 12,345 tiles in 2:31" (the figures line above it says how many failed or were
// missing), "Aborted: 123 of 1,000 tiles in 0:05", "Stopped by an error: 12 of 1,000 tiles in
// 0:01".
QString ResultLine(JobEnd end, const ProgressFigures& figures, std::int64_t elapsedSeconds);

// Tiles per second over a sliding window of samples of the done count.
class CRateWindow {
public:
    void Reset();
    // A sample at `seconds` since the start; returns the rate over the last few seconds, or
    // -1 while there is too little to tell.
    double Add(double seconds, std::int64_t done);

private:
    static constexpr std::size_t SAMPLES = 24;
    static constexpr double WINDOW_SECONDS = 5.0;
    std::array<double, SAMPLES> m_seconds{};
    std::array<std::int64_t, SAMPLES> m_done{};
    std::size_t m_nCount = 0;
    std::size_t m_nNext = 0;
};
