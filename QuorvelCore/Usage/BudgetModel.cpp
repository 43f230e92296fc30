/*
 * Builds the budget values shown for an agent. Constructors clamp raw figures into range,
 * formatters turn them into display text, and toJson/fromJson write and read them.
 * ProviderBudgetReport ties a context and quota metric, usage, cost and alert together. When no
 * alert is given, its constructor grades one from the remaining percentages, while fromJson
 * restores the stored alert and figures unchanged.
 */
#include "Usage/BudgetModel.h"

#include <charconv>
#include <cmath>
#include <vector>

#include "Foundation/Numbers.h"

namespace quorvel {

namespace {

// " · " (blank, U+00B7 MIDDLE DOT, blank)
constexpr const char* kJoiner = " \xC2\xB7 ";

// The joiner goes only between pieces, so one piece comes back as is and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& pieces) {
    std::string out;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i) out += kJoiner;
        out += pieces[i];
    }
    return out;
}

// NaN and negatives become 0 and anything above 100 becomes 100; for example 120 gives 100.
double clampPercent(double p) {
    if (std::isnan(p) || p < 0.0) return 0.0;
    if (p > 100.0) return 100.0;
    return p;
}

} // namespace

// --- ContextBudget

ContextBudget::ContextBudget(int64_t window, int64_t consumed) {
    // A window below 1 becomes 1, which also keeps the divisions below from dividing by zero. For
    // example, window 0 with 50 consumed gives window 1, remaining 0, 0% remaining, and 5000% used
    // clamped to 100.
    contextWindow = window > 1 ? window : 1;
    tokensConsumed = consumed >= 0 ? consumed : 0;
    // Both are non-negative, so the difference cannot overflow.
    int64_t remaining = contextWindow - tokensConsumed;
    tokensRemaining = remaining > 0 ? remaining : 0;
    const double w = static_cast<double>(contextWindow);
    // For example, a 200,000 window with 150,000 consumed gives 50,000 remaining, 25% remaining
    // and 75% used.
    percentageRemaining = clampPercent(static_cast<double>(tokensRemaining) / w * 100.0);
    percentageUsed = clampPercent(static_cast<double>(tokensConsumed) / w * 100.0);
}

Json ContextBudget::toJson(DateEncoding) const {
    Json j = Json::object();
    j["contextWindow"] = contextWindow;
    j["tokensConsumed"] = tokensConsumed;
    j["tokensRemaining"] = tokensRemaining;
    json::putDouble(j, "percentageRemaining", percentageRemaining);
    json::putDouble(j, "percentageUsed", percentageUsed);
    return j;
}

ContextBudget ContextBudget::fromJson(const Json& j, DateEncoding) {
    // Starts from a valid budget, then overwrites every field with its stored value, so a stored
    // figure outside the constructor's ranges is kept as is.
    ContextBudget b(1, 0);
    b.contextWindow = json::requireInt64(j, "contextWindow");
    b.tokensConsumed = json::requireInt64(j, "tokensConsumed");
    b.tokensRemaining = json::requireInt64(j, "tokensRemaining");
    b.percentageRemaining = json::requireDouble(j, "percentageRemaining");
    b.percentageUsed = json::requireDouble(j, "percentageUsed");
    return b;
}

// --- AccountQuotaBudget

AccountQuotaBudget::AccountQuotaBudget(double remaining, std::optional<double> used, std::optional<int64_t> minutes,
                                       std::optional<Date> resets, std::optional<std::string> plan)
    : percentageRemaining(clampPercent(remaining)),
      usedPercent(used),
      windowMinutes(minutes),
      resetsAt(resets),
      planType(std::move(plan)) {}

// The percentage is within 0…100 when built by the constructor, but fromJson may have stored one
// outside that range.
std::string AccountQuotaBudget::formattedQuotaRemaining() const {
    return formatRoundedPercent(percentageRemaining) + "% quota left";
}

Json AccountQuotaBudget::toJson(DateEncoding dates) const {
    Json j = Json::object();
    json::putDouble(j, "percentageRemaining", percentageRemaining);
    json::putOptional(j, "usedPercent", usedPercent);
    json::putOptional(j, "windowMinutes", windowMinutes);
    if (resetsAt) j["resetsAt"] = json::encodeDate(*resetsAt, dates);
    json::putOptional(j, "planType", planType);
    return j;
}

