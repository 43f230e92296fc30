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
#include <algorithm>
#include <array>
#include <atomic>
#include <new>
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
// Anonymous mappings aligned to 2 MiB, so that the kernel may back them with
// huge pages: a store of 10^6 events fills a few hundred MB, and faulting that
// in 4 KiB at a time is much of a load's time. Throws std::bad_alloc.
void* mapBlock(size_t bytes);
void unmapBlock(void* block, size_t bytes);

// Blocks of 2 MB and more get mappings of their own (see mapBlock); smaller
// ones come from operator new.
void* allocateLargeBlock(size_t bytes);
void freeLargeBlock(void* block, size_t bytes);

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

// A usage event's fields as views (into a record, the store, or the bytes
// being read): what reading, writing and storing events pass around without
// copying every text.
struct UsageEventView {
    std::string_view id;
    AgentType agentType = AgentType::custom;
    std::string_view sessionId;
    std::optional<std::string_view> turnId;
    std::optional<std::string_view> modelId;
    std::optional<int64_t> inputTokens;
    std::optional<int64_t> outputTokens;
    std::optional<int64_t> cachedTokens;
    std::optional<int64_t> cacheWriteTokens;
    std::optional<int64_t> reasoningTokens;
    std::optional<int64_t> totalTokens;
    std::optional<int64_t> contextWindow;
    std::optional<double> costEstimateUSD;
    std::optional<double> quotaRemainingPercent;
    Date timestamp;
    std::string_view source;

    static UsageEventView of(const UsageEvent& event);
    // Every field as it stands (no total rule applied).
    UsageEvent toEvent() const;
};

// Texts one after another in large blocks, each behind its length; a text is
// referred to by 8 bytes.
class TextArena {
public:
    using Ref = uint64_t;
    TextArena() = default;
    ~TextArena() { clear(); }
    TextArena(TextArena&& other) noexcept : blocks_(std::move(other.blocks_)) { other.blocks_.clear(); }
    TextArena& operator=(TextArena&& other) noexcept;
    Ref add(std::string_view text);
    std::string_view view(Ref ref) const;
    void clear();

private:
    struct Block {
        char* data;
        size_t size;
        size_t used;
    };
    std::vector<Block> blocks_;
};

// Distinct texts (session ids, models, sources), each kept once.
class TextPool {
public:
    uint32_t intern(std::string_view text);
    std::string_view view(uint32_t index) const { return texts_[index]; }
    size_t size() const { return texts_.size(); }

private:
    std::deque<std::string> texts_;  // elements never move
    std::unordered_map<std::string_view, uint32_t> index_;
    uint32_t last_ = UINT32_MAX;
};

// One recorded event in fixed size (96 bytes): counts that fit in 32 bits
// (nearly all) inline, else in a side table; the cost, quota and time as
// numbers; the session, model and source as indexes into pools; the id (a
// canonical UUID inline, else in the arena) and the turn id in the arena.
struct StoredEvent {
    enum : uint16_t {
        kInput = 1 << 0, kOutput = 1 << 1, kCached = 1 << 2, kCacheWrite = 1 << 3, kReasoning = 1 << 4,
        kTotal = 1 << 5, kContextWindow = 1 << 6, kCost = 1 << 7, kQuota = 1 << 8, kTurn = 1 << 9, kModel = 1 << 10,
        kUuidUpper = 1 << 11, kUuidLower = 1 << 12,
        kOwnsKey = 1 << 13,  // the key table maps this event's key to it
        kWide = 1 << 14,     // counts[0] is an index into StoreContent::wideCounts
    };
    // input, output, cached, cache write, reasoning, total, context window
    int32_t counts[7];
    uint16_t flags;
    uint8_t agent;
    uint8_t unused;
    uint32_t session;
    uint32_t model;
    uint32_t source;
    uint32_t unused2;
    double cost;
    double quota;
    Date timestamp;
    union {
        uint8_t uuid[16];
        TextArena::Ref ref;
    } id;
    TextArena::Ref turn;
};
static_assert(sizeof(StoredEvent) == 96);

