/*
 * Tests WakePolicyEngine's decisions, together with the WakeDecision, SafetyBlock and
 * PolicyConfiguration types it reads and returns. Each engine case starts from baseContext, which
 * holds the default policy, a desktop power source and a fixed now. A setup lambda then adjusts
 * the context, and the decision is compared with an expected hold, release or safety block. The
 * cases pin down the order in which safety rules win, when a session counts as active, and the
 * release debounce. They also check that insertion order does not matter and that a precomputed
 * tally decides as the sessions do. Later tests cover status text, JSON round trips and errors,
 * block sentences and constructor clamping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "Policy/WakePolicyEngine.h"

using namespace quorvel;

namespace {

// Fixed now shared by all contexts, so session ages, pause deadlines and stop times are exact
// offsets from it.
const Date kNow = Date::fromSecondsSince1970(1'800'000'000.0);

// The last event is secondsAgo before kNow, so a negative value places it in the future. Start
// time, integration type and confidence are fixed, so only the id, agent, state and age vary
// between sessions.
AgentSession session(const std::string& id, AgentType type, AgentState state, double secondsAgo) {
    AgentSession s;
    s.id = id;
    s.agentType = type;
    s.state = state;
    s.startedAt = kNow - 1000;
    s.lastEventAt = kNow - secondsAgo;
    s.integrationType = IntegrationType::lifecycleHook;
    s.confidence = 1.0;
    return s;
}

PolicyEvaluationContext baseContext() {
    PolicyEvaluationContext c;
    // Master on, manual hold off, floor 15, hysteresis 3, AC-only off, debounce 30, stale limit
    // 900, deep lid protection on; the field order matches the JSON checked at the end of this
    // file.
    c.config = PolicyConfiguration::make(true, false, 15, 3, false, 30, 900, true);
    c.powerSource = PowerSourceSnapshot::desktopDefault();
    c.now = kNow;
    return c;
}

// A battery-powered snapshot. The on-AC case below sets the third field to true, and here it stays
// false.
PowerSourceSnapshot onBattery(int64_t percent, bool charging = false) {
    return PowerSourceSnapshot{percent, charging, false, false, std::nullopt};
}

// Sessions are keyed by id, so adding a second session with the same id replaces the first.
void addSession(PolicyEvaluationContext& c, AgentSession s) { c.sessions[s.id] = s; }

struct PolicyCase {
    const char* name;
    std::function<void(PolicyEvaluationContext&)> setup;
    WakeDecision expected;
};

// One Claude Code session that worked a second ago: the active agent the rule cases hold for or
// block.
void working(PolicyEvaluationContext& c) { addSession(c, session("a", AgentType::claude, AgentState::working, 1)); }

// Evaluates each case from a fresh base context with one engine; on failure, the message adds the
// decision's status text.
void expectDecisions(const std::vector<PolicyCase>& cases) {
    WakePolicyEngine engine;
    for (const auto& tc : cases) {
        PolicyEvaluationContext c = baseContext();
        tc.setup(c);
        EXPECT_EQ(engine.evaluate(c), tc.expected) << tc.name << ": got " << engine.evaluate(c).statusDescription();
    }
}

} // namespace

// The safety rules, in the order they win over a working agent.
TEST(WakePolicyEngine, RulesInOrder) {
    // Order of precedence: master off, then pause, then critical thermal (serious still holds),
    // then AC-only (charging on battery still blocks), then the battery floor. The pause is active
    // before its deadline and over at it. At the floor 16 holds and 15 blocks. Once blocked, the
    // level must reach floor plus hysteresis, 15 + 3 = 18, so 17 stays blocked. Charging, AC power
    // or no percent at all skip the floor.
    expectDecisions({
        {"master off wins over everything",
         [](auto& c) {
             // Every other block applies at the same time, yet masterDisabled is the one reported.
             working(c);
             c.config.masterEnabled = false;
             c.pauseUntil = kNow + 60;
             c.thermalState = SystemThermalState::critical;
             c.powerSource = onBattery(3);
         },
         WakeDecision::blocked(SafetyBlock::masterDisabled)},
        {"paused just before the deadline", [](auto& c) { working(c); c.pauseUntil = kNow + 0.1; },
         WakeDecision::blocked(SafetyBlock::paused)},
        {"pause ends at the exact deadline", [](auto& c) { working(c); c.pauseUntil = kNow; },
         WakeDecision::hold("Claude Code working", 1, true)},
        {"serious thermal still holds",
         [](auto& c) { working(c); c.thermalState = SystemThermalState::serious; },
         WakeDecision::hold("Claude Code working", 1, true)},
        {"critical thermal blocks", [](auto& c) { working(c); c.thermalState = SystemThermalState::critical; },
         WakeDecision::blocked(SafetyBlock::thermalCritical)},
        {"AC-only on battery while charging",
         [](auto& c) { working(c); c.config.onlyOnAC = true; c.powerSource = onBattery(90, true); },
         WakeDecision::blocked(SafetyBlock::acDisconnected)},
        {"battery 16 holds", [](auto& c) { working(c); c.powerSource = onBattery(16); },
         WakeDecision::hold("Claude Code working", 1, true)},
        {"battery 15 blocks", [](auto& c) { working(c); c.powerSource = onBattery(15); },
         WakeDecision::blocked(SafetyBlock::batteryBelowFloor)},
        {"blocked before, 17 still blocks",
         [](auto& c) { working(c); c.powerSource = onBattery(17); c.isCurrentlyBatteryBlocked = true; },
         WakeDecision::blocked(SafetyBlock::batteryBelowFloor)},
        {"blocked before, 18 passes",
         [](auto& c) { working(c); c.powerSource = onBattery(18); c.isCurrentlyBatteryBlocked = true; },
         WakeDecision::hold("Claude Code working", 1, true)},
        {"charging never hits the floor", [](auto& c) { working(c); c.powerSource = onBattery(2, true); },
         WakeDecision::hold("Claude Code working", 1, true)},
        {"on AC never hits the floor",
         [](auto& c) { working(c); c.powerSource = PowerSourceSnapshot{2, false, true, false, std::nullopt}; },
         WakeDecision::hold("Claude Code working", 1, true)},
        {"desktop without percent",
         [](auto& c) { working(c); c.powerSource = PowerSourceSnapshot{std::nullopt, false, false, false, std::nullopt}; },
         WakeDecision::hold("Claude Code working", 1, true)},
    });
}

TEST(WakePolicyEngine, WorkingAndWaitingSessionsWithinTheStaleLimitHold) {
    // A working or waiting session counts while its last event is at most 900 s old: exactly 900
    // holds, 900.001 releases, and a future event counts. Stale, idle and completed sessions do
    // not count. The reason names each agent type once, sorted by name, while the count covers
    // every session, so two Claude Code and one Codex CLI give 3.
    expectDecisions({
        {"stale limit is inclusive",
         [](auto& c) { addSession(c, session("a", AgentType::codex, AgentState::working, 900)); },
         WakeDecision::hold("Codex CLI working", 1, true)},
        {"beyond the stale limit", [](auto& c) { addSession(c, session("a", AgentType::codex, AgentState::working, 900.001)); },
         WakeDecision::release("No active agent sessions")},
        {"future last event counts",
         [](auto& c) { addSession(c, session("a", AgentType::codex, AgentState::working, -5000)); },
         WakeDecision::hold("Codex CLI working", 1, true)},
        {"waiting counts as working",
         [](auto& c) { addSession(c, session("a", AgentType::gemini, AgentState::waiting, 1)); },
         WakeDecision::hold("Gemini CLI working", 1, true)},
        {"stale, idle and completed do not count",
         [](auto& c) {
             addSession(c, session("a", AgentType::gemini, AgentState::stale, 1));
             addSession(c, session("b", AgentType::gemini, AgentState::idle, 1));
             addSession(c, session("c", AgentType::gemini, AgentState::completed, 1));
         },
         WakeDecision::release("No active agent sessions")},
        {"two claude and one codex",
         [](auto& c) {
             addSession(c, session("z", AgentType::codex, AgentState::working, 1));
             addSession(c, session("a", AgentType::claude, AgentState::working, 1));
             addSession(c, session("b", AgentType::claude, AgentState::waiting, 1));
         },
         WakeDecision::hold("Claude Code, Codex CLI working", 3, true)},
    });
}

TEST(WakePolicyEngine, ManualHoldAndTheReleaseDebounce) {
    // Manual hold holds with no sessions, and its count is the number of active sessions. The
    // debounce holds for the time left since the last agent stopped, rounded up: 30 - 29.2 = 0.8
    // shows 1s and 30 - 25.8 = 4.2 shows 5s. It ends at exactly 30 s and does not apply to a
    // future stop time or a zero debounce. A huge or infinite debounce shows INT64_MAX seconds.
    expectDecisions({
        {"manual hold without sessions",
         [](auto& c) { c.config.manualHoldEnabled = true; c.config.deepLidProtectionEnabled = false; },
         WakeDecision::hold("Manual hold requested", 0, false)},
        {"manual hold counts active sessions", [](auto& c) { working(c); c.config.manualHoldEnabled = true; },
         WakeDecision::hold("Manual hold requested", 1, true)},
        {"debounce rounds the remainder up",
         [](auto& c) { c.lastActiveAgentStoppedAt = kNow - 29.2; },
         WakeDecision::hold("Release debounce (1s)", 0, true)},
        {"debounce of 4.2 s left", [](auto& c) { c.lastActiveAgentStoppedAt = kNow - 25.8; },
         WakeDecision::hold("Release debounce (5s)", 0, true)},
        {"debounce just started", [](auto& c) { c.lastActiveAgentStoppedAt = kNow; },
         WakeDecision::hold("Release debounce (30s)", 0, true)},
        {"debounce over", [](auto& c) { c.lastActiveAgentStoppedAt = kNow - 30; },
         WakeDecision::release("No active agent sessions")},
        {"stop time in the future", [](auto& c) { c.lastActiveAgentStoppedAt = kNow + 5; },
         WakeDecision::release("No active agent sessions")},
        {"debounce of zero", [](auto& c) { c.config.releaseDebounceSeconds = 0; c.lastActiveAgentStoppedAt = kNow; },
         WakeDecision::release("No active agent sessions")},
        {"huge debounce clamps instead of overflowing",
         [](auto& c) { c.config.releaseDebounceSeconds = 1e300; c.lastActiveAgentStoppedAt = kNow; },
         WakeDecision::hold("Release debounce (9223372036854775807s)", 0, true)},
        {"infinite debounce", [](auto& c) {
             // Infinity clamps to the same shown value as 1e300.
             c.config.releaseDebounceSeconds = std::numeric_limits<double>::infinity();
             c.lastActiveAgentStoppedAt = kNow;
         },
         WakeDecision::hold("Release debounce (9223372036854775807s)", 0, true)},
    });
}

TEST(WakePolicyEngine, EqualContextsGiveEqualDecisionsWhateverTheInsertionOrder) {
    WakePolicyEngine engine;
    // The same three sessions go in forward order into one context and in reverse order into the
    // other.
    PolicyEvaluationContext a = baseContext(), b = baseContext();
    std::vector<AgentSession> list = {session("1", AgentType::windsurf, AgentState::working, 1),
                                      session("2", AgentType::aider, AgentState::working, 1),
                                      session("3", AgentType::claude, AgentState::waiting, 1)};
    for (auto& s : list) addSession(a, s);
    for (auto it = list.rbegin(); it != list.rend(); ++it) addSession(b, *it);
    EXPECT_EQ(engine.evaluate(a), engine.evaluate(b));
    const WakeDecision decision = engine.evaluate(a);
    ASSERT_TRUE(decision.asHold());
    // The reason is sorted by agent name, whatever the insertion order.
    EXPECT_EQ(decision.asHold()->reason, "Aider, Claude Code, Windsurf working");
}

// The table's tally of working sessions, given when each of them counts,
// decides as the sessions themselves do.
TEST(WakePolicyEngine, ATallyDecidesAsTheSessionsItCounts) {
    // Each case's sessions go into one context as they are, and are counted into an ActiveTally
    // for the other; the two decisions must match.
    struct Case {
        const char* name;
        std::vector<AgentSession> sessions;   // all within the stale limit
        bool manualHold = false;
    };
    // No sessions, only idle ones, and one working. A mixed set with a waiting session at exactly
    // the 900 s limit and a completed one left out. Manual hold.
    const Case cases[] = {
        {"none", {}},
        {"idle ones only", {session("a", AgentType::claude, AgentState::idle, 1)}},
        {"one working", {session("a", AgentType::claude, AgentState::working, 1)}},
        {"three agents, waiting among them",
         {session("1", AgentType::windsurf, AgentState::working, 1), session("2", AgentType::aider, AgentState::working, 5),
          session("3", AgentType::claude, AgentState::waiting, 900), session("4", AgentType::claude, AgentState::working, 1),
          session("5", AgentType::codex, AgentState::completed, 1)}},
        {"manual hold counts them too", {session("a", AgentType::custom, AgentState::working, 1)}, true},
    };
    WakePolicyEngine engine;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyEvaluationContext walked = baseContext(), tallied = baseContext();
        walked.config.manualHoldEnabled = tallied.config.manualHoldEnabled = c.manualHold;
        ActiveTally tally;
        // The walked context gets every session. The tally counts only those isWorking accepts, in
        // total and per agent type, indexed by the enum's value.
        for (const AgentSession& s : c.sessions) {
            addSession(walked, s);
            if (!s.isWorking()) continue;
            ++tally.active;
            ++tally.byAgent[static_cast<size_t>(s.agentType)];
        }
        // The tallied context has no sessions, so a matching decision must come from the tally.
        tallied.activeTally = tally;
        EXPECT_EQ(engine.evaluate(tallied), engine.evaluate(walked));
    }
}

TEST(WakeDecision, StatusDescriptions) {
    const std::string dash = "\xE2\x80\x94";
    // One agent takes the singular. Any other count, 0 included, takes the plural, followed by the
    // dash and the reason.
    EXPECT_EQ(WakeDecision::hold("Codex CLI working", 1, false).statusDescription(),
              "Active (1 working agent) " + dash + " Codex CLI working");
    EXPECT_EQ(WakeDecision::hold("x", 2, false).statusDescription(), "Active (2 working agents) " + dash + " x");
    EXPECT_EQ(WakeDecision::hold("x", 0, false).statusDescription(), "Active (0 working agents) " + dash + " x");
    EXPECT_EQ(WakeDecision::release("No active agent sessions").statusDescription(),
              "Sleep enabled " + dash + " No active agent sessions");
    // Blocked text is "Safety blocked: " followed by the block's sentence.
    EXPECT_EQ(WakeDecision::blocked(SafetyBlock::paused).statusDescription(), "Safety blocked: Protection paused");
    EXPECT_EQ(WakeDecision::initial(), WakeDecision::release("Initializing"));
    // Equality includes the deep-hold flag, so these two differ only there.
    EXPECT_NE(WakeDecision::hold("x", 1, true), WakeDecision::hold("x", 1, false));
}

// Each accessor returns a value only for its own kind. isBlockedBy is false both for a different
// block and for decisions that are not blocked.
TEST(WakeDecision, EachKindCarriesOnlyItsOwnPayload) {
    const WakeDecision hold = WakeDecision::hold("r", 2, true);
    const WakeDecision release = WakeDecision::release("No active agent sessions");
    const WakeDecision blocked = WakeDecision::blocked(SafetyBlock::thermalCritical);
    ASSERT_TRUE(hold.asHold());
    EXPECT_EQ(*hold.asHold(), (WakeDecision::Hold{"r", 2, true}));
    EXPECT_FALSE(hold.asRelease());
    EXPECT_FALSE(hold.asBlocked());
    ASSERT_TRUE(release.asRelease());
    EXPECT_EQ(release.asRelease()->reason, "No active agent sessions");
    EXPECT_FALSE(release.asHold());
    EXPECT_FALSE(release.asBlocked());
    ASSERT_TRUE(blocked.asBlocked());
    EXPECT_TRUE(blocked.isBlockedBy(SafetyBlock::thermalCritical));
    EXPECT_FALSE(blocked.isBlockedBy(SafetyBlock::batteryBelowFloor));
    EXPECT_FALSE(release.isBlockedBy(SafetyBlock::masterDisabled));
    EXPECT_FALSE(blocked.asHold());
    // A release and a hold with the same reason differ.
    EXPECT_NE(WakeDecision::release("r"), WakeDecision::hold("r", 0, false));
    // A default-constructed decision equals a release with an empty reason.
    EXPECT_EQ(WakeDecision(), WakeDecision::release(""));
}

// toJson nests the payload under one key naming the kind, storing a block as its sentence, and
// fromJson reverses this. fromJson throws JsonDecodeError for two keys, no keys, an unknown block
// sentence or a missing reason.
TEST(WakeDecision, JsonRoundTripAndErrors) {
    for (const auto& d : {WakeDecision::hold("r", 2, true), WakeDecision::release("No active agent sessions"),
                          WakeDecision::blocked(SafetyBlock::acDisconnected)})
        EXPECT_EQ(WakeDecision::fromJson(d.toJson()), d);
    EXPECT_EQ(dumpJson(WakeDecision::hold("r", 2, true).toJson()),
              R"({"hold":{"reason":"r","activeAgentCount":2,"requiresDeepHold":true}})");
    EXPECT_EQ(dumpJson(WakeDecision::blocked(SafetyBlock::thermalCritical).toJson()),
              R"({"blocked":{"block":"Thermal critical safety cutoff"}})");
    // Beyond the type, the message for more than one key is fixed text.
    try {
        WakeDecision::fromJson(Json::parse(R"({"hold":{"reason":"r","activeAgentCount":1,"requiresDeepHold":false},"release":{"reason":"x"}})"));
        FAIL() << "two keys must not read";
    } catch (const JsonDecodeError& e) {
        EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
    }
    EXPECT_THROW(WakeDecision::fromJson(Json::object()), JsonDecodeError);
    EXPECT_THROW(WakeDecision::fromJson(Json::parse(R"({"blocked":{"block":"nope"}})")), JsonDecodeError);
    EXPECT_THROW(WakeDecision::fromJson(Json::parse(R"({"release":{}})")), JsonDecodeError);
}

// Each block's raw value is its display sentence, and it parses back, case-sensitively. Battery,
// thermal and manual sleep blocks are critical; master off, pause and AC-only are not.
TEST(SafetyBlock, SentencesAndCriticality) {
    struct Row { SafetyBlock b; const char* text; bool critical; };
    const Row rows[] = {
        {SafetyBlock::masterDisabled, "Master switch disabled", false},
        {SafetyBlock::paused, "Protection paused", false},
        {SafetyBlock::batteryBelowFloor, "Battery level below safety cutoff", true},
        {SafetyBlock::acDisconnected, "AC power disconnected (AC-only mode)", false},
        {SafetyBlock::thermalCritical, "Thermal critical safety cutoff", true},
        {SafetyBlock::manualSleepRequested, "Manual system sleep requested", true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(rawValue(r.b), r.text);
        EXPECT_EQ(isCriticalSafety(r.b), r.critical);
        EXPECT_EQ(safetyBlockFromRaw(r.text), r.b);
    }
    EXPECT_FALSE(safetyBlockFromRaw("protection paused"));
}

TEST(PolicyConfiguration, ConstructorClampsAssignmentDoesNot) {
    // make clamps the floor into 5..50 and the hysteresis into 1..10. The debounce is at least 0
    // and the stale limit at least 60, with NaN read as 0 and 60 respectively. Direct assignment
    // is not clamped.
    auto c = PolicyConfiguration::make(true, false, 2, 0, false, -5, 10, true);
    EXPECT_EQ(c.batteryFloorPercent, 5);
    EXPECT_EQ(c.batteryHysteresisPercent, 1);
    EXPECT_EQ(c.releaseDebounceSeconds, 0);
    EXPECT_EQ(c.staleSessionTTLSeconds, 60);
    auto high = PolicyConfiguration::make(true, false, 80, 20, false, std::nan(""), std::nan(""), true);
    EXPECT_EQ(high.batteryFloorPercent, 50);
    EXPECT_EQ(high.batteryHysteresisPercent, 10);
    EXPECT_EQ(high.releaseDebounceSeconds, 0);
    EXPECT_EQ(high.staleSessionTTLSeconds, 60);
    c.batteryFloorPercent = 2;
    EXPECT_EQ(c.batteryFloorPercent, 2);
    // fromJson keeps the unclamped floor of 2, so the round trip stays equal.
    EXPECT_EQ(PolicyConfiguration::fromJson(c.toJson()), c);
    // Fields appear in a fixed order, with both durations written as floats.
    EXPECT_EQ(dumpJson(PolicyConfiguration::make(true, false, 15, 3, false, 30, 900, true).toJson()),
              R"({"masterEnabled":true,"manualHoldEnabled":false,"batteryFloorPercent":15,"batteryHysteresisPercent":3,"onlyOnAC":false,"releaseDebounceSeconds":30.0,"staleSessionTTLSeconds":900.0,"deepLidProtectionEnabled":true})");
}
