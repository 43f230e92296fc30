#include "Sessions/SessionTable.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvel {

namespace {

bool madeByScan(std::string_view key, const AgentSession& s) {
    return s.integrationType == IntegrationType::process && s.pid && key.starts_with("proc-");
}

// Where a last event sorts: a NaN (never due) after every time.
double sortTime(Date at) {
    const double t = at.secondsSince1970();
    return std::isnan(t) ? std::numeric_limits<double>::infinity() : t;
}

} // namespace

SessionMap SessionTable::sessions() const {
    SessionMap out;
    for (const auto& [key, session] : sessions_) out.emplace_hint(out.end(), key, *session);
    return out;
}

std::vector<std::string> SessionTable::keys() const {
    std::vector<std::string> out;
    out.reserve(sessions_.size());
    for (const auto& [key, session] : sessions_) out.push_back(key);
    return out;
}

bool SessionTable::insert(AgentSession session) {
    if (sessions_.count(session.id)) return false;
    std::string key = session.id;
    auto [it, inserted] = sessions_.try_emplace(std::move(key), std::make_shared<const AgentSession>(std::move(session)));
    changed(it->first, nullptr, it->second.get());
    return true;
}

bool SessionTable::erase(const std::string& key) {
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return false;
    // The indexes hold views of the map's key: out of them before the key goes.
    changed(it->first, it->second.get(), nullptr);
    sessions_.erase(it);
    return true;
}

void SessionTable::changed(std::string_view key, const AgentSession* before, const AgentSession* after) {
    if (before) index(key, *before, -1);
    if (after) index(key, *after, +1);
    ++revision_;
    if ((before && before->isWorking()) || (after && after->isWorking())) ++activeRevision_;
}

void SessionTable::index(std::string_view key, const AgentSession& s, int delta) {
    const Timed timed{sortTime(s.lastEventAt), key};
    // The holder of the key's current snapshot (the entry exists while indexed).
    const SharedSession* holder = nullptr;
    if (delta > 0) holder = &sessions_.find(key)->second;
    auto timeIndex = [&](TimeIndex& set) {
        if (delta > 0) {
            set.insert(timed);
        } else {
            set.erase(timed);
        }
    };
    auto keyIndex = [&](std::map<std::string_view, const SharedSession*>& map) {
        if (delta > 0) {
            map.emplace(key, holder);
        } else {
            map.erase(key);
        }
    };
    const double started = s.startedAt.secondsSince1970();
    const Started place{std::isnan(started) ? -std::numeric_limits<double>::infinity() : started, key};
    if (delta > 0)
        byStart_.emplace(place, holder);
    else
        byStart_.erase(place);
    if (s.isWorking()) {
        if (s.integrationType != IntegrationType::process) activeHookSessions_[static_cast<size_t>(s.agentType)] += delta;
        keyIndex(active_);
    } else if (!key.starts_with("proc-")) {
        timeIndex(inactiveHook_);
    }
    if (s.state != AgentState::stale) timeIndex(notStale_);
    if (madeByScan(key, s)) keyIndex(madeByScan_);
}

std::shared_ptr<const SessionList> SessionTable::newestFirst() const {
    if (!newestFirst_ || newestFirstRevision_ != revision_) {
        auto list = std::make_shared<SessionList>();
        list->reserve(byStart_.size());
        for (const auto& [place, holder] : byStart_) list->push_back(*holder);
        newestFirst_ = std::move(list);
        newestFirstRevision_ = revision_;
    }
    return newestFirst_;
}

std::shared_ptr<const SessionList> SessionTable::activeSnapshot() const {
    if (!activeSnapshot_ || activeSnapshotRevision_ != activeRevision_) {
        auto active = std::make_shared<SessionList>();
        active->reserve(active_.size());
        for (const auto& [key, holder] : active_) active->push_back(*holder);
        activeSnapshot_ = std::move(active);
        activeSnapshotRevision_ = activeRevision_;
    }
    return activeSnapshot_;
}

std::vector<std::string> SessionTable::silentFor(const TimeIndex& index, Date now, double seconds) {
    // The same test as `now - lastEventAt > seconds` for each session: it holds
    // for a prefix of the index, since the difference only falls as the time grows.
    std::vector<std::string> keys;
    for (const Timed& t : index) {
        if (!(now - Date::fromSecondsSince1970(t.at) > seconds)) break;
        keys.emplace_back(t.key);
    }
    return keys;
}

std::vector<std::string> SessionTable::notStaleSilentFor(Date now, double seconds) const {
    return silentFor(notStale_, now, seconds);
}

std::vector<std::string> SessionTable::inactiveHookSilentFor(Date now, double seconds) const {
    return silentFor(inactiveHook_, now, seconds);
}

std::vector<std::pair<std::string, int32_t>> SessionTable::scanSessions() const {
    std::vector<std::pair<std::string, int32_t>> out;
    out.reserve(madeByScan_.size());
    for (const auto& [key, holder] : madeByScan_) out.emplace_back(key, *(*holder)->pid);
    return out;
}

} // namespace quorvel
