#pragma once
// A point in time: double seconds since 1970-01-01 00:00:00 UTC.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

class Date {
public:
    // Seconds between 1970-01-01 and 2001-01-01, the reference date of the
    // coder's date form used by several files.
    static constexpr double kReferenceDateOffset = 978307200.0;

    constexpr Date() = default;
    static constexpr Date fromSecondsSince1970(double s) { return Date(s); }
    static constexpr Date fromSecondsSince2001(double s) { return Date(s + kReferenceDateOffset); }

    constexpr double secondsSince1970() const { return seconds_; }
    constexpr double secondsSince2001() const { return seconds_ - kReferenceDateOffset; }

    // "2026-12-14T05:43:24Z"; with fractionalDigits > 0 the seconds carry that many digits.
    std::string iso8601(int fractionalDigits = 0) const;
    // Accepts "YYYY-MM-DDTHH:MM:SS[.fff…](Z|±HH:MM|±HHMM)".
    static std::optional<Date> parseISO8601(std::string_view text);

    constexpr Date operator+(double s) const { return Date(seconds_ + s); }
    constexpr Date operator-(double s) const { return Date(seconds_ - s); }
    constexpr double operator-(Date other) const { return seconds_ - other.seconds_; }
    constexpr auto operator<=>(const Date&) const = default;
    constexpr bool operator==(const Date&) const = default;

private:
    constexpr explicit Date(double s) : seconds_(s) {}
    double seconds_ = 0.0;
};

// Local midnight (the time zone as TZ says now) at the start of the day `days`
// after the day `now` falls on (−1: yesterday); none when the C library cannot
// tell (a date far outside its range).
std::optional<Date> startOfLocalDay(Date now, int days = 0);
// Local midnight starting the day of `now`, and the next day's; `now` itself
// when it cannot be told.
Date startOfDay(Date now);
Date startOfNextDay(Date now);

} // namespace quorvel
