#include "Hooks/SnippetQuoting.h"

#include <cstdint>
#include <cstring>

#include "Foundation/Json.h"

namespace quorvel::quoting {

namespace {

// Characters a shell reads as themselves outside quotes; shellWord leaves a word bare only when
// every character is one of these.
bool isShellLiteral(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("/._-+,:@%", c) != nullptr;
}

// Writes one code point as UTF-8. Values above 0x10FFFF and lone surrogates become U+FFFD; for
// example, 0xE9 gives 0xC3 (0xC0 | 0xE9 >> 6) and then 0xA9 (0x80 | 0x29).
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

const char* kHex = "0123456789abcdef";

void appendHexEscape(std::string& out, const char* prefix, uint32_t value, int digits) {
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Reads `digits` hex digits at text[pos]; nothing when they are not all there.
std::optional<uint32_t> hexAt(std::string_view text, size_t pos, size_t digits) {
    if (pos + digits > text.size()) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = pos; i < pos + digits; ++i) {
        const char c = text[i];
        // A single non-hex character fails the whole read, so the caller falls back to treating
        // the escape letter as plain text.
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        value = value * 16 + static_cast<uint32_t>(d);
    }
    return value;
}

// One escape of a JavaScript string at text[pos] (the character after the
// backslash); returns the position after it.
size_t decodeEscape(std::string_view text, size_t pos, std::string& out) {
    // The caller guarantees that pos is inside text, because a backslash at the very end is never
    // passed here.
    const char c = text[pos];
    switch (c) {
    case 'n': out += '\n'; return pos + 1;
    case 't': out += '\t'; return pos + 1;
    case 'r': out += '\r'; return pos + 1;
    case 'b': out += '\b'; return pos + 1;
    case 'f': out += '\f'; return pos + 1;
    case 'v': out += '\v'; return pos + 1;
    case '0': out += '\0'; return pos + 1;
    // Two hex digits give a code point below 0x100, which is written as UTF-8, so \xE9 yields two
    // bytes. Without two digits the x stands for itself.
    case 'x':
        if (auto v = hexAt(text, pos + 1, 2)) {
            appendUtf8(out, *v);
            return pos + 3;
        }
        break;
    case 'u': {
        // The braced form takes 1 to 6 hex digits. Any other count, or a non-hex digit, leaves
        // just the u, and the brace text that follows is read as ordinary characters.
        if (pos + 1 < text.size() && text[pos + 1] == '{') {
            const size_t close = text.find('}', pos + 2);
            if (close != std::string_view::npos && close - pos - 2 >= 1 && close - pos - 2 <= 6)
                if (auto v = hexAt(text, pos + 2, close - pos - 2)) {
                    appendUtf8(out, *v);
                    return close + 1;
                }
            break;
        }
        // The four-digit form; fewer than four hex digits leaves just the u.
        auto v = hexAt(text, pos + 1, 4);
        if (!v) break;
        size_t next = pos + 5;
        // A JavaScript string spells characters beyond the BMP as a surrogate pair.
        if (*v >= 0xD800 && *v <= 0xDBFF && next + 1 < text.size() && text[next] == '\\' && text[next + 1] == 'u')
            if (auto low = hexAt(text, next + 2, 4); low && *low >= 0xDC00 && *low <= 0xDFFF) {
                appendUtf8(out, 0x10000 + ((*v - 0xD800) << 10) + (*low - 0xDC00));
                return next + 6;
            }
        // A high surrogate with no low half, or a lone low surrogate, comes out as U+FFFD through
        // appendUtf8.
        appendUtf8(out, *v);
        return next;
    }
    case '\n':
        // A line continuation: the line break is not part of the string.
        return pos + 1;
    default: break;
    }
    out += c;  // \" \\ \' and any other character stand for themselves
    return pos + 1;
}

} // namespace

// An empty word is not literal, so it comes out as ''. Inside single quotes a quote cannot be
// escaped, so each one closes the quote, adds \' and reopens: it's becomes 'it'\''s'.
std::string shellWord(std::string_view word) {
    bool literal = !word.empty();
    for (char c : word) literal = literal && isShellLiteral(c);
    if (literal) return std::string(word);
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// Example: a$HOME becomes 'a$''HOME'. The shell still reads a$HOME, but expandSettingsVariables
// sees $ followed by a quote, which is no name, and leaves it alone.
std::string shellWordKeptFromSettingsVariables(std::string_view word) {
    // A $ makes shellWord() quote the whole word, so each one sits inside single quotes.
    std::string out;
    for (char c : shellWord(word)) {
        out += c;
        if (c == '$') out += "''";
    }
    return out;
}

// Replaces $NAME, ${NAME} and ${NAME:-fallback} through the lookup. A name may begin with a digit,
// a null lookup resolves nothing, and an unresolved reference without a fallback is kept exactly
// as written.
std::string expandSettingsVariables(std::string_view text, const VariableLookup& variable) {
    auto isNameChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        const size_t dollar = text.find('$', i);
        // No $ left, or a $ as the very last character: the rest is copied unchanged after the
        // loop.
        if (dollar == std::string_view::npos || dollar + 1 >= text.size()) break;
        out.append(text.substr(i, dollar - i));
        std::string name;
        std::optional<std::string> fallback;
        size_t end = dollar + 1;
        if (isNameChar(text[end])) {
            while (end < text.size() && isNameChar(text[end])) ++end;
            name = std::string(text.substr(dollar + 1, end - dollar - 1));
        } else if (text[end] == '{') {
            const size_t close = text.find('}', end + 1);
            // "${}" and an unclosed "${" leave the name empty, so the $ is kept as a literal.
            if (close != std::string_view::npos && close > end + 1) {
                std::string_view inner = text.substr(end + 1, close - end - 1);
                // The name is the shortest that leaves ":-default" or nothing before the brace.
                const size_t sep = inner.find(":-", 1);
                if (sep != std::string_view::npos) {
                    name = std::string(inner.substr(0, sep));
                    fallback = std::string(inner.substr(sep + 2));
                } else {
                    name = std::string(inner);
                }
                end = close + 1;
            }
        }
        // The lone $ is kept and the scan resumes right after it, so "$$X" keeps the first $ and
        // then looks up X.
        if (name.empty()) {
            out += '$';
            i = dollar + 1;
            continue;
        }
        // A value the lookup finds wins over the fallback, even when that value is empty.
        if (auto value = variable ? variable(name) : std::nullopt)
            out += *value;
        else if (fallback)
            out += *fallback;
        else
            out.append(text.substr(dollar, end - dollar));
        i = end;
    }
    if (i < text.size()) out.append(text.substr(i));
    return out;
}

// Splits a line as a shell would, without expansion. Operators and blanks separate words but are
// not returned, so `a "b c"; d` gives a, b c, d. An unclosed quote gives no result.
std::optional<std::vector<std::string>> shellWords(std::string_view command) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    auto endWord = [&] {
        if (inWord) words.push_back(std::move(word));
        word.clear();
        inWord = false;
    };
    const size_t n = command.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = command[i];
        // In the middle of a word a # is ordinary, so a#b is one word; the comment branch below
        // applies only at a word's start.
        if (c == ' ' || c == '\t' || c == '\n' || std::strchr(";&|<>()", c)) {
            endWord();
        } else if (c == '#' && !inWord) {
            while (i + 1 < n && command[i + 1] != '\n') ++i;
        } else if (c == '\\') {
            if (i + 1 < n && command[i + 1] == '\n') {
                ++i;  // a line continuation joins the word, if any, with what follows
            } else {
                // Outside quotes a backslash keeps the next character as it is, and a backslash at
                // the very end stays itself.
                word += i + 1 < n ? command[++i] : c;
                inWord = true;
            }
        } else if (c == '\'') {
            const size_t close = command.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(command.substr(i + 1, close - i - 1));
            inWord = true;
            i = close;
        } else if (c == '"') {
            size_t j = i + 1;
            for (;; ++j) {
                if (j >= n) return std::nullopt;
                if (command[j] == '"') break;
                if (command[j] == '\\' && j + 1 < n && std::strchr("$`\"\\\n", command[j + 1])) {
                    if (command[j + 1] != '\n') word += command[j + 1];
                    ++j;
                } else {
                    word += command[j];
                }
            }
            inWord = true;
            i = j;
        } else {
            word += c;
            inWord = true;
        }
    }
    endWord();
    return words;
}

