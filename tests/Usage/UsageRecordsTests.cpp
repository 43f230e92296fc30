/*
 * Checks the usage value types. A UsageEvent derives and keeps its token total, its context
 * utilization and its deduplication key. A SessionUsageRecord folds events in any order, with sums
 * that saturate. Events, records and summaries round-trip through JSON, and malformed JSON is
 * refused. A hook event is converted into a usage event. A local `event` helper fixes the session
 * and time and fills the id and source, so each table-driven case names only the fields it tests.
 */
#include <gtest/gtest.h>
#include <regex>

#include <limits>

#include "Foundation/Numbers.h"
#include "Hooks/HookEvent.h"
#include "Usage/UsageMetricsProvider.h"
#include "Usage/UsageRecords.h"

using namespace quorvel;

namespace {

// Largest int64: sums that would pass it are expected to stop there instead of wrapping.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Builds an event for `session` at `seconds` since 1970. The session and time always overwrite
// `f`. An empty id becomes "E-<session>-<seconds>" and an empty source becomes "relay-hook".
UsageEvent event(const std::string& session, double seconds, UsageEvent::Fields f = {}) {
    if (f.id.empty()) f.id = "E-" + session + "-" + formatPlainDecimal(seconds);
    f.sessionId = session;
    f.timestamp = Date::fromSecondsSince1970(seconds);
    if (f.source.empty()) f.source = "relay-hook";
    return UsageEvent(std::move(f));
}

} // namespace

