#include "Usage/ModelRateCard.h"

#include <algorithm>
#include <cmath>

#include "Foundation/TextMatching.h"

namespace quorvel {

namespace {

struct Row {
    const char* model;
    double input, output, cacheRead, cacheWrite, reasoning;
    int64_t contextWindow;
    // Anthropic bills a write to the one-hour cache at twice the input price
    // (the five-minute cache at 1.25 times, the column above); 0 elsewhere.
    double cacheWriteOneHour = 0;
};

constexpr Row kRows[] = {
    {"claude-3-5-sonnet-20241022", 3, 15, 0.3, 3.75, 15, 200000, 6},
    {"claude-3-5-sonnet", 3, 15, 0.3, 3.75, 15, 200000, 6},
    {"claude-3-sonnet", 3, 15, 0.3, 3.75, 15, 200000, 6},
    {"claude-3-5-haiku", 0.8, 4, 0.08, 1, 4, 200000, 1.6},
    {"claude-3-opus", 15, 75, 1.5, 18.75, 75, 200000, 30},
    {"claude-opus-5", 15, 75, 1.5, 18.75, 75, 200000, 30},
    {"gpt-4o", 2.5, 10, 1.25, 0, 10, 128000},
    {"gpt-4o-mini", 0.15, 0.6, 0.075, 0, 0.6, 128000},
    {"o1-preview", 15, 60, 0, 0, 60, 128000},
    {"o1-mini", 3, 12, 0, 0, 12, 128000},
    {"o1", 15, 60, 0, 0, 60, 200000},
    {"o3-mini", 1.1, 4.4, 0, 0, 4.4, 200000},
    {"gpt-5.6-terra", 3, 12, 1.5, 0, 12, 258400},
    {"gemini-1.5-pro", 3.5, 10.5, 0.875, 0, 10.5, 2000000},
    {"gemini-1.5-flash", 0.075, 0.3, 0.01875, 0, 0.3, 1000000},
    {"gemini-2.0-flash", 0.1, 0.4, 0.025, 0, 0.4, 1000000},
    {"gemini-3.7-flash", 0.1, 0.4, 0.025, 0, 0.4, 1000000},
    {"nemotron-3.5-lightning-free", 0, 0, 0, 0, 0, 128000},
    {"deepseek-v4-flash-free", 0, 0, 0, 0, 0, 128000},
    // The models the agents use today, at their public list prices.
    {"claude-opus-4-5", 5, 25, 0.5, 6.25, 25, 200000, 10},
    {"claude-opus-4-1", 15, 75, 1.5, 18.75, 75, 200000, 30},
    {"claude-opus-4", 15, 75, 1.5, 18.75, 75, 200000, 30},
    {"claude-sonnet-4-5", 3, 15, 0.3, 3.75, 15, 200000, 6},
    {"claude-sonnet-4", 3, 15, 0.3, 3.75, 15, 200000, 6},
    {"claude-haiku-4-5", 1, 5, 0.1, 1.25, 5, 200000, 2},
    {"gpt-5", 1.25, 10, 0.125, 0, 10, 400000},
    {"gpt-5-codex", 1.25, 10, 0.125, 0, 10, 400000},
    {"gpt-5.1", 1.25, 10, 0.125, 0, 10, 400000},
    {"gpt-5.1-codex", 1.25, 10, 0.125, 0, 10, 400000},
    {"gpt-5-mini", 0.25, 2, 0.025, 0, 2, 400000},
};

// Keys contained in an id that equals none of them: the longest wins, so that a
// dated "gpt-4o-mini-…" is priced as gpt-4o-mini and never as gpt-4o.
std::optional<std::string> lookup(const std::optional<std::string>& modelId) {
    if (!modelId) return std::nullopt;
    std::string lowered = text::lowercasedForMatching(*modelId);
    std::string_view normalized = text::trimmedUnicodeWhitespace(lowered);
    if (normalized.empty()) return std::nullopt;
    for (const Row& row : kRows)
        if (normalized == row.model) return std::string(row.model);
    std::string_view best;
    for (const Row& row : kRows) {
        std::string_view key(row.model);
        if (key.size() > best.size() && normalized.find(key) != std::string_view::npos) best = key;
    }
    if (best.empty()) return std::nullopt;
    return std::string(best);
}

} // namespace

ModelRateCard::Rate::Rate(double input, double output, double cacheRead, double cacheWrite, double reasoning,
                          double cacheWriteOneHour)
    : inputPerMillionUSD(input),
      outputPerMillionUSD(output),
      cacheReadPerMillionUSD(cacheRead),
      cacheWritePerMillionUSD(cacheWrite),
      reasoningPerMillionUSD(reasoning > 0 ? reasoning : output),
      cacheWriteOneHourPerMillionUSD(cacheWriteOneHour > 0 ? cacheWriteOneHour : cacheWrite) {}

const std::unordered_map<std::string, ModelRateCard::Rate>& ModelRateCard::rates() {
    static const std::unordered_map<std::string, Rate> table = [] {
        std::unordered_map<std::string, Rate> t;
        for (const Row& r : kRows)
            t.emplace(r.model, Rate(r.input, r.output, r.cacheRead, r.cacheWrite, r.reasoning, r.cacheWriteOneHour));
        return t;
    }();
    return table;
}

const std::unordered_map<std::string, int64_t>& ModelRateCard::contextWindows() {
    static const std::unordered_map<std::string, int64_t> table = [] {
        std::unordered_map<std::string, int64_t> t;
        for (const Row& r : kRows) t.emplace(r.model, r.contextWindow);
        return t;
    }();
    return table;
}

std::optional<std::string> ModelRateCard::matchingKey(const std::optional<std::string>& modelId) {
    return lookup(modelId);
}

std::optional<double> ModelRateCard::estimateCost(const std::optional<std::string>& modelId,
                                                  std::optional<int64_t> inputTokens,
                                                  std::optional<int64_t> outputTokens,
                                                  std::optional<int64_t> cachedTokens,
                                                  std::optional<int64_t> reasoningTokens,
                                                  std::optional<int64_t> cacheWriteTokens,
                                                  std::optional<int64_t> cacheWriteOneHourTokens) {
    auto key = lookup(modelId);
    if (!key) return std::nullopt;
    const Rate& rate = rates().at(*key);
    auto millions = [](std::optional<int64_t> n) { return static_cast<double>(n.value_or(0)) / 1'000'000.0; };
    // The one-hour part is a share of the cache writes, never more than all of them.
    std::optional<int64_t> oneHour, fiveMinute = cacheWriteTokens;
    if (cacheWriteTokens && cacheWriteOneHourTokens && *cacheWriteOneHourTokens > 0 && *cacheWriteTokens > 0) {
        oneHour = std::min(*cacheWriteOneHourTokens, *cacheWriteTokens);
        fiveMinute = *cacheWriteTokens - *oneHour;
    }
    return millions(inputTokens) * rate.inputPerMillionUSD + millions(outputTokens) * rate.outputPerMillionUSD +
           millions(cachedTokens) * rate.cacheReadPerMillionUSD +
           millions(fiveMinute) * rate.cacheWritePerMillionUSD +
           millions(reasoningTokens) * rate.reasoningPerMillionUSD +
           millions(oneHour) * rate.cacheWriteOneHourPerMillionUSD;
}

std::optional<int64_t> ModelRateCard::contextWindow(const std::optional<std::string>& modelId) {
    auto key = lookup(modelId);
    if (!key) return std::nullopt;
    return contextWindows().at(*key);
}

} // namespace quorvel