namespace {

// ioNumber is the all-digit word written just before a redirection, such as the 2 in 2>x. control
// covers ; & | ( ) && || and line breaks.
struct ShellToken {
    enum class Kind { word, ioNumber, control, redirect };
    Kind kind = Kind::word;
    std::string text;
};

// The tokens of a command line as the shell's reader makes them: words after
// quote removal, control operators, redirection operators (a word of digits
// right before one is its descriptor number).
std::optional<std::vector<ShellToken>> shellTokens(std::string_view command) {
    std::vector<ShellToken> tokens;
    std::string word;
    // quoted records that some part of the word came from quotes or a backslash. Then '2'>x is a
    // word followed by a redirection, not a descriptor number.
    bool inWord = false, quoted = false;
    auto endWord = [&] {
        if (inWord) tokens.push_back({ShellToken::Kind::word, std::move(word)});
        word.clear();
        inWord = quoted = false;
    };
    const size_t n = command.size();
    // Gives '\0' past the end, so the operator lookahead below stops at the line's end.
    auto next = [&](size_t i) { return i + 1 < n ? command[i + 1] : '\0'; };
    for (size_t i = 0; i < n; ++i) {
        const char c = command[i];
        if (c == ' ' || c == '\t') {
            endWord();
        } else if (c == '\n') {
            endWord();
            tokens.push_back({ShellToken::Kind::control, "\n"});
        } else if (c == '<' || c == '>') {
            // cmd 2>/dev/null gives the word cmd, the ioNumber 2, the redirect ">" and the word
            // /dev/null.
            const bool descriptor = inWord && !quoted && !word.empty() &&
                                    word.find_first_not_of("0123456789") == std::string::npos;
            if (descriptor) {
                tokens.push_back({ShellToken::Kind::ioNumber, std::move(word)});
                word.clear();
                inWord = false;
            }
            endWord();
            std::string op(1, c);
            while (next(i) != '\0' && std::strchr("<>&|-", next(i)) && op.size() < 3) op.push_back(command[++i]);
            tokens.push_back({ShellToken::Kind::redirect, std::move(op)});
        } else if (c != '\0' && std::strchr(";&|()", c)) {
            endWord();
            const char* op = c == ';' ? ";" : c == '&' ? "&" : c == '|' ? "|" : c == '(' ? "(" : ")";
            if (c == '&' && next(i) == '&') {
                op = "&&";
                ++i;
            } else if (c == '|' && next(i) == '|') {
                op = "||";
                ++i;
            } else if ((c == ';' && next(i) == ';') || (c == '|' && next(i) == '&')) {
                ++i;  // a case's ";;" ends a command as ";" does; "|&" is a pipe with standard error
            } else if (c == '&' && next(i) == '>') {
                // The continue skips the control push below, so "&>" counts as a redirection and
                // does not end the command.
                tokens.push_back({ShellToken::Kind::redirect, "&>"});  // bash: both outputs
                ++i;
                continue;
            }
            tokens.push_back({ShellToken::Kind::control, op});
        } else if (c == '#' && !inWord) {
            while (i + 1 < n && command[i + 1] != '\n') ++i;
        } else if (c == '\\') {
            if (next(i) == '\n') {
                ++i;
            } else {
                word += i + 1 < n ? command[++i] : c;
                inWord = quoted = true;
            }
        } else if (c == '\'') {
            const size_t close = command.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(command.substr(i + 1, close - i - 1));
            inWord = quoted = true;
            i = close;
        } else if (c == '"') {
            size_t j = i + 1;
            for (;; ++j) {
                if (j >= n) return std::nullopt;
                if (command[j] == '"') break;
                if (command[j] == '\\' && j + 1 < n && std::strchr("$`\"\\\n", command[j + 1])) {
                    if (command[j + 1] != '\n') word += command[j + 1];
                    ++j;
                } else {
                    word += command[j];
                }
            }
            inWord = quoted = true;
            i = j;
        } else {
            word += c;
            inWord = true;
        }
    }
    endWord();
    return tokens;
}

} // namespace

