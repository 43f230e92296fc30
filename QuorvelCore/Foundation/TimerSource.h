#pragma once
// One-shot timers for objects that live on a Qt event loop (retries,
// deadlines), and the time they are measured on: QTimers and the steady clock
// in the programs, a manual source in tests, so a test moves time on instead
// of sleeping through it.
#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

#include "Foundation/MonotonicClock.h"

namespace quorvel {

class TimerSource {
public:
    using TimePoint = MonotonicClock::TimePoint;

    // A started timer: it fires at most once, and never once stopped or once
    // its context is gone. Used on its context's thread.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void stop() = 0;
        virtual bool isActive() const = 0;
        // Until it fires; only meaningful while active.
        virtual std::chrono::milliseconds remaining() const = 0;
    };

    virtual ~TimerSource() = default;
    virtual TimePoint now() const = 0;
    // Calls fn once, `after` from now, on the thread of `context` (the thread
    // that calls this, running an event loop). The source keeps the timer: the
    // handle is needed only to stop it or look at it.
    virtual std::shared_ptr<Timer> start(std::chrono::milliseconds after, QObject* context,
                                         std::function<void()> fn) = 0;

    // QTimers and the steady clock, shared by the whole process.
    static std::shared_ptr<TimerSource> qt();
};

// A QTimer (of the default, coarse, type) that is a child of the context.
class QtTimerSource final : public TimerSource {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    std::shared_ptr<Timer> start(std::chrono::milliseconds after, QObject* context, std::function<void()> fn) override;
};

// Time moves only when told to, and the timers that fall due on the way fire
// then, on the thread that moves it (which must be their contexts' thread).
class ManualTimerSource final : public TimerSource {
public:
    ManualTimerSource();
    TimePoint now() const override;
    std::shared_ptr<Timer> start(std::chrono::milliseconds after, QObject* context, std::function<void()> fn) override;

    // Moves time on by `by`. Each timer due by then fires in turn, in the order
    // they are due (those due together in the order they were started), with
    // now() at its due time; one started by a firing timer fires too if it
    // falls due within `by`.
    void advance(std::chrono::milliseconds by);
    // Timers that have yet to fire (stopped ones and those whose context is gone left out).
    size_t pending() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace quorvel
