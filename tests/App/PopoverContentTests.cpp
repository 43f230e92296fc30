/*
 * Tests the tray popover. The first part covers the pure presentation functions that turn a
 * PopoverInputs snapshot into subtitle, power, controls and agent-row texts and colours. The
 * second covers MenuBarContentView over FakeContentSource. The model tests are tables of inputs
 * against exact strings and colour roles, all timed against the fixed instant kNow. In the widget
 * tests the view reads inputs() from the fake and writes button presses into the fake's
 * SettingsStore through UserActions. It rebuilds when announce() runs the subscribed listeners.
 * inputs() folds the store's values back in, so a click shows on the next refresh. Two tests save
 * PNG renderings under the build's test-artefacts folder.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>

#include "Policy/SettingsStore.h"
#include "Usage/BudgetModel.h"
#include "Usage/LowBudgetAlert.h"
#include "popover/MenuBarContentModel.h"
#include "popover/MenuBarContentView.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"
#include "tray/StatusBarController.h"
#include "tray/StatusBarViewModel.h"

using namespace quorvel;
using R = PopoverColourRole;

namespace {

// A fixed instant, so that pauses, deadlines and session times are stated as offsets from it and
// results never depend on the real clock.
const Date kNow = Date::fromSecondsSince1970(1'800'000'000.0);

// Defaults everywhere except the clock, which is set to kNow.
PopoverInputs baseInputs() {
    PopoverInputs in;
    in.now = kNow;
    return in;
}

// Both start and last-event times are kNow, and lifecycleHook is the default integration unless a
// test passes another.
AgentSession session(std::string id, AgentType type, AgentState state, std::string host,
                     IntegrationType integration = IntegrationType::lifecycleHook) {
    AgentSession s;
    s.id = std::move(id);
    s.agentType = type;
    s.state = state;
    s.hostAppName = std::move(host);
    s.integrationType = integration;
    s.startedAt = s.lastEventAt = kNow;
    return s;
}

// The id is the agent type's raw value, so families are later addressed as "claude", "codex" or
// "gemini".
AgentFamilyPresentation family(AgentType type, std::string name, AgentState state,
                               std::vector<AgentHostPresentation> hosts) {
    AgentFamilyPresentation f;
    f.id = std::string(rawValue(type));
    f.displayName = std::move(name);
    f.agentType = type;
    f.aggregateState = state;
    // The counts are taken before hosts is moved into the family; after the move the parameter
    // would no longer hold the sessions.
    for (const auto& h : hosts) f.sessionCount += static_cast<int64_t>(h.sessions.size());
    f.hostCount = static_cast<int64_t>(hosts.size());
    f.hosts = std::move(hosts);
    return f;
}

// The host id joins the type and host name, for example "claude_Terminal".
AgentHostPresentation host(AgentType type, std::string name, std::vector<AgentSession> sessions) {
    return AgentHostPresentation{std::string(rawValue(type)) + "_" + name, name, sharedCopies(sessions)};
}

// Only the type, the two metrics and the optional alert vary; the other arguments are left empty
// and the report is timed at kNow with the label "test".
ProviderBudgetReport report(AgentType type, BudgetMetric<ContextBudget> context,
                            BudgetMetric<AccountQuotaBudget> quota, std::optional<LowBudgetAlert> alert = std::nullopt) {
    return ProviderBudgetReport(type, std::nullopt, std::nullopt, std::move(context), std::move(quota), UsageMetrics{},
                                std::nullopt, std::move(alert), kNow, "test");
}

// A quota alert with 1% remaining; only the level differs between callers.
LowBudgetAlert alert(LowBudgetLevel level) {
    LowBudgetAlert a;
    a.level = level;
    a.metricType = LowBudgetMetricType::quota;
    a.percentageRemaining = 1;
    return a;
}

// ---------------------------------------------------------------------------
// Header: status line

TEST(PopoverModel, StatusLineTable) {
    // Each case edits a fresh baseInputs() and checks both the subtitle text and its colour.
    struct Case {
        const char* name;
        std::function<void(PopoverInputs&)> setup;
        const char* text;
        PopoverColour colour;
    };
    // The precedence is disabled first, then an active pause, then the wake decision. Pause
    // minutes are rounded up, so 29m10s reads 30m and 61 s reads 2m, while exactly 60 s reads 1m.
    const std::vector<Case> cases = {
        {"start-up", [](PopoverInputs&) {}, "Ready \u00B7 Monitoring budget", {R::secondary, 1}},
        {"disabled wins over pause",
         [](PopoverInputs& in) {
             in.masterEnabled = false;
             // A pause still running does not matter once the master switch is off.
             in.pauseUntil = kNow + 600;
         },
         "Disabled",
         {R::secondary, 1}},
        {"pause 29m10s", [](PopoverInputs& in) { in.pauseUntil = kNow + 29 * 60 + 10; },
         "Paused \u00B7 30m remaining", {R::orange, 1}},
        {"pause 61s", [](PopoverInputs& in) { in.pauseUntil = kNow + 61; }, "Paused \u00B7 2m remaining", {R::orange, 1}},
        {"pause 60s", [](PopoverInputs& in) { in.pauseUntil = kNow + 60; }, "Paused \u00B7 1m remaining", {R::orange, 1}},
        {"expired pause follows the decision",
         [](PopoverInputs& in) {
             // A pause that ended 5 s ago is ignored, and the decision decides the text.
             in.pauseUntil = kNow - 5;
             in.decision = WakeDecision::blocked(SafetyBlock::batteryBelowFloor);
         },
         "Blocked \u00B7 Battery level below safety cutoff",
         {R::red, 1}},
        {"hold display",
         [](PopoverInputs& in) {
             in.decision = WakeDecision::hold("Agents active", 1, false);
             in.idleHold.displayHeld = true;  // the display's own hold granted too
             // The timer shows whole seconds from elapsedProtectionSeconds.
             in.elapsedProtectionSeconds = 0;
         },
         "Display awake \u00B7 00:00",
         {R::primary, 1}},
        // Not wanted, refused, or not possible on this desktop: the display is not named.
        {"hold without the display",
         [](PopoverInputs& in) {
             in.decision = WakeDecision::hold("Agents active", 1, false);
             // 65 s is shown as 01:05.
             in.elapsedProtectionSeconds = 65;
         },
         "Awake \u00B7 01:05",
         {R::primary, 1}},
        {"hold deep",
         [](PopoverInputs& in) {
             in.decision = WakeDecision::hold("Agents active", 2, true);
             // The deep hold is only named "Lid-proof" when the lid hold was granted; 3599.9 s
             // truncates to 59:59.
             in.lid.state = LidHoldView::State::held;  // granted by the helper
             in.elapsedProtectionSeconds = 3599.9;
         },
         "Lid-proof active \u00B7 59:59",
         {R::primary, 1}},
        {"blocked thermal", [](PopoverInputs& in) { in.decision = WakeDecision::blocked(SafetyBlock::thermalCritical); },
         "Blocked \u00B7 Thermal critical safety cutoff", {R::red, 1}},
        {"release other reason", [](PopoverInputs& in) { in.decision = WakeDecision::release("No agents"); },
         "Ready \u00B7 Monitoring budget", {R::secondary, 1}},
    };
    // Each case starts from fresh inputs so no setting leaks between rows.
    for (const Case& c : cases) {
        PopoverInputs in = baseInputs();
        c.setup(in);
        EXPECT_EQ(statusSubtitle(in).toStdString(), c.text) << c.name;
        EXPECT_EQ(statusSubtitleColor(in), c.colour) << c.name;
    }
}

TEST(PopoverModel, ElapsedTimeTable) {
    // Seconds are truncated, not rounded. Hours appear from 3600 on and are not wrapped at 24 (25
    // h 1 m 1 s reads 25:01:01), and a negative value reads 00:00.
    const std::vector<std::pair<double, const char*>> cases = {
        {0, "00:00"}, {59.9, "00:59"}, {3599, "59:59"}, {3599.9, "59:59"}, {3600, "01:00:00"},
        {25 * 3600 + 61, "25:01:01"}, {-3, "00:00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(formatElapsedTime(seconds).toStdString(), text) << seconds;
}

// ---------------------------------------------------------------------------
// Power section

TEST(PopoverModel, PowerTable) {
    struct Case {
        const char* name;
        std::optional<int64_t> percent;
        bool onAC;
        int64_t floor;
        const char* symbol;
        PopoverColour symbolColour;
        PopoverColour start, end;
        const char* text;
        double fill;
    };
    // With no battery reading the section shows mains power at a full bar. A reading at or below
    // the floor turns red with a red-to-orange gradient: 15 with floor 15 counts as low, 19 with
    // floor 15 does not. The fill is capped at 1.0 while the text keeps 130%.
    const std::vector<Case> cases = {
        {"no battery", std::nullopt, true, 15, "bolt.fill", {R::yellow, 1}, {R::yellow, 1}, {R::green, 1},
         "Power: Connected (100%)", 1.0},
        {"19 floor 15", 19, false, 15, "battery.25", {R::green, 1}, {R::green, 0.8}, {R::green, 1}, "Battery: 19%", 0.19},
        {"15 floor 15", 15, false, 15, "battery.25", {R::red, 1}, {R::red, 1}, {R::orange, 1}, "Battery: 15%", 0.15},
        {"25 floor 30", 25, false, 30, "battery.100", {R::red, 1}, {R::red, 1}, {R::orange, 1}, "Battery: 25%", 0.25},
        {"above 100", 130, false, 15, "battery.100", {R::green, 1}, {R::green, 0.8}, {R::green, 1}, "Battery: 130%", 1.0},
    };
    for (const Case& c : cases) {
        PopoverInputs in = baseInputs();
        in.snapshot.batteryPercent = c.percent;
        in.snapshot.isOnAC = c.onAC;
        in.batteryFloorPercent = c.floor;
        // A fixed English locale keeps number formatting identical on every machine.
        const PowerPresentation p = powerPresentation(in, QLocale(QLocale::English));
        EXPECT_EQ(p.symbolName.toStdString(), c.symbol) << c.name;
        EXPECT_EQ(p.symbolColour, c.symbolColour) << c.name;
        EXPECT_EQ(p.gradientStart, c.start) << c.name;
        EXPECT_EQ(p.gradientEnd, c.end) << c.name;
        EXPECT_EQ(p.powerText.toStdString(), c.text) << c.name;
        EXPECT_DOUBLE_EQ(p.fillFraction, c.fill) << c.name;
        // The floor marker sits at floor / 100, for example 15 gives 0.15.
        EXPECT_DOUBLE_EQ(p.floorFraction, c.floor / 100.0) << c.name;
    }
}

TEST(PopoverModel, FloorAndTodayLines) {
    PopoverInputs in = baseInputs();
    // The floor line shows "<" plus the floor and the lid-hold state; here the hold is off.
    in.batteryFloorPercent = 20;
    in.lid.state = LidHoldView::State::off;
    PowerPresentation p = powerPresentation(in, QLocale(QLocale::English));
    EXPECT_EQ(p.floorText.toStdString(), "Stops <20% \u00B7 Lid hold OFF");
    // No tokens today means no today line at all, not a zero count.
    EXPECT_FALSE(p.todayText);  // total 0: no line

    in.todaySummary.totalTokens = 12345;
    p = powerPresentation(in, QLocale(QLocale::English));
    ASSERT_TRUE(p.todayText);
    // The token count uses the locale's grouping: 12345 becomes 12,345.
    EXPECT_EQ(p.todayText->toStdString(), "Today: 12,345 tokens");
    // The cost part appears only once an estimated cost is set.
    EXPECT_FALSE(p.todayCostText);

    // The cost is shown with two decimals, so 1.234 reads $1.23.
    in.todaySummary.estimatedCostUSD = 1.234;
    p = powerPresentation(in, QLocale(QLocale::English));
    ASSERT_TRUE(p.todayCostText);
    EXPECT_EQ(p.todayCostText->toStdString(), "($1.23 est.)");

    // A cost that leaves tokens out says how many.
    in.todaySummary.unpricedTokens = 4321;
    // The unpriced count is added inside the same parentheses, with grouping.
    p = powerPresentation(in, QLocale(QLocale::English));
    EXPECT_EQ(p.todayCostText->toStdString(), "($1.23 est., 4,321 tokens unpriced)");
}

TEST(PopoverModel, ResumeIsOfferedOnlyWhereItResumesProtection) {
    PopoverInputs in = baseInputs();
    // With no pause, Resume is hidden and the toggle offers Disable.
    EXPECT_FALSE(controlsPresentation(in).showResume);
    EXPECT_EQ(controlsPresentation(in).toggleLabel.toStdString(), "Disable");
    in.pauseUntil = kNow + 100;
    // Resume appears only while a pause is running and protection is enabled.
    EXPECT_TRUE(controlsPresentation(in).showResume);
    // Disabled and paused: resuming would leave "Disabled"; "Enable" is offered instead.
    in.masterEnabled = false;
    EXPECT_FALSE(controlsPresentation(in).showResume);
    EXPECT_EQ(controlsPresentation(in).toggleLabel.toStdString(), "Enable");
    EXPECT_EQ(statusSubtitle(in).toStdString(), "Disabled");
    in.masterEnabled = true;
    // A deadline in the past leaves Resume hidden even though pauseUntil is still set.
    in.pauseUntil = kNow - 1;  // passed but still stored
    EXPECT_FALSE(controlsPresentation(in).showResume);
}

// The pause ends at its exact deadline on every surface at once: the engine's
// decision, the tray icon, the popover's subtitle and its Resume button.
TEST(PopoverModel, EverySurfaceEndsThePauseAtItsExactDeadline) {
    struct Case { const char* name; std::optional<Date> pauseUntil; bool active; };
    // The boundary is strict: a deadline 1 ms ahead is active, a deadline equal to now has ended.
    const Case cases[] = {
        {"no pause", std::nullopt, false},
        {"a millisecond before the end", kNow + 0.001, true},
        {"at the exact end", kNow, false},
        {"a second after the end", kNow - 1.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The shared check, against an explicit clock value.
        EXPECT_EQ(isPauseActive(c.pauseUntil, kNow), c.active);

        PolicyEvaluationContext ctx;
        ctx.now = kNow;
        ctx.pauseUntil = c.pauseUntil;
        // The policy engine blocks with the paused reason exactly while the pause is active.
        EXPECT_EQ(WakePolicyEngine().evaluate(ctx) == WakeDecision::blocked(SafetyBlock::paused), c.active);

        // The tray status, with protection enabled, counts as disabled exactly while paused.
        EXPECT_EQ(isStatusDisabled(true, c.pauseUntil, kNow), c.active);

        PopoverInputs in = baseInputs();
        in.pauseUntil = c.pauseUntil;
        // The popover's own check reads pauseUntil and now from the inputs, and its Resume button
        // and subtitle follow it.
        EXPECT_EQ(isPauseActive(in), c.active);
        EXPECT_EQ(controlsPresentation(in).showResume, c.active);
        EXPECT_EQ(statusSubtitle(in).startsWith(QStringLiteral("Paused")), c.active) << statusSubtitle(in).toStdString();
    }
}

// ---------------------------------------------------------------------------
// Agents section

TEST(PopoverModel, CountBadgeCountsSessionsNotFamilies) {
    PopoverInputs in = baseInputs();
    // With no families the section shows its empty state and an Idle badge that is not styled as
    // working.
    AgentsPresentation a = agentsPresentation(in, {});
    EXPECT_TRUE(a.showEmptyState);
    EXPECT_EQ(a.badgeText.toStdString(), "Idle");
    EXPECT_FALSE(a.badgeWorking);

    // One family with one host and two working sessions, with activeWorkingCount set to match.
    in.families = {family(AgentType::claude, "Claude", AgentState::working,
                          {host(AgentType::claude, "Terminal",
                                {session("a", AgentType::claude, AgentState::working, "Terminal"),
                                 session("b", AgentType::claude, AgentState::working, "Terminal")})})};
    in.activeWorkingCount = 2;
    a = agentsPresentation(in, {});
    EXPECT_FALSE(a.showEmptyState);
    // The badge reads "2 Working", the session count, not "1" for the single family.
    EXPECT_EQ(a.badgeText.toStdString(), "2 Working");
    EXPECT_TRUE(a.badgeWorking);
}

TEST(PopoverModel, FamilyRowStatesAndChevron) {
    struct Case {
        const char* name;
        AgentFamilyPresentation family;
        const char* state;
        PopoverColour colour;
        bool dot;
        bool chevron;
    };
    // A single family with one host and one session, all in the given state, which is the case
    // that needs no chevron.
    const auto one = [](AgentState state) {
        return family(AgentType::codex, "Codex", state,
                      {host(AgentType::codex, "Terminal", {session("s", AgentType::codex, state, "Terminal")})});
    };
    // A family with no hosts at all; only its budget report gives it something to expand.
    AgentFamilyPresentation budgetOnly = family(AgentType::gemini, "Gemini", AgentState::idle, {});
    budgetOnly.budgetReport = report(AgentType::gemini, BudgetMetric<ContextBudget>::unavailable("none"),
                                     BudgetMetric<AccountQuotaBudget>::known(AccountQuotaBudget(80), 1, "t"));
    // Two hosts give the row something to expand even without a report.
    AgentFamilyPresentation twoHosts = family(
        AgentType::claude, "Claude", AgentState::waiting,
        {host(AgentType::claude, "Terminal", {session("a", AgentType::claude, AgentState::waiting, "Terminal")}),
         host(AgentType::claude, "Code", {session("b", AgentType::claude, AgentState::idle, "Code")})});
    // Only working and waiting rows show a dot and a coloured state; the chevron appears only for
    // several hosts or a budget report.
    const std::vector<Case> cases = {
        {"working", one(AgentState::working), "Working", {R::green, 1}, true, false},
        {"waiting, two hosts", twoHosts, "Waiting", {R::orange, 1}, true, true},
        {"completed", one(AgentState::completed), "Completed", {R::secondary, 1}, false, false},
        {"stale", one(AgentState::stale), "Stale", {R::secondary, 1}, false, false},
        {"budget without sessions", budgetOnly, "Idle", {R::secondary, 1}, false, true},
    };
    for (const Case& c : cases) {
        // Each row is built collapsed first; the chevron's direction is then checked expanded.
        const FamilyRowPresentation r = familyRowPresentation(c.family, false);
        EXPECT_EQ(r.stateText.toStdString(), c.state) << c.name;
        EXPECT_EQ(r.stateColour, c.colour) << c.name;
        EXPECT_EQ(r.showDot, c.dot) << c.name;
        EXPECT_EQ(r.chevronSymbol.has_value(), c.chevron) << c.name;
        // A chevron points right when collapsed and down when expanded.
        if (c.chevron) {
            EXPECT_EQ(r.chevronSymbol->toStdString(), "chevron.right") << c.name;
            EXPECT_EQ(familyRowPresentation(c.family, true).chevronSymbol->toStdString(), "chevron.down") << c.name;
        }
    }
    // Expanded, the budget-only row has budget columns but no host lines, and only the quota
    // column since context is unavailable.
    const FamilyRowPresentation budgetRow = familyRowPresentation(budgetOnly, true);
    EXPECT_TRUE(budgetRow.hasBudget);
    EXPECT_TRUE(budgetRow.hosts.empty());
    EXPECT_FALSE(budgetRow.contextText);
    ASSERT_TRUE(budgetRow.quotaText);
    EXPECT_EQ(budgetRow.quotaText->toStdString(), "80% left");
}

TEST(PopoverModel, BudgetColumnsAndBadges) {
    // The cases pair a report with the expected context column, quota column and alert badge.
    struct Case {
        const char* name;
        std::optional<ProviderBudgetReport> report;
        std::optional<std::string> context;
        std::optional<std::string> quota;
        std::optional<std::string> badge;
        PopoverColour badgeColour;
    };
    // Shorthand for a known context budget from a window size and the tokens used.
    const auto ctx = [](int64_t window, int64_t consumed) {
        return BudgetMetric<ContextBudget>::known(ContextBudget(window, consumed), 1, "t");
    };
    // Shorthand for a known quota from the percentage left.
    const auto quota = [](double left) {
        return BudgetMetric<AccountQuotaBudget>::known(AccountQuotaBudget(left), 1, "t");
    };
    const auto noQuota = BudgetMetric<AccountQuotaBudget>::unavailable("not reported");
    // Percentages round to nearest. A quota of 49.5 reads 50% and 0.4 reads 0%. Context 505 used
    // of 1000 leaves 495, which is 49.5% and reads 50%. 996 used leaves 4, which reads 0%. 50000
    // used of 200000 leaves 150K, 75%. The exhausted alert is red and the critical one orange.
    const std::vector<Case> cases = {
        {"no report", std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
        {"49.5 rounds up", report(AgentType::claude, ctx(1000, 505), quota(49.5)), "495 / 1K (50%)", "50% left",
         std::nullopt, {}},
        {"0.4 rounds down, exhausted",
         report(AgentType::claude, ctx(1000, 996), quota(0.4), alert(LowBudgetLevel::exhausted)), "4 / 1K (0%)",
         "0% left", "Exhausted", {R::red, 1}},
        {"critical", report(AgentType::claude, BudgetMetric<ContextBudget>::unavailable("x"), quota(60),
                            alert(LowBudgetLevel::critical)),
         std::nullopt, "60% left", "Critically Low", {R::orange, 1}},
        {"quota unavailable", report(AgentType::claude, ctx(200000, 50000), noQuota), "150K / 200K (75%)",
         std::nullopt, std::nullopt, {}},
    };
    // Every case uses the same expanded working family; only its budget report changes.
    for (const Case& c : cases) {
        AgentFamilyPresentation f = family(
            AgentType::claude, "Claude", AgentState::working,
            {host(AgentType::claude, "Terminal", {session("a", AgentType::claude, AgentState::working, "Terminal")})});
        f.budgetReport = c.report;
        const FamilyRowPresentation r = familyRowPresentation(f, true);
        EXPECT_EQ(r.hasBudget, c.report.has_value()) << c.name;
        // Converts to std::string so missing and present texts compare in one expectation.
        auto str = [](const std::optional<QString>& s) {
            return s ? std::optional<std::string>(s->toStdString()) : std::nullopt;
        };
        // Columns are checked only when a report exists; without one hasBudget is false and no
        // badge may appear.
        if (c.report) {
            // The formatter decides the compact token form; check the shape we add around it.
            if (c.context) {
                ASSERT_TRUE(r.contextText) << c.name;
                // The expected text is rebuilt from the formatter's own token strings plus the "
                // (NN%)" suffix from the case, so only the surrounding shape and the percentage
                // are checked.
                const std::string want = c.report->context.value()->formattedTokensRemaining() + " / " +
                                         c.report->context.value()->formattedContextWindow() +
                                         c.context->substr(c.context->find(" ("));
                EXPECT_EQ(r.contextText->toStdString(), want) << c.name;
            } else {
                EXPECT_FALSE(r.contextText) << c.name;
            }
            EXPECT_EQ(str(r.quotaText), c.quota) << c.name;
        }
        // The badge text is checked in every case, so a missing report or alert must give no
        // badge.
        EXPECT_EQ(str(r.alertText), c.badge) << c.name;
        if (c.badge) {
            EXPECT_EQ(r.alertColour, c.badgeColour) << c.name;
        }
    }
}

TEST(PopoverModel, SessionLines) {
    // Two sessions under one host, one per integration type, to check the label each type
    // produces.
    AgentFamilyPresentation f = family(
        AgentType::claude, "Claude", AgentState::working,
        {host(AgentType::claude, "Terminal",
              {session("a", AgentType::claude, AgentState::working, "Terminal", IntegrationType::lifecycleHook),
               session("b", AgentType::claude, AgentState::idle, "Terminal", IntegrationType::process)})});
    const FamilyRowPresentation r = familyRowPresentation(f, true);
    ASSERT_EQ(r.hosts.size(), 1u);
    EXPECT_EQ(r.hosts[0].name.toStdString(), "Terminal");
    ASSERT_EQ(r.hosts[0].sessions.size(), 2u);
    // Each session line names its integration type: a lifecycle hook reads "Lifecycle Hook", a
    // process integration "Process Watcher".
    EXPECT_EQ(r.hosts[0].sessions[0].text.toStdString(), "\u2022 Session (Lifecycle Hook)");
    EXPECT_EQ(r.hosts[0].sessions[0].stateText.toStdString(), "Working");
    EXPECT_EQ(r.hosts[0].sessions[0].stateColour, (PopoverColour{R::green, 1}));
    EXPECT_EQ(r.hosts[0].sessions[1].text.toStdString(), "\u2022 Session (Process Watcher)");
    // An idle session takes the secondary colour.
    EXPECT_EQ(r.hosts[0].sessions[1].stateColour, (PopoverColour{R::secondary, 1}));
    // Collapsed, the row makes no line for its sessions (thousands of them
    // would cost a line each at every refresh of the popover).
    EXPECT_TRUE(familyRowPresentation(f, false).hosts.empty());
}

// ---------------------------------------------------------------------------
// The widget over a fake source

class FakeContentSource : public QObject, public MenuBarContentSource {
public:
    // The store's clock stands at the time the popover is shown.
    FakeContentSource() : store(std::make_shared<InMemorySettingsBackend>(), std::make_shared<ManualClock>(kNow)) {}
    // Starts from base and overlays the store's current settings, so a button that writes the
    // store is reflected on the next refresh.
    PopoverInputs inputs() const override {
        PopoverInputs in = base;
        in.masterEnabled = store.masterEnabled();
        in.pauseUntil = store.pauseUntil();
        in.batteryFloorPercent = store.batteryFloorPercent();
        // Turning off deep lid protection in the store forces the lid state off, whatever base
        // says.
        if (!store.deepLidProtectionEnabled()) in.lid.state = LidHoldView::State::off;
        return in;
    }
    // store is mutable so this const method can hand out a writable reference.
    SettingsStore& settings() const override { return store; }
    QuorvelVisualState dominantVisualState() const override { return QuorvelVisualState::working; }
    UserActions& actions() override { return userActions; }
    // Listeners are kept with a QPointer to their context object.
    void subscribe(QObject* context, std::function<void()> onChange) override {
        listeners.push_back({context, std::move(onChange)});
    }
    void announce() {
        // A listener whose context has been destroyed is skipped, because its QPointer has become
        // null.
        for (auto& [context, fn] : listeners)
            if (context) fn();
    }
    // Each of these only counts calls so tests can check the buttons reached the source.
    void openAppShell() override { ++opens; }
    void openSettings() override { ++settingsOpens; }
    void quit() override { ++quits; }

    // Its clock is a ManualClock at kNow, so pauses written through it land at exact offsets such
    // as kNow + 3600.
    mutable SettingsStore store;
    // Declared after store, so store is built first. The callback counts each re-evaluation that
    // UserActions asks for.
    UserActions userActions{store, [this] { ++evaluations; }};
    PopoverInputs base = baseInputs();
    int evaluations = 0, opens = 0, settingsOpens = 0, quits = 0;
    // Each listener pairs its guarded context with its callback.
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> listeners;
};

// Clicks through a real mouse event at the widget's centre rather than calling a slot directly.
void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

// Three families for the widget tests: Claude working with two hosts, three sessions and a full
// budget; Codex with a 4% quota only; Gemini completed, one session, no report.
PopoverInputs sampleInputs() {
    PopoverInputs in = baseInputs();
    in.decision = WakeDecision::hold("Agents active", 3, true);
    in.elapsedProtectionSeconds = 754;
    in.snapshot.batteryPercent = 64;
    in.snapshot.isOnAC = false;
    in.todaySummary.totalTokens = 184'250;
    in.todaySummary.estimatedCostUSD = 2.371;
    in.activeWorkingCount = 3;
    AgentFamilyPresentation claude = family(
        AgentType::claude, "Claude", AgentState::working,
        {host(AgentType::claude, "Terminal",
              {session("c1", AgentType::claude, AgentState::working, "Terminal"),
               session("c2", AgentType::claude, AgentState::waiting, "Terminal")}),
         host(AgentType::claude, "Code", {session("c3", AgentType::claude, AgentState::idle, "Code",
                                                  IntegrationType::plugin)})});
    // 58000 used of 200000 leaves 142000 tokens, 71%, with 72.4% quota left.
    claude.budgetReport =
        report(AgentType::claude, BudgetMetric<ContextBudget>::known(ContextBudget(200000, 58000), 1, "t"),
               BudgetMetric<AccountQuotaBudget>::known(AccountQuotaBudget(72.4), 1, "t"));
    AgentFamilyPresentation codex = family(
        AgentType::codex, "Codex", AgentState::working,
        {host(AgentType::codex, "Terminal", {session("x1", AgentType::codex, AgentState::working, "Terminal")})});
    codex.budgetReport = report(AgentType::codex, BudgetMetric<ContextBudget>::unavailable("n/a"),
                                BudgetMetric<AccountQuotaBudget>::known(AccountQuotaBudget(4), 1, "t"));
    AgentFamilyPresentation gemini = family(
        AgentType::gemini, "Gemini", AgentState::completed,
        {host(AgentType::gemini, "Terminal", {session("g1", AgentType::gemini, AgentState::completed, "Terminal")})});
    // The order of this list is the order of the rows the view shows.
    in.families = {claude, codex, gemini};
    return in;
}

TEST(PopoverView, ButtonsWriteSettingsThenEvaluate) {
    FakeContentSource source;
    MenuBarContentView view(source);
    // Showing the view fills it from inputs(); with base defaults it shows the start-up state.
    view.show();
    EXPECT_EQ(view.subtitleLabel()->text().toStdString(), "Ready \u00B7 Monitoring budget");
    EXPECT_TRUE(view.emptyState()->isVisible());
    EXPECT_EQ(view.badgeLabel()->text().toStdString(), "Idle");
    EXPECT_FALSE(view.resumeButton()->isVisible());

    // Pause writes the deadline through the store's clock and then asks for one evaluation.
    click(view.pause1hButton());
    ASSERT_TRUE(source.store.pauseUntil());
    EXPECT_EQ(*source.store.pauseUntil(), kNow + 3600.0);
    EXPECT_EQ(source.evaluations, 1);
    EXPECT_TRUE(view.resumeButton()->isVisible());
    EXPECT_FALSE(view.pause1hButton()->isVisible());
    // An hour at kNow is exactly 60 minutes, so the rounded-up count reads 60m.
    EXPECT_EQ(view.subtitleLabel()->text().toStdString(), "Paused \u00B7 60m remaining");

    click(view.resumeButton());
    EXPECT_FALSE(source.store.pauseUntil());
    // Resume removes the stored key itself rather than leaving an expired deadline.
    EXPECT_FALSE(source.store.backend().value(settings_keys::pauseUntil).has_value());
    // Every button that changes a setting adds one evaluation.
    EXPECT_EQ(source.evaluations, 2);

    // A 30-minute pause lands at kNow + 1800.
    click(view.pause30Button());
    EXPECT_EQ(*source.store.pauseUntil(), kNow + 1800.0);
    click(view.resumeButton());

    click(view.toggleButton());
    EXPECT_FALSE(source.store.masterEnabled());
    EXPECT_EQ(view.toggleButton()->text().toStdString(), "Enable");
    EXPECT_EQ(view.subtitleLabel()->text().toStdString(), "Disabled");
    // The master switch follows the toggle, both reading the same stored value.
    EXPECT_FALSE(view.masterSwitch()->isOn());

    click(view.masterSwitch());
    EXPECT_TRUE(source.store.masterEnabled());
    // Six evaluations: two pauses, two resumes, the toggle and the switch.
    EXPECT_EQ(source.evaluations, 6);

    click(view.openButton());
    click(view.settingsButton());
    click(view.quitButton());
    // Open, settings and quit reach the source once each and change no setting.
    EXPECT_EQ(source.opens, 1);
    EXPECT_EQ(source.settingsOpens, 1);
    EXPECT_EQ(source.quits, 1);
}

TEST(PopoverView, RowsExpandInPlaceAndFollowRefreshes) {
    FakeContentSource source;
    // Replaces the fake's base so the view shows three families.
    source.base = sampleInputs();
    MenuBarContentView view(source);
    view.show();
    EXPECT_FALSE(view.emptyState()->isVisible());
    EXPECT_EQ(view.badgeLabel()->text().toStdString(), "3 Working");
    EXPECT_TRUE(view.todayLine()->isVisible());
    // All rows start collapsed, with no details widget.
    auto rows = view.familyRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]->details(), nullptr);

    // A refresh with nothing changed keeps the same row widgets.
    FamilyRowView* gemini = rows[2];
    // A refresh with equal inputs reuses the existing row widgets instead of building new ones.
    source.announce();
    EXPECT_EQ(view.familyRows()[2], gemini);

    click(rows[0]->summary());
    rows = view.familyRows();
    ASSERT_NE(rows[0]->details(), nullptr);
    // Expanding one row leaves the other rows' widgets in place.
    EXPECT_EQ(rows[2], gemini);  // only the clicked row is rebuilt

    // Gemini has one session, one host, no report: no chevron, but it still opens.
    EXPECT_EQ(gemini->findChild<SymbolView*>(QStringLiteral("chevron")), nullptr);
    // A row without a chevron can still be opened by clicking its summary.
    click(gemini->summary());
    ASSERT_NE(view.familyRows()[2]->details(), nullptr);

    // An expanded family that leaves and comes back shows expanded again.
    PopoverInputs without = sampleInputs();
    // Claude is dropped from the families, then brought back by the next refresh.
    without.families.erase(without.families.begin());
    source.base = without;
    source.announce();
    ASSERT_EQ(view.familyRows().size(), 2u);
    source.base = sampleInputs();
    source.announce();
    // The expanded state is kept by family id while the family is absent, so Claude returns
    // expanded.
    ASSERT_NE(view.familyRows()[0]->details(), nullptr);

    click(view.familyRows()[0]->summary());
    EXPECT_EQ(view.familyRows()[0]->details(), nullptr);
    // Only Gemini remains expanded; Codex was never opened and Claude has just been closed.
    EXPECT_EQ(view.expandedFamilyIds(), (std::set<std::string>{"gemini"}));

    // No tokens today: no today line.
    source.base.todaySummary.totalTokens = 0;
    // The today line is hidden on refresh once the day's total drops to zero.
    source.announce();
    EXPECT_FALSE(view.todayLine()->isVisible());
}

TEST(PopoverView, RendersToPng) {
    FakeContentSource source;
    source.base = sampleInputs();
    // The floor is written to the store because inputs() takes it from there rather than from
    // base.
    source.store.setBatteryFloorPercent(20);
    StatusPopover popover;
    auto* view = new MenuBarContentView(source);
    popover.setContent(view);
    // Claude and Codex are opened by id before showing, so the image includes their details.
    view->toggleFamily("claude");
    view->toggleFamily("codex");
    popover.show();
    // Let the layouts settle: the popover follows its content's height.
    for (int i = 0; i < 5; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    // The opened details fade in; wait until they are drawn in full.
    ASSERT_TRUE(test::processEventsUntil([&] {
        for (FamilyRowView* row : view->familyRows())
            if (row->details() && row->details()->graphicsEffect()) return false;
        return true;
    }));
    // The popover is the content's 360 px plus its border on each side.
    EXPECT_EQ(popover.width(), 360 + 2 * kPopoverBorder);  // the content's own width inside the border

    QPalette palette = popover.palette();
    const QDir dir(QString::fromStdString(test::binaryDir()) + QStringLiteral("/test-artefacts"));
    QDir().mkpath(dir.path());
    QImage image(popover.size(), QImage::Format_ARGB32);
    // The image is filled with the window colour first, so the popover's rounded or transparent
    // parts do not render as black.
    image.fill(palette.color(QPalette::Window));
    popover.render(&image);
    ASSERT_TRUE(image.save(dir.filePath(QStringLiteral("popover.png"))));

    // And the start-up state: no agents.
    FakeContentSource empty;
    StatusPopover popover2;
    popover2.setContent(new MenuBarContentView(empty));
    popover2.show();
    // The same settling as above, before rendering the empty popover.
    for (int i = 0; i < 5; ++i) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
    QImage image2(popover2.size(), QImage::Format_ARGB32);
    image2.fill(palette.color(QPalette::Window));
    popover2.render(&image2);
    ASSERT_TRUE(image2.save(dir.filePath(QStringLiteral("popover-empty.png"))));
}

} // namespace
