#include "Usage/UsageStore.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Log.h"
#include "Foundation/Numbers.h"
#include "Foundation/OutsideFile.h"
#include "Foundation/Paths.h"
#include "Foundation/TemporaryFiles.h"
#include "Usage/UsageStoreContent.h"
namespace quorvel {

namespace {

// Adds events up, overall and per agent, counting distinct sessions. Sums
// run in the events' order (the cost is a floating sum).
struct Amounts {
    TokenTotals tokens;
    std::optional<double> cost;
};

template <class Summary>
void addAmounts(Summary& s, const Amounts& a) {
    s.TokenTotals::add(a.tokens);
    if (a.cost)
        s.estimatedCostUSD = s.estimatedCostUSD.value_or(0.0) + *a.cost;
    else
        s.unpricedTokens = saturatingAdd(s.unpricedTokens, a.tokens.totalTokens);
}

// Over full records.
class SummaryBuilder {
public:
    void add(const UsageEvent& e) {
        Amounts a{{}, e.costEstimateUSD};
        a.tokens.add(e);
        addAmounts(summary_, a);
        sessions_.insert(e.sessionId);
        ++turns_;
        std::string agent(rawValue(e.agentType));
        AgentUsageSummary& perAgent = summary_.byAgent[agent];
        addAmounts(perAgent, a);
        perAgent.turnCount = saturatingAdd(perAgent.turnCount, int64_t{1});
        auto& agentSessions = agentSessions_[agent];
        agentSessions.insert(e.sessionId);
        perAgent.sessionCount = static_cast<int64_t>(agentSessions.size());
    }

    UsageSummary finish() {
        summary_.sessionCount = static_cast<int64_t>(sessions_.size());
        summary_.turnCount = turns_;
        return std::move(summary_);
    }

private:
    UsageSummary summary_;
    // Views into the summarised events' session ids (alive while summarising).
    std::unordered_set<std::string_view> sessions_;
    std::map<std::string, std::unordered_set<std::string_view>> agentSessions_;
    int64_t turns_ = 0;
};

// Over the store's compact events: sessions are counted by their pool index.
class StoredSummaryBuilder {
public:
    explicit StoredSummaryBuilder(const detail::StoreContent& content)
        : content_(content), marks_(content.sessionIds.size(), 0) {}
    void add(const detail::StoredEvent& e) {
        using S = detail::StoredEvent;
        const detail::StoreContent& c = content_;
        int64_t total;
        if (e.flags & S::kTotal) total = c.count(e, 5);
        else total = derivedTotalTokens(c.optionalCount(e, 0), c.optionalCount(e, 1), c.optionalCount(e, 4)).value_or(0);
        const Amounts a{{total, c.count(e, 0), c.count(e, 1), c.count(e, 2), c.count(e, 3), c.count(e, 4)},
                        (e.flags & S::kCost) ? std::optional<double>(e.cost) : std::nullopt};
        addAmounts(summary_, a);
        ++turns_;
        const unsigned agent = e.agent;
        AgentUsageSummary& perAgent = agents_[agent];
        used_[agent] = true;
        addAmounts(perAgent, a);
        perAgent.turnCount = saturatingAdd(perAgent.turnCount, int64_t{1});
        uint16_t& mark = marks_[e.session];
        if (!(mark & kAny)) {
            mark |= kAny;
            ++sessions_;
        }
        if (!(mark & (1u << agent))) {
            mark |= static_cast<uint16_t>(1u << agent);
            ++perAgent.sessionCount;
        }
    }

