/*
 * Tests the tray status layer in three groups. The first covers the pure view-model functions that
 * turn a wake decision and agent families into a tooltip, a menu header, menu entries, an icon
 * plan, an animation pace and a popover rectangle. The second covers the StatusBarController,
 * built through the Tray fixture over a fake status source, a manual clock and a fixed
 * reduce-motion value. Each test changes the source's decision, state, counts or settings store,
 * then publishes, ticks or opens the menu, and checks the icon, menu, popover and windows. The
 * third covers the application key monitor, which swallows an Alt+Super+L press before it reaches
 * a widget.
 */
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <functional>
#include <memory>

#include "App/FakeStatusSource.h"
#include "Platform/ReduceMotion.h"
#include "Policy/SettingsStore.h"
#include "app/ApplicationKeyMonitor.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"
#include "tray/StatusBarController.h"
#include "tray/StatusBarViewModel.h"
#include "widgets/PixelWorkerAnimationView.h"
#include "window/WindowPlacement.h"
#include "window/QuorvelAppShellView.h"

using namespace quorvel;
using V = QuorvelVisualState;

namespace {

// Kept as raw bytes and spliced into the expected strings, so each expectation compares byte for
// byte with the text the view model returns.
const std::string kDash = "\xE2\x80\x94";
const std::string kEllipsis = "\xE2\x80\xA6";

// Builds one family whose id is the raw value of its type, so a test can vary a family's activity
// with a single number.
AgentFamilyPresentation family(std::string name, AgentType type, AgentState state, int64_t sessions) {
    AgentFamilyPresentation f;
    f.id = std::string(rawValue(type));
    f.displayName = std::move(name);
    f.agentType = type;
    f.aggregateState = state;
    // The chained assignment sets the session, logical session and process counts to the same
    // value, so no count disagrees with the others in a tooltip.
    f.sessionCount = f.logicalSessionCount = f.processCount = sessions;
    return f;
}

using test::FixedReduceMotion;

using FakeSource = test::FakeStatusSource;

// A controller over a fake coordinator, a manual clock and a fixed reduce-motion setting.
struct Tray {
    // One clock shared by the source and the controller, so advancing it moves the pause check on
    // both sides at once.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Declared after the clock, so it is initialised with an already-made clock; swapping these
    // two members would hand the source an empty pointer.
    FakeSource source{clock};
    FixedReduceMotion reduce;
    // Counts calls of the environment's quit hook, so quitting can be checked without ending the
    // test process.
    int quits = 0;
    // Read through a lambda each time the controller asks, so a test must set it before setUp for
    // the start-up choice to see it.
    bool trayAvailable = true;
    // The environment's lambdas capture this, so a Tray must stay at its address for as long as
    // its controller lives.
    std::unique_ptr<StatusBarController> controller;

    Tray() {}
    // Builds the controller without calling setup, so no tray icon or menu exists yet; one test
    // relies on exactly that.
    StatusBarController& make() {
        StatusBarController::Environment env;
        env.clock = clock;
        // A pointer to the member, so a test that flips reduce.value is seen at the controller's
        // next sync.
        env.reduceMotion = &reduce;
        env.isTrayAvailable = [this] { return trayAvailable; };
        env.quit = [this] { ++quits; };
        controller = std::make_unique<StatusBarController>(source, env);
        return *controller;
    }
    // Builds and sets up in one step, which creates the tray icon and menu, or opens the main
    // window when no tray is available.
    StatusBarController& setUp() {
        make().setup();
        return *controller;
    }
};

// Flattens entries into strings: a separator becomes "-", a shortcut is appended in brackets and a
// disabled item gains " (disabled)"; a disabled header "Ready" becomes "Ready (disabled)".
std::vector<std::string> titles(const std::vector<StatusMenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        std::string t = e.isSeparator ? "-" : e.title;
        if (!e.shortcut.empty()) t += " [" + e.shortcut + "]";
        if (!e.isSeparator && !e.enabled) t += " (disabled)";
        out.push_back(t);
    }
    return out;
}

// The menu as the widget holds it, in the same form.
std::vector<std::string> titles(QMenu& menu) {
    std::vector<std::string> out;
    for (QAction* a : menu.actions()) {
        // Hidden actions are skipped, so the comparison sees only what the open menu would show.
        if (!a->isVisible()) continue;
        std::string t = a->isSeparator() ? "-" : a->text().toStdString();
        // PortableText renders the key sequence as "Ctrl+O", the form used by the view model's
        // shortcut strings.
        if (!a->shortcut().isEmpty()) t += " [" + a->shortcut().toString(QKeySequence::PortableText).toStdString() + "]";
        if (!a->isSeparator() && !a->isEnabled()) t += " (disabled)";
        out.push_back(t);
    }
    return out;
}

// Matches the action text exactly; the shortcut is not part of it. Tests use the null or non-null
// result to check whether an item is present.
QAction* actionTitled(QMenu& menu, const std::string& title) {
    for (QAction* a : menu.actions())
        if (a->text().toStdString() == title) return a;
    return nullptr;
}

// Emits aboutToShow directly, which triggers the controller's rebuild on opening without popping
// the menu up on screen.
void openMenu(StatusBarController& c) { emit c.contextMenu()->aboutToShow(); }

// mkpath succeeds when the directory already exists, so every artefact call can use this.
std::string artefactDir() {
    const std::string dir = quorvel::test::binaryDir() + "/test-artefacts";
    QDir().mkpath(QString::fromStdString(dir));
    return dir;
}

} // namespace

