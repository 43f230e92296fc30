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

// The families are built over pointers into the caller's list; the lists a
// family hands out share the sessions' snapshots.
using Group = std::vector<const SharedSession*>;

// Stable: equal start times keep their order. A group taken from a list
// already newest first (the table's) is in order as it stands.
Group newestFirst(Group sessions) {
    auto later = [](const SharedSession* a, const SharedSession* b) { return (*a)->startedAt > (*b)->startedAt; };
    if (!std::is_sorted(sessions.begin(), sessions.end(), later))
        std::stable_sort(sessions.begin(), sessions.end(), later);
    return sessions;
}

SessionList shared(const Group& sessions) {
    SessionList out;
    out.reserve(sessions.size());
    for (const SharedSession* s : sessions) out.push_back(*s);
    return out;
}

bool anyIn(const Group& sessions, std::initializer_list<AgentState> states) {
    return std::any_of(sessions.begin(), sessions.end(), [&](const SharedSession* s) {
        return std::find(states.begin(), states.end(), (*s)->state) != states.end();
    });
}

AgentState aggregateStateOf(const Group& sessions) {
    if (anyIn(sessions, {AgentState::error})) return AgentState::error;
    if (anyIn(sessions, {AgentState::working})) return AgentState::working;
    if (anyIn(sessions, {AgentState::waiting})) return AgentState::waiting;
    if (sessions.empty()) return AgentState::idle;
    bool allCompleted = std::all_of(sessions.begin(), sessions.end(),
                                    [](const SharedSession* s) { return (*s)->state == AgentState::completed; });
    return allCompleted ? AgentState::completed : AgentState::idle;
}

} // namespace

std::vector<AgentFamilyPresentation> AgentFamilyPresentation::buildFamilies(const std::vector<AgentSession>& sessions,
                                                                           const BudgetReportMap& reports, Date now) {
    return buildFamilies(sharedCopies(sessions), reports, now);
}

std::vector<AgentFamilyPresentation> AgentFamilyPresentation::buildFamilies(const SessionList& sessions,
                                                                           const BudgetReportMap& reports, Date now) {
    // Groups in order of first appearance, keeping input order inside each.
    std::vector<std::pair<AgentType, Group>> groups;
    auto groupOf = [&](AgentType t) -> Group* {
        for (auto& g : groups)
            if (g.first == t) return &g.second;
        return nullptr;
    };
    for (const SharedSession& s : sessions) {
        if (auto* g = groupOf(s->agentType)) {
            g->push_back(&s);
        } else {
            groups.push_back({s->agentType, {&s}});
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

        std::vector<std::pair<std::string, Group>> hosts;
        for (const SharedSession* s : group) {
            std::string host = hostNameOf(**s);
            auto it = std::find_if(hosts.begin(), hosts.end(), [&](const auto& h) { return h.first == host; });
            if (it == hosts.end()) {
                hosts.push_back({std::move(host), {s}});
            } else {
                it->second.push_back(s);
            }
        }
        std::stable_sort(hosts.begin(), hosts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        f.hosts.reserve(hosts.size());
        for (auto& [host, members] : hosts)
            f.hosts.push_back({f.id + "_" + host, host, shared(newestFirst(std::move(members)))});

        f.sessionCount = static_cast<int64_t>(group.size());
        f.hostCount = static_cast<int64_t>(f.hosts.size());
        for (const SharedSession* s : group) {
            if ((*s)->state == AgentState::working) ++f.workingSessionCount;
            if ((*s)->state == AgentState::waiting) ++f.waitingSessionCount;
        }
        f.processCount = f.sessionCount;
        bool selfReported = std::any_of(group.begin(), group.end(), [](const SharedSession* s) {
            return (*s)->integrationType == IntegrationType::lifecycleHook ||
                   (*s)->integrationType == IntegrationType::plugin;
        });
        f.logicalSessionCount = selfReported ? f.sessionCount : f.hostCount;
        f.sessions = shared(newestFirst(group));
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
