/*
 * Converts alert levels and metric types to and from their raw strings, reads and writes alerts as
 * JSON, grades remaining percentages into alerts, and formats token counts compactly. `evaluate`
 * passes the quota percentage and then the context percentage through `grade` and keeps the more
 * severe alert. When both alerts have the same level, the quota's alert is kept.
 * `formatTokenCompact` uses a millions form, a thousands form or the plain count, depending on how
 * large the count is.
 */
#include "Usage/LowBudgetAlert.h"

#include <cctype>
#include <charconv>
#include <cmath>

#include "Foundation/Numbers.h"

namespace quorvel {

std::string_view rawValue(LowBudgetLevel level) {
    switch (level) {
    case LowBudgetLevel::warning: return "warning";
    case LowBudgetLevel::critical: return "critical";
    case LowBudgetLevel::exhausted: return "exhausted";
    }
    // An enum class can hold a value outside its listed cases, for example after an integer cast,
    // and such a value falls back to "warning" here.
    return "warning";
}

std::string_view rawValue(LowBudgetMetricType type) {
    // Any value that is not quota, including an out-of-range one, is written as "context".
    return type == LowBudgetMetricType::quota ? "quota" : "context";
}

// Matching is exact and case-sensitive, so "Warning" gives nullopt and `fromJson` then throws.
std::optional<LowBudgetLevel> lowBudgetLevelFromRaw(std::string_view raw) {
    if (raw == "warning") return LowBudgetLevel::warning;
    if (raw == "critical") return LowBudgetLevel::critical;
    if (raw == "exhausted") return LowBudgetLevel::exhausted;
    return std::nullopt;
}

std::optional<LowBudgetMetricType> lowBudgetMetricTypeFromRaw(std::string_view raw) {
    if (raw == "context") return LowBudgetMetricType::context;
    if (raw == "quota") return LowBudgetMetricType::quota;
    return std::nullopt;
}

std::string_view displayLabel(LowBudgetLevel level) {
    switch (level) {
    case LowBudgetLevel::warning: return "Low";
    case LowBudgetLevel::critical: return "Critically Low";
    case LowBudgetLevel::exhausted: return "Exhausted";
    }
    return "Low";
}

Json LowBudgetAlert::toJson() const {
    Json j = Json::object();
    j["level"] = std::string(rawValue(level));
    j["metricType"] = std::string(rawValue(metricType));
    json::putDouble(j, "percentageRemaining", percentageRemaining);
    j["message"] = message;
    return j;
}

LowBudgetAlert LowBudgetAlert::fromJson(const Json& j) {
    LowBudgetAlert a;
    // Both enum strings are checked before any field of the local alert is set, so an unknown
    // value throws before anything is assigned.
    auto level = lowBudgetLevelFromRaw(json::requireString(j, "level"));
    if (!level) throw JsonDecodeError("Key 'level': unknown LowBudgetLevel");
    auto metric = lowBudgetMetricTypeFromRaw(json::requireString(j, "metricType"));
    if (!metric) throw JsonDecodeError("Key 'metricType': unknown LowBudgetMetricType");
    a.level = *level;
    a.metricType = *metric;
    a.percentageRemaining = json::requireDouble(j, "percentageRemaining");
    a.message = json::requireString(j, "message");
    return a;
}

// std::round rounds halves away from zero, so -2.5 becomes "-3" and 19.5 becomes "20".
std::string formatRoundedPercent(double percent) { return formatInt(clampToInt64(std::round(percent))); }

namespace {

std::optional<LowBudgetAlert> grade(double p, LowBudgetMetricType metric) {
    LowBudgetLevel level;
    if (p <= 5.0) level = LowBudgetLevel::exhausted;
    else if (p <= 10.0) level = LowBudgetLevel::critical;
    else if (p <= 20.0) level = LowBudgetLevel::warning;
    else return std::nullopt;  // above 20, or NaN

    std::string label(displayLabel(level));
    // The label is lower-cased to fit mid-sentence, so "Critically Low" becomes "critically low".
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : label) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string message = metric == LowBudgetMetricType::context ? "Context window" : "Account quota";
    // Worked example: a context value of 7.6 gives "Context window is critically low (8%
    // remaining)", while percentageRemaining keeps the unrounded 7.6.
    message += " is " + label + " (" + formatRoundedPercent(p) + "% remaining)";
    return LowBudgetAlert{level, metric, p, std::move(message)};
}

} // namespace

std::optional<LowBudgetAlert> LowBudgetThreshold::evaluate(std::optional<double> contextRemainingPercent,
                                                           std::optional<double> quotaRemainingPercent) {
    std::optional<LowBudgetAlert> held;
    auto consider = [&held](std::optional<LowBudgetAlert> candidate) {
        if (!candidate) return;
        // The strict `>` relies on the enum's declaration order for severity, and an equal level
        // keeps the alert already held. For example, quota 8 and context 9 are both critical, so
        // the quota alert wins, while quota 8 and context 4 give the context's exhausted alert.
        if (!held || candidate->level > held->level) held = std::move(candidate);
    };
    if (quotaRemainingPercent) consider(grade(*quotaRemainingPercent, LowBudgetMetricType::quota));
    if (contextRemainingPercent) consider(grade(*contextRemainingPercent, LowBudgetMetricType::context));
    return held;
}

std::string formatTokenCompact(int64_t count) {
    if (count >= 1'000'000) {
        double v = static_cast<double>(count) / 1'000'000.0;
        // Whole millions print with no decimal, so 2,000,000 gives "2M".
        if (v == std::trunc(v)) return formatInt(clampToInt64(v)) + "M";
        // One decimal exactly as printf's "%.1f" rounds it (C locale).
        char buf[64];
        // Fixed notation with one digit after the point, so 1,234,567 gives "1.2M" and 1,500,000
        // gives "1.5M".
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
        return std::string(buf, r.ptr) + "M";
    }
    if (count >= 1'000) {
        // The count is rounded to whole thousands and stays below the million branch. For example,
        // 1,499 gives "1k" and 999,500 rounds to 1000 and gives "1000k".
        double v = std::round(static_cast<double>(count) / 1'000.0);
        return formatInt(clampToInt64(v)) + "k";
    }
    // Counts below 1,000, including zero and negatives, are printed unchanged.
    return formatInt(count);
}

} // namespace quorvel
