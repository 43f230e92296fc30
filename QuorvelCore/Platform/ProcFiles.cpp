/*
 * Parses a /proc stat line into a StatLine and trims the kernel's deleted marker from an exe path.
 * Fields are split only after the last ')', so a name holding ") " cannot shift them.
 */
#include "Platform/ProcFiles.h"

#include <charconv>
#include <vector>

namespace quorvel::proc {

std::optional<StatLine> parseStat(std::string_view text) {
    size_t open = text.find('(');
    size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatLine line;
    line.name = std::string(text.substr(open + 1, close - open - 1));
    std::string_view rest = text.substr(close + 1);
    std::vector<std::string_view> fields;
    // Splits on spaces and newlines, keeping at most 20 fields: "7 (a) b) S 1 …" gives name "a)
    // b", fields[0] "S", fields[1] "1".
    while (!rest.empty() && fields.size() < 20) {
        size_t start = rest.find_first_not_of(" \n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \n");
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    // fields[0] is the state (field 3 of the line), fields[1] the parent, fields[19] the start time.
    if (fields.size() < 2 || fields[0].size() != 1) return std::nullopt;
    line.state = fields[0].front();
    auto [p, ec] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), line.parentPid);
    // The parent must be the whole field and not negative; "12x" or "-1" rejects the line.
    if (ec != std::errc() || p != fields[1].data() + fields[1].size() || line.parentPid < 0) return std::nullopt;
    // A start time that fails to parse stays 0.
    if (fields.size() >= 20) std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), line.startTime);
    return line;
}

std::string_view withoutDeletedSuffix(std::string_view executable) {
    constexpr std::string_view kDeleted = " (deleted)";
    // Strictly longer, so a path that is only the suffix stays unchanged; "/bin/x (deleted)"
    // becomes "/bin/x".
    if (executable.size() > kDeleted.size() && executable.ends_with(kDeleted))
        executable.remove_suffix(kDeleted.size());
    return executable;
}

} // namespace quorvel::proc
