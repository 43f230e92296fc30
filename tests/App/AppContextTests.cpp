// The application put together by its context, over fake power services and
// a usage coordinator of the test's own: every window, pane, sheet and the
// popover it builds reaches that context's coordinators and no other.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QTest>

#include "App/FakeStatusSource.h"
#include "Coordinator/AppCoordinator.h"
#include "Coordinator/CoordinatorFakes.h"
#include "Foundation/Uuid.h"
#include "Hooks/HookEvent.h"
#include "Hooks/HookEventReceiver.h"
#include "Policy/SettingsStore.h"
#include "Power/NotificationController.h"
#include "Power/PowerFakes.h"
#include "Sessions/AgentStateCoordinator.h"
#include "Usage/UsageCoordinator.h"
#include "Usage/UsageStore.h"
#include "app/AppContext.h"
#include "onboarding/OnboardingView.h"
#include "popover/MenuBarContentView.h"
#include "support/TestSupport.h"
#include "window/QuorvelAppShellView.h"
#include "window/SettingsView.h"
#include "window/panes/BudgetPane.h"
#include "window/panes/OverviewPane.h"
#include "window/panes/SettingsPane.h"
#include "support/Waiting.h"

using namespace quorvel;

namespace {

// Runs five passes of the event loop, so events posted while an earlier pass was being handled
// also get a chance to run; five is a fixed count, not a wait until the queue is empty.
void drain() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Scans every entry and compares the session's own id field rather than the map key; returns false
// for an empty table.
bool hasSession(const AgentStateCoordinator& table, const std::string& id) {
    for (const auto& [key, session] : table.sessions())
        if (session.id == id) return true;
    return false;
}

// A context over fakes; the session table, the idle assertion and the usage
// coordinator stay the test's to look at.
struct ContextFixture {
    // Temporary directory that holds the usage store's JSON file for the life of the fixture.
    test::TempDir data;
    // Now: the self-tests stamp their events with the real time.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Clock::system()->now());
    SettingsStore settings{std::make_shared<InMemorySettingsBackend>(), clock};
    NotificationController notifications{std::make_shared<test::FakeNotificationService>(),
                                         std::make_shared<test::FakeSoundPlayer>(), nullptr, &settings};
    // Shared with the services handed to the context, so the test can still read the sessions
    // after the context is built.
    std::shared_ptr<AgentStateCoordinator> table = std::make_shared<AgentStateCoordinator>(clock);
    test::FakeCoordinatorServices fakes;
    // Copied out of the fakes so tests can check whether the idle assertion is active.
    std::shared_ptr<test::FakeIdle> idle = fakes.idle;
    UsageStore store{data.file("usage_store.json"), clock};
    // Owned by the fixture rather than the context, built with an empty set of readers and the
    // fixture's clock.
    UsageCoordinator usage{store, UsageCoordinator::Readers{}, clock};
    test::FixedReduceMotion still;
    int quits = 0;
    // Held by pointer so a test can destroy the context early with reset while the rest of the
    // fixture lives on.
    std::unique_ptr<AppContext> context;

    // A non-null receiver replaces the one from the fakes; with the default null, the fake
    // services stay as they are.
    explicit ContextFixture(std::shared_ptr<HookEventReceiver> hookReceiver = nullptr) {
        StatusBarController::Environment tray;
        tray.clock = clock;
        tray.reduceMotion = &still;
        tray.isTrayAvailable = [] { return true; };
        tray.quit = [this] { ++quits; };
        AppCoordinator::Services services = fakes.services(settings, table, notifications, clock);
        if (hookReceiver) services.hookReceiver = std::move(hookReceiver);
        context = std::make_unique<AppContext>(std::move(services), usage, tray);
        // Started, then drained, so start-up work posted to the event loop has run before the test
        // body looks at anything.
        context->start();
        drain();
    }
    // The context, built over usage, goes first, then usage is stopped; reset does nothing if a
    // test already destroyed the context.
    ~ContextFixture() {
        context.reset();
        usage.stop();
    }

