// The session table: hook events, process scans, the stale sweep and the stop time.
#include <gtest/gtest.h>

#include <QLoggingCategory>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "Foundation/Log.h"
#include "Sessions/AgentStateCoordinator.h"

using namespace quorvel;

namespace {

// Exercises the session table through a manual clock: hook events create and update sessions,
// process scans add, update and drop "proc-" sessions, sweeps mark old sessions stale and drop
// long-quiet ones, and the table tracks when the last active session stopped. Each test drives the
// table's public calls and checks the sessions, the notices given to a recording delegate, the
// events forwarded to a recording usage sink, and the lines written to the agents log category. A
// shared Recorder puts delegate and sink calls into one trace so their order can be checked. The
// last test writes from two threads while the main thread reads and sweeps.
const Date T0 = Date::fromSecondsSince1970(1'800'000'000.0);
// The table's own default stale limit, kept so a test that raises the limit can set it back.
constexpr double kDefaultTTLForTests = AgentStateCoordinator::kDefaultStaleSessionTTL;

using DelegateCall = SessionTableNotice;

// Records the calls; `trace` is shared with the sink to check their order.
struct Recorder {
    // Guards trace because the delegate and sink can be called from worker threads in the async
    // and concurrency tests.
    std::mutex mutex;
    std::vector<std::string> trace;
    void add(std::string s) {
        std::lock_guard lock(mutex);
        trace.push_back(std::move(s));
    }
    // Hands back the trace so far and leaves it empty, so each check sees only the calls made
    // since the previous take.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(trace, {});
    }
};

// Delegate that stores every notice, appends "delegate" to the shared trace, then runs an optional
// callback; the callback lets a test call back into the table from inside a notification.
class RecordingDelegate final : public AgentStateCoordinatorDelegate {
public:
    explicit RecordingDelegate(Recorder& r) : recorder(r) {}
    // The notice is stored before the trace entry is added and before onCall runs, so count() and
    // last() already include this call when the callback reads them.
    void agentSessionsDidChange(const SessionTableNotice& notice) override {
        {
            std::lock_guard lock(mutex);
            calls.push_back(notice);
        }
        recorder.add("delegate");
        if (onCall) onCall();
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    DelegateCall last() {
        std::lock_guard lock(mutex);
        // Precondition: at least one notice was received; back() on an empty vector is undefined
        // behaviour.
        return calls.back();
    }
    Recorder& recorder;
    std::mutex mutex;
    std::vector<DelegateCall> calls;
    // Empty unless a test sets it; checked before each call.
    std::function<void()> onCall;
};

// Usage sink that records each forwarded hook event as "usage:<sessionId>" in the same trace as
// the delegate, then runs its optional callback.
class RecordingSink final : public UsageHookSink {
public:
    explicit RecordingSink(Recorder& r) : recorder(r) {}
    void handleHookEvent(const HookEvent& event) override {
        recorder.add("usage:" + event.sessionId);
        if (onCall) onCall();
    }
    Recorder& recorder;
    std::function<void()> onCall;
};

// Captures the lines of the "agents" log category ("info: <message>"), and
// each as Qt's own output prints it (its format, with the category's prefix)
// with its type.
class LogCapture {
public:
    using Printed = std::vector<std::pair<QtMsgType, std::string>>;
    // Installs a process-wide Qt message handler. The storage is static because the handler is a
    // plain function pointer with no object; clearing it under the lock drops lines left by an
    // earlier capture.
    LogCapture() {
        std::lock_guard lock(mutex());
        lines().clear();
        printedLines().clear();
        previous_ = qInstallMessageHandler(&handler);
    }
    // Puts back whichever handler was installed before this capture, so the loop that makes one
    // capture per case leaves the process as it found it.
    ~LogCapture() { qInstallMessageHandler(previous_); }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex());
        return std::exchange(lines(), {});
    }
    Printed takePrinted() {
        std::lock_guard lock(mutex());
        return std::exchange(printedLines(), {});
    }
    // Counts matching lines without consuming them, so one line can satisfy several counts.
    size_t countContaining(const std::string& part) {
        std::lock_guard lock(mutex());
        return std::count_if(lines().begin(), lines().end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

private:
    // Keeps only the agents category. Critical messages are tagged "error: ", info ones "info: ",
    // anything else "other: ". The same message is also stored as qFormatLogMessage prints it, so
    // tests can compare the exact output with its type.
    static void handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
        // The category pointer may be null; it is checked before a string is built from it.
        if (!ctx.category || std::string(ctx.category) != "com.quorvel.app.agents") return;
        std::lock_guard lock(mutex());
        lines().push_back(std::string(type == QtCriticalMsg ? "error: " : type == QtInfoMsg ? "info: " : "other: ") +
                          msg.toStdString());
        // qFormatLogMessage applies the current message pattern, so a table line and a reference
        // line logged the same way format identically.
        printedLines().emplace_back(type, qFormatLogMessage(type, ctx, msg).toStdString());
    }
    // Function-local statics are shared by the static handler and every LogCapture, and are built
    // on first use.
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static Printed& printedLines() {
        static Printed p;
        return p;
    }
    QtMessageHandler previous_ = nullptr;
};

// Builds a HookEvent with designated initializers. pid and cwd default to absent, so an event
// without them tests that a later event keeps what the session already has.
HookEvent hook(const std::string& id, AgentType agent, AgentState state, Date at, std::optional<int32_t> pid = std::nullopt,
               std::optional<std::string> cwd = std::nullopt) {
    return HookEvent({.agent = agent, .sessionId = id, .state = state, .timestamp = at, .pid = pid, .cwd = cwd});
}

// Copies a shared list into an id-keyed map so it can be compared with sessions(); emplace keeps
// the first entry if an id appears twice.
SessionMap byId(const SessionList& list) {
    SessionMap out;
    for (const SharedSession& s : list) out.emplace(s->id, *s);
    return out;
}

// One scan result: working decides whether the scan reports the process as busy; the other fields
// are fixed for every match.
ProcessMatch match(AgentType agent, int32_t pid, bool working) {
    return ProcessMatch{agent, pid, std::string(displayName(agent)), true, working, "cmd"};
}

class SessionTableTest : public ::testing::Test {
protected:
    // The fixture holds the only strong references to delegate and sink; the gone-delegate test
    // shows that the table does not keep the delegate alive.
    void SetUp() override {
        table.setDelegate(delegate);
        table.setUsageSink(sink);
    }
    // Returns a reference into current_, the snapshot this call takes, so it stays valid only
    // until the next session() call. A missing id fails the test and returns a default session so
    // the test can go on.
    const AgentSession& session(const std::string& id) {
        current_ = table.sessions();
        auto it = current_.find(id);
        EXPECT_NE(it, current_.end()) << id;
        // Shared default returned for any missing id.
        static AgentSession none;
        return it == current_.end() ? none : it->second;
    }
    // Checks presence without failing the test when the id is absent, unlike session().
    bool has(const std::string& id) { return table.sessions().count(id) == 1; }

