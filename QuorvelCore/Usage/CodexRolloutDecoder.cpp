/*
 * Decodes a Codex session rollout log, one JSONL line at a time, into usage turns and into the
 * state a budget report is built from. decode is the main path: it skips lines that name no key it
 * reads and parses the rest, replacing invalid Unicode. It notes the first session_meta's fork
 * parent, then updates model, quota, context and session usage from the line before building a
 * Turn with its key, id and event. RolloutContext is state the caller keeps across the lines of
 * one rollout; its runningTotal lets decode drop lines that repeat the last total, and report
 * subtracts its inherited counts. turnKey and forkedFrom each probe one line without touching a
 * context. Every parse reuses the decoder's one simdjson parser, so objects from one call hold
 * only until the next parse.
 */
#include "Usage/CodexRolloutDecoder.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "Foundation/Numbers.h"
#include "Usage/ModelRateCard.h"
#include "Usage/UsageLineRepair.h"
#include "Usage/UsageLineValues.h"

namespace quorvel {

using namespace usage_detail;

namespace {

using CumulativeUsage = CodexRolloutDecoder::CumulativeUsage;
using RolloutContext = CodexRolloutDecoder::RolloutContext;

// Lines that name none of these keys change nothing (most of a rollout:
// messages, tool calls and their output) and are not parsed.
bool mayMatter(std::string_view line) {
    // The match is on raw bytes, so a key that only appears inside some string value also passes;
    // that costs one needless parse, never a missed line.
    for (std::string_view needle : {std::string_view("\"info\""), std::string_view("\"rate_limits\""),
                                    std::string_view("\"model\""), std::string_view("\"session_meta\"")})
        if (::memmem(line.data(), line.size(), needle.data(), needle.size())) return true;
    return false;
}

// The object under `key` at the top level, else under "payload".
std::optional<simdjson::dom::object> objectHereOrInPayload(simdjson::dom::object root,
                                                           const std::optional<simdjson::dom::object>& payload,
                                                           std::string_view key) {
    // The top-level value wins; payload is consulted only when the top level has no such object.
    if (auto value = objectAt(root, key)) return value;
    if (payload) return objectAt(*payload, key);
    return std::nullopt;
}

std::optional<int64_t> wholeNumberHereOrInPayload(simdjson::dom::object root,
                                                  const std::optional<simdjson::dom::object>& payload,
                                                  std::string_view key) {
    if (auto value = wholeNumberAt(root, key)) return value;
    if (payload) return wholeNumberAt(*payload, key);
    return std::nullopt;
}

// FNV-1a, 64 bits, as 16 hex digits.
std::string contentHash(std::string_view text) {
    // These are the 64-bit FNV-1a offset basis and prime; each byte is XORed in before the
    // multiply.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(16, '0');
    // Digits are written from the last position back, taking the low nibble each time, so the text
    // is zero-padded big-endian hex: a hash of 0x1f gives "000000000000001f".
    for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<size_t>(i)] = kHex[hash & 0xF];
    return out;
}

// Codex counts cached input inside input_tokens and reasoning inside
// output_tokens; events and reports carry them apart (fresh input, cached,
// output without reasoning, reasoning), as the other agents' do, so that
// neither the cost nor any sum counts a token twice.
struct SplitCounts {
    std::optional<int64_t> input, output;
};
SplitCounts splitCounts(const CumulativeUsage& c) {
    // A missing whole stays missing and a missing part takes nothing away; the part is clamped to
    // INT64_MIN+1 so negating it cannot overflow. For example, input 1000 with cached 800 gives
    // 200, and cached 1200 gives 0.
    auto less = [](std::optional<int64_t> whole, std::optional<int64_t> part) -> std::optional<int64_t> {
        if (!whole || !part) return whole;
        return std::max<int64_t>(0, saturatingAdd(*whole, -std::max<int64_t>(*part, INT64_MIN + 1)));
    };
    return {less(c.input, c.cached), less(c.output, c.reasoning)};
}

// a − b, count by count, never below 0 (a count b lacks is a's).
CumulativeUsage less(const CumulativeUsage& a, const CumulativeUsage& b) {
    // Same rule as splitCounts, applied to each of the five counts.
    auto minus = [](std::optional<int64_t> x, std::optional<int64_t> y) -> std::optional<int64_t> {
        if (!x || !y) return x;
        return std::max<int64_t>(0, saturatingAdd(*x, -std::max<int64_t>(*y, INT64_MIN + 1)));
    };
    return {minus(a.input, b.input), minus(a.output, b.output), minus(a.cached, b.cached),
            minus(a.reasoning, b.reasoning), minus(a.total, b.total)};
}

CumulativeUsage countsOf(simdjson::dom::object block) {
    return {wholeNumberAt(block, "input_tokens"), wholeNumberAt(block, "output_tokens"),
            wholeNumberAt(block, "cached_input_tokens"), wholeNumberAt(block, "reasoning_output_tokens"),
            wholeNumberAt(block, "total_tokens")};
}

// A turn as its counts tell it: the session's running total after it and the
// turn's own usage. Within one session (and its forks' copies) no two turns
// share it: the running total only grows.
std::string keyOf(const std::optional<CumulativeUsage>& total, const CumulativeUsage& last) {
    // Each count is written followed by a comma (empty when absent), and each block ends in '|'.
    // For example, total {10,5,2,1,15} with last {4,2,1,0,6} gives "10,5,2,1,15,|4,2,1,0,6,|".
    // With no total the key starts with a bare "|".
    std::string key;
    auto put = [&](std::optional<int64_t> n) {
        if (n) key += std::to_string(*n);
        key += ',';
    };
    for (const auto* block : {total ? &*total : nullptr, &last}) {
        if (block) {
            put(block->input);
            put(block->output);
            put(block->cached);
            put(block->reasoning);
            put(block->total);
        }
        key += '|';
    }
    return key;
}

// The model: a text under payload wins even when empty (then nothing changes).
void readModel(simdjson::dom::object root, const std::optional<simdjson::dom::object>& payload,
               RolloutContext& rollout) {
    std::optional<std::string_view> model;
    // An empty model under payload still counts as found, so the top-level model is not consulted
    // and the current model stays.
    if (payload) model = textAt(*payload, "model");
    if (!model) model = textAt(root, "model");
    if (model && !model->empty()) rollout.model = std::string(*model);
}

void readQuota(simdjson::dom::object root, const std::optional<simdjson::dom::object>& payload,
               RolloutContext& rollout) {
    // All of rate_limits, primary and used_percent must be present, or the quota seen so far
    // stays.
    auto limits = objectHereOrInPayload(root, payload, "rate_limits");
    if (!limits) return;
    auto primary = objectAt(*limits, "primary");
    if (!primary) return;
    auto used = numberAt(*primary, "used_percent");
    if (!used) return;
    std::optional<Date> resetsAt;
    if (auto seconds = numberAt(*primary, "resets_at"); seconds && std::isfinite(*seconds))
        resetsAt = Date::fromSecondsSince1970(*seconds);
    std::optional<std::string_view> plan = textAt(*limits, "plan_type");
    if (!plan) plan = textAt(*primary, "plan_type");
    // Remaining is 100 minus used, clamped to 0..100: used 37.5 gives 62.5 and used 120 gives 0,
    // while used is passed unclamped. plan_type is taken from rate_limits first, then from
    // primary.
    rollout.quota = AccountQuotaBudget(std::clamp(100.0 - *used, 0.0, 100.0), *used,
                                       wholeNumberAt(*primary, "window_minutes"), resetsAt,
                                       plan ? std::optional<std::string>(*plan) : std::nullopt);
}

// The context and the session's usage from an info block; the running total
// when the block has one.
std::optional<CumulativeUsage> readUsage(simdjson::dom::object info, int64_t contextWindow, Date now,
                                         RolloutContext& rollout) {
    auto lastTurn = objectAt(info, "last_token_usage");
    auto cumulative = objectAt(info, "total_token_usage");
    if (lastTurn) {
        const CumulativeUsage last = countsOf(*lastTurn);
        // Context fill is this turn's total, else its input plus output.
        rollout.context = ContextBudget(contextWindow, last.total.value_or(saturatingAdd(last.input, last.output)));
    }
    // Session usage comes from the running total when present, else from the last turn alone.
    auto block = cumulative ? cumulative : lastTurn;
    if (!block) return std::nullopt;
    const CumulativeUsage soFar = countsOf(*block);
    const SplitCounts split = splitCounts(soFar);
    // Input and output are stored split (fresh input, output without reasoning), so cached and
    // reasoning appear only once.
    rollout.sessionUsage = UsageMetrics{{.inputTokens = split.input.value_or(0),
                                         .outputTokens = split.output.value_or(0),
                                         .cachedTokens = soFar.cached.value_or(0),
                                         .reasoningTokens = soFar.reasoning.value_or(0),
                                         .totalTokens = soFar.total.value_or(saturatingAdd(soFar.input, soFar.output)),
                                         .contextWindow = contextWindow},
                                        std::nullopt,
                                        now};
    // Without a running total nothing is returned, so decode neither deduplicates nor keys by
    // counts for such a line.
    if (!cumulative) return std::nullopt;
    return soFar;
}

} // namespace

