#include "Usage/UsageThreads.h"

#include <pthread.h>

#include <future>
#include <memory>

namespace quorvel {

namespace {
void nameThisThread(const std::string& name) {
    // Linux allows 15 characters plus the terminator.
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}
} // namespace

PollTimer::~PollTimer() {
    stop();
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) thread_.detach();  // destroyed by its own tick
}

void PollTimer::start(std::chrono::milliseconds interval, std::function<void()> tick) {
    stop();
    std::lock_guard lock(mutex_);
    stopRequested_ = false;
    thread_ = std::thread([this, interval, tick = std::move(tick)] { run(interval, tick); });
}

void PollTimer::stop() {
    std::thread finished;
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
        if (!thread_.joinable()) return;
        if (thread_.get_id() == std::this_thread::get_id()) {
            // Called from a tick: the loop ends after it; the thread is joined
            // by the next start() or stop() from elsewhere, or by the destructor.
            wake_.notify_all();
            return;
        }
        finished = std::move(thread_);
    }
    wake_.notify_all();
    finished.join();
}

bool PollTimer::isRunning() const {
    std::lock_guard lock(mutex_);
    return thread_.joinable() && !stopRequested_;
}

void PollTimer::run(std::chrono::milliseconds interval, std::function<void()> tick) {
    nameThisThread(threadName_);
    using clock = std::chrono::steady_clock;
    auto next = clock::now() + interval;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, next, [this] { return stopRequested_; })) return;
        }
        tick();
        next += interval;
        auto now = clock::now();
        if (next < now) next = now;
    }
}

SerialWorker::SerialWorker(std::string threadName) : threadName_(std::move(threadName)) {
    thread_ = std::thread([this] { run(); });
}

SerialWorker::~SerialWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        if (isCurrentThread())
            thread_.detach();
        else
            thread_.join();
    }
}

void SerialWorker::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    wake_.notify_one();
}

bool SerialWorker::runAndWait(std::function<void()> fn, std::chrono::milliseconds timeout) {
    if (isCurrentThread()) {
        fn();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    post([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    return finished.wait_for(timeout) == std::future_status::ready;
}

void SerialWorker::run() {
    nameThisThread(threadName_);
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
    }
}

} // namespace quorvel