// Groups the words into commands split at control operators. A word right after a redirect is its
// target and is dropped, as are descriptor numbers. Each command stores the operator before it: cd
// /x && make 2>log gives {cd, /x}, then {make} with "&&".
std::optional<ShellCommandLine> shellCommandLine(std::string_view command) {
    const auto tokens = shellTokens(command);
    if (!tokens) return std::nullopt;
    ShellCommandLine line;
    ShellCommand current;
    bool target = false;  // the next word is a redirection's target
    for (const ShellToken& token : *tokens) {
        switch (token.kind) {
        case ShellToken::Kind::word:
            if (target)
                target = false;
            else
                current.words.push_back(token.text);
            break;
        case ShellToken::Kind::ioNumber:
            break;
        case ShellToken::Kind::redirect:
            target = true;
            break;
        case ShellToken::Kind::control:
            target = false;
            // An empty command, as in "a; ; b", is dropped, and the next command records the last
            // operator before it (";" for b).
            if (!current.words.empty()) line.commands.push_back(std::move(current));
            current = ShellCommand{};
            current.after = token.text;
            break;
        }
    }
    // The line ends in an operator when the last command has no words, as in "a &&" followed by a
    // line break. That operator is then stored as trailing, skipping line breaks; an empty line
    // leaves it untouched.
    if (!current.words.empty()) {
        line.commands.push_back(std::move(current));
    } else {
        // The operator that ended the line, line breaks aside.
        for (auto t = tokens->rbegin(); t != tokens->rend(); ++t) {
            if (t->kind == ShellToken::Kind::control && t->text == "\n") continue;
            if (t->kind == ShellToken::Kind::control) line.trailing = t->text;
            break;
        }
    }
    return line;
}

