/*
 * Turns usage figures into the Budget pane's display values: strings, palette colours and progress
 * values from 0 to 100. budgetPaneModel is the entry point. It sorts the budget reports into
 * cards, builds six metric cards and the per-agent rows from today's summary, and adds one row per
 * recent session, in input order. The formatting helpers fix the decimal point, rounding and
 * letter case independent of locale, except for time of day, which follows the locale passed in.
 */
#include "window/panes/BudgetPaneModel.h"

#include <QDateTime>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "Foundation/Numbers.h"

namespace quorvel {

// Zero and negative counts both show the dash.
std::string budgetTokenValue(int64_t count) { return count < 1 ? "\u2014" : formatGrouped(count); }

// For example, 3.5 with " est." gives "$3.50 est.".
std::string budgetMoney(double amount, const char* suffix) {
    // Always a point as decimal separator, so no locale-aware printf.
    return "$" + formatFixed(amount, 2) + suffix;
}

long long roundedPercentage(double percentage) {
    // NaN and infinities show as 0% instead of reaching llround. Otherwise 19.5 gives 20 and -0.5
    // gives -1.
    if (!std::isfinite(percentage)) return 0;
    return static_cast<long long>(std::llround(percentage));  // llround rounds halves away from zero
}

// The whole text is lowercased first, then each character after whitespace, or at the start, is
// uppercased. For example, "PRO plan" becomes "Pro Plan".
std::string capitalizedWords(const std::string& text) {
    QString q = QString::fromStdString(text).toLower();
    bool start = true;
    for (qsizetype i = 0; i < q.size(); ++i) {
        if (q[i].isSpace()) {
            start = true;
        } else {
            if (start) q[i] = q[i].toUpper();
            start = false;
        }
    }
    return q.toStdString();
}

std::string shortTimeOfDay(Date date, const QLocale& locale) {
    // Seconds are rounded to whole milliseconds. fromMSecsSinceEpoch yields local time, and only
    // the time part is formatted.
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(date.secondsSince1970() * 1000.0)));
    return locale.toString(t.time(), QLocale::ShortFormat).toStdString();
}

// Six cards in fixed order. Cached adds read and write with saturatingAdd, so a huge pair cannot
// overflow. The cost subtitle mentions unpriced tokens only when a cost exists and some tokens
// were unpriced.
std::vector<UsageMetricCardModel> todayMetricCards(const UsageSummary& s) {
    return {
        {"Total Tokens", budgetTokenValue(s.totalTokens), std::to_string(s.turnCount) + " turn(s) recorded"},
        {"Input Tokens", budgetTokenValue(s.inputTokens), "Prompt / Context"},
        {"Output Tokens", budgetTokenValue(s.outputTokens), "Model Generation"},
        {"Cached Tokens", budgetTokenValue(saturatingAdd(s.cachedTokens, s.cacheWriteTokens)),
         "Read: " + formatGrouped(s.cachedTokens) + " \u00b7 Write: " + formatGrouped(s.cacheWriteTokens)},
        {"Reasoning Tokens", budgetTokenValue(s.reasoningTokens), "CoT / Thinking"},
        // The card's value has room for the amount only: what the estimate
        // leaves out goes below it.
        {"Estimated Cost", s.estimatedCostUSD ? budgetMoney(*s.estimatedCostUSD, " est.") : "\u2014",
         s.estimatedCostUSD && s.unpricedTokens > 0 ? formatGrouped(s.unpricedTokens) + " tokens unpriced"
                                                    : "API-equivalent rate card"},
    };
}

