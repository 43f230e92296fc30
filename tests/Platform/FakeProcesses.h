#pragma once
// Stand-ins for the running-applications list and the process listing.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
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

// Answers with a fixed listing, or runs a function (to block, count or fail).
class FakeProcessListing final : public ProcessListing {
public:
    using Entries = std::optional<std::vector<ProcessEntry>>;
    explicit FakeProcessListing(Entries entries = std::vector<ProcessEntry>{}) : entries_(std::move(entries)) {}
    explicit FakeProcessListing(std::function<Entries()> fn) : fn_(std::move(fn)) {}
    Entries processes() override {
        ++lists;
        std::function<Entries()> fn;
        {
            std::lock_guard lock(mutex_);
            if (!fn_) return entries_;
            fn = fn_;
        }
        return fn();
    }
    // What listWithoutReading() answers (a steady process table, or one with something new).
    std::atomic<bool> settled{false};
    std::atomic<int> quickLists{0};
    bool listWithoutReading() override {
        ++quickLists;
        return settled.load();
    }
    // What generation() answers; negative: the listing cannot tell.
    std::atomic<int64_t> listGeneration{-1};
    std::atomic<int> lists{0};
    std::optional<uint64_t> generation() const override {
        const int64_t g = listGeneration.load();
        return g < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(g));
    }
    void set(Entries entries) {
        std::lock_guard lock(mutex_);
        fn_ = nullptr;
        entries_ = std::move(entries);
    }

private:
    std::mutex mutex_;
    Entries entries_;
    std::function<Entries()> fn_;
};

} // namespace quorvel::test
