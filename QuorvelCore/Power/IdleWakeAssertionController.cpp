#include "Power/IdleWakeAssertionController.h"

#include "Platform/LinuxPowerAssertionService.h"

namespace quorvel {

using platform::AssertionType;

IdleWakeAssertionController::IdleWakeAssertionController(std::shared_ptr<platform::PowerAssertionService> service,
                                                         std::shared_ptr<Clock> clock)
    : service_(std::move(service)), clock_(clock ? std::move(clock) : Clock::system()) {}

IdleWakeAssertionController::IdleWakeAssertionController()
    : IdleWakeAssertionController(std::make_shared<platform::LinuxPowerAssertionService>()) {}

IdleWakeAssertionController::~IdleWakeAssertionController() {
    std::lock_guard lock(lock_);
    releaseLocked();
}

bool IdleWakeAssertionController::isActive() const {
    std::lock_guard lock(lock_);
    return systemAssertionID_ != 0 && service_->isHeld(systemAssertionID_);
}

bool IdleWakeAssertionController::dueLocked(double retryAt, double now) const {
    // A clock set back must not postpone the retry for ever.
    return retryAt == 0 || now >= retryAt || now < retryAt - 2 * kRetryIntervalSeconds;
}

bool IdleWakeAssertionController::acquire(const std::string& reason, bool preventDisplaySleep) {
    std::lock_guard lock(lock_);
    const double now = clock_->now().secondsSince1970();
    if (systemAssertionID_ != 0 && (displayAssertionID_ != 0) == preventDisplaySleep) return true;
    if (systemAssertionID_ != 0 && preventDisplaySleep && displayRequested_) {
        // The display assertion failed with this system assertion: retry it alone, now and then.
        if (dueLocked(displayRetryAt_, now)) createDisplayLocked(heldName_, now);
        return true;
    }
    if (systemAssertionID_ == 0 && !dueLocked(systemRetryAt_, now)) return false;
    releaseLocked();

    const std::string name = "Quorvel: " + reason;
    uint32_t id = 0;
    const int rc = service_->create(AssertionType::preventUserIdleSystemSleep, name, id);
    if (rc != platform::kAssertionSuccess || id == 0) {
        systemRetryAt_ = now + kRetryIntervalSeconds;
        if (systemFailureLog_.shouldLog()) {
            qCCritical(log::power()).noquote()
                << QStringLiteral("Failed to acquire PreventUserIdleSystemSleep assertion: %1").arg(rc);
            if (const std::string why = service_->lastFailure(); !why.empty())
                qCCritical(log::power()).noquote() << QStringLiteral("Idle inhibitor not taken: %1").arg(log::q(why));
        }
        return false;
    }
    systemRetryAt_ = 0;
    systemFailureLog_.reset();
    systemAssertionID_ = id;
    heldName_ = name;
    qCInfo(log::power()).noquote() << QStringLiteral("Acquired PreventUserIdleSystemSleep assertion ID: %1 reason: %2")
                                          .arg(id)
                                          .arg(log::q(log::escaped(reason)));

    displayRequested_ = preventDisplaySleep;
    displayRetryAt_ = 0;
    if (preventDisplaySleep) createDisplayLocked(name, now);
    return true;
}

void IdleWakeAssertionController::createDisplayLocked(const std::string& name, double now) {
    uint32_t displayID = 0;
    const int drc = service_->create(AssertionType::preventUserIdleDisplaySleep, name, displayID);
    if (drc == platform::kAssertionSuccess && displayID != 0) {
        displayFailureLog_.reset();
        displayAssertionID_ = displayID;
        displayRetryAt_ = 0;
        qCInfo(log::power()).noquote()
            << QStringLiteral("Acquired PreventUserIdleDisplaySleep assertion ID: %1").arg(displayID);
        return;
    }
    displayRetryAt_ = now + kRetryIntervalSeconds;
    if (displayFailureLog_.shouldLog()) {
        qCCritical(log::power()).noquote()
            << QStringLiteral("Failed to acquire PreventUserIdleDisplaySleep assertion: %1").arg(drc);
        if (const std::string why = service_->lastFailure(); !why.empty())
            qCCritical(log::power()).noquote() << QStringLiteral("Display inhibitor not taken: %1").arg(log::q(why));
    }
}

void IdleWakeAssertionController::release() {
    std::lock_guard lock(lock_);
    releaseLocked();
}

void IdleWakeAssertionController::releaseLocked() {
    if (systemAssertionID_ != 0) {
        service_->release(systemAssertionID_);
        qCInfo(log::power()).noquote()
            << QStringLiteral("Released PreventUserIdleSystemSleep assertion ID: %1").arg(systemAssertionID_);
        systemAssertionID_ = 0;
    }
    if (displayAssertionID_ != 0) {
        service_->release(displayAssertionID_);
        qCInfo(log::power()).noquote()
            << QStringLiteral("Released PreventUserIdleDisplaySleep assertion ID: %1").arg(displayAssertionID_);
        displayAssertionID_ = 0;
    }
    displayRequested_ = false;
    displayRetryAt_ = 0;
}

} // namespace quorvel
