#pragma once
// The built-in prices and context-window sizes of the models whose usage we track.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel {

class ModelRateCard {
public:
    // Prices in US dollars per million tokens.
    struct Rate {
        double inputPerMillionUSD = 0;
        double outputPerMillionUSD = 0;
        double cacheReadPerMillionUSD = 0;
        double cacheWritePerMillionUSD = 0;
        double reasoningPerMillionUSD = 0;
        // Tokens written to a one-hour cache (cacheWrite is the five-minute cache's price).
        double cacheWriteOneHourPerMillionUSD = 0;

        Rate() = default;
        // A reasoning rate of 0, below 0 or NaN means reasoning is billed as output.
        // Without a one-hour price (0), one-hour writes cost what any cache write does.
        Rate(double input, double output, double cacheRead, double cacheWrite, double reasoning,
             double cacheWriteOneHour = 0);
        bool operator==(const Rate&) const = default;
    };

    ModelRateCard() = delete;

    // Keyed by lower-case model id; built once, never changed.
    static const std::unordered_map<std::string, Rate>& rates();
    static const std::unordered_map<std::string, int64_t>& contextWindows();

    // Cost in US dollars of the given counts on the model, absent when the model
    // has no rate. Nothing is clamped: negative counts give negative terms.
    // `cacheWriteOneHourTokens` is the part of the cache writes that went to
    // the one-hour cache (at most all of them); the rest is priced at the
    // five-minute rate.
    static std::optional<double> estimateCost(const std::optional<std::string>& modelId,
                                              std::optional<int64_t> inputTokens,
                                              std::optional<int64_t> outputTokens,
                                              std::optional<int64_t> cachedTokens,
                                              std::optional<int64_t> reasoningTokens,
                                              std::optional<int64_t> cacheWriteTokens,
                                              std::optional<int64_t> cacheWriteOneHourTokens = std::nullopt);
    static std::optional<int64_t> contextWindow(const std::optional<std::string>& modelId);

    // The lookup both operations share: the id is lower-cased and trimmed; an
    // exact key wins, else the longest key contained in the id. Absent for an
    // absent or empty id or when no key matches.
    static std::optional<std::string> matchingKey(const std::optional<std::string>& modelId);
};

} // namespace quorvel
