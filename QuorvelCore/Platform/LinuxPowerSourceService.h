#pragma once
// Power sources on Linux: UPower's display device when UPower is on the system
// bus (its PropertiesChanged signals are the change notification), else
// /sys/class/power_supply polled every 5 s (notifying only when the reading
// changed). Low-power mode is power-profiles-daemon's "power-saver" profile;
// with UPower, the profile daemon's own PropertiesChanged notify too.
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <chrono>
#include <memory>
#include <mutex>

#include "Platform/PowerSourceService.h"

namespace quorvel::platform {

// One reading of a power_supply tree (root = /sys/class/power_supply or a
// fixture): the first system battery in name order, or absent without one.
std::optional<PowerSourceDescription> readSysfsPowerSupply(const std::string& root);

class LinuxPowerSourceService final : public QObject, public PowerSourceService {
    Q_OBJECT
public:
    struct Options {
        QDBusConnection systemBus = QDBusConnection::systemBus();
        std::string powerSupplyRoot = "/sys/class/power_supply";
        std::chrono::milliseconds pollInterval = std::chrono::seconds(5);
    };
    LinuxPowerSourceService();
    explicit LinuxPowerSourceService(Options options);
    ~LinuxPowerSourceService() override;

    std::optional<PowerSourceDescription> firstPowerSource() override;
    bool isLowPowerModeEnabled() override;
    bool startNotifications(std::function<void()> onChange) override;
    void stopNotifications() override;

private slots:
    void upowerPropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void profilePropertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void poll();

private:
    bool upowerPresent();
    std::optional<PowerSourceDescription> readUPower();
    void notify();

    Options options_;
    std::mutex mutex_;
    std::function<void()> onChange_;
    bool watchingUPower_ = false;
    std::unique_ptr<QTimer> timer_;
    std::optional<PowerSourceDescription> lastPolled_;
    bool lastLowPower_ = false;
};

} // namespace quorvel::platform
