/*
 * Tests the budget model and the low-budget alert. Budget values clamp at construction, and
 * BudgetMetric wraps a value as known or unavailable. LowBudgetThreshold grades remaining
 * percentages. The formatters produce compact texts that ignore the locale. ProviderBudgetReport
 * combines metrics, usage, cost and alert into an id, two summary lines and JSON. The JSON tests
 * check that writing round-trips and that reading keeps stored values without clamping or grading
 * them again.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

#include "Usage/BudgetModel.h"
#include "Usage/LowBudgetAlert.h"

using namespace quorvel;

namespace {

// Each clamp test expects a NaN input to become 0.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The separator the summary lines put between their parts.
const std::string kDot = " \xC2\xB7 ";

using ContextMetric = BudgetMetric<ContextBudget>;
using QuotaMetric = BudgetMetric<AccountQuotaBudget>;

// Known metrics get confidence 1.0 and source "test", which the JSON tests later expect back.
ContextMetric knownContext(int64_t window, int64_t consumed) {
    return ContextMetric::known(ContextBudget(window, consumed), 1.0, "test");
}
QuotaMetric knownQuota(double percent) { return QuotaMetric::known(AccountQuotaBudget(percent), 1.0, "test"); }

// Model id, timestamp and reader name are fixed. Passing no alert lets the report grade itself
// from its metrics, which the grading test relies on.
ProviderBudgetReport report(ContextMetric context, QuotaMetric quota, std::optional<CostBudget> cost = std::nullopt,
                            UsageMetrics usage = {}, std::optional<LowBudgetAlert> alert = std::nullopt,
                            std::optional<std::string> sessionId = std::nullopt,
                            AgentType agent = AgentType::claude) {
    return ProviderBudgetReport(agent, sessionId, "claude-sonnet-4", std::move(context), std::move(quota), usage, cost,
                                alert, Date::fromSecondsSince1970(1'800'000'000.5), "test-reader");
}

} // namespace

TEST(ContextBudget, DerivesRemainingAndPercentages) {
    struct Case { int64_t window, consumed, wantWindow, wantConsumed, wantRemaining; double wantRemPct, wantUsedPct; };
    // Inputs are normalised: a window below 1 becomes 1 and negative consumption becomes 0.
    // Consumption above the window is kept, but remaining floors at 0 and used caps at 100%. For
    // example, a window of 200,000 with 50,000 consumed leaves 150,000, 75% remaining and 25%
    // used. The int64 extremes check the same rules at the ends of the range.
    const Case cases[] = {
        {200'000, 50'000, 200'000, 50'000, 150'000, 75.0, 25.0},
        {0, 500, 1, 500, 0, 0.0, 100.0},
        {-7, 0, 1, 0, 1, 100.0, 0.0},
        {1000, -3, 1000, 0, 1000, 100.0, 0.0},
        {100, 250, 100, 250, 0, 0.0, 100.0},
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(),
         std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), 0, 0.0, 100.0},
        {1000, std::numeric_limits<int64_t>::min(), 1000, 0, 1000, 100.0, 0.0},
    };
    for (const auto& c : cases) {
        ContextBudget b(c.window, c.consumed);
        EXPECT_EQ(b.contextWindow, c.wantWindow) << c.window << "/" << c.consumed;
        EXPECT_EQ(b.tokensConsumed, c.wantConsumed) << c.window << "/" << c.consumed;
        EXPECT_EQ(b.tokensRemaining, c.wantRemaining) << c.window << "/" << c.consumed;
        EXPECT_DOUBLE_EQ(b.percentageRemaining, c.wantRemPct) << c.window << "/" << c.consumed;
        EXPECT_DOUBLE_EQ(b.percentageUsed, c.wantUsedPct) << c.window << "/" << c.consumed;
    }
    // isLow starts at 80% used: 80 of 100 is low, 79 is not.
    EXPECT_TRUE(ContextBudget(100, 80).isLow());
    EXPECT_FALSE(ContextBudget(100, 79).isLow());
}

TEST(BudgetValues, QuotaAndCostAreClampedAtConstruction) {
    // Quota remaining is clamped into 0..100, and NaN becomes 0.
    EXPECT_EQ(AccountQuotaBudget(-5).percentageRemaining, 0.0);
    EXPECT_EQ(AccountQuotaBudget(150).percentageRemaining, 100.0);
    EXPECT_EQ(AccountQuotaBudget(kNaN).percentageRemaining, 0.0);
    AccountQuotaBudget q(42.5, 130.0, 300, Date::fromSecondsSince1970(5), "pro");
    EXPECT_EQ(q.usedPercent, 130.0);  // kept unclamped
    EXPECT_EQ(q.windowMinutes, 300);
    // Cost below 0 or NaN becomes 0; there is no upper cap.
    EXPECT_EQ(CostBudget(-1.0, true).amountUSD, 0.0);
    EXPECT_EQ(CostBudget(kNaN, false).amountUSD, 0.0);
    EXPECT_EQ(CostBudget(1'000'000.0, false).amountUSD, 1'000'000.0);
}

TEST(BudgetMetric, ViewsOfBothCases) {
    auto known = knownQuota(30);
    EXPECT_TRUE(known.isAvailable());
    EXPECT_EQ(known.confidence(), 1.0);
    EXPECT_EQ(known.source(), "test");
    EXPECT_EQ(known.unavailableReason(), std::nullopt);
    // An unavailable metric has no value, zero confidence and no source. Equality compares the
    // reason, and for known metrics the confidence as well.
    auto missing = QuotaMetric::unavailable("No rate limits yet");
    EXPECT_FALSE(missing.isAvailable());
    EXPECT_FALSE(missing.value().has_value());
    EXPECT_EQ(missing.confidence(), 0.0);
    EXPECT_EQ(missing.source(), std::nullopt);
    EXPECT_EQ(missing.unavailableReason(), "No rate limits yet");
    EXPECT_EQ(missing, QuotaMetric::unavailable("No rate limits yet"));
    EXPECT_NE(missing, QuotaMetric::unavailable("other"));
    EXPECT_NE(known, QuotaMetric::known(AccountQuotaBudget(30), 0.5, "test"));
}

TEST(LowBudgetThreshold, GradesAtTwentyTenAndFive) {
    struct Case {
        std::optional<double> context, quota;
        std::optional<LowBudgetLevel> level;
        LowBudgetMetricType metric;
        const char* message;
    };
    using L = LowBudgetLevel;
    using M = LowBudgetMetricType;
    // Thresholds are inclusive: 20% or less is a warning, 10% or less is critical and 5% or less
    // is exhausted, so 20.01 gives no alert. Messages round to a whole percent (7.5 shows 8, 19.5
    // shows 20). When both metrics are given, the rows pick the one with less remaining: 9 against
    // 8 reports quota. NaN and absent values give no alert.
    const Case cases[] = {
        {20.0, std::nullopt, L::warning, M::context, "Context window is low (20% remaining)"},
        {10.0, std::nullopt, L::critical, M::context, "Context window is critically low (10% remaining)"},
        {5.0, std::nullopt, L::exhausted, M::context, "Context window is exhausted (5% remaining)"},
        {20.01, std::nullopt, std::nullopt, M::context, ""},
        {std::nullopt, 0.0, L::exhausted, M::quota, "Account quota is exhausted (0% remaining)"},
        {19.5, std::nullopt, L::warning, M::context, "Context window is low (20% remaining)"},
        {7.5, std::nullopt, L::critical, M::context, "Context window is critically low (8% remaining)"},
        {3.0, 15.0, L::exhausted, M::context, "Context window is exhausted (3% remaining)"},
        {9.0, 8.0, L::critical, M::quota, "Account quota is critically low (8% remaining)"},
        {50.0, 12.0, L::warning, M::quota, "Account quota is low (12% remaining)"},
        {kNaN, std::nullopt, std::nullopt, M::context, ""},
        {kNaN, kNaN, std::nullopt, M::context, ""},
        {std::nullopt, std::nullopt, std::nullopt, M::context, ""},
    };
    for (const auto& c : cases) {
        auto alert = LowBudgetThreshold::evaluate(c.context, c.quota);
        // -1 marks an absent value, and only in the failure label.
        std::string label = std::to_string(c.context.value_or(-1)) + "/" + std::to_string(c.quota.value_or(-1));
        // ASSERT ends the case on a presence mismatch, so *c.level is never read from an empty
        // optional.
        ASSERT_EQ(alert.has_value(), c.level.has_value()) << label;
        if (!alert) continue;
        EXPECT_EQ(alert->level, *c.level) << label;
        EXPECT_EQ(alert->metricType, c.metric) << label;
        EXPECT_EQ(alert->message, c.message) << label;
    }
    // The message rounds, but the alert keeps the exact percentage.
    EXPECT_EQ(LowBudgetThreshold::evaluate(19.5, std::nullopt)->percentageRemaining, 19.5);
    EXPECT_LT(LowBudgetLevel::warning, LowBudgetLevel::critical);
    EXPECT_LT(LowBudgetLevel::critical, LowBudgetLevel::exhausted);
    EXPECT_EQ(displayLabel(LowBudgetLevel::critical), "Critically Low");
}

TEST(BudgetTexts, FormatTokenCompact) {
    struct Case { int64_t count; const char* text; };
    // Counts below 1000 print as they are; thousands round to a whole k (1,499 gives 1k, 1,500
    // gives 2k) and stay in k up to 999,999 ("1000k"). From one million on, M shows one decimal,
    // dropped only for 1M and 2M here, while 1,960,000 gives "2.0M". Negative counts print
    // plainly.
    const Case cases[] = {
        {950, "950"},           {1'000, "1k"},          {1'499, "1k"},          {1'500, "2k"},
        {12'345, "12k"},        {128'000, "128k"},      {999'500, "1000k"},     {999'999, "1000k"},
        {1'000'000, "1M"},      {1'500'000, "1.5M"},    {1'234'567, "1.2M"},    {2'000'000, "2M"},
        {1'250'000, "1.2M"},    {1'350'000, "1.4M"},    {1'960'000, "2.0M"},    {0, "0"},
        {-5, "-5"},             {-5'000, "-5000"},      {std::numeric_limits<int64_t>::max(), "9223372036854.8M"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatTokenCompact(c.count), c.text) << c.count;
}

TEST(BudgetTexts, NumbersIgnoreTheProcessLocale) {
    // A locale with a decimal comma must not leak into the texts.
    const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
    EXPECT_EQ(formatTokenCompact(1'500'000), "1.5M");
    EXPECT_EQ(CostBudget(1.5, false).formattedCost(), "$1.50");
    if (set) std::setlocale(LC_ALL, "C");
}

TEST(BudgetTexts, FormattedCostAndQuota) {
    struct Case { double amount; bool estimated; const char* text; };
    // Amounts above 0 but under one cent show "<$0.01", zero and negatives show "$0.00", and
    // estimates append " est.".
    const Case cases[] = {
        {0.004, true, "<$0.01 est."}, {0.004, false, "<$0.01"}, {0.0, false, "$0.00"},
        {0.0, true, "$0.00 est."},    {0.005, false, "$0.01"},  {1.234, true, "$1.23 est."},
        {1234.5678, false, "$1234.57"}, {-3.0, false, "$0.00"},  {0.0049999, false, "<$0.01"},
        // Exact binary ties round as printf's "%.2f" does (to even).
        {0.125, false, "$0.12"},      {0.375, false, "$0.38"},  {2.675, false, "$2.67"},
    };
    for (const auto& c : cases) EXPECT_EQ(CostBudget(c.amount, c.estimated).formattedCost(), c.text) << c.amount;
    // The quota text rounds to a whole percent: 7.5 gives 8 and 20.4 gives 20.
    EXPECT_EQ(AccountQuotaBudget(15).formattedQuotaRemaining(), "15% quota left");
    EXPECT_EQ(AccountQuotaBudget(7.5).formattedQuotaRemaining(), "8% quota left");
    EXPECT_EQ(AccountQuotaBudget(20.4).formattedQuotaRemaining(), "20% quota left");
    ContextBudget c(200'000, 198'000);
    EXPECT_EQ(c.formattedTokensRemaining(), "2k");
    EXPECT_EQ(c.formattedTokensConsumed(), "198k");
    EXPECT_EQ(c.formattedContextWindow(), "200k");
}

TEST(ProviderBudgetReport, GradesItselfUnlessGivenAnAlert) {
    // Context at 97 of 100 used leaves 3%, which is exhausted and outranks the quota warning at
    // 15%.
    auto graded = report(knownContext(100, 97), knownQuota(15));
    ASSERT_TRUE(graded.lowBudgetAlert);
    EXPECT_EQ(graded.lowBudgetAlert->metricType, LowBudgetMetricType::context);
    EXPECT_EQ(graded.lowBudgetAlert->level, LowBudgetLevel::exhausted);

    LowBudgetAlert given{LowBudgetLevel::critical, LowBudgetMetricType::quota, 9.0, "given"};
    // A given alert is kept as it is, even though these metrics (99% context left, 90% quota left)
    // would grade none.
    EXPECT_EQ(report(knownContext(100, 1), knownQuota(90), std::nullopt, {}, given).lowBudgetAlert, given);
    EXPECT_FALSE(report(ContextMetric::unavailable("x"), QuotaMetric::unavailable("y")).lowBudgetAlert);
}

TEST(ProviderBudgetReport, Ids) {
    auto none = ContextMetric::unavailable("x");
    auto noQuota = QuotaMetric::unavailable("y");
    // The id is the agent's raw value, "_", then the session id, or "global" when there is none;
    // an empty id leaves a trailing underscore.
    EXPECT_EQ(report(none, noQuota).id(), "claude_global");
    EXPECT_EQ(report(none, noQuota, std::nullopt, {}, std::nullopt, "abc", AgentType::codex).id(), "codex_abc");
    EXPECT_EQ(report(none, noQuota, std::nullopt, {}, std::nullopt, "", AgentType::codex).id(), "codex_");
}

TEST(ProviderBudgetReport, SummaryLines) {
    auto noContext = ContextMetric::unavailable("No context");
    auto noQuota = QuotaMetric::unavailable("No quota");
    UsageMetrics tokens;
    tokens.inputTokens = 1'200;
    tokens.outputTokens = 300;
    tokens.cachedTokens = 1'000'000;  // never counted
    UsageMetrics zeroTotal = tokens;
    // A stored total of 0 overrides the sum of input and output tokens.
    zeroTotal.totalTokens = 0;
    LowBudgetAlert contextExhausted{LowBudgetLevel::exhausted, LowBudgetMetricType::context, 2, "x"};

    struct Case { const char* name; ProviderBudgetReport r; std::string busy; std::string idle; };
    // The busy line leads with the quota when the quota is low (20% or under), followed by a
    // severity label. Otherwise it leads with the context left and its percent, or with token
    // totals (1,200 + 300 gives "2k tokens"). A quota that is not low follows as "Quota n% left",
    // and any cost comes last. With nothing known, the line reads "Budget telemetry unavailable".
    const Case cases[] = {
        {"quota 20 with a context alert", report(knownContext(100, 98), knownQuota(20.0), std::nullopt, {}, contextExhausted),
         "20% quota left" + kDot + "Exhausted", "Last session: 2 context left"},
        {"quota low, graded itself", report(noContext, knownQuota(8), CostBudget(0.004, true)),
         "8% quota left" + kDot + "Critically Low" + kDot + "<$0.01 est.", "Idle" + kDot + "Ready for sessions"},
        {"quota low, no alert given or graded", [&] {
             // The alert is dropped after construction, yet the line still grades the low quota
             // itself and says "Low".
             auto r = report(noContext, knownQuota(19));
             r.lowBudgetAlert.reset();
             return r;
         }(),
         "19% quota left" + kDot + "Low", "Idle" + kDot + "Ready for sessions"},
        {"quota 20.4 is not low", report(knownContext(200'000, 50'000), knownQuota(20.4)),
         "150k context left" + kDot + "75% remaining" + kDot + "Quota 20% left", "Last session: 150k context left"},
        {"context only", report(knownContext(200'000, 198'000), noQuota),
         "2k context left" + kDot + "1% remaining", "Last session: 2k context left"},
        {"context and cost", report(knownContext(200'000, 198'000), noQuota, CostBudget(1.234, true)),
         "2k context left" + kDot + "1% remaining" + kDot + "$1.23 est.",
         "Last session: 2k context left" + kDot + "$1.23 est."},
        {"tokens without context", report(noContext, knownQuota(64.5), CostBudget(0, false), tokens),
         "2k tokens" + kDot + "Quota 65% left" + kDot + "$0.00", "Last session: 2k tokens" + kDot + "$0.00"},
        {"a stored total of 0 wins", report(noContext, noQuota, std::nullopt, zeroTotal),
         "Budget telemetry unavailable", "Idle" + kDot + "Ready for sessions"},
        {"nothing known", report(noContext, noQuota), "Budget telemetry unavailable",
         "Idle" + kDot + "Ready for sessions"},
        {"only a cost", report(noContext, noQuota, CostBudget(2, false)), "$2.00", "Idle" + kDot + "Ready for sessions"},
    };
    // The idle line needs the context left or a token total to report a last session, adding any
    // cost after it. A cost or quota alone falls back to "Idle · Ready for sessions".
    for (const auto& c : cases) {
        EXPECT_EQ(c.r.actionableSummaryLine(), c.busy) << c.name;
        EXPECT_EQ(c.r.idleSummaryLine(), c.idle) << c.name;
    }
}

TEST(BudgetJson, ReportRoundTripsAndReadsStoredValuesUnchanged) {
    UsageMetrics usage;
    usage.inputTokens = 10;
    usage.totalTokens = 12;
    usage.recordedAt = Date::fromSecondsSince1970(1'700'000'000.25);
    // A codex report with every part filled in: the quota carries used percent, window, reset time
    // and plan, with confidence 0.8 from "rollout".
    auto r = report(knownContext(1000, 950),
                    QuotaMetric::known(AccountQuotaBudget(40, 60.5, 300, Date::fromSecondsSince1970(1'800'000'100.5), "plus"),
                                       0.8, "rollout"),
                    CostBudget(0.25, true), usage, std::nullopt, "s-1", AgentType::codex);
    for (auto encoding : {DateEncoding::secondsSince2001, DateEncoding::iso8601}) {
        Json j = r.toJson(encoding);
        auto back = ProviderBudgetReport::fromJson(j, encoding);
        // Full equality is only required with seconds since 2001; with ISO 8601 the test requires
        // only that decoding and encoding again reproduce the same JSON.
        if (encoding == DateEncoding::secondsSince2001) {
            EXPECT_EQ(back, r);
        }
        EXPECT_EQ(back.toJson(encoding), j);
    }
    Json j = r.toJson();
    // The default encoding stores the Unix time minus kReferenceDateOffset.
    EXPECT_EQ(j["lastUpdated"], 1'800'000'000.5 - Date::kReferenceDateOffset);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // Keys come out in this fixed order; the alert key is there because the report graded its 5%
    // context as exhausted.
    EXPECT_EQ(keys, (std::vector<std::string>{"agentType", "sessionId", "modelId", "context", "quota", "sessionUsage",
                                              "cost", "lowBudgetAlert", "lastUpdated", "source"}));
    // A known metric writes its type tag, a value holding all five context fields, then confidence
    // and source, with whole doubles printed as "5.0".
    EXPECT_EQ(dumpJson(j["context"]), R"({"type":"known","value":{"contextWindow":1000,"tokensConsumed":950,"tokensRemaining":50,"percentageRemaining":5.0,"percentageUsed":95.0},"confidence":1.0,"source":"test"})");

    // Reading neither grades nor clamps: a stored inconsistent context, an
    // absent alert and a negative cost stay as they are.
    j["context"]["value"]["tokensRemaining"] = 5000;
    j.erase("lowBudgetAlert");
    j["cost"]["amountUSD"] = -2.0;
    // Decoding without an encoding reads what toJson() writes by default.
    auto raw = ProviderBudgetReport::fromJson(j);
    // 5000 remaining exceeds the window of 1000, yet it is kept as stored.
    EXPECT_EQ(raw.context.value()->tokensRemaining, 5000);
    EXPECT_FALSE(raw.lowBudgetAlert);
    EXPECT_EQ(raw.cost->amountUSD, -2.0);
}

TEST(BudgetJson, MetricReadingRules) {
    auto known = ContextMetric::fromJson(Json::parse(
        R"({"type":"known","value":{"contextWindow":10,"tokensConsumed":2,"tokensRemaining":8,"percentageRemaining":80,"percentageUsed":20}})"));
    // Missing confidence reads as 1.0 and missing source as "unknown".
    EXPECT_EQ(known.confidence(), 1.0);
    EXPECT_EQ(known.source(), "unknown");
    auto badExtras = ContextMetric::fromJson(Json::parse(
        R"({"type":"known","confidence":"high","source":7,"value":{"contextWindow":10,"tokensConsumed":2,"tokensRemaining":8,"percentageRemaining":80,"percentageUsed":20}})"));
    // Extras of the wrong type fall back the same way instead of failing the read.
    EXPECT_EQ(badExtras.confidence(), 1.0);
    EXPECT_EQ(badExtras.source(), "unknown");
    auto stale = ContextMetric::fromJson(Json::parse(R"({"type":"stale"})"));
    // An unrecognised type such as "stale" reads as unavailable, with the reason "Unavailable".
    EXPECT_EQ(stale.unavailableReason(), "Unavailable");
    EXPECT_EQ(QuotaMetric::fromJson(Json::parse(R"({"type":"unavailable","reason":"none yet"})")).unavailableReason(),
              "none yet");

    // Reading does fail for: known without a value, a missing or non-string type, a value with
    // missing fields, or a field of the wrong type.
    const char* failing[] = {
        R"({"type":"known"})",
        R"({"reason":"x"})",
        R"({"type":3})",
        R"({"type":"known","value":{"contextWindow":10}})",
        R"({"type":"known","value":{"contextWindow":"10","tokensConsumed":2,"tokensRemaining":8,"percentageRemaining":80,"percentageUsed":20}})",
    };
    for (const char* text : failing)
        EXPECT_THROW(ContextMetric::fromJson(Json::parse(text)), JsonDecodeError) << text;

    // "Warning" is not an accepted level value, so the whole alert fails to read.
    EXPECT_THROW(LowBudgetAlert::fromJson(Json::parse(
                     R"({"level":"Warning","metricType":"quota","percentageRemaining":1,"message":"m"})")),
                 JsonDecodeError);
    LowBudgetAlert alert{LowBudgetLevel::critical, LowBudgetMetricType::quota, 9.5, "m"};
    // An alert written with toJson reads back equal.
    EXPECT_EQ(LowBudgetAlert::fromJson(alert.toJson()), alert);
}
