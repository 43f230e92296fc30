#pragma once
// The two kinds of background thread the usage services run on: a repeating
// poll timer with its own thread (one per usage reader), and a serial work
// queue (the usage coordinator's). Plain threads, so they need no event loop
// and can be stopped and joined from any thread, also at process exit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quorvel {

// Calls a function every `interval` on its own thread, first one interval
// after start(). A tick that overruns the interval makes the next one come
// right after it; missed ticks are not made up, so ticks never pile up.
class PollTimer {
public:
    explicit PollTimer(std::string threadName) : threadName_(std::move(threadName)) {}
    ~PollTimer();
    PollTimer(const PollTimer&) = delete;
    PollTimer& operator=(const PollTimer&) = delete;

    // Replaces a running timer.
    void start(std::chrono::milliseconds interval, std::function<void()> tick);
    // Returns once no tick runs any more (a tick under way is waited for),
    // unless called from a tick itself, which only ends the timer.
    void stop();
    bool isRunning() const;

private:
    void run(std::chrono::milliseconds interval, std::function<void()> tick);

    const std::string threadName_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopRequested_ = false;
    std::thread thread_;
};

// Runs posted functions one after the other, in order, on one thread.
class SerialWorker {
public:
    explicit SerialWorker(std::string threadName);
    // Runs what is queued, then joins.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void post(std::function<void()> fn);
    // Posts fn and waits until it has run, at most `timeout`; true when it ran.
    // From the worker's own thread fn runs at once.
    bool runAndWait(std::function<void()> fn, std::chrono::milliseconds timeout);
    bool isCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    void run();

    const std::string threadName_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace quorvel
