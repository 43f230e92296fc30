#pragma once
// Named idle-sleep assertions: while one of type preventUserIdleSystemSleep is
// held the machine does not sleep for inactivity; preventUserIdleDisplaySleep
// keeps the display on as well.
//
// At most one assertion of each type. The caller says what it wants (held
// under a name, or not at all); the service moves the assertion toward that
// and says where it stands. Desktop services answer later, so wanting one
// leaves it pending until a grant or a refusal came.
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

enum class AssertionState {
    none,     // not wanted
    pending,  // wanted, an answer is awaited (or the buses are still being read)
    held,     // granted and in force
    refused,  // wanted and not in force: refused, not answered in time, or its service went away
};

struct AssertionStatus {
    AssertionState state = AssertionState::none;
    uint32_t id = 0;         // names the assertion in logs; a new one each time it is wanted anew
    bool everHeld = false;   // granted at least once since it was wanted
    bool noBus = false;      // refused because no bus connection reached the services
    std::string failure;     // not held: each interface asked and its answer
    std::vector<std::string> routes;  // held: the interfaces holding it, e.g. "org.gnome.SessionManager(flags 4)"

    bool operator==(const AssertionStatus&) const = default;
};

class PowerAssertionService {
public:
    virtual ~PowerAssertionService() = default;
    // Wants the assertion of this type held under `name`. While it stays
    // wanted it keeps the name it was first wanted with, and a refused one is
    // asked for again by the service itself. Never calls back from within.
    virtual void want(AssertionType type, const std::string& name) = 0;
    // No longer wanted: what is held is given back (an answer still on its
    // way is given back when it comes). Never calls back from within.
    virtual void unwant(AssertionType type) = 0;
    virtual AssertionStatus status(AssertionType type) const = 0;
    // Whether anything on this desktop can keep the display on.
    virtual bool displayHoldAvailable() const { return true; }
    // Called (without any lock of the service held, on the thread that runs
    // its event loop) whenever the state of an assertion changed.
    virtual void setOnChange(std::function<void(AssertionType)>) {}
};

} // namespace quorvel::platform