AccountQuotaBudget AccountQuotaBudget::fromJson(const Json& j, DateEncoding dates) {
    // The stored remaining percentage replaces the clamped placeholder without being clamped
    // itself.
    AccountQuotaBudget q(0.0);
    q.percentageRemaining = json::requireDouble(j, "percentageRemaining");
    q.usedPercent = json::optionalDouble(j, "usedPercent");
    q.windowMinutes = json::optionalInt64(j, "windowMinutes");
    q.resetsAt = json::optionalDate(j, "resetsAt", dates);
    q.planType = json::optionalString(j, "planType");
    return q;
}

// --- CostBudget

CostBudget::CostBudget(double amount, bool estimated)
    : amountUSD(std::isnan(amount) || amount < 0.0 ? 0.0 : amount), isEstimated(estimated) {}

// Zero or a negative count gives just " est."; a positive count appends the count grouped by
// formatGrouped and " tokens unpriced".
std::string estimateSuffix(int64_t unpricedTokens) {
    std::string suffix = " est.";
    if (unpricedTokens > 0) suffix += ", " + formatGrouped(unpricedTokens) + " tokens unpriced";
    return suffix;
}

std::string CostBudget::formattedCost() const {
    std::string text;
    // Positive amounts under half a cent would print as $0.00, so they show as <$0.01 instead;
    // exactly 0 still prints $0.00.
    if (amountUSD > 0.0 && amountUSD < 0.005) {
        text = "<$0.01";
    } else {
        // Two decimals exactly as printf's "%.2f" rounds them (C locale).
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, amountUSD, std::chars_format::fixed, 2);
        text = "$" + std::string(buf, r.ptr);
    }
    // Only the bare " est." is added here; the unpriced-token form comes from estimateSuffix.
    if (isEstimated) text += " est.";
    return text;
}

Json CostBudget::toJson(DateEncoding) const {
    Json j = Json::object();
    json::putDouble(j, "amountUSD", amountUSD);
    j["isEstimated"] = isEstimated;
    return j;
}

CostBudget CostBudget::fromJson(const Json& j, DateEncoding) {
    CostBudget c(0.0, false);
    // The stored amount replaces the constructor's, so a negative stored amount is kept.
    c.amountUSD = json::requireDouble(j, "amountUSD");
    c.isEstimated = json::requireBool(j, "isEstimated");
    return c;
}

// --- ProviderBudgetReport

ProviderBudgetReport::ProviderBudgetReport(AgentType agent, std::optional<std::string> session,
                                           std::optional<std::string> model, BudgetMetric<ContextBudget> ctx,
                                           BudgetMetric<AccountQuotaBudget> q, UsageMetrics usage,
                                           std::optional<CostBudget> c, std::optional<LowBudgetAlert> alert,
                                           Date updated, std::string src)
    : agentType(agent),
      sessionId(std::move(session)),
      modelId(std::move(model)),
      context(std::move(ctx)),
      quota(std::move(q)),
      sessionUsage(std::move(usage)),
      cost(std::move(c)),
      lowBudgetAlert(std::move(alert)),
      lastUpdated(updated),
      source(std::move(src)) {
    // Grades only when no alert was passed. An unavailable metric goes to
    // LowBudgetThreshold::evaluate as nullopt, and evaluate's result, which may itself be empty,
    // becomes the alert.
    if (!lowBudgetAlert) {
        std::optional<double> contextPercent;
        std::optional<double> quotaPercent;
        if (context.value()) contextPercent = context.value()->percentageRemaining;
        if (quota.value()) quotaPercent = quota.value()->percentageRemaining;
        lowBudgetAlert = LowBudgetThreshold::evaluate(contextPercent, quotaPercent);
    }
}

std::string ProviderBudgetReport::id() const {
    // For example, session id abc gives the agent's raw value followed by "_abc", and no session
    // gives "_global".
    return std::string(rawValue(agentType)) + "_" + (sessionId ? *sessionId : std::string("global"));
}

