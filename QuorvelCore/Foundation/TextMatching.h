#pragma once
// Normalising outside texts (agent and state names, model ids) before they are
// matched against our own ASCII names, and checking that they are UTF-8.
// Plain C++, no locale.
#include <string>
#include <string_view>

namespace quorvel::text {

// Lower-cases for matching against ASCII names: ASCII letters, plus the only
// two non-ASCII characters whose Unicode lower-case form contains ASCII
// letters (U+0130 becomes "i" and U+0307, the Kelvin sign U+212A becomes "k").
// Every other byte is kept as it is, so matching gives the same answer as a
// full Unicode lower-casing would. Invalid UTF-8 is kept unchanged.
std::string lowercasedForMatching(std::string_view text);

// Removes Unicode white space and line separators (U+0009-U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) from both ends.
std::string_view trimmedUnicodeWhitespace(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// cut-off sequence. Outside texts that must stay UTF-8 (the usage file, the
// agents' output) are checked with this before they are kept.
bool isValidUtf8(std::string_view text);

} // namespace quorvel::text
