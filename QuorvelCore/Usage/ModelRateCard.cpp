/*
 * Holds a fixed table of models, each with prices per million tokens and a context-window size.
 * All lookups share one matcher, `rowOf`, which maps a free-form model id to a table row. `rates`
 * and `contextWindows` build read-only maps from the table the first time they are called.
 * `estimateCost` and `contextWindow` go straight through `rowOf`, so any change to the matching
 * rules affects prices and windows alike. The `Rate` constructor fills in the defaults for the
 * reasoning rate and the one-hour cache rate.
 */
#include "Usage/ModelRateCard.h"

#include <algorithm>
#include <cmath>

#include "Foundation/TextMatching.h"

namespace quorvel {

namespace {

// Prices in US dollars per million tokens.
struct Price {
    // Rows are filled by aggregate initialisation in this field order. A row that gives five
    // values leaves cacheWriteOneHour at 0.
    double input, output, cacheRead, cacheWrite, reasoning;
    // Anthropic bills a write to the one-hour cache at twice the input price
    // (the five-minute cache at 1.25 times, the column above); 0 elsewhere.
    double cacheWriteOneHour = 0;
};

// Each row joins a model key to its price and to its context window in tokens.
struct Row {
    const char* model;
    Price price;
    int64_t contextWindow;
};

// Prices several models share, each stated once.
constexpr Price kSonnet{3, 15, 0.3, 3.75, 15, 6};
constexpr Price kOpus{15, 75, 1.5, 18.75, 75, 30};
// These shared prices list five values, so their one-hour cache price is 0 and `Rate` falls back
// to cacheWrite for it. For kGpt5 that fallback is also 0.
constexpr Price kGpt5{1.25, 10, 0.125, 0, 10};
constexpr Price kO1{15, 60, 0, 0, 60};
constexpr Price kGeminiFlash{0.1, 0.4, 0.025, 0, 0.4};
constexpr Price kFree{0, 0, 0, 0, 0};

// Keys are written in lower case because they are compared with a lower-cased id. When two
// contained keys have the same length, the earlier row wins, because `rowOf` replaces its pick
// only for a strictly longer key.
constexpr Row kRows[] = {
    {"claude-3-5-sonnet-20241022", kSonnet, 200000},
    {"claude-3-5-sonnet", kSonnet, 200000},
    {"claude-3-sonnet", kSonnet, 200000},
    {"claude-3-5-haiku", {0.8, 4, 0.08, 1, 4, 1.6}, 200000},
    {"claude-3-opus", kOpus, 200000},
    {"claude-opus-5", kOpus, 200000},
    {"gpt-4o", {2.5, 10, 1.25, 0, 10}, 128000},
    {"gpt-4o-mini", {0.15, 0.6, 0.075, 0, 0.6}, 128000},
    {"o1-preview", kO1, 128000},
    {"o1-mini", {3, 12, 0, 0, 12}, 128000},
    {"o1", kO1, 200000},
    {"o3-mini", {1.1, 4.4, 0, 0, 4.4}, 200000},
    {"gpt-5.6-terra", {3, 12, 1.5, 0, 12}, 258400},
    {"gemini-1.5-pro", {3.5, 10.5, 0.875, 0, 10.5}, 2000000},
    {"gemini-1.5-flash", {0.075, 0.3, 0.01875, 0, 0.3}, 1000000},
    {"gemini-2.0-flash", kGeminiFlash, 1000000},
    {"gemini-3.7-flash", kGeminiFlash, 1000000},
    {"nemotron-3.5-lightning-free", kFree, 128000},
    {"deepseek-v4-flash-free", kFree, 128000},
    // The models the agents use today, at their public list prices.
    {"claude-opus-4-5", {5, 25, 0.5, 6.25, 25, 10}, 200000},
    {"claude-opus-4-1", kOpus, 200000},
    {"claude-opus-4", kOpus, 200000},
    {"claude-sonnet-4-5", kSonnet, 200000},
    {"claude-sonnet-4", kSonnet, 200000},
    {"claude-haiku-4-5", {1, 5, 0.1, 1.25, 5, 2}, 200000},
    {"gpt-5", kGpt5, 400000},
    {"gpt-5-codex", kGpt5, 400000},
    {"gpt-5.1", kGpt5, 400000},
    {"gpt-5.1-codex", kGpt5, 400000},
    {"gpt-5-mini", {0.25, 2, 0.025, 0, 2}, 400000},
};

// The row of a model id: the id is lower-cased and trimmed; an exact key
// wins, else the longest key contained in it, so that a dated
// "gpt-4o-mini-…" is priced as gpt-4o-mini and never as gpt-4o.
const Row* rowOf(const std::optional<std::string>& modelId) {
    if (!modelId) return nullptr;
    std::string lowered = text::lowercasedForMatching(*modelId);
    std::string_view normalized = text::trimmedUnicodeWhitespace(lowered);
    // An id that is absent, or empty after trimming, matches nothing. Without this check, an empty
    // id would be compared against every key.
    if (normalized.empty()) return nullptr;
    const Row* best = nullptr;
    size_t bestLength = 0;
    for (const Row& row : kRows) {
        const std::string_view key(row.model);
        // An exact match returns at once, so a longer key that happens to contain this id cannot
        // displace it.
        if (normalized == key) return &row;
        // For example, "gpt-5.1-codex-max" contains "gpt-5", "gpt-5.1" and "gpt-5.1-codex", and
        // the 13-character "gpt-5.1-codex" is the one kept.
        if (key.size() > bestLength && normalized.find(key) != std::string_view::npos) {
            best = &row;
            bestLength = key.size();
        }
    }
    return best;
}

// Goes through the Rate constructor so the reasoning and one-hour defaults apply the same way to
// the map and to `estimateCost`.
ModelRateCard::Rate rateOf(const Row& r) {
    const Price& p = r.price;
    return ModelRateCard::Rate(p.input, p.output, p.cacheRead, p.cacheWrite, p.reasoning, p.cacheWriteOneHour);
}

// One column of the card, keyed by model.
template <class Value, class Column>
std::unordered_map<std::string, Value> columnOf(Column column) {
    // emplace keeps the first entry for any repeated key, which matches the first-row-wins order
    // used by `rowOf` on exact matches.
    std::unordered_map<std::string, Value> table;
    for (const Row& r : kRows) table.emplace(r.model, column(r));
    return table;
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
    // A function-local static is built once, on the first call, and that build is thread-safe by
    // the language's rules. The reference stays valid for the rest of the program.
    static const auto table = columnOf<Rate>(rateOf);
    return table;
}

const std::unordered_map<std::string, int64_t>& ModelRateCard::contextWindows() {
    static const auto table = columnOf<int64_t>([](const Row& r) { return r.contextWindow; });
    return table;
}

std::optional<std::string> ModelRateCard::matchingKey(const std::optional<std::string>& modelId) {
    const Row* row = rowOf(modelId);
    if (!row) return std::nullopt;
    return std::string(row->model);
}

std::optional<double> ModelRateCard::estimateCost(const std::optional<std::string>& modelId,
                                                  std::optional<int64_t> inputTokens,
                                                  std::optional<int64_t> outputTokens,
                                                  std::optional<int64_t> cachedTokens,
                                                  std::optional<int64_t> reasoningTokens,
                                                  std::optional<int64_t> cacheWriteTokens,
                                                  std::optional<int64_t> cacheWriteOneHourTokens) {
    const Row* row = rowOf(modelId);
    if (!row) return std::nullopt;
    const Rate rate = rateOf(*row);
    // An absent count contributes 0. A negative count gives a negative term.
    auto millions = [](std::optional<int64_t> n) { return static_cast<double>(n.value_or(0)) / 1'000'000.0; };
    // The one-hour part is a share of the cache writes, never more than all of them.
    std::optional<int64_t> oneHour, fiveMinute = cacheWriteTokens;
    // The split applies only when both counts are present and positive. For example, 1,000,000
    // writes with 250,000 one-hour tokens on claude-sonnet-4-5 cost 0.75 × 3.75 + 0.25 × 6 =
    // 4.3125 dollars. A one-hour count above the total is capped, leaving 0 five-minute tokens. A
    // one-hour count given without cacheWriteTokens is ignored.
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

// Uses the same matcher as `estimateCost`, so an id that gets a price also gets a window.
std::optional<int64_t> ModelRateCard::contextWindow(const std::optional<std::string>& modelId) {
    const Row* row = rowOf(modelId);
    if (!row) return std::nullopt;
    return row->contextWindow;
}

} // namespace quorvel
