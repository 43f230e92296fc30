#include "Power/IdleWakeAssertionController.h"

#include "Platform/LinuxPowerAssertionService.h"

namespace quorvel {

using platform::AssertionType;

IdleWakeAssertionController::IdleWakeAssertionController(std::shared_ptr<platform::PowerAssertionService> service,
                                                         std::shared_ptr<Clock> clock)
    : service_(std::move(service)), clock_(clock ? std::move(clock) : Clock::system()) {
    service_->setOnDecided([this](uint32_t id) { decided(id); });
}

IdleWakeAssertionController::IdleWakeAssertionController()
    : IdleWakeAssertionController(std::make_shared<platform::LinuxPowerAssertionService>()) {}

IdleWakeAssertionController::~IdleWakeAssertionController() {
    service_->setOnDecided(nullptr);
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
    wanted_ = true;
    const double now = clock_->now().secondsSince1970();
    if (systemAssertionID_ != 0 && !systemGranted_) {
        // A display assertion comes only with a granted system one: it is asked
        // once that is, if the setting still wants it then.
        displayRequested_ = preventDisplaySleep;
        return false;
    }
    if (systemAssertionID_ != 0 && (displayAssertionID_ != 0) == preventDisplaySleep) return systemGranted_;
    if (systemAssertionID_ != 0 && preventDisplaySleep && displayRequested_) {
        // The display assertion failed with this system assertion: retry it alone, now and then.
        if (dueLocked(displayRetryAt_, now)) createDisplayLocked(heldName_, now);
        return systemGranted_;
    }
    if (systemAssertionID_ != 0) {
        // Only the display choice changed: the system assertion stays as it is,
        // since a desktop that applies a new inhibition late (PowerDevil: about
        // 5 s) but drops one at once would otherwise leave a gap.
        displayRetryAt_ = 0;
        displayRequested_ = preventDisplaySleep;
        if (preventDisplaySleep) {
            createDisplayLocked(heldName_, now);
        } else {
            releaseHeldLocked(Held{0, false, displayAssertionID_, displayGranted_});
            displayAssertionID_ = 0;
            displayGranted_ = false;
        }
        return systemGranted_;
    }
    if (!dueLocked(systemRetryAt_, now)) return false;
    releaseLocked();

    const std::string name = "Quorvel: " + reason;
    uint32_t id = 0;
    const int rc = service_->create(AssertionType::preventUserIdleSystemSleep, name, id);
    const bool pending = rc == platform::kAssertionPending && id != 0;
    if ((rc != platform::kAssertionSuccess && !pending) || id == 0) {
        createFailure_ = service_->lastFailure();
        systemFailedLocked(rc, createFailure_, now);
        return false;
    }
    createFailure_.clear();
    systemAssertionID_ = id;
    systemGranted_ = !pending;
    heldName_ = name;
    heldReason_ = reason;
    if (systemGranted_) {
        systemRetryAt_ = 0;
        systemFailureLog_.reset();
        qCInfo(log::power()).noquote() << QStringLiteral("Acquired PreventUserIdleSystemSleep assertion ID: %1 reason: %2")
                                              .arg(id)
                                              .arg(log::q(log::escaped(reason)));
    }

    displayRequested_ = preventDisplaySleep;
    displayRetryAt_ = 0;
    if (preventDisplaySleep && systemGranted_) createDisplayLocked(name, now);
    return systemGranted_;
}

void IdleWakeAssertionController::systemFailedLocked(int rc, const std::string& why, double now) {
    systemRetryAt_ = now + kRetryIntervalSeconds;
    if (!systemFailureLog_.shouldLog()) return;
    qCCritical(log::power()).noquote() << QStringLiteral("Failed to acquire PreventUserIdleSystemSleep assertion: %1").arg(rc);
    if (!why.empty()) qCCritical(log::power()).noquote() << QStringLiteral("Idle inhibitor not taken: %1").arg(log::q(why));
}

void IdleWakeAssertionController::displayFailedLocked(int rc, const std::string& why, double now) {
    displayRetryAt_ = now + kRetryIntervalSeconds;
    if (!displayFailureLog_.shouldLog()) return;
    qCCritical(log::power()).noquote()
        << QStringLiteral("Failed to acquire PreventUserIdleDisplaySleep assertion: %1").arg(rc);
    if (!why.empty()) qCCritical(log::power()).noquote() << QStringLiteral("Display inhibitor not taken: %1").arg(log::q(why));
}

// The answer awaited for one of our assertions came.
void IdleWakeAssertionController::decided(uint32_t id) {
    std::function<void()> onChange;
    {
        std::lock_guard lock(lock_);
        decidedLocked(id);
        onChange = onChange_;
    }
    if (onChange) onChange();
}

void IdleWakeAssertionController::decidedLocked(uint32_t id) {
    const double now = clock_->now().secondsSince1970();
    if (id != 0 && id == systemAssertionID_ && !systemGranted_) {
        if (service_->isHeld(id)) {
            systemGranted_ = true;
            systemRetryAt_ = 0;
            systemFailureLog_.reset();
            qCInfo(log::power()).noquote() << QStringLiteral("Acquired PreventUserIdleSystemSleep assertion ID: %1 reason: %2")
                                                  .arg(id)
                                                  .arg(log::q(log::escaped(heldReason_)));
            if (displayRequested_ && displayAssertionID_ == 0) createDisplayLocked(heldName_, now);
        } else if (!service_->isPending(id)) {
            // Refused, or not answered in time: nothing is held. It stays
            // wanted: the service asks again, and a late grant still counts.
            systemFailedLocked(platform::kAssertionRefused, service_->failureOf(id), now);
        }
        return;
    }
    if (id != 0 && id == displayAssertionID_ && !displayGranted_) {
        if (service_->isHeld(id)) {
            displayGranted_ = true;
            displayRetryAt_ = 0;
            displayFailureLog_.reset();
            qCInfo(log::power()).noquote() << QStringLiteral("Acquired PreventUserIdleDisplaySleep assertion ID: %1").arg(id);
        } else if (!service_->isPending(id)) {
            displayFailedLocked(platform::kAssertionRefused, service_->failureOf(id), now);
        }
    }
}

IdleHoldState IdleWakeAssertionController::holdState() const {
    std::lock_guard lock(lock_);
    using State = IdleHoldState::State;
    if (!wanted_) return {};
    if (systemAssertionID_ == 0) return {State::refused, createFailure_};
    if (service_->isHeld(systemAssertionID_)) return {State::held, {}};
    if (service_->isPending(systemAssertionID_)) return {State::pending, {}};
    return {State::refused, service_->failureOf(systemAssertionID_)};
}

void IdleWakeAssertionController::setOnChange(std::function<void()> onChange) {
    std::lock_guard lock(lock_);
    onChange_ = std::move(onChange);
}

std::string IdleWakeAssertionController::statusDescription() const {
    std::lock_guard lock(lock_);
    auto describe = [this](AssertionType type, uint32_t id, bool requested) -> std::string {
        std::string text = std::string(platform::assertionTypeName(type)) + ": ";
        if (id == 0) return text + (requested ? "not held" : "not requested");
        if (service_->isHeld(id)) {
            std::string routes;
            for (const auto& r : service_->routesOf(id)) routes += (routes.empty() ? "" : ", ") + r;
            return text + "held" + (routes.empty() ? std::string() : " through " + routes);
        }
        if (service_->isPending(id)) return text + "awaiting the desktop's answer";
        const std::string why = service_->failureOf(id);
        return text + "not in force" + (why.empty() ? std::string() : " (" + why + ")");
    };
    const bool holding = systemAssertionID_ != 0 || systemRetryAt_ != 0;
    if (!holding) return "no hold requested";
    std::string out = describe(AssertionType::preventUserIdleSystemSleep, systemAssertionID_, true);
    if (systemAssertionID_ == 0) {
        const std::string why = service_->lastFailure();
        if (!why.empty()) out += " (" + why + ")";
        return out;
    }
    out += "; " + describe(AssertionType::preventUserIdleDisplaySleep, displayAssertionID_, displayRequested_);
    if (displayRequested_ && displayAssertionID_ == 0 && !service_->displayHoldAvailable())
        out += " (not available on this desktop)";
    return out;
}

bool IdleWakeAssertionController::displayHoldAvailable() const { return service_->displayHoldAvailable(); }

void IdleWakeAssertionController::createDisplayLocked(const std::string& name, double now) {
    uint32_t displayID = 0;
    const int drc = service_->create(AssertionType::preventUserIdleDisplaySleep, name, displayID);
    if (drc == platform::kAssertionPending && displayID != 0) {
        displayAssertionID_ = displayID;
        displayGranted_ = false;
        return;
    }
    if (drc == platform::kAssertionSuccess && displayID != 0) {
        displayFailureLog_.reset();
        displayAssertionID_ = displayID;
        displayGranted_ = true;
        displayRetryAt_ = 0;
        qCInfo(log::power()).noquote()
            << QStringLiteral("Acquired PreventUserIdleDisplaySleep assertion ID: %1").arg(displayID);
        return;
    }
    displayFailedLocked(drc, service_->lastFailure(), now);
}

void IdleWakeAssertionController::release() {
    std::lock_guard lock(lock_);
    releaseLocked();
    systemRetryAt_ = 0;
    wanted_ = false;
    createFailure_.clear();
}

void IdleWakeAssertionController::releaseHeldLocked(const Held& held) {
    // What was never granted was never announced as acquired: it goes quietly.
    if (held.system != 0) {
        service_->release(held.system);
        if (held.systemGranted)
            qCInfo(log::power()).noquote() << QStringLiteral("Released PreventUserIdleSystemSleep assertion ID: %1").arg(held.system);
    }
    if (held.display != 0) {
        service_->release(held.display);
        if (held.displayGranted)
            qCInfo(log::power()).noquote() << QStringLiteral("Released PreventUserIdleDisplaySleep assertion ID: %1").arg(held.display);
    }
}

void IdleWakeAssertionController::releaseLocked() {
    releaseHeldLocked(Held{systemAssertionID_, systemGranted_, displayAssertionID_, displayGranted_});
    systemAssertionID_ = displayAssertionID_ = 0;
    systemGranted_ = displayGranted_ = false;
    displayRequested_ = false;
    displayRetryAt_ = 0;
}

} // namespace quorvel
