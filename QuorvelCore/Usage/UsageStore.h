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
#include "Usage/UsageStoreSaveState.h"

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
    // While idle, the saver checks this often that the file and the journal
    // are still the ones it left (another program may delete or replace them).
    static constexpr std::chrono::seconds kFileCheckInterval{2};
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
    // What a load of the file meets instead of reading it, and what a write
    // of the file or the journal meets (a full disk writes part and fails).
    enum class LoadFault { none, openError, readError, outOfMemory };
    enum class WriteFault { none, noSpace };
    // Where tests inject those: the store asks `load` before each load of the
    // file, and `write` before each write of the journal or the file (with
    // its path; a test's source may hold it up there).
    struct Faults {
        std::function<LoadFault()> load;
        std::function<WriteFault(const std::string& path)> write;
    };
    // How often a deferred load is tried again when nothing else asks.
    static constexpr std::chrono::seconds kLoadRetryInterval{30};

    // The shared store on <data>/usage_store.json, created and loaded on first use.
    static UsageStore& shared();

    // Loads `filePath` now; a legacy file is migrated and saved at once.
    explicit UsageStore(std::string filePath, std::shared_ptr<Clock> clock = Clock::system(),
                        std::chrono::milliseconds saveInterval = kSaveInterval,
                        uint64_t journalFoldMinimum = kJournalFoldMinimum, Faults faults = {});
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
    // The file's layout and content, when it holds the current or the
    // legacy layout.
    struct DecodedFile {
        FileLayout layout;
        std::unique_ptr<detail::StoreContent> content;
    };
    // Decodes the file open on `fd`; nullopt when it does not decode. Throws
    // ReadFailure and std::bad_alloc.
    static std::optional<DecodedFile> decodeFile(int fd, size_t sizeHint);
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
    // Whether the file at its path is still the one this store last read or
    // wrote (deleted or replaced by someone else: no).
    bool fileAsLeft() const;
    // Either of them is not: takes saveMutex_.
    bool filesChangedUnderUs();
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
    // Which file the journal was when this store read or opened it.
    struct FileIdentity {
        uint64_t device = 0;
        uint64_t inode = 0;
    };
    // How a read of the journal went.
    struct JournalRead {
        enum class End { read, stopped, failed };
        End end = End::read;
        uint64_t complete = 0;  // length of the complete lines
        size_t replayed = 0;
        size_t bad = 0;
        std::optional<FileIdentity> identity;  // when the file was there
        std::string error;
    };
    // Reads the journal's complete lines, each event with a finite cost to
    // `apply`, and logs what it found; stops once `stop` (when given) is set.
    JournalRead readJournalFile(const std::function<void(const UsageEvent&)>& apply,
                                const std::atomic<bool>* stop) const;
    // Takes a whole read as the journal's state. Under saveMutex_ (or alone
    // in the constructor).
    void adoptJournalRead(const JournalRead& read);
    // Reads the journal's complete lines into the store (after the file):
    // why it could not, or nullopt.
    std::optional<std::string> replayJournalLocked();
    // Applies the event and queues it for the journal.
    bool recordLocked(const UsageEvent& event);
    // The change an event makes to the content; false when it makes none.
    bool applyLocked(const UsageEvent& event);
    // Tries a deferred load again now (the store stays notLoaded while the
    // file, or the journal after it, still cannot be read).
    void retryDeferredLoad();
    // The same, at most every kLoadRetryInterval.
    void retryDeferredLoadWhenDue();
    void retryDeferredLoadLocked();
    void startSaverLocked();
    // Starts the saver when there is none (and the store is not stopping),
    // and wakes it.
    void wakeSaverLocked();
    void saverLoop();
    using SaveRequest = detail::SaveRequest;
    using SaveState = detail::SaveState;
    void save(SaveRequest request);
    // What the test's source says about a write of `path`.
    WriteFault writeFault(const std::string& path) const;
    // Each gives why it failed, or nullopt.
    // Sets `unappendable` when the journal's path cannot be opened as a
    // file of ours (a directory there, a refused open), as opposed to a write
    // that failed.
    std::optional<std::string> appendToJournal(const std::string& lines, bool* unappendable);
    struct Fold {
        std::optional<std::string> failure;
        bool setAside = false;  // the unreadable file was set aside (even if the fold then failed)
    };
    Fold foldIntoFile();
    void removeJournal();
    std::vector<SessionUsageRecord> sortedSessionsLocked() const;
    template <class Keep>
    UsageSummary summarizeLocked(Keep keep) const;

    const std::string filePath_;
    const std::shared_ptr<Clock> clock_;
    const uint64_t journalFoldMinimum_;
    const Faults faults_;

    // Guards what memory holds and the save state: the content, the events
    // recorded while the journal is read back, the save state (which holds
    // the lines the journal lacks), and the facts below.
    mutable std::mutex mutex_;
    std::unique_ptr<detail::StoreContent> content_;
    std::string scratch_;  // key text, reused
    SaveState save_;
    // What the file held when it was last read (never `deferred`: that the
    // file is not read yet is the save state's notLoaded; see loadOutcome()).
    LoadOutcome fileOutcome_ = LoadOutcome::noFile;
    // A fact about the file at the path, not about what is saved: it is one
    // this store could not read, and it is set aside before the first fold
    // writes there. Set by a load that finds it, cleared once it is renamed
    // (a fold that then fails to write still owes the file, not the rename).
    bool setAsidePending_ = false;
    uint64_t resets_ = 0;  // counts resets: a fold that met one leaves the rest to it
    std::chrono::steady_clock::time_point lastLoadAttempt_{};
    std::condition_variable wake_;
    // The store's life, not its save state: set once by the destructor, after
    // which the saver ends and is never started again.
    bool stopping_ = false;
    std::thread saver_;
    // While the journal is read back, record() queues events here, to be
    // applied after it; queries wait on replayDone_.
    std::vector<UsageEvent> recordedDuringReplay_;
    mutable std::condition_variable replayDone_;
    std::atomic<bool> stopReplay_{false};  // asks the reading back to stop (read without the lock)

    // Serialises saves; guards the journal file's state below, which only a
    // save (or the reading back, which holds it throughout) touches. Taken
    // before mutex_, never after.
    std::mutex saveMutex_;
    int journalFd_ = -1;
    // The complete lines in the journal file, when this store read or wrote
    // them; unknown when the journal is not this store's to measure (an
    // append then goes after whatever is there, on a line of its own).
    std::optional<uint64_t> journalBytes_;
    std::optional<FileIdentity> journalIdentity_;  // when this store last read or opened it
    uint64_t fileBytes_ = 0;  // size of the file at the last load or fold
    std::optional<FileIdentity> fileIdentity_;  // the file this store last read or wrote
    bool journalFallbackLogged_ = false;  // appends fall back to folds, and that was said
};

} // namespace quorvel