// The escaped text between the two quotes that dumpJson writes around a JSON string.
std::string jsonStringBody(std::string_view text) {
    const std::string quoted = dumpJson(Json(std::string(text)));
    return quoted.substr(1, quoted.size() - 2);
}

std::string tomlBasicStringBody(std::string_view text) {
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            // Tab is allowed as it is; every other control character is not.
            if ((c < 0x20 && c != '\t') || c == 0x7F)
                appendHexEscape(out, "\\u", c, 4);
            else
                out += ch;
        }
    }
    return out;
}

// Escapes text for a single-quoted JavaScript literal. Double quotes and backticks are left as
// they are, so the result only fits between single quotes. A tab becomes \x09.
std::string javaScriptStringBody(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += text[i];
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            appendHexEscape(out, "\\x", c, 2);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            // U+2028 and U+2029 end a line in older JavaScript.
            appendHexEscape(out, "\\u", static_cast<unsigned char>(text[i + 2]) == 0xA8 ? 0x2028 : 0x2029, 4);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Collects the decoded value of each closed '...', "..." or `...` literal, in order. A template's
// ${...} is not interpreted. An unterminated comment or literal stops the scan, and only the
// literals before it are returned.
std::vector<std::string> javaScriptStringLiterals(std::string_view text) {
    std::vector<std::string> found;
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        // Comments hold no strings (an apostrophe in one must not open a literal).
        if (c == '/' && i + 1 < n && (text[i + 1] == '/' || text[i + 1] == '*')) {
            const size_t end = text[i + 1] == '/' ? text.find('\n', i) : text.find("*/", i + 2);
            if (end == std::string_view::npos) break;
            i = end + (text[i + 1] == '/' ? 1 : 2);
            continue;
        }
        if (c != '"' && c != '\'' && c != '`') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        std::string value;
        bool closed = false;
        while (j < n) {
            if (text[j] == c) {
                closed = true;
                ++j;
                break;
            }
            // The literal stays unclosed, so the scan ends at the check below.
            if (text[j] == '\n' && c != '`') break;  // one-line literal broken off
            if (text[j] == '\\' && j + 1 < n) {
                // decodeEscape reads one escape and returns where the scan continues; a backslash
                // as the last character is copied as itself.
                j = decodeEscape(text, j + 1, value);
                continue;
            }
            value += text[j++];
        }
        if (!closed) break;
        found.push_back(std::move(value));
        i = j;
    }
    return found;
}

