#include "Sessions/AgentFamilyPresentation.h"

#include <algorithm>

#include "Foundation/Numbers.h"

namespace quorvel {

std::string hostNameOf(const AgentSession& s) {
    if (s.hostAppName) return *s.hostAppName;
    switch (s.agentType) {
    case AgentType::opencode: return "OpenCode";
    case AgentType::antigravity: return "Antigravity";
    case AgentType::cursor: return "Cursor";
    case AgentType::windsurf: return "Windsurf";
    default: return "Terminal";
    }
}

namespace {

void sortNewestFirst(std::vector<AgentSession>& sessions) {
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const AgentSession& a, const AgentSession& b) { return a.startedAt > b.startedAt; });
}

bool anyIn(const std::vector<AgentSession>& sessions, std::initializer_list<AgentState> states) {
    return std::any_of(sessions.begin(), sessions.end(), [&](const AgentSession& s) {
        return std::find(states.begin(), states.end(), s.state) != states.end();
    });
}

AgentState aggregateStateOf(const std::vector<AgentSession>& sessions) {
    if (anyIn(sessions, {AgentState::error})) return AgentState::error;
    if (anyIn(sessions, {AgentState::working})) return AgentState::working;
    if (anyIn(sessions, {AgentState::waiting})) return AgentState::waiting;
    if (sessions.empty()) return AgentState::idle;
    bool allCompleted = std::all_of(sessions.begin(), sessions.end(),
                                    [](const AgentSession& s) { return s.state == AgentState::completed; });
    return allCompleted ? AgentState::completed : AgentState::idle;
}

} // namespace

std::vector<AgentFamilyPresentation> AgentFamilyPresentation::buildFamilies(const std::vector<AgentSession>& sessions,
                                                                           const BudgetReportMap& reports, Date now) {
    // Groups in order of first appearance, keeping input order inside each.
    std::vector<std::pair<AgentType, std::vector<AgentSession>>> groups;
    auto groupOf = [&](AgentType t) -> std::vector<AgentSession>* {
        for (auto& g : groups)
            if (g.first == t) return &g.second;
        return nullptr;
    };
    for (const auto& s : sessions) {
        if (auto* g = groupOf(s.agentType)) {
            g->push_back(s);
        } else {
            groups.push_back({s.agentType, {s}});
        }
    }
    for (const auto& [agent, report] : reports) {
        if (!groupOf(agent) && now - report.lastUpdated < kReportOnlyFamilySeconds) groups.push_back({agent, {}});
    }

    std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) {
        bool aActive = anyIn(a.second, {AgentState::working, AgentState::waiting});
        bool bActive = anyIn(b.second, {AgentState::working, AgentState::waiting});
        if (aActive != bActive) return aActive;
        bool aWaiting = anyIn(a.second, {AgentState::waiting});
        bool bWaiting = anyIn(b.second, {AgentState::waiting});
        if (aWaiting != bWaiting) return aWaiting;
        // Byte order of UTF-8 is the order of Unicode scalar values.
        return quorvel::displayName(a.first) < quorvel::displayName(b.first);
    });

    std::vector<AgentFamilyPresentation> families;
    families.reserve(groups.size());
    for (auto& [agent, group] : groups) {
        AgentFamilyPresentation f;
        f.id = std::string(rawValue(agent));
        f.displayName = std::string(quorvel::displayName(agent));
        f.agentType = agent;
        f.aggregateState = aggregateStateOf(group);

        for (const auto& s : group) {
            std::string host = hostNameOf(s);
            auto it = std::find_if(f.hosts.begin(), f.hosts.end(),
                                   [&](const AgentHostPresentation& h) { return h.hostAppName == host; });
            if (it == f.hosts.end()) {
                f.hosts.push_back({f.id + "_" + host, host, {s}});
            } else {
                it->sessions.push_back(s);
            }
        }
        for (auto& h : f.hosts) sortNewestFirst(h.sessions);
        std::stable_sort(f.hosts.begin(), f.hosts.end(), [](const AgentHostPresentation& a, const AgentHostPresentation& b) {
            return a.hostAppName < b.hostAppName;
        });

        f.sessionCount = static_cast<int64_t>(group.size());
        f.hostCount = static_cast<int64_t>(f.hosts.size());
        for (const auto& s : group) {
            if (s.state == AgentState::working) ++f.workingSessionCount;
            if (s.state == AgentState::waiting) ++f.waitingSessionCount;
        }
        f.processCount = f.sessionCount;
        bool selfReported = std::any_of(group.begin(), group.end(), [](const AgentSession& s) {
            return s.integrationType == IntegrationType::lifecycleHook || s.integrationType == IntegrationType::plugin;
        });
        f.logicalSessionCount = selfReported ? f.sessionCount : f.hostCount;
        f.sessions = group;
        sortNewestFirst(f.sessions);
        if (auto it = reports.find(agent); it != reports.end()) f.budgetReport = it->second;
        families.push_back(std::move(f));
    }
    return families;
}

std::string AgentFamilyPresentation::summarySubtitle() const {
    const int64_t L = logicalSessionCount, P = processCount;
    if (aggregateState == AgentState::idle) {
        if (P == 0) return "Idle";
        if (P == 1) return "1 process detected \xC2\xB7 Idle";
        return formatInt(P) + " processes detected \xC2\xB7 Idle";
    }
    if (L >= 2) {
        if (L >= P) return formatInt(L) + " sessions active";
        return formatInt(L) + " sessions active (" + formatInt(P) + " processes)";
    }
    if (P <= 1) return "1 session active";
    return "1 session active (" + formatInt(P) + " processes)";
}

std::string AgentFamilyPresentation::budgetSummaryLine() const {
    if (!budgetReport) return summarySubtitle();
    if (isActivelyWorking(aggregateState)) return budgetReport->actionableSummaryLine();
    return budgetReport->idleSummaryLine();
}

std::optional<LowBudgetAlert> AgentFamilyPresentation::lowBudgetAlert() const {
    if (!budgetReport) return std::nullopt;
    return budgetReport->lowBudgetAlert;
}

} // namespace quorvel
