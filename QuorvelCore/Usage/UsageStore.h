#pragma once
// The process-wide, de-duplicating store of usage events and its file
// (<data>/usage_store.json). Records arrive from the usage readers' threads and
// the hook path; the file is rewritten atomically, at most once per save
// interval, by a background saver (a crash loses at most that interval).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Foundation/Clock.h"
#include "Foundation/Date.h"
#include "Usage/UsageRecords.h"

namespace quorvel {

namespace detail {
void* allocateLargeBlock(size_t bytes);
void freeLargeBlock(void* block, size_t bytes);

// Blocks of 2 MB and more get mappings of their own, which may use huge pages:
// 10^5 events fill tens of MB, and faulting them in 4 KB at a time is much of
// a load's time. Smaller blocks come from operator new.
template <class T>
struct LargeBlockAllocator {
    using value_type = T;
    LargeBlockAllocator() = default;
    template <class U>
    LargeBlockAllocator(const LargeBlockAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocateLargeBlock(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) { freeLargeBlock(p, n * sizeof(T)); }
    friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator&) { return true; }
};
} // namespace detail

class UsageStore {
public:
    static constexpr std::chrono::milliseconds kSaveInterval{250};
    static constexpr int64_t kSchemaVersion = 1;

    using EventList = std::vector<UsageEvent, detail::LargeBlockAllocator<UsageEvent>>;

    // The usage file's current layout.
    struct DiskFormat {
        int64_t schemaVersion = kSchemaVersion;
        EventList events;
        std::unordered_map<std::string, SessionUsageRecord> sessions;
        std::vector<std::string> seenKeys;
    };
    // What a load found in the file. `deferred`: the file is there but could
    // not be read now (out of memory, an open or read error); it is kept as it
    // is, never saved over, and the load is tried again later.
    enum class LoadOutcome { noFile, loaded, migrated, unreadable, deferred };
    // Test seam: consulted before each load reads the file.
    enum class LoadFault { none, openError, readError, outOfMemory };
    static inline std::function<LoadFault()> loadFaultForTesting;
    // How often a deferred load is tried again when nothing else asks.
    static constexpr std::chrono::seconds kLoadRetryInterval{30};

    // The shared store on <data>/usage_store.json, created and loaded on first use.
    static UsageStore& shared();

    // Loads `filePath` now; a legacy file is migrated and saved at once.
    explicit UsageStore(std::string filePath, std::shared_ptr<Clock> clock = Clock::system(),
                        std::chrono::milliseconds saveInterval = kSaveInterval);
    // Stops the saver and saves what is not saved yet.
    ~UsageStore();
    UsageStore(const UsageStore&) = delete;
    UsageStore& operator=(const UsageStore&) = delete;

    // True when the event was new (kept, folded into its session, saved soon);
    // false for a known de-duplication key or a cost that is not finite.
    bool record(const UsageEvent& event);
    // Events from local midnight on (later-dated events included).
    UsageSummary todaySummary() const;
    // The `limit` most recently active sessions, most recent first.
    std::vector<SessionUsageRecord> recentSessions(size_t limit) const;
    // Events with from <= timestamp <= to.
    UsageSummary summary(Date from, Date to) const;
    std::vector<UsageEvent> allEvents() const;
    // Forgets everything and saves the empty store at once.
    void resetStore();
    // Pretty JSON with sorted keys and ISO-8601 dates: no events, no paths, no
    // prompts; "{}" if it cannot be encoded.
    std::string exportPrivacySafeJSON() const;
    const std::string& storeFileURL() const { return filePath_; }

    // Saves now when something is not saved yet (a record since the last save,
    // or a failed last save). Called on shut-down.
    void flush();
    bool hasUnsavedChanges() const;
    LoadOutcome loadOutcome() const;

    // Totals over events in the given order.
    static UsageSummary buildSummary(const std::vector<UsageEvent>& events);

    // Decodes the file's bytes: the current layout, else the legacy one (no
    // usable schemaVersion), else nullopt. `legacy` tells which. Throws only
    // std::bad_alloc, when memory runs out (which says nothing about the bytes).
    static std::optional<DiskFormat> decode(std::string_view bytes, bool& legacy);
    // The same over a buffer with at least `capacity` readable bytes, which
    // must exceed `length` by the JSON parser's padding (64 bytes).
    static std::optional<DiskFormat> decodePadded(const char* data, size_t length, size_t capacity, bool& legacy);
    static constexpr size_t kDecodePadding = 64;

private:
    struct SaveCache;
    struct Snapshot;

    void load();
    // One attempt at reading and decoding the file, under the lock.
    LoadOutcome loadLocked(std::optional<DiskFormat>& format, bool& legacy, std::string& error);
    // Takes a decoded file as the store's content; events recorded before
    // (while the load was deferred) are recorded again on top of it.
    void adoptLocked(DiskFormat format, bool legacy);
    bool recordLocked(const UsageEvent& event, std::string key);
    // Tries a deferred load again; false while the file still cannot be read.
    bool retryDeferredLoad();
    void startSaverLocked();
    void saverLoop();
    // Saves when something is not saved; false when a save ran and failed.
    bool save();
    bool writeSnapshot(Snapshot& snapshot, std::string& error, bool& setAsideDone);
    Date startOfDay(Date now) const;
    Date startOfNextDay(Date now) const;
    std::vector<SessionUsageRecord> sortedSessionsLocked() const;
    template <class Keep>
    UsageSummary summarizeLocked(Keep keep) const;

    const std::string filePath_;
    const std::shared_ptr<Clock> clock_;
    const std::chrono::milliseconds saveInterval_;

    // Guards the collections and the flags below.
    mutable std::mutex mutex_;
    EventList events_;
    std::unordered_map<std::string, SessionUsageRecord> sessions_;
    // Keys in the order seen; the set views them (deque elements never move).
    std::deque<std::string> keyOrder_;
    std::unordered_set<std::string_view> seenKeys_;
    std::unordered_set<std::string> changedSessions_;
    uint64_t generation_ = 0;  // bumped when the collections are replaced
    bool dirty_ = false;
    bool saving_ = false;  // a save has taken its snapshot and not finished
    bool lastSaveFailed_ = false;
    bool setAsidePending_ = false;  // the unreadable file is renamed before the first save
    LoadOutcome loadOutcome_ = LoadOutcome::noFile;
    std::chrono::steady_clock::time_point lastSaveStart_ = std::chrono::steady_clock::time_point::min();
    std::chrono::steady_clock::time_point lastLoadAttempt_{};
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread saver_;

    // Serialises saves; guards cache_. Taken before mutex_, never after.
    std::mutex saveMutex_;
    std::unique_ptr<SaveCache> cache_;
};

} // namespace quorvel
