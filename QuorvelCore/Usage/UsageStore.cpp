#include "Usage/UsageStore.h"

#include <algorithm>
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
#include "Foundation/Paths.h"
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

std::string encodedKey(const std::string& text) { return dumpJson(Json(text)); }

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

// Encoded pieces of the file, kept between saves so that a save encodes only
// what changed since the one before (events and keys only ever grow until a
// reset or a load replaces them, which bumps the generation).
struct UsageStore::SaveCache {
    uint64_t generation = UINT64_MAX;
    size_t eventsEncoded = 0;
    std::vector<std::string> eventChunks;
    size_t keysEncoded = 0;
    std::vector<std::string> keyChunks;
    std::map<std::string, std::string> sessionTexts;  // map key -> "\"key\":{...}"
};

struct UsageStore::Snapshot {
    uint64_t generation = 0;
    bool rebuild = false;
    bool setAside = false;
    EventList newEvents;
    std::vector<std::pair<std::string, SessionUsageRecord>> changedSessions;
    std::vector<std::string> newKeys;
};

UsageStore& UsageStore::shared() {
    // Never destroyed: readers' threads may still record while the process exits.
    static UsageStore* store = new UsageStore(paths::usageStorePath());
    return *store;
}

UsageStore::UsageStore(std::string filePath, std::shared_ptr<Clock> clock, std::chrono::milliseconds saveInterval)
    : filePath_(std::move(filePath)),
      clock_(clock ? std::move(clock) : Clock::system()),
      saveInterval_(saveInterval),
      cache_(std::make_unique<SaveCache>()) {
    load();
    if (loadOutcome_ == LoadOutcome::migrated) save();
}

UsageStore::~UsageStore() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (saver_.joinable()) saver_.join();
    save();
}

