/*
 * Tests the main window's sidebar, overview, power pane and modal sheets, covering both the pure
 * view-model functions and the live widgets that QuorvelAppShellView builds. Model tests pass
 * fixed inputs to functions such as overviewStatusText, overviewMetricCards and SteppedRange, then
 * compare exact strings, colours and slider positions. Widget tests build a shell over a
 * ShellSource, whose store and published decision the panes read. They click switches, sliders,
 * sidebar rows and sheet buttons, then check what the store and labels hold. A shell refreshes
 * panes only once they are shown, so each test publishes, shows and processes events in a set
 * order.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <cmath>
#include <tuple>

#include "App/FakeStatusSource.h"
#include "App/FakeViewServices.h"
#include "onboarding/OnboardingView.h"
#include "Policy/SettingsStore.h"
#include "Usage/BudgetModel.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"
#include "tray/StatusBarController.h"
#include "window/MainWindowViewModel.h"
#include "window/QuorvelAppShellView.h"
#include "window/panes/BudgetPane.h"
#include "window/panes/OverviewPane.h"
#include "window/panes/PowerPane.h"
#include "window/panes/SettingsPane.h"

using namespace quorvel;

namespace {

// A coordinator stand-in: evaluate() records the master switch it saw and
// turns it into the decision the policy would give.
struct ShellSource : test::FakeStatusSource {
    // Installs the evaluation hook once, so every evaluate() call from a pane or coordinator runs
    // this lambda against the shared store.
    ShellSource() {
        onEvaluate = [this] {
            // Recording the switch value at evaluation time proves the store was written before
            // evaluating: clicking the master switch off must leave exactly {false} here.
            masterAtEvaluate.push_back(store.masterEnabled());
            // Only the off case rewrites the decision; turning the switch on again leaves whatever
            // decision was set before in place.
            if (!store.masterEnabled()) decision = WakeDecision::blocked(SafetyBlock::masterDisabled);
            // Publishing after the decision is set passes the new decision to the panes that
            // listen.
            publish();
        };
    }
    // Holds one entry per evaluate() call, in call order; an empty vector means nothing evaluated,
    // which the power pane test relies on.
    std::vector<bool> masterAtEvaluate;
};

// Builds one family input with every count set to 1, taking the id and name from the agent type,
// so an overview id reads as the raw type value, e.g. "codex".
AgentFamilyPresentation family(AgentType type, AgentState state, std::optional<LowBudgetLevel> alert = {}) {
    AgentFamilyPresentation f;
    f.id = std::string(rawValue(type));
    f.displayName = std::string(displayName(type));
    f.agentType = type;
    f.aggregateState = state;
    f.sessionCount = 1;
    f.logicalSessionCount = 1;
    f.processCount = 1;
    // A budget report is attached only when an alert level is given; that level becomes the
    // report's low-budget alert, which familyBudgetBadge maps to a pill. Without it the report
    // stays unset and the badge is absent.
    if (alert) {
        LowBudgetAlert a{*alert, LowBudgetMetricType::context, 4.0, "Context window is low"};
        f.budgetReport = ProviderBudgetReport(type, std::nullopt, std::string("claude-sonnet-4"),
                                              BudgetMetric<ContextBudget>::known(ContextBudget(200000, 184000), 1.0, "log"),
                                              BudgetMetric<AccountQuotaBudget>::unavailable("none"), UsageMetrics{},
                                              CostBudget(0.42, true), a, Date::fromSecondsSince1970(1.7e9), "test");
    }
    return f;
}

// Finds a button by object name, so these tests depend on the shell keeping the names copyButton,
// doneButton, cancelButton and resetButton.
QPushButton* button(QWidget* root, const char* name) { return root->findChild<QPushButton*>(QLatin1String(name)); }

} // namespace

// --- sections -----------------------------------------------------------------

TEST(SidebarSection, SixSectionsInOrderWithTitlesIconsAndSpacing) {
    // Each row pairs a section with its expected raw title, icon name and pane spacing; the array
    // order must match kAllSidebarSections, which the sidebar rows follow.
    struct Row { QuorvelSidebarSection s; const char* title; const char* icon; int spacing; };
    const Row rows[] = {
        {QuorvelSidebarSection::overview, "Overview", "gauge.with.needle.fill", 18},
        {QuorvelSidebarSection::agents, "Agents", "circle.grid.2x2.fill", 16},
        {QuorvelSidebarSection::appearance, "Appearance", "sparkles", 20},
        {QuorvelSidebarSection::power, "Power & Safety", "bolt.shield.fill", 18},
        {QuorvelSidebarSection::budget, "Budget & Analytics", "chart.bar.xaxis", 20},
        {QuorvelSidebarSection::settings, "Settings", "gearshape.fill", 18},
    };
    // Stops the test before the loop if a section is added to or removed from kAllSidebarSections,
    // instead of failing on mismatched indices.
    ASSERT_EQ(std::size(kAllSidebarSections), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].title);
        EXPECT_EQ(kAllSidebarSections[i], rows[i].s);
        EXPECT_EQ(rawValue(rows[i].s), rows[i].title);
        EXPECT_EQ(iconName(rows[i].s), rows[i].icon);
        EXPECT_EQ(paneSpacing(rows[i].s), rows[i].spacing);
        // The raw title round-trips: rawValue(s) parsed back by sidebarSectionFromRaw yields s
        // again.
        EXPECT_EQ(sidebarSectionFromRaw(rows[i].title), rows[i].s);
        // Every icon is bundled.
        EXPECT_FALSE(tintedSymbol(rows[i].icon, 18, Qt::white).isNull());
    }
    // Parsing is exact: wrong case, a doubled space, a trailing space, the empty string and a
    // prefix of "Budget & Analytics" all give no section.
    for (const char* bad : {"overview", "Power &  Safety", "Settings ", "", "Budget"})
        EXPECT_FALSE(sidebarSectionFromRaw(bad).has_value()) << bad;
}

TEST(SidebarSection, SelectedRowIsAccentAndSemibold) {
    // When the row's section is also the selected one, the row uses the accent colour and semibold
    // weight.
    const SidebarRowModel on = sidebarRowModel(QuorvelSidebarSection::power, QuorvelSidebarSection::power);
    EXPECT_EQ(on.iconColor, PaletteColor::accent);
    EXPECT_TRUE(on.semibold);
    // Any other row falls back to the secondary colour and regular weight but keeps its title.
    const SidebarRowModel off = sidebarRowModel(QuorvelSidebarSection::overview, QuorvelSidebarSection::power);
    EXPECT_EQ(off.iconColor, PaletteColor::secondary);
    EXPECT_FALSE(off.semibold);
    EXPECT_EQ(off.title, "Overview");
}

// --- overview view model ---------------------------------------------------------

TEST(OverviewModel, StatusTextForEveryDecisionKind) {
    // Each decision kind is formatted differently: holds append the active count and lid-hold
    // state, releases put "Sleep protection ready" before the reason, and blocks map each
    // SafetyBlock to a fixed sentence after "Protection suspended:".
    const std::pair<WakeDecision, std::string> cases[] = {
        {WakeDecision::hold("Agents working", 2, true), "Agents working (2 active) \u00B7 Lid-hold: Enabled"},
        {WakeDecision::hold("Agents working", 1, false), "Agents working (1 active) \u00B7 Lid-hold: Disabled"},
        {WakeDecision::hold("Manual hold", 0, false), "Manual hold (0 active) \u00B7 Lid-hold: Disabled"},
        {WakeDecision::release("No active agents"), "Sleep protection ready \u00B7 No active agents"},
        {WakeDecision::release("Agents are busy"), "Sleep protection ready \u00B7 Agents are busy"},
        {WakeDecision::blocked(SafetyBlock::thermalCritical), "Protection suspended: Thermal critical safety cutoff"},
        {WakeDecision::blocked(SafetyBlock::masterDisabled), "Protection suspended: Master switch disabled"},
        {WakeDecision::blocked(SafetyBlock::acDisconnected),
         "Protection suspended: AC power disconnected (AC-only mode)"},
    };
    // The helper granted the lid hold ("Enabled" says so only then: see the lid-hold texts).
    const DeepHoldGrant held{DeepHoldGrant::State::held, {}, std::nullopt};
    for (const auto& [decision, text] : cases) {
        // The lid flag follows the decision, so the hold built with true is the only case expected
        // to read "Enabled".
        const bool lid = decision.requiresDeepHold();
        EXPECT_EQ(overviewStatusText(decision, lidHoldView(lid, lid, held, true)), text);
    }
    // The title never follows the decision.
    OverviewInputs in;
    in.decision = WakeDecision::blocked(SafetyBlock::paused);
    EXPECT_EQ(overviewModel(in).title, "Quorvel Protection Active");
}

TEST(OverviewModel, ThirdCardFollowsThePowerSource) {
    struct Case { PowerSourceSnapshot power; MetricCardModel card; };
    // Fields are given by position; the first is the battery percent the card prints, so 42
    // becomes "42%".
    PowerSourceSnapshot acWithBattery{60, true, true, false, std::nullopt};
    PowerSourceSnapshot battery{42, false, false, false, 95};
    PowerSourceSnapshot unknown{std::nullopt, false, false, false, std::nullopt};
    // A snapshot on AC, with or without a battery, gives the power-source card; otherwise the
    // battery card shows the percent, and an unknown percent reads "0%" rather than hiding the
    // card.
    const Case cases[] = {
        {acWithBattery, {"Power Source", "Connected (AC)", "powerplug.fill", PaletteColor::yellow}},
        {PowerSourceSnapshot::desktopDefault(), {"Power Source", "Connected (AC)", "powerplug.fill", PaletteColor::yellow}},
        {battery, {"Battery Level", "42%", "battery.100", PaletteColor::green}},
        {unknown, {"Battery Level", "0%", "battery.100", PaletteColor::green}},
    };
    for (const Case& c : cases) {
        // The first two arguments fill the first two cards directly, 3 and 2 becoming their
        // values, whatever the power source.
        const auto cards = overviewMetricCards(3, 2, c.power);
        ASSERT_EQ(cards.size(), 3u);
        EXPECT_EQ(cards[0], (MetricCardModel{"Active Working", "3", "bolt.fill", PaletteColor::green}));
        EXPECT_EQ(cards[1], (MetricCardModel{"Monitored Families", "2", "square.stack.3d.up.fill", PaletteColor::accent}));
        EXPECT_EQ(cards[2], c.card);
        // Each expected icon must exist as a bundled symbol, or tintedSymbol returns a null
        // pixmap.
        EXPECT_FALSE(tintedSymbol(c.card.icon, 14, Qt::white).isNull());
    }
}

TEST(OverviewModel, StatePillsAndBudgetBadges) {
    // Only working and waiting get the green pill; every other state, error included, uses the
    // secondary colour.
    const std::pair<AgentState, PillModel> pills[] = {
        {AgentState::working, {"Working", PaletteColor::green}},
        {AgentState::waiting, {"Waiting", PaletteColor::green}},
        {AgentState::completed, {"Completed", PaletteColor::secondary}},
        {AgentState::stale, {"Stale", PaletteColor::secondary}},
        {AgentState::idle, {"Idle", PaletteColor::secondary}},
        {AgentState::unknown, {"Unknown", PaletteColor::secondary}},
        {AgentState::error, {"Error", PaletteColor::secondary}},
    };
    for (const auto& [state, pill] : pills) EXPECT_EQ(familyStatePill(state), pill);

    // Warning and critical share orange and differ only in text; only exhausted turns red.
    const std::pair<LowBudgetLevel, PillModel> badges[] = {
        {LowBudgetLevel::warning, {"Low", PaletteColor::orange}},
        {LowBudgetLevel::critical, {"Critically Low", PaletteColor::orange}},
        {LowBudgetLevel::exhausted, {"Exhausted", PaletteColor::red}},
    };
    for (const auto& [level, badge] : badges)
        EXPECT_EQ(familyBudgetBadge(family(AgentType::claude, AgentState::working, level)), badge);
    // With no budget report there is no badge at all, not a neutral pill.
    EXPECT_FALSE(familyBudgetBadge(family(AgentType::claude, AgentState::working)).has_value());
}

TEST(OverviewModel, EmptyTextOnlyWithoutFamilies) {
    OverviewInputs in;
    EXPECT_TRUE(overviewModel(in).showsEmptyFamiliesText);
    EXPECT_TRUE(overviewModel(in).families.empty());
    // Families keep their input order, codex first; each subtitle is the family's own
    // budgetSummaryLine, and the number of families sets the second card's value.
    in.families = {family(AgentType::codex, AgentState::idle), family(AgentType::claude, AgentState::working)};
    const OverviewModel m = overviewModel(in);
    EXPECT_FALSE(m.showsEmptyFamiliesText);
    ASSERT_EQ(m.families.size(), 2u);
    EXPECT_EQ(m.families[0].id, "codex");
    EXPECT_EQ(m.families[1].displayName, "Claude Code");
    EXPECT_EQ(m.families[0].subtitle, in.families[0].budgetSummaryLine());
    EXPECT_EQ(m.cards[1].value, "2");
}

// --- shell ---------------------------------------------------------------------

TEST(AppShell, OpensAtTheInitialSectionAndSwitchesOnClick) {
    ShellSource source;
    // The initial section selects both the highlighted sidebar row and the pane; overview is row
    // 0.
    QuorvelAppShellView overview(QuorvelSidebarSection::overview, source, {});
    EXPECT_EQ(overview.sidebar()->currentRow(), 0);
    EXPECT_NE(qobject_cast<OverviewPane*>(overview.currentPane()), nullptr);

    QuorvelAppShellView settings(QuorvelSidebarSection::settings, source, {});
    EXPECT_EQ(settings.selectedSection(), QuorvelSidebarSection::settings);
    // Settings is the last of the six sections, so its row is 5.
    EXPECT_EQ(settings.sidebar()->currentRow(), 5);
    EXPECT_NE(qobject_cast<SettingsPane*>(settings.currentPane()), nullptr);
    EXPECT_TRUE(settings.sidebarRow(QuorvelSidebarSection::settings).semibold);

    settings.resize(900, 600);
    settings.show();
    QListWidget* list = settings.sidebar();
    // By section order, row 3 is Power & Safety; clicking its centre in the viewport goes through
    // the list's own selection handling, as a user's click would.
    const QRect rowRect = list->visualItemRect(list->item(3));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowRect.center());
    EXPECT_EQ(settings.selectedSection(), QuorvelSidebarSection::power);
    EXPECT_NE(qobject_cast<PowerPane*>(settings.currentPane()), nullptr);
    // Setting the row from code also switches the pane, so the shell follows the list's current
    // row whatever changes it.
    list->setCurrentRow(4);
    EXPECT_EQ(settings.selectedSection(), QuorvelSidebarSection::budget);
    EXPECT_NE(qobject_cast<BudgetPane*>(settings.currentPane()), nullptr);
    EXPECT_FALSE(settings.sidebarRow(QuorvelSidebarSection::settings).semibold);
    // In the other direction, selecting a section on the shell moves the list's current row back
    // to 0.
    settings.setSelectedSection(QuorvelSidebarSection::overview);
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_NE(qobject_cast<OverviewPane*>(settings.currentPane()), nullptr);

    // Ctrl+click on the selected row and a click on empty space keep one row selected.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, list->visualItemRect(list->item(0)).center());
    // A point 5 pixels above the viewport bottom lies below the six rows, in empty space.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(20, list->viewport()->height() - 5));
    EXPECT_EQ(list->selectedItems().size(), 1);
    EXPECT_EQ(list->currentRow(), 0);
    EXPECT_EQ(settings.selectedSection(), QuorvelSidebarSection::overview);

    // The window can't be made smaller than its minimum, which fits the widest pane shown; the sidebar keeps 200.
    EXPECT_GE(settings.minimumWidth(), kShellMinimumSize.width());
    EXPECT_EQ(settings.minimumHeight(), kShellMinimumSize.height());
    settings.resize(300, 200);
    EXPECT_GE(list->width(), 200);
}

TEST(AppShell, MasterSwitchStoresThenEvaluates) {
    ShellSource source;
    // A hold with one active agent and no lid hold sets the status text that is checked before the
    // click.
    source.decision = WakeDecision::hold("Agents working", 1, false);
    QuorvelAppShellView shell(QuorvelSidebarSection::overview, source, {});
    auto* pane = qobject_cast<OverviewPane*>(shell.currentPane());
    ASSERT_TRUE(pane);
    EXPECT_TRUE(pane->masterSwitch()->isChecked());
    EXPECT_EQ(pane->statusLabel()->text(), QString::fromUtf8("Agents working (1 active) \u00B7 Lid-hold: Disabled"));

    // One click must write false to the store and then evaluate once; the source turns that into a
    // master-disabled block and publishes it, which updates both the switch and the status label.
    pane->masterSwitch()->click();
    EXPECT_FALSE(source.store.masterEnabled());
    EXPECT_EQ(source.masterAtEvaluate, std::vector<bool>{false}) << "stored before the one evaluation";
    EXPECT_FALSE(pane->masterSwitch()->isChecked());
    EXPECT_EQ(pane->statusLabel()->text(), "Protection suspended: Master switch disabled");

    // A setting changed elsewhere moves the switch.
    source.store.setMasterEnabled(true);
    // The switch follows store changes directly, with no evaluation or publish in between.
    EXPECT_TRUE(pane->masterSwitch()->isChecked());
}

TEST(AppShell, OverviewRowsUpdateInPlace) {
    ShellSource source;
    QuorvelAppShellView shell(QuorvelSidebarSection::overview, source, {});
    auto* pane = qobject_cast<OverviewPane*>(shell.currentPane());
    // The empty-state label is found by object name and starts visible, since the source has no
    // families yet.
    QLabel* empty = pane->findChild<QLabel*>(QStringLiteral("emptyFamilies"));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->isHidden());

    source.families = {family(AgentType::claude, AgentState::working, LowBudgetLevel::exhausted)};
    // This publish reaches a shell that has not been shown yet.
    source.publish();
    // A window never shown yet does no work for announcements; it catches up when shown.
    EXPECT_FALSE(empty->isHidden());
    // Showing the shell applies the pending state: the empty label hides and one row appears per
    // family.
    shell.show();
    EXPECT_TRUE(empty->isHidden());
    auto rows = pane->findChildren<QWidget*>(QStringLiteral("familyRow"));
    ASSERT_EQ(rows.size(), 1);
    QWidget* row = rows.front();

    // Changing the state and dropping the budget report should turn the pill from Working to Stale
    // and remove the Exhausted badge.
    source.families[0].aggregateState = AgentState::stale;
    source.families[0].budgetReport.reset();
    source.publish();
    rows = pane->findChildren<QWidget*>(QStringLiteral("familyRow"));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.front(), row) << "same family: the row is updated, not rebuilt";
    QStringList texts;
    // Only visible labels count, because a badge label may remain as a hidden child rather than
    // being deleted.
    for (QLabel* l : row->findChildren<QLabel*>())
        if (!l->isHidden()) texts << l->text();
    EXPECT_TRUE(texts.contains("Stale"));
    EXPECT_FALSE(texts.contains("Exhausted"));
}

TEST(AppShell, ExportSheetCopiesAndShowsTheLatestText) {
    ShellSource source;
    QuorvelAppShellView shell(QuorvelSidebarSection::overview, source, {});
    shell.show();
    // The clipboard is filled beforehand with HTML and a custom format, so the test can tell
    // whether copying replaces the whole clipboard content or only its text.
    auto* earlier = new QMimeData;
    earlier->setHtml("<b>old</b>");
    earlier->setData("application/x-other", "x");
    QGuiApplication::clipboard()->setMimeData(earlier);

    shell.showExportSheet("{\"a\":1}");
    ASSERT_TRUE(shell.exportSheet());
    EXPECT_TRUE(shell.isShowingExportSheet());
    EXPECT_TRUE(shell.exportSheet()->isVisible());
    // After the copy the clipboard holds plain text only; the earlier HTML and custom format must
    // be gone.
    button(shell.exportSheet(), "copyButton")->click();
    const QMimeData* now = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->text(), "{\"a\":1}");
    EXPECT_FALSE(now->hasHtml());
    EXPECT_FALSE(now->hasFormat("application/x-other"));
    EXPECT_TRUE(shell.exportSheet()->isVisible()) << "copy keeps the sheet open";

    // Done hides the sheet but keeps the exported text readable through exportedJSONText.
    button(shell.exportSheet(), "doneButton")->click();
    EXPECT_FALSE(shell.isShowingExportSheet());
    EXPECT_FALSE(shell.exportSheet()->isVisible());
    EXPECT_EQ(shell.exportedJSONText(), std::optional<std::string>("{\"a\":1}"));

    // Showing the sheet again with new text replaces the editor contents instead of keeping the
    // first export.
    shell.showExportSheet("{\"b\":2}");
    EXPECT_EQ(shell.exportSheet()->findChild<QPlainTextEdit*>()->toPlainText(), "{\"b\":2}");
}

TEST(AppShell, ResetDialogResetsOnlyOnTheDestructiveButton) {
    ShellSource source;
    test::FakeViewServices fakes;
    // A reference to the fake's counter, so later reads see every reset the shell triggers.
    const int& resets = fakes.usage.resets;
    QuorvelAppShellView shell(QuorvelSidebarSection::overview, source, fakes.views());
    shell.show();

    shell.showResetConfirmation();
    ASSERT_TRUE(shell.resetDialog());
    EXPECT_EQ(shell.resetDialog()->text(), "Reset Token Usage Data?");
    EXPECT_EQ(shell.resetDialog()->informativeText(),
              "This will permanently clear today's token counts and session history. This action cannot be undone.");
    // Cancel closes the dialog without touching usage data.
    button(shell.resetDialog(), "cancelButton")->click();
    EXPECT_EQ(resets, 0);
    EXPECT_FALSE(shell.isShowingResetConfirmation());

    // The dialog is raised a second time; only the button named resetButton performs the reset,
    // exactly once, and then hides the dialog.
    shell.showResetConfirmation();
    button(shell.resetDialog(), "resetButton")->click();
    EXPECT_EQ(resets, 1);
    EXPECT_FALSE(shell.resetDialog()->isVisible());
}

TEST(AppShell, OnboardingRaisedOnShowOnlyWhenNotCompleted) {
    ShellSource source;
    {
        // The inner scope destroys this shell before the onboarding flag is set, so the second
        // shell starts afresh against the changed store.
        QuorvelAppShellView shell(QuorvelSidebarSection::overview, source, {});
        // Onboarding waits for show(); building the shell raises nothing.
        EXPECT_FALSE(shell.isShowingOnboarding());
        shell.show();
        EXPECT_TRUE(shell.isShowingOnboarding());
    }
    // With completion stored, showing a new shell raises no onboarding.
    source.store.setHasCompletedOnboarding(true);
    QuorvelAppShellView shell(QuorvelSidebarSection::overview, source, {});
    shell.show();
    EXPECT_FALSE(shell.isShowingOnboarding());
}

TEST(AppShell, TrayWindowsHostTheShellAndKeepTheirSection) {
    ShellSource source;
    StatusBarController::Environment env;
    // The tray is reported as available and quit does nothing, so the controller can open windows
    // without ending the test process.
    env.isTrayAvailable = [] { return true; };
    env.quit = [] {};
    StatusBarController controller(source, env);
    controller.openAppShell();
    auto* main = controller.appWindow()->findChild<QuorvelAppShellView*>();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->selectedSection(), QuorvelSidebarSection::overview);
    // The section chosen in the app window must survive closing the window and reopening it
    // through openAppShell.
    main->setSelectedSection(QuorvelSidebarSection::budget);
    controller.appWindow()->close();
    controller.openAppShell();
    EXPECT_EQ(controller.appWindow()->findChild<QuorvelAppShellView*>()->selectedSection(),
              QuorvelSidebarSection::budget);

    // The settings window hosts its own shell, opened at the Settings section whatever the app
    // window has selected.
    controller.openSettings();
    auto* settings = controller.settingsWindow()->findChild<QuorvelAppShellView*>();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->selectedSection(), QuorvelSidebarSection::settings);
}

// --- power & safety ---------------------------------------------------------------

TEST(PowerPaneModel, LabelsShowTheStoredValue) {
    // The label prints the stored value as it is, even outside the slider's range, as 3 and 70
    // show.
    const std::pair<int64_t, std::string> floors[] = {
        {15, "Battery Safety Floor: 15%"}, {5, "Battery Safety Floor: 5%"}, {3, "Battery Safety Floor: 3%"},
        {70, "Battery Safety Floor: 70%"}};
    for (const auto& [value, text] : floors) EXPECT_EQ(batteryFloorLabel(value), text);
    // Delays are truncated, not rounded: 42.9 reads 42s and 2.5 reads 2s, while NaN and infinity
    // show an em dash instead of a number.
    const std::pair<double, std::string> delays[] = {
        {30.0, "Release Debounce Delay: 30s"}, {42.9, "Release Debounce Delay: 42s"},
        {15.0, "Release Debounce Delay: 15s"}, {300.0, "Release Debounce Delay: 300s"},
        {2.5, "Release Debounce Delay: 2s"}, {std::nan(""), "Release Debounce Delay: \u2014"},
        {INFINITY, "Release Debounce Delay: \u2014"}};
    for (const auto& [value, text] : delays) EXPECT_EQ(releaseDelayLabel(value), text) << value;
    // Slider values are truncated the same way, so 24.9 becomes 24.
    EXPECT_EQ(batteryFloorFromSlider(25.0), 25);
    EXPECT_EQ(batteryFloorFromSlider(24.9), 24);
}

TEST(PowerPaneModel, SliderPositionsOfStoredValues) {
    // Each tuple holds a range, a stored value and the expected slider position. Battery positions
    // fit steps of 5 starting at 5: 42 gives (42-5)/5 = 7.4, expected 7, and 1 and 90 clamp to 0
    // and 9. Delay positions fit steps of 15 starting at 15: 300 gives (300-15)/15 = 19, 1e12
    // clamps to the top and NaN falls to position 0.
    const std::tuple<SteppedRange, double, int> cases[] = {
        {kBatteryFloorRange, 5, 0},    {kBatteryFloorRange, 50, 9},   {kBatteryFloorRange, 15, 2},
        {kBatteryFloorRange, 42, 7},   {kBatteryFloorRange, 1, 0},    {kBatteryFloorRange, 90, 9},
        {kReleaseDelayRange, 15, 0},   {kReleaseDelayRange, 300, 19}, {kReleaseDelayRange, 30, 1},
        {kReleaseDelayRange, 2, 0},    {kReleaseDelayRange, 1e12, 19}, {kReleaseDelayRange, std::nan(""), 0},
    };
    for (const auto& [range, value, position] : cases) EXPECT_EQ(range.positionOf(value), position) << value;
    // The top positions map back to the range ends, 50 percent and 300 seconds.
    EXPECT_EQ(kBatteryFloorRange.valueAt(9), 50);
    EXPECT_EQ(kReleaseDelayRange.valueAt(19), 300);
}

TEST(PowerPane, ControlsWriteTheStoreAndFollowIt) {
    ShellSource source;
    // The pane writes to the same store the source holds, so reads from the store see the pane's
    // changes at once.
    SettingsStore& store = source.store;
    QuorvelAppShellView shell(QuorvelSidebarSection::power, source, {});
    auto* pane = qobject_cast<PowerPane*>(shell.currentPane());
    ASSERT_TRUE(pane);
    // Defaults as the store gives them.
    EXPECT_TRUE(pane->deepLidSwitch()->isChecked());
    EXPECT_FALSE(pane->onlyOnACSwitch()->isChecked());
    EXPECT_EQ(pane->batteryFloorLabel()->text(), "Battery Safety Floor: 15%");
    EXPECT_EQ(pane->releaseDelayLabel()->text(), "Release Debounce Delay: 30s");

    // Moving the slider to its ends writes the mapped values: position 0 stores 5 and position 9
    // stores 50.
    pane->batteryFloorSlider()->triggerAction(QAbstractSlider::SliderToMinimum);
    EXPECT_EQ(store.batteryFloorPercent(), 5);
    EXPECT_EQ(pane->batteryFloorLabel()->text(), "Battery Safety Floor: 5%");
    pane->batteryFloorSlider()->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(store.batteryFloorPercent(), 50);

    // The delay slider works the same way: 15 seconds at the bottom and 300 at the top, each shown
    // in the label.
    pane->releaseDelaySlider()->triggerAction(QAbstractSlider::SliderToMinimum);
    EXPECT_EQ(store.releaseDelaySeconds(), 15.0);
    EXPECT_EQ(pane->releaseDelayLabel()->text(), "Release Debounce Delay: 15s");
    pane->releaseDelaySlider()->triggerAction(QAbstractSlider::SliderToMaximum);
    EXPECT_EQ(store.releaseDelaySeconds(), 300.0);
    EXPECT_EQ(pane->releaseDelayLabel()->text(), "Release Debounce Delay: 300s");

    // The switches write through to the store; the empty evaluation record below shows that no
    // evaluation ran.
    pane->deepLidSwitch()->click();
    EXPECT_FALSE(store.deepLidProtectionEnabled());
    pane->onlyOnACSwitch()->click();
    EXPECT_TRUE(store.onlyOnAC());
    EXPECT_TRUE(source.masterAtEvaluate.empty()) << "the pane leaves evaluating to the coordinator";

    // Values written elsewhere are shown as stored and not written back.
    store.setReleaseDelaySeconds(42.9);
    // The label truncates to 42s while the store keeps exactly 42.9, a value that falls between
    // slider steps.
    EXPECT_EQ(pane->releaseDelayLabel()->text(), "Release Debounce Delay: 42s");
    EXPECT_EQ(store.releaseDelaySeconds(), 42.9);
    // This write goes straight to the backend, and the test then calls refresh() so the pane reads
    // it again.
    store.backend().setValue(settings_keys::batteryFloorPercent, SettingValue(int64_t{70}));
    pane->refresh();
    EXPECT_EQ(pane->batteryFloorLabel()->text(), "Battery Safety Floor: 70%");
    EXPECT_EQ(store.batteryFloorPercent(), 70);

    // Resetting restores every default, and the floor slider returns to position 2, which is 15
    // percent in steps of 5 from 5.
    store.resetToDefaults();
    EXPECT_TRUE(pane->deepLidSwitch()->isChecked());
    EXPECT_FALSE(pane->onlyOnACSwitch()->isChecked());
    EXPECT_EQ(pane->batteryFloorLabel()->text(), "Battery Safety Floor: 15%");
    EXPECT_EQ(pane->batteryFloorSlider()->value(), 2);
}

// Renders the main window at the Overview for a look by eye.
TEST(AppShell, RendersTheOverview) {
    ShellSource source;
    // These inputs fill every part of the overview: a hold with the lid enabled, three families of
    // which one has a critical badge, and a battery snapshot from the fake power service.
    source.decision = WakeDecision::hold("2 agents working", 2, true);
    source.state = QuorvelVisualState::working;
    source.working = 2;
    source.families = {family(AgentType::claude, AgentState::working, LowBudgetLevel::critical),
                       family(AgentType::codex, AgentState::waiting), family(AgentType::gemini, AgentState::idle)};
    test::FakeViewServices fakes;
    fakes.power.snapshot = PowerSourceSnapshot{76, false, false, false, 180};
    QuorvelAppShellView shell(QuorvelSidebarSection::overview, source, fakes.views());
    shell.resize(780, 560);
    shell.show();
    // The images are saved under the build directory; mkpath creates the folder if it is missing
    // and also succeeds when it already exists.
    const QString dir = QString::fromStdString(test::binaryDir()) + "/test-artefacts";
    ASSERT_TRUE(QDir().mkpath(dir));
    const QImage image = shell.grab().toImage();
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(image.save(dir + "/main-window.png"));
    // A second image shows the Power pane after the section switch.
    shell.setSelectedSection(QuorvelSidebarSection::power);
    EXPECT_TRUE(shell.grab().toImage().save(dir + "/main-window-power.png"));
}

TEST(AppShell, PresentsTheOnboardingSheetUntilItIsDismissed) {
    ShellSource source;
    test::FakeViewServices fakes;
    // The views are built with onboarding offered, so showing the shell raises the sheet.
    QuorvelAppShellView shell(QuorvelSidebarSection::overview, source, fakes.views(/*offersOnboarding=*/true));
    shell.show();
    EXPECT_TRUE(shell.isShowingOnboarding());
    // It opens once the window is on screen (a window manager keeps it above then).
    QDialog* sheet = nullptr;
    // The sheet appears only after further event processing, so events are processed until it
    // exists and is visible.
    ASSERT_TRUE(test::processEventsUntil([&] {
        sheet = shell.findChild<QDialog*>(QStringLiteral("onboardingSheet"));
        return sheet && sheet->isVisible();
    }));
    EXPECT_EQ(QApplication::activeWindow(), sheet);
    // The sheet is the onboarding over the shell's settings and services.
    auto* onboarding = sheet->findChild<OnboardingView*>();
    ASSERT_TRUE(onboarding);
    // Get Started completes onboarding; processing events lets the sheet close and the completion
    // flag be stored in the source's settings.
    onboarding->getStartedButton()->click();
    QCoreApplication::processEvents();
    EXPECT_FALSE(shell.isShowingOnboarding());
    EXPECT_TRUE(source.settings().hasCompletedOnboarding());
    // Either outcome passes: the sheet may be deleted or only hidden.
    EXPECT_TRUE(shell.findChild<QDialog*>(QStringLiteral("onboardingSheet")) == nullptr ||
                !shell.findChild<QDialog*>(QStringLiteral("onboardingSheet"))->isVisible());
}

