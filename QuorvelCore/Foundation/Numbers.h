#pragma once
// Locale-independent number formatting and parsing, and saturating token arithmetic.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Shortest text that reads back as the same double ("0.1", "1e+300", "100").
std::string formatShortest(double value);
// Shortest exact digits in plain decimal notation, always with a point:
// 100 -> "100.0", 12.25 -> "12.25", 1e21 -> "1000000000000000000000.0". Never exponent form.
std::string formatPlainDecimal(double value);
// Fixed number of digits after the point, rounding half away from zero on the
// decimal value of the double ("%.2f" without the locale).
std::string formatFixed(double value, int digits);
std::string formatInt(int64_t value);
// "1,234,567" (grouping of the en_US locale, independent of the process locale).
std::string formatGrouped(int64_t value);

// Strict decimal integer: optional sign, digits only, no spaces, within 64 bits.
std::optional<int64_t> parseInt64(std::string_view text);

inline int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return r;
}

inline int64_t saturatingAdd(std::optional<int64_t> a, std::optional<int64_t> b) {
    return saturatingAdd(a.value_or(0), b.value_or(0));
}

// The double as a 64-bit integer when it is one exactly: finite, whole and
// within the range (5.0 and -0.0 are, 5.5 and 2^63 are not).
std::optional<int64_t> exactInt64(double value);

// Converts a double to int64, clamping to the range (NaN gives 0).
int64_t clampToInt64(double value);

} // namespace quorvel
