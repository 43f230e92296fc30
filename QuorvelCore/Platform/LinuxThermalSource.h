#pragma once
// Thermal pressure from the kernel's thermal zones (root injectable), polled
// every 5 s; notifies only when the state changed.
#include <QObject>
#include <QTimer>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ThermalSource.h"

namespace quorvel::platform {

struct ThermalTrip {
    std::string type; // "critical", "hot", "passive", "active"
    int64_t millidegrees = 0;
};

// One zone's level: critical at the lowest "hot" trip or 5 °C below the
// "critical" trip, serious at the lowest "passive" trip or 15 °C below
// critical, fair at the lowest "active" trip or 25 °C below critical.
SystemThermalState classifyThermalZone(int64_t millidegrees, const std::vector<ThermalTrip>& trips);

// The highest level over the enabled zones under root (nominal without zones).
SystemThermalState readThermalZones(const std::string& root);

class LinuxThermalSource final : public QObject, public ThermalSource {
    Q_OBJECT
public:
    explicit LinuxThermalSource(std::string root = "/sys/class/thermal",
                                std::chrono::milliseconds pollInterval = std::chrono::seconds(5));
    ~LinuxThermalSource() override;

    SystemThermalState currentState() override;
    void startNotifications(std::function<void()> onChange) override;
    void stopNotifications() override;
    // What the timer runs: reads the zones and tells a change since the last
    // read (public so that a test can poll at a moment of its choosing).
    void poll();

private:

    std::string root_;
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::function<void()> onChange_;
    std::unique_ptr<QTimer> timer_;
    SystemThermalState last_ = SystemThermalState::nominal;
};

} // namespace quorvel::platform
