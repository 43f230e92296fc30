/*
 * Formats and parses numbers with std::to_chars and std::from_chars, which ignore the process
 * locale. formatFixed rounds on the decimal digit string instead of scaling the double, and the
 * integer helpers check ranges explicitly so no conversion overflows.
 */
#include "Foundation/Numbers.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace quorvel {

std::string formatShortest(double value) {
    char buf[64];
    // Without a format, to_chars gives the shortest round-trip text.
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string formatPlainDecimal(double value) {
    if (!std::isfinite(value)) return formatShortest(value);
    // Shortest round-trip digits in fixed notation (no exponent).
    char buf[400];
    // Fixed with no precision gives shortest round-trip digits; the largest double's 309 integer
    // digits and the smallest subnormal's 324 decimals both fit in the buffer.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string s(buf, r.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string formatFixed(double value, int digits) {
    if (!std::isfinite(value)) return formatShortest(value);
    char buf[400];
    // Exact decimal expansion first, then round half away from zero on it, so
    // that the result does not depend on binary rounding of a scaled value.
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 60);
    std::string s(buf, r.ptr);
    bool negative = !s.empty() && s[0] == '-';
    if (negative) s.erase(0, 1);
    size_t dot = s.find('.');
    std::string intPart = s.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : s.substr(dot + 1);
    // Pads or cuts the fraction to digits+1 places so the deciding digit exists, e.g. 2.5 with
    // digits 0: frac "5", result "3"; 1.005 is stored below it, so digits 2 gives "1.00".
    frac.resize(static_cast<size_t>(digits) + 1, '0');
    bool roundUp = frac[static_cast<size_t>(digits)] >= '5';
    std::string kept = intPart + frac.substr(0, static_cast<size_t>(digits));
    if (roundUp) {
        // Carries through trailing nines, e.g. 9.996 with digits 2: kept "999" becomes "000", then
        // a leading '1' gives "10.00".
        int i = static_cast<int>(kept.size()) - 1;
        while (i >= 0) {
            if (kept[static_cast<size_t>(i)] == '9') {
                kept[static_cast<size_t>(i)] = '0';
                --i;
            } else {
                ++kept[static_cast<size_t>(i)];
                break;
            }
        }
        if (i < 0) kept.insert(kept.begin(), '1');
    }
    std::string out = kept.substr(0, kept.size() - static_cast<size_t>(digits));
    if (digits > 0) out += "." + kept.substr(kept.size() - static_cast<size_t>(digits));
    // Keeps -0.001 with digits 2 as "0.00" rather than "-0.00".
    bool allZero = out.find_first_not_of("0.") == std::string::npos;
    if (negative && !allZero) out.insert(out.begin(), '-');
    return out;
}

std::string formatInt(int64_t value) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string formatGrouped(int64_t value) {
    std::string digits = formatInt(value);
    bool negative = digits[0] == '-';
    if (negative) digits.erase(0, 1);
    std::string out;
    int count = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        // Inserts a comma before every third digit from the right: 1234567 gives "1,234,567"; the
        // minimum int64 works because its digits are already text.
        if (count && count % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
        ++count;
    }
    if (negative) out.insert(out.begin(), '-');
    return out;
}

std::optional<int64_t> parseInt64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars does not accept a leading '+', so it is stripped here; "+" and "+-5" are refused.
    if (*first == '+') {
        ++first;
        if (first == last || *first == '-') return std::nullopt;
    }
    int64_t v = 0;
    auto r = std::from_chars(first, last, v);
    // Refuses trailing characters and values outside 64 bits.
    if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
    return v;
}

std::optional<int64_t> exactInt64(double value) {
    // 2^63 is exactly representable as a double, so the upper bound is exclusive and the lower
    // bound -2^63 inclusive.
    if (std::isfinite(value) && value == std::trunc(value) && value >= -9223372036854775808.0 &&
        value < 9223372036854775808.0)
        return static_cast<int64_t>(value);
    return std::nullopt;
}

int64_t clampToInt64(double value) {
    if (std::isnan(value)) return 0;
    // The constant rounds to 2^63 as a double, so every value the cast could not hold is clamped.
    if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

} // namespace quorvel
