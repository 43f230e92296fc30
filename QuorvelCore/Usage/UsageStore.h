#pragma once
// The process-wide, de-duplicating store of usage events and its file
// (<data>/usage_store.json). Records arrive from the usage readers' threads and
// the hook path. Rewriting the whole file for every new event would write
// hundreds of MB a minute on a large store, so a background saver appends each
// change to a journal beside the file (<file>.journal, one event per line,
// flushed to disk within a save interval) and folds the journal into the file
// (an atomic rewrite) at shut-down and when the journal outgrows the file. A
// load reads the file, then the journal's complete lines.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Foundation/Clock.h"
#include "Foundation/Date.h"
#include "Usage/UsageRecords.h"

namespace quorvel {

namespace detail {
struct StoreContent;  // the compact form of what the store holds (UsageStoreContent.h)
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
    // What a load of the file meets instead of reading it (tests give a
    // source of these to the constructor; the store asks it before each load).
    enum class LoadFault { none, openError, readError, outOfMemory };
    using LoadFaults = std::function<LoadFault()>;
    // How often a deferred load is tried again when nothing else asks.
    static constexpr std::chrono::seconds kLoadRetryInterval{30};

    // The shared store on <data>/usage_store.json, created and loaded on first use.
    static UsageStore& shared();

    // Loads `filePath` now; a legacy file is migrated and saved at once.
    explicit UsageStore(std::string filePath, std::shared_ptr<Clock> clock = Clock::system(),
                        std::chrono::milliseconds saveInterval = kSaveInterval,
                        uint64_t journalFoldMinimum = kJournalFoldMinimum, LoadFaults loadFaults = {});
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
    // The session of the event recorded under `key` (a deduplication key), or
    // nothing when no event is.
    std::optional<std::string> sessionRecordedUnder(std::string_view key);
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

    // Which layout a file held, and how long it was.
    struct FileLayout {
        bool legacy = false;  // no usable schemaVersion
        int64_t version = kSchemaVersion;
        uint64_t bytes = 0;
    };
    struct Decoded {
        DiskFormat format;
        bool legacy = false;
    };
    // Decodes the file's bytes: the current layout, else the legacy one,
    // else nullopt. Throws only std::bad_alloc, when memory runs out (which
    // says nothing about the bytes).
    static std::optional<Decoded> decode(std::string_view bytes);
    static constexpr size_t kDecodePadding = 64;
    // A journal's complete lines (a torn last line left by a crash is not
    // part of them): their length, and how many did not decode.
    struct JournalLines {
        uint64_t complete = 0;
        size_t bad = 0;
    };
    struct DecodedJournal {
        std::vector<UsageEvent> events;
        JournalLines lines;
    };
    // Decodes a journal (padded by kDecodePadding): the events of its
    // complete lines. Throws only std::bad_alloc.
    static DecodedJournal decodeJournal(const char* data, size_t length, size_t capacity);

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
    // Decodes the file open on `fd` into `content`: its layout when it holds
    // the current or the legacy one, nullopt when it does not decode. Throws
    // ReadFailure and std::bad_alloc.
    static std::optional<FileLayout> decodeFile(int fd, size_t sizeHint, detail::StoreContent& content);
    // Reads the journal open on `fd` line by line, each complete line's event
    // to `apply`; lines longer than kMaxJournalLine count as not decoding.
    // Throws ReadFailure, std::bad_alloc, and ReadStopped once `stop` (when
    // given) is set.
    static JournalLines readJournal(int fd, const std::function<void(const UsageEvent&)>& apply,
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
    // What one attempt at reading the file gave.
    struct FileLoad {
        LoadOutcome outcome = LoadOutcome::noFile;
        std::unique_ptr<detail::StoreContent> content;  // loaded or migrated
        FileLayout layout;
        std::string error;  // deferred
    };
    // One attempt at reading and decoding the file, under the lock.
    FileLoad loadLocked();
    // Takes a decoded file as the store's content; events recorded before
    // (while the load was deferred) are recorded again on top of it.
    void adoptLocked(FileLoad load);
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
    // Reads the journal's complete lines into the store (after the file):
    // why it could not, or nullopt.
    std::optional<std::string> replayJournalLocked();
    // Applies the event and queues it for the journal.
    bool recordLocked(const UsageEvent& event);
    // The change an event makes to the content; false when it makes none.
    bool applyLocked(const UsageEvent& event);
    // Tries a deferred load again (at most every kLoadRetryInterval unless
    // forced); false while the file still cannot be read.
    bool retryDeferredLoad(bool forced);
    void startSaverLocked();
    void saverLoop();
    // What a save is asked to do.
    enum class SaveRequest {
        // The saver's round: appends what is not journaled yet, or folds when
        // one is due; a failure that repeats is logged at most once a minute.
        whenDue,
        // A stop, a reset, a migration: folds everything into the file now
        // (a deferred load is tried first), and says every failure.
        everythingNow,
    };
    // False when a write ran and failed.
    bool save(SaveRequest request);
    // Each gives why it failed, or nullopt.
    std::optional<std::string> appendToJournal(const std::string& lines);
    struct Fold {
        std::optional<std::string> failure;
        bool setAside = false;  // the unreadable file was set aside (even if the fold then failed)
    };
    Fold foldIntoFile();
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
    const LoadFaults loadFaults_;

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