// ---------------------------------------------------------------------------
// View models

TEST(StatusBarViewModel, TooltipTable) {
    const auto claude = family("Claude Code", AgentType::claude, AgentState::working, 2);
    const auto codexIdle = family("Codex CLI", AgentType::codex, AgentState::idle, 0);
    struct Case {
        const char* name;
        WakeDecision decision;
        std::vector<AgentFamilyPresentation> families;
        std::string expected;
    };
    // When holding, the first non-idle family follows the dash even after an idle one. With only
    // idle families the first family shows, and with none the decision's reason shows. A block
    // always shows its own text, and the active count comes from the hold's second argument.
    const std::vector<Case> cases = {
        {"hold, busy family after an idle one", WakeDecision::hold("Agents working", 2, false), {codexIdle, claude},
         "Quorvel: Awake (2 active) " + kDash + " Claude Code: 2 sessions active"},
        {"hold, no family: the reason", WakeDecision::hold("Agents working", 2, false), {},
         "Quorvel: Awake (2 active) " + kDash + " Agents working"},
        {"release, only idle families: the first", WakeDecision::release("No active agents"), {codexIdle},
         "Quorvel: Ready " + kDash + " Codex CLI: Idle"},
        {"release, no family", WakeDecision::release("No active agents"), {},
         "Quorvel: Ready " + kDash + " No active agents"},
        {"blocked never shows the suffix", WakeDecision::blocked(SafetyBlock::masterDisabled), {claude},
         "Quorvel: Blocked " + kDash + " Master switch disabled"},
        {"blocked by a pause", WakeDecision::blocked(SafetyBlock::paused), {},
         "Quorvel: Blocked " + kDash + " Protection paused"},
    };
    // The case name is streamed into the failure message, so a broken row can be told from the
    // others.
    for (const Case& c : cases) EXPECT_EQ(statusTooltip(c.decision, c.families), c.expected) << c.name;
}

TEST(StatusBarViewModel, MenuHeaders) {
    // A hold whose third argument is true reads "Awake" and puts the active count after the
    // reason.
    EXPECT_EQ(contextMenuHeader(WakeDecision::hold("Agents working", 3, true)),
              "Quorvel " + kDash + " Awake: Agents working (3 active)");
    EXPECT_EQ(contextMenuHeader(WakeDecision::release("Initializing")), "Quorvel " + kDash + " Ready: Initializing");
    EXPECT_EQ(contextMenuHeader(WakeDecision::blocked(SafetyBlock::thermalCritical)),
              "Quorvel " + kDash + " Blocked: Thermal critical safety cutoff");
    // A hold the desktop has not granted is not "Awake".
    const WakeDecision hold = WakeDecision::hold("Agents working", 3, false);
    // The desktop's idle-hold state overrides the word: pending reads "Awake requested" and
    // refused reads "Not kept awake", and the refusal's text is not shown.
    EXPECT_EQ(contextMenuHeader(hold, {IdleHoldState::State::pending, {}}),
              "Quorvel " + kDash + " Awake requested: Agents working (3 active)");
    EXPECT_EQ(contextMenuHeader(hold, {IdleHoldState::State::refused, "no route"}),
              "Quorvel " + kDash + " Not kept awake: Agents working (3 active)");
}