// The recorded events, in blocks that never move.
class StoredEvents {
public:
    StoredEvents() = default;
    ~StoredEvents() { clear(); }
    StoredEvents(StoredEvents&& other) noexcept;
    StoredEvents& operator=(StoredEvents&& other) noexcept;
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    StoredEvent& operator[](size_t i) { return blocks_[i >> kShift][i & (kPerBlock - 1)]; }
    const StoredEvent& operator[](size_t i) const { return blocks_[i >> kShift][i & (kPerBlock - 1)]; }
    StoredEvent& append();
    void clear();
    template <class F>
    void forEach(F f) const {
        size_t left = size_;
        for (StoredEvent* block : blocks_) {
            const size_t n = std::min(left, kPerBlock);
            for (size_t i = 0; i < n; ++i) f(block[i]);
            left -= n;
            if (left == 0) break;
        }
    }

private:
    static constexpr size_t kShift = 16;
    static constexpr size_t kPerBlock = size_t{1} << kShift;
    std::vector<StoredEvent*> blocks_;
    size_t size_ = 0;
};

// Deduplication keys -> the event recorded under each (or a key kept without
// an event of its own). A slot holds the upper half of the key's 64-bit hash
// and the value; a match of the hash is confirmed by the caller comparing the
// keys themselves.
class KeyTable {
public:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    static constexpr uint32_t kExtra = 1u << 31;  // value: index into the kept keys
    template <class Same>
    uint32_t* find(uint64_t hash, Same same) {
        if (slots_.empty()) return nullptr;
        const uint32_t tag = static_cast<uint32_t>(hash >> 32);
        const size_t mask = slots_.size() - 1;
        for (size_t i = position(tag);; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.value == kEmpty) return nullptr;
            if (slot.tag == tag && same(slot.value)) return &slot.value;
        }
    }
    // The key must not be in the table yet.
    void insert(uint64_t hash, uint32_t value);
    // Asks for the key's slot to be fetched into the caches. Without a branch:
    // GCC drops a prefetch that is under one (an empty table's address is
    // never read: a prefetch does not fault).
    void prefetch(uint64_t hash) const {
        const uint32_t tag = static_cast<uint32_t>(hash >> 32);
        const uintptr_t at = reinterpret_cast<uintptr_t>(slots_.data()) + sizeof(Slot) * (tag >> ((32 - bits_) & 31));
        __builtin_prefetch(reinterpret_cast<const void*>(at));
    }
    void reserve(size_t keys);
    size_t size() const { return used_; }
    void clear();

private:
    struct Slot {
        uint32_t tag;
        uint32_t value;
    };
    size_t position(uint32_t tag) const { return bits_ == 0 ? 0 : tag >> (32 - bits_); }
    void grow(unsigned bits);
    std::vector<Slot, LargeBlockAllocator<Slot>> slots_;
    unsigned bits_ = 0;
    size_t used_ = 0;
};

// Everything the store holds: the events, their texts, the key table, the
// keys kept without an event of their own, and the session records.
struct StoreContent {
    StoredEvents events;
    TextArena texts;
    TextPool sessionIds;
    TextPool models;
    TextPool sources;
    std::vector<bool> globalSources;  // per source: hasGlobalTurnIds
    KeyTable keys;
    std::vector<TextArena::Ref> extraKeys;
    std::vector<std::array<int64_t, 7>> wideCounts;  // counts beyond 32 bits
    std::unordered_map<std::string, SessionUsageRecord> sessions;

    // A count (0 when absent).
    int64_t count(const StoredEvent& event, int i) const {
        if (!(event.flags & (1u << i))) return 0;
        return (event.flags & StoredEvent::kWide) ? wideCounts[static_cast<uint32_t>(event.counts[0])][i]
                                                  : event.counts[i];
    }
    std::optional<int64_t> optionalCount(const StoredEvent& event, int i) const {
        if (!(event.flags & (1u << i))) return std::nullopt;
        return count(event, i);
    }
    // Sets the seven counts and their presence (the other flags stay).
    void setCounts(StoredEvent& event, const std::optional<int64_t>* const (&values)[7]);
    // Appends the event (its key is not looked at).
    size_t append(const UsageEventView& event);
    // The event's fields; `idBuffer` holds an inline id's text.
    UsageEventView view(const StoredEvent& event, char (&idBuffer)[36]) const;
    UsageEvent toEvent(size_t index) const;
    void appendKey(std::string& out, const StoredEvent& event) const;
    // The value under `key` (hash: hashKey(key)), or nullptr.
    uint32_t* findKey(std::string_view key, uint64_t hash);
    // Makes the event at `index` the owner of its key unless the key is known.
    void indexEvent(size_t index);
    void indexEvent(size_t index, uint64_t hash);
    // Keeps a key without an event of its own unless it is known.
    void addKey(std::string_view key);
    static uint64_t hashKey(std::string_view key);
    void clearEvents();

private:
    std::string key_, verify_;  // key texts, reused
};
} // namespace detail

