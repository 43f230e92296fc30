/*
 * Turns the first power source reported by a PowerSourceService into a PowerSourceSnapshot and
 * caches it under lock_, so currentSnapshot never calls the service. start subscribes to change
 * notifications. Each notification re-reads the service, replaces the cache, logs, and passes the
 * snapshot to onPowerSourceChanged on the notifying thread. The callback holds only a weak pointer
 * to alive_, so a notification arriving after destruction does nothing.
 */
#include "Power/BatteryMonitor.h"

#include <cmath>

#include "Foundation/Log.h"
#include "Platform/LinuxPowerSourceService.h"

namespace quorvel {

BatteryMonitor::BatteryMonitor(std::shared_ptr<platform::PowerSourceService> service) : service_(std::move(service)) {
    // Filled once here, so currentSnapshot reflects the machine even before start.
    cachedSnapshot_ = queryPowerSource();
}

BatteryMonitor::BatteryMonitor() : BatteryMonitor(std::make_shared<platform::LinuxPowerSourceService>()) {}

BatteryMonitor::~BatteryMonitor() {
    // Clearing the flag after unsubscribing makes a callback that still holds the weak pointer
    // skip powerSourceChanged.
    stop();
    *alive_ = false;
}

PowerSourceSnapshot BatteryMonitor::currentSnapshot() const {
    std::lock_guard lock(lock_);
    return cachedSnapshot_;
}

bool BatteryMonitor::isStarted() const {
    std::lock_guard lock(lock_);
    return started_;
}

PowerSourceSnapshot BatteryMonitor::snapshotFrom(const platform::PowerSourceDescription& d, bool lowPowerMode) {
    PowerSourceSnapshot s;
    // Only a state equal to kACPowerState counts as AC; a missing state reads as battery.
    s.isOnAC = d.powerSourceState && *d.powerSourceState == platform::kACPowerState;
    s.isCharging = d.isCharging.value_or(false);
    // A missing maximum defaults to 100, so currentCapacity is then read as a percent. A maximum
    // of zero or less leaves the percent absent.
    const int64_t maxCapacity = d.maxCapacity.value_or(100);
    if (d.currentCapacity && maxCapacity > 0) {
        // Division first, then truncation toward zero: 57 of 100 gives 56.
        const double percent = static_cast<double>(*d.currentCapacity) / static_cast<double>(maxCapacity) * 100.0;
        // A percent beyond 64 bits (absurd capacities) stays absent.
        if (std::isfinite(percent) && percent > -9.2e18 && percent < 9.2e18)
            s.batteryPercent = static_cast<int64_t>(percent);
    }
    // Estimates under one minute, including 0 and negative values, are left absent.
    if (d.timeToEmptyMinutes && *d.timeToEmptyMinutes >= 1) s.timeRemainingMinutes = d.timeToEmptyMinutes;
    s.isLowPowerMode = lowPowerMode;
    return s;
}

PowerSourceSnapshot BatteryMonitor::queryPowerSource() const {
    auto description = service_->firstPowerSource();
    // With no power source at all, the desktop default is used.
    if (!description) return PowerSourceSnapshot::desktopDefault();
    return snapshotFrom(*description, service_->isLowPowerModeEnabled());
}

void BatteryMonitor::start() {
    std::lock_guard lock(lock_);
    if (started_) return;
    std::weak_ptr<bool> alive = alive_;
    const bool created = service_->startNotifications([this, alive] {
        if (auto a = alive.lock(); a && *a) powerSourceChanged();
    });
    // If the service refuses notifications, started_ stays false so a later start tries again; the
    // cache is still refreshed below.
    if (created) {
        started_ = true;
        qCInfo(log::battery()) << "Battery monitor started observing power sources";
    }
    // This runs while lock_ is held, which is safe because queryPowerSource does not take lock_.
    cachedSnapshot_ = queryPowerSource();
}

void BatteryMonitor::stop() {
    std::lock_guard lock(lock_);
    if (!started_) return;
    service_->stopNotifications();
    started_ = false;
    qCInfo(log::battery()) << "Battery monitor stopped";
}

void BatteryMonitor::powerSourceChanged() {
    // The query and the callback both run outside the lock, so currentSnapshot callers do not wait
    // on the service and the callback may call currentSnapshot without deadlock.
    const PowerSourceSnapshot snapshot = queryPowerSource();
    {
        std::lock_guard lock(lock_);
        cachedSnapshot_ = snapshot;
    }
    qCDebug(log::battery()).noquote() << QStringLiteral("Power source changed: isOnAC=%1 percent=%2%")
                                             .arg(snapshot.isOnAC ? QStringLiteral("true") : QStringLiteral("false"))
                                             .arg(snapshot.batteryPercent.value_or(-1));
    if (onPowerSourceChanged) onPowerSourceChanged(snapshot);
}

} // namespace quorvel
