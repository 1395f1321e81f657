/*
 * Draws a job's progress, either as one terminal line redrawn in place or as separate lines of
 * plain text. Tick drops calls that come too soon, lets Estimate work out the rate and the
 * remaining time from recent samples, and hands the figures to LiveLine or PlainLine. Between
 * calls the display keeps those samples, the time of the last drawing and whether a live line is
 * on the screen. Clear has to run before other text goes to the same terminal, or that text lands
 * on the live line.
 */
#include "cli/TerminalDisplay.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// The same letters as in cli/JobCounters.h; a change here has to be made there too, or one state
// gets two letters.
enum : char {
    WORKER_IDLE = '-',
    WORKER_CONNECTING = 'c',
    WORKER_SENDING = 's',
    WORKER_DOWNLOADING = 'd',
    WORKER_STOPPING = 'x',
    WORKER_DONE = '.',
    WORKER_ERROR = 'E',
    WORKER_ABORTED = 'A',
};

// These three are in seconds, measured on the job's own clock in m_dSeconds.
constexpr double LIVE_INTERVAL = 0.2;
constexpr double PLAIN_INTERVAL = 3.0;
constexpr double RATE_WINDOW = 5.0;

const char* const BOLD = "\x1b[1m";
const char* const RESET = "\x1b[0m";

const char* ColourOf(char state) {
    switch (state) {
        case WORKER_DOWNLOADING:
            return "\x1b[32m";
        case WORKER_SENDING:
        case WORKER_CONNECTING:
            return "\x1b[33m";
        case WORKER_ERROR:
            return "\x1b[31m";
        case WORKER_ABORTED:
        case WORKER_STOPPING:
            return "\x1b[35m";
        default:
            return "\x1b[2m";
    }
}

std::string Percent(const JobFigures& f) {
    // Rounded down, so 999 of 1000 tiles show 99% and 100% has to wait for the last one; a job
    // without tiles shows 0%.
    const long long pct = f.m_nTotal > 0 ? 100LL * f.m_nDone / f.m_nTotal : 0;
    return std::to_string(pct) + "%";
}

std::string Rate(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, rate >= 100 || rate == 0 ? "%.0f tiles/s" : "%.1f tiles/s",
                  rate);
    return text;
}

// One part of the live line: its text without and with colours, and when to drop it.
struct Segment {
    std::string m_strPlain;
    std::string m_strColour;
    int m_nDropOrder;  // higher goes first when the line is too wide; 0 never
};

}  // namespace

char WorkerLetter(WorkerState state) {
    switch (state) {
        case WorkerState::Idle:
            return WORKER_IDLE;
        case WorkerState::Connecting:
            return WORKER_CONNECTING;
        case WorkerState::Sending:
            return WORKER_SENDING;
        case WorkerState::Downloading:
            return WORKER_DOWNLOADING;
        case WorkerState::WaitingServer:
        case WorkerState::WaitingSlot:
        case WorkerState::Paused:
            // These states have no letter. The '\0' returned for them is a value that
            // CHostTap::SetState ignores, leaving the stored letter as it is.
            break;
        case WorkerState::Stopping:
            return WORKER_STOPPING;
        case WorkerState::Done:
            return WORKER_DONE;
        case WorkerState::Error:
            return WORKER_ERROR;
        case WorkerState::Aborted:
            return WORKER_ABORTED;
    }
    return '\0';
}

CTerminalDisplay::CTerminalDisplay(std::ostream& out, Mode mode, bool bColor)
    : m_out(out), m_mode(mode), m_bColor(bColor) {}

std::string CTerminalDisplay::FormatBytes(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    // 1536 bytes come out as 1.5 KiB. TiB is the last unit, so larger values just get a longer
    // number.
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
    return text;
}

std::string CTerminalDisplay::FormatDuration(double seconds) {
    // Written as a negation so that NaN is caught along with negative values.
    if (!(seconds >= 0)) {
        return "--:--";
    }
    // Rounded before it is split, so 59.7 seconds become 1:00 and not 0:60.
    const long long total = std::llround(seconds);
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    }
    return text;
}

