#pragma once
// The source of "now" for everything that reads the time, so tests can drive it.
#include <atomic>
#include <memory>

#include "Foundation/Date.h"

namespace quorvel {

class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;
    // The wall clock, shared by the whole process.
    static std::shared_ptr<Clock> system();
};

class SystemClock final : public Clock {
public:
    Date now() const override;
};

// A clock that moves only when told to; safe to read from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Date start = Date::fromSecondsSince1970(1'800'000'000.0)) : seconds_(start.secondsSince1970()) {}
    Date now() const override { return Date::fromSecondsSince1970(seconds_.load()); }
    void set(Date d) { seconds_.store(d.secondsSince1970()); }
    void advance(double seconds) {
        double cur = seconds_.load();
        while (!seconds_.compare_exchange_weak(cur, cur + seconds)) {}
    }

private:
    std::atomic<double> seconds_;
};

} // namespace quorvel
