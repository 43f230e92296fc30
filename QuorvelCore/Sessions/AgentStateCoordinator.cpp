#include "Sessions/AgentStateCoordinator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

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
void logInfo(const std::string& text) { qCInfo(log::agents()).noquote() << log::q(log::escaped(text)); }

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
    return sessions_;
}

std::shared_ptr<const SessionMap> AgentStateCoordinator::sharedSessions() const {
    std::lock_guard lock(mutex_);
    if (!shared_ || sharedRevision_ != revision_) {
        shared_ = std::make_shared<const SessionMap>(sessions_);
        sharedRevision_ = revision_;
    }
    return shared_;
}

std::optional<Date> AgentStateCoordinator::lastActiveAgentStoppedAt() const {
    std::lock_guard lock(mutex_);
    return lastActiveAgentStoppedAt_;
}

int AgentStateCoordinator::activeWorkingCount() const {
    std::lock_guard lock(mutex_);
    return activeCount_;
}

std::string AgentStateCoordinator::processSessionKey(AgentType agent, int32_t pid) {
    return "proc-" + std::string(rawValue(agent)) + "-" + std::to_string(pid);
}

std::string_view AgentStateCoordinator::defaultHostAppName(AgentType agent) {
    switch (agent) {
    case AgentType::opencode: return "OpenCode";
    case AgentType::antigravity: return "Antigravity";
    case AgentType::cursor: return "Cursor";
    case AgentType::windsurf: return "Windsurf";
    case AgentType::claude:
    case AgentType::codex:
    case AgentType::gemini:
    case AgentType::aider:
    case AgentType::custom: return "Terminal";
    }
    return "Terminal";
}

void AgentStateCoordinator::countLocked(const AgentSession& session, int delta) {
    if (!session.isWorking()) return;
    activeCount_ += delta;
    if (session.integrationType != IntegrationType::process)
        activeHookSessions_[static_cast<size_t>(session.agentType)] += delta;
}

bool AgentStateCoordinator::hookSessionActiveLocked(AgentType agent) const {
    return activeHookSessions_[static_cast<size_t>(agent)] > 0;
}

AgentStateCoordinator::Snapshot AgentStateCoordinator::snapshotLocked() const {
    return Snapshot{SessionTableNotice{activeCount_, lastActiveAgentStoppedAt_}, delegate_};
}

void AgentStateCoordinator::notify(const Snapshot& snapshot) {
    if (auto delegate = snapshot.delegate.lock()) delegate->agentSessionsDidChange(snapshot.notice);
}