    // The clock starts at T0 and moves only when a test advances or sets it, so every arrival time
    // is exact.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(T0);
    // Declared after clock so the clock exists when the table is built from it.
    AgentStateCoordinator table{clock};
    Recorder recorder;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>(recorder);
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(recorder);
    // Backing storage for the reference that session() returns.
    SessionMap current_;
};

} // namespace

// A hook event for an unknown id makes a full session: start and last event both take the event
// time, the host comes from the agent, and hook sessions get confidence 1.0.
TEST_F(SessionTableTest, FirstHookEventCreatesTheSession) {
    table.didReceiveHookEvent(hook("s1", AgentType::claude, AgentState::working, T0 - 5, 100, "/tmp/a"));
    AgentSession expected;
    expected.id = "s1";
    expected.agentType = AgentType::claude;
    expected.state = AgentState::working;
    expected.startedAt = T0 - 5;
    expected.lastEventAt = T0 - 5;
    expected.pid = 100;
    expected.cwd = "/tmp/a";
    expected.hostAppName = "Terminal";
    expected.lastEventDescription = "State: Working via Lifecycle Hook";
    expected.integrationType = IntegrationType::lifecycleHook;
    expected.confidence = 1.0;
    EXPECT_EQ(session("s1"), expected);
    // The delegate is told before the event goes to the usage sink.
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"delegate", "usage:s1"}));
    // The notice carries one active session and no stop time.
    EXPECT_EQ(delegate->last(), (SessionTableNotice{1, std::nullopt}));
    EXPECT_EQ(table.activeWorkingCount(), 1);
    EXPECT_FALSE(table.lastActiveAgentStoppedAt());
}

// Events without pid or cwd keep the stored ones; the agent type stays as the first event set it,
// whatever later events carry.
TEST_F(SessionTableTest, LaterEventsUpdateWithoutClearingWhatTheSessionHas) {
    table.didReceiveHookEvent(hook("s1", AgentType::claude, AgentState::working, T0, 100, "/tmp/a"));
    table.didReceiveHookEvent(hook("s1", AgentType::codex, AgentState::waiting, T0 + 10));
    const AgentSession& s = session("s1");
    EXPECT_EQ(s.pid, 100);
    EXPECT_EQ(s.cwd, "/tmp/a");
    EXPECT_EQ(s.startedAt, T0);
    EXPECT_EQ(s.lastEventAt, T0 + 10);
    EXPECT_EQ(s.state, AgentState::waiting);
    EXPECT_EQ(s.agentType, AgentType::claude) << "the agent is fixed when the session is made";
    EXPECT_EQ(s.hostAppName, "Terminal");
    EXPECT_EQ(s.lastEventDescription, "State: Waiting via Lifecycle Hook");

    // New values replace, and a late event moves the last event backwards.
    table.didReceiveHookEvent(hook("s1", AgentType::claude, AgentState::error, T0 - 50, 200, "/tmp/b"));
    // The event at T0 - 50 arrives after one at T0 + 10 and still becomes the last event: the
    // table takes each event's time without comparing it to the stored one.
    EXPECT_EQ(session("s1").pid, 200);
    EXPECT_EQ(session("s1").cwd, "/tmp/b");
    EXPECT_EQ(session("s1").lastEventAt, T0 - 50);
    // Three events, three notices, even though the second one changed nothing visible.
    EXPECT_EQ(delegate->count(), 3u) << "told after every event, also when nothing visible changed";
}

// The stop time is set when the last working session goes idle, kept through further idle events,
// and cleared when work resumes. The debounce line is logged only when the stop time is first set.
TEST_F(SessionTableTest, StopTimeFollowsTheHookSequence) {
    LogCapture logs;
    table.didReceiveHookEvent(hook("s1", AgentType::claude, AgentState::working, T0));
    EXPECT_FALSE(table.lastActiveAgentStoppedAt());
    table.didReceiveHookEvent(hook("s1", AgentType::claude, AgentState::idle, T0 + 20));
    // Worked: working at T0 and then idle at T0 + 20 leaves no working session, so the stop time
    // is the idle event's time, T0 + 20.
    EXPECT_EQ(table.lastActiveAgentStoppedAt(), T0 + 20);
    EXPECT_EQ(delegate->last().lastStoppedAt, T0 + 20);
    EXPECT_EQ(logs.countContaining("info: All active agent sessions stopped. Debounce timer started at "), 1u);
    EXPECT_EQ(logs.countContaining("info: Updated session s1: agent=claude state=idle"), 1u);

    table.didReceiveHookEvent(hook("s1", AgentType::claude, AgentState::idle, T0 + 30));
    EXPECT_EQ(table.lastActiveAgentStoppedAt(), T0 + 20) << "a further idle event keeps the first stop time";
    table.didReceiveHookEvent(hook("s1", AgentType::claude, AgentState::working, T0 + 40));
    EXPECT_FALSE(table.lastActiveAgentStoppedAt());
    // Still one line: neither the repeated idle event nor the return to working logs another
    // debounce start.
    EXPECT_EQ(logs.countContaining("Debounce timer started"), 1u);
}