std::string CTerminalDisplay::LiveLine(const JobFigures& f, int width, bool bColor) {
    std::vector<Segment> segments;
    const std::string count = std::to_string(f.m_nDone) + "/" + std::to_string(f.m_nTotal);
    segments.push_back({count, count, 0});
    const std::string pct = Percent(f);
    segments.push_back({pct, BOLD + pct + RESET, 1});
    segments.push_back({Rate(f.m_dRate), Rate(f.m_dRate), 3});
    segments.push_back({FormatBytes(f.m_nBytes), FormatBytes(f.m_nBytes), 5});
    const std::string elapsed = FormatDuration(f.m_dSeconds) + " elapsed";
    segments.push_back({elapsed, elapsed, 6});
    const std::string left =
        (f.m_dRemaining >= 0 ? FormatDuration(f.m_dRemaining) : std::string("--:--")) + " left";
    segments.push_back({left, left, 2});
    if (!f.m_strWorkers.empty()) {
        std::string colour = "[";
        char last = '\0';
        for (const char state : f.m_strWorkers) {
            // A colour code is written only where the state changes, so "ddds" needs two.
            if (state != last) {
                colour += ColourOf(state);
                last = state;
            }
            colour += state;
        }
        colour += RESET;
        colour += "]";
        segments.push_back({"[" + f.m_strWorkers + "]", colour, 4});
    }

    // Drop the least useful parts until the line fits; the last column stays free so that
    // the terminal does not wrap.
    const std::size_t limit = width > 1 ? static_cast<std::size_t>(width - 1) : 0;
    auto plainLength = [&]() {
        std::size_t length = 0;
        for (const Segment& s : segments) {
            // Measured on the plain text, since colour codes take up bytes but no columns; the 2
            // is the gap between parts.
            length += s.m_strPlain.size() + (length > 0 ? 2 : 0);
        }
        return length;
    };
    // Example: "120/400  30%  12.3 tiles/s  1.5 MiB  0:10 elapsed  0:23 left  [ddds]" takes 68
    // columns. At width 60 the limit is 59, so the elapsed time goes first, and the 54 columns
    // left fit. Narrower lines then lose bytes, workers, rate, remaining time and percentage, in
    // that order.
    while (plainLength() > limit && segments.size() > 1) {
        auto worst = segments.begin();
        for (auto it = segments.begin(); it != segments.end(); ++it) {
            if (it->m_nDropOrder > worst->m_nDropOrder) {
                worst = it;
            }
        }
        if (worst->m_nDropOrder == 0) {
            break;
        }
        segments.erase(worst);
    }
    std::string line;
    for (const Segment& s : segments) {
        if (!line.empty()) {
            line += "  ";
        }
        line += bColor ? s.m_strColour : s.m_strPlain;
    }
    if (plainLength() > limit) {
        // Only the count is left and even that is too wide: cut it (it has no colours).
        line = segments.front().m_strPlain.substr(0, limit);
    }
    return line;
}

std::string CTerminalDisplay::PlainLine(const JobFigures& f) {
    std::string line = "progress: " + std::to_string(f.m_nDone) + "/" + std::to_string(f.m_nTotal) +
                       " tiles (" + Percent(f) + "), " + Rate(f.m_dRate) + ", " +
                       FormatBytes(f.m_nBytes) + ", " + FormatDuration(f.m_dSeconds) + " elapsed";
    if (f.m_dRemaining >= 0) {
        line += ", " + FormatDuration(f.m_dRemaining) + " left";
    }
    return line;
}

// Takes the rate from the oldest sample kept to the present one. With 100 tiles at 10 s and 160 at
// 15 s that is 60 / 5 = 12 tiles/s, and of 400 tiles the other 240 need 20 s more.
void CTerminalDisplay::Estimate(JobFigures& f) {
    m_history.emplace_back(f.m_dSeconds, f.m_nDone);
    // Two samples stay even when the older one has left the window, so that a long gap between
    // drawings still yields a rate.
    while (m_history.size() > 2 && m_history.front().first < f.m_dSeconds - RATE_WINDOW) {
        m_history.pop_front();
    }
    const double span = f.m_dSeconds - m_history.front().first;
    const std::int64_t tiles = f.m_nDone - m_history.front().second;
    if (span > 0.05) {
        f.m_dRate = tiles / span;
    } else if (f.m_dSeconds > 0) {
        // The first call has only the sample just added and thus a span of 0, so the average since
        // the start stands in.
        f.m_dRate = f.m_nDone / f.m_dSeconds;
    }
    // -1 means unknown: LiveLine then shows --:-- and PlainLine leaves the part out.
    f.m_dRemaining = f.m_dRate > 0 ? (f.m_nTotal - f.m_nDone) / f.m_dRate : -1;
}

void CTerminalDisplay::Tick(JobFigures figures, int width, bool bForce) {
    if (m_mode == Mode::SILENT) {
        return;
    }
    const double interval = m_mode == Mode::LIVE ? LIVE_INTERVAL : PLAIN_INTERVAL;
    // bForce lifts the interval but not SILENT, which has already returned.
    if (!bForce && figures.m_dSeconds - m_dLastDraw < interval) {
        return;
    }
    m_dLastDraw = figures.m_dSeconds;
    Estimate(figures);
    if (m_mode == Mode::LIVE) {
        // The carriage return goes back to the first column and the erase code after the text
        // removes what a longer line left behind. Without a newline the flush is what makes the
        // text appear.
        m_out << '\r' << LiveLine(figures, width, m_bColor) << "\x1b[K" << std::flush;
        m_bLineShown = true;
    } else {
        m_out << PlainLine(figures) << '\n' << std::flush;
    }
}

void CTerminalDisplay::Clear() {
    // Set by live drawing alone, so in the other modes no control codes reach the output.
    if (m_bLineShown) {
        m_out << "\r\x1b[K" << std::flush;
        m_bLineShown = false;
    }
}
