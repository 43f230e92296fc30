/*
 * SystemClock reads system_clock as fractional seconds since 1970, and Clock::system shares one
 * instance.
 */
#include "Foundation/Clock.h"

#include <chrono>

namespace quorvel {

Date SystemClock::now() const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return Date::fromSecondsSince1970(static_cast<double>(ns) / 1e9);
}

std::shared_ptr<Clock> Clock::system() {
    // Built once, on the first call, even with concurrent callers.
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

} // namespace quorvel