// A hook event's lines reach the message handler exactly as an info message
// of the agents category logged with qCInfo(category, "%s", escaped text)
// would, whatever the session id holds.
TEST_F(SessionTableTest, HookEventLinesAreTheCategorysInfoMessagesWithTheIdEscaped) {
    // id is the session id fed to the table; shown is how it must look in the printed line.
    struct Case {
        std::string id;
        std::string shown;
    } cases[] = {
        {"preload-7", "preload-7"},
        {"", ""},
        {"a\nFAKE com.quorvel.app.agents: forged", "a\\nFAKE com.quorvel.app.agents: forged"},
        {"x\n\x1b[31m\tz", "x\\n\\x1b[31m\\tz"},
        {"csi\xc2\x9b" "2J", "csi\\u009b2J"},
        {std::string("cut\0here", 8), "cut\\x00here"},
        {"caf\xc3\xa9-\xf0\x9f\x90\x99", "caf\xc3\xa9-\xf0\x9f\x90\x99"},
        {"back\\slash", "back\\\\slash"},
        {"bad\xff", "bad\xef\xbf\xbd"},   // not UTF-8: Qt shows U+FFFD
    };
    // A fresh capture for each case, and clearAllSessions at the end, so each case starts with an
    // empty table and an empty log.
    for (const Case& c : cases) {
        LogCapture logs;
        // These two events give three lines in order: the working update, the debounce start, then
        // the idle update.
        table.didReceiveHookEvent(hook(c.id, AgentType::claude, AgentState::working, T0));
        table.didReceiveHookEvent(hook(c.id, AgentType::claude, AgentState::idle, T0 + 1));
        // What the same texts give through Qt's formatted logging.
        qCInfo(log::agents(), "%s", log::escaped("Updated session " + c.id + ": agent=claude state=working").c_str());
        qCInfo(log::agents(), "%s",
               log::escaped("All active agent sessions stopped. Debounce timer started at " + (T0 + 1).iso8601())
                   .c_str());
        qCInfo(log::agents(), "%s", log::escaped("Updated session " + c.id + ": agent=claude state=idle").c_str());
        // Six lines: the table's three, then the three reference lines logged just above.
        const auto lines = logs.takePrinted();
        ASSERT_EQ(lines.size(), 6u) << c.shown;
        // Line i from the table must equal line i + 3 from the reference, message type included.
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i], lines[i + 3]) << c.shown << " line " << i;
        // The first and third lines are also checked literally, including the category prefix the
        // default pattern prints.
        EXPECT_EQ(lines[0], std::make_pair(QtInfoMsg, "com.quorvel.app.agents: Updated session " + c.shown +
                                                          ": agent=claude state=working"));
        EXPECT_EQ(lines[2], std::make_pair(QtInfoMsg, "com.quorvel.app.agents: Updated session " + c.shown +
                                                          ": agent=claude state=idle"));
        table.clearAllSessions();
    }
}

// Rules that turn the category's info lines off silence them; the event is still taken.
TEST_F(SessionTableTest, RulesThatTurnTheAgentsInfoOffSilenceTheHookEventsLines) {
    LogCapture logs;
    // Filter rules are process-wide, so they are reset right after the two events to keep later
    // tests logging.
    QLoggingCategory::setFilterRules("com.quorvel.app.agents.info=false");
    table.didReceiveHookEvent(hook("s1", AgentType::claude, AgentState::working, T0));
    table.didReceiveHookEvent(hook("s1", AgentType::claude, AgentState::idle, T0 + 1));
    QLoggingCategory::setFilterRules("");
    // Nothing was printed, yet the state change, the stop time, both notices and both forwards all
    // happened.
    EXPECT_TRUE(logs.takePrinted().empty());
    EXPECT_EQ(session("s1").state, AgentState::idle);
    EXPECT_EQ(table.lastActiveAgentStoppedAt(), T0 + 1);
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"delegate", "usage:s1", "delegate", "usage:s1"}));

    // With the rules cleared, the same table prints again.
    table.didReceiveHookEvent(hook("s1", AgentType::claude, AgentState::waiting, T0 + 2));
    EXPECT_EQ(logs.takePrinted(), (LogCapture::Printed{{QtInfoMsg, "com.quorvel.app.agents: Updated session s1: "
                                                                   "agent=claude state=waiting"}}));
}

// No session was working before, so an idle event ends no activity and records no stop time; the
// delegate still gets its notice.
TEST_F(SessionTableTest, IdleEventIntoAQuietTableRecordsNoStopTime) {
    table.didReceiveHookEvent(hook("s1", AgentType::gemini, AgentState::idle, T0));
    EXPECT_FALSE(table.lastActiveAgentStoppedAt());
    EXPECT_EQ(delegate->count(), 1u);
}

// Host name, integration type and description wording depend on the agent type alone, and hook and
// scan sessions get the same default host.
TEST_F(SessionTableTest, HostIntegrationAndDescriptionPerAgent) {
    struct Case {
        AgentType agent;
        const char* host;
        IntegrationType integration;
        const char* description;
    } cases[] = {
        {AgentType::claude, "Terminal", IntegrationType::lifecycleHook, "State: Completed via Lifecycle Hook"},
        {AgentType::codex, "Terminal", IntegrationType::lifecycleHook, "State: Completed via Lifecycle Hook"},
        {AgentType::gemini, "Terminal", IntegrationType::lifecycleHook, "State: Completed via Lifecycle Hook"},
        {AgentType::opencode, "OpenCode", IntegrationType::plugin, "State: Completed via Plugin"},
        {AgentType::antigravity, "Antigravity", IntegrationType::process, "State: Completed via Process Watcher"},
        {AgentType::cursor, "Cursor", IntegrationType::process, "State: Completed via Process Watcher"},
        {AgentType::windsurf, "Windsurf", IntegrationType::process, "State: Completed via Process Watcher"},
        {AgentType::aider, "Terminal", IntegrationType::process, "State: Completed via Process Watcher"},
        {AgentType::custom, "Terminal", IntegrationType::process, "State: Completed via Process Watcher"},
    };
    for (const auto& c : cases) {
        // One id per agent, taken from rawValue, so cases never share a session.
        std::string id = "h-" + std::string(rawValue(c.agent));
        table.didReceiveHookEvent(hook(id, c.agent, AgentState::completed, T0));
        const AgentSession& s = session(id);
        EXPECT_EQ(s.hostAppName, c.host) << id;
        EXPECT_EQ(s.integrationType, c.integration) << id;
        EXPECT_EQ(s.lastEventDescription, c.description) << id;

        // A scan's session gets the same default host.
        table.syncProcessSessions({match(c.agent, 4000, true)});
        // processSessionKey gives the key the scan uses; each case adds a new process session with
        // its own key.
        EXPECT_EQ(session(AgentStateCoordinator::processSessionKey(c.agent, 4000)).hostAppName, c.host) << id;
    }
}

