/*
 * Turns a job's counters into the short texts of the progress display. The small formatters for
 * counts, durations, bytes and rates are the pieces from which FiguresLine and ResultLine build
 * their lines, while MoreWorkersLine tallies by activity the workers beyond the first ROWS. These
 * functions keep no state between calls. CRateWindow does: it is fed samples of the done count and
 * returns a rate in the form FiguresLine takes, where a negative value means not known yet.
 */
#include "app/ProgressText.h"

#include <QFontMetrics>
#include <QStringList>
#include <cmath>

QString GroupThousands(std::int64_t value) {
    const bool negative = value < 0;
    // The sign is taken off first, so -123 cannot become "-,123".
    QString digits =
        QString::number(negative ? -static_cast<long long>(value) : static_cast<long long>(value));
    // Working from the right keeps the earlier positions valid: 1234567 gets commas at 4 and then
    // at 1. Three digits or fewer get none.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3) {
        digits.insert(i, QLatin1Char(','));
    }
    return negative ? QLatin1Char('-') + digits : digits;
}

QString FormatDuration(std::int64_t seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    const std::int64_t hours = seconds / 3600;
    // 3723 seconds are 62 minutes, which leaves 2 after the full hour: "1:02:03".
    const std::int64_t minutes = seconds / 60 % 60;
    const QString secs = QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (hours > 0) {
        return QStringLiteral("%1:%2:%3")
            .arg(hours)
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(secs);
    }
    return QStringLiteral("%1:%2").arg(minutes).arg(secs);
}

QString FormatBytes(std::int64_t bytes) {
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit, so larger amounts stay in TiB with a growing number. 1536 bytes
    // never enter the loop and read "1.5 KiB".
    while (value >= 1024.0 && unit + 1 < std::size(UNITS)) {
        value /= 1024.0;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(UNITS[unit]));
}

namespace {

QString Rate(double tilesPerSecond) {
    if (tilesPerSecond < 0) {
        return QStringLiteral("? tiles/s");
    }
    // Whole tiles once there are a few a second; slow servers get a decimal.
    const int decimals = tilesPerSecond >= 10 ? 0 : 1;
    QString number = tilesPerSecond >= 1000
                         ? GroupThousands(static_cast<std::int64_t>(std::llround(tilesPerSecond)))
                         : QString::number(tilesPerSecond, 'f', decimals);
    return number + QStringLiteral(" tiles/s");
}

}  // namespace

QString FiguresLine(const ProgressFigures& figures, double tilesPerSecond,
                    std::int64_t elapsedSeconds, bool finished, bool paused) {
    const QString first =
        QStringLiteral("%1 of %2 tiles, %3 failed, %4 missing")
            .arg(GroupThousands(figures.m_nDone), GroupThousands(figures.m_nTotal),
                 GroupThousands(figures.m_nFailed), GroupThousands(figures.m_nMissing));
    // A finished job is not shown as paused, so its rate stays visible.
    paused = paused && !finished;
    QStringList second = {paused ? QStringLiteral("Paused") : Rate(tilesPerSecond),
                          FormatBytes(figures.m_nBytes),
                          FormatDuration(elapsedSeconds) + QStringLiteral(" elapsed")};
    if (!finished && !paused) {
        // Done, failed and missing are counted apart, and each of them is settled. With 1000 in
        // total, 700 done, 10 failed and 40 missing, 250 are left; at 100 a second that is 2.5 s,
        // rounded up to "0:03 left".
        const std::int64_t left =
            figures.m_nTotal - figures.m_nDone - figures.m_nFailed - figures.m_nMissing;
        // A rate of 0 would divide by zero and a negative one is unknown; both give "? left".
        if (tilesPerSecond > 0) {
            second.push_back(
                FormatDuration(static_cast<std::int64_t>(std::ceil(
                    static_cast<double>(std::max<std::int64_t>(left, 0)) / tilesPerSecond))) +
                QStringLiteral(" left"));
        } else {
            second.push_back(QStringLiteral("? left"));
        }
    }
    return first + QLatin1Char('\n') + second.join(QStringLiteral(", "));
}

