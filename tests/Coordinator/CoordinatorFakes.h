#pragma once
// Stand-ins for the coordinator's power services, recording what it asks of
// them, the coordinator's services over them, and a coordinator made of them.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Coordinator/AppCoordinator.h"
#include "Hooks/HookEvent.h"
#include "Policy/SettingsStore.h"
#include "Power/NotificationController.h"
#include "Power/PowerFakes.h"
#include "Sessions/AgentStateCoordinator.h"
#include "Power/BatteryMonitor.h"
#include "Power/DeepSleepController.h"
#include "Power/IdleWakeAssertionController.h"
#include "Power/LidMonitor.h"
#include "Power/ThermalMonitor.h"

namespace quorvel::test {

class FakeBattery : public BatteryMonitoring {
public:
    PowerSourceSnapshot snapshot = PowerSourceSnapshot::desktopDefault();
    // Called at each read (an evaluation reads the power source after the sessions).
    std::function<void()> onRead;
    PowerSourceSnapshot currentSnapshot() const override {
        if (onRead) onRead();
        return snapshot;
    }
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
    // Whether the helper's socket is there.
    bool installed = true;
    bool isHelperInstalled() const override { return installed; }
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

// A real application coordinator over the fakes above: settings in memory,
// the time on a manual clock, notices posted to a fake notification centre,
// and hook events into a real session table. Stopped when it goes.
struct CoordinatorHarness {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    SettingsStore settings{std::make_shared<InMemorySettingsBackend>(), clock};
    FakeCoordinatorServices fakes;
    std::shared_ptr<FakeNotificationService> center = std::make_shared<FakeNotificationService>();
    std::shared_ptr<FakeSoundPlayer> sound = std::make_shared<FakeSoundPlayer>();
    NotificationController notifications{center, sound, nullptr, &settings};
    std::shared_ptr<AgentStateCoordinator> table = std::make_shared<AgentStateCoordinator>(clock);
    std::unique_ptr<AppCoordinator> coordinator;

    // `adjust` may change the services (and the settings through them) before
    // the coordinator is made.
    explicit CoordinatorHarness(const std::function<void(AppCoordinator::Services&)>& adjust = {}) {
        AppCoordinator::Services s = fakes.services(settings, table, notifications, clock);
        if (adjust) adjust(s);
        coordinator = std::make_unique<AppCoordinator>(std::move(s));
    }
    ~CoordinatorHarness() {
        if (!coordinator->isStopped()) coordinator->stop();
    }
    CoordinatorHarness(const CoordinatorHarness&) = delete;
    CoordinatorHarness& operator=(const CoordinatorHarness&) = delete;

    // An agent's hook event, stamped now, handed to the session table.
    void hook(const std::string& session, AgentType agent, AgentState state) {
        HookEvent::Fields f;
        f.agent = agent;
        f.sessionId = session;
        f.state = state;
        f.timestamp = clock->now();
        table->didReceiveHookEvent(HookEvent(f));
    }
    // Claude Code's session "s1" starts working, and the coordinator evaluates.
    void agentWorks() {
        hook("s1", AgentType::claude, AgentState::working);
        coordinator->evaluate();
    }
    // How many notices with this title were posted.
    size_t posted(const std::string& title) const {
        return static_cast<size_t>(std::count_if(center->posted.begin(), center->posted.end(),
                                                 [&](const auto& p) { return p.title == title; }));
    }
};

} // namespace quorvel::test
