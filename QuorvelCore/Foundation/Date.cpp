/*
 * Converts between a Date's seconds count and calendar text in UTC, and finds local midnights
 * through the C library. Two integer helpers map between days since 1970-01-01 and year, month and
 * day. iso8601 splits the seconds into days and time of day. parseISO8601 checks fixed character
 * positions, then applies the zone offset. startOfLocalDay lets mktime normalise a shifted
 * calendar day.
 */
#include "Foundation/Date.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace quorvel {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the previous year and a leap
    // day falls at a year's end.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Traced for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, so 584388+135080−719468
    // gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// This is the inverse of daysFromCivil: z=0 gives y=1970, m=1, d=1.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += (m <= 2);
}

// Reads exactly n digits from pos. It fails, leaving out untouched, when the text is too short or
// holds a non-digit.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

} // namespace

std::string Date::iso8601(int fractionalDigits) const {
    double s = seconds_;
    if (!std::isfinite(s)) s = 0;
    // Keep the year within four digits.
    s = std::clamp(s, -62135596800.0, 253402300799.0);
    double scale = std::pow(10.0, fractionalDigits);
    // Rounds to the nearest unit when fractional digits are asked for, and floors otherwise. With
    // s=1.9996 and 3 digits, units=2000, whole=2 and frac=0, giving ":02.000". With 0 digits, 1.9
    // gives ":01".
    double units = std::floor(s * scale + (fractionalDigits > 0 ? 0.5 : 0.0));
    int64_t whole = static_cast<int64_t>(std::floor(units / scale));
    int64_t frac = static_cast<int64_t>(units - static_cast<double>(whole) * scale);
    // This is floor division for negative seconds: whole=−1 gives days=−1 and rem=86399, which is
    // 1969-12-31T23:59:59Z.
    int64_t days = whole >= 0 ? whole / 86400 : -((-whole + 86399) / 86400);
    int64_t rem = whole - days * 86400;
    int64_t y; unsigned mo, d;
    civilFromDays(days, y, mo, d);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                          static_cast<long long>(y), mo, d, static_cast<long long>(rem / 3600),
                          static_cast<long long>((rem % 3600) / 60), static_cast<long long>(rem % 60));
    std::string out(buf, static_cast<size_t>(n));
    if (fractionalDigits > 0) {
        std::snprintf(buf, sizeof buf, ".%0*lld", fractionalDigits, static_cast<long long>(frac));
        out += buf;
    }
    out += 'Z';
    return out;
}

std::optional<Date> Date::parseISO8601(std::string_view t) {
    int Y, M, D, h, mi, sec;
    if (!digits(t, 0, 4, Y) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, M) || t[7] != '-' ||
        !digits(t, 8, 2, D) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(t, 11, 2, h) ||
        t[13] != ':' || !digits(t, 14, 2, mi) || t[16] != ':' || !digits(t, 17, 2, sec))
        return std::nullopt;
    // The day is bounded only by 31 and the second by 60. daysFromCivil counts on past a month's
    // end, so 2025-02-30 becomes 2025-03-02.
    if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    size_t pos = 19;
    double fraction = 0;
    // Any number of fraction digits is accepted, but a "." with none is rejected.
    if (pos < t.size() && t[pos] == '.') {
        ++pos;
        double scale = 0.1;
        size_t start = pos;
        while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
            fraction += (t[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // A zone is required. The offset is subtracted, so 12:00+02:00 and 12:00+0200 both give 10:00
    // UTC.
    int offsetSeconds = 0;
    if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
        ++pos;
    } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        int sign = t[pos] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(t, pos + 1, 2, oh)) return std::nullopt;
        size_t mpos = pos + 3;
        if (mpos < t.size() && t[mpos] == ':') ++mpos;
        if (!digits(t, mpos, 2, om)) return std::nullopt;
        offsetSeconds = sign * (oh * 3600 + om * 60);
        pos = mpos + 2;
    } else {
        return std::nullopt;
    }
    // Trailing characters after the zone make the text invalid.
    if (pos != t.size()) return std::nullopt;
    int64_t days = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
    double s = static_cast<double>(days * 86400 + h * 3600 + mi * 60 + sec - offsetSeconds) + fraction;
    return Date::fromSecondsSince1970(s);
}

// tzset re-reads TZ on each call. tm_isdst=-1 lets mktime choose daylight time for the new day.
// mktime also normalises tm_mday, so January 31 plus 1 becomes February 1.
std::optional<Date> startOfLocalDay(Date now, int days) {
    ::tzset();
    double s = now.secondsSince1970();
    if (!std::isfinite(s)) s = 0;
    const time_t t = static_cast<time_t>(std::floor(std::clamp(s, -1e15, 1e15)));
    struct tm day {};
    if (!::localtime_r(&t, &day)) return std::nullopt;
    day.tm_mday += days;
    day.tm_hour = 0;
    day.tm_min = 0;
    day.tm_sec = 0;
    day.tm_isdst = -1;
    const time_t start = ::mktime(&day);
    if (start == time_t(-1)) return std::nullopt;
    return Date::fromSecondsSince1970(static_cast<double>(start));
}

// Falls back to the given time itself when the C library cannot give a local midnight.
Date startOfDay(Date now) { return startOfLocalDay(now, 0).value_or(now); }

Date startOfNextDay(Date now) { return startOfLocalDay(now, 1).value_or(now); }

} // namespace quorvel
