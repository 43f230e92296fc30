#pragma once
// The application's end of the hook channel: a Unix-domain socket that takes
// one hook event per connection and hands it to a delegate.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "Foundation/Clock.h"
#include "Foundation/MonotonicClock.h"
#include "Hooks/HookEvent.h"

namespace quorvel {

// Receives every decoded hook event, on the receiver's own thread, after the
// sender has had its reply. Implementations must accept calls from that thread.
class HookEventReceiverDelegate {
public:
    virtual ~HookEventReceiverDelegate() = default;
    virtual void didReceiveHookEvent(const HookEvent& event) = 0;
};

// Why start() failed; what() is a sentence for the log.
class HookEventReceiverError : public std::runtime_error {
public:
    enum class Kind {
        directory,          // the socket directory could not be created
        insecureDirectory,  // a symlink, not ours, or writable by group or others
        alreadyRunning,     // a live server answers at the socket path
        payloadTooLarge,    // the path does not fit a Unix socket address
        posix,              // socket, bind or listen failed; code() is errno
    };
    HookEventReceiverError(Kind kind, int code, const std::string& message)
        : std::runtime_error(message), kind_(kind), code_(code) {}
    Kind kind() const { return kind_; }
    int code() const { return code_; }

private:
    Kind kind_;
    int code_;
};

// The hook socket as the application's coordinator and its views use it.
class HookSocketService {
public:
    virtual ~HookSocketService() = default;
    virtual const std::string& socketPath() const = 0;
    virtual void setDelegate(std::weak_ptr<HookEventReceiverDelegate> delegate) = 0;
    virtual void start() = 0;
    virtual void adoptListeningSocket(int fd) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // No socket: the default path, never listening; a socket handed to it is closed.
    static std::shared_ptr<HookSocketService> none();
};

class HookEventReceiver final : public HookSocketService {
public:
    // <data>/run/quorvel.sock, computed once per process (the relay computes the
    // same path in its own process).
    static const std::string& defaultSocketPath();

    explicit HookEventReceiver(std::string socketPath, std::shared_ptr<Clock> clock = Clock::system());
    ~HookEventReceiver();
    HookEventReceiver(const HookEventReceiver&) = delete;
    HookEventReceiver& operator=(const HookEventReceiver&) = delete;

    const std::string& socketPath() const override { return socketPath_; }
    // Held weakly: a delegate that has gone away hears nothing.
    void setDelegate(std::weak_ptr<HookEventReceiverDelegate> delegate) override;

    // Listens on the socket path; does nothing when already running. Throws
    // HookEventReceiverError and then stays stopped. A socket that cannot be
    // bound (something in the way at the path) is no such error: it is
    // logged once and bound as soon as it can be, like a socket file that
    // went away; isRunning() is false until then.
    void start() override;
    // Hands the receiver a socket already listening at its path (bound by the
    // front program before the application loaded), taken over by the next
    // start() instead of binding: connections queued on it meanwhile are
    // served. The receiver owns the descriptor from now on; one that is not
    // a listening Unix socket at this path is closed and start() binds as usual.
    void adoptListeningSocket(int fd) override;
    // Stops listening and removes the socket file; does nothing when stopped.
    // Returns once the receiver's thread has ended (at once when called from a
    // delegate on that thread). The thread is joined without any lock held, so
    // a delegate may call isRunning() or start() meanwhile.
    void stop() override;
    // False once stopped, while no socket of ours listens at the path (its
    // bind is being retried), and once the loop has ended by itself on an
    // error (logged, the socket file removed); start() then listens again.
    bool isRunning() const override;

    // How many times the receiving thread has woken up since start(): a loop
    // that is waiting properly wakes once per batch of work, never in a spin.
    uint64_t wakeups() const;
    // How many read deadlines the loop waits on, as of its latest wait: one
    // per connection still open, none once they have all gone (it then waits
    // without a timeout).
    size_t scheduledDeadlines() const;

    // Connections are served together by one poll loop, each with its own
    // read deadline; these are its tunables (tests change them).
    struct Tuning {
        // How long a connection may take to send its message (it is read
        // whole as soon as anything arrives, so this is the time a connection
        // may stay silent). Well beyond a second: on a loaded machine a relay
        // can be descheduled between connect and send for longer, and closing
        // its connection would lose its event. Only the same user's
        // connections are kept, their number bounded by the backlog and by
        // descriptors (accepting pauses when those run out).
        std::chrono::milliseconds readDeadline{10'000};
        // How long accepting pauses when the process is out of descriptors.
        std::chrono::milliseconds acceptPause{100};
        // How often the socket file is checked when its directory cannot be
        // watched, and a socket that could not be bound is tried again.
        std::chrono::milliseconds recheckInterval{2000};
        // What those times are measured on (tests move a manual clock). The
        // loop wakes for them as that clock's time says; with a manual clock
        // it sees an advance at its next wake-up.
        std::shared_ptr<MonotonicClock> clock = MonotonicClock::steady();
    };
    void setTuning(Tuning tuning);

private:
    class Server;   // one listening period: the poll loop and everything it owns
    struct DelegateSlot {
        std::mutex mutex;
        std::weak_ptr<HookEventReceiverDelegate> delegate;
    };

    const std::string socketPath_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<DelegateSlot> delegateSlot_ = std::make_shared<DelegateSlot>();
    Tuning tuning_;

    mutable std::mutex runningMutex_;   // guards running_, server_, thread_ and adoptedFd_, never held while joining
    bool running_ = false;
    int adoptedFd_ = -1;
    std::shared_ptr<Server> server_;
    std::thread thread_;
};

} // namespace quorvel