void AgentStateCoordinator::didReceiveHookEvent(const HookEvent& event) {
    // An agent's clock running ahead must not pin a session's last event in the
    // future (it would count as recent, and keep the machine awake, for ever).
    const Date arrival = clock_->now();
    Date at = event.timestamp;
    if (!std::isfinite(at.secondsSince1970()) || at - arrival > kFutureTimestampTolerance) at = arrival;

    Snapshot snapshot;
    std::shared_ptr<UsageHookSink> sink;
    {
        std::lock_guard lock(mutex_);
        const bool wasActive = hasActiveLocked();
        auto it = sessions_.find(event.sessionId);
        if (it == sessions_.end()) {
            AgentSession s;
            s.id = event.sessionId;
            s.agentType = event.agent;
            s.startedAt = at;
            s.lastEventAt = at;
            s.pid = event.pid;
            s.cwd = event.cwd;
            s.integrationType = defaultIntegrationType(event.agent);
            s.confidence = 1.0;
            it = sessions_.emplace(event.sessionId, std::move(s)).first;
        } else {
            countLocked(it->second, -1);
        }
        AgentSession& s = it->second;
        s.state = event.state;
        s.lastEventAt = at;
        s.lastEventDescription =
            "State: " + std::string(displayLabel(event.state)) + " via " + std::string(displayName(s.integrationType));
        if (!s.hostAppName) s.hostAppName = std::string(defaultHostAppName(event.agent));
        if (event.pid) s.pid = event.pid;
        if (event.cwd) s.cwd = event.cwd;
        countLocked(s, +1);
        ++revision_;

        if (hasActiveLocked()) {
            lastActiveAgentStoppedAt_.reset();
        } else if (wasActive) {
            lastActiveAgentStoppedAt_ = at;
            logStopped(at);
        }
        snapshot = snapshotLocked();
        sink = usageSink_;
    }
    logInfo("Updated session " + event.sessionId + ": agent=" + std::string(rawValue(event.agent)) +
            " state=" + std::string(rawValue(event.state)));
    sink->handleHookEvent(event);
    notify(snapshot);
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
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            const AgentSession& s = it->second;
            if (s.integrationType == IntegrationType::process && s.pid && s.id.starts_with("proc-") &&
                !std::binary_search(pids.begin(), pids.end(), *s.pid)) {
                countLocked(s, -1);
                it = sessions_.erase(it);
                ++revision_;
                changed = true;
            } else {
                ++it;
            }
        }

        for (const auto& m : activeMatches) {
            const std::string key = processSessionKey(m.agent, m.pid);
            // A hook session already tells this agent's story better than an idle process.
            if (!m.isWorking && hookSessionActiveLocked(m.agent)) continue;
            auto it = sessions_.find(key);
            if (it == sessions_.end()) {
                it = sessions_.emplace(key, newProcessSession(key, m.agent, m.pid, m.isWorking, now, 0.6)).first;
                countLocked(it->second, +1);
                ++revision_;
                changed = true;
            } else {
                const AgentState wanted = m.isWorking ? AgentState::working : AgentState::idle;
                if (it->second.state != wanted) {
                    countLocked(it->second, -1);
                    it->second.state = wanted;
                    it->second.lastEventAt = now;
                    countLocked(it->second, +1);
                    ++revision_;
                    changed = true;
                }
            }
            AgentSession& s = it->second;
            std::string description = (m.isWorking ? "CLI task running (PID " : "Process detected (PID ") +
                                      std::to_string(m.pid) + ")";
            if (s.lastEventDescription != description) {
                s.lastEventDescription = std::move(description);
                ++revision_;
            }
            if (!s.hostAppName) {
                s.hostAppName = std::string(defaultHostAppName(m.agent));
                ++revision_;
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
        bool activeTurnedStale = false;
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            const std::string& key = it->first;
            AgentSession& s = it->second;
            const double age = now - s.lastEventAt;
            // Hook sessions are never ended by a scan; one that has said nothing
            // for a day is gone for good, and keeping it would let the table
            // (and every evaluation) grow for as long as the app runs.
            if (age > kInactiveHookSessionLifetime && !s.isWorking() && !key.starts_with("proc-")) {
                it = sessions_.erase(it);
                ++revision_;
                marked = true;
                continue;
            }
            // Only the turn into stale counts: an already stale session is left
            // alone, so nothing is logged or announced again every second.
            if (!(age > ttl) || s.state == AgentState::stale) {
                ++it;
                continue;
            }
            qCCritical(log::agents()).noquote()
                << QString::fromStdString("Session " + log::escaped(key) + " is stale (" + std::to_string(wholeSeconds(age)) +
                                          "s old). Marking stale.");
            if (s.isWorking()) activeTurnedStale = true;
            countLocked(s, -1);
            s.state = AgentState::stale;
            ++revision_;
            marked = true;
            ++it;
        }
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
        if (!isWorking && hookSessionActiveLocked(agent)) return;
        const bool wasActive = hasActiveLocked();
        auto it = sessions_.find(key);
        if (it == sessions_.end()) {
            it = sessions_.emplace(key, newProcessSession(key, agent, pid, isWorking, now, confidence)).first;
        } else {
            countLocked(it->second, -1);
        }
        AgentSession& s = it->second;
        s.state = isWorking ? AgentState::working : AgentState::idle;
        countLocked(s, +1);
        s.lastEventAt = now;
        s.lastEventDescription = "Process active (PID " + std::to_string(pid) + ")";
        if (!s.hostAppName) s.hostAppName = std::string(defaultHostAppName(agent));
        ++revision_;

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
        if (auto it = sessions_.find(id); it != sessions_.end()) {
            countLocked(it->second, -1);
            sessions_.erase(it);
            ++revision_;
        }
        snapshot = snapshotLocked();
    }
    notify(snapshot);
}

void AgentStateCoordinator::clearAllSessions() {
    Snapshot snapshot;
    {
        std::lock_guard lock(mutex_);
        sessions_.clear();
        ++revision_;
        activeCount_ = 0;
        activeHookSessions_.fill(0);
        lastActiveAgentStoppedAt_.reset();
        snapshot = snapshotLocked();
    }
    notify(snapshot);
}

} // namespace quorvel