BudgetCardModel budgetCardModel(const ProviderBudgetReport& r, const QLocale& locale) {
    BudgetCardModel m;
    m.agentType = r.agentType;
    m.displayName = std::string(displayName(r.agentType));
    m.modelId = r.modelId;
    // The badge is red for an exhausted budget and orange for any other alert level.
    if (r.lowBudgetAlert)
        m.badge = BudgetCapsule{std::string(displayLabel(r.lowBudgetAlert->level)),
                                r.lowBudgetAlert->level == LowBudgetLevel::exhausted ? PaletteColor::red
                                                                                     : PaletteColor::orange};
    m.sourceText = "Source: " + r.source;
    if (r.cost) {
        m.costText = r.cost->formattedCost();
        m.costKindText = r.cost->isEstimated ? "API-Equivalent" : "Billable";
    }
    // The colour thresholds use the unrounded percentage. For example, 20.4 shows "20% available"
    // but stays accent, since 20.4 > 20. The bar value is clamped to 0 to 100 while the text is
    // not.
    if (const auto& c = r.context.value()) {
        m.context.available = true;
        m.context.remainingText = c->formattedTokensRemaining() + " left";
        m.context.percentText = std::to_string(roundedPercentage(c->percentageRemaining)) + "% available";
        m.context.progress = std::clamp(c->percentageRemaining, 0.0, 100.0);
        m.context.barColor = c->percentageRemaining <= 20.0 ? PaletteColor::orange : PaletteColor::accent;
        m.context.capacityText =
            c->formattedTokensConsumed() + " used of " + c->formattedContextWindow() + " capacity";
    }
    if (const auto& q = r.quota.value()) {
        m.quota.available = true;
        m.quota.percentText = std::to_string(roundedPercentage(q->percentageRemaining)) + "% remaining";
        if (q->planType) m.quota.planText = capitalizedWords(*q->planType);
        m.quota.progress = std::clamp(q->percentageRemaining, 0.0, 100.0);
        m.quota.barColor = q->percentageRemaining <= 20.0 ? PaletteColor::red : PaletteColor::green;
        // Without a reset time, the quota panel shows the rate-limit window text instead.
        m.quota.resetText = q->resetsAt ? "Resets: " + shortTimeOfDay(*q->resetsAt, locale) : "Active Rate Limit Window";
    }
    return m;
}

std::vector<BudgetCardModel> budgetCards(const BudgetReportMap& reports, const QLocale& locale) {
    // Holds pointers into reports, which stay valid only while this call runs. stable_sort keeps
    // map order among equal display names.
    std::vector<const ProviderBudgetReport*> ordered;
    for (const auto& [type, report] : reports) ordered.push_back(&report);
    // std::string compares bytes; UTF-8 byte order is code point order.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        return displayName(a->agentType) < displayName(b->agentType);
    });
    std::vector<BudgetCardModel> out;
    for (const auto* r : ordered) out.push_back(budgetCardModel(*r, locale));
    return out;
}

std::vector<AgentUsageRowModel> agentUsageRows(const UsageSummary& summary) {
    std::vector<AgentUsageRowModel> out;
    for (const auto& [key, s] : summary.byAgent) {  // std::map: code point order already
        const auto type = agentTypeFromRaw(key);
        if (!type) continue;
        AgentUsageRowModel row;
        row.key = key;
        row.agentType = *type;
        row.displayName = std::string(displayName(*type));
        row.turnsText = std::to_string(s.turnCount) + " turn(s)";
        row.tokensText = formatGrouped(s.totalTokens) + " tokens";
        // Agent rows take a suffix from estimateSuffix for the unpriced tokens; session rows below
        // use no suffix.
        if (s.estimatedCostUSD) row.costText = budgetMoney(*s.estimatedCostUSD, estimateSuffix(s.unpricedTokens).c_str());
        out.push_back(std::move(row));
    }
    return out;
}

SessionUsageRowModel sessionUsageRow(const SessionUsageRecord& s, const QLocale& locale) {
    SessionUsageRowModel row;
    row.id = s.id;
    row.agentType = s.agentType;
    row.modelId = s.modelId;
    row.lastActiveText = "Last active: " + shortTimeOfDay(s.lastActiveAt, locale);
    row.tokensText = formatGrouped(s.totalTokens) + " tokens";
    if (s.estimatedCostUSD) row.costText = budgetMoney(*s.estimatedCostUSD);
    return row;
}

BudgetPaneModel budgetPaneModel(const BudgetPaneInputs& in, const QLocale& locale) {
    BudgetPaneModel m;
    m.cards = budgetCards(in.reports, locale);
    m.metrics = todayMetricCards(in.todaySummary);
    m.agents = agentUsageRows(in.todaySummary);
    for (const auto& s : in.recentSessions) m.sessions.push_back(sessionUsageRow(s, locale));
    // This flag alone chooses between the empty-state text and the session rows in the pane.
    m.showsNoSessionsText = m.sessions.empty();
    return m;
}

} // namespace quorvel
