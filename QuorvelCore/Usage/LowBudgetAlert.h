#pragma once
// Grading what is left of a budget into a low-budget alert, and the compact
// token text the budget lines use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/Json.h"

namespace quorvel {

// Ordered by severity: warning < critical < exhausted.
enum class LowBudgetLevel { warning, critical, exhausted };
enum class LowBudgetMetricType { context, quota };

std::string_view rawValue(LowBudgetLevel level);
std::string_view rawValue(LowBudgetMetricType type);
std::optional<LowBudgetLevel> lowBudgetLevelFromRaw(std::string_view raw);
std::optional<LowBudgetMetricType> lowBudgetMetricTypeFromRaw(std::string_view raw);
// "Low", "Critically Low", "Exhausted".
std::string_view displayLabel(LowBudgetLevel level);

struct LowBudgetAlert {
    LowBudgetLevel level = LowBudgetLevel::warning;
    LowBudgetMetricType metricType = LowBudgetMetricType::context;
    double percentageRemaining = 0.0;  // unrounded
    std::string message;

    bool operator==(const LowBudgetAlert&) const = default;
    Json toJson() const;
    static LowBudgetAlert fromJson(const Json& json);
};

class LowBudgetThreshold {
public:
    LowBudgetThreshold() = delete;
    // Grades the quota first, then the context; the context replaces the quota's
    // alert only when strictly more severe. Limits 20, 10 and 5 are inclusive;
    // NaN or above 20 gives no alert.
    static std::optional<LowBudgetAlert> evaluate(std::optional<double> contextRemainingPercent,
                                                  std::optional<double> quotaRemainingPercent);
};

// A percentage as a whole number, halves away from zero: 7.5 -> "8", 19.5 -> "20".
std::string formatRoundedPercent(double percent);

// 950 -> "950", 1,499 -> "1k", 999,500 -> "1000k", 1,500,000 -> "1.5M", 2,000,000 -> "2M".
std::string formatTokenCompact(int64_t count);

} // namespace quorvel