QString MoreWorkersLine(const std::array<WorkerActivity, CProgressDisplay::MAX_ROWS>& activity,
                        int workers) {
    // Keeps the loop below inside the activity array; the number of workers named in the line is
    // capped with it.
    workers = std::min(workers, CProgressDisplay::MAX_ROWS);
    const int more = workers - CProgressDisplay::ROWS;
    if (more <= 0) {
        return {};
    }
    std::array<int, ACTIVITY_COUNT> counts{};
    for (int i = CProgressDisplay::ROWS; i < workers; ++i) {
        // The activity is the index, so its value has to stay below ACTIVITY_COUNT.
        ++counts[activity[static_cast<std::size_t>(i)]];
    }
    // In the order a worker goes through them.
    static const struct {
        WorkerActivity m_nActivity;
        const char* m_szName;
    } NAMES[] = {
        {ACTIVITY_DOWNLOADING, "downloading"}, {ACTIVITY_WAITING, "waiting"},
        {ACTIVITY_CONNECTING, "connecting"},   {ACTIVITY_IDLE, "starting"},
        {ACTIVITY_STOPPING, "stopping"},       {ACTIVITY_FINISHED, "finished"},
    };
    QStringList parts;
    for (const auto& name : NAMES) {
        const int count = counts[name.m_nActivity];
        if (count > 0) {
            parts.push_back(QStringLiteral("%1 %2").arg(count).arg(QLatin1String(name.m_szName)));
        }
    }
    return QStringLiteral("%1 more worker%2: %3")
        .arg(more)
        .arg(more == 1 ? QString() : QStringLiteral("s"))
        .arg(parts.join(QStringLiteral(", ")));
}

QString ResultLine(JobEnd end, const ProgressFigures& figures, std::int64_t elapsedSeconds) {
    const QString time = FormatDuration(elapsedSeconds);
    if (end == JOB_END_COMPLETE) {
        return QStringLiteral("Done: %1 tiles in %2").arg(GroupThousands(figures.m_nDone), time);
    }
    return QStringLiteral("%1: %2 of %3 tiles in %4")
        .arg(end == JOB_END_ABORTED ? QStringLiteral("Aborted")
                                    : QStringLiteral("Stopped by an error"),
             GroupThousands(figures.m_nDone), GroupThousands(figures.m_nTotal), time);
}

QString BreakToFit(const QString& text, const QFontMetrics& metrics, int width) {
    const qsizetype colon = text.indexOf(QStringLiteral(": "));
    if (colon < 0 || metrics.horizontalAdvance(text) <= width) {
        return text;
    }
    QString broken = text;
    // Only the space gives way to the line break and the colon stays. Text without ": " comes back
    // unbroken even if it is too wide.
    broken.replace(colon, 2, QStringLiteral(":\n"));
    return broken;
}

void CRateWindow::Reset() {
    // The old samples can stay in the arrays, because Add reads only the last m_nCount entries
    // before m_nNext.
    m_nCount = 0;
    m_nNext = 0;
}

double CRateWindow::Add(double seconds, std::int64_t done) {
    // The arrays form a ring: once all SAMPLES places are filled, a new sample overwrites the
    // oldest.
    m_seconds[m_nNext] = seconds;
    m_done[m_nNext] = done;
    m_nNext = (m_nNext + 1) % SAMPLES;
    m_nCount = std::min(m_nCount + 1, SAMPLES);
    // The oldest sample inside the window, but never the one just added.
    const std::size_t first = (m_nNext + SAMPLES - m_nCount) % SAMPLES;
    std::size_t skip = 0;
    // Samples at 0, 1 ... 7 s skip those at 0 and 1, as 7 and 6 s are over the window; the one at
    // 2 s is exactly 5 s old and stays. If the done count rose from 200 to 700 since then, the
    // rate is 100. When samples lie further apart than the window, the previous one is still used.
    while (skip + 2 < m_nCount && seconds - m_seconds[(first + skip) % SAMPLES] > WINDOW_SECONDS) {
        ++skip;
    }
    const std::size_t oldest = (first + skip) % SAMPLES;
    const double span = seconds - m_seconds[oldest];
    // The first sample is compared with itself and has a span of 0, so this also prevents a
    // division by zero.
    if (span < 0.2) {
        return -1;
    }
    return static_cast<double>(done - m_done[oldest]) / span;
}