// Replaces the characters of each comment with spaces but keeps line breaks, so the length and
// every line and column stay where they were.
std::string javaScriptWithoutComments(std::string_view text) {
    std::string out(text);
    const size_t n = text.size();
    size_t i = 0;
    auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < n; ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    while (i < n) {
        const char c = text[i];
        if (c == '/' && i + 1 < n && (text[i + 1] == '/' || text[i + 1] == '*')) {
            const bool line = text[i + 1] == '/';
            size_t end = line ? text.find('\n', i) : text.find("*/", i + 2);
            // An unterminated block comment is blanked to the end of the text.
            end = end == std::string_view::npos ? n : end + (line ? 0 : 2);
            blank(i, end);
            i = end;
            continue;
        }
        if (c != '"' && c != '\'' && c != '`') {
            ++i;
            continue;
        }
        // A string: skipped as it stands, so "//" in a URL is no comment.
        size_t j = i + 1;
        while (j < n && text[j] != c && (text[j] != '\n' || c == '`')) j += text[j] == '\\' ? 2 : 1;
        i = j + 1;
    }
    return out;
}

std::string tomlAsVersion1_0(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    std::string open;                       // the brackets open inside inline tables, innermost last
    size_t comma = std::string::npos;       // a comma in out that a closing brace would make trailing
    size_t i = 0;
    while (i < n) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            // ''' and """ open multi-line strings. Only basic ("...") strings take escapes, so
            // literal strings are copied as they are.
            const bool triple = text.substr(i, 3) == std::string(3, c);
            const std::string_view quote = triple ? text.substr(i, 3) : text.substr(i, 1);
            size_t j = i + quote.size();
            out.append(quote);
            while (j < n) {
                if (text.substr(j, quote.size()) == quote) {
                    // A multi-line string may end in up to two more quote characters.
                    while (triple && j + 3 < n && text[j + 3] == c) out += text[j++];
                    break;
                }
                if (c == '"' && text[j] == '\\' && j + 1 < n) {
                    const char e = text[j + 1];
                    if (e == 'e') {
                        out += "\\u001B";
                        j += 2;
                        continue;
                    }
                    if (e == 'x') {
                        if (auto value = hexAt(text, j + 2, 2)) {
                            appendHexEscape(out, "\\u00", *value, 2);
                            j += 4;
                            continue;
                        }
                    }
                    // Every other escape is copied as both of its characters, so \" does not end
                    // the string here.
                    out.append(text.substr(j, 2));
                    j += 2;
                    continue;
                }
                if (!triple && text[j] == '\n') break;  // broken off: left for the parser to refuse
                out += text[j++];
            }
            // The closing quote is added only when it is actually there. An unclosed string stays
            // unclosed so that the parser reports it.
            if (j < n && text.substr(j, quote.size()) == quote) {
                out.append(quote);
                j += quote.size();
            }
            // A string value after a comma means that comma is not trailing.
            comma = std::string::npos;
            i = j;
            continue;
        }
        // Directly inside an inline table (an array in one may span lines in 1.0 too).
        const bool inTable = !open.empty() && open.back() == '{';
        if (c == '#') {
            const size_t end = std::min(text.find('\n', i), n);
            if (!inTable) out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        // A line break inside an inline table becomes a space, because a 1.0 inline table must fit
        // on one line. A comma before the break stays a trailing-comma candidate.
        if (inTable && (c == '\n' || c == '\r')) {
            out += ' ';
            ++i;
            continue;
        }
        // A [ is tracked only inside an inline table. Table headers and top-level arrays leave
        // open empty, so their line breaks are kept.
        if (c == '{' || (c == '[' && !open.empty())) {
            open += c;
        } else if ((c == '}' || c == ']') && !open.empty() && open.back() == (c == '}' ? '{' : '[')) {
            open.pop_back();
            // { a = 1, } becomes { a = 1  }, with the trailing comma turned into a space.
            if (c == '}' && comma != std::string::npos) out[comma] = ' ';
        }
        // Only spaces and tabs after a comma keep it a candidate; any other character clears it.
        if (c == ',' && inTable)
            comma = out.size();
        else if (c != ' ' && c != '\t')
            comma = std::string::npos;
        out += c;
        ++i;
    }
    return out;
}

} // namespace quorvel::quoting
