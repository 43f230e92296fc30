#pragma once
// The optional token counts one usage observation carries, and the one table
// that names them: what reads, writes, stores and compares the counts walks
// the table instead of listing the members again.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel {

struct TokenCounts {
    std::optional<int64_t> inputTokens{};
    std::optional<int64_t> outputTokens{};
    std::optional<int64_t> cachedTokens{};
    std::optional<int64_t> cacheWriteTokens{};
    std::optional<int64_t> reasoningTokens{};
    std::optional<int64_t> totalTokens{};
    std::optional<int64_t> contextWindow{};

    // totalTokens when present, else input + output + reasoning when at least 1.
    // Cached and cache-write tokens never count.
    std::optional<int64_t> effectiveTotalTokens() const;

    bool operator==(const TokenCounts&) const = default;
};

// input + output + reasoning (absent as 0, saturating), or nullopt when below 1.
std::optional<int64_t> derivedTotalTokens(std::optional<int64_t> input, std::optional<int64_t> output,
                                          std::optional<int64_t> reasoning);

struct TokenCountName {
    // The key in the usage records and the usage file.
    const char* name;
    // The key on the hook wire; nullptr for a count the hook channel does not carry.
    const char* hookName;
    std::optional<int64_t> TokenCounts::*member;
};

// In the order the records write them; the store keeps count i in slot i.
inline constexpr std::array<TokenCountName, 7> kTokenCountNames{{
    {"inputTokens", "input_tokens", &TokenCounts::inputTokens},
    {"outputTokens", "output_tokens", &TokenCounts::outputTokens},
    {"cachedTokens", "cached_tokens", &TokenCounts::cachedTokens},
    {"cacheWriteTokens", nullptr, &TokenCounts::cacheWriteTokens},
    {"reasoningTokens", "reasoning_tokens", &TokenCounts::reasoningTokens},
    {"totalTokens", nullptr, &TokenCounts::totalTokens},
    {"contextWindow", nullptr, &TokenCounts::contextWindow},
}};

// The count a record name stands for; nullptr for any other name.
constexpr std::optional<int64_t> TokenCounts::*tokenCountNamed(std::string_view name) {
    for (const auto& c : kTokenCountNames)
        if (name == c.name) return c.member;
    return nullptr;
}

} // namespace quorvel