    UsageSummary finish() {
        for (size_t i = 0; i < kAllAgentTypes.size(); ++i)
            if (used_[i]) summary_.byAgent[std::string(rawValue(kAllAgentTypes[i]))] = agents_[i];
        summary_.sessionCount = sessions_;
        summary_.turnCount = turns_;
        return std::move(summary_);
    }

private:
    static constexpr uint16_t kAny = 1u << 15;
    static_assert(kAllAgentTypes.size() < 15);
    const detail::StoreContent& content_;
    UsageSummary summary_;
    AgentUsageSummary agents_[kAllAgentTypes.size()]{};
    bool used_[kAllAgentTypes.size()]{};
    std::vector<uint16_t> marks_;  // per session: seen at all, seen per agent
    int64_t sessions_ = 0;
    int64_t turns_ = 0;
};
} // namespace

UsageStore& UsageStore::shared() {
    // Never destroyed: readers' threads may still record while the process exits.
    static UsageStore* store = new UsageStore(paths::usageStorePath());
    return *store;
}

UsageStore::UsageStore(std::string filePath, std::shared_ptr<Clock> clock, std::chrono::milliseconds saveInterval,
                       uint64_t journalFoldMinimum, Faults faults)
    : filePath_(std::move(filePath)),
      clock_(clock ? std::move(clock) : Clock::system()),
      journalFoldMinimum_(journalFoldMinimum),
      faults_(std::move(faults)),
      content_(std::make_unique<detail::StoreContent>()),
      save_({saveInterval, kRetryAfterFailure, kJournalBurst, kQuietAfterBurst, kLoadRetryInterval}) {
    // A save killed midway leaves a temporary as large as the store.
    if (const size_t removed = removeStaleTemporaries(filePath_))
        qCInfo(log::usageStore(), "Removed %ld stale temporary usage files", static_cast<long>(removed));
    load();
    bool saveMigration = false;
    {
        std::lock_guard lock(mutex_);
        // With a journal to read back first, the saver folds the migration after it.
        saveMigration = save_.mayFold() && fileOutcome_ == LoadOutcome::migrated;
    }
    if (saveMigration) save(SaveRequest::everythingNow);
}

UsageStore::~UsageStore() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        stopReplay_ = true;
    }
    wake_.notify_all();
    if (saver_.joinable()) saver_.join();
    save(SaveRequest::everythingNow);
    if (journalFd_ >= 0) ::close(journalFd_);
}

UsageStore::FileLoad UsageStore::loadLocked() {
    FileLoad load;
    lastLoadAttempt_ = std::chrono::steady_clock::now();
    const LoadFault fault = faults_.load ? faults_.load() : LoadFault::none;
    struct stat st {};
    OutsideFileError openError = OutsideFileError::none;
    int fd = fault == LoadFault::openError ? (errno = EMFILE, -1) : openRegularFile(filePath_, &st, &openError);
    if (fd < 0) {
        if (openError == OutsideFileError::missing) return load;
        // Something that is not a file cannot hold the store's content.
        load.outcome = openError == OutsideFileError::notRegular ? LoadOutcome::unreadable : LoadOutcome::deferred;
        if (load.outcome == LoadOutcome::deferred) load.error = detail::failureText("Could not open " + filePath_, errno);
        return load;
    }
    std::optional<DecodedFile> decoded;
    try {
        if (fault == LoadFault::readError) throw ReadFailure{EIO};
        if (fault == LoadFault::outOfMemory) throw std::bad_alloc();
        decoded = decodeFile(fd, static_cast<size_t>(st.st_size));
    } catch (const ReadFailure& failure) {
        load.error = detail::failureText("Could not read " + filePath_, failure.error);
    } catch (const std::bad_alloc&) {
        load.error = "Not enough memory to read " + filePath_;
    }
    ::close(fd);
    if (!load.error.empty()) {
        load.outcome = LoadOutcome::deferred;
        return load;
    }
    if (!decoded) {
        load.outcome = LoadOutcome::unreadable;
        return load;
    }
    fileBytes_ = decoded->layout.bytes;
    fileIdentity_ = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    load.layout = decoded->layout;
    load.content = std::move(decoded->content);
    load.outcome = load.layout.legacy ? LoadOutcome::migrated : LoadOutcome::loaded;
    return load;
}

