/*
 * Checks the model rate card: its two tables keyed by model id, the lookup that maps a raw id onto
 * a key, and the cost estimate built from per-million prices. Every test goes through static
 * members, so all of them read the same tables. matchingKey picks the key, and contextWindow and
 * estimateCost give a value for an id only when it finds one, as the lookup test checks. A cost is
 * the sum of each token count times its per-million price, with cache writes split between a
 * five-minute price and a one-hour price.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Usage/ModelRateCard.h"

using namespace quorvel;

// Both tables hold the same 30 ids, so every priced model also has a context window.
TEST(ModelRateCard, TablesHoldTheNineteenFirstModelsAndTodaysOnes) {
    EXPECT_EQ(ModelRateCard::rates().size(), 30u);
    EXPECT_EQ(ModelRateCard::contextWindows().size(), 30u);
    for (const auto& [model, rate] : ModelRateCard::rates()) {
        EXPECT_EQ(ModelRateCard::contextWindows().count(model), 1u) << model;
    }
    // The five-argument Rate equals the stored row because it sets the one-hour price to the
    // cache-write price, 0 for this model.
    EXPECT_EQ(ModelRateCard::rates().at("gemini-1.5-flash"), ModelRateCard::Rate(0.075, 0.3, 0.01875, 0, 0.3));
    EXPECT_EQ(ModelRateCard::contextWindows().at("gpt-5.6-terra"), 258400);
}

// Every model the card prices, each with its whole row: the prices (input,
// output, cache read, cache write, reasoning, one-hour cache write) and the
// context window. A price changed by a rewrite of the table shows here, in
// the table and in the costs worked out from it.
TEST(ModelRateCard, EveryModelKeepsItsPricesAndWindow) {
    // One row per priced model; rate lists the six prices in constructor order.
    struct Case {
        const char* id;
        ModelRateCard::Rate rate;
        int64_t window;
    };
    const Case cases[] = {
        {"claude-3-5-sonnet-20241022", {3, 15, 0.3, 3.75, 15, 6}, 200000},
        {"claude-3-5-sonnet", {3, 15, 0.3, 3.75, 15, 6}, 200000},
        {"claude-3-sonnet", {3, 15, 0.3, 3.75, 15, 6}, 200000},
        {"claude-3-5-haiku", {0.8, 4, 0.08, 1, 4, 1.6}, 200000},
        {"claude-3-opus", {15, 75, 1.5, 18.75, 75, 30}, 200000},
        {"claude-opus-5", {15, 75, 1.5, 18.75, 75, 30}, 200000},
        {"gpt-4o", {2.5, 10, 1.25, 0, 10, 0}, 128000},
        {"gpt-4o-mini", {0.15, 0.6, 0.075, 0, 0.6, 0}, 128000},
        {"o1-preview", {15, 60, 0, 0, 60, 0}, 128000},
        {"o1-mini", {3, 12, 0, 0, 12, 0}, 128000},
        {"o1", {15, 60, 0, 0, 60, 0}, 200000},
        {"o3-mini", {1.1, 4.4, 0, 0, 4.4, 0}, 200000},
        {"gpt-5.6-terra", {3, 12, 1.5, 0, 12, 0}, 258400},
        {"gemini-1.5-pro", {3.5, 10.5, 0.875, 0, 10.5, 0}, 2000000},
        {"gemini-1.5-flash", {0.075, 0.3, 0.01875, 0, 0.3, 0}, 1000000},
        {"gemini-2.0-flash", {0.1, 0.4, 0.025, 0, 0.4, 0}, 1000000},
        {"gemini-3.7-flash", {0.1, 0.4, 0.025, 0, 0.4, 0}, 1000000},
        {"nemotron-3.5-lightning-free", {0, 0, 0, 0, 0, 0}, 128000},
        {"deepseek-v4-flash-free", {0, 0, 0, 0, 0, 0}, 128000},
        {"claude-opus-4-5", {5, 25, 0.5, 6.25, 25, 10}, 200000},
        {"claude-opus-4-1", {15, 75, 1.5, 18.75, 75, 30}, 200000},
        {"claude-opus-4", {15, 75, 1.5, 18.75, 75, 30}, 200000},
        {"claude-sonnet-4-5", {3, 15, 0.3, 3.75, 15, 6}, 200000},
        {"claude-sonnet-4", {3, 15, 0.3, 3.75, 15, 6}, 200000},
        {"claude-haiku-4-5", {1, 5, 0.1, 1.25, 5, 2}, 200000},
        {"gpt-5", {1.25, 10, 0.125, 0, 10, 0}, 400000},
        {"gpt-5-codex", {1.25, 10, 0.125, 0, 10, 0}, 400000},
        {"gpt-5.1", {1.25, 10, 0.125, 0, 10, 0}, 400000},
        {"gpt-5.1-codex", {1.25, 10, 0.125, 0, 10, 0}, 400000},
        {"gpt-5-mini", {0.25, 2, 0.025, 0, 2, 0}, 400000},
    };
    // The case list must be as long as the table, so a model added to the card without a row here
    // fails the test.
    EXPECT_EQ(std::size(cases), ModelRateCard::rates().size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string id(c.id);
        // A key given exactly must resolve to itself, even when a shorter key such as gpt-5 sits
        // inside it.
        EXPECT_EQ(ModelRateCard::matchingKey(id), id);
        ASSERT_EQ(ModelRateCard::rates().count(id), 1u);
        EXPECT_EQ(ModelRateCard::rates().at(id), c.rate);
        EXPECT_EQ(ModelRateCard::contextWindows().at(id), c.window);
        EXPECT_EQ(ModelRateCard::contextWindow(id), c.window);
        // A million tokens of each kind, a quarter of the cache writes to the one-hour cache.
        const ModelRateCard::Rate& r = c.rate;
        // For claude-3-5-sonnet this sums to 3 + 15 + 0.3 + 0.75 × 3.75 + 15 + 0.25 × 6 = 37.6125.
        const double expected = r.inputPerMillionUSD + r.outputPerMillionUSD + r.cacheReadPerMillionUSD +
                                0.75 * r.cacheWritePerMillionUSD + r.reasoningPerMillionUSD +
                                0.25 * r.cacheWriteOneHourPerMillionUSD;
        // After the id the counts run input, output, cached, reasoning, cache writes, then the
        // one-hour part of those writes.
        const auto cost =
            ModelRateCard::estimateCost(id, 1'000'000, 1'000'000, 1'000'000, 1'000'000, 1'000'000, 250'000);
        ASSERT_TRUE(cost);
        EXPECT_NEAR(*cost, expected, 1e-9);
    }
}

// Ids are trimmed of ASCII and Unicode whitespace and lower-cased. An id that is not itself a key
// takes the longest key found anywhere inside it. One that holds no key gives no key, no window
// and no cost.
TEST(ModelRateCard, LooksUpNormalisedIdsExactlyThenByTheLongestContainedKey) {
    struct Case {
        std::optional<std::string> id;
        std::optional<std::string> key;
    };
    // gpt-4 finds nothing because every gpt key is longer than it. The broken UTF-8 byte stops the
    // match at gpt-4o, short of gpt-4o-mini.
    const Case cases[] = {
        {" GPT-4O\n", "gpt-4o"},
        {"\u00A0\u2028Claude-3-Opus\u3000\t", "claude-3-opus"},
        {"anthropic/claude-3-opus@latest", "claude-3-opus"},
        // Ids holding two keys take the longer one, whatever the hash order.
        {"gpt-4o-mini-2024-07-18", "gpt-4o-mini"},
        {"openai/o1-preview-2024-09-12", "o1-preview"},
        {"o1-mini-2024-09-12", "o1-mini"},
        {"claude-3-5-sonnet-20241022-v2:0", "claude-3-5-sonnet-20241022"},
        {"gpt-4o-2024-08-06", "gpt-4o"},
        {"o1-2024-12-17", "o1"},
        {"pro1", "o1"},   // keys are plain substrings
        {"gpt-4", std::nullopt},
        {"llama-3", std::nullopt},
        {"", std::nullopt},
        {" \n\t ", std::nullopt},
        {std::nullopt, std::nullopt},
        {"gpt-4o-m\xC3\x28", "gpt-4o"},                // invalid UTF-8 does no harm
        {"DEEPSEE\u212A-V4-FLASH-FREE", "deepseek-v4-flash-free"},   // Kelvin sign lower-cases to k
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.value_or("<absent>"));
        EXPECT_EQ(ModelRateCard::matchingKey(c.id), c.key);
        auto window = ModelRateCard::contextWindow(c.id);
        auto cost = ModelRateCard::estimateCost(c.id, 1, 1, 1, 1, 1);
        // Window and cost follow the key: present together with it, absent together without it.
        EXPECT_EQ(window.has_value(), c.key.has_value());
        EXPECT_EQ(cost.has_value(), c.key.has_value());
        if (c.key) {
            EXPECT_EQ(*window, ModelRateCard::contextWindows().at(*c.key));
        }
    }
    // The padded id resolves to gpt-4o's 128,000 window, and a key wrapped in other text still
    // finds claude-3-opus's 200,000.
    EXPECT_EQ(ModelRateCard::contextWindow(" GPT-4O\n"), 128000);
    EXPECT_EQ(ModelRateCard::contextWindow("x-claude-3-opus-y"), 200000);
}

// Counts are per-million. On claude-3-5-sonnet, 1,000,000 input plus 1,000,000 output cost 3 + 15
// = 18, and 1,000,000 cached adds 0.3. On o1, 2,000 reasoning tokens at 60 cost 0.12.
// x-claude-3-opus-y resolves to claude-3-opus, so 1,000 input at 15 plus 1,000 output at 75 cost
// 0.015 + 0.075 = 0.09. Absent counts add nothing.
TEST(ModelRateCard, EstimatesCost) {
    struct Case {
        const char* model;
        std::optional<int64_t> input, output, cached, reasoning, cacheWrite;
        double expected;
    };
    const std::optional<int64_t> none;
    const Case cases[] = {
        {"claude-3-5-sonnet", 1'000'000, 1'000'000, none, none, none, 18.0},
        {"claude-3-5-sonnet", 1'000'000, 1'000'000, 1'000'000, none, none, 18.3},
        {"claude-3-5-sonnet", none, none, none, none, none, 0.0},
        {"claude-3-5-sonnet", none, none, none, none, 1'000'000, 3.75},
        {"o1", none, none, none, 2000, none, 0.12},
        {"deepseek-v4-flash-free", 123456789, 987654321, 5, 6, 7, 0.0},
        {"gpt-4o", -1'000'000, none, none, none, none, -2.5},   // nothing is clamped
        {"x-claude-3-opus-y", 1000, 1000, none, none, none, 0.09},
    };
    for (const auto& c : cases) {
        auto cost = ModelRateCard::estimateCost(std::string(c.model), c.input, c.output, c.cached, c.reasoning,
                                                c.cacheWrite);
        ASSERT_TRUE(cost.has_value()) << c.model;
        EXPECT_NEAR(*cost, c.expected, 1e-12) << c.model;
    }
    // An id with no matching key gives no cost, whatever the counts.
    EXPECT_EQ(ModelRateCard::estimateCost(std::string("no-such-model"), 1'000'000, 1, 1, 1, 1), std::nullopt);
    // Counts at the 64-bit limit stay finite.
    auto huge = ModelRateCard::estimateCost(std::string("claude-3-opus"), INT64_MAX, INT64_MAX, INT64_MAX,
                                            INT64_MAX, INT64_MAX);
    ASSERT_TRUE(huge);
    // Five counts of INT64_MAX must still give a finite result.
    EXPECT_TRUE(std::isfinite(*huge));
}

// Rows whose id starts with claude price the one-hour write at twice the input, so sonnet goes
// from 3 to 6. Every other row sets it equal to its cache-write price, which is 0 in each
// non-Claude row.
TEST(ModelRateCard, EveryClaudeRowPricesOneHourCacheWritesAtTwiceTheInput) {
    for (const auto& [model, rate] : ModelRateCard::rates()) {
        SCOPED_TRACE(model);
        // rfind from position 0 tests for the prefix only.
        if (model.rfind("claude", 0) == 0)
            EXPECT_EQ(rate.cacheWriteOneHourPerMillionUSD, 2 * rate.inputPerMillionUSD);
        else
            EXPECT_EQ(rate.cacheWriteOneHourPerMillionUSD, rate.cacheWritePerMillionUSD);
    }
    // The one-hour part of the writes at its own rate, the rest at the
    // five-minute rate; a part larger than the writes counts as all of them.
    struct Case {
        const char* name;
        std::optional<int64_t> writes, oneHour;
        double expected;
    };
    const std::optional<int64_t> none;
    // On claude-sonnet-4-5 (five-minute 3.75, one-hour 6) the quarter case is 2.8125 + 1.5 =
    // 4.3125. A split larger than the writes is capped at the writes, a split with no writes bills
    // nothing, and a negative split counts as no split.
    const Case cases[] = {
        {"no split", 1'000'000, none, 3.75},
        {"all five-minute", 1'000'000, 0, 3.75},
        {"quarter one-hour", 1'000'000, 250'000, 0.75 * 3.75 + 0.25 * 6},
        {"all one-hour", 1'000'000, 1'000'000, 6},
        {"split above the writes", 1'000'000, 3'000'000, 6},
        {"split without writes", none, 500'000, 0},
        {"negative split", 1'000'000, -5, 3.75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(*ModelRateCard::estimateCost(std::string("claude-sonnet-4-5"), none, none, none, none, c.writes,
                                                 c.oneHour),
                    c.expected, 1e-12);
    }
    // Models without a one-hour price bill the part as any cache write.
    EXPECT_EQ(ModelRateCard::Rate(1, 7, 0.5, 0.25, 3).cacheWriteOneHourPerMillionUSD, 0.25);
}

TEST(ModelRateCard, RateBillsReasoningAsOutputWhenNotPositive) {
    // A reasoning price that is zero, negative or NaN falls back to the output price, 7 here; a
    // positive one, 3, is kept as given.
    EXPECT_EQ(ModelRateCard::Rate(1, 7, 0, 0, 0).reasoningPerMillionUSD, 7);
    EXPECT_EQ(ModelRateCard::Rate(1, 7, 0, 0, -2).reasoningPerMillionUSD, 7);
    EXPECT_EQ(ModelRateCard::Rate(1, 7, 0, 0, std::nan("")).reasoningPerMillionUSD, 7);
    EXPECT_EQ(ModelRateCard::Rate(1, 7, 0.5, 0.25, 3).reasoningPerMillionUSD, 3);
    EXPECT_EQ(ModelRateCard::Rate(1, 7, 0.5, 0.25, 3).cacheWritePerMillionUSD, 0.25);
}

// Dated or suffixed ids resolve by the longest contained key. gpt-5.1-codex-max holds gpt-5,
// gpt-5.1 and gpt-5.1-codex and takes the last. gpt-5-2025-08-07 holds only gpt-5.
TEST(ModelRateCard, PricesTheModelsTheAgentsUseToday) {
    struct Case {
        const char* id;  // as the agents write it
        const char* key;
        ModelRateCard::Rate rate;
        int64_t window;
    };
    // Claude's rows carry the one-hour cache-write price (twice the input price).
    const ModelRateCard::Rate opus45(5, 25, 0.5, 6.25, 25, 10), opus(15, 75, 1.5, 18.75, 75, 30),
        sonnet(3, 15, 0.3, 3.75, 15, 6), haiku(1, 5, 0.1, 1.25, 5, 2), gpt5(1.25, 10, 0.125, 0, 10),
        gpt5mini(0.25, 2, 0.025, 0, 2);
    // gpt5 and gpt5mini use the five-argument constructor, which leaves their one-hour price at
    // their cache-write price of 0.
    const Case cases[] = {
        {"claude-opus-4-5-20251101", "claude-opus-4-5", opus45, 200000},
        {"claude-opus-4-1-20250805", "claude-opus-4-1", opus, 200000},
        {"claude-opus-4-20250514", "claude-opus-4", opus, 200000},
        {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5", sonnet, 200000},
        {"claude-sonnet-4-20250514", "claude-sonnet-4", sonnet, 200000},
        {"claude-haiku-4-5-20251001", "claude-haiku-4-5", haiku, 200000},
        {"gpt-5", "gpt-5", gpt5, 400000},
        {"gpt-5-codex", "gpt-5-codex", gpt5, 400000},
        {"gpt-5.1", "gpt-5.1", gpt5, 400000},
        {"gpt-5.1-codex", "gpt-5.1-codex", gpt5, 400000},
        {"gpt-5.1-codex-max", "gpt-5.1-codex", gpt5, 400000},
        {"gpt-5-mini-2025-08-07", "gpt-5-mini", gpt5mini, 400000},
        {"gpt-5-2025-08-07", "gpt-5", gpt5, 400000},
        {"gpt-5.6-terra", "gpt-5.6-terra", ModelRateCard::Rate(3, 12, 1.5, 0, 12), 258400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(ModelRateCard::matchingKey(std::string(c.id)), c.key);
        EXPECT_EQ(ModelRateCard::rates().at(c.key), c.rate);
        EXPECT_EQ(ModelRateCard::contextWindow(std::string(c.id)), c.window);
    }
    // A Codex turn on gpt-5 with its cached input and reasoning apart:
    // 4,000 fresh + 6,000 cached input, 500 output + 1,500 reasoning.
    EXPECT_NEAR(*ModelRateCard::estimateCost(std::string("gpt-5-codex"), 4000, 500, 6000, 1500, std::nullopt),
                0.02575, 1e-12);
}
