#pragma once
// Log text without Qt, for the programs that do not link it.
#include <string>
#include <string_view>

namespace quorvel::log {

// Text from outside (session ids, agents' strings, paths of peers and files) as
// it may appear in a log line: control characters (C0, DEL, C1) and backslashes
// are escaped (\n, \t, \x1b, \u009b, \\), so such text can neither forge a line
// nor cut one short with a NUL. Everything else, UTF-8 included, is kept as it is.
std::string escaped(std::string_view text);
// Whether escaped(text) differs from text.
bool needsEscaping(std::string_view text);
inline std::string escaped(const std::string& text) { return escaped(std::string_view(text)); }
inline std::string escaped(const char* text) { return escaped(std::string_view(text ? text : "")); }

// The description of an errno value, untranslated whatever the locale
// ("Unknown error <n>" for a value the C library does not know).
std::string errnoText(int code);

} // namespace quorvel::log
