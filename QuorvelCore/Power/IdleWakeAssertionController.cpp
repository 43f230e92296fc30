#include "Power/IdleWakeAssertionController.h"

#include "Platform/LinuxPowerAssertionService.h"

namespace quorvel {

using platform::AssertionType;

IdleWakeAssertionController::IdleWakeAssertionController(std::shared_ptr<platform::PowerAssertionService> service)
    : service_(std::move(service)) {}

IdleWakeAssertionController::IdleWakeAssertionController()
    : IdleWakeAssertionController(std::make_shared<platform::LinuxPowerAssertionService>()) {}

IdleWakeAssertionController::~IdleWakeAssertionController() {
    std::lock_guard lock(lock_);
    releaseLocked();
}

bool IdleWakeAssertionController::isActive() const {
    std::lock_guard lock(lock_);
    return systemAssertionID_ != 0;
}

bool IdleWakeAssertionController::acquire(const std::string& reason, bool preventDisplaySleep) {
    std::lock_guard lock(lock_);
    if (systemAssertionID_ != 0 && (displayAssertionID_ != 0) == preventDisplaySleep) return true;
    releaseLocked();

    const std::string name = "Quorvel: " + reason;
    uint32_t id = 0;
    const int rc = service_->create(AssertionType::preventUserIdleSystemSleep, name, id);
    if (rc != platform::kAssertionSuccess || id == 0) {
        if (systemFailureLog_.shouldLog())
            qCCritical(log::power()).noquote()
                << QStringLiteral("Failed to acquire PreventUserIdleSystemSleep assertion: %1").arg(rc);
        return false;
    }
    systemFailureLog_.reset();
    systemAssertionID_ = id;
    qCInfo(log::power()).noquote() << QStringLiteral("Acquired PreventUserIdleSystemSleep assertion ID: %1 reason: %2")
                                          .arg(id)
                                          .arg(QString::fromStdString(reason));

    if (preventDisplaySleep) {
        uint32_t displayID = 0;
        const int drc = service_->create(AssertionType::preventUserIdleDisplaySleep, name, displayID);
        if (drc == platform::kAssertionSuccess && displayID != 0) {
            displayFailureLog_.reset();
            displayAssertionID_ = displayID;
            qCInfo(log::power()).noquote()
                << QStringLiteral("Acquired PreventUserIdleDisplaySleep assertion ID: %1").arg(displayID);
        } else if (displayFailureLog_.shouldLog()) {
            qCCritical(log::power()).noquote()
                << QStringLiteral("Failed to acquire PreventUserIdleDisplaySleep assertion: %1").arg(drc);
        }
    }
    return true;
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
}

} // namespace quorvel