// Each row gives the five token inputs, then the total the event should store and what
// effectiveTotalTokens() should return. Worked: 100 input + 20 output + 5 reasoning = 125, with
// the 500 cached tokens left out. Rows whose derived sum is 0 (all cached, or 10 and -10) store no
// total. A total passed in, even 0 or -3, is kept unchanged. The last row is kMax + kMax + 1, held
// at kMax.
TEST(UsageEvent, ConstructionDerivesTheTotalOnlyWhenAbsent) {
    struct Case {
        std::optional<int64_t> input, output, cached, reasoning, total;
        std::optional<int64_t> storedTotal, effective;
    };
    const Case cases[] = {
        {100, 20, 500, 5, std::nullopt, 125, 125},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {0, 0, 900, 0, std::nullopt, std::nullopt, std::nullopt},   // cached tokens never count
        {10, -10, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {100, 20, std::nullopt, std::nullopt, 0, 0, 0},             // a given 0 is kept
        {100, 20, std::nullopt, std::nullopt, -3, -3, -3},          // so is a negative total
        {kMax, kMax, std::nullopt, 1, std::nullopt, kMax, kMax},    // the sum saturates
    };
    for (const auto& c : cases) {
        UsageEvent e = event("s", 1,
                             {.tokens = {.inputTokens = c.input,
                                         .outputTokens = c.output,
                                         .cachedTokens = c.cached,
                                         .reasoningTokens = c.reasoning,
                                         .totalTokens = c.total}});
        EXPECT_EQ(e.totalTokens, c.storedTotal);
        EXPECT_EQ(e.effectiveTotalTokens(), c.effective);
        // Cached tokens are stored as given, whether or not a total was derived.
        EXPECT_EQ(e.cachedTokens, c.cached);
    }
}

// Rows are total, window and the expected total/window. 50000/200000 gives 0.25, while
// 300000/200000 = 1.5 is held at 1.0. A window of 0, or a missing total or window, yields no
// value.
TEST(UsageEvent, ContextUtilization) {
    struct Case {
        std::optional<int64_t> total, window;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {0, 1000, 0.0},
        {300000, 200000, 1.0},
        {50000, 200000, 0.25},
        {-100, 1000, -0.1},   // no lower bound
        {500, 0, std::nullopt},
        {500, std::nullopt, std::nullopt},
        {std::nullopt, 1000, std::nullopt},
    };
    for (const auto& c : cases) {
        UsageEvent e = event("s", 1, {.tokens = {.totalTokens = c.total, .contextWindow = c.window}});
        EXPECT_EQ(e.contextUtilization(), c.expected);
    }
}

// With a non-empty turn the key is agent_session_turn, so time and tokens no longer matter.
// Without one it is agent_session_seconds_total. The seconds since 1970 are printed in plain
// decimal with at least one fractional digit, so 100 becomes "100.0" and 1e21 is written out in
// full. The total is the stored one, or 0. Session and turn go in unchanged, blanks included.
TEST(UsageEvent, DeduplicationKey) {
    struct Case {
        AgentType agent;
        std::string session;
        std::optional<std::string> turn;
        double seconds;
        std::optional<int64_t> input, total;
        std::string key;
    };
    const Case cases[] = {
        {AgentType::codex, "s-1", "t-7", 5, 10, std::nullopt, "codex_s-1_t-7"},
        {AgentType::codex, "s-1", "t-7", 99999.5, 7, 3, "codex_s-1_t-7"},   // same turn, same key
        {AgentType::claude, "abc", std::nullopt, 12.25, std::nullopt, std::nullopt, "claude_abc_12.25_0"},
        {AgentType::claude, "abc", "", 100, std::nullopt, 42, "claude_abc_100.0_42"},   // empty turn = absent
        // The stored total, not the effective one (derived at construction here).
        {AgentType::gemini, "g", std::nullopt, 1765700000.123, 5, std::nullopt, "gemini_g_1765700000.123_5"},
        {AgentType::opencode, " S ", " T ", 0, std::nullopt, std::nullopt, "opencode_ S _ T "},
        {AgentType::custom, "x", std::nullopt, 1e21, std::nullopt, -1, "custom_x_1000000000000000000000.0_-1"},
        {AgentType::aider, "x", std::nullopt, 0.1, std::nullopt, std::nullopt, "aider_x_0.1_0"},
    };
    for (const auto& c : cases) {
        UsageEvent e =
            event(c.session, c.seconds,
                  {.agentType = c.agent, .turnId = c.turn, .tokens = {.inputTokens = c.input, .totalTokens = c.total}});
        EXPECT_EQ(e.deduplicationKey(), c.key);
    }
}

// The first event opens the record with its session id, agent and start time, and a derived total
// of 100 + 20 + 5 = 125. With no cost given, the cost stays unknown rather than 0.
TEST(SessionUsageRecord, FoldsEventsInOrder) {
    std::optional<SessionUsageRecord> r;
    r = foldUsageEvent(r, event("s", 1000,
                                {.agentType = AgentType::claude,
                                 .tokens = {.inputTokens = 100,
                                            .outputTokens = 20,
                                            .cachedTokens = 500,
                                            .cacheWriteTokens = 7,
                                            .reasoningTokens = 5}}));
    EXPECT_EQ(r->id, "s");
    EXPECT_EQ(r->agentType, AgentType::claude);
    EXPECT_EQ(r->modelId, std::nullopt);
    EXPECT_EQ(r->startedAt, Date::fromSecondsSince1970(1000));
    EXPECT_EQ(r->totalTokens, 125);
    EXPECT_EQ(r->cachedTokens, 500);
    EXPECT_EQ(r->cacheWriteTokens, 7);
    EXPECT_EQ(r->estimatedCostUSD, std::nullopt);

    // A later event: other agent and model never change the record's; cost 0 makes it known.
    r = foldUsageEvent(r, event("s", 1060.5,
                                {.agentType = AgentType::codex,
                                 .modelId = "gpt-4o",
                                 .tokens = {.totalTokens = 40, .contextWindow = 128000},
                                 .costEstimateUSD = 0.0,
                                 .quotaRemainingPercent = 55.5}));
    EXPECT_EQ(r->agentType, AgentType::claude);
    EXPECT_EQ(r->modelId, std::nullopt);
    EXPECT_EQ(r->lastActiveAt, Date::fromSecondsSince1970(1060.5));
    // 1060.5 - 1000: the span from the start to the latest activity.
    EXPECT_EQ(r->durationSeconds, 60.5);
    EXPECT_EQ(r->totalTokens, 165);
    EXPECT_EQ(r->estimatedCostUSD, 0.0);
    EXPECT_EQ(r->contextWindow, 128000);
    EXPECT_EQ(r->quotaRemainingPercent, 55.5);

    // An older event: dates stay, tokens and cost still add, absent window and quota leave them.
    r = foldUsageEvent(r, event("s", 10, {.tokens = {.inputTokens = 1}, .costEstimateUSD = 0.25}));
    // The start stays at 1000 although this event is at 10 s. Its derived total of 1 makes 165 + 1
    // = 166, and its 0.25 added to the known 0 gives 0.25.
    EXPECT_EQ(r->startedAt, Date::fromSecondsSince1970(1000));
    EXPECT_EQ(r->lastActiveAt, Date::fromSecondsSince1970(1060.5));
    EXPECT_EQ(r->durationSeconds, 60.5);
    EXPECT_EQ(r->totalTokens, 166);
    EXPECT_EQ(r->inputTokens, 101);
    EXPECT_EQ(r->estimatedCostUSD, 0.25);
    EXPECT_EQ(r->contextWindow, 128000);
    EXPECT_EQ(r->quotaRemainingPercent, 55.5);

    // An event without any tokens adds nothing to the total but its cached count.
    r = foldUsageEvent(r, event("s", 1100, {.tokens = {.cachedTokens = 9}}));
    // With only cached tokens no total is derived, so 166 stays while the cached count becomes 500
    // + 9 = 509.
    EXPECT_EQ(r->totalTokens, 166);
    EXPECT_EQ(r->cachedTokens, 509);
}

// (kMax - 1) + kMax stops at kMax for the total, and kMax + kMax stops at kMax for input. Adding
// int64's minimum to kMax then gives exactly -1. The model named by the first event stays,
// although a later event names another.
TEST(SessionUsageRecord, FirstEventSetsModelAndSumsSaturate) {
    SessionUsageRecord r = foldUsageEvent(
        std::nullopt, event("s", 5, {.modelId = "m", .tokens = {.inputTokens = kMax, .totalTokens = kMax - 1}}));
    r.fold(event("s", 6, {.modelId = "other", .tokens = {.inputTokens = kMax, .totalTokens = kMax}}));
    EXPECT_EQ(r.modelId, "m");
    EXPECT_EQ(r.totalTokens, kMax);
    EXPECT_EQ(r.inputTokens, kMax);
    r.fold(event("s", 7, {.tokens = {.totalTokens = std::numeric_limits<int64_t>::min()}}));
    EXPECT_EQ(r.totalTokens, -1);
}

// The default form writes seconds since 2001, so the bare event at 978307200.5 s since 1970
// appears as 0.5. It omits every absent optional and writes agent "custom" when none was set. The
// ISO form keeps whole seconds only, so the .25 of the full event is lost there. That is why the
// ISO round trip is compared as JSON rather than as events.
TEST(UsageRecordsJson, RoundTripsInBothDateEncodings) {
    UsageEvent full = event("sess", 1765700000.25,
                            {.id = "ID-1",
                             .agentType = AgentType::opencode,
                             .turnId = "t",
                             .modelId = "Model X",
                             .tokens = {.inputTokens = 1,
                                        .outputTokens = 2,
                                        .cachedTokens = 3,
                                        .cacheWriteTokens = 4,
                                        .reasoningTokens = 5,
                                        .totalTokens = 6,
                                        .contextWindow = 7},
                             .costEstimateUSD = 0.125,
                             .quotaRemainingPercent = 12.5,
                             .source = "opencode-db"});
    UsageEvent bare = event("sess", 978307200.5);
    SessionUsageRecord record = foldUsageEvent(std::nullopt, full);
    record.fold(bare);
    for (DateEncoding enc : {DateEncoding::secondsSince2001, DateEncoding::iso8601}) {
        EXPECT_EQ(UsageEvent::fromJson(full.toJson(enc), enc).toJson(enc), full.toJson(enc));
        EXPECT_EQ(UsageEvent::fromJson(bare.toJson(enc), enc).toJson(enc), bare.toJson(enc));
    }
    // The file form keeps dates exactly.
    EXPECT_EQ(UsageEvent::fromJson(full.toJson()), full);
    EXPECT_EQ(SessionUsageRecord::fromJson(record.toJson()), record);

    Json j = bare.toJson();
    EXPECT_EQ(dumpJson(j), R"({"id":"E-sess-978307200.5","agentType":"custom","sessionId":"sess",)"
                           R"("timestamp":0.5,"source":"relay-hook"})");
    EXPECT_EQ(full.toJson(DateEncoding::iso8601)["timestamp"], "2025-12-14T08:13:20Z");

    AgentUsageSummary claude;
    claude.totalTokens = 10;
    claude.sessionCount = 2;
    claude.turnCount = 3;
    UsageSummary summary;
    summary.totalTokens = 10;
    summary.estimatedCostUSD = 1.5;
    summary.sessionCount = 2;
    summary.turnCount = 3;
    summary.byAgent["claude"] = claude;
    EXPECT_EQ(UsageSummary::fromJson(summary.toJson()), summary);
    EXPECT_EQ(dumpJson(UsageSummary{}.toJson()),
              R"({"totalTokens":0,"inputTokens":0,"outputTokens":0,"cachedTokens":0,"cacheWriteTokens":0,)"
              R"("reasoningTokens":0,"sessionCount":0,"turnCount":0,"byAgent":{}})");
}

TEST(UsageRecordsJson, ReadingIsStrictAboutRequiredFieldsAndLenientAboutExtras) {
    Json good = event("s", 1, {.modelId = "m"}).toJson();
    Json withNull = good;
    withNull["modelId"] = nullptr;
    withNull["somethingNew"] = "ignored";
    EXPECT_EQ(UsageEvent::fromJson(withNull).modelId, std::nullopt);

    struct Case {
        const char* key;
        Json value;   // null = remove the key
    };
    // Each row breaks one field of a good event. The faults are an agent name that is not an exact
    // enum spelling, a required field removed (a null value means erase), text where a number or
    // date belongs, and an integer with a fraction or beyond int64.
    const Case broken[] = {
        {"agentType", "chatgpt"}, {"agentType", "Claude"}, {"sessionId", nullptr}, {"timestamp", "yesterday"},
        {"id", 5},                {"inputTokens", "12"},   {"inputTokens", 1.5}, {"totalTokens", 1e30},
        {"source", nullptr},
    };
    for (const auto& c : broken) {
        Json j = good;
        if (c.value.is_null())
            j.erase(c.key);
        else
            j[c.key] = c.value;
        EXPECT_THROW(UsageEvent::fromJson(j), JsonDecodeError) << c.key;
    }
    // A record missing durationSeconds, a summary whose byAgent is an array, and a top-level array
    // are refused the same way.
    Json record = SessionUsageRecord::startedBy(event("s", 1)).toJson();
    record.erase("durationSeconds");
    EXPECT_THROW(SessionUsageRecord::fromJson(record), JsonDecodeError);
    Json summary = UsageSummary{}.toJson();
    summary["byAgent"] = Json::array();
    EXPECT_THROW(UsageSummary::fromJson(summary), JsonDecodeError);
    EXPECT_THROW(UsageEvent::fromJson(Json::array()), JsonDecodeError);
}

// A reader that overrides only the required members inherits a latestBudgetReport() that returns
// nothing. Its startMonitoring here calls back once, before returning.
TEST(UsageMetricsProvider, ReportsNoBudgetUnlessTheReaderHasOne) {
    struct Reader : UsageMetricsProvider {
        AgentType agentType() const override { return AgentType::aider; }
        void startMonitoring(EventCallback onEvent) override { onEvent(event("s", 1, {.tokens = {.inputTokens = 1}})); }
        void stopMonitoring() override {}
        std::vector<UsageEvent> pollLatestEvents() override { return {}; }
    } reader;
    std::vector<UsageEvent> seen;
    reader.startMonitoring([&](const UsageEvent& e) { seen.push_back(e); });
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(reader.latestBudgetReport(), std::nullopt);
}

// A hook event without any counted token and without a model gives no usage event. 0 input and 0
// output do not count, and cached tokens never do.
TEST(UsageEventFromHook, ConvertsTokenCounts) {
    HookEvent none({.agent = AgentType::claude, .state = AgentState::idle});
    EXPECT_EQ(usageEventFromHook(none), std::nullopt);
    HookEvent zeroes({.agent = AgentType::claude, .tokens = {.inputTokens = 0, .outputTokens = 0, .cachedTokens = 50}});
    EXPECT_EQ(usageEventFromHook(zeroes), std::nullopt);

    HookEvent modelOnly({.agent = AgentType::codex, .sessionId = "s", .timestamp = Date::fromSecondsSince1970(9),
                         .model = " GPT-4o "});
    // A model alone is enough to give an event. It has no total and a cost of 0.0, keeps the model
    // text untrimmed, and gets a fresh id in upper-case version-4 UUID form.
    auto u = usageEventFromHook(modelOnly);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->totalTokens, std::nullopt);
    EXPECT_EQ(u->costEstimateUSD, 0.0);
    EXPECT_EQ(u->modelId, " GPT-4o ");
    EXPECT_EQ(u->source, "relay-hook");
    EXPECT_EQ(u->timestamp, Date::fromSecondsSince1970(9));
    EXPECT_TRUE(std::regex_match(u->id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << u->id;

    HookEvent counted({.agent = AgentType::claude,
                       .sessionId = "s",
                       .tokens = {.inputTokens = 100, .outputTokens = 50, .cachedTokens = 1000, .reasoningTokens = 10},
                       .turnId = "t"});
    u = usageEventFromHook(counted);
    ASSERT_TRUE(u);
    // 100 + 50 + 10 = 160. The 1000 cached tokens are kept apart, and with no model no cost is
    // estimated.
    EXPECT_EQ(u->totalTokens, 160);
    EXPECT_EQ(u->cachedTokens, 1000);
    EXPECT_EQ(u->cacheWriteTokens, std::nullopt);
    EXPECT_EQ(u->costEstimateUSD, std::nullopt);   // no model
    EXPECT_EQ(u->contextWindow, std::nullopt);
    EXPECT_EQ(u->turnId, "t");
    // Each conversion draws a new id, so converting the same hook event twice gives two distinct
    // events.
    EXPECT_NE(usageEventFromHook(counted)->id, u->id);

    HookEvent priced({.agent = AgentType::claude, .tokens = {.inputTokens = 1'000'000, .outputTokens = 1'000'000,
                                                             .cachedTokens = 1'000'000, .reasoningTokens = 1'000'000},
                      .model = "claude-3-5-sonnet"});
    // A million tokens of each kind with this model costs 3 + 15 + 0.3 + 15 = 33.3.
    EXPECT_NEAR(*usageEventFromHook(priced)->costEstimateUSD, 3 + 15 + 0.3 + 15, 1e-9);

    HookEvent huge({.agent = AgentType::claude, .tokens = {.inputTokens = INT64_MAX, .outputTokens = INT64_MAX,
                                                           .reasoningTokens = INT64_MAX}});
    // Three INT64_MAX counts saturate the total at INT64_MAX.
    EXPECT_EQ(usageEventFromHook(huge)->totalTokens, INT64_MAX);
    HookEvent negative(
        {.agent = AgentType::claude, .tokens = {.inputTokens = INT64_MIN, .outputTokens = -1}, .model = "x"});
    // INT64_MIN plus -1 leaves no total at all, yet the named model still yields an event.
    EXPECT_EQ(usageEventFromHook(negative)->totalTokens, std::nullopt);
}
