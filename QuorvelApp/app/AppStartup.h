#pragma once
// What the application does when it has launched and when it terminates.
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

private:
    int fd_;
};
// The lock, or nullptr with `refusal` set to the sentence to print when
// another copy holds it or when it cannot be established at all: running
// without it could mean two copies with two inhibitors, so we never do.
std::unique_ptr<SingleInstanceLock> acquireSingleInstanceLock(std::string& refusal);

// Without a display and with no platform chosen, run headless (offscreen) and say so.
void prepareHeadlessPlatformIfNeeded();

class AppStartup {
public:
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
};

} // namespace quorvel