// A session made by a scan keeps its host, process integration type and 0.6 confidence when a hook
// event arrives under the same key; only the state and description change, and the wording follows
// the session's integration type, not the event's agent.
TEST_F(SessionTableTest, AHostNameIsNeverReplaced) {
    table.syncProcessSessions({match(AgentType::cursor, 4242, true)});
    // A hook event for the scan's key: the host stays, as do the process session's type and confidence.
    table.didReceiveHookEvent(hook("proc-cursor-4242", AgentType::claude, AgentState::waiting, T0));
    const AgentSession& s = session("proc-cursor-4242");
    EXPECT_EQ(s.hostAppName, "Cursor");
    EXPECT_EQ(s.integrationType, IntegrationType::process);
    EXPECT_EQ(s.confidence, 0.6);
    EXPECT_EQ(s.lastEventDescription, "State: Waiting via Process Watcher");
}

// Event times more than 60 s after arrival, and NaN or infinite times, are replaced by the arrival
// time; exactly 60 s ahead, and times in the past, are kept.
TEST_F(SessionTableTest, FutureTimestampsCountAsTheArrivalTime) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        double offset; // event time minus arrival
        bool clamped;
    } cases[] = {
        {"60 s ahead", 60.0, false},        {"60.001 s ahead", 60.001, true}, {"an hour ahead", 3600.0, true},
        {"five minutes late", -300.0, false}, {"NaN", std::nan(""), true},    {"+inf", inf, true},
        {"-inf", -inf, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case moves the clock on by 1000 s, so its arrival differs from the previous case's.
        clock->advance(1000);
        const Date arrival = clock->now();
        // Worked: an offset of 60.001 is 0.001 s past the allowed 60 s, so the expected time is
        // the arrival; with -300 the stamp itself is expected.
        const Date stamped = Date::fromSecondsSince1970(arrival.secondsSince1970() + c.offset);
        const Date expected = c.clamped ? arrival : stamped;
        std::string id = "s" + std::to_string(n++);
        table.didReceiveHookEvent(hook(id, AgentType::claude, AgentState::working, stamped));
        EXPECT_EQ(session(id).startedAt, expected) << c.name;
        EXPECT_EQ(session(id).lastEventAt, expected) << c.name;
        table.didReceiveHookEvent(hook(id, AgentType::claude, AgentState::idle, stamped));
        EXPECT_EQ(session(id).lastEventAt, expected) << c.name;
        // Idle after working, both at the same possibly clamped time, sets the stop time to that
        // time.
        EXPECT_EQ(table.lastActiveAgentStoppedAt(), expected) << c.name;
    }
    // A session stamped far ahead still turns stale 900 s after it arrived.
    clock->advance(1000);
    // Stamped a day ahead, the event is clamped to its arrival, so a sweep 900.001 s later finds
    // the session past the limit.
    table.didReceiveHookEvent(hook("ahead", AgentType::claude, AgentState::working, clock->now() + 86400));
    table.sweepStaleSessions(clock->now() + 900.001);
    EXPECT_EQ(session("ahead").state, AgentState::stale);
}

TEST_F(SessionTableTest, ScanCreatesUpdatesAndDropsProcessSessions) {
    // A working match makes the key "proc-<agent>-<pid>" with confidence 0.6 and the running
    // description.
    table.syncProcessSessions({match(AgentType::cursor, 4242, true)});
    AgentSession expected;
    expected.id = "proc-cursor-4242";
    expected.agentType = AgentType::cursor;
    expected.state = AgentState::working;
    expected.startedAt = T0;
    expected.lastEventAt = T0;
    expected.pid = 4242;
    expected.hostAppName = "Cursor";
    expected.lastEventDescription = "CLI task running (PID 4242)";
    expected.integrationType = IntegrationType::process;
    expected.confidence = 0.6;
    EXPECT_EQ(session("proc-cursor-4242"), expected);
    EXPECT_EQ(delegate->count(), 1u);
    // Scan changes go only to the delegate, never to the usage sink.
    EXPECT_TRUE(recorder.take() == std::vector<std::string>{"delegate"}) << "scans are not forwarded to usage";

    clock->advance(5);
    // The same match again changes nothing, so no notice is sent and lastEventAt stays at T0.
    table.syncProcessSessions({match(AgentType::cursor, 4242, true)});
    EXPECT_EQ(delegate->count(), 1u) << "an unchanged scan notifies nobody";
    EXPECT_EQ(session("proc-cursor-4242").lastEventAt, T0) << "last event is the last state change, not sighting";

    clock->advance(5);
    // Working to idle at T0 + 10 changes state and description, sets lastEventAt to the clock
    // time, and with nothing else working sets the stop time.
    table.syncProcessSessions({match(AgentType::cursor, 4242, false)});
    EXPECT_EQ(delegate->count(), 2u);
    EXPECT_EQ(session("proc-cursor-4242").state, AgentState::idle);
    EXPECT_EQ(session("proc-cursor-4242").lastEventAt, T0 + 10);
    EXPECT_EQ(session("proc-cursor-4242").lastEventDescription, "Process detected (PID 4242)");
    EXPECT_EQ(table.lastActiveAgentStoppedAt(), T0 + 10);

    clock->advance(5);
    // An empty scan removes the process session and sends one notice.
    table.syncProcessSessions({});
    EXPECT_FALSE(has("proc-cursor-4242"));
    EXPECT_EQ(delegate->count(), 3u);
    EXPECT_EQ(table.lastActiveAgentStoppedAt(), T0 + 10) << "nothing was active before this scan";
}