bool CodexRolloutDecoder::parse(std::string_view line, simdjson::dom::object& root) {
    simdjson::dom::element document;
    simdjson::error_code error = parser_.parse(line.data(), line.size(), false).get(document);
    // Only Unicode errors get one retry on a repaired copy; any other error fails.
    if (error == simdjson::UTF8_ERROR || error == simdjson::STRING_ERROR) {
        // Text that is not valid Unicode (bytes that are not UTF-8, half a
        // surrogate pair) is read as Codex's own tools read it: replaced.
        const RepairedLine repaired = repairedLine(line, simdjson::SIMDJSON_PADDING);
        error = parser_.parse(repaired.bytes.data(), repaired.length, false).get(document);
    }
    // A line that parses to anything but an object also fails.
    return error == simdjson::SUCCESS && document.get(root) == simdjson::SUCCESS;
}

std::optional<CodexRolloutDecoder::Turn> CodexRolloutDecoder::decode(const JsonlLine& line, RolloutContext& rollout,
                                                                     Date now, bool formerIds) {
    if (!mayMatter(line.text)) return std::nullopt;
    simdjson::dom::object root;
    if (!parse(line.text, root)) return std::nullopt;
    const std::optional<simdjson::dom::object> payload = objectAt(root, "payload");

    // The rollout's own session_meta comes first; a fork's names its parent.
    if (!rollout.metaSeen && textAt(root, "type") == std::optional<std::string_view>("session_meta")) {
        rollout.metaSeen = true;
        if (payload)
            if (auto parent = textAt(*payload, "forked_from_id"); parent && !parent->empty())
                rollout.forkedFrom = std::string(*parent);
        return std::nullopt;
    }
    readModel(root, payload, rollout);
    readQuota(root, payload, rollout);

    auto info = objectHereOrInPayload(root, payload, "info");
    if (!info) return std::nullopt;
    // Window: info's own figure, else the rate card's for the current model, else the default.
    const int64_t contextWindow = wholeNumberAt(*info, "model_context_window")
                                      .value_or(ModelRateCard::contextWindow(rollout.model).value_or(kDefaultContextWindow));
    // This runs before the last_token_usage check, so context and session usage update even on
    // lines that make no turn.
    const std::optional<CumulativeUsage> runningTotal = readUsage(*info, contextWindow, now, rollout);
    auto lastTurn = objectAt(*info, "last_token_usage");
    if (!lastTurn) return std::nullopt;
    // A line that leaves the session's running total where it was adds
    // nothing and is no turn.
    if (runningTotal) {
        // A repeated running total is no new turn; the stored total changes only when a line
        // carries one.
        if (rollout.runningTotal == runningTotal) return std::nullopt;
        rollout.runningTotal = runningTotal;
    }
    const CumulativeUsage last = countsOf(*lastTurn);
    Turn turn;
    turn.key = keyOf(runningTotal, last);
    // before is the running total as it stood before this turn.
    if (runningTotal) turn.before = less(*runningTotal, last);
    // Named by its session and counts, so that equal counts in two sessions
    // are two turns. Without a running total, by its place in the session.
    std::string turnId;
    if (runningTotal) {
        // The id hashes the count key, so it is the same wherever these counts appear under this
        // session id.
        turnId = sessionId_ + ":tc_" + contentHash(turn.key);
        // With formerIds the turn also gets an id hashed from the minified info block plus
        // rate_limits, with no session prefix.
        if (formerIds) {
            std::string former = simdjson::minify(*info);
            if (auto limits = objectHereOrInPayload(root, payload, "rate_limits")) former += simdjson::minify(*limits);
            turn.formerId = "tc_" + contentHash(former);
        }
    } else if (auto ordinal = wholeNumberHereOrInPayload(root, payload, "ordinal")) {
        turnId = sessionId_ + ":turn_" + std::to_string(*ordinal);
    } else {
        turnId = sessionId_ + ":turn_idx_" + std::to_string(line.index);
    }
    const SplitCounts split = splitCounts(last);
    std::optional<int64_t> eventTotal = last.total;
    // With no reported total, input plus output is used only when positive; otherwise the total
    // stays absent.
    if (!eventTotal) {
        const int64_t sum = saturatingAdd(last.input, last.output);
        if (sum > 0) eventTotal = sum;
    }
    std::optional<Date> timestamp;
    if (auto text = textAt(root, "timestamp")) timestamp = Date::parseISO8601(*text);
    // Cost uses the split counts so cached and reasoning tokens are priced once; the quota percent
    // is whatever the rollout last reported; a line without a timestamp takes now.
    turn.event = UsageEvent(UsageEvent::Fields{
        .agentType = AgentType::codex,
        .sessionId = sessionId_,
        .turnId = std::move(turnId),
        .modelId = rollout.model,
        .tokens = {.inputTokens = split.input,
                   .outputTokens = split.output,
                   .cachedTokens = last.cached,
                   .reasoningTokens = last.reasoning,
                   .totalTokens = eventTotal,
                   .contextWindow = contextWindow},
        .costEstimateUSD =
            ModelRateCard::estimateCost(rollout.model, split.input, split.output, last.cached, last.reasoning, std::nullopt),
        .quotaRemainingPercent = rollout.quota ? std::optional<double>(rollout.quota->percentageRemaining) : std::nullopt,
        .timestamp = timestamp.value_or(now),
        .source = "codex-session-rollout",
    });
    return turn;
}

