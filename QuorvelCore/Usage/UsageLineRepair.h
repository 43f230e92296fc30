#pragma once
// Agents' log lines that are valid to the agents' own tools but not to a
// strict parser: bytes that are not UTF-8 (a tool's raw output), and a "\u"
// escape of half a surrogate pair (a text cut between the two halves of an
// emoji: valid JSON, not valid Unicode). Such a line is read as those tools
// read it: what cannot be decoded becomes U+FFFD, and the rest of the line,
// its usage included, stands.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::usage_detail {

struct RepairedLine {
    std::string bytes;  // the line, then the padding
    size_t length = 0;  // of the line
    std::string_view text() const { return {bytes.data(), length}; }
};

// `line` with each ill-formed UTF-8 sequence (its longest ill-formed part, as
// decoders that replace do) replaced by U+FFFD, and each escape of a lone
// surrogate by "\uFFFD"; followed by `padding` zero bytes (for SIMD parsers).
RepairedLine repairedLine(std::string_view line, size_t padding);

} // namespace quorvel::usage_detail
