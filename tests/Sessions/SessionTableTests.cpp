// The session store under the session coordinator: what its mutators keep in
// step by themselves (counts, revision, shared copies, the time indexes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "Sessions/SessionTable.h"

using namespace quorvel;

namespace {

// A fixed base time; T0 + n means n seconds later, so every date in these tests is an offset from
// it.
const Date T0 = Date::fromSecondsSince1970(1'800'000'000.0);

// Start and last event share one time, so the newest-first order (by startedAt) and the silence
// indexes (by lastEventAt) agree until a test moves one of them.
AgentSession session(const std::string& id, AgentType agent, AgentState state, Date last,
                     IntegrationType integration = IntegrationType::lifecycleHook, std::optional<int32_t> pid = {}) {
    AgentSession s;
    s.id = id;
    s.agentType = agent;
    s.state = state;
    s.startedAt = last;
    s.lastEventAt = last;
    s.pid = pid;
    s.integrationType = integration;
    s.confidence = 1.0;
    return s;
}

// What every derived value must be, counted afresh from the sessions.
void expectDerivedValuesMatch(const SessionTable& table, Date now, const std::string& step) {
    // Works on a copy of the map and recounts everything from it, so the check never relies on the
    // table's own derived state.
    const SessionMap all = table.sessions();
    int active = 0;
    std::array<int, kAllAgentTypes.size()> hookActive{};
    SessionMap activeOnly;
    std::vector<std::pair<double, std::string>> notStale, quietHook;
    std::vector<std::pair<std::string, int32_t>> scan;
    for (const auto& [key, s] : all) {
        EXPECT_EQ(key, s.id) << step;
        const double at = s.lastEventAt.secondsSince1970();
        // Only sessions that isWorking accepts count as active. The per-agent hook counts among
        // them skip process-integrated sessions.
        if (s.isWorking()) {
            ++active;
            activeOnly.emplace(key, s);
            if (s.integrationType != IntegrationType::process) ++hookActive[static_cast<size_t>(s.agentType)];
        } else if (!key.starts_with("proc-")) {
            quietHook.emplace_back(at, key);
        }
        if (s.state != AgentState::stale) notStale.emplace_back(at, key);
        // A session is on the scan list only if all three hold: process integration, a pid, and a
        // "proc-" key.
        if (s.integrationType == IntegrationType::process && s.pid && key.starts_with("proc-")) scan.emplace_back(key, *s.pid);
    }
    EXPECT_EQ(table.activeCount(), active) << step;
    for (AgentType agent : kAllAgentTypes)
        EXPECT_EQ(table.activeHookSessions(agent), hookActive[static_cast<size_t>(agent)]) << step << " " << rawValue(agent);
    std::vector<AgentSession> newest;
    for (const auto& [key, s] : all) newest.push_back(s);
    // stable_sort keeps the map's order among equal start times, so the table must break ties
    // between sessions the same way.
    std::stable_sort(newest.begin(), newest.end(),
                     [](const AgentSession& a, const AgentSession& b) { return a.startedAt > b.startedAt; });
    std::vector<AgentSession> listed;
    for (const SharedSession& s : *table.newestFirst()) listed.push_back(*s);
    EXPECT_EQ(listed, newest) << step;
    SessionMap activeListed;
    // Collected into a map keyed by id, so the comparison ignores the snapshot's order.
    for (const SharedSession& s : *table.activeSnapshot()) activeListed.emplace(s->id, *s);
    EXPECT_EQ(activeListed, activeOnly) << step;
    EXPECT_EQ(table.scanSessions(), scan) << step;
    SessionCensus census;
    for (const auto& [key, s] : all) census.count(s, 1);
    EXPECT_TRUE(table.census() == census) << step;
    // Due sessions at a few ages, oldest first, as a walk over every session finds them.
    auto due = [&](std::vector<std::pair<double, std::string>> list, double seconds) {
        // Sorting (time, key) pairs puts the oldest first and breaks equal times by key. A session
        // exactly `seconds` old is not due, because the test is strictly greater.
        std::sort(list.begin(), list.end());
        std::vector<std::string> keys;
        for (const auto& [at, key] : list)
            if (now - Date::fromSecondsSince1970(at) > seconds) keys.push_back(key);
        return keys;
    };
    // 899 and 900 straddle the 900-second limit used in the other tests; 0 makes nearly every
    // session due and a day makes few.
    for (double seconds : {0.0, 899.0, 900.0, 86400.0}) {
        EXPECT_EQ(table.notStaleSilentFor(now, seconds), due(notStale, seconds)) << step << " at " << seconds;
        EXPECT_EQ(table.inactiveHookSilentFor(now, seconds), due(quietHook, seconds)) << step << " at " << seconds;
    }
    // The tally, when given, is what the wake policy counts walking the
    // working sessions; it is given exactly when every session not yet stale
    // has a time no older than the limit.
    for (double ttl : {0.0, 899.0, 900.0, 86400.0}) {
        ActiveTally counted;
        bool everyOneCounts = true;
        for (const auto& [key, s] : all) {
            const double age = now - s.lastEventAt;
            // A session that is not yet stale spoils the tally, whatever its state, if its time is
            // infinite, NaN, or older than ttl. With now at T0+1000 and ttl 900, an idle session
            // at T0 is 1000 old, so the tally is withheld.
            if (s.state != AgentState::stale && !(std::isfinite(s.lastEventAt.secondsSince1970()) && age <= ttl))
                everyOneCounts = false;
            // A NaN age is skipped explicitly because NaN > ttl is false and would otherwise let
            // it be counted.
            if (!s.isWorking() || std::isnan(age) || age > ttl) continue;
            ++counted.active;
            ++counted.byAgent[static_cast<size_t>(s.agentType)];
        }
        const std::optional<ActiveTally> tally = table.activeTally(now, ttl);
        EXPECT_EQ(tally.has_value(), everyOneCounts) << step << " ttl " << ttl;
        if (tally) EXPECT_EQ(*tally, counted) << step << " ttl " << ttl;
    }
}

} // namespace

TEST(SessionTable, SharedCopiesChangeExactlyWhenTheContentDoes) {
    SessionTable table;
    // now is 1000 seconds after T0, so sessions dated T0 are 1000 old against the 900 limit in the
    // derived checks.
    const Date now = T0 + 1000;
    struct Step {
        const char* name;
        std::function<bool()> run;  // what the mutator answered
        bool contentChanges;
        bool activeChanges;
    };
    // The steps run in order on one table, and each relies on what the earlier ones left.
    // contentChanges covers the mutator's answer, the revision and the newest-first copy;
    // activeChanges covers whether the active snapshot is replaced.
    const std::vector<Step> steps = {
        {"insert idle hook", [&] { return table.insert(session("a", AgentType::claude, AgentState::idle, T0)); }, true, false},
        {"insert the same key again", [&] { return table.insert(session("a", AgentType::codex, AgentState::working, T0)); },
         false, false},
        {"insert working hook", [&] { return table.insert(session("b", AgentType::codex, AgentState::working, T0 + 100)); },
         true, true},
        {"insert scan session",
         [&] {
             // Process integration, pid 7 and a "proc-" key put it on the scan list; it is active
             // but not counted as an aider hook session.
             return table.insert(session("proc-aider-7", AgentType::aider, AgentState::working, T0 + 50,
                                         IntegrationType::process, 7));
         },
         true, true},
        {"update to equal values", [&] { return table.update("a", [](AgentSession& s) { s.state = AgentState::idle; }); },
         false, false},
        {"update of a missing key", [&] { return table.update("zz", [](AgentSession& s) { s.state = AgentState::working; }); },
         false, false},
        {"description of an idle session",
         [&] { return table.update("a", [](AgentSession& s) { s.lastEventDescription = "State: Idle"; }); }, true, false},
        {"host of a working session",
         [&] { return table.update("b", [](AgentSession& s) { s.hostAppName = "Terminal"; }); }, true, true},
        {"working session moves to another host",
         [&] { return table.update("b", [](AgentSession& s) { s.hostAppName = "Ghostty"; }); }, true, true},
        {"idle session starts working",
         [&] { return table.update("a", [](AgentSession& s) { s.state = AgentState::waiting; }); }, true, true},
        {"last event moves", [&] { return table.update("b", [](AgentSession& s) { s.lastEventAt = T0 + 200; }); }, true, true},
        {"an id changed by the update stays the key",
         [&] { return table.update("b", [](AgentSession& s) { s.id = "other"; }); }, false, false},
        {"working session turns stale", [&] { return table.update("b", [](AgentSession& s) { s.state = AgentState::stale; }); },
         true, true},
        {"stale session gets a pid",
         [&] { return table.update("b", [](AgentSession& s) { s.pid = 42; }); }, true, false},
        {"hook session with a proc- key and a pid",
         [&] {
             // Despite the step's name, this is a process-integrated idle session under a "proc-"
             // key with pid 9. It joins the scan list without touching the active snapshot.
             return table.insert(session("proc-cursor-9", AgentType::cursor, AgentState::idle, T0 + 10,
                                         IntegrationType::process, 9));
         },
         true, false},
        {"upsert of a new key adds what make gives, changed, under the key",
         [&] {
             // For a missing key, upsert calls make and then applies the change. The stored
             // session ends up with id "c", not "made", since the derived check requires each key
             // to equal its session's id. Turning it to working is what moves the active snapshot.
             return table.upsert(
                 "c", [] { return session("made", AgentType::gemini, AgentState::idle, T0 + 5); },
                 [](AgentSession& s) { s.state = AgentState::working; });
         },
         true, true},
        {"upsert of a key there changes the session without making one",
         [&] {
             // For a key that already exists, make must not run; the ADD_FAILURE inside it flags
             // any call.
             return table.upsert(
                 "c",
                 [] {
                     ADD_FAILURE() << "made a session for a key already there";
                     // Reached only if make is called wrongly; returning an empty session keeps
                     // the lambda's return type.
                     return AgentSession{};
                 },
                 [](AgentSession& s) { s.lastEventAt = T0 + 300; });
         },
         true, true},
        {"upsert to equal values",
         [&] { return table.upsert("c", [] { return AgentSession{}; }, [](AgentSession& s) { s.lastEventAt = T0 + 300; }); },
         false, false},
        {"erase a missing key", [&] { return table.erase("nope"); }, false, false},
        {"erase the scan session", [&] { return table.erase("proc-aider-7"); }, true, true},
        {"erase an idle session", [&] { return table.erase("proc-cursor-9"); }, true, false},
        {"erase a working session", [&] { return table.erase("a"); }, true, true},
        {"erase the upserted session", [&] { return table.erase("c"); }, true, true},
    };
    // Before each step, captures the shared lists and the revision, then compares pointer identity
    // afterwards: a list is replaced exactly when its content changed.
    for (const Step& step : steps) {
        const auto before = table.newestFirst();
        const auto activeBefore = table.activeSnapshot();
        const uint64_t revision = table.revision();
        EXPECT_EQ(step.run(), step.contentChanges) << step.name;
        // Compares the shared pointers, not the contents, so a mutator that reports no change must
        // hand back the very same list.
        EXPECT_EQ(table.newestFirst() != before, step.contentChanges) << step.name;
        EXPECT_EQ(table.revision() != revision, step.contentChanges) << step.name;
        EXPECT_EQ(table.activeSnapshot() != activeBefore, step.activeChanges) << step.name;
        // A copy once handed out never changes, and reading again makes no new one.
        EXPECT_EQ(table.newestFirst(), table.newestFirst()) << step.name;
        expectDerivedValuesMatch(table, now, step.name);
    }
    // Only "b" remains: the four other keys were erased in the last steps.
    EXPECT_EQ(table.sessions().size(), 1u);
}

TEST(SessionTable, ListsReadEarlierDoNotKeepReplacedSessionsAlive) {
    // Once its readers dropped a list, a change lets go of the sessions it
    // named: a flood replacing every session of a large table after the
    // popover read it must not hold a second copy of each.
    SessionTable table;
    table.insert(session("a", AgentType::claude, AgentState::working, T0));
    table.insert(session("b", AgentType::claude, AgentState::idle, T0 + 1));
    // Newest first puts the later start at the front, so "a" (T0) is at the back and "b" (T0+1) at
    // the front. The weak pointers only observe, and the lists they came from are temporaries
    // already dropped.
    const std::weak_ptr<const AgentSession> listedA = table.newestFirst()->back();
    const std::weak_ptr<const AgentSession> activeA = table.activeSnapshot()->front();
    const std::weak_ptr<const AgentSession> listedB = table.newestFirst()->front();
    ASSERT_EQ(listedA.lock()->id, "a");
    ASSERT_EQ(listedB.lock()->id, "b");
    // Updating "a" replaces its shared copy, and no list still holds the old one, so both weak
    // pointers to it expire.
    table.update("a", [](AgentSession& s) { s.lastEventAt = T0 + 5; });
    EXPECT_TRUE(listedA.expired());
    EXPECT_TRUE(activeA.expired());
    // Not replaced: still the table's own.
    EXPECT_FALSE(listedB.expired());
    // A list still held keeps what it lists.
    const auto held = table.newestFirst();
    // `held` still owns the old list, which keeps the old "b" alive at T0+1 while the table now
    // shows T0+6.
    table.update("b", [](AgentSession& s) { s.lastEventAt = T0 + 6; });
    EXPECT_EQ(held->front()->lastEventAt, T0 + 1);
    EXPECT_EQ(table.newestFirst()->front()->lastEventAt, T0 + 6);
}

TEST(SessionTable, TimeIndexesFollowTheLastEventAndTheState) {
    SessionTable table;
    table.insert(session("old", AgentType::claude, AgentState::idle, T0));
    table.insert(session("mid", AgentType::claude, AgentState::working, T0 + 10));
    table.insert(session("new", AgentType::claude, AgentState::completed, T0 + 20));
    table.insert(session("ahead", AgentType::claude, AgentState::idle, T0 + 1e6));
    table.insert(session("proc-codex-3", AgentType::codex, AgentState::idle, T0, IntegrationType::process, 3));
    const double inf = std::numeric_limits<double>::infinity();
    // An error session at minus infinity is infinitely old, so it is due at every finite limit and
    // sorts first.
    table.insert(session("minus-inf", AgentType::claude, AgentState::error, Date::fromSecondsSince1970(-inf)));
    // A time that is no time is never due, and does not disturb the order of the others.
    table.insert(session("nan", AgentType::claude, AgentState::idle, Date::fromSecondsSince1970(std::nan(""))));

    // At T0+915 with a 900 limit, "old" and "proc-codex-3" (915 old) and "mid" (905 old) are due.
    // "new" (895 old) is not, and "ahead" lies in the future.
    const Date now = T0 + 915;
    // This index covers every session not yet stale, so the working "mid" is listed; results run
    // oldest first.
    EXPECT_EQ(table.notStaleSilentFor(now, 900), (std::vector<std::string>{"minus-inf", "old", "proc-codex-3", "mid"}));
    // At T0+900 the T0 sessions are exactly 900 old, which is not more than 900.
    EXPECT_EQ(table.notStaleSilentFor(T0 + 900, 900), (std::vector<std::string>{"minus-inf"})) << "exactly the limit is not due";
    // Working sessions and the scan's sessions are never dropped for silence.
    EXPECT_EQ(table.inactiveHookSilentFor(now, 900), (std::vector<std::string>{"minus-inf", "old"}));

    // Moving a session's last event moves it in the indexes; a state change takes it out or puts it in.
    table.update("old", [](AgentSession& s) { s.lastEventAt = T0 + 30; });
    // Making "mid" stale drops it from the not-stale index and, since it no longer works, adds it
    // to the hook index.
    table.update("mid", [](AgentSession& s) { s.state = AgentState::stale; });
    // With a limit of 880: "new" (T0+20) is 895 old and due, and "old", moved to T0+30, is 885
    // old, so it now sorts last. "mid" is gone as stale.
    EXPECT_EQ(table.notStaleSilentFor(now, 880), (std::vector<std::string>{"minus-inf", "proc-codex-3", "new", "old"}));
    // "proc-codex-3" stays out of the hook list because of its key prefix, even though it is idle.
    EXPECT_EQ(table.inactiveHookSilentFor(now, 880), (std::vector<std::string>{"minus-inf", "mid", "new", "old"}));
    // A limit of minus infinity makes even "ahead", whose age is negative, due; it comes last as
    // the newest.
    EXPECT_EQ(table.notStaleSilentFor(now, -inf).back(), "ahead") << "NaN sorts last and is not due";
    // The full check runs after the NaN session is gone, because its helper sorts (time, key)
    // pairs with <, which cannot order NaN times.
    table.erase("nan");
    expectDerivedValuesMatch(table, now, "after the moves");
}

// When the tally is withheld: a session not yet stale whose time is too old or
// no time at all (whatever its state) may not count, and only a walk can tell.
TEST(SessionTable, TallyIsWithheldWhileASessionNotYetStaleMayNotCount) {
    const double inf = std::numeric_limits<double>::infinity();
    // With now at T0+1000 and a 900 limit, T0+100 is exactly 900 old and still counts, while
    // T0+99.999 is just over the limit.
    const Date now = T0 + 1000;
    struct Case {
        const char* name;
        AgentState state;
        Date last;
        bool given;
    };
    // A stale session never spoils the tally, however old it is. A working session ahead of now
    // has a negative age and counts. NaN and either infinity always withhold the tally.
    const Case cases[] = {
        {"working, young", AgentState::working, T0 + 999, true},
        {"working, at the limit", AgentState::working, T0 + 100, true},
        {"working, just beyond", AgentState::working, T0 + 99.999, false},
        {"idle, beyond the limit", AgentState::idle, T0, false},
        {"stale, beyond the limit", AgentState::stale, T0 - 1e6, true},
        {"working, ahead of now", AgentState::working, T0 + 1e6, true},
        {"working, no time", AgentState::working, Date::fromSecondsSince1970(std::nan("")), false},
        {"idle, no time", AgentState::idle, Date::fromSecondsSince1970(std::nan("")), false},
        {"error, at minus infinity", AgentState::error, Date::fromSecondsSince1970(-inf), false},
        {"working, at infinity", AgentState::working, Date::fromSecondsSince1970(inf), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table for each case holds a young working codex session beside the case's
        // session.
        SessionTable table;
        table.insert(session("young", AgentType::codex, AgentState::working, now));
        table.insert(session("the case", AgentType::claude, c.state, c.last));
        const std::optional<ActiveTally> tally = table.activeTally(now, 900);
        EXPECT_EQ(tally.has_value(), c.given);
        if (!tally) continue;
        const bool working = c.state == AgentState::working;
        // A given tally counts the codex session, plus the case's claude session only when it
        // works: 2 active with one claude, or 1 active with none.
        EXPECT_EQ(tally->active, working ? 2 : 1);
        EXPECT_EQ(tally->byAgent[static_cast<size_t>(AgentType::claude)], working ? 1 : 0);
    }
    // An empty table has nothing that could spoil the tally, so it is given, with every count at
    // zero.
    EXPECT_EQ(SessionTable().activeTally(now, 900), ActiveTally{}) << "an empty table tallies nothing";
}
