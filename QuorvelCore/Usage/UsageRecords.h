#pragma once
// The records that carry token usage through the system: one usage event per
// observation, the running totals of a session, and summaries over events.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Agents/AgentModel.h"
#include "Agents/UsageMetrics.h"
#include "Foundation/Date.h"
#include "Foundation/Json.h"

namespace quorvel {

struct HookEvent;

// One observation of token usage by one agent in one session (usually one turn).
//
// Build one through UsageEvent::Fields so the total rule always applies:
//   UsageEvent e({.id = makeUuid(), .agentType = AgentType::codex, .sessionId = "s-1",
//                 .tokens = {.inputTokens = 100}, .timestamp = now, .source = "codex-session-rollout"});
struct UsageEvent : TokenCounts {
    struct Fields {
        std::string id{};
        AgentType agentType = AgentType::custom;
        std::string sessionId{};
        std::optional<std::string> turnId{};
        std::optional<std::string> modelId{};
        TokenCounts tokens{};
        std::optional<double> costEstimateUSD{};
        std::optional<double> quotaRemainingPercent{};
        Date timestamp{};
        std::string source{};
    };

    std::string id{};
    AgentType agentType = AgentType::custom;
    std::string sessionId{};
    std::optional<std::string> turnId{};
    std::optional<std::string> modelId{};
    std::optional<double> costEstimateUSD{};
    std::optional<double> quotaRemainingPercent{};
    Date timestamp{};
    std::string source{};

    UsageEvent() = default;
    // Stores every field unchanged, except that an absent totalTokens becomes
    // input + output + reasoning (absent as 0), or stays absent when that is
    // below 1. Cached and cache-write tokens never count. A given total (also
    // 0 or negative) is kept.
    explicit UsageEvent(Fields fields);

    // effectiveTotalTokens / contextWindow, capped at 1.0; absent without a
    // window of at least 1 or without an effective total.
    std::optional<double> contextUtilization() const;
    // The key under which the usage store recognises an event it already has:
    // "<agent>_<session>_<turn>" with a non-empty turn id, else
    // "<agent>_<session>_<seconds since 1970 as plain decimal>_<stored total or 0>".
    // The log readers' turn ids name the message itself wherever it is copied
    // (a resumed Claude Code session or a forked Codex one copies its history
    // into a new file under a new session id), so for their events the key is
    // "<agent>_<turn>": a message counts once across files and sessions.
    std::string deduplicationKey() const;
    // True for events of the agents' own logs, whose turn ids are unique
    // across sessions (see deduplicationKey).
    bool hasGlobalTurnId() const;

    bool operator==(const UsageEvent&) const = default;

    Json toJson(DateEncoding dates = DateEncoding::secondsSince2001) const;
    // Throws JsonDecodeError on a missing required key, a wrong type or an unknown agent.
    static UsageEvent fromJson(const Json& json, DateEncoding dates = DateEncoding::secondsSince2001);
};

// Token sums over events, as a session record and the summaries carry them:
// an absent count adds 0, sums saturate, totalTokens adds each event's
// effective total. Written as six integer keys in this order.
struct TokenTotals {
    int64_t totalTokens = 0;
    int64_t inputTokens = 0;
    int64_t outputTokens = 0;
    int64_t cachedTokens = 0;
    int64_t cacheWriteTokens = 0;
    int64_t reasoningTokens = 0;

    void add(const TokenCounts& counts);
    void add(const TokenTotals& other);
    // Takes one event's share away and adds its update's.
    void replace(const TokenCounts& previous, const TokenCounts& updated);

    void putJson(Json& j) const;
    // Throws JsonDecodeError when a key is missing or not an integer.
    static TokenTotals fromJson(const Json& j);

