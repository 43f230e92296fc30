#include "Usage/UsageStore.h"

#include <algorithm>
#include <charconv>
#include <type_traits>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Log.h"
#include "Foundation/Numbers.h"
#include "Foundation/OutsideFile.h"
#include "Foundation/Paths.h"
#include "Foundation/TemporaryFiles.h"
#include "Hooks/QuorvelWritePolicy.h"

namespace quorvel {

namespace {

// Adds events up, overall and per agent, counting distinct sessions.
class SummaryBuilder {
public:
    void add(const UsageEvent& e) {
        const int64_t total = e.effectiveTotalTokens().value_or(0);
        addAmounts(summary_, e, total);
        sessions_.insert(e.sessionId);
        ++turns_;
        std::string agent(rawValue(e.agentType));
        AgentUsageSummary& perAgent = summary_.byAgent[agent];
        addAmounts(perAgent, e, total);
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
    template <class Totals>
    static void addAmounts(Totals& t, const UsageEvent& e, int64_t total) {
        t.totalTokens = saturatingAdd(t.totalTokens, total);
        t.inputTokens = saturatingAdd(t.inputTokens, e.inputTokens.value_or(0));
        t.outputTokens = saturatingAdd(t.outputTokens, e.outputTokens.value_or(0));
        t.cachedTokens = saturatingAdd(t.cachedTokens, e.cachedTokens.value_or(0));
        t.cacheWriteTokens = saturatingAdd(t.cacheWriteTokens, e.cacheWriteTokens.value_or(0));
        t.reasoningTokens = saturatingAdd(t.reasoningTokens, e.reasoningTokens.value_or(0));
        if (e.costEstimateUSD) t.estimatedCostUSD = t.estimatedCostUSD.value_or(0.0) + *e.costEstimateUSD;
    }

    UsageSummary summary_;
    // Views into the summarised events' session ids (alive while summarising).
    std::unordered_set<std::string_view> sessions_;
    std::map<std::string, std::unordered_set<std::string_view>> agentSessions_;
    int64_t turns_ = 0;
};

std::string errnoText(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Buffered writes of many pieces to one descriptor.
class PieceWriter {
public:
    explicit PieceWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
    void put(std::string_view piece) {
        if (failed_) return;
        if (buffer_.size() + piece.size() > kBufferSize) {
            flush();
            if (piece.size() >= kBufferSize) {
                writeAll(piece);
                return;
            }
        }
        buffer_.append(piece);
    }
    bool finish() {
        flush();
        return !failed_;
    }
    int error() const { return error_; }

private:
    static constexpr size_t kBufferSize = 1 << 20;
    void flush() {
        if (!buffer_.empty()) writeAll(buffer_);
        buffer_.clear();
    }
    void writeAll(std::string_view data) {
        while (!failed_ && !data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                failed_ = true;
                error_ = errno;
                return;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    int fd_;
    std::string buffer_;
    bool failed_ = false;
    int error_ = 0;
};


// The file's and the journal's records, written straight into the output:
// the same text as dumping the records' toJson() (same members in the same
// order, the same number forms), without building a JSON value per record.
void putText(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
            out += dumpJson(Json(std::string(text)));  // escapes, and mends broken UTF-8
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

void putNumber(std::string& out, int64_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void putNumber(std::string& out, double value) {
    if (!std::isfinite(value)) value = 0.0;
    char buffer[64];
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void putMember(std::string& out, const char* name) {
    out += ",\"";
    out += name;
    out += "\":";
}

template <class T>
void putOptional(std::string& out, const char* name, const std::optional<T>& value) {
    if (!value) return;
    if constexpr (std::is_same_v<T, double>) {
        if (!std::isfinite(*value)) return;
    }
    putMember(out, name);
    if constexpr (std::is_same_v<T, std::string>) putText(out, *value);
    else putNumber(out, *value);
}

void putEvent(std::string& out, const UsageEvent& e) {
    out += "{\"id\":";
    putText(out, e.id);
    putMember(out, "agentType");
    putText(out, rawValue(e.agentType));
    putMember(out, "sessionId");
    putText(out, e.sessionId);
    putOptional(out, "turnId", e.turnId);
    putOptional(out, "modelId", e.modelId);
    putOptional(out, "inputTokens", e.inputTokens);
    putOptional(out, "outputTokens", e.outputTokens);
    putOptional(out, "cachedTokens", e.cachedTokens);
    putOptional(out, "cacheWriteTokens", e.cacheWriteTokens);
    putOptional(out, "reasoningTokens", e.reasoningTokens);
    putOptional(out, "totalTokens", e.totalTokens);
    putOptional(out, "contextWindow", e.contextWindow);
    putOptional(out, "costEstimateUSD", e.costEstimateUSD);
    putOptional(out, "quotaRemainingPercent", e.quotaRemainingPercent);
    putMember(out, "timestamp");
    putNumber(out, e.timestamp.secondsSince2001());
    putMember(out, "source");
    putText(out, e.source);
    out += '}';
}

void putSession(std::string& out, const SessionUsageRecord& r) {
    out += "{\"id\":";
    putText(out, r.id);
    putMember(out, "agentType");
    putText(out, rawValue(r.agentType));
    putOptional(out, "modelId", r.modelId);
    putMember(out, "startedAt");
    putNumber(out, r.startedAt.secondsSince2001());
    putMember(out, "lastActiveAt");
    putNumber(out, r.lastActiveAt.secondsSince2001());
    putMember(out, "durationSeconds");
    putNumber(out, r.durationSeconds);
    putMember(out, "totalTokens");
    putNumber(out, r.totalTokens);
    putMember(out, "inputTokens");
    putNumber(out, r.inputTokens);
    putMember(out, "outputTokens");
    putNumber(out, r.outputTokens);
    putMember(out, "cachedTokens");
    putNumber(out, r.cachedTokens);
    putMember(out, "cacheWriteTokens");
    putNumber(out, r.cacheWriteTokens);
    putMember(out, "reasoningTokens");
    putNumber(out, r.reasoningTokens);
    putOptional(out, "estimatedCostUSD", r.estimatedCostUSD);
    putOptional(out, "contextWindow", r.contextWindow);
    putOptional(out, "quotaRemainingPercent", r.quotaRemainingPercent);
    out += '}';
}

// The whole file in one anonymous mapping (huge pages where the kernel gives
// them: the file can be tens of MB, and faulting it in page by page is most
// of a load's time), with zeroed room after the end for the parser.
class ReadBuffer {
public:
    ReadBuffer() = default;
    ~ReadBuffer() { release(); }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;

    // Reads to the end of the file (its size is only a hint).
    bool readAll(int fd, size_t sizeHint, size_t padding) {
        if (!reserve(sizeHint + padding + 4096)) return false;
        for (;;) {
            if (capacity_ - length_ < padding + 4096 && !reserve(capacity_ * 2)) return false;
            ssize_t n = ::read(fd, data_ + length_, capacity_ - length_ - padding);
            if (n < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (n == 0) return true;
            length_ += static_cast<size_t>(n);
        }
    }
    const char* data() const { return data_; }
    size_t length() const { return length_; }
    size_t capacity() const { return capacity_; }

private:
    static constexpr size_t kHugePage = 2u << 20;
    bool reserve(size_t wanted) {
        size_t size = (wanted + kHugePage - 1) / kHugePage * kHugePage;
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        ::madvise(p, size, MADV_HUGEPAGE);
        if (data_) std::memcpy(p, data_, length_);
        release();
        data_ = static_cast<char*>(p);
        capacity_ = size;
        return true;
    }
    void release() {
        if (data_) ::munmap(data_, capacity_);
        data_ = nullptr;
    }
    char* data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

} // namespace

namespace detail {

namespace {
constexpr size_t kLargeBlock = 2u << 20;
size_t mappedSize(size_t bytes) { return (bytes + kLargeBlock - 1) / kLargeBlock * kLargeBlock; }
} // namespace

void* allocateLargeBlock(size_t bytes) {
    if (bytes < kLargeBlock) return ::operator new(bytes);
    void* p = ::mmap(nullptr, mappedSize(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, mappedSize(bytes), MADV_HUGEPAGE);
    return p;
}

void freeLargeBlock(void* block, size_t bytes) {
    if (!block) return;
    if (bytes < kLargeBlock) ::operator delete(block);
    else ::munmap(block, mappedSize(bytes));
}

} // namespace detail

UsageStore& UsageStore::shared() {
    // Never destroyed: readers' threads may still record while the process exits.
    static UsageStore* store = new UsageStore(paths::usageStorePath());
    return *store;
}

UsageStore::UsageStore(std::string filePath, std::shared_ptr<Clock> clock, std::chrono::milliseconds saveInterval,
                       uint64_t journalFoldMinimum)
    : filePath_(std::move(filePath)),
      clock_(clock ? std::move(clock) : Clock::system()),
      saveInterval_(saveInterval),
      journalFoldMinimum_(journalFoldMinimum) {
    // A save killed midway leaves a temporary as large as the store.
    if (const size_t removed = removeStaleTemporaries(filePath_))
        qCInfo(log::usageStore(), "Removed %ld stale temporary usage files", static_cast<long>(removed));
    load();
    if (loadOutcome_ == LoadOutcome::migrated) save(true, true);
}

UsageStore::~UsageStore() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (saver_.joinable()) saver_.join();
    save(true, true);
    if (journalFd_ >= 0) ::close(journalFd_);
}

UsageStore::LoadOutcome UsageStore::loadLocked(std::optional<DiskFormat>& format, bool& legacy, std::string& error) {
    lastLoadAttempt_ = std::chrono::steady_clock::now();
    const LoadFault fault = loadFaultForTesting ? loadFaultForTesting() : LoadFault::none;
    struct stat st {};
    OutsideFileError openError = OutsideFileError::none;
    int fd = fault == LoadFault::openError ? (errno = EMFILE, -1) : openRegularFile(filePath_, &st, &openError);
    if (fd < 0) {
        if (openError == OutsideFileError::missing) return LoadOutcome::noFile;
        // Something that is not a file cannot hold the store's content.
        if (openError == OutsideFileError::notRegular) return LoadOutcome::unreadable;
        error = errnoText("Could not open " + filePath_, errno);
        return LoadOutcome::deferred;
    }
    try {
        ReadBuffer bytes;
        bool read = fault != LoadFault::readError && bytes.readAll(fd, static_cast<size_t>(st.st_size), kDecodePadding);
        const int readError = fault == LoadFault::readError ? EIO : errno;
        ::close(fd);
        fd = -1;
        if (!read) {
            error = errnoText("Could not read " + filePath_, readError);
            return LoadOutcome::deferred;
        }
        if (fault == LoadFault::outOfMemory) throw std::bad_alloc();
        fileBytes_ = bytes.length();
        format = decodePadded(bytes.data(), bytes.length(), bytes.capacity(), legacy);
    } catch (const std::bad_alloc&) {
        if (fd >= 0) ::close(fd);
        format.reset();
        error = "Not enough memory to read " + filePath_;
        return LoadOutcome::deferred;
    }
    if (!format) return LoadOutcome::unreadable;
    return legacy ? LoadOutcome::migrated : LoadOutcome::loaded;
}

UsageStore::LoadOutcome UsageStore::replayJournalLocked(std::string& error) {
    const std::string path = journalPath();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return LoadOutcome::loaded;
        error = errnoText("Could not open " + path, errno);
        return LoadOutcome::deferred;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + " is not a file";
        return LoadOutcome::deferred;
    }
    std::vector<UsageEvent> events;
    size_t complete = 0, bad = 0;
    try {
        ReadBuffer bytes;
        const bool read = bytes.readAll(fd, static_cast<size_t>(st.st_size), kDecodePadding);
        const int readError = errno;
        ::close(fd);
        fd = -1;
        if (!read) {
            error = errnoText("Could not read " + path, readError);
            return LoadOutcome::deferred;
        }
        events = decodeJournal(bytes.data(), bytes.length(), bytes.capacity(), complete, bad);
    } catch (const std::bad_alloc&) {
        if (fd >= 0) ::close(fd);
        error = "Not enough memory to read " + path;
        return LoadOutcome::deferred;
    }
    // A torn last line is cut off before the next append.
    journalBytes_ = complete;
    journalTrusted_ = true;
    for (const auto& e : events)
        if (!(e.costEstimateUSD && !std::isfinite(*e.costEstimateUSD))) recordLocked(e, e.deduplicationKey(), false);
    if (bad > 0)
        qCWarning(log::usageStore(), "Skipped %ld unreadable lines of the usage journal %s", static_cast<long>(bad),
                  log::escaped(path).c_str());
    if (!events.empty())
        qCInfo(log::usageStore(), "Replayed %ld usage changes from the journal", static_cast<long>(events.size()));
    return LoadOutcome::loaded;
}

void UsageStore::load() {
    std::lock_guard lock(mutex_);
    std::optional<DiskFormat> format;
    bool legacy = false;
    std::string error;
    loadOutcome_ = loadLocked(format, legacy, error);
    if (loadOutcome_ == LoadOutcome::loaded || loadOutcome_ == LoadOutcome::migrated)
        adoptLocked(std::move(*format), legacy);
    else if (loadOutcome_ == LoadOutcome::unreadable)
        // Set aside before the first fold instead of overwriting it.
        setAsidePending_ = true;
    if (loadOutcome_ != LoadOutcome::deferred && replayJournalLocked(error) == LoadOutcome::deferred) {
        // The file's content is taken, but a fold would lose the journal's.
        loadOutcome_ = LoadOutcome::deferred;
    }
    if (loadOutcome_ == LoadOutcome::deferred) {
        // The file may well be fine: keep it as it is, record in memory (and
        // in the journal) and try again later, never writing over it meanwhile.
        qCWarning(log::usageStore(), "Could not load the usage file yet (%s); keeping it untouched and trying again later",
                  log::escaped(error).c_str());
        if (!stopping_) startSaverLocked();
    }
}

void UsageStore::adoptLocked(DiskFormat format, bool legacy) {
    EventList recordedMeanwhile = std::move(events_);
    events_ = std::move(format.events);
    sessions_ = std::move(format.sessions);
    keyIndex_.clear();
    keyOrder_.clear();
    for (auto& key : format.seenKeys)
        if (!keyIndex_.count(key)) addKeyLocked(std::move(key), kNoEvent);
    indexed_ = events_.empty();
    if (legacy) {
        loadOutcome_ = LoadOutcome::migrated;
        foldWanted_ = true;
        dirty_ = true;
        qCInfo(log::usageStore(), "Migrated %ld usage events from legacy schema to schema v1",
               static_cast<long>(events_.size()));
    } else {
        loadOutcome_ = LoadOutcome::loaded;
        qCInfo(log::usageStore(), "Loaded %ld usage events across %ld sessions from disk (schema v%ld)",
               static_cast<long>(events_.size()), static_cast<long>(sessions_.size()),
               static_cast<long>(format.schemaVersion));
    }
    // Already journaled (or waiting to be): recorded again without a new line.
    for (const auto& e : recordedMeanwhile) recordLocked(e, e.deduplicationKey(), false);
}

bool UsageStore::retryDeferredLoad(bool forced) {
    std::lock_guard lock(mutex_);
    if (loadOutcome_ != LoadOutcome::deferred) return true;
    if (!forced && std::chrono::steady_clock::now() < lastLoadAttempt_ + kLoadRetryInterval) return false;
    std::optional<DiskFormat> format;
    bool legacy = false;
    std::string error;
    LoadOutcome outcome = loadLocked(format, legacy, error);
    if (outcome == LoadOutcome::deferred) return false;  // said once already
    if (outcome == LoadOutcome::loaded || outcome == LoadOutcome::migrated) {
        adoptLocked(std::move(*format), legacy);
    } else {
        loadOutcome_ = outcome;
        if (outcome == LoadOutcome::unreadable) setAsidePending_ = true;
    }
    const LoadOutcome settled = loadOutcome_;
    if (replayJournalLocked(error) == LoadOutcome::deferred) {
        loadOutcome_ = LoadOutcome::deferred;
        return false;
    }
    loadOutcome_ = settled;
    return true;
}

bool UsageStore::record(const UsageEvent& event) {
    if (event.costEstimateUSD && !std::isfinite(*event.costEstimateUSD)) {
        // It could not be written to the file, and it would poison every sum.
        qCCritical(log::usageStore(), "Refused usage event %s: its cost is not a finite number", log::escaped(event.id).c_str());
        return false;
    }
    std::string key = event.deduplicationKey();
    std::lock_guard lock(mutex_);
    return recordLocked(event, std::move(key));
}

void UsageStore::addKeyLocked(std::string key, size_t position) {
    keyOrder_.push_back(std::move(key));
    keyIndex_.emplace(keyOrder_.back(), position);
}

void UsageStore::indexLoadedEventsLocked() {
    for (size_t i = 0; i < events_.size(); ++i) {
        std::string key = events_[i].deduplicationKey();
        auto it = keyIndex_.find(key);
        if (it == keyIndex_.end()) addKeyLocked(std::move(key), i);
        else if (it->second == kNoEvent) it->second = i;
    }
    indexed_ = true;
}

bool UsageStore::recordLocked(const UsageEvent& event, std::string key, bool journal) {
    if (!applyLocked(event, std::move(key))) return false;
    // Every change is journaled as the event that made it: replaying the
    // journal through applyLocked() repeats the same changes in the same order
    // (and a change the file already holds changes nothing).
    if (journal) {
        putEvent(unjournaled_, event);
        unjournaled_ += '\n';
        if (!dirty_) {
            dirty_ = true;
            if (!saver_.joinable() && !stopping_) startSaverLocked();
            wake_.notify_one();
        }
    }
    return true;
}

bool UsageStore::applyLocked(const UsageEvent& event, std::string key) {
    if (!indexed_) indexLoadedEventsLocked();
    auto known = keyIndex_.find(key);
    if (known == keyIndex_.end() && event.hasGlobalTurnId()) {
        // A message recorded before its request id was read ("<id>" against "<id>:<request>").
        if (const size_t colon = event.turnId->find(':'); colon != std::string::npos) {
            std::string older(rawValue(event.agentType));
            older += '_';
            older.append(*event.turnId, 0, colon);
            known = keyIndex_.find(older);
        }
    }
    if (known == keyIndex_.end()) {
        addKeyLocked(std::move(key), events_.size());
        events_.push_back(event);
        auto it = sessions_.find(event.sessionId);
        if (it == sessions_.end())
            it = sessions_.emplace(event.sessionId, SessionUsageRecord::startedBy(event)).first;
        it->second.fold(event);
    } else {
        // Only the agents' own logs repeat a message with other counts (a
        // streamed message's lines); any other known key is a repeat.
        if (known->second == kNoEvent || !event.hasGlobalTurnId()) return false;
        UsageEvent& recorded = events_[known->second];
        if (recorded.sameUsage(event)) return false;
        // A later line of the same message: its usage replaces the recorded one.
        const UsageEvent previous = recorded;
        recorded.modelId = event.modelId;
        recorded.inputTokens = event.inputTokens;
        recorded.outputTokens = event.outputTokens;
        recorded.cachedTokens = event.cachedTokens;
        recorded.cacheWriteTokens = event.cacheWriteTokens;
        recorded.reasoningTokens = event.reasoningTokens;
        recorded.totalTokens = event.totalTokens;
        recorded.contextWindow = event.contextWindow;
        recorded.costEstimateUSD = event.costEstimateUSD;
        recorded.quotaRemainingPercent = event.quotaRemainingPercent;
        recorded.timestamp = event.timestamp;
        auto it = sessions_.find(recorded.sessionId);
        if (it == sessions_.end()) {
            it = sessions_.emplace(recorded.sessionId, SessionUsageRecord::startedBy(recorded)).first;
            it->second.fold(recorded);
        } else {
            it->second.refold(previous, recorded);
        }
    }
    return true;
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
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait(lock, [this] { return stopping_ || dirty_ || loadOutcome_ == LoadOutcome::deferred; });
        if (stopping_) break;
        // At most one save per interval (records meanwhile join it), and after
        // a failure not before a pause; a deferred load is tried now and then.
        auto due = lastSaveStart_ + (lastSaveFailed_ ? std::chrono::milliseconds(kRetryAfterFailure) : saveInterval_);
        if (!dirty_) due = lastLoadAttempt_ + kLoadRetryInterval;
        wake_.wait_until(lock, due, [this] { return stopping_; });
        if (stopping_) break;
        if (std::chrono::steady_clock::now() < due) continue;
        lock.unlock();
        save(false, false);
        lock.lock();
    }
}

void UsageStore::flush() { save(true, true); }

UsageStore::LoadOutcome UsageStore::loadOutcome() const {
    std::lock_guard lock(mutex_);
    return loadOutcome_;
}

bool UsageStore::hasUnsavedChanges() const {
    std::lock_guard lock(mutex_);
    return dirty_ || saving_ || lastSaveFailed_;
}

bool UsageStore::save(bool fold, bool explicitly) {
    std::lock_guard saveLock(saveMutex_);
    // A file that could not be loaded yet is never written over; changes
    // still go to the journal, which a later load reads back.
    const bool loaded = retryDeferredLoad(explicitly);
    std::string batch;
    bool foldNow = false;
    {
        std::lock_guard lock(mutex_);
        if (!loaded && !dirty_ && !lastSaveFailed_) return false;
        foldNow = loaded && (fold || foldWanted_ || setAsidePending_ ||
                             journalBytes_ > std::max<uint64_t>(journalFoldMinimum_, fileBytes_));
        // A fold is needed only when the file does not hold everything.
        if (foldNow && !foldWanted_ && !setAsidePending_ && unjournaled_.empty() && journalBytes_ == 0 &&
            !lastSaveFailed_)
            return true;
        if (!foldNow && unjournaled_.empty() && !lastSaveFailed_) return true;
        lastSaveStart_ = std::chrono::steady_clock::now();
        saving_ = true;
        if (!foldNow) {
            batch.swap(unjournaled_);
            dirty_ = false;
        }
    }

    std::string error;
    bool setAsideDone = false;
    bool ok;
    if (!QuorvelWritePolicy::mayWrite(filePath_)) {
        // Only where the write policy allows (the journal lives beside the file).
        error = QuorvelWriteSecurityError::writeDisallowed(filePath_, QuorvelWritePolicy::kOutsideReason)
                    .errorDescription();
        ok = false;
    } else {
        ok = foldNow ? foldIntoFile(error, setAsideDone) : appendToJournal(batch, error);
    }
    bool logIt = true;
    bool recovered = false;
    {
        std::lock_guard lock(mutex_);
        if (!ok && !batch.empty()) {
            // Kept in memory, in order, for the next try.
            batch += unjournaled_;
            unjournaled_.swap(batch);
            dirty_ = true;
        }
        if (setAsideDone) setAsidePending_ = false;
        // A failure that repeats in the background is logged when it starts
        // and then at most once a minute; an explicit save always says it.
        const auto now = std::chrono::steady_clock::now();
        if (!ok && !explicitly && lastSaveFailed_ && now < lastFailureLog_ + std::chrono::minutes(1)) logIt = false;
        if (!ok && logIt) lastFailureLog_ = now;
        recovered = ok && lastSaveFailed_;
        lastSaveFailed_ = !ok;
        saving_ = false;
    }
    if (!ok && logIt) qCCritical(log::usageStore(), "Failed to save usage store: %s", log::escaped(error).c_str());
    if (recovered) qCInfo(log::usageStore(), "Usage store saved again after a failed save");
    return ok;
}

bool UsageStore::appendToJournal(const std::string& lines, std::string& error) {
    const std::string path = journalPath();
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target(filePath_);
    if (journalFd_ >= 0) {
        // Folded and removed by someone else (another store on the same file)?
        struct stat open {}, named {};
        if (::fstat(journalFd_, &open) != 0 || ::stat(path.c_str(), &named) != 0 || open.st_dev != named.st_dev ||
            open.st_ino != named.st_ino) {
            ::close(journalFd_);
            journalFd_ = -1;
            journalBytes_ = 0;
            journalTrusted_ = false;
        }
    }
    if (journalFd_ < 0) {
        if (target.has_parent_path()) {
            fs::create_directories(target.parent_path(), ec);
            if (ec) {
                error = "Could not create " + target.parent_path().string() + ": " + ec.message();
                return false;
            }
        }
        journalFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (journalFd_ < 0) {
            error = errnoText("Could not open " + path, errno);
            return false;
        }
        struct stat st {};
        if (::fstat(journalFd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(journalFd_);
            journalFd_ = -1;
            error = path + " is not a file";
            return false;
        }
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (journalTrusted_) {
            // As the load read it: a torn last line from a crash is cut off.
            if (size > journalBytes_) (void)::ftruncate(journalFd_, static_cast<off_t>(journalBytes_));
        } else {
            // Not read by this store: append after whatever is there, on a line of its own.
            journalBytes_ = size;
            char last = '\n';
            if (size > 0 && ::pread(journalFd_, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n' &&
                ::pwrite(journalFd_, "\n", 1, static_cast<off_t>(size)) == 1)
                ++journalBytes_;
        }
        journalTrusted_ = true;
    }
    // Written at the end of the complete lines: a torn line left by a crash or
    // by a failed write (a full disk) is cut off first.
    size_t done = 0;
    int writeError = 0;
    while (done < lines.size()) {
        ssize_t n = ::pwrite(journalFd_, lines.data() + done, lines.size() - done,
                             static_cast<off_t>(journalBytes_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            writeError = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!writeError && ::fdatasync(journalFd_) != 0) writeError = errno;
    if (!writeError) {
        journalBytes_ += lines.size();
        return true;
    }
    (void)::ftruncate(journalFd_, static_cast<off_t>(journalBytes_));
    // Opened again at the next try (the file may have been replaced meanwhile).
    ::close(journalFd_);
    journalFd_ = -1;
    error = errnoText("Could not write " + path, writeError);
    return false;
}

void UsageStore::removeJournal() {
    if (journalFd_ >= 0) ::close(journalFd_);
    journalFd_ = -1;
    journalBytes_ = 0;
    ::unlink(journalPath().c_str());
}

bool UsageStore::foldIntoFile(std::string& error, bool& setAsideDone) {
    namespace fs = std::filesystem;
    const fs::path target(filePath_);
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            error = "Could not create " + target.parent_path().string() + ": " + ec.message();
            return false;
        }
    }
    std::string temp;
    int fd = createTemporaryBeside(filePath_, &temp);
    if (fd < 0) {
        error = errnoText("Could not create a temporary file beside " + filePath_, errno);
        return false;
    }
    // Encoded while the lock is held, so that the file is one consistent
    // state; what is recorded from here on waits for the journal.
    bool setAside = false;
    size_t folded = 0;  // bytes of unjournaled lines whose changes this file holds
    uint64_t resetsAtFold = 0;
    uint64_t written = 0;
    bool ok;
    int writeError = 0;
    {
        std::lock_guard lock(mutex_);
        setAside = setAsidePending_;
        PieceWriter out(fd);
        out.put("{\"schemaVersion\":1,\"events\":[");
        std::string chunk;
        bool first = true;
        for (const auto& e : events_) {
            if (!first) chunk += ',';
            first = false;
            putEvent(chunk, e);
            if (chunk.size() >= (1u << 16)) {
                out.put(chunk);
                written += chunk.size();
                chunk.clear();
            }
        }
        chunk += "],\"sessions\":{";
        first = true;
        for (const auto& [key, record] : sessions_) {
            if (!first) chunk += ',';
            first = false;
            putText(chunk, key);
            chunk += ':';
            putSession(chunk, record);
            if (chunk.size() >= (1u << 16)) {
                out.put(chunk);
                written += chunk.size();
                chunk.clear();
            }
        }
        chunk += "},\"seenKeys\":[";
        first = true;
        for (const auto& key : keyOrder_) {
            if (!first) chunk += ',';
            first = false;
            putText(chunk, key);
            if (chunk.size() >= (1u << 16)) {
                out.put(chunk);
                written += chunk.size();
                chunk.clear();
            }
        }
        chunk += "]}";
        out.put(chunk);
        written += chunk.size();
        ok = out.finish();
        writeError = out.error();
        folded = unjournaled_.size();
        resetsAtFold = resets_;
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        writeError = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        writeError = errno;
    }
    if (ok && setAside) {
        // The file we could not read is kept beside the new one.
        const std::string stamp = formatInt(clampToInt64(std::floor(clock_->now().secondsSince1970())));
        std::string aside = filePath_ + ".unreadable-" + stamp;
        for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n)
            aside = filePath_ + ".unreadable-" + stamp + "-" + std::to_string(n);
        if (::rename(filePath_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
            error = errnoText("Could not set aside the unreadable " + filePath_, errno);
            ::unlink(temp.c_str());
            return false;
        }
        setAsideDone = true;
        qCInfo(log::usageStore(), "Set aside the unreadable usage file as %s", log::escaped(aside).c_str());
    }
    if (ok && ::rename(temp.c_str(), filePath_.c_str()) != 0) {
        ok = false;
        writeError = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        error = errnoText("Could not write " + filePath_, writeError);
        return false;
    }
    if (target.has_parent_path()) {
        int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }
    fileBytes_ = written;
    // The journal's changes are all in the file now; later ones wait in memory.
    removeJournal();
    std::lock_guard lock(mutex_);
    if (resets_ != resetsAtFold) return true;  // the reset's own fold follows
    unjournaled_.erase(0, folded);
    foldWanted_ = false;
    dirty_ = !unjournaled_.empty();
    return true;
}

void UsageStore::resetStore() {
    {
        std::lock_guard lock(mutex_);
        events_.clear();
        sessions_.clear();
        keyIndex_.clear();
        keyOrder_.clear();
        indexed_ = true;
        unjournaled_.clear();
        ++resets_;
        foldWanted_ = true;
        dirty_ = true;
        // Forgetting the history includes that of a file not loaded yet.
        if (loadOutcome_ == LoadOutcome::deferred) loadOutcome_ = LoadOutcome::noFile;
    }
    save(true, true);
    qCInfo(log::usageStore(), "UsageStore reset completed.");
}

Date UsageStore::startOfDay(Date now) const {
    ::tzset();
    double s = now.secondsSince1970();
    if (!std::isfinite(s)) s = 0;
    time_t t = static_cast<time_t>(std::floor(std::clamp(s, -1e15, 1e15)));
    struct tm tm {};
    if (!::localtime_r(&t, &tm)) return now;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return Date::fromSecondsSince1970(static_cast<double>(::mktime(&tm)));
}

Date UsageStore::startOfNextDay(Date now) const {
    ::tzset();
    double s = now.secondsSince1970();
    if (!std::isfinite(s)) s = 0;
    time_t t = static_cast<time_t>(std::floor(std::clamp(s, -1e15, 1e15)));
    struct tm tm {};
    if (!::localtime_r(&t, &tm)) return now;
    tm.tm_mday += 1;
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return Date::fromSecondsSince1970(static_cast<double>(::mktime(&tm)));
}

template <class Keep>
UsageSummary UsageStore::summarizeLocked(Keep keep) const {
    SummaryBuilder builder;
    for (const auto& e : events_)
        if (keep(e)) builder.add(e);
    return builder.finish();
}

UsageSummary UsageStore::buildSummary(const std::vector<UsageEvent>& events) {
    SummaryBuilder builder;
    for (const auto& e : events) builder.add(e);
    return builder.finish();
}

UsageSummary UsageStore::todaySummary() const {
    std::lock_guard lock(mutex_);
    const Date start = startOfDay(clock_->now());
    return summarizeLocked([start](const UsageEvent& e) { return e.timestamp >= start; });
}

UsageSummary UsageStore::summary(Date from, Date to) const {
    std::lock_guard lock(mutex_);
    return summarizeLocked([from, to](const UsageEvent& e) { return e.timestamp >= from && e.timestamp <= to; });
}

std::vector<UsageEvent> UsageStore::allEvents() const {
    std::lock_guard lock(mutex_);
    return std::vector<UsageEvent>(events_.begin(), events_.end());
}

size_t UsageStore::eventCount() const {
    std::lock_guard lock(mutex_);
    return events_.size();
}

std::vector<SessionUsageRecord> UsageStore::sortedSessionsLocked() const {
    std::vector<SessionUsageRecord> all;
    all.reserve(sessions_.size());
    for (const auto& [key, record] : sessions_) all.push_back(record);
    std::stable_sort(all.begin(), all.end(), [](const SessionUsageRecord& a, const SessionUsageRecord& b) {
        return a.lastActiveAt > b.lastActiveAt;
    });
    return all;
}

std::vector<SessionUsageRecord> UsageStore::recentSessions(size_t limit) const {
    std::lock_guard lock(mutex_);
    std::vector<const SessionUsageRecord*> all;
    all.reserve(sessions_.size());
    for (const auto& [key, record] : sessions_) all.push_back(&record);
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
    std::lock_guard lock(mutex_);
    try {
        const Date now = clock_->now();
        const Date start = startOfDay(now);
        const Date next = startOfNextDay(now);
        UsageSummary today =
            summarizeLocked([start, next](const UsageEvent& e) { return e.timestamp >= start && e.timestamp < next; });
        Json sessions = Json::array();
        for (const auto& record : sortedSessionsLocked()) sessions.push_back(record.toJson(DateEncoding::iso8601));
        Json payload = Json::object();
        payload["exportedAt"] = json::encodeDate(now, DateEncoding::iso8601);
        payload["schemaVersion"] = kSchemaVersion;
        payload["todaySummary"] = today.toJson();
        payload["sessions"] = std::move(sessions);
        payload["eventCount"] = static_cast<int64_t>(events_.size());
        // Member names sorted in every object (nlohmann::json keeps a sorted map).
        nlohmann::json sorted = nlohmann::json::parse(dumpJson(payload));
        return sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "{}";
    }
}

} // namespace quorvel
