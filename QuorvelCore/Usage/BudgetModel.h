#pragma once
// How much of an agent's budget is left: the session's context window, the
// account quota and the money spent. Plain values, built by the usage readers.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Agents/AgentModel.h"
#include "Foundation/Date.h"
#include "Foundation/Json.h"
#include "Usage/LowBudgetAlert.h"
#include "Usage/UsageRecords.h"

namespace quorvel {

// A figure that was read (with the reader's confidence and where it came
// from), or why it could not be read.
template <class Value>
class BudgetMetric {
public:
    static BudgetMetric known(Value value, double confidence, std::string source) {
        BudgetMetric m;
        m.value_ = std::move(value);
        m.confidence_ = confidence;
        m.source_ = std::move(source);
        return m;
    }
    static BudgetMetric unavailable(std::string reason) {
        BudgetMetric m;
        m.reason_ = std::move(reason);
        return m;
    }

    bool isAvailable() const { return value_.has_value(); }
    const std::optional<Value>& value() const { return value_; }
    std::optional<std::string> unavailableReason() const {
        return value_ ? std::nullopt : std::optional<std::string>(reason_);
    }
    double confidence() const { return value_ ? confidence_ : 0.0; }
    std::optional<std::string> source() const { return value_ ? std::optional<std::string>(source_) : std::nullopt; }

    bool operator==(const BudgetMetric& o) const {
        if (isAvailable() != o.isAvailable()) return false;
        if (!isAvailable()) return reason_ == o.reason_;
        return *value_ == *o.value_ && confidence_ == o.confidence_ && source_ == o.source_;
    }

    Json toJson(DateEncoding dates = DateEncoding::secondsSince2001) const {
        Json j = Json::object();
        if (value_) {
            j["type"] = "known";
            j["value"] = value_->toJson(dates);
            json::putDouble(j, "confidence", confidence_);
            j["source"] = source_;
        } else {
            j["type"] = "unavailable";
            j["reason"] = reason_;
        }
        return j;
    }

    // "type" is required; "known" requires "value" and falls back to confidence
    // 1.0 and source "unknown"; any other type reads as unavailable.
    static BudgetMetric fromJson(const Json& j, DateEncoding dates = DateEncoding::secondsSince2001) {
        if (json::requireString(j, "type") == "known") {
            Value value = Value::fromJson(json::require(j, "value"), dates);
            double confidence = 1.0;
            if (auto it = j.find("confidence"); it != j.end())
                if (auto d = json::asDouble(*it)) confidence = *d;
            std::string source = "unknown";
            if (auto it = j.find("source"); it != j.end() && it->is_string()) source = it->template get<std::string>();
            return known(std::move(value), confidence, std::move(source));
        }
        std::string reason = "Unavailable";
        if (auto it = j.find("reason"); it != j.end() && it->is_string()) reason = it->template get<std::string>();
        return unavailable(std::move(reason));
    }

private:
    BudgetMetric() = default;
    std::optional<Value> value_;
    double confidence_ = 0.0;
    std::string source_;
    std::string reason_;
};

struct ContextBudget {
    // Windows below 1 become 1, negative consumption 0; the rest is derived.
    ContextBudget(int64_t contextWindow, int64_t tokensConsumed);

    int64_t contextWindow = 1;
    int64_t tokensConsumed = 0;
    int64_t tokensRemaining = 0;
    double percentageRemaining = 0.0;
    double percentageUsed = 0.0;

    bool isLow() const { return percentageRemaining <= 20.0; }
    std::string formattedTokensRemaining() const { return formatTokenCompact(tokensRemaining); }
    std::string formattedTokensConsumed() const { return formatTokenCompact(tokensConsumed); }
    std::string formattedContextWindow() const { return formatTokenCompact(contextWindow); }

    bool operator==(const ContextBudget&) const = default;
    Json toJson(DateEncoding dates = DateEncoding::secondsSince2001) const;
    // Reads the five fields as stored, without re-deriving them.
    static ContextBudget fromJson(const Json& json, DateEncoding dates = DateEncoding::secondsSince2001);
};

struct AccountQuotaBudget {
    // percentageRemaining is held within 0…100 (NaN gives 0); the rest is kept.
    AccountQuotaBudget(double percentageRemaining, std::optional<double> usedPercent = std::nullopt,
                       std::optional<int64_t> windowMinutes = std::nullopt, std::optional<Date> resetsAt = std::nullopt,
                       std::optional<std::string> planType = std::nullopt);

    double percentageRemaining = 0.0;
    std::optional<double> usedPercent;
    std::optional<int64_t> windowMinutes;
    std::optional<Date> resetsAt;
    std::optional<std::string> planType;

    bool isLow() const { return percentageRemaining <= 20.0; }
    // "15% quota left"
    std::string formattedQuotaRemaining() const;

    bool operator==(const AccountQuotaBudget&) const = default;
    Json toJson(DateEncoding dates = DateEncoding::secondsSince2001) const;
    static AccountQuotaBudget fromJson(const Json& json, DateEncoding dates = DateEncoding::secondsSince2001);
};

struct CostBudget {
    // A negative or NaN amount is stored as 0.
    CostBudget(double amountUSD, bool isEstimated);

    double amountUSD = 0.0;
    bool isEstimated = false;

    // "$1.23", "$1.23 est.", "<$0.01" below half a cent.
    std::string formattedCost() const;

    bool operator==(const CostBudget&) const = default;
    Json toJson(DateEncoding dates = DateEncoding::secondsSince2001) const;
    static CostBudget fromJson(const Json& json, DateEncoding dates = DateEncoding::secondsSince2001);
};

// What follows an estimated amount: " est.", and ", 1,234 tokens unpriced"
// when the estimate leaves out tokens of models without a price.
std::string estimateSuffix(int64_t unpricedTokens);


struct ProviderBudgetReport {
    // Without an alert the report grades itself (quota first, then context).
    ProviderBudgetReport(AgentType agentType, std::optional<std::string> sessionId,
                         std::optional<std::string> modelId, BudgetMetric<ContextBudget> context,
                         BudgetMetric<AccountQuotaBudget> quota, UsageMetrics sessionUsage,
                         std::optional<CostBudget> cost, std::optional<LowBudgetAlert> lowBudgetAlert,
                         Date lastUpdated, std::string source);

    AgentType agentType;
    std::optional<std::string> sessionId;
    std::optional<std::string> modelId;
    BudgetMetric<ContextBudget> context;
    BudgetMetric<AccountQuotaBudget> quota;
    UsageMetrics sessionUsage;
    std::optional<CostBudget> cost;
    std::optional<LowBudgetAlert> lowBudgetAlert;
    Date lastUpdated;
    std::string source;

    // "claude_global", "codex_abc".
    std::string id() const;
    // The line shown for a working or waiting agent.
    std::string actionableSummaryLine() const;
    // The line shown for an idle agent; never mentions the quota.
    std::string idleSummaryLine() const;

    bool operator==(const ProviderBudgetReport&) const = default;
    Json toJson(DateEncoding dates = DateEncoding::secondsSince2001) const;
    // Reads every value as stored: no clamping, no grading.
    static ProviderBudgetReport fromJson(const Json& json, DateEncoding dates = DateEncoding::secondsSince2001);
};

// The latest budget report of each agent that has one.
using BudgetReportMap = std::map<AgentType, ProviderBudgetReport>;

} // namespace quorvel