void UsageStore::load() {
    std::lock_guard lock(mutex_);
    FileLoad load = loadLocked();
    std::string error = load.error;
    if (load.outcome != LoadOutcome::deferred) {
        fileOutcome_ = load.outcome;
        if (load.outcome == LoadOutcome::loaded || load.outcome == LoadOutcome::migrated)
            adoptLocked(std::move(load));
        else if (load.outcome == LoadOutcome::unreadable)
            // Set aside before the first fold instead of overwriting it.
            setAsidePending_ = true;
        save_.hold(SaveState::Holding::everything);
        struct stat st {};
        if (::lstat(journalPath().c_str(), &st) == 0) {
            save_.hold(SaveState::Holding::readingJournal);
            startSaverLocked();
            if (!saver_.joinable()) {
                // The file's content is taken, but a fold would lose the journal's.
                if (auto failure = replayJournalLocked()) {
                    save_.hold(SaveState::Holding::notLoaded);
                    error = *failure;
                } else {
                    save_.hold(SaveState::Holding::everything);
                }
            }
        }
    }
    // The saver keeps an eye on a file that holds the store's content, even
    // while nothing is recorded.
    if (fileIdentity_ && !stopping_ && !saver_.joinable()) startSaverLocked();
    if (save_.holding() == SaveState::Holding::notLoaded) {
        // The file may well be fine: keep it as it is, record in memory (and
        // in the journal) and try again later, never writing over it meanwhile.
        qCWarning(log::usageStore(), "Could not load the usage file yet (%s); keeping it untouched and trying again later",
                  log::escaped(error).c_str());
        if (!stopping_ && !saver_.joinable()) startSaverLocked();
    }
}

void UsageStore::adoptLocked(FileLoad load) {
    std::unique_ptr<detail::StoreContent> meanwhile = std::move(content_);
    content_ = std::move(load.content);
    if (load.layout.legacy) {
        save_.fileMustChange();
        qCInfo(log::usageStore(), "Migrated %ld usage events from legacy schema to schema v1",
               static_cast<long>(content_->events.size()));
    } else {
        qCInfo(log::usageStore(), "Loaded %ld usage events across %ld sessions from disk (schema v%ld)",
               static_cast<long>(content_->events.size()), static_cast<long>(content_->sessions.size()),
               static_cast<long>(load.layout.version));
    }
    // Already journaled (or waiting to be): recorded again without a new line.
    for (size_t i = 0; i < meanwhile->events.size(); ++i) applyLocked(meanwhile->toEvent(i));
}

void UsageStore::retryDeferredLoad() {
    std::lock_guard lock(mutex_);
    retryDeferredLoadLocked();
}

void UsageStore::retryDeferredLoadWhenDue() {
    std::lock_guard lock(mutex_);
    if (std::chrono::steady_clock::now() >= lastLoadAttempt_ + kLoadRetryInterval) retryDeferredLoadLocked();
}

void UsageStore::retryDeferredLoadLocked() {
    if (save_.holding() != SaveState::Holding::notLoaded) return;
    FileLoad load = loadLocked();
    const LoadOutcome outcome = load.outcome;
    if (outcome == LoadOutcome::deferred) return;  // said once already
    fileOutcome_ = outcome;
    if (outcome == LoadOutcome::loaded || outcome == LoadOutcome::migrated)
        adoptLocked(std::move(load));
    else if (outcome == LoadOutcome::unreadable)
        setAsidePending_ = true;
    // Still not loaded while the journal cannot be read after the file.
    save_.hold(replayJournalLocked() ? SaveState::Holding::notLoaded : SaveState::Holding::everything);
}

bool UsageStore::record(const UsageEvent& event) {
    if (event.costEstimateUSD && !std::isfinite(*event.costEstimateUSD)) {
        // It could not be written to the file, and it would poison every sum.
        qCCritical(log::usageStore(), "Refused usage event %s: its cost is not a finite number", log::escaped(event.id).c_str());
        return false;
    }
    std::lock_guard lock(mutex_);
    if (save_.holding() == SaveState::Holding::readingJournal) {
        // Applied after the journal's older changes, in the order given; a
        // repeat then changes nothing, as a repeat in the journal does.
        recordedDuringReplay_.push_back(event);
        journalLocked(event);
        return true;
    }
    return recordLocked(event);
}

bool UsageStore::recordLocked(const UsageEvent& event) {
    if (!applyLocked(event)) return false;
    // Every change is journaled as the event that made it: replaying the
    // journal through applyLocked() repeats the same changes in the same order
    // (and a change the file already holds changes nothing).
    journalLocked(event);
    return true;
}