TEST_F(SessionTableTest, TheScanThatEndsTheLastActiveSessionRecordsTheStopTime) {
    LogCapture logs;
    // Two working processes; only the scan that leaves none working records a stop time.
    table.syncProcessSessions({match(AgentType::aider, 7, true), match(AgentType::aider, 8, true)});
    clock->advance(30);
    // At T0 + 30 pid 8 is still working, so there is no stop time yet.
    table.syncProcessSessions({match(AgentType::aider, 8, true)});
    EXPECT_FALSE(table.lastActiveAgentStoppedAt());
    clock->advance(30);
    table.syncProcessSessions({});
    // At T0 + 60 the empty scan removes pid 8, the last working session, so the stop time is the
    // clock time, T0 + 60.
    EXPECT_EQ(table.lastActiveAgentStoppedAt(), T0 + 60);
    EXPECT_EQ(logs.countContaining("Debounce timer started"), 1u);
    // A scan that finds work again clears it, and says so.
    const size_t before = delegate->count();
    clock->advance(5);
    // A new working pid at T0 + 65 clears the stop time, and the change is announced.
    table.syncProcessSessions({match(AgentType::aider, 9, true)});
    EXPECT_FALSE(table.lastActiveAgentStoppedAt());
    EXPECT_EQ(delegate->count(), before + 1);
}

// While a hook session of an agent is working, an idle scan match of that agent is skipped: no
// session is made and no notice is sent.
TEST_F(SessionTableTest, AnIdleMatchDefersToAnActiveHookSessionOfItsAgent) {
    table.didReceiveHookEvent(hook("c1", AgentType::claude, AgentState::working, T0, 500));
    const size_t before = delegate->count();
    table.syncProcessSessions({match(AgentType::claude, 600, false)});
    EXPECT_FALSE(has("proc-claude-600"));
    EXPECT_EQ(delegate->count(), before);
    // Another agent's idle match is not affected; a working match of the same agent never defers.
    table.syncProcessSessions({match(AgentType::codex, 601, false), match(AgentType::claude, 600, true)});
    // A different agent's idle match still goes in, and a working match of the deferring agent
    // makes its session.
    EXPECT_TRUE(has("proc-codex-601"));
    EXPECT_EQ(session("proc-claude-600").state, AgentState::working);
}

// Empty scans remove only sessions a scan made; hook sessions stay even when their integration
// type is process and they carry a pid.
TEST_F(SessionTableTest, ScansNeverRemoveHookSessions) {
    // A custom agent's hook session has the process integration type and a pid.
    table.didReceiveHookEvent(hook("custom-run", AgentType::custom, AgentState::working, T0, 77));
    table.didReceiveHookEvent(hook("cursor-hook", AgentType::cursor, AgentState::working, T0, 78));
    table.didReceiveHookEvent(hook("custom-nopid", AgentType::custom, AgentState::working, T0));
    table.syncProcessSessions({match(AgentType::aider, 5, true)});
    // Repeated empty scans still leave every hook session in place.
    for (int i = 0; i < 3; ++i) table.syncProcessSessions({});
    EXPECT_TRUE(has("custom-run"));
    EXPECT_TRUE(has("cursor-hook"));
    EXPECT_TRUE(has("custom-nopid"));
    EXPECT_FALSE(has("proc-aider-5"));
    EXPECT_EQ(session("custom-run").integrationType, IntegrationType::process);
    EXPECT_EQ(session("custom-run").state, AgentState::working);
}

TEST_F(SessionTableTest, SweepMarksStaleStrictlyAfterTheLimitAndOnlyOnce) {
    LogCapture logs;
    // s1 is working from T0; s2 is idle from T0 + 100.
    table.didReceiveHookEvent(hook("s1", AgentType::claude, AgentState::working, T0));
    clock->set(T0 + 100);
    table.didReceiveHookEvent(hook("s2", AgentType::codex, AgentState::idle, T0 + 100));
    const size_t before = delegate->count();

    // The age limit is strict: exactly 900 s old does not count as stale.
    table.sweepStaleSessions(T0 + 900);
    EXPECT_EQ(session("s1").state, AgentState::working) << "exactly 900 s is not stale";
    EXPECT_EQ(delegate->count(), before);

    // At T0 + 900.001 s1 is past the limit; s2 is only 800.001 s old and stays idle.
    table.sweepStaleSessions(T0 + 900.001);
    EXPECT_EQ(session("s1").state, AgentState::stale);
    EXPECT_EQ(session("s2").state, AgentState::idle);
    EXPECT_EQ(delegate->count(), before + 1);
    // Logged at critical level, captured as "error: ", with the age shown in whole seconds.
    EXPECT_EQ(logs.countContaining("error: Session s1 is stale (900s old). Marking stale."), 1u);

    // Later sweeps leave a stale session alone: no log line, no notice.
    for (int i = 1; i <= 5; ++i) table.sweepStaleSessions(T0 + 900.001 + i);
    EXPECT_EQ(delegate->count(), before + 1);
    EXPECT_EQ(logs.countContaining("Session s1 is stale"), 1u);

    // At T0 + 1000.5 s2 is 900.5 s old; the line shows 900s.
    table.sweepStaleSessions(T0 + 1000.5);
    EXPECT_EQ(session("s2").state, AgentState::stale);
    EXPECT_EQ(logs.countContaining("error: Session s2 is stale (900s old). Marking stale."), 1u);
    EXPECT_EQ(delegate->count(), before + 2);
    // Marking stale changes only the state; lastEventAt still shows the last real event.
    EXPECT_EQ(session("s1").lastEventAt, T0) << "the sweep never touches the last event";
}

TEST_F(SessionTableTest, AMassOfSessionsTurningStaleSharesOneLineBeyondTheLimit) {
    LogCapture logs;
    // Only this many stale sessions get a line of their own in one sweep; the rest share one
    // summary line with a count and an age range.
    const size_t limit = AgentStateCoordinator::kStaleLinesPerSweep;
    // Oldest first: the limit's worth at T0, the three beyond it 1 and 2 s later.
    for (size_t i = 0; i < limit + 3; ++i) {
        // The first limit sessions are at T0, the next at T0 + 1, the last two at T0 + 2.
        const Date at = T0 + (i < limit ? 0.0 : i == limit ? 1.0 : 2.0);
        table.didReceiveHookEvent(hook("m" + std::to_string(1000 + i), AgentType::claude, AgentState::idle, at));
    }
    // Worked: at T0 + 1000.5 the first ones are 1000.5 s old, shown as 1000s; the three beyond the
    // limit are 999.5 and 998.5 s old, shown as 999s and 998s.
    table.sweepStaleSessions(T0 + 1000.5);
    EXPECT_EQ(logs.countContaining(" is stale (1000s old). Marking stale."), limit);
    EXPECT_EQ(logs.countContaining("error: 3 more sessions are stale (998s to 999s old). Marking stale."), 1u);
    // limit individual lines plus one summary, while every session is still marked stale.
    EXPECT_EQ(logs.countContaining("Marking stale."), limit + 1);
    for (size_t i = 0; i < limit + 3; ++i)
        EXPECT_EQ(session("m" + std::to_string(1000 + i)).state, AgentState::stale) << i;
}

