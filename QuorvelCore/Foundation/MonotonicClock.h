#pragma once
// The source of elapsed time for everything that waits for a moment (renewals,
// lifetimes): the steady clock in the programs, a manual one in tests, so a
// test moves time on instead of sleeping through it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quorvel {

class MonotonicClock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~MonotonicClock() = default;
    virtual TimePoint now() const = 0;
    // Waits on `wake` (its mutex held by `lock`) until notified or until `due`
    // on this clock (TimePoint::max(): no deadline). May return early: callers
    // check their condition and the time again, as with any condition variable.
    virtual void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint due) const = 0;

    // The steady clock, shared by the whole process.
    static std::shared_ptr<MonotonicClock> steady();
};

class SteadyMonotonicClock final : public MonotonicClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint due) const override;
};

// A clock that moves only when told to. A thread waiting on it looks at the
// time again at least every millisecond of real time, and the test can wait
// until such a thread has seen the latest time and gone back to waiting
// (waitForSettled), which is how it knows that nothing more happens.
class ManualMonotonicClock final : public MonotonicClock {
public:
    TimePoint now() const override;
    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock, TimePoint due) const override;

    void advance(Duration by);
    // True once a thread waits on this clock with nothing due at the present
    // time; false if none does within `timeout` of real time.
    bool waitForSettled(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable settled_;
    Duration elapsed_{};
    uint64_t generation_ = 0;         // moves with every advance
    mutable uint64_t waiting_ = 0;    // threads now waiting with nothing due
    mutable uint64_t waitingAt_ = 0;  // the generation they saw
};

} // namespace quorvel
