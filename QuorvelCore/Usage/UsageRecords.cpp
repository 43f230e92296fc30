/*
 * Turns token-usage observations into records, keys and running totals, and writes each record as
 * JSON and reads it back. A UsageEvent gets a derived total when it is built from Fields. Its
 * deduplication key depends on whether its source has global turn ids. SessionUsageRecord adds
 * events through fold, or swaps an event's old share for its update's through refold, with
 * TokenTotals doing the saturating sums. Both summary types share one pair of JSON helpers, and
 * usageEventFromHook turns hook counts into an event priced by the rate card.
 */
#include "Usage/UsageRecords.h"

#include "Foundation/Numbers.h"
#include "Foundation/Uuid.h"
#include "Hooks/HookEvent.h"
#include "Usage/ModelRateCard.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

namespace quorvel {

Json UsageMetrics::toJson(DateEncoding dates) const {
    Json j = Json::object();
    json::putTokenCounts(j, *this);
    json::putOptional(j, "sessionCostEstimateUSD", sessionCostEstimateUSD);
    j["recordedAt"] = json::encodeDate(recordedAt, dates);
    return j;
}

// Token counts and the cost may be absent from the object; only recordedAt is required.
UsageMetrics UsageMetrics::fromJson(const Json& j, DateEncoding dates) {
    UsageMetrics m;
    static_cast<TokenCounts&>(m) = json::optionalTokenCounts(j);
    m.sessionCostEstimateUSD = json::optionalDouble(j, "sessionCostEstimateUSD");
    m.recordedAt = json::requireDate(j, "recordedAt", dates);
    return m;
}

// MARK: UsageEvent

UsageEvent::UsageEvent(Fields f)
    : TokenCounts(f.tokens),
      id(std::move(f.id)),
      agentType(f.agentType),
      sessionId(std::move(f.sessionId)),
      turnId(std::move(f.turnId)),
      modelId(std::move(f.modelId)),
      costEstimateUSD(f.costEstimateUSD),
      quotaRemainingPercent(f.quotaRemainingPercent),
      timestamp(f.timestamp),
      source(std::move(f.source)) {
    // The check is on presence, so a given total of 0 or below is kept, and only a missing one is
    // derived. Example: input 100, output 50, no reasoning gives 150.
    if (!totalTokens) totalTokens = derivedTotalTokens(inputTokens, outputTokens, reasoningTokens);
}

std::optional<double> UsageEvent::contextUtilization() const {
    // A window below 1 yields nothing, which also rules out dividing by zero. Example: an
    // effective total of 150000 against a window of 100000 gives 1.5, returned as 1.0.
    if (!contextWindow || *contextWindow < 1) return std::nullopt;
    auto total = effectiveTotalTokens();
    if (!total) return std::nullopt;
    double ratio = static_cast<double>(*total) / static_cast<double>(*contextWindow);
    return ratio > 1.0 ? 1.0 : ratio;
}

// Only these two exact strings match; every other source, "relay-hook" included, keys its events
// by session.
bool hasGlobalTurnIds(std::string_view source) {
    return source == "claude-project-log" || source == "codex-session-rollout";
}

bool UsageEvent::hasGlobalTurnId() const { return turnId && !turnId->empty() && hasGlobalTurnIds(source); }

// An empty turn id counts as none. For session "s-1", turn "m1" gives "<agent>_m1" when
// globalTurnIds is set and "<agent>_s-1_m1" otherwise; without a turn it gives
// "<agent>_s-1_<seconds>_150" for a total of 150, or "_0" at the end when the total is absent.
void appendDeduplicationKey(std::string& key, AgentType agent, std::string_view sessionId,
                            std::optional<std::string_view> turnId, bool globalTurnIds, Date timestamp,
                            std::optional<int64_t> totalTokens) {
    key += rawValue(agent);
    key += '_';
    const bool haveTurn = turnId && !turnId->empty();
    if (haveTurn && globalTurnIds) {
        key += *turnId;
        return;
    }
    key += sessionId;
    key += '_';
    if (haveTurn) {
        key += *turnId;
        return;
    }
    key += formatPlainDecimal(timestamp.secondsSince1970());
    key += '_';
    // 24 bytes hold any int64 in decimal (at most 19 digits plus a sign), so to_chars always
    // succeeds and ptr marks the end of the digits.
    char digits[24];
    key.append(digits, std::to_chars(digits, digits + sizeof digits, totalTokens.value_or(0)).ptr);
}

// The stored total is passed, not the effective one. An event read by fromJson without a total
// keys with 0, even when its counts would derive one.
std::string UsageEvent::deduplicationKey() const {
    std::string key;
    appendDeduplicationKey(key, agentType, sessionId,
                           turnId ? std::optional<std::string_view>(*turnId) : std::nullopt, hasGlobalTurnIds(source),
                           timestamp, totalTokens);
    return key;
}

Json UsageEvent::toJson(DateEncoding dates) const {
    Json j = Json::object();
    j["id"] = id;
    j["agentType"] = std::string(rawValue(agentType));
    j["sessionId"] = sessionId;
    json::putOptional(j, "turnId", turnId);
    json::putOptional(j, "modelId", modelId);
    json::putTokenCounts(j, *this);
    json::putOptional(j, "costEstimateUSD", costEstimateUSD);
    json::putOptional(j, "quotaRemainingPercent", quotaRemainingPercent);
    j["timestamp"] = json::encodeDate(timestamp, dates);
    j["source"] = source;
    return j;
}

// Fields are assigned directly rather than through the Fields constructor, so an absent
// totalTokens stays absent here and is not derived.
UsageEvent UsageEvent::fromJson(const Json& j, DateEncoding dates) {
    UsageEvent e;
    e.id = json::requireString(j, "id");
    e.agentType = agentTypeFromJson(json::require(j, "agentType"));
    e.sessionId = json::requireString(j, "sessionId");
    e.turnId = json::optionalString(j, "turnId");
    e.modelId = json::optionalString(j, "modelId");
    static_cast<TokenCounts&>(e) = json::optionalTokenCounts(j);
    e.costEstimateUSD = json::optionalDouble(j, "costEstimateUSD");
    e.quotaRemainingPercent = json::optionalDouble(j, "quotaRemainingPercent");
    e.timestamp = json::requireDate(j, "timestamp", dates);
    e.source = json::requireString(j, "source");
    return e;
}

// MARK: SessionUsageRecord

SessionUsageRecord SessionUsageRecord::startedBy(const UsageEvent& event) {
    SessionUsageRecord r;
    r.id = event.sessionId;
    r.agentType = event.agentType;
    r.modelId = event.modelId;
    r.startedAt = event.timestamp;
    r.lastActiveAt = event.timestamp;
    return r;
}

// lastActiveAt only moves forward, so an out-of-order earlier event leaves it unchanged. The
// duration is clamped at 0 for a record whose start lies after its last activity. The cost stays
// absent until some event carries one.
void SessionUsageRecord::fold(const UsageEvent& e) {
    if (e.timestamp >= lastActiveAt) lastActiveAt = e.timestamp;
    double duration = lastActiveAt - startedAt;
    durationSeconds = duration > 0 ? duration : 0.0;
    TokenTotals::add(e);
    if (e.costEstimateUSD) estimatedCostUSD = estimatedCostUSD.value_or(0.0) + *e.costEstimateUSD;
    if (e.contextWindow) contextWindow = e.contextWindow;
    if (e.quotaRemainingPercent) quotaRemainingPercent = e.quotaRemainingPercent;
}

// The old cost is taken away only when both it and the record's cost exist. A previous event
// without a cost leaves the sum alone, and the updated event's cost is then added on top.
void SessionUsageRecord::refold(const UsageEvent& previous, const UsageEvent& updated) {
    if (updated.timestamp >= lastActiveAt) lastActiveAt = updated.timestamp;
    double duration = lastActiveAt - startedAt;
    durationSeconds = duration > 0 ? duration : 0.0;
    TokenTotals::replace(previous, updated);
    if (previous.costEstimateUSD && estimatedCostUSD) estimatedCostUSD = *estimatedCostUSD - *previous.costEstimateUSD;
    if (updated.costEstimateUSD) estimatedCostUSD = estimatedCostUSD.value_or(0.0) + *updated.costEstimateUSD;
    if (updated.contextWindow) contextWindow = updated.contextWindow;
    if (updated.quotaRemainingPercent) quotaRemainingPercent = updated.quotaRemainingPercent;
}

// MARK: Token totals

void TokenTotals::add(const TokenCounts& c) {
    // Adds the effective total rather than the stored one, so an event whose total is absent still
    // contributes the sum that can be derived from its counts.
    totalTokens = saturatingAdd(totalTokens, c.effectiveTotalTokens().value_or(0));
    inputTokens = saturatingAdd(inputTokens, c.inputTokens.value_or(0));
    outputTokens = saturatingAdd(outputTokens, c.outputTokens.value_or(0));
    cachedTokens = saturatingAdd(cachedTokens, c.cachedTokens.value_or(0));
    cacheWriteTokens = saturatingAdd(cacheWriteTokens, c.cacheWriteTokens.value_or(0));
    reasoningTokens = saturatingAdd(reasoningTokens, c.reasoningTokens.value_or(0));
}

void TokenTotals::add(const TokenTotals& o) {
    // Goes through the member pointers in kTokenTotalNames, so a sum missing from that table is
    // neither added here nor written nor read.
    for (const auto& t : kTokenTotalNames) this->*t.member = saturatingAdd(this->*t.member, o.*t.member);
}

void TokenTotals::replace(const TokenCounts& previous, const TokenCounts& updated) {
    auto swap = [](int64_t& sum, std::optional<int64_t> old, std::optional<int64_t> now) {
        // The old amount is clamped to INT64_MIN + 1 before negation, because negating INT64_MIN
        // overflows. Example: sum 1000, old 300, new 450 gives 700, then 1150.
        sum = saturatingAdd(saturatingAdd(sum, -std::max<int64_t>(old.value_or(0), INT64_MIN + 1)), now.value_or(0));
    };
    swap(totalTokens, previous.effectiveTotalTokens(), updated.effectiveTotalTokens());
    swap(inputTokens, previous.inputTokens, updated.inputTokens);
    swap(outputTokens, previous.outputTokens, updated.outputTokens);
    swap(cachedTokens, previous.cachedTokens, updated.cachedTokens);
    swap(cacheWriteTokens, previous.cacheWriteTokens, updated.cacheWriteTokens);
    swap(reasoningTokens, previous.reasoningTokens, updated.reasoningTokens);
}

void TokenTotals::putJson(Json& j) const {
    for (const auto& t : kTokenTotalNames) j[t.name] = this->*t.member;
}

TokenTotals TokenTotals::fromJson(const Json& j) {
    TokenTotals totals;
    // All six keys are required; a record or summary missing any one of them fails to decode.
    for (const auto& t : kTokenTotalNames) totals.*t.member = json::requireInt64(j, t.name);
    return totals;
}

SessionUsageRecord foldUsageEvent(const std::optional<SessionUsageRecord>& record, const UsageEvent& event) {
    // A new record starts with zero sums from the event itself, and the same event is then folded
    // in. This way its tokens count exactly once and lastActiveAt equals startedAt.
    SessionUsageRecord r = record ? *record : SessionUsageRecord::startedBy(event);
    r.fold(event);
    return r;
}

Json SessionUsageRecord::toJson(DateEncoding dates) const {
    Json j = Json::object();
    j["id"] = id;
    j["agentType"] = std::string(rawValue(agentType));
    json::putOptional(j, "modelId", modelId);
    j["startedAt"] = json::encodeDate(startedAt, dates);
    j["lastActiveAt"] = json::encodeDate(lastActiveAt, dates);
    json::putDouble(j, "durationSeconds", durationSeconds);
    putJson(j);
    json::putOptional(j, "estimatedCostUSD", estimatedCostUSD);
    json::putOptional(j, "contextWindow", contextWindow);
    json::putOptional(j, "quotaRemainingPercent", quotaRemainingPercent);
    return j;
}

SessionUsageRecord SessionUsageRecord::fromJson(const Json& j, DateEncoding dates) {
    SessionUsageRecord r;
    r.id = json::requireString(j, "id");
    r.agentType = agentTypeFromJson(json::require(j, "agentType"));
    r.modelId = json::optionalString(j, "modelId");
    r.startedAt = json::requireDate(j, "startedAt", dates);
    r.lastActiveAt = json::requireDate(j, "lastActiveAt", dates);
    r.durationSeconds = json::requireDouble(j, "durationSeconds");
    static_cast<TokenTotals&>(r) = TokenTotals::fromJson(j);
    r.estimatedCostUSD = json::optionalDouble(j, "estimatedCostUSD");
    r.contextWindow = json::optionalInt64(j, "contextWindow");
    r.quotaRemainingPercent = json::optionalDouble(j, "quotaRemainingPercent");
    return r;
}

// MARK: Summaries

namespace {

// Used by both summary types. unpricedTokens is never written, so after a round trip through JSON
// it reads back as 0.
template <typename Summary>
void putSummaryFields(Json& j, const Summary& s) {
    s.putJson(j);
    json::putOptional(j, "estimatedCostUSD", s.estimatedCostUSD);
    j["sessionCount"] = s.sessionCount;
    j["turnCount"] = s.turnCount;
}

template <typename Summary>
void readSummaryFields(const Json& j, Summary& s) {
    static_cast<TokenTotals&>(s) = TokenTotals::fromJson(j);
    s.estimatedCostUSD = json::optionalDouble(j, "estimatedCostUSD");
    s.sessionCount = json::requireInt64(j, "sessionCount");
    s.turnCount = json::requireInt64(j, "turnCount");
}

} // namespace

Json AgentUsageSummary::toJson() const {
    Json j = Json::object();
    putSummaryFields(j, *this);
    return j;
}

AgentUsageSummary AgentUsageSummary::fromJson(const Json& j) {
    AgentUsageSummary s;
    readSummaryFields(j, s);
    return s;
}

Json UsageSummary::toJson() const {
    Json j = Json::object();
    putSummaryFields(j, *this);
    Json agents = Json::object();
    for (const auto& [agent, summary] : byAgent) agents[agent] = summary.toJson();
    j["byAgent"] = std::move(agents);
    return j;
}

UsageSummary UsageSummary::fromJson(const Json& j) {
    UsageSummary s;
    readSummaryFields(j, s);
    const Json& agents = json::require(j, "byAgent");
    // A byAgent value that is not an object is rejected here; each member is decoded in full as an
    // AgentUsageSummary.
    if (!agents.is_object()) throw JsonDecodeError("Key 'byAgent': expected an object");
    for (auto it = agents.begin(); it != agents.end(); ++it) s.byAgent[it.key()] = AgentUsageSummary::fromJson(it.value());
    return s;
}

std::optional<UsageEvent> usageEventFromHook(const HookEvent& hook) {
    // Cached tokens are left out of this sum. An event is dropped only when the sum is below 1 and
    // no model is named, so a named model with zero tokens is still recorded.
    int64_t total = saturatingAdd(saturatingAdd(hook.inputTokens, hook.outputTokens), hook.reasoningTokens.value_or(0));
    if (total < 1 && !hook.model) return std::nullopt;
    UsageEvent::Fields f;
    f.id = makeUuid();
    f.agentType = hook.agent;
    f.sessionId = hook.sessionId;
    f.turnId = hook.turnId;
    f.modelId = hook.model;
    f.tokens.inputTokens = hook.inputTokens;
    f.tokens.outputTokens = hook.outputTokens;
    f.tokens.cachedTokens = hook.cachedTokens;
    f.tokens.reasoningTokens = hook.reasoningTokens;
    // The total is given explicitly (absent below 1), so the record's own
    // derivation agrees with it.
    if (total >= 1) f.tokens.totalTokens = total;
    // Cache-write tokens are passed as absent. The estimate may itself be absent, and the
    // summaries then count these tokens as unpriced.
    f.costEstimateUSD = ModelRateCard::estimateCost(hook.model, hook.inputTokens, hook.outputTokens, hook.cachedTokens, hook.reasoningTokens,
                                                    std::nullopt);
    f.timestamp = hook.timestamp;
    // This source is not one with global turn ids, so these events are keyed by agent, session and
    // turn (or by time and total).
    f.source = "relay-hook";
    return UsageEvent(std::move(f));
}

} // namespace quorvel
