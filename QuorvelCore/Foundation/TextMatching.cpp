/*
 * Byte-level helpers over UTF-8 text with no locale. The lower-caser rewrites only ASCII letters
 * and two specific multibyte sequences. The trimmer decodes whole code points from both ends to
 * drop white space, and the validator checks every sequence strictly. The file-local decodeAt and
 * isSpace serve only the trimmer; the other two functions walk the bytes themselves.
 */
#include "Foundation/TextMatching.h"

#include <cstdint>

namespace quorvel::text {

// Works byte by byte, and a multibyte match needs all its bytes inside s, so a lead byte cut off
// at the end falls through to the copy branch; e.g. "GPT-4o" gives "gpt-4o".
std::string lowercasedForMatching(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (c == 0xC4 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xB0) {
            out += "i\xCC\x87"; // U+0130 -> U+0069 U+0307
            // Skips the second byte of the two-byte sequence just replaced.
            ++i;
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
                   static_cast<unsigned char>(s[i + 2]) == 0xAA) {
            out += 'k'; // U+212A KELVIN SIGN
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

bool isSpace(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Length of the well-formed UTF-8 sequence starting at s[i] and its code point; 0 when malformed.
size_t decodeAt(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // The lead byte's high bits give the length: 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4,
    // while a stray continuation byte or 0xF8 and above gives 0.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    // Keeps the lead byte's payload bits: 0x7F >> 2 is 0x1F for two bytes, 0x0F for three and 0x07
    // for four.
    cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    return n;
}

} // namespace

std::string_view trimmedUnicodeWhitespace(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        uint32_t cp = 0;
        size_t n = decodeAt(s, start, cp);
        // A malformed byte stops the trim, so invalid UTF-8 at either end is left in place.
        if (n == 0 || !isSpace(cp)) break;
        start += n;
    }
    size_t end = s.size();
    while (end > start) {
        // Find the start of the last sequence (at most 4 bytes back).
        size_t begin = end - 1;
        while (begin > start && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
        uint32_t cp = 0;
        size_t n = decodeAt(s, begin, cp);
        // The decoded sequence must end exactly at end, or the bytes were not one character and
        // trimming stops.
        if (n == 0 || begin + n != end || !isSpace(cp)) break;
        end = begin;
    }
    // Returns a view into s, so it is usable only while s's storage lives.
    return s.substr(start, end - start);
}

bool isValidUtf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The allowed range of the second byte rules out overlong forms,
        // surrogates and code points above U+10FFFF.
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A lead byte whose sequence would run past the end is a cut-off sequence.
        if (i + len > n) return false;
        unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
        if (c1 < lo || c1 > hi) return false;
        for (size_t k = 2; k < len; ++k) {
            unsigned char ck = static_cast<unsigned char>(s[i + k]);
            if (ck < 0x80 || ck > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

} // namespace quorvel::text