std::optional<std::string> CodexRolloutDecoder::turnKey(std::string_view line) {
    static constexpr std::string_view kNeedle = "\"last_token_usage\"";
    // A cheap byte search rules out most lines before any parse.
    if (!::memmem(line.data(), line.size(), kNeedle.data(), kNeedle.size())) return std::nullopt;
    simdjson::dom::object root;
    if (!parse(line, root)) return std::nullopt;
    auto info = objectHereOrInPayload(root, objectAt(root, "payload"), "info");
    if (!info) return std::nullopt;
    auto lastTurn = objectAt(*info, "last_token_usage");
    auto cumulative = objectAt(*info, "total_token_usage");
    // Both blocks are required, so the key matches the one decode builds for a line that has a
    // running total.
    if (!lastTurn || !cumulative) return std::nullopt;
    return keyOf(countsOf(*cumulative), countsOf(*lastTurn));
}

std::optional<std::string> CodexRolloutDecoder::forkedFrom(std::string_view line) {
    simdjson::dom::object root;
    // Unlike decode, every line is parsed here, with no byte prefilter and no context.
    if (!parse(line, root) || textAt(root, "type") != std::optional<std::string_view>("session_meta"))
        return std::nullopt;
    auto payload = objectAt(root, "payload");
    if (!payload) return std::nullopt;
    auto id = textAt(*payload, "forked_from_id");
    if (!id || id->empty()) return std::nullopt;
    return std::string(*id);
}