namespace {

bool sameUsage(const detail::StoreContent& c, const detail::StoredEvent& s, const UsageEvent& e) {
    using S = detail::StoredEvent;
    const bool model = (s.flags & S::kModel) ? (e.modelId && c.models.view(s.model) == *e.modelId) : !e.modelId;
    const bool cost = (s.flags & S::kCost) ? (e.costEstimateUSD && *e.costEstimateUSD == s.cost) : !e.costEstimateUSD;
    const bool quota = (s.flags & S::kQuota) ? (e.quotaRemainingPercent && *e.quotaRemainingPercent == s.quota)
                                             : !e.quotaRemainingPercent;
    return model && c.counts(s) == static_cast<const TokenCounts&>(e) && cost && quota;
}

} // namespace

bool UsageStore::applyLocked(const UsageEvent& event) {
    detail::StoreContent& c = *content_;
    scratch_ = event.deduplicationKey();
    const uint64_t hash = detail::StoreContent::hashKey(scratch_);
    uint32_t* known = c.findKey(scratch_, hash);
    if (!known && event.hasGlobalTurnId()) {
        // A message recorded before its request id was read ("<id>" against "<id>:<request>").
        if (const size_t colon = event.turnId->find(':'); colon != std::string::npos) {
            std::string older(rawValue(event.agentType));
            older += '_';
            older.append(*event.turnId, 0, colon);
            known = c.findKey(older, detail::StoreContent::hashKey(older));
        }
    }
    if (!known) {
        const size_t index = c.append(detail::UsageEventView::of(event));
        c.keys.insert(hash, static_cast<uint32_t>(index));
        c.events[index].flags |= detail::StoredEvent::kOwnsKey;
        auto it = c.sessions.find(event.sessionId);
        if (it == c.sessions.end())
            it = c.sessions.emplace(event.sessionId, SessionUsageRecord::startedBy(event)).first;
        it->second.fold(event);
        return true;
    }
    // Only the agents' own logs repeat a message with other counts (a
    // streamed message's lines); any other known key is a repeat.
    if ((*known & detail::KeyTable::kExtra) || !event.hasGlobalTurnId()) return false;
    const size_t index = *known;
    detail::StoredEvent& recorded = c.events[index];
    if (sameUsage(c, recorded, event)) return false;
    // A later line of the same message: its usage replaces the recorded one.
    const UsageEvent previous = c.toEvent(index);
    using S = detail::StoredEvent;
    c.setCounts(recorded, event);
    uint16_t flags = recorded.flags & ~static_cast<uint16_t>(S::kCost | S::kQuota | S::kModel);
    if (event.costEstimateUSD) {
        recorded.cost = *event.costEstimateUSD;
        flags |= S::kCost;
    }
    if (event.quotaRemainingPercent) {
        recorded.quota = *event.quotaRemainingPercent;
        flags |= S::kQuota;
    }
    if (event.modelId) {
        recorded.model = c.models.intern(*event.modelId);
        flags |= S::kModel;
    }
    recorded.flags = flags;
    recorded.timestamp = event.timestamp;
    const UsageEvent updated = c.toEvent(index);
    auto it = c.sessions.find(updated.sessionId);
    if (it == c.sessions.end()) {
        it = c.sessions.emplace(updated.sessionId, SessionUsageRecord::startedBy(updated)).first;
        it->second.fold(updated);
    } else {
        it->second.refold(previous, updated);
    }
    return true;
}

UsageStore::LoadOutcome UsageStore::loadOutcome() const {
    std::lock_guard lock(mutex_);
    return save_.holding() == SaveState::Holding::notLoaded ? LoadOutcome::deferred : fileOutcome_;
}

bool UsageStore::hasUnsavedChanges() const {
    std::lock_guard lock(mutex_);
    return save_.unsaved();
}

void UsageStore::resetStore() {
    {
        std::lock_guard lock(mutex_);
        content_ = std::make_unique<detail::StoreContent>();
        recordedDuringReplay_.clear();
        ++resets_;
        // Forgetting the history includes that of a file not loaded yet, and
        // what the journal still holds: its reading back stops, and queries
        // waiting for it go on with the empty store.
        if (save_.holding() == SaveState::Holding::notLoaded) fileOutcome_ = LoadOutcome::noFile;
        if (save_.holding() == SaveState::Holding::readingJournal) stopReplay_ = true;
        save_.forgetAll();
    }
    replayDone_.notify_all();
    save(SaveRequest::everythingNow);
    qCInfo(log::usageStore(), "UsageStore reset completed.");
}

