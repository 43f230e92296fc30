/*
 * Asks the clamshell source for the lid state at each start() and caches the answer under a mutex,
 * reporting open until an answer arrives. The weak pointer to alive_ lets an answer that arrives
 * after destruction be dropped.
 */
#include "Power/LidMonitor.h"

#include "Foundation/Log.h"
#include "Platform/LinuxClamshellSource.h"

namespace quorvel {

LidMonitor::LidMonitor(std::shared_ptr<platform::ClamshellSource> source) : source_(std::move(source)) {}

LidMonitor::LidMonitor() : LidMonitor(std::make_shared<platform::LinuxClamshellSource>()) {}

LidMonitor::~LidMonitor() { alive_.reset(); }

bool LidMonitor::isLidClosed() const {
    std::lock_guard lock(lock_);
    return isLidClosed_;
}

void LidMonitor::start() {
    std::weak_ptr<bool> alive = alive_;
    source_->readLidClosed([this, alive](bool closed) {
        // alive_ is reset in the destructor; an answer that finds it expired is ignored.
        if (alive.expired()) return;
        {
            std::lock_guard lock(lock_);
            isLidClosed_ = closed;
        }
        qCInfo(log::lid()).noquote() << QStringLiteral("Lid monitor initialized (isLidClosed: %1)")
                                            .arg(closed ? QStringLiteral("true") : QStringLiteral("false"));
    });
}

} // namespace quorvel
