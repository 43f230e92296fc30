#include "Usage/UsageLineRepair.h"

#include <cstdint>

namespace quorvel::usage_detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at `at` (a lead byte of 0x80
// or more), or, negated, the length of its longest ill-formed start (at least 1).
int sequenceAt(std::string_view s, size_t at) {
    const auto c = static_cast<unsigned char>(s[at]);
    int length;
    // The lead bytes E0, ED, F0 and F4 narrow the second byte's range. Example: E0 80 80 fails at
    // i=1 because 0x80 < 0xA0, so -1 is returned and only E0 is replaced; each 0x80 is then met as
    // a lead byte and replaced on its own.
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        // A sequence cut off by the end of the line counts its present bytes as the ill-formed
        // part, so F0 9F at the end gives -2.
        if (at + static_cast<size_t>(i) >= s.size()) return -i;
        const auto next = static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
        const bool fits = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        if (!fits) return -i;
    }
    return length;
}

// The value of the escape "\uXXXX" at `at`, or -1.
int32_t escapeAt(std::string_view s, size_t at) {
    // All six characters must be present; a value is at most 0xFFFF, so -1 cannot be mistaken for
    // one.
    if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
    int32_t value = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        const char c = s[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return -1;
        value = value * 16 + digit;
    }
    return value;
}

} // namespace

RepairedLine repairedLine(std::string_view line, size_t padding) {
    RepairedLine out;
    // Each replaced byte can grow to three, so an eighth of the line is reserved as headroom.
    out.bytes.reserve(line.size() + line.size() / 8 + padding);
    size_t i = 0;
    while (i < line.size()) {
        const auto c = static_cast<unsigned char>(line[i]);
        // A backslash that is last on the line falls through to the ASCII branch and is copied as
        // it stands.
        if (c == '\\' && i + 1 < line.size()) {
            const int32_t value = escapeAt(line, i);
            if (value >= 0xD800 && value <= 0xDBFF) {
                const int32_t next = escapeAt(line, i + 6);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    out.bytes.append(line, i, 12);
                    i += 12;
                } else {
                    out.bytes += "\\uFFFD";
                    i += 6;
                }
            } else if (value >= 0xDC00 && value <= 0xDFFF) {
                out.bytes += "\\uFFFD";
                i += 6;
            } else {
                // Any other escape, "\\" included, is kept whole.
                out.bytes.append(line, i, 2);
                i += 2;
            }
        } else if (c < 0x80) {
            out.bytes += static_cast<char>(c);
            ++i;
        } else if (const int length = sequenceAt(line, i); length > 0) {
            out.bytes.append(line, i, static_cast<size_t>(length));
            i += static_cast<size_t>(length);
        } else {
            out.bytes += kReplacement;
            i += static_cast<size_t>(-length);
        }
    }
    // The length is taken before the padding is appended, so text() leaves out the zero bytes.
    out.length = out.bytes.size();
    out.bytes.append(padding, '\0');
    return out;
}

} // namespace quorvel::usage_detail
