/*
 * Tests the settings pane: first the pure helpers that format the socket and session lines and
 * build the ping event, then the widget itself through a fixture that joins fake view services to
 * a real session coordinator. The intake fake hands each hook event straight to the coordinator's
 * table, so a socket self-test shows up as a session without any real socket. The pane's labels
 * only change after publish() copies the session count into the status fake and fires its feed.
 * Further tests cover toggle writes and reset, clipboard export with late answers and a destroyed
 * pane, relaunching onboarding from the shell, a saved screenshot, and the note shown when the
 * display hold is unavailable.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QPointer>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>
#include <unistd.h>

#include "App/FakeStatusSource.h"
#include "App/FakeViewServices.h"
#include "Policy/SettingsStore.h"
#include "Sessions/AgentStateCoordinator.h"
#include "Usage/UsageRecords.h"
#include "support/TestSupport.h"
#include "tray/StatusBarController.h"
#include "widgets/Kit.h"
#include "window/QuorvelAppShellView.h"
#include "window/panes/OverviewPane.h"
#include "window/panes/SettingsPane.h"
#include "support/Waiting.h"

using namespace quorvel;

namespace {

// The pane over a real session table and a receiver that is either running or not.
struct PaneFixture {
    // Backed by an in-memory backend, so each fixture starts from the default settings that the
    // toggle test checks.
    SettingsStore store{std::make_shared<InMemorySettingsBackend>()};
    AgentStateCoordinator table;
    test::FakeViewServices fakes;
    // Pairing each request with store.launchAtLogin() read at call time lets the toggle test prove
    // the setting was written before the login item was asked.
    std::vector<std::pair<bool, bool>> loginCalls;  // (requested, stored setting at the time)
    int onboardingShown = 0;

    PaneFixture() {
        // The receiver starts stopped, so the socket line reads "(Stopped)" even though the
        // self-test still succeeds.
        fakes.intake.running = false;
        // Delivery goes straight into the table, which is how a self-test ping becomes exactly one
        // session.
        fakes.intake.onDeliver = [this](const HookEvent& e) { table.didReceiveHookEvent(e); };
        // The export tests compare the clipboard against this exact string.
        fakes.status.diagnostics = R"({"appName":"Quorvel"})";
        fakes.loginItem.onRequest = [this](bool on) { loginCalls.emplace_back(on, store.launchAtLogin()); };
    }
    ViewServices services() { return fakes.views(); }
    // Announces the table as the coordinator publishes it.
    void publish() {
        // The count is set before the feed fires, so a pane that re-reads on publish sees the new
        // number.
        fakes.status.sessions = table.sessions().size();
        fakes.status.feed.publish();
    }
};

// Pumps events for up to 5000 ms until the pane has a result; a timeout yields false through
// value_or(false), so callers can ASSERT_TRUE on the return.
bool waitForResult(const SettingsPane& pane) {
    test::processEventsUntil([&] { return pane.socketVerificationSuccess().has_value(); }, 5000);
    return pane.socketVerificationSuccess().value_or(false);
}

} // namespace

TEST(SettingsPaneModel, SocketAndSessionLines) {
    // The full path is cut down to its file name; an empty path leaves two spaces between
    // "Socket:" and the state.
    const struct { std::string path; bool running; std::string line; } cases[] = {
        {"/home/u/.local/share/Quorvel/run/quorvel.sock", true, "Socket: quorvel.sock (Listening)"},
        {"/home/u/.local/share/Quorvel/run/quorvel.sock", false, "Socket: quorvel.sock (Stopped)"},
        {"quorvel.sock", true, "Socket: quorvel.sock (Listening)"},
        {"", false, "Socket:  (Stopped)"},
    };
    for (const auto& c : cases) EXPECT_EQ(settingsSocketLine(c.path, c.running), c.line) << c.path;
    EXPECT_EQ(activeRawSessionsLine(0), "Active Raw Sessions: 0");
    EXPECT_EQ(activeRawSessionsLine(12), "Active Raw Sessions: 12");
}

TEST(SettingsPaneModel, PingEventIsAnIdleClaudeSessionWithoutUsage) {
    // A fixed 1.8e9-second timestamp, so the event's timestamp can be compared exactly.
    const Date now = Date::fromSecondsSince1970(1.8e9);
    const HookEvent e = settingsPingEvent(now, 4242);
    EXPECT_EQ(e.schema, 1);
    EXPECT_EQ(e.agent, AgentType::claude);
    EXPECT_EQ(e.sessionId, "quorvel-settings-ping");
    EXPECT_EQ(e.state, AgentState::idle);
    EXPECT_EQ(e.timestamp, now);
    EXPECT_EQ(e.pid, 4242);
    // With no token counts, model or turn set, usageEventFromHook returns nothing, so a ping never
    // counts as usage.
    EXPECT_FALSE(e.cwd || e.inputTokens || e.outputTokens || e.cachedTokens || e.reasoningTokens || e.model ||
                 e.turnId);
    EXPECT_FALSE(usageEventFromHook(e).has_value());
}

TEST(SettingsPane, SelfTestSucceedsWithTheReceiverStoppedAndAddsOneSession) {
    PaneFixture f;
    SettingsPane pane(f.store, f.services(), {});
    pane.show();
    // Collapsed at first; opening shows the socket line.
    EXPECT_FALSE(pane.diagnosticsDisclosure()->isChecked());
    // The button text doubles the ampersand so Qt does not read it as a shortcut marker; replacing
    // "&&" undoes that for the comparison.
    EXPECT_EQ(pane.diagnosticsDisclosure()->text().replace("&&", "&"), "Advanced Diagnostics & IPC");
    // A screen reader says the ampersand too (only a single "&" marks a shortcut).
    kit::installAccessibility();
    QAccessibleInterface* disclosure = QAccessible::queryAccessibleInterface(pane.diagnosticsDisclosure());
    ASSERT_NE(disclosure, nullptr);
    EXPECT_EQ(disclosure->text(QAccessible::Name), "Advanced Diagnostics & IPC");
    // A single "&" is dropped and "&&" becomes "&": "&Open && Close&" turns into "Open & Close".
    EXPECT_EQ(kit::withoutMnemonic(QStringLiteral("&Open && Close&")), "Open & Close");
    EXPECT_FALSE(pane.diagnosticsContent()->isVisible());
    pane.diagnosticsDisclosure()->click();
    EXPECT_TRUE(pane.diagnosticsContent()->isVisible());
    EXPECT_EQ(pane.socketLabel()->text(), "Socket: quorvel.sock (Stopped)");
    EXPECT_EQ(pane.sessionsLabel()->text(), "Active Raw Sessions: 0");
    EXPECT_FALSE(pane.verifiedRow()->isVisible());

    pane.testSocketButton()->click();
    // Pressing starts verification, disables the button and leaves the result empty until the ping
    // comes back.
    EXPECT_TRUE(pane.isVerifyingSocket());
    EXPECT_FALSE(pane.testSocketButton()->isEnabled());
    EXPECT_FALSE(pane.socketVerificationSuccess().has_value());
    // A second press while the test runs does nothing.
    pane.testSocketButton()->click();
    // A real mouse click on the disabled button is ignored as well.
    QTest::mouseClick(pane.testSocketButton(), Qt::LeftButton);

    ASSERT_TRUE(waitForResult(pane));
    EXPECT_FALSE(pane.isVerifyingSocket());
    EXPECT_TRUE(pane.testSocketButton()->isEnabled());
    EXPECT_TRUE(pane.verifiedRow()->isVisible());
    EXPECT_EQ(pane.verifiedRow()->findChild<QLabel*>("socketVerifiedText")->text(), "IPC Socket Verified & Healthy");

    // The one session carrying the ping id shows that the intake fake delivered the event to the
    // table.
    const SessionMap sessions = f.table.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    const AgentSession& s = sessions.begin()->second;
    EXPECT_EQ(s.id, "quorvel-settings-ping");
    EXPECT_EQ(s.agentType, AgentType::claude);
    EXPECT_EQ(s.state, AgentState::idle);
    // The label still reads 0 until publish() fires the feed.
    f.publish();
    EXPECT_EQ(pane.sessionsLabel()->text(), "Active Raw Sessions: 1");

    // A second test clears the result while it runs and updates the same session.
    pane.testSocketButton()->click();
    EXPECT_FALSE(pane.verifiedRow()->isVisible());
    ASSERT_TRUE(waitForResult(pane));
    // Every ping uses the same session id, so a repeat test updates that session and the count
    // stays 1.
    EXPECT_EQ(f.table.sessions().size(), 1u);
    f.publish();
    EXPECT_EQ(pane.sessionsLabel()->text(), "Active Raw Sessions: 1");

    // Changing the running flag only reaches the socket line once it is published.
    f.fakes.intake.running = true;
    f.publish();
    EXPECT_EQ(pane.socketLabel()->text(), "Socket: quorvel.sock (Listening)");
}

TEST(SettingsPane, TogglesWriteTheSettingsAndResetLeavesLaunchAtLogin) {
    PaneFixture f;
    SettingsPane pane(f.store, f.services(), {});
    pane.show();
    EXPECT_FALSE(pane.launchAtLoginSwitch()->isChecked());
    EXPECT_FALSE(pane.preventDisplaySleepSwitch()->isChecked());
    EXPECT_TRUE(pane.notificationsSwitch()->isChecked());
    EXPECT_TRUE(pane.soundSwitch()->isChecked());

    pane.preventDisplaySleepSwitch()->click();
    pane.notificationsSwitch()->click();
    pane.soundSwitch()->click();
    EXPECT_TRUE(f.store.preventDisplaySleep());
    EXPECT_FALSE(f.store.notificationsEnabled());
    EXPECT_FALSE(f.store.soundEnabled());

    // The setting is written before the login item is asked to follow; a
    // failed registration leaves the toggle on.
    f.fakes.loginItem.accepts = false;
    // With accepts set to false the registration fails, yet the recorded pair (true, true) shows
    // the store already held true when the login item was asked.
    pane.launchAtLoginSwitch()->click();
    ASSERT_EQ(f.loginCalls.size(), 1u);
    EXPECT_EQ(f.loginCalls[0], std::make_pair(true, true));
    EXPECT_TRUE(f.store.launchAtLogin());
    EXPECT_TRUE(pane.launchAtLoginSwitch()->isChecked());

    f.store.setHasCompletedOnboarding(true);
    f.store.setPauseUntil(Date::fromSecondsSince1970(2e9));
    // Reset restores the toggle defaults and clears onboarding and the pause, but launch-at-login
    // stays on and no new login request is made.
    pane.resetButton()->click();
    EXPECT_FALSE(pane.preventDisplaySleepSwitch()->isChecked());
    EXPECT_TRUE(pane.notificationsSwitch()->isChecked());
    EXPECT_TRUE(pane.soundSwitch()->isChecked());
    EXPECT_TRUE(pane.launchAtLoginSwitch()->isChecked());
    EXPECT_TRUE(f.store.launchAtLogin());
    EXPECT_FALSE(f.store.hasCompletedOnboarding());
    EXPECT_FALSE(f.store.pauseUntil().has_value());
    EXPECT_EQ(f.loginCalls.size(), 1u);  // the login item is not touched by a reset

    // A change made elsewhere shows at once.
    f.store.setSoundEnabled(false);
    // The store change reaches the switch directly, with no publish() call.
    EXPECT_FALSE(pane.soundSwitch()->isChecked());
}

TEST(SettingsPane, TheReportIsCopiedWhenItComesAndNotOnceThePaneIsGone) {
    PaneFixture f;
    f.fakes.status.holdsDiagnostics = true;  // answered when the test says, as logind answers later
    auto& asked = f.fakes.status.asked;
    const ViewServices services = f.services();
    QGuiApplication::clipboard()->setText(QStringLiteral("something earlier"));
    {
        SettingsPane pane(f.store, services, {});
        // While diagnostics are held, the click only queues a request; the clipboard keeps its old
        // text until the queued callback is answered.
        pane.exportButton()->click();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("something earlier"));
        asked[0].second(f.fakes.status.diagnostics);
        EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), f.fakes.status.diagnostics);
        // This second request is made just before the pane is destroyed at the closing brace.
        pane.exportButton()->click();
    }
    // The exporter hands nothing to a context that is gone (DBusSupport's ask drops it).
    ASSERT_EQ(asked.size(), 2u);
    // The context handle recorded with the second request reads null once the pane is gone, so a
    // late answer has nowhere to go.
    EXPECT_TRUE(asked[1].first.isNull());
}

TEST(SettingsPane, ExportReplacesTheClipboardWithTheReport) {
    PaneFixture f;
    SettingsPane pane(f.store, f.services(), {});
    QGuiApplication::clipboard()->setText(QStringLiteral("something earlier"));
    pane.exportButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), f.fakes.status.diagnostics);
    // Without an exporter the clipboard gets an empty report, never stale text.
    SettingsPane bare(f.store, {}, {});
    bare.exportButton()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "{}");
}

TEST(SettingsPane, RelaunchOnboardingRaisesTheShellsSheetWithoutTouchingTheSetting) {
    test::FakeStatusSource source;
    source.store.setHasCompletedOnboarding(true);
    // The shell gets a fake status source and no services, so the pane has to fall back to stopped
    // and zero.
    QuorvelAppShellView shell(QuorvelSidebarSection::settings, source, {});
    shell.show();
    auto* pane = qobject_cast<SettingsPane*>(shell.currentPane());
    ASSERT_TRUE(pane);
    EXPECT_FALSE(shell.isShowingOnboarding());
    // The button raises the shell's onboarding sheet, while hasCompletedOnboarding stays true.
    pane->onboardingButton()->click();
    EXPECT_TRUE(shell.isShowingOnboarding());
    EXPECT_TRUE(source.store.hasCompletedOnboarding());
    // Without services the diagnostics still read sensibly.
    EXPECT_EQ(pane->socketLabel()->text(), "Socket: quorvel.sock (Stopped)");
    EXPECT_EQ(pane->sessionsLabel()->text(), "Active Raw Sessions: 0");
}

// Renders the pane inside the main window, after a self-test and with the
// diagnostics open, for a look by eye.
TEST(SettingsPane, RendersInTheMainWindow) {
    PaneFixture f;
    // A minimal source whose subscribe does nothing, so the shell is never refreshed from it;
    // store is declared before userActions, which dereferences it during construction.
    struct Source : StatusBarSource {
        explicit Source(SettingsStore& settings) : store(&settings) {}
        SettingsStore* store = nullptr;
        UserActions userActions{*store, [] {}};
        WakeDecision decision = WakeDecision::release("No active agents");
        std::vector<AgentFamilyPresentation> families;
        const WakeDecision& currentDecision() const override { return decision; }
        QuorvelVisualState dominantVisualState() const override { return QuorvelVisualState::idle; }
        const std::vector<AgentFamilyPresentation>& agentFamilies() const override { return families; }
        int64_t activeWorkingCount() const override { return 0; }
        SettingsStore& settings() const override { return *store; }
        UserActions& actions() override { return userActions; }
        void subscribe(QObject*, std::function<void()>) override {}
    } source(f.store);
    f.store.setHasCompletedOnboarding(true);
    f.store.setPreventDisplaySleep(true);
    f.fakes.intake.running = true;
    QuorvelAppShellView shell(QuorvelSidebarSection::settings, source, f.services());
    // A fixed size keeps the saved image the same from run to run.
    shell.resize(780, 720);
    shell.show();
    auto* pane = qobject_cast<SettingsPane*>(shell.currentPane());
    ASSERT_TRUE(pane);
    pane->diagnosticsDisclosure()->click();
    pane->testSocketButton()->click();
    ASSERT_TRUE(waitForResult(*pane));
    f.publish();
    EXPECT_EQ(pane->sessionsLabel()->text(), "Active Raw Sessions: 1");
    // The screenshot is written under the test binary directory so it can be checked by eye.
    const QString dir = QString::fromStdString(test::binaryDir()) + "/test-artefacts";
    ASSERT_TRUE(QDir().mkpath(dir));
    const QImage image = shell.grab().toImage();
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(dir + "/settings-pane.png"));
}

TEST(SettingsPane, TheDisplaySettingSaysWhenThisDesktopCannotKeepTheDisplayOn) {
    PaneFixture f;
    SettingsPane pane(f.store, f.services(), {});
    pane.show();
    EXPECT_FALSE(pane.displayUnavailableLabel()->isVisible());
    // Publishing a desktop without display-hold support makes the pane show its note.
    f.fakes.status.displayHold = false;
    f.publish();
    EXPECT_TRUE(pane.displayUnavailableLabel()->isVisible());
    EXPECT_EQ(pane.displayUnavailableLabel()->text().toStdString(), "Display hold not available on this desktop");
    // A screen reader says it with the toggle it is about.
    QAccessibleInterface* toggle = QAccessible::queryAccessibleInterface(pane.preventDisplaySleepSwitch());
    ASSERT_NE(toggle, nullptr);
    // The toggle's accessible description carries the note's text, and the note names the toggle
    // as its buddy.
    EXPECT_EQ(toggle->text(QAccessible::Description), pane.displayUnavailableLabel()->text());
    EXPECT_EQ(pane.displayUnavailableLabel()->buddy(), pane.preventDisplaySleepSwitch());
    f.fakes.status.displayHold = true;
    f.publish();
    EXPECT_FALSE(pane.displayUnavailableLabel()->isVisible());
    // Once the hold is available again, the note hides and the description is empty.
    EXPECT_EQ(toggle->text(QAccessible::Description), QString());
}