    bool operator==(const TokenTotals&) const = default;
};

// The sums' keys in the order every form of them writes them.
struct TokenTotalName {
    const char* name;
    int64_t TokenTotals::*member;
};
inline constexpr std::array<TokenTotalName, 6> kTokenTotalNames{{
    {"totalTokens", &TokenTotals::totalTokens},
    {"inputTokens", &TokenTotals::inputTokens},
    {"outputTokens", &TokenTotals::outputTokens},
    {"cachedTokens", &TokenTotals::cachedTokens},
    {"cacheWriteTokens", &TokenTotals::cacheWriteTokens},
    {"reasoningTokens", &TokenTotals::reasoningTokens},
}};

// The running totals of one session, folded from its events one by one.
struct SessionUsageRecord : TokenTotals {
    std::string id{};
    AgentType agentType = AgentType::custom;
    std::optional<std::string> modelId{};
    Date startedAt{};
    Date lastActiveAt{};
    double durationSeconds = 0.0;
    std::optional<double> estimatedCostUSD{};
    std::optional<int64_t> contextWindow{};
    std::optional<double> quotaRemainingPercent{};

    // The record a session starts with at its first event: id, agent, model and
    // start from the event, sums 0. Fold the event in afterwards.
    static SessionUsageRecord startedBy(const UsageEvent& event);
    // Adds one event: later timestamps move lastActiveAt, token sums grow
    // (saturating), the cost adds up once one is known, and a carried context
    // window or quota replaces the record's. id, agent, model and startedAt stay.
    void fold(const UsageEvent& event);
    // Replaces a folded event's share by its update's: the sums lose the old
    // amounts and gain the new ones (saturating), a later time moves
    // lastActiveAt, a carried context window or quota replaces the record's.
    void refold(const UsageEvent& previous, const UsageEvent& updated);

    bool operator==(const SessionUsageRecord&) const = default;

    Json toJson(DateEncoding dates = DateEncoding::secondsSince2001) const;
    static SessionUsageRecord fromJson(const Json& json, DateEncoding dates = DateEncoding::secondsSince2001);
};

// True for the sources whose turn ids name a message wherever it is copied
// (the agents' own logs; see UsageEvent::deduplicationKey).
bool hasGlobalTurnIds(std::string_view source);
// Appends the deduplication key of an event given by its parts, as
// UsageEvent::deduplicationKey() forms it (`globalTurnIds`: the event's source
// passes hasGlobalTurnIds).
void appendDeduplicationKey(std::string& out, AgentType agent, std::string_view sessionId,
                            std::optional<std::string_view> turnId, bool globalTurnIds, Date timestamp,
                            std::optional<int64_t> totalTokens);

// Starts the record when there is none yet, then folds the event in.
SessionUsageRecord foldUsageEvent(const std::optional<SessionUsageRecord>& record, const UsageEvent& event);

// Totals over one agent's events.
struct AgentUsageSummary : TokenTotals {
    std::optional<double> estimatedCostUSD{};
    // Tokens of events without a cost estimate (a model the rate card does
    // not price): counted above, left out of the cost. Not part of the JSON form.
    int64_t unpricedTokens = 0;
    int64_t sessionCount = 0;
    int64_t turnCount = 0;

    bool operator==(const AgentUsageSummary&) const = default;

    Json toJson() const;
    static AgentUsageSummary fromJson(const Json& json);
};

// Totals over a set of events, overall and per agent (keyed by the agent's raw value).
struct UsageSummary : TokenTotals {
    std::optional<double> estimatedCostUSD{};
    // Tokens of events without a cost estimate (a model the rate card does
    // not price): counted above, left out of the cost. Not part of the JSON form.
    int64_t unpricedTokens = 0;
    int64_t sessionCount = 0;
    int64_t turnCount = 0;
    std::map<std::string, AgentUsageSummary> byAgent{};

    bool operator==(const UsageSummary&) const = default;

    Json toJson() const;
    static UsageSummary fromJson(const Json& json);
};

// A hook event's token counts as a usage record (source "relay-hook");
// nothing when the event names no model and input + output + reasoning is
// below 1.
std::optional<UsageEvent> usageEventFromHook(const HookEvent& hook);

} // namespace quorvel