// Evaluations that come while another pane is shown reach the Power pane once
// it is shown again.
TEST(PowerPane, CatchesUpWithTheHelperWhenShownAgain) {
    ShellSource source;
    // The shell opens on the Power pane, so the pane already exists when switching away hides it.
    QuorvelAppShellView shell(QuorvelSidebarSection::power, source, {});
    auto* pane = qobject_cast<PowerPane*>(shell.currentPane());
    ASSERT_TRUE(pane);
    shell.show();
    shell.setSelectedSection(QuorvelSidebarSection::overview);
    ASSERT_FALSE(pane->isVisible());

    source.decision = WakeDecision::hold("Claude Code working", 1, true);
    source.lid = {DeepHoldGrant::State::refused, "Permission denied", std::nullopt};
    // This is published while the pane is hidden, so its lid label is left untouched.
    source.publish();
    EXPECT_TRUE(pane->lidStatusLabel()->text().isEmpty());  // hidden: nothing done for it
    shell.setSelectedSection(QuorvelSidebarSection::power);
    ASSERT_EQ(shell.currentPane(), pane);
    // Showing goes through the event loop, so the test waits until the pane is visible before
    // reading the label.
    ASSERT_TRUE(test::processEventsUntil([&] { return pane->isVisible(); }));
    EXPECT_TRUE(pane->lidStatusLabel()->isVisible());
    EXPECT_EQ(pane->lidStatusLabel()->text().toStdString(), "Lid hold refused: Permission denied");
}