class UsageStore {
public:
    static constexpr std::chrono::milliseconds kSaveInterval{250};
    // Encoded lines that pile up faster than this between two saves (a cold
    // start reading weeks of logs) are appended at once: the same bytes, in
    // buffers that stay small and are reused instead of growing afresh.
    static constexpr size_t kJournalBurst = 256u << 10;
    // After such an append, the rest is appended once records pause this long.
    static constexpr std::chrono::milliseconds kQuietAfterBurst{20};
    // A failing save (full disk, refused path) is retried no sooner than this.
    static constexpr std::chrono::seconds kRetryAfterFailure{5};
    // The journal is folded into the file once it is larger than the file and
    // at least this large.
    static constexpr uint64_t kJournalFoldMinimum = 8u << 20;
    static constexpr int64_t kSchemaVersion = 1;

    // The usage file's current layout, as full records.
    struct DiskFormat {
        int64_t schemaVersion = kSchemaVersion;
        std::vector<UsageEvent> events;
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
    // replaying it makes the same updates. While the journal is still being
    // read back (just after the store was made), every event with a finite
    // cost counts as a change: it is applied once the journal's older changes
    // are.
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
    // file does not hold everything yet. Called on shut-down. A journal still
    // being read back is not waited for: its reading stops, and what memory
    // holds is appended to it, to be read at the next start.
    void flush();
    // Stops reading the journal back now, when that is still under way (a
    // shut-down is coming): what was not read stays in the journal for the
    // next start, and queries waiting for it go on with what was read.
    void interruptReplay();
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
    static constexpr size_t kDecodePadding = 64;
    // Decodes a journal (padded by kDecodePadding): the events of its complete
    // lines. `complete` receives the length of those lines (a torn last line
    // left by a crash is not part of it); `bad` the number of lines that did
    // not decode. Throws only std::bad_alloc.
    static std::vector<UsageEvent> decodeJournal(const char* data, size_t length, size_t capacity, size_t& complete,
                                                 size_t& bad);

