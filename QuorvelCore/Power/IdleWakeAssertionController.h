#pragma once
// Holds at most one idle-sleep assertion of each type, named after the hold's
// reason, so that a hold decision keeps the machine (and optionally the display) awake.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Foundation/Log.h"
#include "Platform/PowerAssertionService.h"

namespace quorvel {

// Shown beside the display setting when nothing on this desktop keeps the display on.
inline constexpr const char* kDisplayHoldUnavailableText = "Display hold not available on this desktop";

// What became of the hold the coordinator wants: surfaces say "awake" only
// when it was granted.
struct IdleHoldState {
    enum class State {
        none,     // no hold wanted
        pending,  // asked, the desktop has not answered (or is being asked again)
        held,     // granted and in force
        refused,  // not granted within the deadline, or refused; `failure` says why
    };
    State state = State::none;
    std::string failure;  // each interface asked and its answer
    // The display is kept on too: its own assertion granted and in force.
    bool displayHeld = false;

    bool operator==(const IdleHoldState&) const = default;
};

class IdleWakeControlling {
public:
    virtual ~IdleWakeControlling() = default;
    virtual bool isActive() const = 0;
    virtual bool acquire(const std::string& reason, bool preventDisplaySleep) = 0;
    virtual void release() = 0;
    // What is held and through which interfaces, or why not, for diagnostics.
    virtual std::string statusDescription() const { return {}; }
    // Whether this desktop offers anything that keeps the display on.
    virtual bool displayHoldAvailable() const { return true; }
    // What became of the system assertion since acquire (none after release).
    virtual IdleHoldState holdState() const {
        return {isActive() ? IdleHoldState::State::held : IdleHoldState::State::none, {}};
    }
    // Called (on the thread that runs the desktop's answers, without a lock
    // held) whenever an awaited answer came.
    virtual void setOnChange(std::function<void()>) {}
};

// Says what it wants to the power-assertion service, which holds the
// assertions' state and moves them toward it; this class keeps only the
// wanted hold and what it has logged.
class IdleWakeAssertionController final : public IdleWakeControlling {
public:
    explicit IdleWakeAssertionController(std::shared_ptr<platform::PowerAssertionService> service);
    // The Linux inhibitors of this machine, asked and answered on a thread of
    // their own: their answers come there, "Acquired" is logged there, and
    // the change is told from there.
    IdleWakeAssertionController();
    ~IdleWakeAssertionController() override;

    // True while the system assertion is held and in force (the display one
    // does not count): false while the service that granted it is away.
    bool isActive() const override;
    // A system assertion already wanted is kept, under the name it was first
    // wanted with ("Quorvel: <reason>"), whatever the display choice; the
    // display assertion is added or dropped alone when that choice changes
    // (a desktop that applies a new inhibition late, PowerDevil about 5 s,
    // but drops one at once would otherwise leave a gap). The display
    // assertion is wanted once the system one was granted. Answers come
    // later: "Acquired" is logged at the grant, a refusal is a failure (logged
    // when it starts, then at most once a minute) and stays wanted, the
    // service asking again. True when the system assertion is held now.
    bool acquire(const std::string& reason, bool preventDisplaySleep) override;
    void release() override;
    std::string statusDescription() const override;
    bool displayHoldAvailable() const override;
    IdleHoldState holdState() const override;
    void setOnChange(std::function<void()> onChange) override;

private:
    // Acts on where the service says the assertions stand: logs grants and
    // failures, and wants or drops the display assertion as the choice asks.
    void followLocked();
    void logLocked(platform::AssertionType type, const platform::AssertionStatus& status);
    void unwantLocked(platform::AssertionType type);
    void changed();

    std::shared_ptr<platform::PowerAssertionService> service_;
    mutable std::mutex lock_;
    // What is wanted.
    bool wanted_ = false;
    bool displayWanted_ = false;
    std::string reason_;  // of the acquisition that first wanted the system assertion
    std::string name_;
    // What was logged: the ids logged as acquired ("Released" is logged for those alone).
    uint32_t systemAcquiredLogged_ = 0;
    uint32_t displayAcquiredLogged_ = 0;
    std::function<void()> onChange_;
    // Failures last as long as the desktop lacks an inhibitor: logged when they start, then once a minute.
    log::RateLimiter systemFailureLog_;
    log::RateLimiter displayFailureLog_;
};

} // namespace quorvel
