#pragma once
// Whether the laptop lid is closed, read at creation and at every start().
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
    explicit LidMonitor(std::shared_ptr<platform::ClamshellSource> source);
    // The Linux lid of this machine.
    LidMonitor();

    bool isLidClosed() const override;
    // Re-reads the lid; registers for nothing (onLidStateChanged is never called).
    void start() override;
    void stop() override {}
    bool queryClamshellState() const;

private:
    std::shared_ptr<platform::ClamshellSource> source_;
    mutable std::mutex lock_;
    bool isLidClosed_ = false;
};

} // namespace quorvel
