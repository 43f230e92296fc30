#pragma once
// Stand-ins for the running-applications list and the process listing.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Hooks/ProcessMonitor.h"
#include "Platform/ProcessListing.h"
#include "Platform/RunningApplications.h"

namespace quorvel::test {

class FakeRunningApplications final : public RunningApplicationsProvider {
public:
    explicit FakeRunningApplications(std::vector<RunningApplication> apps = {}) : apps_(std::move(apps)) {}
    std::vector<RunningApplication> runningApplications() const override {
        std::lock_guard lock(mutex_);
        return apps_;
    }
    void set(std::vector<RunningApplication> apps) {
        std::lock_guard lock(mutex_);
        apps_ = std::move(apps);
    }

private:
    mutable std::mutex mutex_;
    std::vector<RunningApplication> apps_;
};

// Answers with a fixed listing, written as `ps -axwwo pid,command` prints it,
// or runs a function (to block, count or fail).
class FakeProcessListing final : public ProcessListing {
public:
    explicit FakeProcessListing(std::optional<std::string> text = std::string("  PID COMMAND\n")) : text_(std::move(text)) {}
    explicit FakeProcessListing(std::function<std::optional<std::string>()> fn) : fn_(std::move(fn)) {}
    std::optional<std::vector<ProcessEntry>> processes() override {
        std::function<std::optional<std::string>()> fn;
        std::optional<std::string> text;
        {
            std::lock_guard lock(mutex_);
            if (fn_) {
                fn = fn_;
            } else {
                text = text_;
            }
        }
        if (fn) text = fn();
        if (!text) return std::nullopt;
        return processscan::parseProcessList(*text);
    }
    // What listWithoutReading() answers (a steady process table, or one with something new).
    std::atomic<bool> settled{false};
    std::atomic<int> quickLists{0};
    bool listWithoutReading() override {
        ++quickLists;
        return settled.load();
    }
    void set(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        fn_ = nullptr;
        text_ = std::move(text);
    }

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
    std::function<std::optional<std::string>()> fn_;
};

} // namespace quorvel::test
