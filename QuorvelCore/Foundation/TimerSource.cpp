/*
 * Two implementations of the one-shot timer interface. The Qt source parents a single-shot QTimer
 * to the context and hands back a handle that watches it through a QPointer. The manual source
 * keeps every timer in a State guarded by one mutex: start() queues an entry, and advance() fires
 * due entries by due time, then start order, with the lock released. Each manual handle shares
 * ownership of State, so it can still be queried after the source itself is gone.
 */
#include "Foundation/TimerSource.h"

#include <QPointer>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvel {

namespace {
class QtTimer final : public TimerSource::Timer {
public:
    explicit QtTimer(QTimer* timer) : timer_(timer) {}
    void stop() override {
        // The QPointer is null once the QTimer has been deleted, after firing or together with its
        // context, so stop() then does nothing.
        if (!timer_) return;
        timer_->stop();
        timer_->deleteLater();
    }
    bool isActive() const override { return timer_ && timer_->isActive(); }
    std::chrono::milliseconds remaining() const override {
        return std::chrono::milliseconds(timer_ ? timer_->remainingTime() : -1);
    }

private:
    QPointer<QTimer> timer_;
};
} // namespace

std::shared_ptr<TimerSource> TimerSource::qt() {
    // Created on the first call and then shared by every caller for the rest of the process.
    static std::shared_ptr<TimerSource> source = std::make_shared<QtTimerSource>();
    return source;
}

std::shared_ptr<TimerSource::Timer> QtTimerSource::start(std::chrono::milliseconds after, QObject* context,
                                                         std::function<void()> fn) {
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    // The timer schedules its own deletion before calling fn, so it fires once and its handle then
    // reads inactive.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fn = std::move(fn)] {
        timer->deleteLater();
        fn();
    });
    timer->start(after);
    return std::make_shared<QtTimer>(timer);
}

struct ManualTimerSource::State {
    struct Entry;
    mutable std::mutex mutex;
    std::chrono::milliseconds elapsed{0};
    uint64_t started = 0;
    std::vector<std::shared_ptr<Entry>> waiting;

    TimePoint nowLocked() const { return TimePoint{} + elapsed; }
};

struct ManualTimerSource::State::Entry {
    std::chrono::milliseconds due;
    uint64_t order;
    QPointer<QObject> context;
    std::function<void()> fn;
    bool active = true;
};

namespace {
class ManualTimer final : public TimerSource::Timer {
public:
    ManualTimer(std::shared_ptr<ManualTimerSource::State> state,
                std::shared_ptr<ManualTimerSource::State::Entry> entry)
        : state_(std::move(state)), entry_(std::move(entry)) {}
    void stop() override {
        std::lock_guard lock(state_->mutex);
        entry_->active = false;
    }
    bool isActive() const override {
        std::lock_guard lock(state_->mutex);
        return entry_->active && entry_->context;
    }
    std::chrono::milliseconds remaining() const override {
        std::lock_guard lock(state_->mutex);
        if (!entry_->active) return std::chrono::milliseconds(-1);
        return std::max(entry_->due - state_->elapsed, std::chrono::milliseconds(0));
    }

private:
    std::shared_ptr<ManualTimerSource::State> state_;
    std::shared_ptr<ManualTimerSource::State::Entry> entry_;
};
} // namespace

ManualTimerSource::ManualTimerSource() : state_(std::make_shared<State>()) {}

TimerSource::TimePoint ManualTimerSource::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->nowLocked();
}

std::shared_ptr<TimerSource::Timer> ManualTimerSource::start(std::chrono::milliseconds after, QObject* context,
                                                             std::function<void()> fn) {
    std::lock_guard lock(state_->mutex);
    auto entry = std::make_shared<State::Entry>(
        State::Entry{state_->elapsed + std::max(after, std::chrono::milliseconds(0)), state_->started++, context,
                     std::move(fn)});
    state_->waiting.push_back(entry);
    return std::make_shared<ManualTimer>(state_, entry);
}

void ManualTimerSource::advance(std::chrono::milliseconds by) {
    std::unique_lock lock(state_->mutex);
    const std::chrono::milliseconds target = state_->elapsed + by;
    for (;;) {
        auto& waiting = state_->waiting;
        // Stopped entries and those whose context was destroyed are dropped before each pick, so
        // they never fire.
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [](const auto& e) { return !e->active || !e->context; }),
                      waiting.end());
        auto next = std::min_element(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
            return a->due != b->due ? a->due < b->due : a->order < b->order;
        });
        // Stops when nothing left is due by target; e.g. after start(100) and start(250) from 0,
        // advance(200) fires only the first.
        if (next == waiting.end() || (*next)->due > target) break;
        std::shared_ptr<State::Entry> entry = *next;
        waiting.erase(next);
        entry->active = false;
        // now() reads the entry's due time while its callback runs.
        state_->elapsed = std::max(state_->elapsed, entry->due);
        std::function<void()> fn = std::move(entry->fn);
        // The lock is released around fn so the callback can start, stop or query timers on this
        // source, and the loop rescans afterwards, so a timer fn starts that falls due by target
        // fires in this same advance.
        lock.unlock();
        fn();
        lock.lock();
    }
    // Time ends at target even when no timer fired.
    state_->elapsed = std::max(state_->elapsed, target);
}

size_t ManualTimerSource::pending() const {
    std::lock_guard lock(state_->mutex);
    return static_cast<size_t>(std::count_if(state_->waiting.begin(), state_->waiting.end(),
                                             [](const auto& e) { return e->active && e->context; }));
}

} // namespace quorvel
