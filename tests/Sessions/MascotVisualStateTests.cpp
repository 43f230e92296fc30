/*
 * Tests the mascot visual state: a table ties each state's raw text, label, animation flag and
 * frame duration to its position in kAllVisualStates, and decoding is checked to accept only exact
 * raw values. Agent states are mapped onto visual states. aggregateVisualState is checked over a
 * session list and a wake decision, with the list forward, reversed and turned into a census, so
 * that all three forms give the same answer.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Sessions/MascotVisualState.h"

using namespace quorvel;

namespace {

// Sets only the id and the state, the two fields these tests vary; every other field keeps
// AgentSession's defaults.
AgentSession session(AgentState state, const std::string& id = "s") {
    AgentSession s;
    s.id = id;
    s.state = state;
    return s;
}

// Gives each state its own id ("s0", "s1", ...), so repeated states still make distinct sessions;
// {working, working} gives ids s0 and s1.
std::vector<AgentSession> sessions(std::initializer_list<AgentState> states) {
    std::vector<AgentSession> list;
    int n = 0;
    for (AgentState st : states) list.push_back(session(st, "s" + std::to_string(n++)));
    return list;
}

} // namespace

TEST(MascotVisualState, TableOfLabelsAnimationAndPace) {
    struct Row {
        QuorvelVisualState state;
        const char* raw;
        const char* label;
        bool animated;
        double duration;
    };
    // Rows follow the order of kAllVisualStates because the loop compares by index. Only working,
    // waiting and completed animate; the two still states use 1.0 as their duration.
    const Row rows[] = {
        {QuorvelVisualState::idle, "idle", "Idle", false, 1.0},
        {QuorvelVisualState::working, "working", "Working", true, 0.22},
        {QuorvelVisualState::waiting, "waiting", "Waiting", true, 0.45},
        {QuorvelVisualState::completed, "completed", "Completed", true, 0.35},
        {QuorvelVisualState::error, "error", "Error", false, 1.0},
    };
    // ASSERT, not EXPECT, because the loop indexes kAllVisualStates by row position, and a size
    // mismatch would read past its end.
    ASSERT_EQ(kAllVisualStates.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(kAllVisualStates[i], r.state) << "declaration order";
        EXPECT_EQ(rawValue(r.state), r.raw);
        EXPECT_EQ(displayLabel(r.state), r.label);
        EXPECT_EQ(isAnimated(r.state), r.animated);
        EXPECT_DOUBLE_EQ(defaultFrameDuration(r.state), r.duration);
        // Each row also round-trips: the raw text and its JSON string decode to the same state,
        // and toJson writes the raw text, not the display label.
        EXPECT_EQ(visualStateFromRaw(r.raw), r.state);
        EXPECT_EQ(toJson(r.state), Json(r.raw));
        EXPECT_EQ(visualStateFromJson(Json(r.raw)), r.state);
    }
}

TEST(MascotVisualState, RawValuesMatchExactlyOnly) {
    // Matching is exact and case-sensitive. Display labels, upper case, surrounding spaces, the
    // empty string and agent-only values such as "stale" and "unknown" all fail. The optional form
    // returns empty, while the JSON form throws.
    for (const char* bad : {"Idle", "WORKING", " idle", "idle ", "", "stale", "unknown"}) {
        EXPECT_FALSE(visualStateFromRaw(bad).has_value()) << bad;
        EXPECT_THROW(visualStateFromJson(Json(bad)), JsonDecodeError) << bad;
    }
    // Non-string JSON, whether a number or a null, throws as well instead of being coerced.
    EXPECT_THROW(visualStateFromJson(Json(1)), JsonDecodeError);
    EXPECT_THROW(visualStateFromJson(Json()), JsonDecodeError);
}

TEST(MascotVisualState, FromAgentState) {
    // unknown and stale have no visual state of their own and fold into idle; the other agent
    // states map one to one.
    const std::pair<AgentState, QuorvelVisualState> rows[] = {
        {AgentState::unknown, QuorvelVisualState::idle},       {AgentState::idle, QuorvelVisualState::idle},
        {AgentState::working, QuorvelVisualState::working},    {AgentState::waiting, QuorvelVisualState::waiting},
        {AgentState::completed, QuorvelVisualState::completed}, {AgentState::error, QuorvelVisualState::error},
        {AgentState::stale, QuorvelVisualState::idle},
    };
    for (auto [agent, visual] : rows) EXPECT_EQ(visualStateFrom(agent), visual) << rawValue(agent);
}

TEST(MascotVisualState, AggregateFoldsSessionsAndDecision) {
    using S = AgentState;
    using V = QuorvelVisualState;
    // Three shared decisions: a release, a hold that counts one active session, and a manual hold
    // that counts none. Blocked decisions are built per row.
    const WakeDecision release = WakeDecision::release("No active agent sessions");
    const WakeDecision hold = WakeDecision::hold("Claude Code working", 1, true);
    const WakeDecision manual = WakeDecision::hold("Manual hold", 0, false);
    struct Row {
        const char* name;
        std::vector<AgentSession> sessions;
        WakeDecision decision;
        V expected;
    };
    // The rows pin a precedence. A blocked decision shows error whatever the sessions are.
    // Otherwise working beats waiting, waiting beats error, error beats completed, and completed
    // beats idle. A hold alone never raises idle sessions to working, and a manual hold with no
    // sessions stays idle.
    const Row rows[] = {
        {"blocked wins over working", sessions({S::working, S::working, S::working}),
         WakeDecision::blocked(SafetyBlock::paused), V::error},
        {"blocked with no sessions", {}, WakeDecision::blocked(SafetyBlock::thermalCritical), V::error},
        {"waiting over completed", sessions({S::completed, S::waiting}), release, V::waiting},
        {"error over completed", sessions({S::error, S::completed}), release, V::error},
        {"working over error", sessions({S::error, S::working}), hold, V::working},
        {"working over waiting", sessions({S::waiting, S::working}), hold, V::working},
        {"waiting over error", sessions({S::error, S::waiting}), hold, V::waiting},
        {"manual hold without sessions", {}, manual, V::idle},
        {"stale and unknown only", sessions({S::stale, S::unknown, S::idle}), release, V::idle},
        {"completed alone", sessions({S::idle, S::completed}), release, V::completed},
        {"hold does not make idle sessions work", sessions({S::idle}), hold, V::idle},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(aggregateVisualState(r.sessions, r.decision), r.expected) << r.name;
        // Order of the list does not matter.
        std::vector<AgentSession> reversed(r.sessions.rbegin(), r.sessions.rend());
        // Reversing catches any result that depends on which session is seen first.
        EXPECT_EQ(aggregateVisualState(reversed, r.decision), r.expected) << r.name << " (reversed)";
        // And the same from the sessions' counts.
        SessionCensus census;
        // A census that counts each session once must give the same answer, so the count-based and
        // list-based overloads agree.
        for (const AgentSession& s : r.sessions) census.count(s, 1);
        EXPECT_EQ(aggregateVisualState(census, r.decision), r.expected) << r.name << " (counted)";
    }
}
