#pragma once
// Small helpers the usage reader tests share: appending to logs, setting
// modification times, waiting for a condition.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Usage/UsageRecords.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"

namespace quorvel::test {

inline void appendFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << contents;
}

// Sets a file's modification time `secondsAgo` before now.
inline void setAge(const std::string& path, int secondsAgo) {
    std::filesystem::last_write_time(path,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

// Sets a file's modification time to `when`.
inline void setModified(const std::string& path, Date when) {
    const auto since1970 = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(when.secondsSince1970()));
    std::filesystem::last_write_time(
        path, std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(since1970)));
}

// Copies one rollout of a fixture folder into a day folder.
inline std::string copyRollout(const std::string& home, const std::string& folder, const std::string& name,
                               int ageSeconds, const std::string& day = "2025/10/02") {
    const std::string dir = home + "/.codex/sessions/" + day;
    makeDirs(dir);
    for (const auto& entry : std::filesystem::directory_iterator(fixturesDir() + "/usage/" + folder)) {
        if (entry.path().filename().string().find(name) == std::string::npos) continue;
        const std::string to = dir + "/" + entry.path().filename().string();
        std::filesystem::copy_file(entry.path(), to);
        setAge(to, ageSeconds);
        return to;
    }
    ADD_FAILURE() << "no fixture " << folder << "/" << name;
    return {};
}

// Bytes this process has read so far (/proc/self/io's rchar): what a read
// cost, told without timing it.
inline uint64_t bytesReadByThisProcess() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// The state ('R' running, 'S' asleep, ...) of this process's first thread
// named `name`, or nothing when no thread has that name: how a test knows
// that a thread has gone, or waits (on a lock, a join, its work) without
// sleeping a fixed time.
inline std::optional<char> threadState(const std::string& name) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        if (!std::getline(comm, taskName) || taskName != name) continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "<tid> (<name>) <state> ...": the name may hold blanks and parentheses.
        const size_t close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
        return line[close + 2];
    }
    return std::nullopt;
}

// Collects the turn ids of the events a monitoring reader delivers on its own thread.
class TurnRecorder {
public:
    std::function<void(const UsageEvent&)> callback() {
        return [this](const UsageEvent& e) {
            std::lock_guard lock(mutex_);
            turns_.push_back(e.turnId.value_or(""));
        };
    }
    std::vector<std::string> turns() const {
        std::lock_guard lock(mutex_);
        return turns_;
    }
    size_t count() const { return turns().size(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> turns_;
};


} // namespace quorvel::test