TEST_F(SessionTableTest, OnlyActivityGoingStaleStartsTheDebounce) {
    // An idle session going stale after start-up starts no release debounce.
    table.didReceiveHookEvent(hook("idle", AgentType::claude, AgentState::idle, T0));
    // The idle session going stale ends no activity, so no stop time is set.
    table.sweepStaleSessions(T0 + 901);
    EXPECT_EQ(session("idle").state, AgentState::stale);
    EXPECT_FALSE(table.lastActiveAgentStoppedAt());

    // A working session going stale, with nothing else active, does.
    clock->set(T0 + 1000);
    table.didReceiveHookEvent(hook("busy", AgentType::claude, AgentState::working, T0 + 1000));
    clock->set(T0 + 1500);
    table.didReceiveHookEvent(hook("other", AgentType::codex, AgentState::working, T0 + 1500));
    // At T0 + 1901, busy is 901 s old and goes stale, while other is only 401 s old and still
    // working.
    table.sweepStaleSessions(T0 + 1901);
    EXPECT_EQ(session("busy").state, AgentState::stale);
    EXPECT_FALSE(table.lastActiveAgentStoppedAt()) << "another session is still working";
    table.sweepStaleSessions(T0 + 2401);
    // At T0 + 2401 other is 901 s old; with no session working, the stop time is the time given to
    // the sweep, not the clock, which is still at T0 + 1500.
    EXPECT_EQ(table.lastActiveAgentStoppedAt(), T0 + 2401);
    EXPECT_EQ(delegate->last().lastStoppedAt, T0 + 2401);
}

TEST_F(SessionTableTest, AStaleProcessSessionSeenAgainWorksAgain) {
    table.syncProcessSessions({match(AgentType::codex, 31, true)});
    table.sweepStaleSessions(T0 + 901);
    EXPECT_EQ(session("proc-codex-31").state, AgentState::stale);
    // The stop time is the sweep's time argument, T0 + 901.
    EXPECT_EQ(table.lastActiveAgentStoppedAt(), T0 + 901);

    clock->set(T0 + 902);
    table.syncProcessSessions({match(AgentType::codex, 31, true)});
    // The scan puts the stale session back to working, stamps the clock time, and clears the stop
    // time.
    EXPECT_EQ(session("proc-codex-31").state, AgentState::working);
    EXPECT_EQ(session("proc-codex-31").lastEventAt, T0 + 902);
    EXPECT_FALSE(table.lastActiveAgentStoppedAt());
}

TEST_F(SessionTableTest, SweepDropsHookSessionsQuietForADay) {
    // With a two-day stale limit nothing goes stale here, so only the one-day drop applies.
    table.setStaleSessionTTL(2 * 86400.0);  // so that one session is still working after a day
    table.didReceiveHookEvent(hook("idle", AgentType::claude, AgentState::idle, T0));
    table.didReceiveHookEvent(hook("done", AgentType::codex, AgentState::completed, T0));
    table.didReceiveHookEvent(hook("failed", AgentType::gemini, AgentState::error, T0));
    table.didReceiveHookEvent(hook("busy", AgentType::claude, AgentState::working, T0));
    table.didReceiveHookEvent(hook("later", AgentType::claude, AgentState::idle, T0 + 10));
    table.syncProcessSessions({match(AgentType::aider, 7, false)});
    const size_t before = delegate->count();

    // At exactly one day nothing goes: all six sessions are kept and no notice is sent.
    table.sweepStaleSessions(T0 + 86400);
    EXPECT_EQ(table.sessions().size(), 6u) << "exactly a day is kept";
    EXPECT_EQ(delegate->count(), before);

    // Half a second later the idle, completed and error hook sessions from T0 go, while the
    // working one, the one from T0 + 10, and the scan's session stay.
    table.sweepStaleSessions(T0 + 86400.5);
    auto left = table.sessions();
    std::vector<std::string> keys;
    for (const auto& [key, s] : left) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"busy", "later", "proc-aider-7"}))
        << "quiet hook sessions go; working ones and those the scan made stay";
    EXPECT_EQ(delegate->count(), before + 1);
    EXPECT_EQ(table.activeWorkingCount(), 1);

    // A stale session goes the same way once its day is over.
    table.setStaleSessionTTL(kDefaultTTLForTests);
    // Back on the default limit, busy, silent since T0, goes stale in this sweep.
    table.sweepStaleSessions(T0 + 86400.5 + 1);
    EXPECT_EQ(session("busy").state, AgentState::stale);
    // At T0 + 86411 both later and busy are more than a day past their last event and go; the
    // scan's session is kept.
    table.sweepStaleSessions(T0 + 10 + 86401);
    EXPECT_FALSE(has("later"));
    EXPECT_FALSE(has("busy"));
    EXPECT_TRUE(has("proc-aider-7"));
    EXPECT_EQ(table.activeWorkingCount(), 0);
}

