#pragma once
// Holds at most one idle-sleep assertion of each type, named after the hold's
// reason, so that a hold decision keeps the machine (and optionally the display) awake.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Foundation/Clock.h"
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

class IdleWakeAssertionController final : public IdleWakeControlling {
public:
    // Failed assertions are asked for again at most every kRetryInterval.
    static constexpr double kRetryIntervalSeconds = 5.0;

    explicit IdleWakeAssertionController(std::shared_ptr<platform::PowerAssertionService> service,
                                         std::shared_ptr<Clock> clock = nullptr);
    // The Linux inhibitors of this machine.
    IdleWakeAssertionController();
    ~IdleWakeAssertionController() override;

    // True while a system assertion is held and in force (the display one does
    // not count): false while the service that granted it is away.
    bool isActive() const override;
    // Keeps what is held when the display choice is unchanged, and the system
    // assertion when only the display choice changed (the display assertion is
    // then added or dropped alone); otherwise creates anew under "Quorvel: <reason>". False only when the
    // system assertion could not be created. A display assertion that could not
    // be created is retried on its own (the system one is kept), and a failed
    // system assertion is not asked for again, within kRetryIntervalSeconds:
    // no churn of inhibitors and log lines while the desktop lacks one.
    // An assertion whose answer comes later (every desktop service answers
    // without being waited for) counts from the moment it is granted:
    // "Acquired" is logged then, and a refusal is a failure like any other. The
    // display assertion is asked for once the system one was granted. A
    // refused assertion is kept while wanted: the service asks again, and a
    // grant that comes late still counts.
    bool acquire(const std::string& reason, bool preventDisplaySleep) override;
    void release() override;
    std::string statusDescription() const override;
    bool displayHoldAvailable() const override;
    IdleHoldState holdState() const override;
    void setOnChange(std::function<void()> onChange) override;

private:
    struct Held {
        uint32_t system = 0;
        bool systemGranted = false;
        uint32_t display = 0;
        bool displayGranted = false;
    };
    void releaseLocked();
    void releaseHeldLocked(const Held& held);
    void createDisplayLocked(const std::string& name, double now);
    bool dueLocked(double retryAt, double now) const;
    void decided(uint32_t id);
    void decidedLocked(uint32_t id);
    void systemFailedLocked(int rc, const std::string& why, double now);
    void displayFailedLocked(int rc, const std::string& why, double now);

    std::shared_ptr<platform::PowerAssertionService> service_;
    std::shared_ptr<Clock> clock_;
    mutable std::mutex lock_;
    uint32_t systemAssertionID_ = 0;
    uint32_t displayAssertionID_ = 0;
    // The display was asked for with the held system assertion (and failed when displayAssertionID_ is 0).
    bool displayRequested_ = false;
    // Granted (an assertion still awaiting its answer is not).
    bool systemGranted_ = false;
    bool displayGranted_ = false;
    std::string heldName_;
    std::string heldReason_;
    bool wanted_ = false;         // acquire was called since the last release
    std::string createFailure_;   // why the system assertion could not even be asked for
    std::function<void()> onChange_;
    double systemRetryAt_ = 0;   // no system attempt before this (seconds since 1970); 0 = any time
    double displayRetryAt_ = 0;
    // Failures repeat at every evaluation: logged when they start, then once a minute.
    log::RateLimiter systemFailureLog_;
    log::RateLimiter displayFailureLog_;
};

} // namespace quorvel