    // Opens the app shell on every call and looks up the shell view among the app window's
    // children.
    QuorvelAppShellView* mainWindowShell() {
        context->statusBar().openAppShell();
        return context->statusBar().appWindow()->findChild<QuorvelAppShellView*>();
    }
    // Returns nullptr when there is no shell, or when the selected pane is not a SettingsPane
    // (qobject_cast fails).
    SettingsPane* settingsPane() {
        QuorvelAppShellView* shell = mainWindowShell();
        if (!shell) return nullptr;
        shell->setSelectedSection(QuorvelSidebarSection::settings);
        return qobject_cast<SettingsPane*>(shell->currentPane());
    }
    MenuBarContentView* openPopover() {
        StatusBarController& tray = context->statusBar();
        // Toggles only when there is no popover or it is hidden, so calling this twice keeps it
        // open instead of closing it.
        if (!tray.popover() || !tray.popover()->isVisible()) tray.togglePopover();
        return qobject_cast<MenuBarContentView*>(tray.popover()->content());
    }
    // Feeds a working Claude event, stamped with the fixture clock, straight into the session
    // table, then re-evaluates the coordinator so its decision and the idle assertion follow.
    void working(const std::string& id) {
        HookEvent::Fields f;
        f.agent = AgentType::claude;
        f.sessionId = id;
        f.state = AgentState::working;
        f.timestamp = clock->now();
        table->didReceiveHookEvent(HookEvent(f));
        context->coordinator().evaluate();
        drain();
    }
};

} // namespace

TEST(AppContext, SelfTestsOfTheSettingsPaneAndTheOnboardingReachItsSessionTable) {
    ContextFixture f;
    SettingsPane* pane = f.settingsPane();
    ASSERT_TRUE(pane);
    pane->testSocketButton()->click();
    // Waits up to 5000 ms for the pane's socket self-test to report a result.
    test::processEventsUntil([&] { return pane->socketVerificationSuccess().has_value(); }, 5000);
    EXPECT_TRUE(hasSession(*f.table, kSettingsPingSessionId));

    // The shell's onboarding sheet: its health check and its settings are the context's.
    QuorvelAppShellView* shell = f.mainWindowShell();
    ASSERT_TRUE(shell && shell->services().offersOnboarding);
    int dismissed = 0;
    auto onboarding =
        std::make_unique<OnboardingView>([&dismissed] { ++dismissed; }, shell->source().settings(), shell->services());
    onboarding->verifyButton()->click();
    test::processEventsUntil([&] { return onboarding->socketVerificationSuccess().has_value(); }, 5000);
    EXPECT_TRUE(hasSession(*f.table, "quorvel-onboarding-test"));
    // Checked before the click so the later expectation shows that the click itself completed
    // onboarding.
    ASSERT_FALSE(f.settings.hasCompletedOnboarding());
    onboarding->getStartedButton()->click();
    EXPECT_TRUE(f.settings.hasCompletedOnboarding());
    EXPECT_EQ(dismissed, 1);
}

TEST(AppContext, SelfTestPostedJustBeforeTheContextGoesIsDropped) {
    // The self-test's event runs from the event loop a moment after the
    // click; a context destroyed in between must not be reached by it.
    ContextFixture f;
    SettingsPane* pane = f.settingsPane();
    ASSERT_TRUE(pane);
    pane->testSocketButton()->click();
    // The context is destroyed between the click and the drain, while the self-test's event is
    // still queued.
    f.context.reset();
    drain();
    EXPECT_FALSE(hasSession(*f.table, kSettingsPingSessionId));
}

TEST(AppContext, MasterSwitchOfThePopoverShowsInItsWindowsAndTray) {
    ContextFixture f;
    f.working("s1");
    // One working session is enough for the coordinator to take the idle assertion.
    ASSERT_TRUE(f.idle->active);
    QuorvelAppShellView* shell = f.mainWindowShell();
    auto* overview = qobject_cast<OverviewPane*>(shell->currentPane());
    ASSERT_TRUE(overview);
    EXPECT_TRUE(overview->masterSwitch()->isChecked());

    MenuBarContentView* popover = f.openPopover();
    ASSERT_TRUE(popover);
    // A real mouse press at the switch's centre turns the master switch off.
    QTest::mouseClick(popover->masterSwitch(), Qt::LeftButton, {}, popover->masterSwitch()->rect().center());
    drain();
    EXPECT_FALSE(f.settings.masterEnabled());
    EXPECT_TRUE(f.context->coordinator().currentDecision().isBlockedBy(SafetyBlock::masterDisabled));
    EXPECT_FALSE(f.idle->active);
    // The overview pane in the other window follows the same setting without being touched.
    EXPECT_FALSE(overview->masterSwitch()->isChecked());
    ASSERT_TRUE(f.context->statusBar().iconInputs());
    EXPECT_TRUE(f.context->statusBar().iconInputs()->isDisabled);

    // The popover's footer opens the context's own windows.
    popover = f.openPopover();
    popover->settingsButton()->click();
    ASSERT_TRUE(f.context->statusBar().settingsWindow());
    auto* settingsShell = f.context->statusBar().settingsWindow()->findChild<QuorvelAppShellView*>();
    ASSERT_TRUE(settingsShell);
    EXPECT_EQ(settingsShell->selectedSection(), QuorvelSidebarSection::settings);
}

