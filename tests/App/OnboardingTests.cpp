/*
 * Tests the onboarding sheet in two layers. The first is the pure functions that turn detection
 * results into agent tiles and build the health-check event. The second is OnboardingView, driven
 * through fake services. The Fixture keeps detection open by holding its completion callback, so a
 * test decides when results arrive and what they contain. The verify button's event shows up in
 * the fake intake's delivered list, and the dismiss callback records what the settings store held
 * at the moment of dismissal.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "App/FakeViewServices.h"
#include "Policy/SettingsStore.h"
#include "onboarding/OnboardingView.h"
#include "support/TestSupport.h"

using namespace quorvel;

namespace {

// One card or tile per agent, the catch-all custom agent apart.
const qsizetype kEveryAgentButCustom = qsizetype(kAllAgentTypes.size()) - 1;

// Only isInstalled is set; every other field keeps its default.
IntegrationStatus status(bool installed) {
    IntegrationStatus s;
    s.isInstalled = installed;
    return s;
}

// Members are built in declaration order, so settings and fakes exist before the view that uses
// them and outlive it when the Fixture is destroyed.
struct Fixture {
    SettingsStore settings{std::make_shared<InMemorySettingsBackend>()};
    test::FakeViewServices fakes;
    // Empty until the view asks for detection; calling it delivers results as if detection had
    // finished.
    std::function<void(DetectionResults)> pendingDetection;
    // Refers into fakes, which is declared earlier and so is already built when this reference
    // binds.
    std::vector<HookEvent>& delivered = fakes.intake.delivered;
    // One entry per dismissal, holding whether onboarding was already marked complete when the
    // callback ran.
    std::vector<bool> completedAtDismiss;
    std::unique_ptr<OnboardingView> view;

    Fixture() {
        // Stores the completion instead of calling it, so tiles stay in their undetected state
        // until a test invokes pendingDetection.
        fakes.detection.onDetectAll = [this](QObject*, std::function<void(DetectionResults)> completion) {
            pendingDetection = std::move(completion);
        };
        // Reading the store inside the callback shows whether the setting was written before or
        // after dismissal.
        view = std::make_unique<OnboardingView>([this] { completedAtDismiss.push_back(settings.hasCompletedOnboarding()); },
                                                settings, fakes.views());
    }
    // Tiles are found by object name at any depth under the view.
    QList<QWidget*> tiles() const { return view->findChildren<QWidget*>(QStringLiteral("agentTile")); }
};

} // namespace

TEST(OnboardingModel, TilesFollowDetectionAndLeaveOutCustom) {
    // Custom is installed here and must still produce no tile; cursor is listed as not installed;
    // agents missing from the results count as not installed.
    DetectionResults results{{AgentType::codex, status(true)}, {AgentType::custom, status(true)},
                             {AgentType::cursor, status(false)}};
    const auto tiles = onboardingTiles(results);
    std::vector<std::string> names, expected;
    for (const auto& t : tiles) names.push_back(t.displayName);
    for (AgentType t : kAllAgentTypes)
        if (t != AgentType::custom) expected.emplace_back(displayName(t));
    // Example: the table's order minus custom, with codex the only installed name.
    EXPECT_EQ(names, expected) << "every agent but the custom one, in the table's order";
    for (const auto& t : tiles) {
        const bool installed = t.agentType == AgentType::codex;
        EXPECT_EQ(t.installed, installed) << t.displayName;
        EXPECT_EQ(t.statusText, installed ? "Detected on disk" : "Ready / Process fallback");
        // Installed tiles get the stronger 0.08 background and the rest 0.03.
        EXPECT_EQ(t.backgroundOpacity, installed ? 0.08 : 0.03);
    }
}

TEST(OnboardingModel, TestEventIsAnIdleClaudeSessionWithoutUsage) {
    // The time and pid are taken from the arguments; the test checks only the pid.
    const HookEvent e = onboardingTestEvent(Date::fromSecondsSince1970(1700000000), 4242);
    EXPECT_EQ(e.schema, 1);
    EXPECT_EQ(e.agent, AgentType::claude);
    EXPECT_EQ(e.sessionId, "quorvel-onboarding-test");
    EXPECT_EQ(e.state, AgentState::idle);
    EXPECT_EQ(e.pid, 4242);
    // None of the optional usage or context fields is filled, so the event carries no token
    // counts, model, cwd or turn.
    EXPECT_FALSE(e.cwd || e.inputTokens || e.outputTokens || e.cachedTokens || e.reasoningTokens || e.model || e.turnId);
}

TEST(OnboardingView, DetectionSwitchesInstalledTiles) {
    Fixture f;
    f.view->show();
    // Showing the view has requested detection, and the request is still pending.
    ASSERT_TRUE(f.pendingDetection);
    // Before any result arrives, every tile is present and none is marked installed or carries a
    // checkmark.
    ASSERT_EQ(f.tiles().size(), kEveryAgentButCustom);
    for (QWidget* t : f.tiles()) {
        EXPECT_FALSE(t->property("installed").toBool());
        EXPECT_FALSE(t->findChild<QLabel*>(QStringLiteral("tileCheckmark")));
    }
    // Custom in the results changes nothing; only claude switches to installed, and the tile count
    // stays the same.
    f.pendingDetection({{AgentType::claude, status(true)}, {AgentType::custom, status(true)}});
    ASSERT_EQ(f.tiles().size(), kEveryAgentButCustom);
    for (QWidget* t : f.tiles()) {
        // Each tile exposes its agent as a string property, which here is matched against
        // "claude".
        const bool claude = t->property("agentType").toString() == "claude";
        EXPECT_EQ(t->property("installed").toBool(), claude);
        EXPECT_EQ(t->findChild<QLabel*>(QStringLiteral("tileStatus"))->text(),
                  claude ? "Detected on disk" : "Ready / Process fallback");
    }
}

TEST(OnboardingView, HealthCheckDeliversTheEventAndReportsHealthy) {
    Fixture f;
    f.view->show();
    // The success row starts hidden and appears only after a verification succeeds.
    auto* row = f.view->findChild<QWidget*>(QStringLiteral("socketVerifiedRow"));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->isHidden());
    // The event is delivered during the click itself, while the success result comes later, so the
    // button shows progress and stays disabled meanwhile.
    f.view->verifyButton()->click();
    EXPECT_TRUE(f.view->isVerifyingSocket());
    EXPECT_FALSE(f.view->verifyButton()->isEnabled());
    EXPECT_TRUE(f.view->verifyButton()->property("showsProgress").toBool());
    ASSERT_EQ(f.delivered.size(), 1u);
    EXPECT_EQ(f.delivered[0].sessionId, "quorvel-onboarding-test");
    // Waits up to 5000 ms for the asynchronous success report; afterwards the button is enabled
    // again and the row is shown.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.view->socketVerificationSuccess() == true; }, 5000));
    EXPECT_FALSE(f.view->isVerifyingSocket());
    EXPECT_TRUE(f.view->verifyButton()->isEnabled());
    EXPECT_FALSE(row->isHidden());

    // A second press clears the shown result first.
    f.view->verifyButton()->click();
    // The old success is cleared at once, before the new check reports anything.
    EXPECT_FALSE(f.view->socketVerificationSuccess());
    EXPECT_TRUE(row->isHidden());
    // Closing the sheet during the wait is harmless.
    f.view.reset();
    // The second event still reaches the intake after the view is destroyed.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.delivered.size() == 2u; }, 5000));
}

// Dismissal goes through the Get Started button.
TEST(OnboardingView, GetStartedStoresTheSettingBeforeDismissing) {
    Fixture f;
    EXPECT_FALSE(f.settings.hasCompletedOnboarding());
    f.view->getStartedButton()->click();
    // The callback ran once and already saw true, so the setting is written before dismissal.
    EXPECT_EQ(f.completedAtDismiss, std::vector<bool>{true});
    EXPECT_TRUE(f.settings.hasCompletedOnboarding());
}

TEST(OnboardingView, RendersTheSheet) {
    Fixture f;
    // The style sheet targets the view's object name; WA_StyledBackground makes the widget paint
    // that background in the rendered image.
    f.view->setStyleSheet(QStringLiteral("QWidget#onboardingView { background: rgb(28,28,33); }"));
    f.view->setAttribute(Qt::WA_StyledBackground);
    f.view->show();
    // Claude and codex are reported installed, so the image shows two installed tiles and a
    // finished check.
    f.pendingDetection({{AgentType::claude, status(true)}, {AgentType::codex, status(true)}});
    f.view->verifyButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.view->socketVerificationSuccess() == true; }, 5000));
    // The image is written to test-artefacts under the build directory, and the folder is created
    // if it is missing.
    const QString dir = QString::fromStdString(test::binaryDir()) + "/test-artefacts";
    ASSERT_TRUE(QDir().mkpath(dir));
    EXPECT_TRUE(f.view->grab().toImage().save(dir + "/onboarding.png"));
}

// The footer sends the user where the way back is: the tray, or without one
// the window a second start of Quorvel brings back.
TEST(OnboardingView, TheFooterSaysWhereToComeBackWithOrWithoutATray) {
    // The same construction runs once with a tray and once without, each with its own store and
    // fakes.
    for (const bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "tray" : "no tray");
        SettingsStore settings{std::make_shared<InMemorySettingsBackend>()};
        test::FakeViewServices fakes;
        test::FakeAppCommands commands;
        commands.tray = tray;
        ViewServices services = fakes.views();
        // Only the commands are swapped, so the footer's wording depends solely on commands.tray.
        services.commands = &commands;
        // The dismiss callback does nothing here; only the footer text is checked.
        OnboardingView view([] {}, settings, services);
        auto* footer = view.findChild<QLabel*>(QStringLiteral("onboardingFooterText"));
        ASSERT_NE(footer, nullptr);
        // Exactly one of the two phrases appears, chosen by whether a tray exists.
        EXPECT_EQ(footer->text().contains(QStringLiteral("from the tray")), tray) << footer->text().toStdString();
        EXPECT_EQ(footer->text().contains(QStringLiteral("start Quorvel again")), !tray);
    }
}