TEST(StatusBarViewModel, MenuEntriesTable) {
    const WakeDecision release = WakeDecision::release("Idle");
    // The header is always disabled, because it only shows the status and does nothing when
    // clicked.
    const std::string header = "Quorvel " + kDash + " Ready: Idle (disabled)";
    const std::string open = "Open Quorvel" + kEllipsis + " [Ctrl+O]";
    const std::string settings = "Settings" + kEllipsis + " [Ctrl+,]";
    struct Case {
        bool master, paused;
        std::vector<std::string> expected;
    };
    // With the master switch on, a pause swaps both pause items for Resume (Ctrl+R). With it off,
    // the paused flag changes nothing, so rows two and four expect the same list.
    const std::vector<Case> cases = {
        {true, false,
         {header, "-", open, "-", "Pause for 30 Minutes", "Pause for 1 Hour", "Disable Quorvel", "-", settings, "-",
          "Quit Quorvel [Ctrl+Q]"}},
        {false, false,
         {header, "-", open, "-", "Pause for 30 Minutes", "Pause for 1 Hour", "Enable Quorvel", "-", settings, "-",
          "Quit Quorvel [Ctrl+Q]"}},
        {true, true,
         {header, "-", open, "-", "Resume Protection [Ctrl+R]", "Disable Quorvel", "-", settings, "-",
          "Quit Quorvel [Ctrl+Q]"}},
        // Disabled: resuming would leave protection off, so the way back is "Enable Quorvel".
        {false, true,
         {header, "-", open, "-", "Pause for 30 Minutes", "Pause for 1 Hour", "Enable Quorvel", "-", settings, "-",
          "Quit Quorvel [Ctrl+Q]"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(titles(contextMenuEntries(release, c.master, c.paused)), c.expected)
            << "master " << c.master << " paused " << c.paused;

    // The same menu checked by action kind: separators dropped, the header carrying none, and one
    // toggleMaster for both Enable and Disable.
    const auto entries = contextMenuEntries(release, true, false);
    std::vector<StatusMenuAction> actions;
    for (const auto& e : entries)
        if (!e.isSeparator) actions.push_back(e.action);
    EXPECT_EQ(actions, (std::vector<StatusMenuAction>{StatusMenuAction::none, StatusMenuAction::openAppShell,
                                                      StatusMenuAction::pause30, StatusMenuAction::pause1h,
                                                      StatusMenuAction::toggleMaster, StatusMenuAction::openSettings,
                                                      StatusMenuAction::quit}));
}

TEST(StatusBarViewModel, PauseAndDisabled) {
    // An arbitrary fixed instant; only the differences from it matter in these checks.
    const Date now = Date::fromSecondsSince1970(1'800'000'000.0);
    EXPECT_FALSE(isPauseActive(std::nullopt, now));
    EXPECT_TRUE(isPauseActive(now + 1800.0, now));
    // The comparison is strict, so a deadline equal to now counts as over.
    EXPECT_FALSE(isPauseActive(now, now)) << "the deadline itself is over";
    EXPECT_FALSE(isPauseActive(now - 1.0, now)) << "a stored past deadline is no pause";
    // A stored deadline already past leaves the status enabled when the master switch is on; the
    // last check shows the switch being off is enough on its own.
    EXPECT_FALSE(isStatusDisabled(true, now - 1.0, now));
    EXPECT_TRUE(isStatusDisabled(true, now + 1.0, now));
    EXPECT_TRUE(isStatusDisabled(false, std::nullopt, now));
}

TEST(StatusBarViewModel, IconPlanAndPace) {
    struct Case {
        V state;
        bool disabled, reduce, animate;
    };
    // Only working, waiting and completed animate, and then only when neither disabled nor reduce
    // motion holds; the plan echoes the state, the count and the disabled flag either way.
    const std::vector<Case> cases = {
        {V::working, false, false, true},  {V::waiting, false, false, true}, {V::completed, false, false, true},
        {V::idle, false, false, false},    {V::error, false, false, false},  {V::working, true, false, false},
        {V::working, false, true, false},  {V::waiting, true, true, false},
    };
    for (const Case& c : cases) {
        const auto plan = statusIconPlan(c.state, 4, c.disabled, c.reduce);
        EXPECT_EQ(plan, (StatusIconPlan{c.state, 4, c.disabled, c.animate}))
            << rawValue(c.state) << " disabled " << c.disabled << " reduce " << c.reduce;
    }
    // Intervals in milliseconds per animated state; the controller tests expect the same values
    // from its timer.
    EXPECT_EQ(animationIntervalMs(V::working), 220);
    EXPECT_EQ(animationIntervalMs(V::waiting), 450);
    EXPECT_EQ(animationIntervalMs(V::completed), 350);
}

TEST(StatusBarViewModel, PopoverPlacement) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(350, 420);
    struct Case {
        const char* name;
        std::optional<QRect> icon;
        QPoint cursor;
        QRect expected;
    };
    // Worked example: an icon at x 1000 and 24 wide centres at 1012, so the 350-wide popover
    // starts at 837. It sits under an icon whose bottom is at 24, or ends at an icon's top at
    // 1050, starting at 630. At the right edge x is clamped to 1570, and near the corner the
    // cursor position is clamped to (1570, 660).
    const std::vector<Case> cases = {
        {"under an icon in a top panel", QRect(1000, 0, 24, 24), {}, QRect(1012 - 175, 24, 350, 420)},
        {"above an icon in a bottom panel", QRect(1000, 1050, 24, 30), {}, QRect(1012 - 175, 1050 - 420, 350, 420)},
        {"kept on screen at the right edge", QRect(1900, 0, 20, 24), {}, QRect(1920 - 350, 24, 350, 420)},
        {"kept on screen at the left edge", QRect(0, 0, 20, 24), {}, QRect(0, 24, 350, 420)},
        {"no icon: at the cursor", std::nullopt, QPoint(400, 300), QRect(400, 300, 350, 420)},
        {"empty icon rectangle: at the cursor", QRect(), QPoint(400, 300), QRect(400, 300, 350, 420)},
        {"cursor near the corner", std::nullopt, QPoint(1900, 1070), QRect(1920 - 350, 1080 - 420, 350, 420)},
    };
    for (const Case& c : cases) EXPECT_EQ(popoverGeometry(c.icon, c.cursor, size, screen), c.expected) << c.name;
}

// ---------------------------------------------------------------------------
// Controller

TEST(StatusBarController, SetupSyncsOnceAndOpensTheWindowOnlyWithoutTray) {
    Tray t;
    StatusBarController& c = t.setUp();
    // The first sync runs inside setup, so the tooltip and icon inputs are already set without any
    // publish.
    ASSERT_TRUE(c.trayIcon());
    EXPECT_EQ(c.trayIcon()->toolTip().toStdString(), "Quorvel: Ready " + kDash + " No active agents");
    ASSERT_TRUE(c.iconInputs());
    EXPECT_EQ(c.iconInputs()->state, V::idle);
    EXPECT_FALSE(c.isAnimating());
    // The menu the controller exposes is the one installed on the tray icon, so tests can drive it
    // through either.
    EXPECT_EQ(c.contextMenu(), c.trayIcon()->contextMenu());
    EXPECT_EQ(c.appWindow(), nullptr) << "with a tray no window opens at start";

    QSystemTrayIcon* tray = c.trayIcon();
    // A second setup is a no-op: the same icon object stays in place.
    c.setup();
    EXPECT_EQ(c.trayIcon(), tray) << "a second setup does nothing";

    Tray noTray;
    noTray.trayAvailable = false;
    // With no tray the controller opens and shows the main window at setup, since that window is
    // then the only way into the app.
    StatusBarController& c2 = noTray.setUp();
    ASSERT_TRUE(c2.appWindow());
    EXPECT_TRUE(c2.appWindow()->isVisible());
    EXPECT_EQ(c2.appWindow()->windowTitle(), "Quorvel");
}

TEST(StatusBarController, MasterSwitchOff) {
    Tray t;
    t.source.store.setMasterEnabled(false);
    // Set before setUp, so the very first sync already shows the switched-off state.
    t.source.decision = WakeDecision::blocked(SafetyBlock::masterDisabled);
    t.source.state = V::error;
    StatusBarController& c = t.setUp();
    EXPECT_EQ(c.trayIcon()->toolTip().toStdString(), "Quorvel: Blocked " + kDash + " Master switch disabled");
    ASSERT_TRUE(c.iconInputs());
    EXPECT_TRUE(c.iconInputs()->isDisabled);
    EXPECT_FALSE(c.iconInputs()->isPaused) << "switched off, not paused";
    EXPECT_FALSE(c.isAnimating());
    openMenu(c);
    EXPECT_TRUE(actionTitled(*c.contextMenu(), "Enable Quorvel"));
    EXPECT_FALSE(actionTitled(*c.contextMenu(), "Disable Quorvel"));
}

TEST(StatusBarController, MenuIsRebuiltWhenItOpensAndActionsWriteThenEvaluate) {
    Tray t;
    StatusBarController& c = t.setUp();
    QMenu& menu = *c.contextMenu();
    openMenu(c);
    // Opening the menu rebuilds it from the current decision, master switch and pause.
    EXPECT_EQ(titles(menu), titles(contextMenuEntries(t.source.decision, true, false)));

    // A change the tray has not been told about is still seen when the menu opens.
    t.source.decision = WakeDecision::hold("Agents working", 1, false);
    openMenu(c);
    EXPECT_EQ(titles(menu).front(), "Quorvel " + kDash + " Awake: Agents working (1 active) (disabled)");

    const Date now = t.clock->now();
    // Triggering writes a deadline 1800 s after the manual clock's now and asks the source to
    // evaluate once; evaluations counts those requests.
    actionTitled(menu, "Pause for 30 Minutes")->trigger();
    EXPECT_EQ(t.source.store.pauseUntil(), now + 1800.0);
    EXPECT_EQ(t.source.evaluations, 1);

    openMenu(c);
    ASSERT_TRUE(actionTitled(menu, "Resume Protection"));
    // While paused, Resume carries Ctrl+R and the pause items are gone.
    EXPECT_EQ(actionTitled(menu, "Resume Protection")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
    EXPECT_FALSE(actionTitled(menu, "Pause for 1 Hour"));
    actionTitled(menu, "Resume Protection")->trigger();
    EXPECT_EQ(t.source.store.pauseUntil(), std::nullopt);
    EXPECT_EQ(t.source.evaluations, 2);

    openMenu(c);
    actionTitled(menu, "Pause for 1 Hour")->trigger();
    EXPECT_EQ(t.source.store.pauseUntil(), now + 3600.0);
    EXPECT_EQ(t.source.evaluations, 3);

    openMenu(c);
    actionTitled(menu, "Disable Quorvel")->trigger();
    EXPECT_FALSE(t.source.store.masterEnabled());
    EXPECT_EQ(t.source.evaluations, 4);
    openMenu(c);
    actionTitled(menu, "Enable Quorvel")->trigger();
    EXPECT_TRUE(t.source.store.masterEnabled());
    EXPECT_EQ(t.source.evaluations, 5);

    openMenu(c);
    // Quit calls the environment hook and does not evaluate, so the count stays at five.
    actionTitled(menu, "Quit Quorvel")->trigger();
    EXPECT_EQ(t.quits, 1);
    EXPECT_EQ(t.source.evaluations, 5) << "quitting does not evaluate";

    openMenu(c);
    // The title lookup includes the ellipsis, since actionTitled compares the text exactly.
    actionTitled(menu, "Settings" + kEllipsis)->trigger();
    ASSERT_TRUE(c.settingsWindow());
    EXPECT_TRUE(c.settingsWindow()->isVisible());
    actionTitled(menu, "Open Quorvel" + kEllipsis)->trigger();
    ASSERT_TRUE(c.appWindow());
    EXPECT_TRUE(c.appWindow()->isVisible());
}

TEST(StatusBarController, ClosedMenuFollowsTheStateBetweenOpenings) {
    Tray t;
    StatusBarController& c = t.setUp();
    // No publish or menu opening here: changing the store is enough for the closed menu to follow.
    t.source.store.setMasterEnabled(false);  // the settings announcement syncs
    EXPECT_TRUE(actionTitled(*c.contextMenu(), "Enable Quorvel"));
}

TEST(StatusBarController, AChangeThatShowsNothingNewLeavesTheTrayAlone) {
    Tray t;
    StatusBarController& c = t.setUp();
    QMenu& menu = *c.contextMenu();
    // QIcon cache keys identify icon data, so an equal key shows that no new icon was set.
    const qint64 icon = c.trayIcon()->icon().cacheKey();
    const QList<QAction*> actions = menu.actions();
    // Five publishes with identical inputs must change neither the icon nor the action list.
    for (int i = 0; i < 5; ++i) t.source.publish();
    EXPECT_EQ(c.trayIcon()->icon().cacheKey(), icon);
    EXPECT_EQ(menu.actions(), actions);

    // A new reason changes the header's text and nothing else of the menu.
    t.source.decision = WakeDecision::release("Agents resting");
    t.source.publish();
    // The action pointers are the same, so the header text was edited in place rather than the
    // menu being rebuilt.
    EXPECT_EQ(menu.actions(), actions) << "the same actions, updated in place";
    EXPECT_EQ(titles(menu), titles(contextMenuEntries(t.source.decision, true, false)));
    EXPECT_EQ(c.trayIcon()->icon().cacheKey(), icon) << "the state shown is the same";

    // A pause changes which items there are: the menu is made anew, and right.
    t.source.store.pause(600);
    EXPECT_EQ(titles(menu), titles(contextMenuEntries(t.source.decision, true, true)));
    EXPECT_NE(c.trayIcon()->icon().cacheKey(), icon) << "the disabled glyph";
}

TEST(StatusBarController, AnimationFollowsStatePauseAndReduceMotion) {
    Tray t;
    t.source.state = V::working;
    t.source.working = 3;
    StatusBarController& c = t.setUp();
    EXPECT_TRUE(c.isAnimating());
    EXPECT_EQ(c.animationInterval(), 220);
    EXPECT_EQ(c.animatedState(), V::working);
    // Starting an animation resets the frame counter to 0.
    EXPECT_EQ(c.currentFrameIndex(), 0);
    // The tray never starts empty: frame 0 until the first tick.
    ASSERT_TRUE(c.iconInputs());
    EXPECT_EQ(c.iconInputs()->frameIndex, 0);

    // Ticks are called directly, so frame numbers can be checked without waiting on the real
    // timer.
    c.animationTick();
    EXPECT_EQ(c.iconInputs()->frameIndex, 1) << "the first image after a start is frame 1";
    t.source.working = 4;  // the badge reads the table again at each tick
    c.animationTick();
    EXPECT_EQ(c.iconInputs()->frameIndex, 2);
    EXPECT_EQ(c.iconInputs()->activeCount, 4);
    EXPECT_EQ(c.iconInputs()->state, V::working);
    EXPECT_FALSE(c.iconInputs()->isDisabled);

    // A sync with the same animated state leaves the timer alone.
    t.source.publish();
    EXPECT_TRUE(c.isAnimating());
    EXPECT_EQ(c.currentFrameIndex(), 2);

    // Another animated state restarts at its own pace.
    t.source.state = V::waiting;
    t.source.publish();
    EXPECT_EQ(c.animatedState(), V::waiting);
    // The waiting state restarts at its own 450 ms interval and at frame 0 rather than continuing
    // the working count.
    EXPECT_EQ(c.animationInterval(), 450);
    EXPECT_EQ(c.currentFrameIndex(), 0);
    c.animationTick();
    EXPECT_EQ(c.iconInputs()->state, V::waiting);
    EXPECT_EQ(c.iconInputs()->frameIndex, 1);

    // A pause: static disabled glyph at frame 0.
    t.source.store.pause(1800.0);
    EXPECT_FALSE(c.isAnimating());
    EXPECT_EQ(c.currentFrameIndex(), 0);
    EXPECT_EQ(c.iconInputs()->frameIndex, 0);
    EXPECT_TRUE(c.iconInputs()->isDisabled);
    EXPECT_TRUE(c.iconInputs()->isPaused) << "the tray tells a pause from the switch being off";
    openMenu(c);
    EXPECT_TRUE(actionTitled(*c.contextMenu(), "Resume Protection"));

    // The deadline passes while the stored value stays: animating again, pause items back.
    t.clock->advance(1801.0);
    t.source.publish();
    EXPECT_TRUE(c.isAnimating());
    EXPECT_TRUE(t.source.store.pauseUntil().has_value());
    openMenu(c);
    EXPECT_TRUE(actionTitled(*c.contextMenu(), "Pause for 30 Minutes"));

    // Reduce motion: the static frame-0 glyph with its badge.
    t.reduce.value = true;
    t.source.state = V::working;
    t.source.publish();
    EXPECT_FALSE(c.isAnimating());
    EXPECT_EQ(c.iconInputs()->state, V::working);
    EXPECT_EQ(c.iconInputs()->frameIndex, 0);
    EXPECT_EQ(c.iconInputs()->activeCount, 4);
    EXPECT_FALSE(c.iconInputs()->isDisabled);
}

TEST(StatusBarController, ThemeColourChangeRedrawsTheStaticIcon) {
    Tray t;
    StatusBarController& c = t.setUp();
    // The key of the icon after setup, before any colour change.
    const qint64 before = c.trayIcon()->icon().cacheKey();
    t.source.publish();
    EXPECT_EQ(c.trayIcon()->icon().cacheKey(), before) << "unchanged inputs keep the icon";
    // The glyph renderer is shared by the whole process, so the colour is set to QColor() again at
    // the end of this test.
    QuorvelBlobGlyphRenderer::shared().setForegroundColor(QColor(240, 240, 240));
    t.source.publish();
    EXPECT_NE(c.trayIcon()->icon().cacheKey(), before);
    QuorvelBlobGlyphRenderer::shared().setForegroundColor(QColor());
}

TEST(StatusBarController, TimerAdvancesFramesOnItsOwn) {
    Tray t;
    t.source.state = V::completed;
    StatusBarController& c = t.setUp();
    ASSERT_TRUE(c.isAnimating());
    EXPECT_EQ(c.animationInterval(), 350);
    // Waits on the real event loop until the timer has ticked at least twice at 350 ms.
    EXPECT_TRUE(test::processEventsUntil([&] { return c.iconInputs() && c.iconInputs()->frameIndex >= 2; }));
    EXPECT_EQ(c.iconInputs()->state, V::completed);
    t.source.state = V::idle;
    // Switching to idle stops the timer and puts the icon back at frame 0.
    t.source.publish();
    EXPECT_FALSE(c.isAnimating());
    EXPECT_EQ(c.iconInputs()->frameIndex, 0);
}

TEST(StatusBarController, WithoutTrayTicksOnlyCount) {
    Tray t;
    t.source.state = V::working;
    StatusBarController& c = t.make();  // never set up: no tray icon
    // Without setup there is no tray, yet a sync still starts the animation bookkeeping and a tick
    // still counts the frame.
    c.syncStatusItem();
    EXPECT_TRUE(c.isAnimating());
    c.animationTick();
    EXPECT_EQ(c.currentFrameIndex(), 1);
    EXPECT_FALSE(c.iconInputs());
    // The popover is placed from the tray icon, so with none this call does nothing.
    c.togglePopover();  // needs the tray; nothing happens
    EXPECT_EQ(c.popover(), nullptr);
}

TEST(StatusBarController, WindowsAreCreatedOnceAndReused) {
    Tray t;
    StatusBarController& c = t.setUp();
    // The frame the windows are placed with: the allowance until one was shown with its own.
    QMargins frame = WindowFrames::shared().frame();
    c.openSettings();
    QWidget* settings = c.settingsWindow();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->windowTitle(), "Quorvel Settings");
    // Created at its planned size as far as the screen has room for it with
    // its frame, never below the shell's minimum.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // The expected size is the planned size fitted into the available area with the frame added,
    // then grown to the window's minimum.
    EXPECT_EQ(settings->size(),
              fittedWindowGeometry(kSettingsWindowSize, area, std::nullopt, frame).size().expandedTo(settings->minimumSize()));
    EXPECT_TRUE(area.contains(settings->geometry().marginsAdded(frame)));
    EXPECT_TRUE(settings->isVisible());
    c.openSettings();
    EXPECT_EQ(c.settingsWindow(), settings);

    // The user's size survives closing and reopening, because reopening reuses the window without
    // fitting it again.
    settings->resize(1000, 650);  // as the user left it
    settings->close();
    EXPECT_FALSE(settings->isVisible());
    c.openSettings();
    EXPECT_EQ(c.settingsWindow(), settings);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(settings->size(), QSize(1000, 650));

    frame = WindowFrames::shared().frame();
    c.openAppShell();
    ASSERT_TRUE(c.appWindow());
    EXPECT_NE(c.appWindow(), settings);
    EXPECT_EQ(c.appWindow()->windowTitle(), "Quorvel");
    // The main window follows the same sizing rule, measured against its own planned size.
    EXPECT_EQ(c.appWindow()->size(),
              fittedWindowGeometry(kMainWindowSize, area, std::nullopt, frame).size().expandedTo(c.appWindow()->minimumSize()));

    // The window hosts the shell at the Overview, whose status line follows the decision.
    auto* shell = c.appWindow()->findChild<QuorvelAppShellView*>();
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->selectedSection(), QuorvelSidebarSection::overview);
    auto* status = shell->findChild<QLabel*>(QStringLiteral("overviewStatus"));
    ASSERT_TRUE(status);
    // A hold with an ungranted count of 2 reaches the shell's overview status line through a
    // publish.
    t.source.decision = WakeDecision::hold("Agents working", 2, false);
    t.source.publish();
    EXPECT_EQ(status->text().toStdString(), "Agents working (2 active) \u00B7 Lid-hold: Disabled");
}

TEST(StatusBarController, EachWindowClosesWithCtrlWAndQuitsWithoutATray) {
    Tray t;
    t.trayAvailable = false;
    StatusBarController& c = t.setUp();
    c.openSettings();
    for (QWidget* window : {c.appWindow(), c.settingsWindow()}) {
        ASSERT_TRUE(window);
        SCOPED_TRACE(window->windowTitle().toStdString());
        // A baseline for each window, so the first window's quits do not skew the checks on the
        // second.
        const int quits = t.quits;
        // The sidebar's Quit command.
        auto* quit = window->findChild<QuorvelAppShellView*>()->quitButton();
        ASSERT_TRUE(quit);
        EXPECT_EQ(quit->text(), "Quit Quorvel");
        quit->click();
        EXPECT_EQ(t.quits, quits + 1);

        // The window must be active, because the key clicks below are handled by that window's
        // shortcuts.
        StatusBarController::bringToFront(window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        EXPECT_EQ(t.quits, quits + 2);
        // Ctrl+W hides the window without calling quit, so the count stays two above the baseline.
        QTest::keyClick(window, Qt::Key_W, Qt::ControlModifier);
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(t.quits, quits + 2);
    }
}

TEST(StatusBarController, TheKeysTheMenuShowsWorkInTheMenuAndTheWindows) {
    struct Case {
        const char* name;
        Qt::Key key;
        bool paused;
        // Checked both before and after the key, so a case fails if its effect was already true.
        std::function<bool(Tray&)> done;  // what the key did
    };
    const Case cases[] = {
        {"Ctrl+O opens the main window", Qt::Key_O, false,
         [](Tray& t) { return t.controller->appWindow() && t.controller->appWindow()->isVisible(); }},
        {"Ctrl+, opens the settings", Qt::Key_Comma, false,
         [](Tray& t) { return t.controller->settingsWindow() && t.controller->settingsWindow()->isVisible(); }},
        {"Ctrl+R resumes a pause", Qt::Key_R, true,
         [](Tray& t) { return !t.source.store.pauseUntil() && t.source.evaluations == 1; }},
        {"Ctrl+Q quits", Qt::Key_Q, false, [](Tray& t) { return t.quits == 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("in the open menu");
            Tray t;
            StatusBarController& controller = t.setUp();
            // A deadline 600 s ahead makes Resume present for the Ctrl+R case.
            if (c.paused) t.source.store.setPauseUntil(t.clock->now() + 600);
            QMenu& menu = *controller.contextMenu();
            openMenu(controller);
            // A real popup, once exposed, so the key click goes to the visible menu, which must
            // close after running its action.
            menu.popup(QPoint(20, 20));
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&menu));
            QTest::keyClick(&menu, c.key, Qt::ControlModifier);
            EXPECT_TRUE(c.done(t));
            EXPECT_FALSE(menu.isVisible());
        }
        {
            SCOPED_TRACE("in a window");
            Tray t;
            StatusBarController& controller = t.setUp();
            if (c.paused) t.source.store.setPauseUntil(t.clock->now() + 600);
            // From the other window than the one the key opens.
            if (c.key == Qt::Key_O) controller.openSettings(); else controller.openAppShell();
            QWidget* window = c.key == Qt::Key_O ? controller.settingsWindow() : controller.appWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(window));
            // The effect must not yet be true; for Ctrl+R this rules out a resume counted before
            // the key.
            EXPECT_FALSE(c.done(t));
            QTest::keyClick(window, c.key, Qt::ControlModifier);
            EXPECT_TRUE(c.done(t));
        }
    }
    // Without a pause there is nothing to resume.
    Tray t;
    StatusBarController& controller = t.setUp();
    controller.openAppShell();
    ASSERT_TRUE(QTest::qWaitForWindowActive(controller.appWindow()));
    // Without a pause there is nothing to resume, so the key evaluates nothing.
    QTest::keyClick(controller.appWindow(), Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(t.source.evaluations, 0);
}

TEST(StatusBarController, PopoverOpensFreshClosesAndGivesWayToWindows) {
    Tray t;
    t.source.state = V::working;
    t.source.decision = WakeDecision::hold("Agents working", 1, false);
    StatusBarController& c = t.setUp();
    c.togglePopover();
    StatusPopover* popover = c.popover();
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->isVisible());
    // A frameless popup window, so a click outside closes it.
    EXPECT_TRUE(popover->windowFlags().testFlag(Qt::Popup));
    EXPECT_TRUE(popover->windowFlags().testFlag(Qt::FramelessWindowHint));
    // The same 350 by 420 size the placement cases assume.
    EXPECT_EQ(popover->size(), QSize(350, 420));
    auto* first = qobject_cast<StatusPlaceholderView*>(popover->content());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->mascot());
    EXPECT_EQ(first->mascot()->visualState(), V::working);
    EXPECT_EQ(first->statusText().toStdString(), "Active (1 working agent) " + kDash + " Agents working");

    // The state changes while it is open: updated in place.
    t.source.state = V::waiting;
    t.source.publish();
    // The same content view is updated in place while the popover is open.
    EXPECT_EQ(first->mascot()->visualState(), V::waiting);

    c.togglePopover();
    EXPECT_FALSE(popover->isVisible());
    // (A click on the icon right after the popup closed is the closing click.)
    ASSERT_TRUE(test::processEventsUntil([&] { return popover->msSinceHidden().value_or(0) > 400; }));
    // QPointer becomes null when its widget is deleted, which shows the old content was destroyed
    // when the popover reopened.
    QPointer<QWidget> firstContent = first;
    c.togglePopover();
    EXPECT_TRUE(popover->isVisible());
    EXPECT_NE(popover->content(), nullptr);
    EXPECT_TRUE(firstContent.isNull()) << "each opening builds new content";

    c.openSettings();
    // Opening a window closes the popover, which would otherwise stay above it.
    EXPECT_FALSE(popover->isVisible()) << "opening a window closes the popover";
}

