/*
 * Caches the source's thermal state and refreshes it at construction, at start() and at each
 * change notice, passing changes to onThermalStateChanged while observing. The shared alive_ flag
 * is cleared in the destructor after stop(), so notices that arrive late do nothing.
 */
#include "Power/ThermalMonitor.h"

#include "Foundation/Log.h"
#include "Platform/LinuxThermalSource.h"

namespace quorvel {

ThermalMonitor::ThermalMonitor(std::shared_ptr<platform::ThermalSource> source) : source_(std::move(source)) {
    cachedState_ = source_->currentState();
}

ThermalMonitor::ThermalMonitor() : ThermalMonitor(std::make_shared<platform::LinuxThermalSource>()) {}

ThermalMonitor::~ThermalMonitor() {
    stop();
    *alive_ = false;
}

SystemThermalState ThermalMonitor::currentThermalState() const {
    std::lock_guard lock(lock_);
    return cachedState_;
}

bool ThermalMonitor::isStarted() const {
    std::lock_guard lock(lock_);
    return observing_;
}

void ThermalMonitor::start() {
    std::lock_guard lock(lock_);
    if (observing_) return;
    // Re-read at each start, so a restart does not report a value cached before stop().
    cachedState_ = source_->currentState();
    std::weak_ptr<bool> alive = alive_;
    source_->startNotifications([this, alive] {
        if (auto a = alive.lock(); a && *a) thermalStateChanged();
    });
    observing_ = true;
    qCInfo(log::thermal()) << "Thermal monitor started observing thermal state";
}

void ThermalMonitor::stop() {
    std::lock_guard lock(lock_);
    if (!observing_) return;
    source_->stopNotifications();
    observing_ = false;
    qCInfo(log::thermal()) << "Thermal monitor stopped";
}

void ThermalMonitor::thermalStateChanged() {
    // The source is read before the lock is taken; a notice that arrives after stop() is dropped
    // without touching the cache.
    const SystemThermalState state = source_->currentState();
    {
        std::lock_guard lock(lock_);
        if (!observing_) return;
        cachedState_ = state;
    }
    qCInfo(log::thermal()).noquote() << "Thermal state changed to:" << QString::fromUtf8(rawValue(state).data(), static_cast<qsizetype>(rawValue(state).size()));
    // Called outside the lock, so the callback may call back into this monitor.
    if (onThermalStateChanged) onThermalStateChanged(state);
}

} // namespace quorvel