template <class Keep>
UsageSummary UsageStore::summarizeLocked(Keep keep) const {
    StoredSummaryBuilder builder(*content_);
    content_->events.forEach([&](const detail::StoredEvent& e) {
        if (keep(e.timestamp)) builder.add(e);
    });
    return builder.finish();
}

UsageSummary UsageStore::buildSummary(const std::vector<UsageEvent>& events) {
    SummaryBuilder builder;
    for (const auto& e : events) builder.add(e);
    return builder.finish();
}

UsageSummary UsageStore::todaySummary() const {
    std::unique_lock lock(mutex_);
    waitForReplay(lock);
    const Date start = startOfDay(clock_->now());
    return summarizeLocked([start](Date at) { return at >= start; });
}

UsageSummary UsageStore::summary(Date from, Date to) const {
    std::unique_lock lock(mutex_);
    waitForReplay(lock);
    return summarizeLocked([from, to](Date at) { return at >= from && at <= to; });
}

std::vector<UsageEvent> UsageStore::allEvents() const {
    std::unique_lock lock(mutex_);
    waitForReplay(lock);
    std::vector<UsageEvent> events;
    events.reserve(content_->events.size());
    for (size_t i = 0; i < content_->events.size(); ++i) events.push_back(content_->toEvent(i));
    return events;
}

size_t UsageStore::eventCount() const {
    std::unique_lock lock(mutex_);
    waitForReplay(lock);
    return content_->events.size();
}

std::optional<std::string> UsageStore::sessionRecordedUnder(std::string_view key) {
    std::unique_lock lock(mutex_);
    waitForReplay(lock);
    detail::StoreContent& c = *content_;
    const uint32_t* known = c.findKey(key, detail::StoreContent::hashKey(key));
    if (!known || (*known & detail::KeyTable::kExtra)) return std::nullopt;
    return std::string(c.sessionIds.view(c.events[*known].session));
}

std::vector<SessionUsageRecord> UsageStore::sortedSessionsLocked() const {
    std::vector<SessionUsageRecord> all;
    all.reserve(content_->sessions.size());
    for (const auto& [key, record] : content_->sessions) all.push_back(record);
    std::stable_sort(all.begin(), all.end(), [](const SessionUsageRecord& a, const SessionUsageRecord& b) {
        return a.lastActiveAt > b.lastActiveAt;
    });
    return all;
}

std::vector<SessionUsageRecord> UsageStore::recentSessions(size_t limit) const {
    std::unique_lock lock(mutex_);
    waitForReplay(lock);
    std::vector<const SessionUsageRecord*> all;
    all.reserve(content_->sessions.size());
    for (const auto& [key, record] : content_->sessions) all.push_back(&record);
    const size_t n = std::min(limit, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                      [](const SessionUsageRecord* a, const SessionUsageRecord* b) {
                          return a->lastActiveAt > b->lastActiveAt;
                      });
    std::vector<SessionUsageRecord> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(*all[i]);
    return out;
}

std::string UsageStore::exportPrivacySafeJSON() const {
    std::unique_lock lock(mutex_);
    waitForReplay(lock);
    try {
        const Date now = clock_->now();
        const Date start = startOfDay(now);
        const Date next = startOfNextDay(now);
        UsageSummary today = summarizeLocked([start, next](Date at) { return at >= start && at < next; });
        Json sessions = Json::array();
        for (const auto& record : sortedSessionsLocked()) sessions.push_back(record.toJson(DateEncoding::iso8601));
        Json payload = Json::object();
        payload["exportedAt"] = json::encodeDate(now, DateEncoding::iso8601);
        payload["schemaVersion"] = kSchemaVersion;
        payload["todaySummary"] = today.toJson();
        payload["sessions"] = std::move(sessions);
        payload["eventCount"] = static_cast<int64_t>(content_->events.size());
        // Member names sorted in every object (nlohmann::json keeps a sorted map).
        nlohmann::json sorted = nlohmann::json::parse(dumpJson(payload));
        return sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "{}";
    }
}

} // namespace quorvel
