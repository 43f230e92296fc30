#pragma once
// Named idle-sleep assertions: while one of type preventUserIdleSystemSleep is
// held the machine does not sleep for inactivity; preventUserIdleDisplaySleep
// keeps the display on as well.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::platform {

enum class AssertionType { preventUserIdleSystemSleep, preventUserIdleDisplaySleep };

inline const char* assertionTypeName(AssertionType type) {
    return type == AssertionType::preventUserIdleSystemSleep ? "PreventUserIdleSystemSleep"
                                                             : "PreventUserIdleDisplaySleep";
}

// Return codes of create().
inline constexpr int kAssertionSuccess = 0;
inline constexpr int kAssertionNoBus = 1;     // no D-Bus connection reached the services
inline constexpr int kAssertionRefused = 2;   // every service refused or did not answer
// Asked, and the answer comes later (the desktop portal answers through a
// request object): not held until the service grants it.
inline constexpr int kAssertionPending = 3;

class PowerAssertionService {
public:
    virtual ~PowerAssertionService() = default;
    // kAssertionSuccess and a non-zero id; kAssertionPending and a non-zero id
    // whose outcome is announced through onDecided; or a failure code.
    virtual int create(AssertionType type, const std::string& name, uint32_t& id) = 0;
    // Ends the assertion; unknown ids are ignored.
    virtual void release(uint32_t id) = 0;
    // Whether a created assertion is in force right now. A service whose
    // inhibitor went away with the program that granted it answers false until
    // it has taken it again.
    virtual bool isHeld(uint32_t id) const { return id != 0; }
    // Why the last create() failed, naming the interfaces tried; empty when it did not.
    virtual std::string lastFailure() const { return {}; }
    // Whether an answer is still awaited for the assertion (nothing granted yet).
    virtual bool isPending(uint32_t) const { return false; }
    // Why the assertion is not in force (each interface tried and its answer); empty when it is.
    virtual std::string failureOf(uint32_t) const { return {}; }
    // The interfaces holding it now, e.g. "org.gnome.SessionManager(flags 4)".
    virtual std::vector<std::string> routesOf(uint32_t) const { return {}; }
    // Whether anything on this desktop can keep the display on.
    virtual bool displayHoldAvailable() const { return true; }
    // Called (without any lock of the service held, on the thread that runs
    // its event loop) whenever an answer awaited for an assertion came.
    virtual void setOnDecided(std::function<void(uint32_t id)>) {}
};

} // namespace quorvel::platform
