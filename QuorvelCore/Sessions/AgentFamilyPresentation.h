#pragma once
// Sessions grouped per agent and per host application for the user interface.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Agents/AgentModel.h"
#include "Sessions/SessionCensus.h"
#include "Usage/BudgetModel.h"

namespace quorvel {

struct AgentHostPresentation {
    std::string id;  // "<agent raw value>_<host name>"
    std::string hostAppName;
    SessionList sessions;  // newest first

    // Sessions compare by content (sameSessions).
    bool operator==(const AgentHostPresentation& o) const {
        return id == o.id && hostAppName == o.hostAppName && sameSessions(sessions, o.sessions);
    }
};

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
    SessionList sessions;  // newest first
    std::optional<ProviderBudgetReport> budgetReport;

    // Sessions compare by content (sameSessions).
    bool operator==(const AgentFamilyPresentation& o) const {
        return id == o.id && displayName == o.displayName && agentType == o.agentType &&
               aggregateState == o.aggregateState && sessionCount == o.sessionCount &&
               logicalSessionCount == o.logicalSessionCount && workingSessionCount == o.workingSessionCount &&
               waitingSessionCount == o.waitingSessionCount && hostCount == o.hostCount &&
               processCount == o.processCount && hosts == o.hosts && sameSessions(sessions, o.sessions) &&
               budgetReport == o.budgetReport;
    }

    // An agent with no session still gets an (empty) family while its budget
    // report is less than an hour old. The families share the sessions'
    // snapshots: building them copies no session.
    static constexpr double kReportOnlyFamilySeconds = 3600.0;
    static std::vector<AgentFamilyPresentation> buildFamilies(const SessionList& sessions,
                                                              const BudgetReportMap& budgetReports, Date now);
    static std::vector<AgentFamilyPresentation> buildFamilies(const std::vector<AgentSession>& sessions,
                                                              const BudgetReportMap& budgetReports, Date now);
    // The same families from the sessions' counts alone: every count, state,
    // host and report, but no session lists (the tray's tooltip needs no more,
    // and the session table keeps the counts, so this walks no session).
    static std::vector<AgentFamilyPresentation> summarize(const SessionCensus& census,
                                                          const BudgetReportMap& budgetReports, Date now);

    std::string summarySubtitle() const;
    std::string budgetSummaryLine() const;
    std::optional<LowBudgetAlert> lowBudgetAlert() const;
};

} // namespace quorvel