ProviderBudgetReport CodexRolloutDecoder::report(const RolloutContext& rollout, Date readStarted, Date now) const {
    // With no session usage seen, the report carries empty counts recorded at the read's start.
    UsageMetrics usage = rollout.sessionUsage ? *rollout.sessionUsage : UsageMetrics{.recordedAt = readStarted};
    if (rollout.inherited && rollout.sessionUsage) {
        // A fork's session is its own turns: what its running total held
        // when it began (its parent's turns) is not its usage.
        const CumulativeUsage& from = *rollout.inherited;
        // The inherited total is split the same way the session usage was, so like counts are
        // subtracted. For example, fresh input 7000 less an inherited fresh 2000 leaves 5000, and
        // any result below 0 becomes 0.
        const SplitCounts split = splitCounts(from);
        auto minus = [](std::optional<int64_t>& count, std::optional<int64_t> part) {
            if (count && part) count = std::max<int64_t>(0, saturatingAdd(*count, -std::max<int64_t>(*part, INT64_MIN + 1)));
        };
        minus(usage.inputTokens, split.input);
        minus(usage.outputTokens, split.output);
        minus(usage.cachedTokens, from.cached);
        minus(usage.reasoningTokens, from.reasoning);
        // When the inherited total is absent, its input plus output stands in for it.
        minus(usage.totalTokens, from.total ? from.total : std::optional<int64_t>(saturatingAdd(from.input, from.output)));
    }
    std::optional<CostBudget> cost;
    // Missing counts are priced as 0; a cost is reported only when the rate card returns an
    // amount.
    if (auto amount = ModelRateCard::estimateCost(rollout.model, usage.inputTokens.value_or(0),
                                                  usage.outputTokens.value_or(0), usage.cachedTokens.value_or(0),
                                                  usage.reasoningTokens.value_or(0), std::nullopt))
        cost = CostBudget(*amount, true);
    // Context and quota are reported as known with weight 1.0 when seen, else as unavailable with
    // a reason.
    return ProviderBudgetReport(
        AgentType::codex, sessionId_, rollout.model,
        rollout.context ? BudgetMetric<ContextBudget>::known(*rollout.context, 1.0, "codex-rollout")
                        : BudgetMetric<ContextBudget>::unavailable("Context unavailable"),
        rollout.quota ? BudgetMetric<AccountQuotaBudget>::known(*rollout.quota, 1.0, "codex-rate-limits")
                      : BudgetMetric<AccountQuotaBudget>::unavailable("Quota unavailable"),
        usage, cost, std::nullopt, now, "codex");
}

} // namespace quorvel
