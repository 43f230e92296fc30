#pragma once
// The relay's path as the agents' configuration formats need it written, and
// read back: a word of a POSIX shell command (Claude Code and Gemini CLI run
// their hooks through /bin/sh), the body of a JSON or TOML basic string, and
// of a JavaScript single-quoted string.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::quoting {

// The word as the shell reads it back unchanged: as it is when it holds only
// characters the shell takes literally (letters, digits, "/._-+,:@%"),
// otherwise in single quotes, each ' written as '\''.
std::string shellWord(std::string_view word);

// The words of a shell command line after quote removal, as /bin/sh splits it
// (blanks and the control operators ; & | < > ( ) separate words; a word
// beginning with # starts a comment). Expansions ($, `, ~) are kept as
// written. Nothing for a command with an unterminated quote.
std::optional<std::vector<std::string>> shellWords(std::string_view command);

// What goes between the quotes of a JSON string.
std::string jsonStringBody(std::string_view text);
// What goes between the double quotes of a TOML basic string.
std::string tomlBasicStringBody(std::string_view text);
// What goes between the single quotes of a JavaScript string.
std::string javaScriptStringBody(std::string_view text);

enum class StringSyntax { toml, javaScript };

// The decoded contents of the string literals in a TOML or JavaScript source
// text; comments (TOML #, JavaScript // and /* */) hold none.
// TOML: "basic" with escapes and 'literal' without; JavaScript: '...', "..."
// and `...` with escapes. An unterminated literal ends the scan.
std::vector<std::string> stringLiterals(std::string_view text, StringSyntax syntax);

} // namespace quorvel::quoting
