#pragma once
// Keeps the latest reading of the machine's power source for the wake policy's
// battery rules and the user interface.
#include <QLoggingCategory>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/PowerSourceService.h"
#include "Platform/PowerSourceSnapshot.h"

namespace quorvel {

class BatteryMonitoring {
public:
    virtual ~BatteryMonitoring() = default;
    virtual PowerSourceSnapshot currentSnapshot() const = 0;
    // May be called on another thread than the one that installed it.
    std::function<void(const PowerSourceSnapshot&)> onPowerSourceChanged;
    virtual void start() = 0;
    virtual void stop() = 0;
};

class BatteryMonitor final : public BatteryMonitoring {
public:
    // Reads the power source once; registers for nothing yet.
    explicit BatteryMonitor(std::shared_ptr<platform::PowerSourceService> service);
    // The Linux power sources of this machine.
    BatteryMonitor();
    ~BatteryMonitor() override;

    PowerSourceSnapshot currentSnapshot() const override;
    void start() override;
    void stop() override;
    bool isStarted() const;

    // One synchronous reading; touches no field.
    PowerSourceSnapshot queryPowerSource() const;

    // Turns a power-source description into a snapshot by the monitor's rules.
    static PowerSourceSnapshot snapshotFrom(const platform::PowerSourceDescription& description, bool lowPowerMode);

private:
    void powerSourceChanged();

    std::shared_ptr<platform::PowerSourceService> service_;
    mutable std::mutex lock_;
    bool started_ = false;
    PowerSourceSnapshot cachedSnapshot_ = PowerSourceSnapshot::desktopDefault();
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quorvel
