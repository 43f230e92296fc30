#pragma once
// Follows the system's thermal pressure and tells one callback about changes.
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/PowerSourceSnapshot.h"
#include "Platform/ThermalSource.h"

namespace quorvel {

class ThermalMonitoring {
public:
    virtual ~ThermalMonitoring() = default;
    virtual SystemThermalState currentThermalState() const = 0;
    // May be called on another thread than the one that installed it.
    std::function<void(SystemThermalState)> onThermalStateChanged;
    virtual void start() = 0;
    virtual void stop() = 0;
};

class ThermalMonitor final : public ThermalMonitoring {
public:
    explicit ThermalMonitor(std::shared_ptr<platform::ThermalSource> source);
    // The Linux thermal zones of this machine.
    ThermalMonitor();
    ~ThermalMonitor() override;

    SystemThermalState currentThermalState() const override;
    void start() override;
    void stop() override;
    bool isStarted() const;

private:
    void thermalStateChanged();

    std::shared_ptr<platform::ThermalSource> source_;
    mutable std::mutex lock_;
    bool observing_ = false;
    SystemThermalState cachedState_ = SystemThermalState::nominal;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quorvel
