/*
 * Keeps an idle-sleep hold through a power assertion service: a system assertion, plus a display
 * assertion when asked for, which is only requested once the system one is held. acquire and
 * release record what is wanted under lock_ and ask the service for it. Every change the service
 * reports runs changed(), which re-applies the wish in followLocked and then calls the caller's
 * onChange outside the lock. Each granted assertion ID is logged once as acquired and, if so
 * announced, as released, while refusals go through rate limiters. holdState and statusDescription
 * read the service's current states together with the recorded wish.
 */
#include "Power/IdleWakeAssertionController.h"

#include "Platform/LinuxPowerAssertionService.h"

namespace quorvel {

using platform::AssertionState;
using platform::AssertionStatus;
using platform::AssertionType;

namespace {
constexpr AssertionType kSystem = AssertionType::preventUserIdleSystemSleep;
constexpr AssertionType kDisplay = AssertionType::preventUserIdleDisplaySleep;
// The codes the failure lines carry: nothing reached the services, or none granted.
constexpr int kNoBusCode = 1;
constexpr int kRefusedCode = 2;
} // namespace

IdleWakeAssertionController::IdleWakeAssertionController(std::shared_ptr<platform::PowerAssertionService> service)
    : service_(std::move(service)) {
    // The service passes the type that changed, but followLocked re-checks both, so the type is
    // ignored. The lambda holds a raw this, which is why the destructor removes it before anything
    // else.
    service_->setOnChange([this](AssertionType) { changed(); });
}

IdleWakeAssertionController::IdleWakeAssertionController()
    : IdleWakeAssertionController(platform::LinuxPowerAssertionService::onOwnThread()) {}

IdleWakeAssertionController::~IdleWakeAssertionController() {
    // Cleared first so that no service notification reaches changed() while, or after, the
    // assertions are dropped.
    service_->setOnChange(nullptr);
    std::lock_guard lock(lock_);
    unwantLocked(kSystem);
    unwantLocked(kDisplay);
}

bool IdleWakeAssertionController::isActive() const {
    std::lock_guard lock(lock_);
    return service_->status(kSystem).state == AssertionState::held;
}

bool IdleWakeAssertionController::acquire(const std::string& reason, bool preventDisplaySleep) {
    std::lock_guard lock(lock_);
    wanted_ = true;
    displayWanted_ = preventDisplaySleep;
    // Only a fresh request is sent: while one is pending, held or refused, a repeated acquire
    // keeps the first reason and name and changes only the display choice.
    if (service_->status(kSystem).state == AssertionState::none) {
        reason_ = reason;
        name_ = "Quorvel: " + reason;
        service_->want(kSystem, name_);
    }
    followLocked();
    // False while the service has yet to answer (pending) as well as on refusal.
    return service_->status(kSystem).state == AssertionState::held;
}

void IdleWakeAssertionController::release() {
    std::lock_guard lock(lock_);
    wanted_ = false;
    displayWanted_ = false;
    unwantLocked(kSystem);
    unwantLocked(kDisplay);
}

void IdleWakeAssertionController::unwantLocked(AssertionType type) {
    const AssertionStatus status = service_->status(type);
    if (status.state == AssertionState::none) return;
    uint32_t& logged = type == kSystem ? systemAcquiredLogged_ : displayAcquiredLogged_;
    service_->unwant(type);
    // What was never granted was never announced as acquired: it goes quietly.
    if (logged == status.id && log::power().isInfoEnabled())
        log::info(log::power(), std::string("Released ") + assertionTypeName(type) + " assertion ID: " +
                                    std::to_string(status.id));
    // Cleared so that if the service later grants this same ID again, logLocked announces it anew.
    logged = 0;
}

// A state of ours changed at the service.
void IdleWakeAssertionController::changed() {
    // Copied under the lock and called after the lock is dropped, so the callback may call
    // holdState or isActive, which take lock_ themselves.
    std::function<void()> onChange;
    {
        std::lock_guard lock(lock_);
        followLocked();
        onChange = onChange_;
    }
    if (onChange) onChange();
}

void IdleWakeAssertionController::followLocked() {
    const AssertionStatus system = service_->status(kSystem);
    logLocked(kSystem, system);
    // The display assertion comes only with a granted system one; once
    // wanted it stays while the choice does, also while the system one is lost.
    const AssertionState display = service_->status(kDisplay).state;
    // Example: acquire with preventDisplaySleep true while the system assertion is pending wants
    // no display assertion yet; when the service reports the system one held, changed() runs this
    // and wants the display one under the same name.
    if (!displayWanted_ && display != AssertionState::none) unwantLocked(kDisplay);
    else if (displayWanted_ && display == AssertionState::none && system.state == AssertionState::held)
        service_->want(kDisplay, name_);
    logLocked(kDisplay, service_->status(kDisplay));
}

void IdleWakeAssertionController::logLocked(AssertionType type, const AssertionStatus& status) {
    const bool system = type == kSystem;
    uint32_t& logged = system ? systemAcquiredLogged_ : displayAcquiredLogged_;
    log::RateLimiter& failures = system ? systemFailureLog_ : displayFailureLog_;
    if (status.state == AssertionState::held) {
        // Repeated notifications for an ID already logged write nothing; a new ID, as after a
        // re-grant, is logged again and resets the failure limiter.
        if (logged == status.id) return;
        logged = status.id;
        failures.reset();
        // Lines of every hold: written straight out, not through the toolkit's handler.
        if (!log::power().isInfoEnabled()) return;
        if (system)
            log::info(log::power(), "Acquired PreventUserIdleSystemSleep assertion ID: " + std::to_string(status.id) +
                                        " reason: " + log::escaped(reason_));
        else
            log::info(log::power(), "Acquired PreventUserIdleDisplaySleep assertion ID: " + std::to_string(status.id));
        return;
    }
    // One that was held and went is the service's to tell ("not in force"): it is asking again.
    if (status.state != AssertionState::refused || status.everHeld || !failures.shouldLog()) return;
    const QString name = QString::fromLatin1(assertionTypeName(type));
    qCCritical(log::power()).noquote()
        << QStringLiteral("Failed to acquire %1 assertion: %2").arg(name).arg(status.noBus ? kNoBusCode : kRefusedCode);
    // A second line carries the service's failure text, only when it gave one.
    if (!status.failure.empty())
        qCCritical(log::power()).noquote()
            << QStringLiteral("%1 inhibitor not taken: %2")
                   .arg(system ? QStringLiteral("Idle") : QStringLiteral("Display"), log::q(status.failure));
}

IdleHoldState IdleWakeAssertionController::holdState() const {
    std::lock_guard lock(lock_);
    using State = IdleHoldState::State;
    // Before any acquire or after release, the empty state is returned whatever the service still
    // reports.
    if (!wanted_) return {};
    const AssertionStatus system = service_->status(kSystem);
    switch (system.state) {
    case AssertionState::held:
        // The display flag is true only when the display hold is both chosen and granted, so a
        // held display assertion no longer chosen does not count.
        return {State::held, {}, displayWanted_ && service_->status(kDisplay).state == AssertionState::held};
    case AssertionState::pending: return {State::pending, {}};
    case AssertionState::refused: return {State::refused, system.failure};
    case AssertionState::none: break;
    }
    return {};
}

void IdleWakeAssertionController::setOnChange(std::function<void()> onChange) {
    std::lock_guard lock(lock_);
    onChange_ = std::move(onChange);
}

std::string IdleWakeAssertionController::statusDescription() const {
    std::lock_guard lock(lock_);
    auto describe = [](AssertionType type, const AssertionStatus& status, bool wanted) -> std::string {
        std::string text = std::string(platform::assertionTypeName(type)) + ": ";
        switch (status.state) {
        case AssertionState::none: return text + (wanted ? "not held" : "not requested");
        case AssertionState::pending: return text + "awaiting the desktop's answer";
        case AssertionState::held: {
            std::string routes;
            for (const auto& r : status.routes) routes += (routes.empty() ? "" : ", ") + r;
            return text + "held" + (routes.empty() ? std::string() : " through " + routes);
        }
        case AssertionState::refused: break;
        }
        return text + "not in force" + (status.failure.empty() ? std::string() : " (" + status.failure + ")");
    };
    const AssertionStatus system = service_->status(kSystem);
    // The system assertion stands for the whole hold: with none, the display state is not
    // described at all.
    if (system.state == AssertionState::none) return "no hold requested";
    const AssertionStatus display = service_->status(kDisplay);
    std::string out = describe(kSystem, system, true) + "; " + describe(kDisplay, display, displayWanted_);
    // The availability note is added only when a wanted display hold is neither held nor pending
    // and the service reports it cannot be had.
    if (displayWanted_ && display.state != AssertionState::held && display.state != AssertionState::pending &&
        !service_->displayHoldAvailable())
        out += " (not available on this desktop)";
    return out;
}

bool IdleWakeAssertionController::displayHoldAvailable() const { return service_->displayHoldAvailable(); }

} // namespace quorvel
