/*
 * Checks the pure functions that turn usage summaries and provider budget reports into the texts,
 * colours and optional parts the budget pane shows. Each test builds its input directly, using a
 * local helper to create a report whose context and quota are either known at a chosen percentage
 * or unavailable. Every function is then called with a fixed US locale, and the test compares the
 * strings, colours and ordering it returns. No widgets are involved.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "window/panes/BudgetPaneModel.h"

using namespace quorvel;

namespace {

// A fixed US English locale makes number grouping such as 1,234,567 and time formats the same on
// every machine.
const QLocale kUS(QLocale::English, QLocale::UnitedStates);

// Passing nullopt for a percentage makes that metric unavailable. Cost and alert are left out
// unless given, so their parts of the card stay empty.
ProviderBudgetReport report(AgentType type, std::optional<double> contextPct = 50.0,
                            std::optional<double> quotaPct = 60.0, std::optional<CostBudget> cost = {},
                            std::optional<LowBudgetAlert> alert = {}) {
    // The context holds 200000 capacity with 40000 used, but the percentage is set separately. The
    // remaining text is therefore computed from the tokens (200000 - 40000 = 160000, shown as
    // "160k left"), while colour and percent text follow the given percentage.
    auto context = BudgetMetric<ContextBudget>::unavailable("no session");
    if (contextPct) {
        ContextBudget c(200000, 40000);
        c.percentageRemaining = *contextPct;
        context = BudgetMetric<ContextBudget>::known(c, 1.0, "log");
    }
    auto quota = BudgetMetric<AccountQuotaBudget>::unavailable("not exposed");
    if (quotaPct) quota = BudgetMetric<AccountQuotaBudget>::known(AccountQuotaBudget(*quotaPct), 1.0, "log");
    // A source of "session log" becomes the card's "Source: session log" line.
    return ProviderBudgetReport(type, std::nullopt, std::nullopt, context, quota, UsageMetrics{}, cost, alert,
                                Date::fromSecondsSince1970(0), "session log");
}

} // namespace

// An empty day still yields all six cards in fixed order, each with a dash for its value.
// Subtitles are filled even at zero.
TEST(BudgetPaneModel, TodayMetricCardsOfAnEmptyDayShowDashes) {
    const auto cards = todayMetricCards(UsageSummary{});
    ASSERT_EQ(cards.size(), 6u);
    const char* titles[] = {"Total Tokens", "Input Tokens", "Output Tokens", "Cached Tokens", "Reasoning Tokens",
                            "Estimated Cost"};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(cards[i].title, titles[i]);
        EXPECT_EQ(cards[i].value, "\u2014") << i;
    }
    EXPECT_EQ(cards[0].subtitle, "0 turn(s) recorded");
    EXPECT_EQ(cards[3].subtitle, "Read: 0 \u00b7 Write: 0");
    EXPECT_EQ(cards[5].subtitle, "API-equivalent rate card");
}

// Token counts are grouped by the locale, while the turn count is printed plain.
TEST(BudgetPaneModel, TodayMetricCardsFormatCountsAndMoney) {
    UsageSummary s;
    s.totalTokens = 1234567;
    s.inputTokens = 1;
    s.cachedTokens = 1200;
    s.turnCount = 12345;
    s.estimatedCostUSD = 0.0;
    auto cards = todayMetricCards(s);
    EXPECT_EQ(cards[0].value, "1,234,567");
    EXPECT_EQ(cards[0].subtitle, "12345 turn(s) recorded");  // turns are never grouped
    EXPECT_EQ(cards[1].value, "1");
    EXPECT_EQ(cards[3].value, "1,200");
    EXPECT_EQ(cards[3].subtitle, "Read: 1,200 \u00b7 Write: 0");
    EXPECT_EQ(cards[5].value, "$0.00 est.");  // zero is a cost, not a dash
    s.estimatedCostUSD = 3.456;
    // The cost 3.456 rounds to two places and gains the "est." suffix.
    EXPECT_EQ(todayMetricCards(s)[5].value, "$3.46 est.");
    EXPECT_EQ(todayMetricCards(s)[5].subtitle, "API-equivalent rate card");
    // What the estimate leaves out, under it.
    s.unpricedTokens = 12000;
    // Unpriced tokens leave the value unchanged and replace the rate-card subtitle.
    EXPECT_EQ(todayMetricCards(s)[5].value, "$3.46 est.");
    EXPECT_EQ(todayMetricCards(s)[5].subtitle, "12,000 tokens unpriced");
}

// Cards are sorted by display name, not by the order of insertion or the enum values.
TEST(BudgetPaneModel, CardsAreOrderedByDisplayName) {
    BudgetReportMap reports;
    for (AgentType t : {AgentType::opencode, AgentType::claude, AgentType::aider}) reports.emplace(t, report(t));
    const auto cards = budgetCards(reports, kUS);
    ASSERT_EQ(cards.size(), 3u);
    EXPECT_EQ(cards[0].displayName, "Aider");
    EXPECT_EQ(cards[1].displayName, "Claude Code");
    EXPECT_EQ(cards[2].displayName, "OpenCode");

    // The second half checks that every agent in kAllAgentTypes gets exactly one card, in plain
    // string order of the names.
    BudgetReportMap all;
    for (AgentType t : kAllAgentTypes) all.emplace(t, report(t));
    std::vector<std::string> names, expected;
    for (const auto& c : budgetCards(all, kUS)) names.push_back(c.displayName);
    for (AgentType t : kAllAgentTypes) expected.emplace_back(displayName(t));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected) << "every agent's card once, by name";
}

TEST(BudgetPaneModel, ThresholdsUseTheUnroundedPercentage) {
    struct Case {
        double context;
        double quota;
        const char* contextText;
        PaletteColor contextColor;
        const char* quotaText;
        PaletteColor quotaColor;
    } cases[] = {
        {20.0, 84.5, "20% available", PaletteColor::orange, "85% remaining", PaletteColor::green},
        {20.4, 12.0, "20% available", PaletteColor::accent, "12% remaining", PaletteColor::red},
        {20.5, 20.0, "21% available", PaletteColor::accent, "20% remaining", PaletteColor::red},
        {0.0, 100.0, "0% available", PaletteColor::orange, "100% remaining", PaletteColor::green},
    };
    for (const auto& c : cases) {
        const auto m = budgetCardModel(report(AgentType::codex, c.context, c.quota), kUS);
        EXPECT_EQ(m.context.percentText, c.contextText) << c.context;
        EXPECT_EQ(m.context.barColor, c.contextColor) << c.context;
        EXPECT_EQ(m.quota.percentText, c.quotaText) << c.quota;
        EXPECT_EQ(m.quota.barColor, c.quotaColor) << c.quota;
    }
}

// The default claude report has no cost and no alert, so costText and badge stay empty. A quota
// with no reset date and no plan reads "Active Rate Limit Window" and has no plan text.
TEST(BudgetPaneModel, CardTextsAndOptionalParts) {
    auto r = report(AgentType::claude);
    r.modelId = "claude-sonnet-4";
    auto m = budgetCardModel(r, kUS);
    EXPECT_EQ(m.modelId, "claude-sonnet-4");
    EXPECT_EQ(m.sourceText, "Source: session log");
    EXPECT_FALSE(m.costText);
    EXPECT_FALSE(m.badge);
    EXPECT_EQ(m.context.remainingText, "160k left");
    EXPECT_EQ(m.context.capacityText, "40k used of 200k capacity");
    EXPECT_EQ(m.quota.resetText, "Active Rate Limit Window");
    EXPECT_FALSE(m.quota.planText);

    // A cost flagged true reads as API-equivalent, and anything below a cent shows as "<$0.01
    // est.". A billable cost has no "est." suffix.
    m = budgetCardModel(report(AgentType::codex, 50, 60, CostBudget(0.004, true)), kUS);
    EXPECT_EQ(m.costText, "<$0.01 est.");
    EXPECT_EQ(m.costKindText, "API-Equivalent");
    m = budgetCardModel(report(AgentType::codex, 50, 60, CostBudget(1.5, false)), kUS);
    EXPECT_EQ(m.costText, "$1.50");
    EXPECT_EQ(m.costKindText, "Billable");

    auto withPlan = report(AgentType::codex);
    const Date resets = Date::fromSecondsSince1970(1700000000);
    withPlan.quota = BudgetMetric<AccountQuotaBudget>::known(
        AccountQuotaBudget(40, std::nullopt, std::nullopt, resets, std::string("team plus")), 1.0, "log");
    m = budgetCardModel(withPlan, kUS);
    EXPECT_EQ(m.quota.planText, "Team Plus");
    EXPECT_EQ(m.quota.resetText, "Resets: " + shortTimeOfDay(resets, kUS));
    EXPECT_EQ(shortTimeOfDay(resets, kUS).find("2023"), std::string::npos);

    // Each metric's availability is independent: dropping one half leaves the other available.
    m = budgetCardModel(report(AgentType::codex, std::nullopt, 70), kUS);
    EXPECT_FALSE(m.context.available);
    EXPECT_TRUE(m.quota.available);
    m = budgetCardModel(report(AgentType::codex, 70, std::nullopt), kUS);
    EXPECT_TRUE(m.context.available);
    EXPECT_FALSE(m.quota.available);
}

// Both warning and critical badges are orange, and only exhausted is red.
TEST(BudgetPaneModel, LowBudgetBadges) {
    struct Case {
        LowBudgetLevel level;
        const char* text;
        PaletteColor color;
    } cases[] = {{LowBudgetLevel::warning, "Low", PaletteColor::orange},
                 {LowBudgetLevel::critical, "Critically Low", PaletteColor::orange},
                 {LowBudgetLevel::exhausted, "Exhausted", PaletteColor::red}};
    for (const auto& c : cases) {
        LowBudgetAlert alert;
        alert.level = c.level;
        const auto m = budgetCardModel(report(AgentType::claude, 50, 60, std::nullopt, alert), kUS);
        ASSERT_TRUE(m.badge);
        EXPECT_EQ(m.badge->text, c.text);
        EXPECT_EQ(m.badge->color, c.color);
    }
}

// Each word gets its first letter uppercased and the rest lowercased, so "PRO" becomes "Pro". Runs
// of spaces are kept as they are, and an empty input yields an empty result.
TEST(BudgetPaneModel, CapitalizedWords) {
    EXPECT_EQ(capitalizedWords("team plus"), "Team Plus");
    EXPECT_EQ(capitalizedWords("PRO"), "Pro");
    EXPECT_EQ(capitalizedWords("  enterprise  max "), "  Enterprise  Max ");
    EXPECT_EQ(capitalizedWords(""), "");
}

// Keys that match no agent's raw value exactly, such as "gpt" and "Claude", produce no row. The
// remaining rows follow the map's key order.
TEST(BudgetPaneModel, ByAgentRowsSkipUnknownKeysAndKeepKeyOrder) {
    UsageSummary s;
    AgentUsageSummary codex;
    codex.totalTokens = 1234;
    codex.turnCount = 3;
    codex.estimatedCostUSD = 0.5;
    s.byAgent["gpt"] = codex;
    s.byAgent["codex"] = codex;
    AgentUsageSummary claude;
    claude.totalTokens = 0;
    s.byAgent["claude"] = claude;
    s.byAgent["Claude"] = claude;  // raw values are matched exactly
    const auto rows = agentUsageRows(s);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].displayName, "Claude Code");
    EXPECT_EQ(rows[0].tokensText, "0 tokens");
    // An agent without a cost has no cost text, and its zero tokens still read "0 tokens".
    EXPECT_FALSE(rows[0].costText);
    EXPECT_EQ(rows[1].displayName, "Codex CLI");
    EXPECT_EQ(rows[1].turnsText, "3 turn(s)");
    EXPECT_EQ(rows[1].tokensText, "1,234 tokens");
    EXPECT_EQ(rows[1].costText, "$0.50 est.");
    s.byAgent["codex"].unpricedTokens = 99;
    EXPECT_EQ(agentUsageRows(s)[1].costText, "$0.50 est., 99 tokens unpriced");
}

// Empty inputs give no cards and no agent rows, show the no-sessions text, and still produce six
// metric cards.
TEST(BudgetPaneModel, PaneModelSectionsAndSessions) {
    BudgetPaneInputs in;
    auto empty = budgetPaneModel(in, kUS);
    EXPECT_TRUE(empty.cards.empty());
    EXPECT_TRUE(empty.agents.empty());
    EXPECT_TRUE(empty.showsNoSessionsText);
    EXPECT_EQ(empty.metrics.size(), 6u);

    SessionUsageRecord a;
    a.id = "ses_0123456789abcdef";
    a.agentType = AgentType::opencode;
    a.modelId = "gpt-5";
    a.lastActiveAt = Date::fromSecondsSince1970(1700000000);
    a.totalTokens = 98765;
    a.estimatedCostUSD = 0.126;
    SessionUsageRecord b;
    b.id = "b";
    b.agentType = AgentType::codex;
    in.recentSessions = {a, b};
    const auto m = budgetPaneModel(in, kUS);
    EXPECT_FALSE(m.showsNoSessionsText);
    ASSERT_EQ(m.sessions.size(), 2u);
    EXPECT_EQ(m.sessions[0].id, "ses_0123456789abcdef");
    EXPECT_EQ(m.sessions[0].tokensText, "98,765 tokens");
    // A session cost of 0.126 rounds to "$0.13" with no "est." suffix, unlike the cards.
    EXPECT_EQ(m.sessions[0].costText, "$0.13");
    EXPECT_EQ(m.sessions[0].lastActiveText, "Last active: " + shortTimeOfDay(a.lastActiveAt, kUS));
    EXPECT_EQ(m.sessions[1].id, "b");
    // A session with no cost or model leaves both optional texts empty.
    EXPECT_FALSE(m.sessions[1].costText);
    EXPECT_FALSE(m.sessions[1].modelId);
}