    // The streamed reading of the file (UsageStoreFile.cpp): the file is read
    // in windows, each record handed to the parser on its own, so that neither
    // the file's text nor a parse of all of it is ever held whole.
    struct ReadFailure {
        int error;  // errno of the failed read
    };
    // A read given a stop flag stopped because it was set.
    struct ReadStopped {};
    // No journal line is longer (an event's line is a few hundred bytes): a
    // longer one is skipped as unreadable without being held in memory.
    static constexpr size_t kMaxJournalLine = (4u << 20) - 8192;
    // Decodes the file open on `fd` into `content`: true when it holds the
    // current or the legacy layout (`legacy`, `version`), false when it does
    // not decode. `bytes` receives the file's length. Throws ReadFailure and
    // std::bad_alloc.
    static bool decodeFile(int fd, size_t sizeHint, detail::StoreContent& content, bool& legacy, int64_t& version,
                           uint64_t& bytes);
    // Reads the journal open on `fd` line by line, each complete line's event
    // to `apply`. Returns the length of the complete lines (a torn last line
    // is not part of it); `bad` counts lines that did not decode or were
    // longer than kMaxJournalLine. Throws ReadFailure, std::bad_alloc, and
    // ReadStopped once `stop` (when given) is set.
    static uint64_t readJournal(int fd, const std::function<void(const UsageEvent&)>& apply, size_t& bad,
                                const std::atomic<bool>* stop = nullptr);

private:
    void load();
    // Reads the journal back after the file, on the saver's thread, in
    // batches that take the lock briefly: a large journal holds up neither
    // start-up nor record() (hook events), and a stop ends it early.
    void replayJournal();
    // Queries wait for the journal to be read back.
    void waitForReplay(std::unique_lock<std::mutex>& lock) const;
    // Whether the journal at its path is still the file this store last read
    // or wrote, as long as it left it (deleted, truncated or replaced by
    // someone else: no).
    bool journalAsLeft() const;
    // Queues the event's line for the journal and wakes the saver.
    void journalLocked(const UsageEvent& event);
    // One attempt at reading and decoding the file, under the lock.
    LoadOutcome loadLocked(std::unique_ptr<detail::StoreContent>& content, bool& legacy, int64_t& version,
                           std::string& error);
    // Takes a decoded file as the store's content; events recorded before
    // (while the load was deferred) are recorded again on top of it.
    void adoptLocked(std::unique_ptr<detail::StoreContent> content, bool legacy, int64_t version);
    // How a read of the journal went.
    struct JournalRead {
        enum class End { read, stopped, failed };
        End end = End::read;
        uint64_t complete = 0;  // length of the complete lines
        size_t replayed = 0;
        size_t bad = 0;
        bool identified = false;  // the file was there: its device and inode
        uint64_t device = 0;
        uint64_t inode = 0;
        std::string error;
    };
    // Reads the journal's complete lines, each event with a finite cost to
    // `apply`, and logs what it found; stops once `stop` (when given) is set.
    JournalRead readJournalFile(const std::function<void(const UsageEvent&)>& apply,
                                const std::atomic<bool>* stop) const;
    // Takes a whole read as the journal's state. Under saveMutex_.
    void adoptJournalRead(const JournalRead& read);
    // Reads the journal's complete lines into the store (after the file).
    LoadOutcome replayJournalLocked(std::string& error);
    // Applies the event and, with `journal`, queues it for the journal.
    bool recordLocked(const UsageEvent& event, bool journal = true);
    // The change an event makes to the content; false when it makes none.
    bool applyLocked(const UsageEvent& event);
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

    // Guards the content and the flags below.
    mutable std::mutex mutex_;
    std::unique_ptr<detail::StoreContent> content_;
    std::string scratch_;  // key text, reused
    // Changes not in the journal yet: its lines, in order (the events record()
    // was given, encoded as they came).
    std::string unjournaled_;
    bool dirty_ = false;       // unjournaled_ is not empty, or a fold is wanted
    bool foldWanted_ = false;
    uint64_t resets_ = 0;  // a reset or a migration: the file itself must change
    bool saving_ = false;  // a save has taken its snapshot and not finished
    bool lastSaveFailed_ = false;
    bool afterBurst_ = false;  // the last append was a burst's (kJournalBurst)
    std::chrono::steady_clock::time_point lastJournaledRecord_{};  // kept while afterBurst_
    std::chrono::steady_clock::time_point lastFailureLog_{};
    bool setAsidePending_ = false;  // the unreadable file is renamed before the first save
    LoadOutcome loadOutcome_ = LoadOutcome::noFile;
    std::chrono::steady_clock::time_point lastSaveStart_ = std::chrono::steady_clock::time_point::min();
    std::chrono::steady_clock::time_point lastLoadAttempt_{};
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread saver_;
    // The journal is being read back: record() queues events here, to be
    // applied after it; queries wait on replayDone_.
    bool replaying_ = false;
    std::vector<UsageEvent> recordedDuringReplay_;
    mutable std::condition_variable replayDone_;
    std::atomic<bool> stopReplay_{false};
    // The replay stopped before the journal's end: the journal holds more
    // than memory, so it is only appended to, never folded, until a reset.
    bool journalPartial_ = false;

    // Serialises saves; guards the journal's state below. Taken before
    // mutex_, never after.
    std::mutex saveMutex_;
    std::string spareBatch_;  // the other buffer of encoded lines (see save())
    int journalFd_ = -1;
    uint64_t journalBytes_ = 0;  // complete lines in the journal file
    bool journalTrusted_ = false;  // journalBytes_ is what this store read or wrote
    // Which file the journal was when this store last read or opened it.
    bool journalIdentified_ = false;
    uint64_t journalDevice_ = 0;
    uint64_t journalInode_ = 0;
    uint64_t fileBytes_ = 0;     // size of the file at the last load or fold
};

} // namespace quorvel
