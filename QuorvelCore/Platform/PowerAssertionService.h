#pragma once
// Named idle-sleep assertions: while one of type preventUserIdleSystemSleep is
// held the machine does not sleep for inactivity; preventUserIdleDisplaySleep
// keeps the display on as well.
#include <cstdint>
#include <string>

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

class PowerAssertionService {
public:
    virtual ~PowerAssertionService() = default;
    // kAssertionSuccess and a non-zero id, or another code.
    virtual int create(AssertionType type, const std::string& name, uint32_t& id) = 0;
    // Ends the assertion; unknown ids are ignored.
    virtual void release(uint32_t id) = 0;
    // Whether a created assertion is in force right now. A service whose
    // inhibitor went away with the program that granted it answers false until
    // it has taken it again.
    virtual bool isHeld(uint32_t id) const { return id != 0; }
    // Why the last create() failed, naming the interfaces tried; empty when it did not.
    virtual std::string lastFailure() const { return {}; }
};

} // namespace quorvel::platform
