#pragma once
// Whether the laptop lid is closed, read at every start() without waiting:
// the reading counts (and is logged) once the system has answered.
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/ClamshellSource.h"

namespace quorvel {

class LidMonitoring {
public:
    virtual ~LidMonitoring() = default;
    virtual bool isLidClosed() const = 0;
    // May be called on another thread than the one that installed it.
    std::function<void(bool)> onLidStateChanged;
    virtual void start() = 0;
    virtual void stop() = 0;
};

class LidMonitor final : public LidMonitoring {
public:
    // Reads nothing yet: open until the first start() has its answer.
    explicit LidMonitor(std::shared_ptr<platform::ClamshellSource> source);
    // The Linux lid of this machine.
    LidMonitor();
    ~LidMonitor() override;

    bool isLidClosed() const override;
    // Asks for the lid; registers for nothing (onLidStateChanged is never called).
    void start() override;
    void stop() override {}

private:
    std::shared_ptr<platform::ClamshellSource> source_;
    mutable std::mutex lock_;
    bool isLidClosed_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace quorvel
