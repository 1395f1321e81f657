/*
 * Turns the text of an age or a date into a cut-off in Unix seconds, writes Unix seconds as an
 * HTTP date, and tests whether a stored validator may go into a header. ParseOlderThan tries the
 * bare "0", then a date through ParseDate, then a count with a unit, and reports an error only
 * when all three fail. Dates are computed in UTC by integer arithmetic, without the C library's
 * time zone functions. No state is kept between calls.
 */
#include "engine/Freshness.h"

#include <cctype>
#include <cstdio>
#include <limits>

namespace {

constexpr std::size_t MOST_VALIDATOR_BYTES = 512;

// Digits from `pos`, exactly `count` of them; advances `pos`.
bool Digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    if (pos + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
    // Years are counted from March, so a leap day is the last day of its year: 1970-01-01 becomes
    // month 10 of 1969, with era 4, yoe 369, doy 306 and doe 135080, and the sum comes to 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int DaysInMonth(int year, int month) {
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

bool ParseDate(std::string_view text, std::int64_t& time) {
    std::size_t pos = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    // The order matters: each length test guards the read after it, and the month is known to be 1
    // to 12 before DaysInMonth uses it as an index.
    if (!Digits(text, pos, 4, year) || pos >= text.size() || text[pos++] != '-' ||
        !Digits(text, pos, 2, month) || pos >= text.size() || text[pos++] != '-' ||
        !Digits(text, pos, 2, day) || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month)) {
        return false;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
        ++pos;
        if (!Digits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' ||
            !Digits(text, pos, 2, minute)) {
            return false;
        }
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!Digits(text, pos, 2, second)) {
                return false;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) {
            return false;
        }
    }
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    }
    // Leftover text refuses the whole date, so "2026-01-31x" fails.
    if (pos != text.size()) {
        return false;
    }
    time = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

}  // namespace

bool ParseOlderThan(std::string_view text, std::time_t now, std::int64_t& cutoff,
                    std::string& error) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    if (text == "0") {
        cutoff = EVERY_TILE;
        return true;
    }
    std::int64_t date = 0;
    // A count such as "2026d" fails here at the missing dash and is read as an age below. `cutoff`
    // is untouched until a form has matched.
    if (ParseDate(text, date)) {
        cutoff = date;
        return true;
    }
    // A count and its unit.
    std::size_t digits = 0;
    std::int64_t count = 0;
    // Nine digits at most keep count * unit far inside 64 bits; a tenth digit fails the length
    // test below.
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 9) {
        count = count * 10 + (text[digits] - '0');
        ++digits;
    }
    std::int64_t unit = 0;
    if (digits > 0 && digits + 1 == text.size()) {
        switch (text.back()) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 86400;
                break;
            case 'w':
                unit = 7 * 86400;
                break;
            default:
                break;
        }
    }
    if (unit == 0) {
        error = "Olderthan: \"" + std::string(text.substr(0, 60)) +
                "\" is not an age such as 30d, 12h, 45m or 0, nor a date such as 2026-01-31";
        return false;
    }
    // "0d" gives `now` itself, unlike the bare "0".
    cutoff = static_cast<std::int64_t>(now) - count * unit;
    return true;
}

std::string HttpDate(std::int64_t time) {
    static const char* const DAYS[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Rounds down before 1970 too: -1 gives day -1 and second 86399, which is 23:59:59.
    std::int64_t days = time >= 0 ? time / 86400 : (time - 86399) / 86400;
    const std::int64_t seconds = time - days * 86400;
    // Day 0 was a Thursday, hence the table's order; the added 7 keeps earlier days from giving a
    // negative index.
    const int weekday = static_cast<int>(((days % 7) + 7) % 7);
    // civil_from_days
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    // The corrections take out the leap days, so the era's last day, 146096, gives year 399 and
    // not 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // `mp` counts months from March as 0, so 10 and 11 are January and February of the next
    // calendar year.
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year += month <= 2 ? 1 : 0;
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04lld %02d:%02d:%02d GMT", DAYS[weekday], day,
                  MONTHS[month - 1], static_cast<long long>(year),
                  static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60));
    return text;
}

bool IsHeaderSafe(std::string_view value) {
    if (value.empty() || value.size() > MOST_VALIDATOR_BYTES) {
        return false;
    }
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // As unsigned, bytes from 0x80 up fall under the second test; a tab is refused as well.
        if (u < 0x20 || u >= 0x7f) {
            return false;
        }
    }
    return true;
}