TEST(StatusBarController, Artefacts) {
    Tray t;
    t.source.decision = WakeDecision::hold("Agents working", 2, false);
    t.source.state = V::working;
    t.source.working = 2;
    t.source.families = {family("Claude Code", AgentType::claude, AgentState::working, 2)};
    StatusBarController& c = t.setUp();
    c.togglePopover();
    ASSERT_TRUE(c.popover()->isVisible());
    // Processes pending events so the popover has laid out and painted before it is grabbed.
    QCoreApplication::processEvents();
    const QImage popover = c.popover()->grab().toImage();
    ASSERT_FALSE(popover.isNull());
    ASSERT_TRUE(popover.save(QString::fromStdString(artefactDir() + "/statusbar-popover.png")));

    // The tray icons the controller sets while it goes through its states.
    struct Step {
        V state;
        int64_t working;
        bool paused;
        int ticks;
    };
    // Each step sets a state and working count, optionally pauses, then ticks a number of frames;
    // the last step pauses with a three-digit count, so the disabled glyph is captured with a
    // large badge.
    const std::vector<Step> steps = {{V::idle, 0, false, 0},      {V::working, 1, false, 1}, {V::working, 1, false, 2},
                                     {V::working, 12, false, 3},  {V::waiting, 2, false, 1}, {V::completed, 0, false, 1},
                                     {V::error, 0, false, 0},     {V::working, 150, true, 0}};
    std::vector<QImage> icons;
    for (const Step& s : steps) {
        t.source.state = s.state;
        t.source.working = s.working;
        if (s.paused) t.source.store.pause(600);
        t.source.publish();
        for (int i = 0; i < s.ticks; ++i) c.animationTick();
        const QIcon icon = c.trayIcon()->icon();
        ASSERT_FALSE(icon.isNull());
        const QList<QSize> sizes = icon.availableSizes();
        ASSERT_FALSE(sizes.isEmpty());
        // The largest available size rendered at device pixel ratio 2.0, which is why a 22-point
        // icon comes out 44 pixels high.
        icons.push_back(icon.pixmap(sizes.last(), 2.0).toImage());
        EXPECT_EQ(icons.back().height(), 44) << "the 2x image is 22 pt square";
    }
    const int cell = 64;
    // One 64-pixel column per icon and two rows, so each icon can be checked on both a light and a
    // dark panel.
    QImage sheet(cell * static_cast<int>(icons.size()), cell * 2, QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter p(&sheet);
    // The lower row is filled dark; the upper row keeps the white fill.
    p.fillRect(QRect(0, cell, sheet.width(), cell), QColor(60, 60, 60));
    for (size_t i = 0; i < icons.size(); ++i) {
        const QImage& img = icons[i];
        for (int row = 0; row < 2; ++row)
            p.drawImage(QPoint(static_cast<int>(i) * cell + (cell - img.width()) / 2,
                               row * cell + (cell - img.height()) / 2),
                        img);
    }
    p.end();
    ASSERT_TRUE(sheet.save(QString::fromStdString(artefactDir() + "/statusbar-tray-icons.png")));
}

// ---------------------------------------------------------------------------
// In-application shortcut

namespace {

// Counts the key presses that actually reach it, so a swallowed press leaves the count unchanged.
class KeySink : public QWidget {
public:
    int presses = 0;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        ++presses;
        // Accepting keeps the event from being passed further once it has been counted.
        event->accept();
    }
};

// Builds a key press with an optional scan code and auto-repeat flag and delivers it
// synchronously, so counts can be checked on the next line.
void press(QWidget& target, Qt::Key key, Qt::KeyboardModifiers mods, quint32 scanCode = 0, bool autoRepeat = false) {
    QKeyEvent event(QEvent::KeyPress, key, mods, scanCode, 0, 0, QString(), autoRepeat);
    QApplication::sendEvent(&target, &event);
}

} // namespace

