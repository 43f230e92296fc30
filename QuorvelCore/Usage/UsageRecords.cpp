#include "Usage/UsageRecords.h"

#include "Foundation/Numbers.h"

namespace quorvel {

std::optional<int64_t> derivedTotalTokens(std::optional<int64_t> input, std::optional<int64_t> output,
                                          std::optional<int64_t> reasoning) {
    int64_t sum = saturatingAdd(saturatingAdd(input, output), reasoning.value_or(0));
    if (sum < 1) return std::nullopt;
    return sum;
}

std::optional<int64_t> UsageMetrics::effectiveTotalTokens() const {
    if (totalTokens) return totalTokens;
    return derivedTotalTokens(inputTokens, outputTokens, reasoningTokens);
}

Json UsageMetrics::toJson(DateEncoding dates) const {
    Json j = Json::object();
    json::putOptional(j, "inputTokens", inputTokens);
    json::putOptional(j, "outputTokens", outputTokens);
    json::putOptional(j, "cachedTokens", cachedTokens);
    json::putOptional(j, "cacheWriteTokens", cacheWriteTokens);
    json::putOptional(j, "reasoningTokens", reasoningTokens);
    json::putOptional(j, "totalTokens", totalTokens);
    json::putOptional(j, "contextWindow", contextWindow);
    json::putOptional(j, "sessionCostEstimateUSD", sessionCostEstimateUSD);
    j["recordedAt"] = json::encodeDate(recordedAt, dates);
    return j;
}

UsageMetrics UsageMetrics::fromJson(const Json& j, DateEncoding dates) {
    UsageMetrics m;
    m.inputTokens = json::optionalInt64(j, "inputTokens");
    m.outputTokens = json::optionalInt64(j, "outputTokens");
    m.cachedTokens = json::optionalInt64(j, "cachedTokens");
    m.cacheWriteTokens = json::optionalInt64(j, "cacheWriteTokens");
    m.reasoningTokens = json::optionalInt64(j, "reasoningTokens");
    m.totalTokens = json::optionalInt64(j, "totalTokens");
    m.contextWindow = json::optionalInt64(j, "contextWindow");
    m.sessionCostEstimateUSD = json::optionalDouble(j, "sessionCostEstimateUSD");
    m.recordedAt = json::requireDate(j, "recordedAt", dates);
    return m;
}

} // namespace quorvel