TEST(PowerPane, TheLidSwitchSaysWhyTheHelperDidNotHoldTheLidAndHowToStartIt) {
    ShellSource source;
    QuorvelAppShellView shell(QuorvelSidebarSection::power, source, {});
    auto* pane = qobject_cast<PowerPane*>(shell.currentPane());
    ASSERT_TRUE(pane);
    shell.show();
    EXPECT_FALSE(pane->lidStatusLabel()->isVisible());

    // A hold that needs the lid, together with an unavailable helper, produces the hint for
    // starting the helper.
    source.decision = WakeDecision::hold("Claude Code working", 1, true);
    source.lid = {DeepHoldGrant::State::unavailable, {}, std::nullopt};
    source.publish();
    EXPECT_TRUE(pane->lidStatusLabel()->isVisible());
    EXPECT_EQ(pane->lidStatusLabel()->text().toStdString(),
              "Lid hold unavailable \u2014 helper not running. Start it with: sudo systemctl enable --now quorvel-helper");

    // The helper's own text is shown as it came, never as markup.
    source.lid = {DeepHoldGrant::State::refused, "<b>Permission denied</b>", std::nullopt};
    // The refused reason comes from the helper and is appended after "Lid hold refused:".
    source.publish();
    EXPECT_EQ(pane->lidStatusLabel()->text().toStdString(), "Lid hold refused: <b>Permission denied</b>");
    EXPECT_EQ(pane->lidStatusLabel()->textFormat(), Qt::PlainText);

    source.lid = {DeepHoldGrant::State::held, {}, std::nullopt};
    source.publish();
    EXPECT_FALSE(pane->lidStatusLabel()->isVisible());
    // The hold ended after a failure: the helper is asked nothing, so nothing is said of it.
    source.lid = {DeepHoldGrant::State::unavailable, {}, std::nullopt};
    source.publish();
    EXPECT_TRUE(pane->lidStatusLabel()->isVisible());
    // Once the decision releases, an unavailable grant is no longer reported.
    source.decision = WakeDecision::release("No active agent sessions");
    source.publish();
    EXPECT_FALSE(pane->lidStatusLabel()->isVisible());
    // Idle with no helper's socket: the lid would not be held, and the pane says so.
    source.helperInstalled = false;
    // With no helper installed, the label comes back even while released.
    source.publish();
    EXPECT_TRUE(pane->lidStatusLabel()->isVisible());
    EXPECT_EQ(pane->lidStatusLabel()->text().toStdString(),
              "Lid hold unavailable \u2014 helper not running. Start it with: sudo systemctl enable --now quorvel-helper");
    source.decision = WakeDecision::hold("Claude Code working", 1, true);
    // Turning deep lid protection off in the store hides the label at once, without another
    // publish.
    source.store.setDeepLidProtectionEnabled(false);
    EXPECT_FALSE(pane->lidStatusLabel()->isVisible());
}
