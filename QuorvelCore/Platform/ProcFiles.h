#pragma once
// What a process's files under /proc say, for the process listing and the
// relay's walk up to the agent. Plain C++.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::proc {

// The most of <pid>/stat that is read: the line is a few hundred bytes.
inline constexpr std::size_t kMaxStatBytes = 4096;

// What <pid>/stat says: the short name, the state letter, the parent and the
// start time (clock ticks after boot; 0 when the line is shorter).
struct StatLine {
    std::string name;
    char state = '?';
    int32_t parentPid = 0;
    uint64_t startTime = 0;
};

// "<pid> (<name>) <state> <ppid> ..."; the name may hold spaces, parentheses
// and ") ", so it runs from the first '(' to the last ')'. Absent when the
// line does not have that form.
std::optional<StatLine> parseStat(std::string_view text);

// The executable path of <pid>/exe without the " (deleted)" the kernel adds
// once the file was removed or replaced (a program updated while it runs).
std::string_view withoutDeletedSuffix(std::string_view executable);

} // namespace quorvel::proc
