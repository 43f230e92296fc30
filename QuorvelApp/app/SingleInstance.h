#pragma once
// The steps of start-up that come before Qt, shared by the front program
// (installed as Quorvel, no Qt) and the application it starts: the single
// instance lock, the socket on which the running copy takes a second start's
// request for its window, the headless platform, the hook socket bound early,
// and the hand-over of the lock and sockets from the front to the application.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

// A lock held for the life of the process so that a second copy for the same
// user exits instead of taking over the hook socket.
class SingleInstanceLock {
public:
    explicit SingleInstanceLock(int fd) : fd_(fd) {}
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};
// The lock, or nullptr with `refusal` set to the sentence to print when
// another copy holds it or when it cannot be established at all: running
// without it could mean two copies with two inhibitors, so we never do.
// heldByAnotherCopy (when given) tells the first case from the second.
std::unique_ptr<SingleInstanceLock> acquireSingleInstanceLock(std::string& refusal,
                                                              bool* heldByAnotherCopy = nullptr);

// A second start (from the desktop's application list, say) asks the copy
// that holds the lock to show its main window, over a socket of its own beside
// the lock: without a tray the window is the only way back into the
// application. The request is the line "show", the answer "shown", both
// between processes of the same user only.
std::string windowRequestSocketPath();   // <run>/window.sock
inline constexpr const char* kWindowRequest = "show\n";
inline constexpr const char* kWindowShownAnswer = "shown\n";
// Binds and listens on it; only the holder of the lock calls this, so a file
// left at the path by a copy that died is replaced. -1 when it cannot.
int listenForWindowRequests();
// Asks the running copy to show its window: true once it answered that it
// did. A copy that has just taken the lock may not listen yet, so a missing
// socket is tried again for a moment; the answer is waited for up to
// answerTimeoutMs (the copy may still be loading).
bool askRunningCopyToShowWindow(int answerTimeoutMs = 10000);

// Without a display and with no platform chosen, run headless (offscreen) and say so.
void prepareHeadlessPlatformIfNeeded();

// Binds and listens on the hook socket the way the application's receiver
// does (its directory already checked by the lock), so that connections queue
// from the first milliseconds. -1 when it cannot: a live server answers there,
// or anything fails; the application then tries itself and logs why.
int listenOnHookSocket(const std::string& path);

// What the front hands to the application it starts: the descriptor numbers
// in kFrontDescriptorsVariable as "<lock>,<socket>,<window>" (a socket -1
// when the front could not listen on it), followed by
// ",<serving>,<pid>,<spool start>" while a child of the front answers the
// hook socket (see FrontHookServer): the application's end of the control
// socket, the child's pid, and where this run's lines begin in the hook
// spool. The front's own path goes in paths::kFrontProgramVariable. Only
// those descriptors are left open across the exec.
inline constexpr const char* kFrontDescriptorsVariable = "QUORVEL_FRONT_FDS";
struct FrontHandOver {
    std::unique_ptr<SingleInstanceLock> lock;   // null when none was handed over (or it was not the lock)
    int socketFd = -1;                          // the listening hook socket, close-on-exec again
    int windowFd = -1;                          // the listening window-request socket, likewise
    // While the front's child answers the hook socket: the control socket
    // (a byte, or its end, tells the child to stop), the child's pid, and
    // where this run's events begin in the spool.
    int servingFd = -1;
    int servingPid = -1;
    uint64_t spoolStart = 0;
};
// In the application: takes what the front handed over and removes the
// variables, so that nothing it starts inherits them. Without a front, both
// are empty and the application establishes the instance itself.
FrontHandOver takeFrontHandOver();

} // namespace quorvel