UsageStore::LoadOutcome UsageStore::loadLocked(std::optional<DiskFormat>& format, bool& legacy, std::string& error) {
    lastLoadAttempt_ = std::chrono::steady_clock::now();
    const LoadFault fault = loadFaultForTesting ? loadFaultForTesting() : LoadFault::none;
    struct stat st {};
    if (::stat(filePath_.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return LoadOutcome::noFile;
        error = errnoText("Could not look at " + filePath_, errno);
        return LoadOutcome::deferred;
    }
    // Something that is not a file cannot hold the store's content.
    if (!S_ISREG(st.st_mode)) return LoadOutcome::unreadable;
    int fd = fault == LoadFault::openError ? (errno = EMFILE, -1) : ::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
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

void UsageStore::load() {
    std::lock_guard lock(mutex_);
    std::optional<DiskFormat> format;
    bool legacy = false;
    std::string error;
    loadOutcome_ = loadLocked(format, legacy, error);
    switch (loadOutcome_) {
    case LoadOutcome::noFile:
        return;
    case LoadOutcome::unreadable:
        // Set aside before the first save instead of overwriting it.
        setAsidePending_ = true;
        return;
    case LoadOutcome::deferred:
        // The file may well be fine: keep it as it is, record in memory and
        // try again later (the saver does), never writing over it meanwhile.
        qCWarning(log::usageStore(), "Could not load the usage file yet (%s); keeping it untouched and trying again later",
                  error.c_str());
        if (!stopping_) startSaverLocked();
        return;
    case LoadOutcome::loaded:
    case LoadOutcome::migrated:
        adoptLocked(std::move(*format), legacy);
        return;
    }
}

void UsageStore::adoptLocked(DiskFormat format, bool legacy) {
    EventList recordedMeanwhile = std::move(events_);
    events_ = std::move(format.events);
    sessions_ = std::move(format.sessions);
    seenKeys_.clear();
    keyOrder_.clear();
    changedSessions_.clear();
    for (auto& key : format.seenKeys) {
        if (seenKeys_.count(key)) continue;
        keyOrder_.push_back(std::move(key));
        seenKeys_.insert(keyOrder_.back());
    }
    ++generation_;
    if (legacy) {
        loadOutcome_ = LoadOutcome::migrated;
        dirty_ = true;
        qCInfo(log::usageStore(), "Migrated %ld usage events from legacy schema to schema v1",
               static_cast<long>(events_.size()));
    } else {
        loadOutcome_ = LoadOutcome::loaded;
        qCInfo(log::usageStore(), "Loaded %ld usage events across %ld sessions from disk (schema v%ld)",
               static_cast<long>(events_.size()), static_cast<long>(sessions_.size()),
               static_cast<long>(format.schemaVersion));
    }
    for (const auto& e : recordedMeanwhile) recordLocked(e, e.deduplicationKey());
}

bool UsageStore::retryDeferredLoad() {
    std::lock_guard lock(mutex_);
    if (loadOutcome_ != LoadOutcome::deferred) return true;
    std::optional<DiskFormat> format;
    bool legacy = false;
    std::string error;
    const LoadOutcome outcome = loadLocked(format, legacy, error);
    switch (outcome) {
    case LoadOutcome::deferred:
        return false;  // said once already
    case LoadOutcome::noFile:
        loadOutcome_ = LoadOutcome::noFile;
        return true;
    case LoadOutcome::unreadable:
        loadOutcome_ = LoadOutcome::unreadable;
        setAsidePending_ = true;
        return true;
    case LoadOutcome::loaded:
    case LoadOutcome::migrated:
        adoptLocked(std::move(*format), legacy);
        return true;
    }
    return false;
}

bool UsageStore::record(const UsageEvent& event) {
    if (event.costEstimateUSD && !std::isfinite(*event.costEstimateUSD)) {
        // It could not be written to the file, and it would poison every sum.
        qCCritical(log::usageStore(), "Refused usage event %s: its cost is not a finite number", event.id.c_str());
        return false;
    }
    std::string key = event.deduplicationKey();
    std::lock_guard lock(mutex_);
    return recordLocked(event, std::move(key));
}

bool UsageStore::recordLocked(const UsageEvent& event, std::string key) {
    if (seenKeys_.count(key)) return false;
    keyOrder_.push_back(std::move(key));
    seenKeys_.insert(keyOrder_.back());
    events_.push_back(event);
    auto it = sessions_.find(event.sessionId);
    if (it == sessions_.end()) it = sessions_.emplace(event.sessionId, SessionUsageRecord::startedBy(event)).first;
    it->second.fold(event);
    changedSessions_.insert(event.sessionId);
    if (!dirty_) {
        dirty_ = true;
        if (!saver_.joinable() && !stopping_) startSaverLocked();
        wake_.notify_one();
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
        if (loadOutcome_ == LoadOutcome::deferred) {
            // Nothing is saved until the file loads; try it again now and then.
            wake_.wait_until(lock, lastLoadAttempt_ + kLoadRetryInterval, [this] { return stopping_; });
            if (stopping_) break;
            if (std::chrono::steady_clock::now() < lastLoadAttempt_ + kLoadRetryInterval) continue;
            lock.unlock();
            retryDeferredLoad();
            lock.lock();
            continue;
        }
        wake_.wait(lock, [this] { return stopping_ || dirty_ || loadOutcome_ == LoadOutcome::deferred; });
        if (stopping_ || loadOutcome_ == LoadOutcome::deferred) continue;
        // At most one save per interval; records meanwhile join this save.
        wake_.wait_until(lock, lastSaveStart_ + saveInterval_, [this] { return stopping_; });
        if (stopping_) break;
        lock.unlock();
        save();
        lock.lock();
    }
}

void UsageStore::flush() { save(); }

UsageStore::LoadOutcome UsageStore::loadOutcome() const {
    std::lock_guard lock(mutex_);
    return loadOutcome_;
}

bool UsageStore::hasUnsavedChanges() const {
    std::lock_guard lock(mutex_);
    return dirty_ || saving_ || lastSaveFailed_ || (loadOutcome_ == LoadOutcome::deferred && !events_.empty());
}

bool UsageStore::save() {
    std::lock_guard saveLock(saveMutex_);
    // A file that could not be loaded yet is never written over.
    if (!retryDeferredLoad()) return false;
    Snapshot snap;
    {
        std::lock_guard lock(mutex_);
        if (!dirty_ && !lastSaveFailed_) return true;
        dirty_ = false;
        saving_ = true;
        lastSaveStart_ = std::chrono::steady_clock::now();
        snap.generation = generation_;
        snap.rebuild = cache_->generation != generation_;
        snap.setAside = setAsidePending_;
        const size_t firstEvent = snap.rebuild ? 0 : cache_->eventsEncoded;
        if (firstEvent < events_.size())
            snap.newEvents.assign(events_.begin() + static_cast<std::ptrdiff_t>(firstEvent), events_.end());
        const size_t firstKey = snap.rebuild ? 0 : cache_->keysEncoded;
        if (firstKey < keyOrder_.size())
            snap.newKeys.assign(keyOrder_.begin() + static_cast<std::ptrdiff_t>(firstKey), keyOrder_.end());
        if (snap.rebuild) {
            snap.changedSessions.assign(sessions_.begin(), sessions_.end());
        } else {
            snap.changedSessions.reserve(changedSessions_.size());
            for (const auto& id : changedSessions_)
                if (auto it = sessions_.find(id); it != sessions_.end()) snap.changedSessions.emplace_back(*it);
        }
        changedSessions_.clear();
    }

    std::string error;
    bool setAsideDone = false;
    bool ok = writeSnapshot(snap, error, setAsideDone);
    {
        std::lock_guard lock(mutex_);
        lastSaveFailed_ = !ok;
        saving_ = false;
        if (setAsideDone) setAsidePending_ = false;
    }
    if (!ok) qCCritical(log::usageStore(), "Failed to save usage store: %s", error.c_str());
    return ok;
}

bool UsageStore::writeSnapshot(Snapshot& snap, std::string& error, bool& setAsideDone) {
    // Bring the encoded pieces up to date (outside the data lock).
    SaveCache& cache = *cache_;
    if (snap.rebuild) {
        cache = SaveCache();
        cache.generation = snap.generation;
    }
    if (!snap.newEvents.empty()) {
        // Serialised straight into one chunk sized for typical events.
        std::string chunk;
        chunk.reserve(snap.newEvents.size() * 512);
        nlohmann::detail::serializer<Json> serializer(nlohmann::detail::output_adapter<char>(chunk), ' ',
                                                      nlohmann::detail::error_handler_t::replace);
        for (const auto& e : snap.newEvents) {
            if (!chunk.empty()) chunk += ',';
            serializer.dump(e.toJson(DateEncoding::secondsSince2001), false, false, 0);
        }
        cache.eventChunks.push_back(std::move(chunk));
        cache.eventsEncoded += snap.newEvents.size();
    }
    if (!snap.newKeys.empty()) {
        std::string chunk;
        for (const auto& k : snap.newKeys) {
            if (!chunk.empty()) chunk += ',';
            chunk += encodedKey(k);
        }
        cache.keyChunks.push_back(std::move(chunk));
        cache.keysEncoded += snap.newKeys.size();
    }
    for (const auto& [key, record] : snap.changedSessions)
        cache.sessionTexts[key] = encodedKey(key) + ":" + dumpJson(record.toJson(DateEncoding::secondsSince2001));

    // Only where the write policy allows.
    if (!QuorvelWritePolicy::mayWrite(filePath_)) {
        error = QuorvelWriteSecurityError::writeDisallowed(filePath_, QuorvelWritePolicy::kOutsideReason)
                    .errorDescription();
        return false;
    }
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
    if (snap.setAside) {
        // The file we could not read is kept beside the new one.
        const std::string stamp = formatInt(clampToInt64(std::floor(clock_->now().secondsSince1970())));
        std::string aside = filePath_ + ".unreadable-" + stamp;
        for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n)
            aside = filePath_ + ".unreadable-" + stamp + "-" + std::to_string(n);
        if (::rename(filePath_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
            error = errnoText("Could not set aside the unreadable " + filePath_, errno);
            return false;
        }
        setAsideDone = true;
        qCInfo(log::usageStore(), "Set aside the unreadable usage file as %s", aside.c_str());
    }

    std::string temp = filePath_ + ".tmp-XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errnoText("Could not create a temporary file beside " + filePath_, errno);
        return false;
    }
    PieceWriter out(fd);
    out.put("{\"schemaVersion\":1,\"events\":[");
    bool first = true;
    for (const auto& chunk : cache.eventChunks) {
        if (!first) out.put(",");
        out.put(chunk);
        first = false;
    }
    out.put("],\"sessions\":{");
    first = true;
    for (const auto& [key, text] : cache.sessionTexts) {
        if (!first) out.put(",");
        out.put(text);
        first = false;
    }
    out.put("},\"seenKeys\":[");
    first = true;
    for (const auto& chunk : cache.keyChunks) {
        if (!first) out.put(",");
        out.put(chunk);
        first = false;
    }
    out.put("]}");
    bool ok = out.finish();
    int writeError = out.error();
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        writeError = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        writeError = errno;
    }
    if (ok && ::rename(temp.c_str(), filePath_.c_str()) != 0) {
        ok = false;
        writeError = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        error = errnoText("Could not write " + filePath_, writeError);
    }
    return ok;
}

void UsageStore::resetStore() {
    {
        std::lock_guard lock(mutex_);
        events_.clear();
        sessions_.clear();
        seenKeys_.clear();
        keyOrder_.clear();
        changedSessions_.clear();
        ++generation_;
        dirty_ = true;
        // Forgetting the history includes that of a file not loaded yet.
        if (loadOutcome_ == LoadOutcome::deferred) loadOutcome_ = LoadOutcome::noFile;
    }
    save();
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
