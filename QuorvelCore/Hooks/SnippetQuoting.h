#pragma once
// The relay's path as the agents' configuration formats need it written, and
// read back: a word of a POSIX shell command (Claude Code and Gemini CLI run
// their hooks through the shell), the body of a JSON or TOML basic string, and
// of a JavaScript single-quoted string.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::quoting {

// The word as the shell reads it back unchanged: as it is when it holds only
// characters the shell takes literally (letters, digits, "/._-+,:@%"),
// otherwise in single quotes, each ' written as '\''.
std::string shellWord(std::string_view word);

// shellWord() for a settings file whose reader replaces $NAME and ${NAME}
// before the shell sees the command (Gemini CLI does): every $ is written
// followed by '' (ends and reopens the single quotes), so no $ is followed by
// a name or a brace and the reader leaves the word as it is.
std::string shellWordKeptFromSettingsVariables(std::string_view word);

// A settings string as Gemini CLI reads it: each $NAME (letters, digits, _),
// ${NAME} and ${NAME:-default} replaced by the variable's value, else by the
// default, else left as written. One pass: values are not expanded again.
using VariableLookup = std::function<std::optional<std::string>(const std::string&)>;
std::string expandSettingsVariables(std::string_view text, const VariableLookup& variable);

// The words of a shell command line after quote removal, as /bin/sh splits it
// (blanks and the control operators ; & | < > ( ) separate words; a word
// beginning with # starts a comment). Expansions ($, `, ~) are kept as
// written. Nothing for a command with an unterminated quote.
std::optional<std::vector<std::string>> shellWords(std::string_view command);

// One simple command of a shell command line.
struct ShellCommand {
    // The control operator before it: "" for the first, else ";", "&", "&&",
    // "||", "|", "(", ")" or a line break "\n".
    std::string after;
    // Its words after quote removal, without its redirections.
    std::vector<std::string> words;

    bool operator==(const ShellCommand&) const = default;
};

struct ShellCommandLine {
    std::vector<ShellCommand> commands;
    // The control operator that ends the line, if any ("&": the last list runs
    // in the background).
    std::string trailing;
};

// A shell command line split into its simple commands as /bin/sh reads it:
// control operators separate them, a redirection ("2>/dev/null", ">>log",
// "<&0") and its target belong to none of the words. Nothing for a command
// with an unterminated quote.
std::optional<ShellCommandLine> shellCommandLine(std::string_view command);

// What goes between the quotes of a JSON string.
std::string jsonStringBody(std::string_view text);
// What goes between the double quotes of a TOML basic string.
std::string tomlBasicStringBody(std::string_view text);
// What goes between the single quotes of a JavaScript string.
std::string javaScriptStringBody(std::string_view text);

// The decoded contents of the string literals ('...', "..." and `...`, with
// escapes) of a JavaScript source text; comments (// and /* */) hold none. An
// unterminated literal ends the scan.
std::vector<std::string> javaScriptStringLiterals(std::string_view text);

// A JavaScript source text with its comments blanked out (each character
// of a comment but a line break becomes a blank): what the engine runs.
std::string javaScriptWithoutComments(std::string_view text);

// A TOML text with its inline tables written as TOML 1.0 reads them: TOML
// 1.1 lets an inline table span lines, hold comments and end with a comma,
// and adds the string escapes \e and \xHH. Line breaks and comments directly in
// braces become blanks, a trailing comma is dropped and those escapes become
// \u escapes; everything else, strings above all, is kept as written. A text
// that TOML 1.0 already reads comes back unchanged.
std::string tomlAsVersion1_0(std::string_view text);

} // namespace quorvel::quoting