TEST(AppContext, BudgetPaneAndSettingsViewReadItsCoordinators) {
    ContextFixture f;
    f.working("s1");
    f.usage.handleUsageEvent(UsageEvent({.id = makeUuid(),
                                         .agentType = AgentType::codex,
                                         .sessionId = "codex-1",
                                         .tokens = {.inputTokens = 1200, .outputTokens = 300},
                                         .timestamp = f.clock->now(),
                                         .source = "test"}));
    // Blocks for up to ten seconds until the usage event has been processed; a timeout fails the
    // test here.
    ASSERT_TRUE(f.usage.waitForBackgroundWork(std::chrono::seconds(10)));
    drain();

    QuorvelAppShellView* shell = f.mainWindowShell();
    shell->setSelectedSection(QuorvelSidebarSection::budget);
    auto* budget = qobject_cast<BudgetPane*>(shell->currentPane());
    ASSERT_TRUE(budget);
    budget->refresh();
    // Exactly one session must be listed, so the no-sessions text is hidden.
    ASSERT_EQ(budget->model().sessions.size(), 1u);
    EXPECT_FALSE(budget->model().showsNoSessionsText);

    SettingsView view(f.context->coordinator().settings(), f.context->viewServices());
    view.refresh();
    // The settings view reads its session count and policy text from the context's own
    // coordinator.
    EXPECT_EQ(view.findChild<QLabel*>("sessionsValue")->text().toStdString(), "1");
    EXPECT_EQ(view.findChild<QLabel*>("policyValue")->text().toStdString(),
              f.context->coordinator().currentDecision().statusDescription());
}

TEST(AppContext, BothSettingsSurfacesNameTheSocketItsReceiverListensOn) {
    test::TempDir dir;
    const std::string socket = dir.file("hooks.sock");
    // A real receiver on the temporary socket path replaces the fake one from the services.
    ContextFixture f(std::make_shared<HookEventReceiver>(socket));
    SettingsView view(f.context->coordinator().settings(), f.context->viewServices());
    view.refresh();
    EXPECT_EQ(view.findChild<QLabel*>("socketValue")->text().toStdString(), socket);
    EXPECT_EQ(f.context->viewServices().intake->socketPath(), socket);
}

TEST(AppContext, ShutDownGivesUpTheHoldAndLetsItsWindowsGo) {
    // Stopped explicitly (the application's way, on quit) or only by the
    // context going: either way the assertion is given up, nothing takes it
    // again, and the context goes with its windows and popover open.
    for (const bool explicitStop : {true, false}) {
        SCOPED_TRACE(explicitStop ? "stop, then the context goes" : "the context goes");
        ContextFixture f;
        f.working("s1");
        ASSERT_TRUE(f.idle->active);
        // The main window, settings window and popover are all open when the context goes.
        f.mainWindowShell();
        f.context->statusBar().openSettings();
        MenuBarContentView* popover = f.openPopover();
        ASSERT_TRUE(popover);
        if (explicitStop) {
            f.context->stop();
            EXPECT_TRUE(f.context->coordinator().isStopped());
            EXPECT_FALSE(f.idle->active);
            // The user's actions in a window still open change the setting but take nothing again.
            QTest::mouseClick(popover->masterSwitch(), Qt::LeftButton, {}, popover->masterSwitch()->rect().center());
            QTest::mouseClick(popover->masterSwitch(), Qt::LeftButton, {}, popover->masterSwitch()->rect().center());
            // A new working session after the stop still leaves the assertion released.
            f.working("s2");
            EXPECT_FALSE(f.idle->active);
        }
        f.context.reset();
        drain();
        // Checked again after the context is gone and the queue drained, so nothing queued before
        // destruction takes the assertion back.
        EXPECT_FALSE(f.idle->active);
    }
}
