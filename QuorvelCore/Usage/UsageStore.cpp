#include "Usage/UsageStore.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <system_error>
#include <unordered_set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Agents/AgentDescriptor.h"
#include "Foundation/Log.h"
#include "Foundation/Numbers.h"
#include "Foundation/Paths.h"
#include "Foundation/QuorvelWritePolicy.h"
#include "Foundation/TemporaryFiles.h"
#include "Foundation/ThreadName.h"
#include "Usage/UsageFileCodec.h"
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

UsageStore::UsageStore(std::string filePath, std::shared_ptr<Clock> clock, std::chrono::milliseconds saveInterval,
                       uint64_t journalFoldMinimum, Faults faults)
    : clock_(clock ? std::move(clock) : Clock::system()),
      journalFoldMinimum_(journalFoldMinimum),
      faults_(std::move(faults)),
      file_(std::move(filePath)),
      journal_(file_.path() + ".journal"),
      content_(std::make_unique<detail::StoreContent>()),
      save_({saveInterval, kRetryAfterFailure, kJournalBurst, kQuietAfterBurst, kLoadRetryInterval,
             saveInterval * kJournalRefusedIntervals}) {
    // A save killed midway leaves a temporary as large as the store.
    if (const size_t removed = removeStaleTemporaries(file_.path()))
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
}

UsageFile::Load UsageStore::loadLocked() {
    lastLoadAttempt_ = std::chrono::steady_clock::now();
    return file_.load(faults_.load ? faults_.load() : LoadFault::none);
}

