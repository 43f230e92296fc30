#pragma once
// The usage snapshot carried by agent sessions and budget reports.
#include <cstdint>
#include <optional>

#include "Foundation/Date.h"
#include "Foundation/Json.h"

namespace quorvel {

// One session's usage snapshot.
struct UsageMetrics {
    std::optional<int64_t> inputTokens;
    std::optional<int64_t> outputTokens;
    std::optional<int64_t> cachedTokens;
    std::optional<int64_t> cacheWriteTokens;
    std::optional<int64_t> reasoningTokens;
    std::optional<int64_t> totalTokens;
    std::optional<int64_t> contextWindow;
    std::optional<double> sessionCostEstimateUSD;
    Date recordedAt;

    // totalTokens when present, else input + output + reasoning when at least 1.
    // Cached tokens never count.
    std::optional<int64_t> effectiveTotalTokens() const;

    bool operator==(const UsageMetrics&) const = default;

    Json toJson(DateEncoding dates = DateEncoding::secondsSince2001) const;
    static UsageMetrics fromJson(const Json& json, DateEncoding dates = DateEncoding::secondsSince2001);
};

// input + output + reasoning (absent as 0, saturating), or nullopt when below 1.
std::optional<int64_t> derivedTotalTokens(std::optional<int64_t> input, std::optional<int64_t> output,
                                          std::optional<int64_t> reasoning);

} // namespace quorvel