TEST(ApplicationKeyMonitor, SwallowsOnlyTheShortcut) {
    KeySink sink;
    ApplicationKeyMonitor monitor;
    int matches = 0;
    // install must report success; the callback counts each time the shortcut fires.
    ASSERT_TRUE(monitor.install([&] { ++matches; }));

    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        quint32 scanCode;
        bool autoRepeat;
        bool swallowed;
        bool fires;
    };
    const Qt::KeyboardModifiers altSuper = Qt::AltModifier | Qt::MetaModifier;
    // Extra Shift and Control still match. Scan code 46 matches whatever key the layout reports,
    // while scan code 45 with L does not. Auto-repeat is swallowed without firing again, and
    // either modifier alone, or another key, passes through.
    const std::vector<Case> cases = {
        {"Alt+Super+L", Qt::Key_L, altSuper, 0, false, true, true},
        {"with Shift and Control too", Qt::Key_L, altSuper | Qt::ShiftModifier | Qt::ControlModifier, 0, false, true,
         true},
        {"L by position on another layout", Qt::Key_K, altSuper, 46, false, true, true},
        {"the L key elsewhere on the keyboard", Qt::Key_L, altSuper, 45, false, false, false},
        {"held key repeats: swallowed, not toggled again", Qt::Key_L, altSuper, 0, true, true, false},
        {"Alt only", Qt::Key_L, Qt::AltModifier, 0, false, false, false},
        {"Super only", Qt::Key_L, Qt::MetaModifier, 0, false, false, false},
        {"another key", Qt::Key_M, altSuper, 0, false, false, false},
    };
    for (const Case& c : cases) {
        const int pressesBefore = sink.presses, matchesBefore = matches;
        press(sink, c.key, c.mods, c.scanCode, c.autoRepeat);
        EXPECT_EQ(sink.presses - pressesBefore, c.swallowed ? 0 : 1) << c.name;
        EXPECT_EQ(matches - matchesBefore, c.fires ? 1 : 0) << c.name;
    }

    monitor.remove();
    // After remove the shortcut passes through, so matches stays at the three firing cases.
    press(sink, Qt::Key_L, altSuper);
    EXPECT_EQ(matches, 3);
    // Four cases passed through, plus this press after removal, makes five.
    EXPECT_EQ(sink.presses, 5) << "removed: the press reaches the widget";
}

TEST(ApplicationKeyMonitor, ShortcutControllerStartsAndStopsIt) {
    GlobalShortcutController controller(nullptr);
    // Binds the application key monitor to the controller, so start and stop install and remove
    // it.
    bindApplicationKeyMonitor(controller);
    int toggles = 0;
    controller.setOnToggleRequested([&] { ++toggles; });
    controller.start();
    // Once started, a matching press requests a toggle and never reaches the widget.
    EXPECT_TRUE(controller.isMonitoring());

    KeySink sink;
    press(sink, Qt::Key_L, Qt::AltModifier | Qt::MetaModifier);
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(sink.presses, 0);

    // Stopping removes the monitor, so the next press reaches the widget and requests no toggle.
    controller.stop();
    press(sink, Qt::Key_L, Qt::AltModifier | Qt::MetaModifier);
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(sink.presses, 1);
}

