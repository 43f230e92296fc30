#include "Sessions/SessionTable.h"

#include <algorithm>
#include <cmath>
#include <iterator>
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
    changed(it->first, nullptr, &it->second);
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

void SessionTable::changed(std::string_view key, const AgentSession* before, const SharedSession* holder) {
    const AgentSession* after = holder ? holder->get() : nullptr;
    const std::optional<Places> was = before ? std::optional<Places>(placesOf(key, *before)) : std::nullopt;
    const std::optional<Places> is = after ? std::optional<Places>(placesOf(key, *after)) : std::nullopt;
    reindex(key, was ? &*was : nullptr, is ? &*is : nullptr, holder);
    if (!before || !after || !SessionCensus::countSame(*before, *after)) {
        if (before) census_.count(*before, -1);
        if (after) census_.count(*after, +1);
    }
    ++revision_;
    // A list that no longer matches goes now, not at the next read: kept,
    // it would hold alive every session it names while events replace them
    // (a flood over 50,000 sessions after the popover read them: a second
    // copy of each, in a heap that cannot give the room back).
    newestFirst_.reset();
    if ((before && before->isWorking()) || (after && after->isWorking())) {
        ++activeRevision_;
        activeSnapshot_.reset();
    }
}

SessionTable::Places SessionTable::placesOf(std::string_view key, const AgentSession& s) {
    Places p;
    const double started = s.startedAt.secondsSince1970();
    p.started = std::isnan(started) ? -std::numeric_limits<double>::infinity() : started;
    p.active = s.isWorking();
    p.agent = s.agentType;
    p.hookActive = p.active && s.integrationType != IntegrationType::process;
    if (!p.active && !key.starts_with("proc-")) p.inactiveHookAt = sortTime(s.lastEventAt);
    if (s.state != AgentState::stale) p.notStaleAt = sortTime(s.lastEventAt);
    p.scan = madeByScan(key, s);
    return p;
}

// Each index is touched only where the session's place in it moved: an
// event that changes a session's state or times leaves the rest alone.
// `holder` is the map's holder of the key's current snapshot (the entry exists
// while indexed; an update keeps the same entry, so an unmoved place keeps its holder).
void SessionTable::reindex(std::string_view key, const Places* before, const Places* after,
                           const SharedSession* holder) {
    auto timeIndex = [&](TimeIndex& set, std::optional<double> was, std::optional<double> is) {
        if (was == is) return;
        // A session's new last event is most often the latest of all: placed
        // with the end as the hint, which then costs no search, in the node it
        // had (a hook event neither frees nor allocates one).
        if (was && is) {
            if (auto node = set.extract(Timed{*was, key})) {
                node.value() = Timed{*is, key};
                set.insert(set.end(), std::move(node));
                return;
            }
        }
        if (was) set.erase(Timed{*was, key});
        if (is) set.insert(set.end(), Timed{*is, key});
    };
    auto keyIndex = [&](std::map<std::string_view, const SharedSession*>& map, bool was, bool is) {
        if (was == is) return;
        if (was) map.erase(key);
        if (is) map.emplace(key, holder);
    };
    if (!before || !after || before->started != after->started) {
        if (before) byStart_.erase(Started{before->started, key});
        if (after) byStart_.emplace(Started{after->started, key}, holder);
    }
    if (before && before->hookActive) --activeHookSessions_[static_cast<size_t>(before->agent)];
    if (after && after->hookActive) ++activeHookSessions_[static_cast<size_t>(after->agent)];
    keyIndex(active_, before && before->active, after && after->active);
    keyIndex(madeByScan_, before && before->scan, after && after->scan);
    timeIndex(inactiveHook_, before ? before->inactiveHookAt : std::nullopt, after ? after->inactiveHookAt : std::nullopt);
    timeIndex(notStale_, before ? before->notStaleAt : std::nullopt, after ? after->notStaleAt : std::nullopt);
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

std::optional<ActiveTally> SessionTable::activeTally(Date now, double ttl) const {
    // Working and waiting sessions are among those not yet stale: when the
    // oldest of those is young enough and none lacks a time (sorted last as
    // infinity), every working one counts, and the census has their number.
    if (!notStale_.empty()) {
        const double oldest = notStale_.begin()->at;
        const double newest = std::prev(notStale_.end())->at;
        if (!std::isfinite(oldest) || !std::isfinite(newest)) return std::nullopt;
        const double age = now - Date::fromSecondsSince1970(oldest);
        if (std::isnan(age) || age > ttl) return std::nullopt;
    }
    ActiveTally tally;
    for (AgentType agent : kAllAgentTypes) {
        int64_t& n = tally.byAgent[static_cast<size_t>(agent)];
        for (AgentState state : kAllAgentStates)
            if (isActivelyWorking(state)) n += census_.of(agent).inState(state);
        tally.active += n;
    }
    return tally;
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
