#pragma once
// One log line for each file of another program (an agent's configuration,
// log, transcript or database) that a reader had to skip, naming the path and
// what is wrong with it. Readers call it with the outcome of every open, so a
// file that is fine again (or gone) is forgotten and logged anew if it turns
// bad later; a problem that persists is not repeated at every poll.
#include <QLoggingCategory>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "Foundation/OutsideFile.h"

namespace quorvel {

// What is wrong at path, for a log line: "a FIFO, not a regular file", "a
// symbolic link to /dev/zero (a character device), not a regular file", "not
// readable (Permission denied)", "too large (70000000 bytes)". Empty for none
// and missing, which are not problems.
std::string outsideFileProblem(const std::string& path, OutsideFileError error);

class OutsideFileReporter {
public:
    using TimeSource = std::function<std::chrono::steady_clock::time_point()>;
    struct Limits {
        // Lines logged per minute over all paths; a problem held back is not
        // remembered, so its line comes at a later open.
        int linesPerMinute = 20;
        // Paths remembered as logged; beyond that, a problem is logged again
        // whenever the minute's budget allows.
        std::size_t maxRemembered = 4096;
    };

    OutsideFileReporter() : OutsideFileReporter(TimeSource{}, Limits{}) {}
    OutsideFileReporter(TimeSource now, Limits limits);

    static OutsideFileReporter& shared();

    // The outcome of opening path: none and missing forget it; anything else
    // is logged unless the same problem was logged for it already.
    void note(const QLoggingCategory& category, const std::string& path, OutsideFileError error);
    // The same with the problem in words (e.g. SQLite's "file is not a
    // database"); an empty problem means the file was fine.
    void note(const QLoggingCategory& category, const std::string& path, const std::string& problem);

private:
    struct Logged {
        std::optional<OutsideFileError> error;  // none for a problem given in words
        std::string problem;
    };
    void record(const QLoggingCategory& category, const std::string& path, std::optional<OutsideFileError> error,
                const std::string& problem);
    bool takeLine();

    TimeSource now_;
    Limits limits_;
    std::mutex mutex_;
    std::unordered_map<std::string, Logged> logged_;  // what was logged for each path
    std::chrono::steady_clock::time_point windowStart_{};
    int linesInWindow_ = 0;
};

// Through the process-wide reporter; agents' files log as "agents" unless the
// reader has a category of its own.
void reportOutsideFile(const std::string& path, OutsideFileError error);
void reportOutsideFile(const QLoggingCategory& category, const std::string& path, OutsideFileError error);
void reportOutsideFile(const QLoggingCategory& category, const std::string& path, const std::string& problem);

} // namespace quorvel
