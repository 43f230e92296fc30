#pragma once
// Power sources on Linux: UPower's display device when UPower is on the system
// bus, else /sys/class/power_supply polled every 5 s (notifying only when the
// reading changed). Low-power mode is power-profiles-daemon's "power-saver"
// profile.
//
// Nothing here waits on a bus: the service follows UPower and the profile
// daemon on the bus, reads their properties once each time they appear
// (answers handled when they come) and from then on takes every value from
// their PropertiesChanged payloads (a display device that could not be read
// when asked is read again once it tells of a change). A reading is always what they last said;
// until UPower has answered, it is the sysfs reading. Each PropertiesChanged
// of UPower is a change notification, as is UPower's first answer and its
// leaving the bus; so is a change of the profile.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
    // Starts following UPower and the profile daemon on the bus (their first
    // answers come later, on this thread's event loop).
    LinuxPowerSourceService();
    explicit LinuxPowerSourceService(Options options);
    ~LinuxPowerSourceService() override;

    // What the buses last said, or the sysfs reading; never waits.
    std::optional<PowerSourceDescription> firstPowerSource() override;
    bool isLowPowerModeEnabled() override;
    bool startNotifications(std::function<void()> onChange) override;
    void stopNotifications() override;

    // Whether readings come from UPower (it is on the bus and has answered).
    bool readsUPower() const;
    // What the timer runs while the kernel's reading stands in: reads the
    // tree and tells a change since the last read (public so that a test can
    // poll at a moment of its choosing).
    void poll();

private slots:
    void propertiesChanged(const QDBusMessage& message);

private:
    // power-profiles-daemon under one of its names.
    struct ProfileDaemon {
        QString service, path;
        QString owner;
        uint64_t epoch = 0;
        std::optional<QString> activeProfile;  // once answered
    };

    void ownerChanged(const QString& name, const QString& owner);
    void readUPower();
    void readProfile(size_t index);
    bool upowerAnsweredLocked() const;
    std::optional<PowerSourceDescription> upowerDescriptionLocked() const;
    void updatePolling();
    void notify();

    Options options_;
    mutable std::mutex mutex_;
    std::function<void()> onChange_;
    bool started_ = false;
    std::unique_ptr<QTimer> timer_;
    std::optional<PowerSourceDescription> lastPolled_;

    // UPower as the bus last told: its owner, and what it answered since it
    // took the name (an answer to an earlier owner's read is dropped).
    QString upowerOwner_;
    uint64_t upowerEpoch_ = 0;
    bool deviceAnswered_ = false;
    std::optional<QVariantMap> device_;  // DisplayDevice's properties; absent when it could not be read
    bool managerAnswered_ = false;
    std::optional<bool> onBattery_;
    std::vector<ProfileDaemon> profiles_;
};

} // namespace quorvel::platform
