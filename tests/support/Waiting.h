#pragma once
// Waiting in a test for something another thread, process or the event loop
// brings about, with a generous deadline. Every wait of the tests goes through
// pollUntil, so each checks the condition the same way: at once, every few
// milliseconds, and once more at the deadline.
#include <QCoreApplication>
#include <QThread>
#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::test {

// Whether the waiting thread runs the Qt event loop between checks (timers,
// D-Bus replies, widgets, queued calls) or only sleeps.
enum class Pump { none, events };

// Polls until `condition` holds or `timeout` has passed; whether it held.
inline bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                      Pump pump = Pump::none) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pump == Pump::events) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Polls without running the event loop.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return pollUntil(condition, timeout, Pump::none);
}

// The same while running the Qt event loop.
inline bool processEventsUntil(const std::function<bool()>& condition, int timeoutMs = 10000) {
    return pollUntil(condition, std::chrono::milliseconds(timeoutMs), Pump::events);
}

} // namespace quorvel::test
