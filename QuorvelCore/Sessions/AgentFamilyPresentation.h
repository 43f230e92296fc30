#pragma once
// Sessions grouped per agent and per host application for the user interface,
// rebuilt from scratch at every evaluation.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Agents/AgentModel.h"
#include "Usage/BudgetModel.h"

namespace quorvel {

struct AgentHostPresentation {
    std::string id;  // "<agent raw value>_<host name>"
    std::string hostAppName;
    std::vector<AgentSession> sessions;  // newest first

    bool operator==(const AgentHostPresentation&) const = default;
};

// The host a session runs in; sessions without one fall back by agent.
std::string hostNameOf(const AgentSession& session);

struct AgentFamilyPresentation {
    std::string id;
    std::string displayName;
    AgentType agentType = AgentType::custom;
    AgentState aggregateState = AgentState::idle;
    int64_t sessionCount = 0;
    int64_t logicalSessionCount = 0;
    int64_t workingSessionCount = 0;
    int64_t waitingSessionCount = 0;
    int64_t hostCount = 0;
    int64_t processCount = 0;
    std::vector<AgentHostPresentation> hosts;
    std::vector<AgentSession> sessions;
    std::optional<ProviderBudgetReport> budgetReport;

    bool operator==(const AgentFamilyPresentation&) const = default;

    // An agent with no session still gets an (empty) family while its budget
    // report is less than an hour old.
    static constexpr double kReportOnlyFamilySeconds = 3600.0;
    static std::vector<AgentFamilyPresentation> buildFamilies(const std::vector<AgentSession>& sessions,
                                                              const BudgetReportMap& budgetReports, Date now);

    std::string summarySubtitle() const;
    std::string budgetSummaryLine() const;
    std::optional<LowBudgetAlert> lowBudgetAlert() const;
};

} // namespace quorvel