TEST_F(SessionTableTest, ActiveCountFollowsEveryOperation) {
    // The count is kept up to date as sessions change rather than counted again
    // at every event; after each step it must equal a fresh count.
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    // The steps cover every call that can change a session's state, including deferral, removal
    // and clearing.
    const std::vector<Step> steps = {
        {"hook working", [&] { table.didReceiveHookEvent(hook("a", AgentType::claude, AgentState::working, T0)); }},
        {"same session waiting", [&] { table.didReceiveHookEvent(hook("a", AgentType::claude, AgentState::waiting, T0)); }},
        {"second hook working", [&] { table.didReceiveHookEvent(hook("b", AgentType::codex, AgentState::working, T0)); }},
        {"scan adds two", [&] { table.syncProcessSessions({match(AgentType::aider, 1, true), match(AgentType::cursor, 2, false)}); }},
        {"idle claude match deferred", [&] { table.syncProcessSessions({match(AgentType::aider, 1, true), match(AgentType::claude, 3, false)}); }},
        {"scan flips aider idle", [&] { table.syncProcessSessions({match(AgentType::aider, 1, false)}); }},
        {"hook a idle", [&] { table.didReceiveHookEvent(hook("a", AgentType::claude, AgentState::idle, T0)); }},
        {"idle claude match now taken", [&] { table.syncProcessSessions({match(AgentType::claude, 3, false)}); }},
        {"register working", [&] { table.registerProcessSession(AgentType::windsurf, 9, true, 0.5); }},
        {"register same idle", [&] { table.registerProcessSession(AgentType::windsurf, 9, false, 0.5); }},
        {"custom hook with pid", [&] { table.didReceiveHookEvent(hook("c", AgentType::custom, AgentState::working, T0, 77)); }},
        {"scan drops it", [&] { table.syncProcessSessions({}); }},
        {"sweep marks stale", [&] { table.sweepStaleSessions(T0 + 901); }},
        {"hook back to working", [&] { table.didReceiveHookEvent(hook("b", AgentType::codex, AgentState::working, T0 + 902)); }},
        {"remove it", [&] { table.removeSession("b"); }},
        {"hook working again", [&] { table.didReceiveHookEvent(hook("d", AgentType::gemini, AgentState::working, T0 + 902)); }},
        {"clear", [&] { table.clearAllSessions(); }},
        {"after clear", [&] { table.didReceiveHookEvent(hook("e", AgentType::claude, AgentState::working, T0 + 903)); }},
    };
    for (const auto& step : steps) {
        // After each step the kept count must equal a fresh count of working sessions, the shared
        // list must match sessions(), and the last notice must carry the same count.
        step.run();
        auto all = table.sessions();
        int expected = static_cast<int>(std::count_if(all.begin(), all.end(), [](const auto& e) { return e.second.isWorking(); }));
        EXPECT_EQ(table.activeWorkingCount(), expected) << step.name;
        // The shared list is never behind the table.
        EXPECT_EQ(byId(*table.sharedNewestFirst()), all) << step.name;
        // Guards last(), which needs at least one notice.
        if (delegate->count() > 0) {
            EXPECT_EQ(delegate->last().activeCount, expected) << step.name;
        }
    }
    // The deferral rule at the end: the process session for pid 3 may exist only while "a" is not
    // working.
    EXPECT_FALSE(has("proc-claude-3") && session("a").isWorking());
}

TEST_F(SessionTableTest, TheSharedListIsMadeAgainOnlyAfterAChange) {
    table.didReceiveHookEvent(hook("a", AgentType::claude, AgentState::idle, T0));
    clock->advance(1);
    table.syncProcessSessions({match(AgentType::aider, 1, true)});
    // The scan session is stamped at T0 + 1, after "a" at T0, so it comes first.
    const auto shared = table.sharedNewestFirst();
    ASSERT_EQ(shared->size(), 2u);
    EXPECT_EQ(shared->front()->id, "proc-aider-1") << "newest first";
    // Steady: the same scan again, a sweep that marks nothing, plain reads.
    table.syncProcessSessions({match(AgentType::aider, 1, true)});
    // A sweep at T0 + 10 marks nothing.
    table.sweepStaleSessions(T0 + 10);
    (void)table.sessions();
    // Pointer equality: while nothing changes, the same list object is handed out.
    EXPECT_EQ(table.sharedNewestFirst(), shared);
    // Any change: a new list; the old one stays as it was.
    table.didReceiveHookEvent(hook("a", AgentType::claude, AgentState::working, T0 + 11));
    const auto changed = table.sharedNewestFirst();
    // A change makes a new list object.
    EXPECT_NE(changed, shared);
    // The old list is a snapshot and still shows "a" idle.
    EXPECT_EQ(byId(*shared).at("a").state, AgentState::idle);
    EXPECT_EQ(byId(*changed).at("a").state, AgentState::working);
    EXPECT_EQ(table.sharedNewestFirst(), changed);
}

TEST_F(SessionTableTest, ManualRegistrationRemovalAndClearing) {
    // Manual registration makes the same kind of session as a scan match, with the caller's
    // confidence.
    table.registerProcessSession(AgentType::windsurf, 12, true, 0.9);
    AgentSession s = session("proc-windsurf-12");
    EXPECT_EQ(s.confidence, 0.9);
    EXPECT_EQ(s.state, AgentState::working);
    EXPECT_EQ(s.lastEventDescription, "Process active (PID 12)");
    EXPECT_EQ(s.hostAppName, "Windsurf");

    clock->advance(3);
    // Registering again updates state and time but keeps the first confidence, 0.9.
    table.registerProcessSession(AgentType::windsurf, 12, false, 0.1);
    EXPECT_EQ(session("proc-windsurf-12").state, AgentState::idle);
    EXPECT_EQ(session("proc-windsurf-12").confidence, 0.9);
    EXPECT_EQ(session("proc-windsurf-12").lastEventAt, T0 + 3);
    // No other session is working, so the stop time is the registration time, T0 + 3.
    EXPECT_EQ(table.lastActiveAgentStoppedAt(), T0 + 3);

    table.didReceiveHookEvent(hook("w", AgentType::claude, AgentState::working, T0));
    const size_t before = delegate->count();
    // The scan's deferral applies here too: while hook session "w" of that agent works, an idle
    // registration is ignored and no notice is sent.
    table.registerProcessSession(AgentType::claude, 13, false, 0.5);
    EXPECT_FALSE(has("proc-claude-13"));
    EXPECT_EQ(delegate->count(), before);

    // Removing an unknown id still sends a notice.
    table.removeSession("nope");
    EXPECT_EQ(delegate->count(), before + 1);
    table.removeSession("w");
    EXPECT_FALSE(has("w"));
    // Clearing empties the table, clears the stop time and sends a notice with count 0.
    table.clearAllSessions();
    EXPECT_TRUE(table.sessions().empty());
    EXPECT_FALSE(table.lastActiveAgentStoppedAt());
    EXPECT_EQ(delegate->last(), (SessionTableNotice{0, std::nullopt}));
}

