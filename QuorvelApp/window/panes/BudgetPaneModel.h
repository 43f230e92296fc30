#pragma once
// The Budget & Analytics pane as plain values: what each budget card, metric
// card and row says and in which colour. Widgets only copy these out.
#include <QLocale>
#include <optional>
#include <string>
#include <vector>

#include "window/MainWindowViewModel.h"
#include "Usage/BudgetModel.h"
#include "Usage/UsageCoordinator.h"
#include "Usage/UsageRecords.h"

namespace quorvel {

inline constexpr const char* kBudgetTitle = "Budget & Token Intelligence";
inline constexpr const char* kBudgetSubtitle =
    "Local-first token accounting, context window tracking, and quota monitoring.";
inline constexpr const char* kBudgetCardsHeading = "Agent Capability & Budget Status";
inline constexpr const char* kBudgetTodayHeading = "Today's Overview";
inline constexpr const char* kBudgetByAgentHeading = "By Agent";
inline constexpr const char* kBudgetSessionsHeading = "Recent Sessions";
inline constexpr const char* kBudgetNoSessionsText =
    "No active token sessions recorded today. Run a supported agent (Codex, OpenCode, Claude) to begin tracking.";

// "—" below 1, else the grouped count.
std::string budgetTokenValue(int64_t count);
// "$%.2f" with a point whatever the locale, plus the suffix.
std::string budgetMoney(double amount, const char* suffix = "");
// Nearest whole number, halves away from zero.
long long roundedPercentage(double percentage);
// First letter of each word upper case, the others lower case.
std::string capitalizedWords(const std::string& text);

struct UsageMetricCardModel {
    std::string title;
    std::string value;
    std::string subtitle;
    bool operator==(const UsageMetricCardModel&) const = default;
};
std::vector<UsageMetricCardModel> todayMetricCards(const UsageSummary& summary);

struct BudgetCapsule {
    std::string text;
    PaletteColor color = PaletteColor::secondary;
    bool operator==(const BudgetCapsule&) const = default;
};

struct ContextPanelModel {
    bool available = false;
    std::string remainingText;  // "12K left"
    std::string percentText;    // "20% available"
    double progress = 0;        // 0…100
    PaletteColor barColor = PaletteColor::accent;
    std::string capacityText;   // "8K used of 20K capacity"
    bool operator==(const ContextPanelModel&) const = default;
};

struct QuotaPanelModel {
    bool available = false;
    std::string percentText;  // "85% remaining"
    std::optional<std::string> planText;
    double progress = 0;
    PaletteColor barColor = PaletteColor::green;
    std::string resetText;
    bool operator==(const QuotaPanelModel&) const = default;
};

struct BudgetCardModel {
    AgentType agentType = AgentType::custom;
    std::string displayName;
    std::optional<std::string> modelId;
    std::optional<BudgetCapsule> badge;
    std::string sourceText;
    std::optional<std::string> costText;
    std::optional<std::string> costKindText;  // "API-Equivalent" / "Billable"
    ContextPanelModel context;
    QuotaPanelModel quota;
    bool operator==(const BudgetCardModel&) const = default;
};
BudgetCardModel budgetCardModel(const ProviderBudgetReport& report, const QLocale& locale);
// Sorted by display name, code point by code point.
std::vector<BudgetCardModel> budgetCards(const BudgetReportMap& reports, const QLocale& locale);

struct AgentUsageRowModel {
    std::string key;
    AgentType agentType = AgentType::custom;
    std::string displayName;
    std::string turnsText;
    std::string tokensText;
    std::optional<std::string> costText;
    bool operator==(const AgentUsageRowModel&) const = default;
};
// Keys in text order; keys that are no agent's raw value are skipped.
std::vector<AgentUsageRowModel> agentUsageRows(const UsageSummary& summary);

struct SessionUsageRowModel {
    std::string id;
    AgentType agentType = AgentType::custom;
    std::optional<std::string> modelId;
    std::string lastActiveText;
    std::string tokensText;
    std::optional<std::string> costText;
    bool operator==(const SessionUsageRowModel&) const = default;
};
SessionUsageRowModel sessionUsageRow(const SessionUsageRecord& session, const QLocale& locale);

struct BudgetPaneModel {
    std::vector<BudgetCardModel> cards;  // the section shows only when not empty
    std::vector<UsageMetricCardModel> metrics;
    std::vector<AgentUsageRowModel> agents;  // the section shows only when not empty
    std::vector<SessionUsageRowModel> sessions;
    bool showsNoSessionsText = true;
    bool operator==(const BudgetPaneModel&) const = default;
};

struct BudgetPaneInputs {
    UsageSummary todaySummary;
    std::vector<SessionUsageRecord> recentSessions;
    BudgetReportMap reports;
};
BudgetPaneModel budgetPaneModel(const BudgetPaneInputs& inputs, const QLocale& locale = QLocale());

// A local time of day in the locale's short format, without the date.
std::string shortTimeOfDay(Date date, const QLocale& locale);

} // namespace quorvel
