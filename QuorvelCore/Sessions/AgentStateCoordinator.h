#pragma once
// The session table: every agent session the application knows of, keyed by
// session id, fed by hook events, process scans and the stale sweep, plus the
// time at which the last working or waiting session stopped (the release
// debounce runs from it).
//
// Threads: hook events arrive on the hook receiver's thread, scans and sweeps
// on the main thread, reads from anywhere. One mutex guards the table; the
// delegate and then the usage sink are called after it has been released, on
// the caller's thread.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Agents/AgentModel.h"
#include "Foundation/Clock.h"
#include "Foundation/Date.h"
#include "Hooks/HookEvent.h"
#include "Hooks/HookEventReceiver.h"
#include "Hooks/ProcessMonitor.h"
#include "Policy/WakePolicyEngine.h"
#include "Sessions/SessionTable.h"

namespace quorvel {

// What a change notice carries: the number of active sessions and the stop
// time, both as they stood when the table's lock was released. The table
// itself is not copied into a notice (a hook event must cost the same whatever
// the table's size); a receiver that needs it reads `sessions()`.
struct SessionTableNotice {
    int activeCount = 0;
    std::optional<Date> lastStoppedAt;
    bool operator==(const SessionTableNotice&) const = default;
};

class AgentStateCoordinatorDelegate {
public:
    virtual ~AgentStateCoordinatorDelegate() = default;
    // Called on the thread of the change (the hook receiver's, or the main
    // thread), never while the table's lock is held.
    virtual void agentSessionsDidChange(const SessionTableNotice& notice) = 0;
};

// Where every hook event goes after the table has taken it: the usage
// coordinator. May be called from any thread.
class UsageHookSink {
public:
    virtual ~UsageHookSink() = default;
    virtual void handleHookEvent(const HookEvent& event) = 0;
};

class AgentStateCoordinator : public HookEventReceiverDelegate {
public:
    static constexpr double kDefaultStaleSessionTTL = 900.0;
    // A hook event stamped further than this into the future counts as arriving now.
    static constexpr double kFutureTimestampTolerance = 60.0;
    // A hook session that is neither working nor waiting and whose last event is
    // older than this is dropped by the sweep, so the table stays bounded over
    // long uptimes (it has been shown stale for most of that day already).
    static constexpr double kInactiveHookSessionLifetime = 86400.0;
    // Sessions turning stale in one sweep that get a log line each; the rest
    // share one line.
    static constexpr size_t kStaleLinesPerSweep = 100;

    explicit AgentStateCoordinator(std::shared_ptr<Clock> clock = Clock::system());
    ~AgentStateCoordinator() override;
    AgentStateCoordinator(const AgentStateCoordinator&) = delete;
    AgentStateCoordinator& operator=(const AgentStateCoordinator&) = delete;

    // The delegate is held weakly: the table never keeps it alive, and calls it
    // only through a shared_ptr locked for the duration of the call, so a
    // delegate destroyed on another thread is never called half-destroyed.
    // Pass an empty pointer to detach.
    void setDelegate(std::weak_ptr<AgentStateCoordinatorDelegate> delegate);
    // Held strongly (the usage coordinator lives for the whole process); an
    // empty pointer restores the default, which ignores events.
    void setUsageSink(std::shared_ptr<UsageHookSink> sink);

    double staleSessionTTL() const { return staleSessionTTL_.load(); }
    void setStaleSessionTTL(double seconds) { staleSessionTTL_.store(seconds); }

    // A copy of every session (tests, diagnostics); the interface reads the shared lists.
    SessionMap sessions() const;
    size_t sessionCount() const;
    // Every session newest first, as one shared, unchanging list made afresh
    // only after the table changed: readers at rest (the evaluation once a
    // second) share it instead of copying every session, and the same pointer
    // means nothing changed. The list is made by the reader, never per hook
    // event, and shares the sessions' snapshots (no session is copied).
    std::shared_ptr<const SessionList> sharedNewestFirst() const;
    // The working and waiting sessions alone (all the wake policy looks at),
    // shared the same way.
    std::shared_ptr<const SessionList> sharedActiveSessions() const;
    // Or, when the table can tell it without the policy looking at each, their
    // tally (see SessionTable::activeTally): no list is made.
    std::optional<ActiveTally> activeTally(Date now, double ttl) const;
    // The table's counts and its revision (which moves with every change of
    // content), read together: what an evaluation publishes without walking
    // the sessions.
    struct Counted {
        uint64_t revision = 0;
        SessionCensus census;
    };
    Counted counted() const;
    std::optional<Date> lastActiveAgentStoppedAt() const;
    // Sessions working or waiting, whatever the age of their last event.
    int activeWorkingCount() const;

    void didReceiveHookEvent(const HookEvent& event) override;
    void syncProcessSessions(const std::vector<ProcessMatch>& activeMatches);
    void sweepStaleSessions(Date now);
    void registerProcessSession(AgentType agent, int32_t pid, bool isWorking, double confidence);
    void removeSession(const std::string& id);
    void clearAllSessions();

    // "proc-<agent>-<pid>", the key of a session found by the process scan.
    static std::string processSessionKey(AgentType agent, int32_t pid);

private:
    // The notice and the delegate to tell, taken under the lock; the delegate
    // is locked there already (one atomic step less per event than copying
    // the weak pointer and locking the copy).
    struct Snapshot {
        SessionTableNotice notice;
        std::shared_ptr<AgentStateCoordinatorDelegate> delegate;
    };
    Snapshot snapshotLocked() const;
    static void notify(const Snapshot& snapshot);
    bool hasActiveLocked() const { return table_.activeCount() > 0; }

    std::shared_ptr<Clock> clock_;
    mutable std::mutex mutex_;
    SessionTable table_;
    std::optional<Date> lastActiveAgentStoppedAt_;
    std::weak_ptr<AgentStateCoordinatorDelegate> delegate_;
    std::shared_ptr<UsageHookSink> usageSink_;
    std::atomic<double> staleSessionTTL_{kDefaultStaleSessionTTL};
};

} // namespace quorvel
