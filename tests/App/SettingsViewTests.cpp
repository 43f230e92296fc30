/*
 * Tests the settings window against a settings store on an in-memory backend and a set of faked
 * view services. The free label and slider-mapping functions are checked first. Then each tab's
 * controls are found by object name, used, and checked against what the store holds and what the
 * fakes recorded. Agent detection is captured by the fixture and finished by hand, so a test
 * decides when results arrive. The last test saves a picture of every tab under the build folder.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <cmath>
#include <limits>

#include "Policy/SettingsStore.h"
#include "App/FakeViewServices.h"
#include "support/TestSupport.h"
#include "window/SettingsView.h"
#include "window/panes/OverviewPane.h"

using namespace quorvel;

namespace {

// Each test builds its own fixture, so the store, the fakes and the recorded calls start empty.
struct ViewFixture {
    SettingsStore store{std::make_shared<InMemorySettingsBackend>()};
    test::FakeViewServices fakes;
    // The second value lets a test see whether the store had already been written when the login
    // item was asked, for example true after the test sets the preference first.
    std::vector<std::pair<bool, bool>> loginCalls;  // (requested, stored setting at the time)
    // Stays empty until the view starts detection; calling it before then throws
    // std::bad_function_call. Calling it applies the results at once, with no event processing
    // needed.
    std::function<void(DetectionResults)> pendingDetection;

    ViewFixture() {
        // Registration fails; the item stays as it was.
        fakes.loginItem.accepts = false;
        fakes.loginItem.onRequest = [this](bool on) { loginCalls.emplace_back(on, store.launchAtLogin()); };
        // The session count, socket path and diagnostics text are read back by the Advanced tab
        // checks.
        fakes.status.sessions = 3;
        fakes.intake.path = "/home/u/.local/share/Quorvel/run/quorvel.sock";
        fakes.status.diagnostics = "{\n  \"appName\" : \"Quorvel\"\n}";
        // Detection never finishes by itself; only the saved callback delivers results.
        fakes.detection.onDetectAll = [this](QObject*, std::function<void(DetectionResults)> done) {
            pendingDetection = std::move(done);
        };
        // Only these four types get a snippet, which is why the Agents tab shows four copy buttons
        // and none on the aider row.
        for (AgentType type : {AgentType::claude, AgentType::codex, AgentType::gemini, AgentType::opencode})
            fakes.detection.snippets[type] = "snippet for " + std::string(rawValue(type)) + " via quorvel-relay";
    }
    ViewServices services() { return fakes.views(); }
};

// Looks up the row named "agentRow_" plus the type's raw value, then its status label. A missing
// row gives an empty string, so the comparison fails instead of dereferencing null.
QString statusOf(SettingsView& view, AgentType type) {
    QWidget* row = view.findChild<QWidget*>(QStringLiteral("agentRow_") + QString::fromUtf8(rawValue(type).data()));
    return row ? row->findChild<QLabel*>(QStringLiteral("agentStatus"))->text() : QString();
}

} // namespace

// Delays are truncated toward zero (42.9 gives 42, -7.9 gives -7), NaN shows as 0 and infinity as
// the largest 64-bit value.
TEST(SettingsViewModel, LabelsAndSliderPositions) {
    const std::pair<double, std::string> delays[] = {
        {30, "30 seconds"}, {42.9, "42 seconds"}, {300, "300 seconds"}, {0, "0 seconds"}, {-7.9, "-7 seconds"},
        {std::nan(""), "0 seconds"}, {std::numeric_limits<double>::infinity(), "9223372036854775807 seconds"},
    };
    for (const auto& [seconds, text] : delays) EXPECT_EQ(tabbedReleaseDelayLabel(seconds), text) << seconds;
    EXPECT_EQ(tabbedBatteryFloorLabel(15), "15%");

    // Without a version the message keeps a trailing space, as in "Hook installed ".
    EXPECT_EQ(agentStatusLine(std::nullopt), "Checking\u2026");
    IntegrationStatus installed;
    installed.statusMessage = "Hook installed";
    installed.agentVersion = "1.0.3";
    EXPECT_EQ(agentStatusLine(installed), "Hook installed (v1.0.3)");
    installed.agentVersion.reset();
    EXPECT_EQ(agentStatusLine(installed), "Hook installed ");

    // Positions are 5-second steps clamped to 0..24: 30 gives 6, 42.9 rounds to 9, and 120 and 300
    // both give 24.
    const std::pair<double, int> delayPositions[] = {{0, 0}, {30, 6}, {42.9, 9}, {120, 24}, {300, 24}, {-5, 0}};
    for (const auto& [seconds, position] : delayPositions) EXPECT_EQ(releaseDelaySliderPosition(seconds), position);
    // Battery positions 0..9 map to 5%..50% in steps of five and convert back to the same
    // position.
    for (int p = 0; p <= 9; ++p) {
        EXPECT_EQ(batteryFloorForPosition(p), 5 + 5 * p);
        EXPECT_EQ(batteryFloorSliderPosition(batteryFloorForPosition(p)), p);
    }
}

TEST(SettingsView, FiveTabsAndGeneralControls) {
    ViewFixture f;
    SettingsView view(f.store, f.services());
    ASSERT_EQ(view.count(), 5);
    const char* labels[] = {"General", "Agents", "Power & Safety", "Notifications", "Advanced"};
    // Qt tab text doubles an ampersand, so "Power && Safety" is turned back into the plain label
    // before comparing.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(view.tabText(i).replace("&&", "&"), labels[i]);
    EXPECT_EQ(view.findChild<QLabel*>("shortcutKey")->text(), "Alt+Super+L");

    // The login toggle shows the login item, not the stored preference.
    f.store.setLaunchAtLogin(true);
    auto* login = view.findChild<ToggleSwitch*>("launchAtLogin");
    EXPECT_FALSE(login->isChecked());
    // The click asks the login item to turn on; the store keeps its earlier true, and the toggle
    // stays off because the fake refuses.
    login->click();
    ASSERT_EQ(f.loginCalls.size(), 1u);
    EXPECT_TRUE(f.loginCalls[0].first);
    EXPECT_TRUE(f.store.launchAtLogin());
    EXPECT_FALSE(login->isChecked());  // registration failed, so the item is still off

    // A stored delay off the slider's grid shows as stored and is not rewritten.
    f.store.setReleaseDelaySeconds(42.9);
    EXPECT_EQ(view.findChild<QLabel*>("releaseDelayValue")->text(), "42 seconds");
    EXPECT_DOUBLE_EQ(f.store.releaseDelaySeconds(), 42.9);
    f.store.setReleaseDelaySeconds(300);
    EXPECT_EQ(view.findChild<QLabel*>("releaseDelayValue")->text(), "300 seconds");
    EXPECT_DOUBLE_EQ(f.store.releaseDelaySeconds(), 300);
    auto* delay = view.findChild<QSlider*>("releaseDelaySlider");
    // Position 3 stores 15 seconds, 5 seconds per step.
    delay->setValue(3);
    EXPECT_DOUBLE_EQ(f.store.releaseDelaySeconds(), 15);

    auto* master = view.findChild<ToggleSwitch*>("masterEnabled");
    // The master switch starts on, so one click turns it off.
    EXPECT_TRUE(master->isChecked());
    master->click();
    EXPECT_FALSE(f.store.masterEnabled());
}

TEST(SettingsView, BatterySliderStoresMultiplesOfFive) {
    ViewFixture f;
    SettingsView view(f.store, f.services());
    auto* slider = view.findChild<QSlider*>("batteryFloorSlider");
    auto* label = view.findChild<QLabel*>("batteryFloorValue");
    // The default floor is 15%, slider position 2.
    EXPECT_EQ(label->text(), "15%");
    // Positions 0, 9 and 4 store 5, 50 and 25.
    for (int p : {0, 9, 4}) {
        slider->setValue(p);
        EXPECT_EQ(f.store.batteryFloorPercent(), 5 + 5 * p);
        EXPECT_EQ(label->text(), QString::number(5 + 5 * p) + "%");
    }
    // Only-on-AC starts off and deep lid protection starts on, so each click flips the default.
    view.findChild<ToggleSwitch*>("onlyOnAC")->click();
    EXPECT_TRUE(f.store.onlyOnAC());
    view.findChild<ToggleSwitch*>("deepLidProtectionEnabled")->click();
    EXPECT_FALSE(f.store.deepLidProtectionEnabled());
    EXPECT_EQ(view.findChild<QLabel*>("thermalValue")->text(), "Always Enabled");
}

TEST(SettingsView, AgentsTabRowsSnippetsAndDetection) {
    ViewFixture f;
    SettingsView view(f.store, f.services());
    const auto rows = view.findChildren<QWidget*>(QRegularExpression("^agentRow_"));
    EXPECT_EQ(rows.size(), static_cast<qsizetype>(kAllAgentTypes.size())) << "a row for every agent";
    const auto copies = view.findChildren<QPushButton*>("copySnippet");
    // One copy button per agent type with a snippet in the fixture.
    EXPECT_EQ(copies.size(), 4);
    for (AgentType type : kAllAgentTypes) EXPECT_EQ(statusOf(view, type), "Checking\u2026");

    view.findChild<QWidget*>("agentRow_codex")->findChild<QPushButton*>("copySnippet")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "snippet for codex via quorvel-relay");
    EXPECT_EQ(view.findChild<QWidget*>("agentRow_aider")->findChild<QPushButton*>("copySnippet"), nullptr);

    // Detection runs once when shown and fills the rows it reports.
    view.show();
    view.hide();
    view.show();
    EXPECT_EQ(f.fakes.detection.detections, 1);
    IntegrationStatus claude;
    claude.statusMessage = "Hook installed";
    claude.agentVersion = "2.1.0";
    IntegrationStatus aider;
    aider.statusMessage = "Not installed";
    // Only the reported types change; custom was not reported and keeps its placeholder.
    f.pendingDetection({{AgentType::claude, claude}, {AgentType::aider, aider}});
    EXPECT_EQ(statusOf(view, AgentType::claude), "Hook installed (v2.1.0)");
    EXPECT_EQ(statusOf(view, AgentType::aider), "Not installed ");
    EXPECT_EQ(statusOf(view, AgentType::custom), "Checking\u2026");
}

TEST(SettingsView, NotificationsAndAdvanced) {
    ViewFixture f;
    SettingsView view(f.store, f.services());
    view.findChild<ToggleSwitch*>("notificationsEnabled")->click();
    view.findChild<ToggleSwitch*>("soundEnabled")->click();
    EXPECT_FALSE(f.store.notificationsEnabled());
    EXPECT_FALSE(f.store.soundEnabled());
    view.findChild<QPushButton*>("testNotification")->click();
    EXPECT_EQ(f.fakes.status.notificationTests, 1);

    // With no sessions running, the policy line reads as sleep enabled.
    EXPECT_EQ(view.findChild<QLabel*>("policyValue")->text(), "Sleep enabled \u2014 No active agents");
    EXPECT_EQ(view.findChild<QLabel*>("socketValue")->text(), "/home/u/.local/share/Quorvel/run/quorvel.sock");
    EXPECT_EQ(view.findChild<QLabel*>("sessionsValue")->text(), "3");

    view.show();
    view.findChild<QPushButton*>("exportDiagnostics")->click();
    EXPECT_TRUE(view.isExportingDiagnostics());
    ASSERT_TRUE(view.diagnosticsSheet());
    EXPECT_EQ(view.diagnosticsSheet()->size(), QSize(450, 320));
    auto* text = view.diagnosticsSheet()->findChild<QPlainTextEdit*>("diagnosticsText");
    EXPECT_EQ(text->toPlainText().toStdString(), view.diagnosticsText());
    // The edit is ignored: Copy puts the view's own diagnostics text on the clipboard, not the
    // sheet's contents.
    text->setPlainText("edited");
    view.diagnosticsSheet()->findChild<QPushButton*>("copyDiagnostics")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), view.diagnosticsText());
    view.diagnosticsSheet()->findChild<QPushButton*>("doneDiagnostics")->click();
    EXPECT_FALSE(view.isExportingDiagnostics());
    EXPECT_FALSE(view.diagnosticsSheet()->isVisible());
    EXPECT_FALSE(view.diagnosticsText().empty());  // kept after the sheet closes

    f.store.setLaunchAtLogin(true);
    f.store.setPreventDisplaySleep(true);
    f.store.setHasCompletedOnboarding(true);
    // Reset clears stored preferences except launch-at-login, and it never asks the login item to
    // change.
    view.findChild<QPushButton*>("resetSettings")->click();
    EXPECT_TRUE(f.store.launchAtLogin());
    EXPECT_FALSE(f.store.preventDisplaySleep());
    EXPECT_FALSE(f.store.hasCompletedOnboarding());
    EXPECT_TRUE(view.findChild<ToggleSwitch*>("notificationsEnabled")->isChecked());
    EXPECT_TRUE(f.loginCalls.empty());
}

// Renders the General and Agents tabs for a look by eye.
TEST(SettingsView, RendersTabs) {
    ViewFixture f;
    SettingsView view(f.store, f.services());
    view.show();
    IntegrationStatus claude;
    claude.statusMessage = "Hook installed";
    claude.agentVersion = "2.1.0";
    f.pendingDetection({{AgentType::claude, claude}});
    // Files go under the build folder, one per tab index, named in the order of the names array.
    const QString dir = QString::fromStdString(test::binaryDir()) + "/test-artefacts";
    ASSERT_TRUE(QDir().mkpath(dir));
    const char* names[] = {"general", "agents", "power", "notifications", "advanced"};
    for (int i = 0; i < 5; ++i) {
        view.setCurrentIndex(i);
        const QImage image = view.grab().toImage();
        EXPECT_FALSE(image.isNull());
        EXPECT_TRUE(image.save(dir + "/settings-view-" + names[i] + ".png"));
    }
}