TEST_F(SessionTableTest, ForwardsThenNotifiesWithTheLockReleased) {
    // Both calls read the table again; with the lock still held they would deadlock.
    std::atomic<int> reads{0};
    // The sink reads the table from inside its call, which would block if the table still held its
    // lock.
    sink->onCall = [&] {
        (void)table.activeWorkingCount();
        ++reads;
    };
    delegate->onCall = [&] {
        (void)table.sessions();
        (void)table.lastActiveAgentStoppedAt();
        ++reads;
    };
    // On another thread, so the wait below can bound the calls to 10 s.
    auto done = std::async(std::launch::async, [&] {
        table.didReceiveHookEvent(hook("s1", AgentType::claude, AgentState::working, T0));
        table.syncProcessSessions({match(AgentType::aider, 3, true)});
        table.sweepStaleSessions(T0 + 2000);
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // One sink read for the hook event plus three delegate reads: the hook event, the scan that
    // adds a session, and the sweep at T0 + 2000 that marks both sessions stale in one notice.
    EXPECT_EQ(reads.load(), 1 + 3);
    // The scan and the sweep notify the delegate only; just the hook event is forwarded.
    EXPECT_EQ(recorder.take(), (std::vector<std::string>{"delegate", "usage:s1", "delegate", "delegate"}));
}

TEST_F(SessionTableTest, AGoneDelegateIsNotCalledAndTheDefaultSinkIgnores) {
    // Resetting the fixture's pointer expires the delegate, showing the table keeps no strong
    // reference to it.
    std::weak_ptr<RecordingDelegate> weak = delegate;
    delegate.reset();
    EXPECT_TRUE(weak.expired());
    // A null sink is accepted and the table still works.
    table.setUsageSink(nullptr);
    table.didReceiveHookEvent(hook("s1", AgentType::claude, AgentState::working, T0));
    table.syncProcessSessions({match(AgentType::aider, 3, true)});
    table.sweepStaleSessions(T0 + 5000);
    // At T0 + 5000 both sessions are stale but under a day old, so both stay.
    EXPECT_EQ(table.sessions().size(), 2u);
    EXPECT_TRUE(recorder.take().empty());
}

TEST(SessionTableConcurrency, HookEventsAndScansFromTwoThreadsWhileTheMainThreadReads) {
    auto clock = std::make_shared<ManualClock>(T0);
    AgentStateCoordinator table(clock);
    Recorder recorder;
    auto delegate = std::make_shared<RecordingDelegate>(recorder);
    std::atomic<int> inconsistent{0};
    // Every notice is one consistent state: work going on means no stop time.
    struct Checker final : AgentStateCoordinatorDelegate {
        std::atomic<int>* bad;
        std::atomic<int> calls{0};
        AgentStateCoordinator* table;
        void agentSessionsDidChange(const SessionTableNotice& notice) override {
            ++calls;
            if (notice.activeCount < 0 || (notice.activeCount > 0 && notice.lastStoppedAt)) ++*bad;
            (void)table->activeWorkingCount();
        }
    };
    auto checker = std::make_shared<Checker>();
    checker->bad = &inconsistent;
    checker->table = &table;
    table.setDelegate(checker);
    auto sink = std::make_shared<RecordingSink>(recorder);
    std::atomic<int> forwarded{0};
    sink->onCall = [&] { ++forwarded; };
    table.setUsageSink(sink);
    recorder.take();

    constexpr int kEvents = 3000;
    std::atomic<bool> hooksDone{false}, scansDone{false};
    std::thread hooks([&] {
        for (int i = 0; i < kEvents; ++i) {
            // Blocks of 50 events alternate between working and idle across 50 session ids.
            AgentState state = (i / 50) % 2 ? AgentState::idle : AgentState::working;
            table.didReceiveHookEvent(hook("h" + std::to_string(i % 50), AgentType::claude, state, clock->now(), 1000 + i % 50));
        }
        hooksDone = true;
    });
    std::thread scans([&] {
        for (int i = 0; i < kEvents; ++i) {
            std::vector<ProcessMatch> matches;
            // Zero to six matches per scan over eleven pids, alternately working and idle, so
            // process sessions keep appearing, flipping and vanishing.
            for (int k = 0; k < i % 7; ++k) matches.push_back(match(AgentType::aider, 2000 + (i + k) % 11, k % 2 == 0));
            table.syncProcessSessions(matches);
        }
        // This last scan leaves exactly one process session, pid 2000.
        table.syncProcessSessions({match(AgentType::aider, 2000, true)});
        scansDone = true;
    });
    int reads = 0;
    while (!hooksDone || !scansDone) {
        auto sessions = table.sessions();
        for (const auto& [key, s] : sessions) EXPECT_EQ(key, s.id);
        (void)table.activeWorkingCount();
        (void)table.lastActiveAgentStoppedAt();
        // The main thread moves the clock and sweeps while the other two threads write.
        clock->advance(0.25);
        table.sweepStaleSessions(clock->now());
        ++reads;
    }
    hooks.join();
    scans.join();

    EXPECT_EQ(inconsistent.load(), 0);
    {
        auto all = table.sessions();
        EXPECT_EQ(table.activeWorkingCount(),
                  std::count_if(all.begin(), all.end(), [](const auto& e) { return e.second.isWorking(); }));
    }
    // Every hook event is forwarded exactly once.
    EXPECT_EQ(forwarded.load(), kEvents);
    // At least one notice per hook event; scans and sweeps may add more.
    EXPECT_GE(checker->calls.load(), kEvents);
    auto sessions = table.sessions();
    // All 50 hook ids are still present after the scans and sweeps.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(sessions.count("h" + std::to_string(i)), 1u) << i;
    size_t processSessions = 0;
    for (const auto& [key, s] : sessions) processSessions += key.starts_with("proc-");
    // Only the last scan's process session remains.
    EXPECT_EQ(processSessions, 1u);
    EXPECT_EQ(sessions.count("proc-aider-2000"), 1u);
    EXPECT_GT(reads, 0);
}
