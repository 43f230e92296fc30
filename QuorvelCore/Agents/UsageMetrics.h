#pragma once
// The usage snapshot carried by agent sessions and budget reports.
#include <cstdint>
#include <optional>

#include "Foundation/Date.h"
#include "Foundation/Json.h"
#include "Foundation/TokenCounts.h"

namespace quorvel {

// One session's usage snapshot.
struct UsageMetrics : TokenCounts {
    std::optional<double> sessionCostEstimateUSD;
    Date recordedAt;

    bool operator==(const UsageMetrics&) const = default;

    Json toJson(DateEncoding dates = DateEncoding::secondsSince2001) const;
    static UsageMetrics fromJson(const Json& json, DateEncoding dates = DateEncoding::secondsSince2001);
};

} // namespace quorvel
