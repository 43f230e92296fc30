#pragma once
// The application's end of the hook channel: a Unix-domain socket that takes
// one hook event per connection and hands it to a delegate.
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "Foundation/Clock.h"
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

class HookEventReceiver final {
public:
    // <data>/run/quorvel.sock, computed once per process (the relay computes the
    // same path in its own process).
    static const std::string& defaultSocketPath();

    explicit HookEventReceiver(std::string socketPath, std::shared_ptr<Clock> clock = Clock::system());
    ~HookEventReceiver();
    HookEventReceiver(const HookEventReceiver&) = delete;
    HookEventReceiver& operator=(const HookEventReceiver&) = delete;

    const std::string& socketPath() const { return socketPath_; }
    // Held weakly: a delegate that has gone away hears nothing.
    void setDelegate(std::weak_ptr<HookEventReceiverDelegate> delegate);

    // Listens on the socket path; does nothing when already running. Throws
    // HookEventReceiverError and then stays stopped.
    void start();
    // Stops listening and removes the socket file; does nothing when stopped.
    // Returns once the receiver's thread has ended (at once when called from a
    // delegate on that thread).
    void stop();
    bool isRunning() const;

private:
    // The descriptors of one listening period. The thread closes the listening
    // socket as it ends; stop() closes the wake descriptor after the join (the
    // thread does when stop() was called from a delegate on it).
    struct Listening {
        int listenFd = -1;
        int wakeFd = -1;
        std::atomic<bool> stoppedFromWithin{false};
    };

    void prepareDirectory() const;
    void run(std::shared_ptr<Listening> listening);
    void handleClient(int fd, int wakeFd, std::string& buffer);

    const std::string socketPath_;
    const std::shared_ptr<Clock> clock_;

    mutable std::mutex runningMutex_;   // guards the whole of start() and stop()
    bool running_ = false;
    std::shared_ptr<Listening> listening_;
    std::thread thread_;

    std::mutex delegateMutex_;
    std::weak_ptr<HookEventReceiverDelegate> delegate_;
};

} // namespace quorvel
