/*
 * Groups agent sessions into one presentation per agent type, with its hosts, counts, aggregate
 * state and budget report, and words each family's summary lines. buildFamilies counts the
 * sessions into a census and lets summarize choose and order the families. It then files each
 * session under its family and host and sorts those lists newest first. summarize can also be used
 * on a census alone.
 */
#include "Sessions/AgentFamilyPresentation.h"

#include <algorithm>

#include "Foundation/Numbers.h"

namespace quorvel {

namespace {

// Stable: equal start times keep their order. A list taken from one already
// newest first (the table's) is in order as it stands.
void newestFirst(SessionList& sessions) {
    auto later = [](const SharedSession& a, const SharedSession& b) { return a->startedAt > b->startedAt; };
    // The check skips the sort when the list is already in order.
    if (!std::is_sorted(sessions.begin(), sessions.end(), later))
        std::stable_sort(sessions.begin(), sessions.end(), later);
}

AgentState aggregateStateOf(const AgentCensus& c) {
    // Error wins over working, and working over waiting. Otherwise the state is completed only
    // when every session completed, and idle with no sessions or with any mix.
    if (c.inState(AgentState::error) > 0) return AgentState::error;
    if (c.inState(AgentState::working) > 0) return AgentState::working;
    if (c.inState(AgentState::waiting) > 0) return AgentState::waiting;
    if (c.sessions == 0) return AgentState::idle;
    return c.inState(AgentState::completed) == c.sessions ? AgentState::completed : AgentState::idle;
}

} // namespace

std::vector<AgentFamilyPresentation> AgentFamilyPresentation::summarize(const SessionCensus& census,
                                                                       const BudgetReportMap& reports, Date now) {
    static const AgentCensus none;
    // An agent with sessions, or with a report under an hour old.
    std::vector<std::pair<AgentType, const AgentCensus*>> groups;
    for (AgentType agent : kAllAgentTypes) {
        const AgentCensus& c = census.of(agent);
        if (c.sessions > 0) {
            groups.push_back({agent, &c});
        } else if (auto it = reports.find(agent);
                   it != reports.end() && now - it->second.lastUpdated < kReportOnlyFamilySeconds) {
            // A family that has only a recent report gets the shared empty census, so all its
            // counts are zero and its state is idle.
            groups.push_back({agent, &none});
        }
    }
    // Active first, then waiting, then by name (names differ, so the order is whole).
    auto active = [](const AgentCensus* c) { return c->inState(AgentState::working) + c->inState(AgentState::waiting) > 0; };
    auto waiting = [](const AgentCensus* c) { return c->inState(AgentState::waiting) > 0; };
    // Families that are working only, waiting, and idle sort as waiting, working, idle: both
    // active ones come first, and the waiting one leads them.
    std::sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) {
        if (active(a.second) != active(b.second)) return active(a.second);
        if (waiting(a.second) != waiting(b.second)) return waiting(a.second);
        // Byte order of UTF-8 is the order of Unicode scalar values.
        return quorvel::displayName(a.first) < quorvel::displayName(b.first);
    });

    std::vector<AgentFamilyPresentation> families;
    families.reserve(groups.size());
    for (const auto& [agent, c] : groups) {
        AgentFamilyPresentation f;
        f.id = std::string(rawValue(agent));
        f.displayName = std::string(quorvel::displayName(agent));
        f.agentType = agent;
        f.aggregateState = aggregateStateOf(*c);
        // Hosts by name.
        f.hosts.reserve(c->hosts.size());
        // Host ids join the family id and the host name with an underscore; buildFamilies fills in
        // each host's sessions later.
        for (const auto& [host, count] : c->hosts) f.hosts.push_back({f.id + "_" + host, host, {}});
        f.sessionCount = c->sessions;
        f.hostCount = static_cast<int64_t>(f.hosts.size());
        f.workingSessionCount = c->inState(AgentState::working);
        f.waitingSessionCount = c->inState(AgentState::waiting);
        f.processCount = f.sessionCount;
        // Logical sessions are the session count when any session reports itself, otherwise the
        // number of hosts: 3 unreported sessions on 2 hosts give 2.
        f.logicalSessionCount = c->selfReported > 0 ? f.sessionCount : f.hostCount;
        if (auto it = reports.find(agent); it != reports.end()) f.budgetReport = it->second;
        families.push_back(std::move(f));
    }
    return families;
}

