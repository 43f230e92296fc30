#include "Power/LidMonitor.h"

#include "Foundation/Log.h"
#include "Platform/LinuxClamshellSource.h"

namespace quorvel {

LidMonitor::LidMonitor(std::shared_ptr<platform::ClamshellSource> source) : source_(std::move(source)) {
    isLidClosed_ = queryClamshellState();
}

LidMonitor::LidMonitor() : LidMonitor(std::make_shared<platform::LinuxClamshellSource>()) {}

bool LidMonitor::queryClamshellState() const { return source_->isLidClosed(); }

bool LidMonitor::isLidClosed() const {
    std::lock_guard lock(lock_);
    return isLidClosed_;
}

void LidMonitor::start() {
    bool closed;
    {
        std::lock_guard lock(lock_);
        isLidClosed_ = queryClamshellState();
        closed = isLidClosed_;
    }
    qCInfo(log::lid()).noquote() << QStringLiteral("Lid monitor initialized (isLidClosed: %1)")
                                        .arg(closed ? QStringLiteral("true") : QStringLiteral("false"));
}

} // namespace quorvel
