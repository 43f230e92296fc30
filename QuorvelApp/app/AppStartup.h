#pragma once
// What the application does when it has launched and when it terminates.
#include <memory>
#include <optional>

namespace quorvel {

// A lock held for the life of the process so that a second copy for the same
// user exits instead of taking over the hook socket. nullopt when another copy holds it.
class SingleInstanceLock {
public:
    explicit SingleInstanceLock(int fd) : fd_(fd) {}
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

private:
    int fd_;
};
std::unique_ptr<SingleInstanceLock> acquireSingleInstanceLock();

// Without a display and with no platform chosen, run headless (offscreen) and say so.
void prepareHeadlessPlatformIfNeeded();

class AppStartup {
public:
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
};

} // namespace quorvel