std::vector<AgentFamilyPresentation> AgentFamilyPresentation::buildFamilies(const std::vector<AgentSession>& sessions,
                                                                           const BudgetReportMap& reports, Date now) {
    return buildFamilies(sharedCopies(sessions), reports, now);
}

std::vector<AgentFamilyPresentation> AgentFamilyPresentation::buildFamilies(const SessionList& sessions,
                                                                           const BudgetReportMap& reports, Date now) {
    SessionCensus census;
    for (const SharedSession& s : sessions) census.count(*s, 1);
    std::vector<AgentFamilyPresentation> families = summarize(census, reports, now);
    // Then each family's and each host's sessions, in the list's order.
    std::array<AgentFamilyPresentation*, kAllAgentTypes.size()> familyOf{};
    // The array is indexed by agent type. summarize gave each type counted with a session a
    // family, so each lookup below finds one.
    for (AgentFamilyPresentation& f : families) {
        familyOf[static_cast<size_t>(f.agentType)] = &f;
        f.sessions.reserve(static_cast<size_t>(f.sessionCount));
    }
    // Sessions are appended in list order and sorted only afterwards, so ties keep their list
    // order.
    for (const SharedSession& s : sessions) {
        AgentFamilyPresentation& f = *familyOf[static_cast<size_t>(s->agentType)];
        f.sessions.push_back(s);
        const std::string host = hostNameOf(*s);
        auto h = std::find_if(f.hosts.begin(), f.hosts.end(),
                              [&](const AgentHostPresentation& x) { return x.hostAppName == host; });
        h->sessions.push_back(s);
    }
    for (AgentFamilyPresentation& f : families) {
        newestFirst(f.sessions);
        for (AgentHostPresentation& h : f.hosts) newestFirst(h.sessions);
    }
    return families;
}

std::string AgentFamilyPresentation::summarySubtitle() const {
    const int64_t L = logicalSessionCount, P = processCount;
    // An idle family counts processes only, whatever its logical count.
    if (aggregateState == AgentState::idle) {
        if (P == 0) return "Idle";
        if (P == 1) return "1 process detected \xC2\xB7 Idle";
        return formatInt(P) + " processes detected \xC2\xB7 Idle";
    }
    if (L >= 2) {
        // With L at 2 and P at 3 this gives "2 sessions active (3 processes)"; when L is at least
        // P, the process count is left out.
        if (L >= P) return formatInt(L) + " sessions active";
        return formatInt(L) + " sessions active (" + formatInt(P) + " processes)";
    }
    // Fewer than two logical sessions always read as one session, even when L is 0.
    if (P <= 1) return "1 session active";
    return "1 session active (" + formatInt(P) + " processes)";
}

std::string AgentFamilyPresentation::budgetSummaryLine() const {
    if (!budgetReport) return summarySubtitle();
    // A report replaces the subtitle: its actionable line while the state counts as actively
    // working, its idle line otherwise.
    if (isActivelyWorking(aggregateState)) return budgetReport->actionableSummaryLine();
    return budgetReport->idleSummaryLine();
}

std::optional<LowBudgetAlert> AgentFamilyPresentation::lowBudgetAlert() const {
    // Without a report there is no alert; otherwise this returns whatever alert the report holds.
    if (!budgetReport) return std::nullopt;
    return budgetReport->lowBudgetAlert;
}

} // namespace quorvel