std::string ProviderBudgetReport::actionableSummaryLine() const {
    std::vector<std::string> pieces;
    const auto& q = quota.value();
    // At 20% quota or less, the line leads with the quota, the alert's level ("Low" without an
    // alert) and any cost. It skips the context and token pieces.
    if (q && q->percentageRemaining <= 20.0) {
        pieces.push_back(q->formattedQuotaRemaining());
        pieces.emplace_back(lowBudgetAlert ? displayLabel(lowBudgetAlert->level) : "Low");
        if (cost) pieces.push_back(cost->formattedCost());
        return joined(pieces);
    }
    // Context left is preferred; the session's total tokens show only when there is no context
    // metric, and then only when the total is at least 1.
    if (const auto& c = context.value()) {
        pieces.push_back(c->formattedTokensRemaining() + " context left");
        pieces.push_back(formatRoundedPercent(c->percentageRemaining) + "% remaining");
    } else if (auto total = sessionUsage.effectiveTotalTokens(); total && *total >= 1) {
        pieces.push_back(formatTokenCompact(*total) + " tokens");
    }
    if (q) pieces.push_back("Quota " + formatRoundedPercent(q->percentageRemaining) + "% left");
    if (cost) pieces.push_back(cost->formattedCost());
    // Reached only with no context, no token total, no quota and no cost.
    if (pieces.empty()) return "Budget telemetry unavailable";
    return joined(pieces);
}

std::string ProviderBudgetReport::idleSummaryLine() const {
    std::vector<std::string> pieces;
    if (const auto& c = context.value()) {
        pieces.push_back("Last session: " + c->formattedTokensRemaining() + " context left");
    } else {
        auto total = sessionUsage.effectiveTotalTokens();
        // Without context or any token total, the line is the fixed idle text, and a cost is not
        // shown.
        if (!total || *total < 1) return std::string("Idle") + kJoiner + "Ready for sessions";
        pieces.push_back("Last session: " + formatTokenCompact(*total) + " tokens");
    }
    if (cost) pieces.push_back(cost->formattedCost());
    return joined(pieces);
}

Json ProviderBudgetReport::toJson(DateEncoding dates) const {
    Json j = Json::object();
    j["agentType"] = std::string(rawValue(agentType));
    json::putOptional(j, "sessionId", sessionId);
    json::putOptional(j, "modelId", modelId);
    j["context"] = context.toJson(dates);
    j["quota"] = quota.toJson(dates);
    j["sessionUsage"] = sessionUsage.toJson(dates);
    if (cost) j["cost"] = cost->toJson(dates);
    if (lowBudgetAlert) j["lowBudgetAlert"] = lowBudgetAlert->toJson();
    j["lastUpdated"] = json::encodeDate(lastUpdated, dates);
    j["source"] = source;
    return j;
}

ProviderBudgetReport ProviderBudgetReport::fromJson(const Json& j, DateEncoding dates) {
    // A placeholder alert keeps the constructor from grading; the stored one
    // (or none) replaces it below.
    ProviderBudgetReport r(agentTypeFromJson(json::require(j, "agentType")), json::optionalString(j, "sessionId"),
                           json::optionalString(j, "modelId"),
                           BudgetMetric<ContextBudget>::fromJson(json::require(j, "context"), dates),
                           BudgetMetric<AccountQuotaBudget>::fromJson(json::require(j, "quota"), dates),
                           UsageMetrics::fromJson(json::require(j, "sessionUsage"), dates), std::nullopt,
                           LowBudgetAlert{}, json::requireDate(j, "lastUpdated", dates),
                           json::requireString(j, "source"));
    // A missing or null cost leaves the report without one.
    if (auto it = j.find("cost"); it != j.end() && !it->is_null()) r.cost = CostBudget::fromJson(*it, dates);
    // The placeholder is dropped whatever the JSON holds, so a missing or null lowBudgetAlert
    // reads back as none rather than a fresh grade.
    r.lowBudgetAlert.reset();
    if (auto it = j.find("lowBudgetAlert"); it != j.end() && !it->is_null())
        r.lowBudgetAlert = LowBudgetAlert::fromJson(*it);
    return r;
}

} // namespace quorvel
