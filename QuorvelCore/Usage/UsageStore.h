#pragma once
// The process-wide, de-duplicating store of usage events and its file
// (<data>/usage_store.json). Records arrive from the usage readers' threads and
// the hook path. Rewriting the whole file for every new event would write
// hundreds of MB a minute on a large store, so a background saver appends each
// change to a journal beside the file (<file>.journal, one event per line,
// flushed to disk within a save interval) and folds the journal into the file
// (an atomic rewrite) at shut-down and when the journal outgrows the file. A
// load reads the file, then the journal's complete lines.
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
    // A failing save (full disk, refused path) is retried no sooner than this.
    static constexpr std::chrono::seconds kRetryAfterFailure{5};
    // The journal is folded into the file once it is larger than the file and
    // at least this large.
    static constexpr uint64_t kJournalFoldMinimum = 8u << 20;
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
                        std::chrono::milliseconds saveInterval = kSaveInterval,
                        uint64_t journalFoldMinimum = kJournalFoldMinimum);
    // Stops the saver and saves what is not saved yet.
    ~UsageStore();
    UsageStore(const UsageStore&) = delete;
    UsageStore& operator=(const UsageStore&) = delete;

    // True when the store changed: a new event (kept, folded into its session,
    // saved soon), or, for an agent log's event (UsageEvent::hasGlobalTurnId),
    // an update of the event recorded under the same key whose usage differs
    // (a streamed message's later line carries its final counts): the recorded
    // event takes the update's counts, cost, model, window, quota and time,
    // keeping its id and session, and its session record trades the old share
    // for the new. False for a key whose event already has this usage, and for
    // a cost that is not finite. The journal keeps what record() was given, so
    // replaying it makes the same updates.
    bool record(const UsageEvent& event);
    // Events from local midnight on (later-dated events included).
    UsageSummary todaySummary() const;
    // The `limit` most recently active sessions, most recent first.
    std::vector<SessionUsageRecord> recentSessions(size_t limit) const;
    // Events with from <= timestamp <= to.
    UsageSummary summary(Date from, Date to) const;
    std::vector<UsageEvent> allEvents() const;
    size_t eventCount() const;
    // Forgets everything and saves the empty store at once.
    void resetStore();
    // Pretty JSON with sorted keys and ISO-8601 dates: no events, no paths, no
    // prompts; "{}" if it cannot be encoded.
    std::string exportPrivacySafeJSON() const;
    const std::string& storeFileURL() const { return filePath_; }

    // Folds everything into the file now (the journal is removed), when the
    // file does not hold everything yet. Called on shut-down.
    void flush();
    // The journal's path: the file's, with ".journal" added.
    std::string journalPath() const { return filePath_ + ".journal"; }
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
    // Decodes a journal (padded as above): the events of its complete lines.
    // `complete` receives the length of those lines (a torn last line left by
    // a crash is not part of it); `bad` the number of lines that did not
    // decode. Throws only std::bad_alloc.
    static std::vector<UsageEvent> decodeJournal(const char* data, size_t length, size_t capacity, size_t& complete,
                                                 size_t& bad);

private:
    void load();
    // One attempt at reading and decoding the file, under the lock.
    LoadOutcome loadLocked(std::optional<DiskFormat>& format, bool& legacy, std::string& error);
    // Takes a decoded file as the store's content; events recorded before
    // (while the load was deferred) are recorded again on top of it.
    void adoptLocked(DiskFormat format, bool legacy);
    // Reads the journal's complete lines into the store (after the file).
    LoadOutcome replayJournalLocked(std::string& error);
    // Applies the event and, with `journal`, queues it for the journal.
    bool recordLocked(const UsageEvent& event, std::string key, bool journal = true);
    // The change an event makes to the collections; false when it makes none.
    bool applyLocked(const UsageEvent& event, std::string key);
    void addKeyLocked(std::string key, size_t position);
    void indexLoadedEventsLocked();
    // Tries a deferred load again (at most every kLoadRetryInterval unless
    // forced); false while the file still cannot be read.
    bool retryDeferredLoad(bool forced);
    void startSaverLocked();
    void saverLoop();
    // Appends what is not journaled yet, or folds everything into the file
    // (`fold`, or when one is due); false when a write ran and failed.
    bool save(bool fold, bool explicitly);
    bool appendToJournal(const std::string& lines, std::string& error);
    bool foldIntoFile(std::string& error, bool& setAsideDone);
    void removeJournal();
    Date startOfDay(Date now) const;
    Date startOfNextDay(Date now) const;
    std::vector<SessionUsageRecord> sortedSessionsLocked() const;
    template <class Keep>
    UsageSummary summarizeLocked(Keep keep) const;

    const std::string filePath_;
    const std::shared_ptr<Clock> clock_;
    const std::chrono::milliseconds saveInterval_;
    const uint64_t journalFoldMinimum_;

    // Guards the collections and the flags below.
    mutable std::mutex mutex_;
    EventList events_;
    std::unordered_map<std::string, SessionUsageRecord> sessions_;
    // Keys in the order seen; the index views them (deque elements never move)
    // and gives the position of each key's event in events_ (kNoEvent for a
    // key read from the file before the index was built, or without an event).
    static constexpr size_t kNoEvent = SIZE_MAX;
    std::deque<std::string> keyOrder_;
    std::unordered_map<std::string_view, size_t> keyIndex_;
    // Loaded events enter the index at the first record (keys are computed
    // from the events, so a file written under older key rules still matches).
    bool indexed_ = true;
    // Changes not in the journal yet: its lines, in order (the events record()
    // was given, encoded as they came).
    std::string unjournaled_;
    bool dirty_ = false;       // unjournaled_ is not empty, or a fold is wanted
    bool foldWanted_ = false;
    uint64_t resets_ = 0;  // a reset or a migration: the file itself must change
    bool saving_ = false;  // a save has taken its snapshot and not finished
    bool lastSaveFailed_ = false;
    std::chrono::steady_clock::time_point lastFailureLog_{};
    bool setAsidePending_ = false;  // the unreadable file is renamed before the first save
    LoadOutcome loadOutcome_ = LoadOutcome::noFile;
    std::chrono::steady_clock::time_point lastSaveStart_ = std::chrono::steady_clock::time_point::min();
    std::chrono::steady_clock::time_point lastLoadAttempt_{};
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread saver_;

    // Serialises saves; guards the journal's state below. Taken before
    // mutex_, never after.
    std::mutex saveMutex_;
    int journalFd_ = -1;
    uint64_t journalBytes_ = 0;  // complete lines in the journal file
    bool journalTrusted_ = false;  // journalBytes_ is what this store read or wrote
    uint64_t fileBytes_ = 0;     // size of the file at the last load or fold
};

} // namespace quorvel
