/*
 * Gives a total token count, preferring the reported total and otherwise summing input, output and
 * reasoning; e.g. 10 input, no output and 5 reasoning give 15, while all three absent give
 * nullopt.
 */
#include "Foundation/TokenCounts.h"

#include "Foundation/Numbers.h"

namespace quorvel {

std::optional<int64_t> derivedTotalTokens(std::optional<int64_t> input, std::optional<int64_t> output,
                                          std::optional<int64_t> reasoning) {
    int64_t sum = saturatingAdd(saturatingAdd(input, output), reasoning.value_or(0));
    if (sum < 1) return std::nullopt;
    return sum;
}

std::optional<int64_t> TokenCounts::effectiveTotalTokens() const {
    if (totalTokens) return totalTokens;
    return derivedTotalTokens(inputTokens, outputTokens, reasoningTokens);
}

} // namespace quorvel
