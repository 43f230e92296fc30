/*
 * Implements the process-wide steady clock and a manual clock that moves only on advance.
 * generation_ counts advances and waiting_/waitingAt_ record threads waiting with nothing due,
 * which lets waitForSettled tell when a waiter has seen the latest time.
 */
#include "Foundation/MonotonicClock.h"

namespace quorvel {

std::shared_ptr<MonotonicClock> MonotonicClock::steady() {
    static std::shared_ptr<MonotonicClock> clock = std::make_shared<SteadyMonotonicClock>();
    return clock;
}

void SteadyMonotonicClock::waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                                     TimePoint due) const {
    // max() means no deadline, so the wait is plain rather than timed.
    if (due == TimePoint::max())
        wake.wait(lock);
    else
        wake.wait_until(lock, due);
}

MonotonicClock::TimePoint ManualMonotonicClock::now() const {
    std::lock_guard guard(mutex_);
    return TimePoint{} + elapsed_;
}

void ManualMonotonicClock::advance(Duration by) {
    std::lock_guard guard(mutex_);
    elapsed_ += by;
    ++generation_;
}

void ManualMonotonicClock::waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                                     TimePoint due) const {
    {
        std::lock_guard guard(mutex_);
        // A due time already reached returns at once, without counting as a waiter.
        if (TimePoint{} + elapsed_ >= due) return;
        ++waiting_;
        // Recording the generation lets waitForSettled tell whether this waiter saw the latest
        // advance.
        waitingAt_ = generation_;
    }
    settled_.notify_all();
    // A short real wait: an advance does not reach the waiter's condition
    // variable, so the waiter comes back to look at the time.
    wake.wait_for(lock, std::chrono::milliseconds(1));
    std::lock_guard guard(mutex_);
    --waiting_;
}

bool ManualMonotonicClock::waitForSettled(std::chrono::milliseconds timeout) const {
    std::unique_lock guard(mutex_);
    // True only while some thread waits and began after the latest advance; an advance changes
    // generation_ and makes this false until a waiter comes back.
    return settled_.wait_for(guard, timeout, [this] { return waiting_ > 0 && waitingAt_ == generation_; });
}

} // namespace quorvel
