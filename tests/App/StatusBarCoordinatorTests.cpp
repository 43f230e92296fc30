// The tray over a real application coordinator with fake power services.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "Coordinator/AppCoordinator.h"
#include "Hooks/HookEvent.h"
#include "Platform/ReduceMotion.h"
#include "Policy/SettingsStore.h"
#include "Power/BatteryMonitor.h"
#include "Power/DeepSleepController.h"
#include "Power/IdleWakeAssertionController.h"
#include "Power/LidMonitor.h"
#include "Power/NotificationController.h"
#include "Power/PowerFakes.h"
#include "Power/ThermalMonitor.h"
#include "Sessions/AgentStateCoordinator.h"
#include "app/CoordinatorSources.h"
#include "tray/StatusBarController.h"

using namespace quorvel;

namespace {

const std::string kDash = "\xE2\x80\x94";

class StillBattery : public BatteryMonitoring {
public:
    PowerSourceSnapshot currentSnapshot() const override { return PowerSourceSnapshot::desktopDefault(); }
    void start() override {}
    void stop() override {}
};
class CoolThermal : public ThermalMonitoring {
public:
    SystemThermalState currentThermalState() const override { return SystemThermalState::nominal; }
    void start() override {}
    void stop() override {}
};
class OpenLid : public LidMonitoring {
public:
    bool isLidClosed() const override { return false; }
    void start() override {}
    void stop() override {}
};
class NoIdle : public IdleWakeControlling {
public:
    bool active = false;
    bool isActive() const override { return active; }
    bool acquire(const std::string&, bool) override { return active = true; }
    void release() override { active = false; }
};
class NoDeep : public DeepSleepControlling {
public:
    bool isDeepHoldActive() const override { return false; }
    DeepSleepStatus status() override { return {}; }
    void acquire(double, std::function<void(bool)> done) override {
        if (done) done(true);
    }
    void release(std::function<void()> done) override {
        if (done) done();
    }
};
struct NoReduceMotion final : ReduceMotionSetting {
    bool reduceMotion() const override { return false; }
};

void drain() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

QAction* actionTitled(QMenu& menu, const std::string& title) {
    for (QAction* a : menu.actions())
        if (a->text().toStdString() == title) return a;
    return nullptr;
}

} // namespace

TEST(StatusBarOverCoordinator, FollowsEvaluationsAndMenuActionsEvaluate) {
    auto clock = std::make_shared<ManualClock>();
    SettingsStore settings{std::make_shared<InMemorySettingsBackend>(), clock};
    NotificationController notifications{std::make_shared<test::FakeNotificationService>(),
                                         std::make_shared<test::FakeSoundPlayer>(), nullptr, &settings};
    auto table = std::make_shared<AgentStateCoordinator>(clock);
    AppCoordinator::Services s;
    s.settings = &settings;
    s.agentCoordinator = table;
    s.idleAssertionController = std::make_shared<NoIdle>();
    s.deepSleepController = std::make_shared<NoDeep>();
    s.batteryMonitor = std::make_shared<StillBattery>();
    s.thermalMonitor = std::make_shared<CoolThermal>();
    s.lidMonitor = std::make_shared<OpenLid>();
    s.notifications = &notifications;
    s.clock = clock;
    AppCoordinator coordinator(s);
    drain();

    AppCoordinatorStatusSource source(coordinator);
    NoReduceMotion still;
    StatusBarController::Environment env;
    env.clock = clock;
    env.reduceMotion = &still;
    env.isTrayAvailable = [] { return true; };
    env.quit = [] {};
    StatusBarController controller(source, env);
    controller.setup();

    HookEvent::Fields f;
    f.agent = AgentType::claude;
    f.sessionId = "s1";
    f.state = AgentState::working;
    f.timestamp = clock->now();
    table->didReceiveHookEvent(HookEvent(f));
    coordinator.evaluate();
    drain();

    ASSERT_TRUE(coordinator.currentDecision().isHolding());
    ASSERT_EQ(coordinator.agentFamilies().size(), 1u);
    EXPECT_EQ(controller.trayIcon()->toolTip().toStdString(),
              "Quorvel: Awake (1 active) " + kDash + " Claude Code: " + coordinator.agentFamilies()[0].budgetSummaryLine());
    EXPECT_EQ(controller.animatedState(), QuorvelVisualState::working);
    controller.animationTick();
    ASSERT_TRUE(controller.iconInputs());
    EXPECT_EQ(controller.iconInputs()->activeCount, 1);

    emit controller.contextMenu()->aboutToShow();
    QAction* disable = actionTitled(*controller.contextMenu(), "Disable Quorvel");
    ASSERT_TRUE(disable);
    disable->trigger();
    // Written and evaluated at once, before any queued work runs.
    EXPECT_FALSE(settings.masterEnabled());
    EXPECT_TRUE(coordinator.currentDecision().isBlocked());
    EXPECT_EQ(controller.trayIcon()->toolTip().toStdString(), "Quorvel: Blocked " + kDash + " Master switch disabled");
    EXPECT_FALSE(controller.isAnimating());
    EXPECT_TRUE(controller.iconInputs()->isDisabled);
    drain();
}
