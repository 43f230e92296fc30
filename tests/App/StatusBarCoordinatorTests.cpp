// The tray over a real application coordinator with fake power services.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "App/FakeStatusSource.h"
#include "Coordinator/AppCoordinator.h"
#include "Coordinator/CoordinatorFakes.h"
#include "Hooks/HookEvent.h"
#include "Policy/SettingsStore.h"
#include "Power/NotificationController.h"
#include "Power/PowerFakes.h"
#include "Sessions/AgentStateCoordinator.h"
#include "app/CoordinatorSources.h"
#include "tray/StatusBarController.h"

using namespace quorvel;

namespace {

const std::string kDash = "\xE2\x80\x94";

// Runs five passes of pending events so queued coordinator and tray work lands. This is a fixed
// count, not a wait until idle.
void drain() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Returns the first action whose text matches exactly, or null when there is none.
QAction* actionTitled(QMenu& menu, const std::string& title) {
    for (QAction* a : menu.actions())
        if (a->text().toStdString() == title) return a;
    return nullptr;
}

} // namespace

TEST(StatusBarOverCoordinator, FollowsEvaluationsAndMenuActionsEvaluate) {
    test::CoordinatorHarness h;
    AppCoordinator& coordinator = *h.coordinator;
    drain();

    // The controller sees the coordinator only through this status source. The tray is reported
    // available and quit does nothing.
    AppCoordinatorStatusSource source(coordinator);
    test::FixedReduceMotion still;
    StatusBarController::Environment env;
    env.clock = h.clock;
    env.reduceMotion = &still;
    env.isTrayAvailable = [] { return true; };
    env.quit = [] {};
    StatusBarController controller(source, env);
    controller.setup();

    // An agent starts working, and the drain lets the coordinator decide to hold the machine
    // awake.
    h.agentWorks();
    drain();

    ASSERT_TRUE(coordinator.currentDecision().isHolding());
    ASSERT_EQ(coordinator.agentFamilies().size(), 1u);
    // Each part of the tooltip is separated by the dash: state with active count, then the agent
    // family and its budget line.
    EXPECT_EQ(controller.trayIcon()->toolTip().toStdString(),
              "Quorvel: Awake (1 active) " + kDash + " Claude Code: " + coordinator.agentFamilies()[0].budgetSummaryLine());
    EXPECT_EQ(controller.animatedState(), QuorvelVisualState::working);
    controller.animationTick();
    ASSERT_TRUE(controller.iconInputs());
    EXPECT_EQ(controller.iconInputs()->activeCount, 1);

    // Raising the menu's about-to-show signal lets the controller prepare the menu as if it were
    // opened before the action is searched for.
    emit controller.contextMenu()->aboutToShow();
    QAction* disable = actionTitled(*controller.contextMenu(), "Disable Quorvel");
    ASSERT_TRUE(disable);
    disable->trigger();
    // Written and evaluated at once, before any queued work runs.
    EXPECT_FALSE(h.settings.masterEnabled());
    EXPECT_TRUE(coordinator.currentDecision().isBlocked());
    EXPECT_EQ(controller.trayIcon()->toolTip().toStdString(), "Quorvel: Blocked " + kDash + " Master switch disabled");
    EXPECT_FALSE(controller.isAnimating());
    EXPECT_TRUE(controller.iconInputs()->isDisabled);
    // Lets any remaining queued work run while the harness and controller still exist.
    drain();
}
