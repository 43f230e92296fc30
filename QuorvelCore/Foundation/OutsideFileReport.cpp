#include "Foundation/OutsideFileReport.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Log.h"

namespace quorvel {

namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return nullptr;
}

std::string linkTarget(const std::string& path) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) return std::string();
    target.resize(static_cast<size_t>(n));
    return target;
}

std::string notRegularProblem(const std::string& path) {
    struct stat own {};
    struct stat target {};
    const bool isLink = ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    const char* kind = ::stat(path.c_str(), &target) == 0 ? kindOf(target.st_mode) : nullptr;
    std::string text;
    if (isLink) {
        text = "a symbolic link to " + linkTarget(path);
        if (kind) text += std::string(" (") + kind + ")";
    } else if (kind) {
        text = kind;
    }
    return text.empty() ? "not a regular file" : text + ", not a regular file";
}

std::string unreadableProblem(const std::string& path) {
    if (::access(path.c_str(), R_OK) != 0) return "not readable (" + log::errnoText(errno) + ")";
    return "not readable";
}

std::string tooLargeProblem(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return "too large (" + std::to_string(st.st_size) + " bytes)";
    return "too large";
}

} // namespace

std::string outsideFileProblem(const std::string& path, OutsideFileError error) {
    switch (error) {
    case OutsideFileError::none:
    case OutsideFileError::missing: return std::string();
    case OutsideFileError::notRegular: return notRegularProblem(path);
    case OutsideFileError::unreadable: return unreadableProblem(path);
    case OutsideFileError::tooLarge: return tooLargeProblem(path);
    }
    return "not readable";
}

OutsideFileReporter::OutsideFileReporter(TimeSource now, Limits limits)
    : now_(now ? std::move(now) : TimeSource([] { return std::chrono::steady_clock::now(); })), limits_(limits) {}

OutsideFileReporter& OutsideFileReporter::shared() {
    static OutsideFileReporter reporter;
    return reporter;
}

void OutsideFileReporter::note(const QLoggingCategory& category, const std::string& path, OutsideFileError error) {
    if (error == OutsideFileError::none || error == OutsideFileError::missing) {
        note(category, path, std::string());
        return;
    }
    {
        // Describing the problem looks at the path again: only when it may be logged.
        std::lock_guard lock(mutex_);
        auto it = logged_.find(path);
        if (it != logged_.end() && it->second.error == error) return;
    }
    record(category, path, error, outsideFileProblem(path, error));
}

void OutsideFileReporter::note(const QLoggingCategory& category, const std::string& path, const std::string& problem) {
    record(category, path, std::nullopt, problem);
}

void OutsideFileReporter::record(const QLoggingCategory& category, const std::string& path,
                                 std::optional<OutsideFileError> error, const std::string& problem) {
    {
        std::lock_guard lock(mutex_);
        auto it = logged_.find(path);
        if (problem.empty()) {
            if (it != logged_.end()) logged_.erase(it);
            return;
        }
        if (it != logged_.end() && it->second.problem == problem) {
            it->second.error = error;
            return;
        }
        if (!takeLine()) return;
        if (it != logged_.end())
            it->second = {error, problem};
        else if (logged_.size() < limits_.maxRemembered)
            logged_.emplace(path, Logged{error, problem});
    }
    qCWarning(category).noquote() << log::q("Agent file " + log::escaped(path) + " skipped: " + log::escaped(problem));
}

bool OutsideFileReporter::takeLine() {
    const auto now = now_();
    if (linesInWindow_ == 0 || now - windowStart_ >= std::chrono::minutes(1)) {
        windowStart_ = now;
        linesInWindow_ = 0;
    }
    if (linesInWindow_ >= limits_.linesPerMinute) return false;
    ++linesInWindow_;
    return true;
}

void reportOutsideFile(const std::string& path, OutsideFileError error) {
    OutsideFileReporter::shared().note(log::agents(), path, error);
}

void reportOutsideFile(const QLoggingCategory& category, const std::string& path, OutsideFileError error) {
    OutsideFileReporter::shared().note(category, path, error);
}

void reportOutsideFile(const QLoggingCategory& category, const std::string& path, const std::string& problem) {
    OutsideFileReporter::shared().note(category, path, problem);
}

} // namespace quorvel
