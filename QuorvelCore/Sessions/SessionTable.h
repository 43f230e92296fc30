#pragma once
// The sessions themselves, keyed by session id, with everything derived from
// them kept in step by the three mutators (insert, erase, update): the active
// counts, a revision that moves exactly when the content changes, the shared
// lists handed to readers, and the indexes the once-a-second work needs
// (sessions by the time of their last event, sessions the process scan made,
// sessions newest first), so that work costs in proportion to what is due,
// not to the table's size. Each session is held as an unchanging snapshot
// (an update makes a new one): a list handed out shares the snapshots, so
// making one copies no session.
//
// Not thread-safe: its owner (the session coordinator) guards it with its lock.
#include <array>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Agents/AgentModel.h"
#include "Policy/WakePolicyEngine.h"
#include "Sessions/SessionCensus.h"

namespace quorvel {

class SessionTable {
public:
    SessionTable() = default;
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    // A copy of every session, by key.
    SessionMap sessions() const;
    std::vector<std::string> keys() const;
    size_t size() const { return sessions_.size(); }
    const AgentSession* find(const std::string& key) const {
        auto it = sessions_.find(key);
        return it == sessions_.end() ? nullptr : it->second.get();
    }

    // Adds the session under its id; false (and nothing changes) when that key is taken.
    bool insert(AgentSession session);
    // False when there was no such session.
    bool erase(const std::string& key);
    // Applies fn to the session under key (its id stays the key); true when
    // the session exists and fn changed it.
    template <class Fn>
    bool update(const std::string& key, Fn&& fn) {
        auto it = sessions_.find(key);
        if (it == sessions_.end()) return false;
        return updateAt(it, std::forward<Fn>(fn));
    }
    // Applies fn to the session under key, or, when there is none, adds the
    // session make() gives (its id becomes the key) after applying fn to it:
    // one search of the table either way (a hook event's path). True when the
    // table changed.
    template <class Make, class Fn>
    bool upsert(const std::string& key, Make&& make, Fn&& fn) {
        auto it = sessions_.lower_bound(key);
        if (it != sessions_.end() && it->first == key) return updateAt(it, std::forward<Fn>(fn));
        AgentSession session = std::forward<Make>(make)();
        std::forward<Fn>(fn)(session);
        session.id = key;
        it = sessions_.emplace_hint(it, key, std::make_shared<const AgentSession>(std::move(session)));
        changed(it->first, nullptr, &it->second);
        return true;
    }

    // Sessions working or waiting, whatever the age of their last event.
    int activeCount() const { return static_cast<int>(active_.size()); }
    // Of those, the ones of this agent that are not the process scan's kind.
    int activeHookSessions(AgentType agent) const { return activeHookSessions_[static_cast<size_t>(agent)]; }
    // Moves with every change of content, and only then.
    uint64_t revision() const { return revision_; }
    // How many sessions of each agent are in each state and host, kept in step.
    const SessionCensus& census() const { return census_; }

    // Every session as one shared, unchanging list, newest first (later
    // startedAt first; equal start times in key order), made afresh only
    // after the content changed (same pointer = same content): what the
    // interface lists. Made from the order kept as sessions come and go, of
    // the sessions' snapshots: no sorting, no session copied.
    std::shared_ptr<const SessionList> newestFirst() const;
    // Only the working and waiting sessions, in key order, made afresh only
    // after one of them (or their number) changed.
    std::shared_ptr<const SessionList> activeSnapshot() const;

    // The working and waiting sessions by agent, when each of them has a last
    // event no more than `ttl` seconds before `now` (as the wake policy
    // counts them): nullopt when one may not (the policy must look at each).
    // Costs nothing per session: the oldest and newest times not yet stale
    // and the census tell.
    std::optional<ActiveTally> activeTally(Date now, double ttl) const;

    // Keys of the sessions not yet stale whose last event lies more than
    // `seconds` before `now`, oldest first.
    std::vector<std::string> notStaleSilentFor(Date now, double seconds) const;
    // Keys of the hook sessions (not made by the scan) that are neither working
    // nor waiting and whose last event lies more than `seconds` before `now`.
    std::vector<std::string> inactiveHookSilentFor(Date now, double seconds) const;
    // The sessions the process scan made and removes when their process is
    // gone ("proc-" keys of process sessions with a pid), with their pids.
    std::vector<std::pair<std::string, int32_t>> scanSessions() const;

private:
    // A session in a time index: its last event (NaN sorts last; it is never
    // due) and its key, a view of the map's own key.
    struct Timed {
        double at;
        std::string_view key;
        bool operator<(const Timed& o) const { return at != o.at ? at < o.at : key < o.key; }
    };
    using TimeIndex = std::set<Timed>;
    // A session's place newest first: later start first (a NaN last), then by key.
    struct Started {
        double at;
        std::string_view key;
        bool operator<(const Started& o) const { return at != o.at ? at > o.at : key < o.key; }
    };

    using Sessions = std::map<std::string, SharedSession, std::less<>>;
    template <class Fn>
    bool updateAt(Sessions::iterator it, Fn&& fn) {
        AgentSession after = *it->second;
        std::forward<Fn>(fn)(after);
        after.id = it->first;
        if (after == *it->second) return false;
        // The old snapshot lives on in the lists already handed out.
        const SharedSession before = std::exchange(it->second, std::make_shared<const AgentSession>(std::move(after)));
        changed(it->first, before.get(), &it->second);
        return true;
    }

    // Keeps everything derived in step with one change: `before` is the session
    // as it was (null when it arrived), `holder` the map's holder of it as it
    // is now (null when it left).
    void changed(std::string_view key, const AgentSession* before, const SharedSession* holder);
    // Where a session stands in each index (absent: not in it).
    struct Places {
        double started = 0;
        bool active = false;
        bool hookActive = false;
        AgentType agent = AgentType::custom;
        std::optional<double> inactiveHookAt;
        std::optional<double> notStaleAt;
        bool scan = false;
    };
    static Places placesOf(std::string_view key, const AgentSession& session);
    void reindex(std::string_view key, const Places* before, const Places* after, const SharedSession* holder);
    static std::vector<std::string> silentFor(const TimeIndex& index, Date now, double seconds);

    Sessions sessions_;
    uint64_t revision_ = 0;
    SessionCensus census_;
    uint64_t activeRevision_ = 0;
    std::array<int, kAllAgentTypes.size()> activeHookSessions_{};
    // Views of the map's keys and of its entries' snapshot holders (map
    // nodes never move; a holder always has the session's current snapshot).
    std::map<std::string_view, const SharedSession*> active_;
    std::map<std::string_view, const SharedSession*> madeByScan_;
    std::map<Started, const SharedSession*> byStart_;
    TimeIndex notStale_;
    TimeIndex inactiveHook_;

    mutable std::shared_ptr<const SessionList> newestFirst_;
    mutable uint64_t newestFirstRevision_ = 0;
    mutable std::shared_ptr<const SessionList> activeSnapshot_;
    mutable uint64_t activeSnapshotRevision_ = 0;
};

} // namespace quorvel
