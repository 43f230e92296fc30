/*
 * Tests of grouping agent sessions into one presentation family per agent type, with hosts,
 * counts, an aggregate state, subtitle text and an attached budget report. All times are relative
 * to the fixed instant kNow: session() builds a session started the given seconds before it with
 * its last event at kNow, and report() builds a budget report with a known context budget, no
 * quota, updated the given seconds before it. The tests cover families made by recent reports
 * alone, family order, the aggregate state table, counting process-scan sessions, host and session
 * order, summarize over a census matching buildFamilies without its lists, and the subtitle table.
 */
#include <gtest/gtest.h>

#include "Sessions/AgentFamilyPresentation.h"

using namespace quorvel;

namespace {

// A fixed instant, so every age in these tests is exact.
const Date kNow = Date::fromSecondsSince1970(1'800'000'000.0);

AgentSession session(const std::string& id, AgentType type, AgentState state, double startedSecondsAgo,
                     std::optional<std::string> host = std::nullopt,
                     IntegrationType integration = IntegrationType::lifecycleHook) {
    AgentSession s;
    s.id = id;
    s.agentType = type;
    s.state = state;
    s.startedAt = kNow - startedSecondsAgo;
    s.lastEventAt = kNow;
    s.hostAppName = host;
    s.integrationType = integration;
    s.confidence = 1.0;
    return s;
}

// A negative age dates the report after kNow.
ProviderBudgetReport report(AgentType type, double updatedSecondsAgo) {
    return ProviderBudgetReport(type, std::nullopt, std::nullopt,
                                BudgetMetric<ContextBudget>::known(ContextBudget(200000, 50000), 1.0, "test"),
                                BudgetMetric<AccountQuotaBudget>::unavailable("none"),
                                UsageMetrics{.recordedAt = kNow}, std::nullopt, std::nullopt,
                                kNow - updatedSecondsAgo, "test");
}

std::vector<std::string> ids(const std::vector<AgentFamilyPresentation>& families) {
    std::vector<std::string> out;
    for (const auto& f : families) out.push_back(f.id);
    return out;
}

} // namespace

// Of reports 600, 7200, 3600 and -60 seconds old, only the 600-second one and the future-dated one
// make families; with no sessions both are idle and ordered by name, so aider comes before codex.
TEST(AgentFamilies, RecentBudgetReportsAddEmptyFamilies) {
    EXPECT_TRUE(AgentFamilyPresentation::buildFamilies(SessionList{}, {}, kNow).empty());

    BudgetReportMap reports{{AgentType::codex, report(AgentType::codex, 600)},
                            {AgentType::claude, report(AgentType::claude, 7200)},
                            {AgentType::gemini, report(AgentType::gemini, 3600)},
                            {AgentType::aider, report(AgentType::aider, -60)}};
    auto families = AgentFamilyPresentation::buildFamilies(SessionList{}, reports, kNow);
    ASSERT_EQ(ids(families), (std::vector<std::string>{"aider", "codex"}));
    const auto& codex = families[1];
    EXPECT_EQ(codex.displayName, "Codex CLI");
    EXPECT_EQ(codex.aggregateState, AgentState::idle);
    EXPECT_EQ(codex.sessionCount + codex.logicalSessionCount + codex.hostCount + codex.processCount, 0);
    EXPECT_EQ(codex.summarySubtitle(), "Idle");
    // With no sessions the budget line is the report's idle summary.
    EXPECT_EQ(codex.budgetSummaryLine(), reports.at(AgentType::codex).idleSummaryLine());

    // An old report does not make a family, but one made by a session carries it.
    auto withSession = AgentFamilyPresentation::buildFamilies(
        {session("s", AgentType::claude, AgentState::working, 1)}, reports, kNow);
    auto claude = std::find_if(withSession.begin(), withSession.end(), [](auto& f) { return f.id == "claude"; });
    ASSERT_NE(claude, withSession.end());
    ASSERT_TRUE(claude->budgetReport);
    EXPECT_EQ(claude->budgetReport->lastUpdated, kNow - 7200);
    EXPECT_EQ(claude->budgetSummaryLine(), reports.at(AgentType::claude).actionableSummaryLine());
}

// Windsurf comes first for its waiting session although its other session is working and claude's
// name sorts earlier; aider (idle) and codex (completed) then fall back to name order.
TEST(AgentFamilies, WaitingFirstThenWorkingThenByName) {
    std::vector<AgentSession> sessions = {
        session("c1", AgentType::aider, AgentState::idle, 1),
        session("a1", AgentType::claude, AgentState::working, 1),
        session("b1", AgentType::windsurf, AgentState::waiting, 1),
        session("b2", AgentType::windsurf, AgentState::working, 2),
        session("d1", AgentType::codex, AgentState::completed, 1),
    };
    EXPECT_EQ(ids(AgentFamilyPresentation::buildFamilies(sessions, {}, kNow)),
              (std::vector<std::string>{"windsurf", "claude", "aider", "codex"}));
}

// Error outranks working, working outranks waiting, waiting outranks completed; all completed
// stays completed, while completed mixed with stale, or unknown alone, gives idle.
TEST(AgentFamilies, AggregateStateTable) {
    struct Case { std::vector<AgentState> states; AgentState expected; };
    const Case cases[] = {
        {{AgentState::error, AgentState::working}, AgentState::error},
        {{AgentState::waiting, AgentState::working}, AgentState::working},
        {{AgentState::waiting, AgentState::completed}, AgentState::waiting},
        {{AgentState::completed, AgentState::completed}, AgentState::completed},
        {{AgentState::completed, AgentState::stale}, AgentState::idle},
        {{AgentState::unknown}, AgentState::idle},
    };
    for (const auto& c : cases) {
        std::vector<AgentSession> sessions;
        // Start offsets of i seconds keep the sessions' start times distinct.
        for (size_t i = 0; i < c.states.size(); ++i)
            sessions.push_back(session("s" + std::to_string(i), AgentType::claude, c.states[i], double(i)));
        auto families = AgentFamilyPresentation::buildFamilies(sessions, {}, kNow);
        ASSERT_EQ(families.size(), 1u);
        EXPECT_EQ(families[0].aggregateState, c.expected);
    }
}

// Three claude process-scan sessions with no host name fall on host claude_Terminal and count as 3
// sessions and 3 processes but only 1 host and 1 logical session.
TEST(AgentFamilies, ProcessScanSessionsCountAsOneLogicalSessionPerHost) {
    std::vector<AgentSession> sessions;
    for (int i = 0; i < 3; ++i)
        sessions.push_back(session("proc-claude-" + std::to_string(i), AgentType::claude, AgentState::working, i,
                                   std::nullopt, IntegrationType::process));
    auto f = AgentFamilyPresentation::buildFamilies(sessions, {}, kNow).at(0);
    EXPECT_EQ(f.sessionCount, 3);
    EXPECT_EQ(f.hostCount, 1);
    EXPECT_EQ(f.logicalSessionCount, 1);
    EXPECT_EQ(f.processCount, 3);
    EXPECT_EQ(f.summarySubtitle(), "1 session active (3 processes)");
    EXPECT_EQ(f.hosts.at(0).id, "claude_Terminal");
}

// Hosts sort by byte order, so "Terminal" precedes "iTerm2"; sessions run newest start first both
// per host and per family; three lifecycle sessions count as three logical ones; a cursor session
// with no host name gets host "Cursor".
TEST(AgentFamilies, HostsSortByNameAndSessionsNewestFirst) {
    std::vector<AgentSession> sessions = {
        session("old", AgentType::claude, AgentState::working, 300, "iTerm2"),
        session("t", AgentType::claude, AgentState::idle, 100, "Terminal"),
        session("new", AgentType::claude, AgentState::working, 10, "iTerm2"),
        session("cur", AgentType::cursor, AgentState::idle, 10),
    };
    auto families = AgentFamilyPresentation::buildFamilies(sessions, {}, kNow);
    const auto& claude = families.at(0);
    ASSERT_EQ(claude.hosts.size(), 2u);
    EXPECT_EQ(claude.hosts[0].id, "claude_Terminal");  // upper case before lower case
    EXPECT_EQ(claude.hosts[1].id, "claude_iTerm2");
    EXPECT_EQ(claude.hosts[1].sessions[0]->id, "new");
    EXPECT_EQ(claude.sessions[0]->id, "new");
    EXPECT_EQ(claude.sessions[2]->id, "old");
    EXPECT_EQ(claude.logicalSessionCount, 3);
    EXPECT_EQ(claude.summarySubtitle(), "3 sessions active");
    EXPECT_EQ(families.at(1).hosts.at(0).hostAppName, "Cursor");
}

// summarize over a census must equal buildFamilies once session lists are cleared; counting every
// session out again empties the census, and only the codex and gemini families of 60-second-old
// reports remain.
TEST(AgentFamilies, SummariesFromTheCountsAreTheFamiliesWithoutTheirLists) {
    const SessionList sessions = sharedCopies({
        session("c1", AgentType::claude, AgentState::idle, 5, "Ghostty"),
        session("c2", AgentType::claude, AgentState::waiting, 4),
        session("c3", AgentType::claude, AgentState::completed, 3, "Ghostty"),
        session("x1", AgentType::codex, AgentState::completed, 2),
        session("x2", AgentType::codex, AgentState::completed, 9),
        session("p1", AgentType::cursor, AgentState::working, 1, std::nullopt, IntegrationType::process),
        session("p2", AgentType::cursor, AgentState::idle, 6, "Cursor", IntegrationType::process),
        session("p3", AgentType::aider, AgentState::error, 7, std::nullopt, IntegrationType::process),
        session("p4", AgentType::aider, AgentState::stale, 8, "Kitty", IntegrationType::process),
    });
    const BudgetReportMap reports{{AgentType::gemini, report(AgentType::gemini, 60)},
                                  {AgentType::codex, report(AgentType::codex, 60)}};
    std::vector<AgentFamilyPresentation> families = AgentFamilyPresentation::buildFamilies(sessions, reports, kNow);
    ASSERT_EQ(ids(families), (std::vector<std::string>{"claude", "cursor", "aider", "codex", "gemini"}));
    for (AgentFamilyPresentation& f : families) {
        f.sessions.clear();
        for (AgentHostPresentation& h : f.hosts) h.sessions.clear();
    }
    SessionCensus census;
    // Each session counted in with weight 1; the same loop with -1 later counts it out.
    for (const SharedSession& s : sessions) census.count(*s, 1);
    EXPECT_EQ(AgentFamilyPresentation::summarize(census, reports, kNow), families);
    // Counted out again, nothing is left but the families of recent reports.
    for (const SharedSession& s : sessions) census.count(*s, -1);
    EXPECT_TRUE(census == SessionCensus{});
    EXPECT_EQ(ids(AgentFamilyPresentation::summarize(census, reports, kNow)), (std::vector<std::string>{"codex", "gemini"}));
}

// Idle with processes reads as processes detected followed by a separator and Idle, and with none
// as just Idle; other states show the logical count, adding processes in brackets only when they
// differ from it, and error with zero counts still reads "1 session active". With no budget
// report, the budget line equals the subtitle and there is no low-budget alert.
TEST(AgentFamilies, SubtitleTable) {
    struct Case { AgentState state; int64_t logical, processes; const char* text; };
    const Case cases[] = {
        {AgentState::idle, 1, 1, "1 process detected \xC2\xB7 Idle"},
        {AgentState::idle, 0, 4, "4 processes detected \xC2\xB7 Idle"},
        {AgentState::idle, 0, 0, "Idle"},
        {AgentState::completed, 2, 2, "2 sessions active"},
        {AgentState::working, 2, 5, "2 sessions active (5 processes)"},
        {AgentState::waiting, 1, 1, "1 session active"},
        {AgentState::error, 0, 0, "1 session active"},
        {AgentState::working, 1, 2, "1 session active (2 processes)"},
    };
    for (const auto& c : cases) {
        AgentFamilyPresentation f;
        f.aggregateState = c.state;
        f.logicalSessionCount = c.logical;
        f.processCount = c.processes;
        EXPECT_EQ(f.summarySubtitle(), c.text);
        EXPECT_EQ(f.budgetSummaryLine(), c.text);
        EXPECT_FALSE(f.lowBudgetAlert());
    }
}
