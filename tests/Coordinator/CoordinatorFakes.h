#pragma once
// Stand-ins for the coordinator's power services, recording what it asks of
// them, and the coordinator's services over them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Coordinator/AppCoordinator.h"
#include "Power/BatteryMonitor.h"
#include "Power/DeepSleepController.h"
#include "Power/IdleWakeAssertionController.h"
#include "Power/LidMonitor.h"
#include "Power/ThermalMonitor.h"

namespace quorvel::test {

class FakeBattery : public BatteryMonitoring {
public:
    PowerSourceSnapshot snapshot = PowerSourceSnapshot::desktopDefault();
    PowerSourceSnapshot currentSnapshot() const override { return snapshot; }
    void start() override {}
    void stop() override {}
};

class FakeThermal : public ThermalMonitoring {
public:
    SystemThermalState state = SystemThermalState::nominal;
    SystemThermalState currentThermalState() const override { return state; }
    void start() override {}
    void stop() override {}
};

class FakeLid : public LidMonitoring {
public:
    bool isLidClosed() const override { return false; }
    void start() override {}
    void stop() override {}
};

class FakeIdle : public IdleWakeControlling {
public:
    std::vector<std::string> calls;
    bool active = false;
    bool isActive() const override { return active; }
    bool acquire(const std::string& reason, bool display) override {
        calls.push_back("acquire:" + reason + (display ? ":display" : ""));
        active = true;
        return true;
    }
    void release() override {
        calls.push_back("release");
        active = false;
    }
};

class FakeDeep : public DeepSleepControlling {
public:
    std::vector<std::string> calls;
    // What the helper answers to an acquire.
    DeepHoldGrant answer{DeepHoldGrant::State::held, {}, std::nullopt};
    DeepHoldGrant current;
    bool isDeepHoldActive() const override { return false; }
    DeepSleepStatus status() override { return {}; }
    void acquire(double ttl, std::function<void(bool)> done) override {
        calls.push_back("acquire:" + std::to_string(static_cast<int>(ttl)));
        current = answer;
        if (done) done(answer.state == DeepHoldGrant::State::held);
    }
    void release(std::function<void()> done) override {
        calls.push_back("release");
        if (current.state == DeepHoldGrant::State::held) current = {};
        if (done) done();
    }
    DeepHoldGrant grant() const override { return current; }
};

// A desktop on AC power, cool, lid open: the coordinator's services over the
// fakes above (no hook socket, process scan, shortcut or usage tracking).
struct FakeCoordinatorServices {
    std::shared_ptr<FakeBattery> battery = std::make_shared<FakeBattery>();
    std::shared_ptr<FakeThermal> thermal = std::make_shared<FakeThermal>();
    std::shared_ptr<FakeIdle> idle = std::make_shared<FakeIdle>();
    std::shared_ptr<FakeDeep> deep = std::make_shared<FakeDeep>();

    AppCoordinator::Services services(SettingsStore& settings, std::shared_ptr<AgentStateCoordinator> table,
                                      NotificationController& notifications, std::shared_ptr<Clock> clock) const {
        AppCoordinator::Services s;
        s.settings = &settings;
        s.agentCoordinator = std::move(table);
        s.idleAssertionController = idle;
        s.deepSleepController = deep;
        s.batteryMonitor = battery;
        s.thermalMonitor = thermal;
        s.lidMonitor = std::make_shared<FakeLid>();
        s.notifications = &notifications;
        s.clock = std::move(clock);
        return s;
    }
};

} // namespace quorvel::test
