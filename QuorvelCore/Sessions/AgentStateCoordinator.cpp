#include "Sessions/AgentStateCoordinator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "Agents/AgentDescriptor.h"
#include "Foundation/Log.h"

namespace quorvel {

namespace {

class IgnoringUsageSink final : public UsageHookSink {
public:
    void handleHookEvent(const HookEvent&) override {}
};

std::shared_ptr<UsageHookSink> ignoringSink() {
    static const std::shared_ptr<UsageHookSink> sink = std::make_shared<IgnoringUsageSink>();
    return sink;
}

// The texts name sessions by the ids agents send: escaped, so they cannot forge log lines.
void logInfo(const std::string& text) {
    const QLoggingCategory& category = log::agents();
    if (category.isInfoEnabled()) log::info(category, log::escaped(text));
}

// "Updated session <id>: agent=<agent> state=<state>", the line of every hook
// event; built only when the category shows it, in a buffer the thread keeps.
void logUpdated(const HookEvent& event) {
    const QLoggingCategory& category = log::agents();
    if (!category.isInfoEnabled()) return;
    thread_local std::string line;
    line.assign("Updated session ");
    if (log::needsEscaping(event.sessionId))
        line += log::escaped(event.sessionId);
    else
        line += event.sessionId;
    line += ": agent=";
    line += rawValue(event.agent);
    line += " state=";
    line += rawValue(event.state);
    log::info(category, line);
}

// "State: <state> via <integration>", made once for every pair: a hook event
// must not build it afresh.
const std::string& stateDescription(AgentState state, IntegrationType via) {
    static constexpr std::array kIntegrationTypes = {IntegrationType::lifecycleHook, IntegrationType::plugin,
                                                     IntegrationType::process, IntegrationType::fallback};
    static_assert([] {
        for (size_t i = 0; i < kIntegrationTypes.size(); ++i)
            if (static_cast<size_t>(kIntegrationTypes[i]) != i) return false;
        return true;
    }(), "the table is indexed by the integration's value");
    static const auto texts = [] {
        std::array<std::array<std::string, kIntegrationTypes.size()>, kAllAgentStates.size()> t;
        for (AgentState s : kAllAgentStates)
            for (IntegrationType i : kIntegrationTypes)
                t[static_cast<size_t>(s)][static_cast<size_t>(i)] =
                    "State: " + std::string(displayLabel(s)) + " via " + std::string(displayName(i));
        return t;
    }();
    return texts[static_cast<size_t>(state)][static_cast<size_t>(via)];
}

void logStopped(Date at) {
    logInfo("All active agent sessions stopped. Debounce timer started at " + at.iso8601());
}

// Whole seconds towards zero, kept inside the 64-bit range.
int64_t wholeSeconds(double seconds) {
    if (std::isnan(seconds)) return 0;
    if (seconds >= 9.2e18) return INT64_MAX;
    if (seconds <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(seconds);
}

AgentSession newProcessSession(const std::string& key, AgentType agent, int32_t pid, bool working, Date now,
                               double confidence) {
    AgentSession s;
    s.id = key;
    s.agentType = agent;
    s.state = working ? AgentState::working : AgentState::idle;
    s.startedAt = now;
    s.lastEventAt = now;
    s.pid = pid;
    s.integrationType = IntegrationType::process;
    s.confidence = confidence;
    return s;
}

} // namespace

AgentStateCoordinator::AgentStateCoordinator(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : Clock::system()), usageSink_(ignoringSink()) {}

AgentStateCoordinator::~AgentStateCoordinator() = default;

void AgentStateCoordinator::setDelegate(std::weak_ptr<AgentStateCoordinatorDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void AgentStateCoordinator::setUsageSink(std::shared_ptr<UsageHookSink> sink) {
    std::lock_guard lock(mutex_);
    usageSink_ = sink ? std::move(sink) : ignoringSink();
}

SessionMap AgentStateCoordinator::sessions() const {
    std::lock_guard lock(mutex_);
    return table_.sessions();
}

size_t AgentStateCoordinator::sessionCount() const {
    std::lock_guard lock(mutex_);
    return table_.size();
}

std::shared_ptr<const SessionList> AgentStateCoordinator::sharedNewestFirst() const {
    std::lock_guard lock(mutex_);
    return table_.newestFirst();
}

std::shared_ptr<const SessionList> AgentStateCoordinator::sharedActiveSessions() const {
    std::lock_guard lock(mutex_);
    return table_.activeSnapshot();
}

std::optional<ActiveTally> AgentStateCoordinator::activeTally(Date now, double ttl) const {
    std::lock_guard lock(mutex_);
    return table_.activeTally(now, ttl);
}

AgentStateCoordinator::Counted AgentStateCoordinator::counted() const {
    std::lock_guard lock(mutex_);
    return Counted{table_.revision(), table_.census()};
}

std::optional<Date> AgentStateCoordinator::lastActiveAgentStoppedAt() const {
    std::lock_guard lock(mutex_);
    return lastActiveAgentStoppedAt_;
}

int AgentStateCoordinator::activeWorkingCount() const {
    std::lock_guard lock(mutex_);
    return table_.activeCount();
}

std::string AgentStateCoordinator::processSessionKey(AgentType agent, int32_t pid) {
    return "proc-" + std::string(rawValue(agent)) + "-" + std::to_string(pid);
}

AgentStateCoordinator::Snapshot AgentStateCoordinator::snapshotLocked() const {
    return Snapshot{SessionTableNotice{table_.activeCount(), lastActiveAgentStoppedAt_}, delegate_.lock()};
}

void AgentStateCoordinator::notify(const Snapshot& snapshot) {
    if (snapshot.delegate) snapshot.delegate->agentSessionsDidChange(snapshot.notice);
}

void AgentStateCoordinator::didReceiveHookEvent(const HookEvent& event) {
    // An agent's clock running ahead must not pin a session's last event in the
    // future (it would count as recent, and keep the machine awake, for ever).
    const Date arrival = clock_->now();
    Date at = event.timestamp;
    if (!std::isfinite(at.secondsSince1970()) || at - arrival > kFutureTimestampTolerance) at = arrival;

    auto apply = [&](AgentSession& s) {
        s.state = event.state;
        s.lastEventAt = at;
        const std::string& description = stateDescription(event.state, s.integrationType);
        if (s.lastEventDescription != description) s.lastEventDescription = description;
        if (!s.hostAppName) s.hostAppName = std::string(agentDescriptor(event.agent).hostApplication);
        if (event.pid) s.pid = event.pid;
        if (event.cwd) s.cwd = event.cwd;
    };
    Snapshot snapshot;
    std::shared_ptr<UsageHookSink> sink;
    {
        std::lock_guard lock(mutex_);
        const bool wasActive = hasActiveLocked();
        table_.upsert(
            event.sessionId,
            [&] {
                AgentSession s;
                s.agentType = event.agent;
                s.startedAt = at;
                s.pid = event.pid;
                s.cwd = event.cwd;
                s.integrationType = defaultIntegrationType(event.agent);
                s.confidence = 1.0;
                return s;
            },
            apply);

        if (hasActiveLocked()) {
            lastActiveAgentStoppedAt_.reset();
        } else if (wasActive) {
            lastActiveAgentStoppedAt_ = at;
            logStopped(at);
        }
        snapshot = snapshotLocked();
        sink = usageSink_;
    }
    logUpdated(event);
    // The wake decision first: the usage side only takes the event over.
    notify(snapshot);
    sink->handleHookEvent(event);
}

void AgentStateCoordinator::syncProcessSessions(const std::vector<ProcessMatch>& activeMatches) {
    const Date now = clock_->now();
    Snapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        bool changed = false;
        std::vector<int32_t> pids;
        pids.reserve(activeMatches.size());
        for (const auto& m : activeMatches) pids.push_back(m.pid);
        std::sort(pids.begin(), pids.end());
        const bool wasActive = hasActiveLocked();

        // Only sessions the scan made itself go when their process does; a hook
        // session keeps its pid for display but lives by its hook events.
        for (const auto& [key, pid] : table_.scanSessions()) {
            if (std::binary_search(pids.begin(), pids.end(), pid)) continue;
            table_.erase(key);
            changed = true;
        }

        for (const auto& m : activeMatches) {
            // A hook session already tells this agent's story better than an idle process.
            if (!m.isWorking && table_.activeHookSessions(m.agent) > 0) continue;
            const std::string key = processSessionKey(m.agent, m.pid);
            const AgentState wanted = m.isWorking ? AgentState::working : AgentState::idle;
            std::string description = (m.isWorking ? "CLI task running (PID " : "Process detected (PID ") +
                                      std::to_string(m.pid) + ")";
            // Only a new session or a new state counts as a change worth a notice;
            // the description alone does not.
            if (const AgentSession* existing = table_.find(key)) {
                if (existing->state != wanted) changed = true;
                table_.update(key, [&](AgentSession& s) {
                    if (s.state != wanted) {
                        s.state = wanted;
                        s.lastEventAt = now;
                    }
                    s.lastEventDescription = std::move(description);
                    if (!s.hostAppName) s.hostAppName = std::string(agentDescriptor(m.agent).hostApplication);
                });
            } else {
                AgentSession s = newProcessSession(key, m.agent, m.pid, m.isWorking, now, 0.6);
                s.lastEventDescription = std::move(description);
                s.hostAppName = std::string(agentDescriptor(m.agent).hostApplication);
                table_.insert(std::move(s));
                changed = true;
            }
        }

        const bool active = hasActiveLocked();
        if (active && lastActiveAgentStoppedAt_) {
            lastActiveAgentStoppedAt_.reset();
            changed = true;
        } else if (!active && wasActive) {
            lastActiveAgentStoppedAt_ = now;
            logStopped(now);
            changed = true;
        }
        if (!changed) return;
        snapshot = snapshotLocked();
    }
    notify(snapshot);
}

void AgentStateCoordinator::sweepStaleSessions(Date now) {
    const double ttl = staleSessionTTL_.load();
    Snapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        bool marked = false;
        // Hook sessions are never ended by a scan; one that has said nothing
        // for a day is gone for good, and keeping it would let the table
        // (and every evaluation) grow for as long as the app runs.
        for (const std::string& key : table_.inactiveHookSilentFor(now, kInactiveHookSessionLifetime)) {
            table_.erase(key);
            marked = true;
        }
        // Only the turn into stale counts: an already stale session is left
        // alone, so nothing is logged or announced again every second.
        bool activeTurnedStale = false;
        // Each session that turns stale gets its line, up to a limit per
        // sweep; beyond it (thousands of idle sessions whose last events
        // share one second) the rest are told in one line, since a line
        // costs far more than marking a session.
        size_t told = 0, untold = 0;
        int64_t untoldYoungest = 0, untoldOldest = 0;
        for (const std::string& key : table_.notStaleSilentFor(now, ttl)) {
            table_.update(key, [&](AgentSession& s) {
                const int64_t age = wholeSeconds(now - s.lastEventAt);
                if (told < kStaleLinesPerSweep) {
                    ++told;
                    qCCritical(log::agents(), "Session %s is stale (%lds old). Marking stale.",
                               log::escaped(key).c_str(), static_cast<long>(age));
                } else {
                    // Oldest first: the first untold is the oldest of them.
                    if (untold++ == 0) untoldOldest = age;
                    untoldYoungest = age;
                }
                if (s.isWorking()) activeTurnedStale = true;
                s.state = AgentState::stale;
            });
            marked = true;
        }
        if (untold > 0)
            qCCritical(log::agents(), "%zu more sessions are stale (%lds to %lds old). Marking stale.", untold,
                       static_cast<long>(untoldYoungest), static_cast<long>(untoldOldest));
        if (!marked) return;
        // Only the end of real activity starts the release debounce; an idle
        // session going stale must not start a hold of its own.
        if (activeTurnedStale && !hasActiveLocked() && !lastActiveAgentStoppedAt_) lastActiveAgentStoppedAt_ = now;
        snapshot = snapshotLocked();
    }
    notify(snapshot);
}

void AgentStateCoordinator::registerProcessSession(AgentType agent, int32_t pid, bool isWorking, double confidence) {
    const Date now = clock_->now();
    Snapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        const std::string key = processSessionKey(agent, pid);
        if (!isWorking && table_.activeHookSessions(agent) > 0) return;
        const bool wasActive = hasActiveLocked();
        auto apply = [&](AgentSession& s) {
            s.state = isWorking ? AgentState::working : AgentState::idle;
            s.lastEventAt = now;
            s.lastEventDescription = "Process active (PID " + std::to_string(pid) + ")";
            if (!s.hostAppName) s.hostAppName = std::string(agentDescriptor(agent).hostApplication);
        };
        if (table_.find(key)) {
            table_.update(key, apply);
        } else {
            AgentSession s = newProcessSession(key, agent, pid, isWorking, now, confidence);
            apply(s);
            table_.insert(std::move(s));
        }

        if (hasActiveLocked()) {
            lastActiveAgentStoppedAt_.reset();
        } else if (wasActive) {
            lastActiveAgentStoppedAt_ = now;
        }
        snapshot = snapshotLocked();
    }
    notify(snapshot);
}

void AgentStateCoordinator::removeSession(const std::string& id) {
    Snapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        table_.erase(id);
        snapshot = snapshotLocked();
    }
    notify(snapshot);
}

void AgentStateCoordinator::clearAllSessions() {
    Snapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        for (const std::string& key : table_.keys()) table_.erase(key);
        lastActiveAgentStoppedAt_.reset();
        snapshot = snapshotLocked();
    }
    notify(snapshot);
}

} // namespace quorvel