void UsageStore::load() {
    UsageJournal::Held journal = journal_.hold();
    std::lock_guard lock(mutex_);
    UsageFile::Load load = loadLocked();
    std::string error = load.error;
    if (load.outcome != LoadOutcome::deferred) {
        adoptLocked(std::move(load));
        save_.hold(SaveState::Holding::everything);
        struct stat st {};
        if (::lstat(journal_.path().c_str(), &st) == 0) {
            save_.hold(SaveState::Holding::readingJournal);
            startSaverLocked();
            if (!saver_.joinable()) {
                // The file's content is taken, but a fold would lose the journal's.
                if (auto failure = replayJournalLocked(journal)) {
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
    if (file_.known() && !stopping_ && !saver_.joinable()) startSaverLocked();
    if (save_.holding() == SaveState::Holding::notLoaded) {
        // The file may well be fine: keep it as it is, record in memory (and
        // in the journal) and try again later, never writing over it meanwhile.
        qCWarning(log::usageStore(), "Could not load the usage file yet (%s); keeping it untouched and trying again later",
                  log::escaped(error).c_str());
        if (!stopping_ && !saver_.joinable()) startSaverLocked();
    }
}

void UsageStore::adoptLocked(UsageFile::Load load) {
    fileOutcome_ = load.outcome;
    if (load.outcome == LoadOutcome::unreadable) {
        // Set aside before the first fold instead of overwriting it.
        setAsidePending_ = true;
        return;
    }
    if (!load.content) return;  // no file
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

void UsageStore::retryDeferredLoad(UsageJournal::Held& journal, Retry when) {
    std::lock_guard lock(mutex_);
    if (save_.holding() != SaveState::Holding::notLoaded) return;
    if (when == Retry::whenDue && std::chrono::steady_clock::now() < lastLoadAttempt_ + kLoadRetryInterval) return;
    UsageFile::Load load = loadLocked();
    if (load.outcome == LoadOutcome::deferred) return;  // said once already
    adoptLocked(std::move(load));
    // Still not loaded while the journal cannot be read after the file.
    save_.hold(replayJournalLocked(journal) ? SaveState::Holding::notLoaded : SaveState::Holding::everything);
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


std::optional<std::string> UsageStore::replayJournalLocked(UsageJournal::Held& journal) {
    const UsageJournal::Read read = journal.read([this](const UsageEvent& e) { applyLocked(e); }, nullptr);
    if (read.end != UsageJournal::Read::End::read) return read.error;
    journal.adopt(read);
    return std::nullopt;
}

void UsageStore::replayJournal() {
    // The journal's state belongs to the replay until it ends; a save that
    // cannot wait for it asks it to stop first (see save()).
    UsageJournal::Held journal = journal_.hold();
    using Holding = SaveState::Holding;
    using End = UsageJournal::Read::End;
    // Only a reset ends the reading back from outside (a stop or a flush
    // asks it to stop and leaves the ending to it): once the store holds
    // anything else, what is left of the journal is forgotten.
    constexpr size_t kBatch = 512;
    std::vector<UsageEvent> batch;
    auto applyBatch = [&] {
        std::lock_guard lock(mutex_);
        if (save_.holding() == Holding::readingJournal)
            for (const UsageEvent& e : batch) applyLocked(e);
        batch.clear();
    };
    const UsageJournal::Read read = journal.read(
        [&](const UsageEvent& e) {
            batch.push_back(e);
            if (batch.size() >= kBatch) applyBatch();
        },
        &stopReplay_);
    if (!batch.empty()) applyBatch();
    if (read.end == End::failed)
        qCWarning(log::usageStore(), "Could not load the usage file yet (%s); keeping it untouched and trying again later",
                  log::escaped(read.error).c_str());
    {
        std::lock_guard lock(mutex_);
        // After a reset the store already holds everything (the empty store).
        if (save_.holding() == Holding::readingJournal) {
            switch (read.end) {
            case End::read:
                journal.adopt(read);
                save_.hold(Holding::everything);
                break;
            case End::stopped:
                save_.hold(Holding::partOfJournal);
                break;
            case End::failed:
                // The file's content is taken, but a fold would lose the
                // journal's: the load is tried again later.
                save_.hold(Holding::notLoaded);
                break;
            }
        }
        // Recorded meanwhile, after the journal's older changes (a reset
        // dropped them with everything else).
        for (const UsageEvent& e : recordedDuringReplay_) applyLocked(e);
        recordedDuringReplay_.clear();
        recordedDuringReplay_.shrink_to_fit();
    }
    replayDone_.notify_all();
}

void UsageStore::interruptReplay() { stopReplay_ = true; }

void UsageStore::waitForReplay(std::unique_lock<std::mutex>& lock) const {
    replayDone_.wait(lock, [this] { return save_.holding() != SaveState::Holding::readingJournal; });
}

void UsageStore::journalLocked(const UsageEvent& event) {
    const bool wake = save_.queue([&](std::string& lines) { UsageFileCodec::appendJournalLine(lines, event); });
    if (wake) wakeSaverLocked();
}

void UsageStore::wakeSaverLocked() {
    if (!saver_.joinable() && !stopping_) startSaverLocked();
    wake_.notify_one();
}

void UsageStore::startSaverLocked() {
    try {
        saver_ = std::thread([this] { saverLoop(); });
    } catch (const std::system_error& e) {
        // Recording goes on; flush() (at shut-down) still saves.
        qCCritical(log::usageStore(), "Could not start the usage store's saver: %s", e.what());
    }
}

void UsageStore::saverLoop() {
    nameThisThread("usage.saver");
    bool replay = false;
    {
        std::lock_guard lock(mutex_);
        replay = save_.holding() == SaveState::Holding::readingJournal;
    }
    if (replay) replayJournal();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!wake_.wait_for(lock, kFileCheckInterval, [this] { return stopping_ || save_.saverHasWork(); })) {
            // Idle: the file or the journal may have been deleted or replaced
            // by another program meanwhile, and what only they held would be
            // lost with the next crash. It is saved again at once.
            if (!save_.mayFold()) continue;
            lock.unlock();
            if (filesChangedUnderUs()) save(SaveRequest::whenDue);
            lock.lock();
            continue;
        }
        if (stopping_) break;
        // At most one save per interval (records meanwhile join it), and after
        // a failure not before a pause; a deferred load is tried now and then;
        // the rest of a burst goes out once the records pause, not a whole
        // interval after the burst's last append.
        const auto due = save_.nextRound(lastLoadAttempt_);
        auto burst = [this] { return save_.burstWaiting(); };
        wake_.wait_until(lock, due, [&] { return stopping_ || burst(); });
        if (stopping_) break;
        if (std::chrono::steady_clock::now() < due && !burst()) continue;
        save_.startRound();
        lock.unlock();
        save(SaveRequest::whenDue);
        lock.lock();
    }
}

bool UsageStore::filesChangedUnderUs() {
    UsageJournal::Held journal = journal_.hold();
    return !journal.asLeft() || !file_.asLeft();
}

void UsageStore::flush() { save(SaveRequest::everythingNow); }

void UsageStore::save(SaveRequest request) {
    using Step = SaveState::Step;
    {
        // Only the saver's thread saves during the replay, once it is over;
        // anyone else (a stop, a reset) does not wait for a long journal.
        std::lock_guard lock(mutex_);
        if (save_.holding() == SaveState::Holding::readingJournal) stopReplay_ = true;
    }
    UsageJournal::Held journal = journal_.hold();
    // A file that could not be loaded yet is never written over; changes
    // still go to the journal, which a later load reads back.
    retryDeferredLoad(journal, request == SaveRequest::everythingNow ? Retry::now : Retry::whenDue);
    const bool journalIntact = journal.asLeft();
    const bool fileIntact = file_.asLeft();
    Step step = Step::none;
    std::string batch;
    bool mayFold = false;
    bool refusing = false;
    {
        std::lock_guard lock(mutex_);
        noticeChangesUnderUsLocked(journal, fileIntact, journalIntact);
        step = save_.plan(request, {setAsidePending_, journal.bytes(), std::max<uint64_t>(journalFoldMinimum_, file_.bytes())});
        if (step == Step::none) return;
        batch = save_.begin(step);
        mayFold = save_.mayFold();
        refusing = save_.journalRefusing();
    }
    const StepResult result = writeStep(journal, step, batch, mayFold, refusing);
    bool logIt = false;
    bool recovered = false;
    {
        std::lock_guard lock(mutex_);
        if (result.setAside) setAsidePending_ = false;
        if (!result.failure) {
            recovered = save_.succeeded(std::move(batch));
        } else {
            logIt = save_.failed(request, std::move(batch));
            // Whoever asked (a reset, a migration, a flush), the saver retries
            // what is still owed after the pause; records that come meanwhile
            // find it owed and wake no one.
            if (save_.saverHasWork()) wakeSaverLocked();
        }
        if (result.fellBack) save_.journalRefused();
        else if (step == Step::append && !result.failure) save_.journalAccepted();
    }
    if (logIt) qCCritical(log::usageStore(), "Failed to save usage store: %s", log::escaped(*result.failure).c_str());
    if (recovered) qCInfo(log::usageStore(), "Usage store saved again after a failed save");
}

void UsageStore::noticeChangesUnderUsLocked(UsageJournal::Held& journal, bool fileIntact, bool journalIntact) {
    if (!fileIntact && save_.mayFold()) {
        // Deleted or replaced: what it held lives only in memory now.
        qCWarning(log::usageStore(), "The usage file %s was removed or changed by another program; saving all usage in it now",
                  log::escaped(file_.path()).c_str());
        save_.fileMustChange();
    }
    if (journalIntact) return;
    if (save_.mayFold()) {
        // What it held is lost or out of reach, and the file holds only what
        // the last fold put there: everything memory holds goes into the
        // file now.
        qCWarning(log::usageStore(), "The usage journal %s was removed or changed by another program; saving all usage in %s now",
                  log::escaped(journal_.path()).c_str(), log::escaped(file_.path()).c_str());
        save_.fileMustChange();
    } else {
        // Memory does not hold everything either: appended after whatever
        // is there now, on a line of its own.
        journal.forget();
    }
}

UsageStore::StepResult UsageStore::writeStep(UsageJournal::Held& journal, SaveState::Step step,
                                             const std::string& batch, bool mayFold, bool refusing) {
    const std::string& filePath = file_.path();
    if (!QuorvelWritePolicy::mayWrite(filePath, agentConfigurationEntries())) {
        // Only where the write policy allows (the journal lives beside the file).
        return {QuorvelWriteSecurityError::writeDisallowed(filePath, QuorvelWritePolicy::kOutsideReason)
                    .errorDescription()};
    }
    if (step == SaveState::Step::fold) {
        const UsageFile::Written fold = foldIntoFile(journal);
        return {fold.failure, fold.setAside};
    }
    const std::optional<UsageJournal::AppendFailure> failure = journal.append(batch, noSpace(journal_.path()));
    if (!failure) return {};
    if (!failure->unappendable || !mayFold) return {failure->error};
    // Something that is not a file of ours at the journal's path (a
    // directory, say): the changes go into the file instead, less often the
    // longer that lasts (see SaveState::journalRefused).
    if (!refusing)
        qCWarning(log::usageStore(), "%s; saving usage in %s instead until the journal can be written",
                  log::escaped(failure->error).c_str(), log::escaped(filePath).c_str());
    const UsageFile::Written fold = foldIntoFile(journal);
    return {fold.failure, fold.setAside, true};
}

bool UsageStore::noSpace(const std::string& path) const {
    return faults_.write && faults_.write(path) == WriteFault::noSpace;
}

UsageFile::Written UsageStore::foldIntoFile(UsageJournal::Held& journal) {
    bool setAside = false;
    {
        // Changes only under the save lock, which this save holds.
        std::lock_guard lock(mutex_);
        setAside = setAsidePending_;
    }
    size_t folded = 0;  // bytes of unjournaled lines whose changes the file holds
    uint64_t resetsAtFold = 0;
    const UsageFile::Written written = file_.write(
        [&](int fd) {
            UsageFileCodec::Written out;
            {
                // Encoded while the lock is held, so that the file is one
                // consistent state; what is recorded from here on waits for
                // the journal.
                std::lock_guard lock(mutex_);
                out = UsageFileCodec::writeFile(fd, *content_);
                folded = save_.linesWaiting();
                resetsAtFold = resets_;
            }
            if (out.error == 0 && noSpace(file_.path())) out.error = ENOSPC;
            return out;
        },
        setAside, clock_->now());
    if (written.failure) return written;
    // The journal's changes are all in the file now; later ones wait in memory.
    journal.remove();
    std::lock_guard lock(mutex_);
    if (resets_ == resetsAtFold) save_.folded(folded);  // else the reset's own fold follows
    return written;
}

} // namespace quorvel
