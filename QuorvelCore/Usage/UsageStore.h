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
#include "Usage/UsageFile.h"
#include "Usage/UsageJournal.h"
#include "Usage/UsageRecords.h"
#include "Usage/UsageStoreSaveState.h"

namespace quorvel {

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
    // While the journal's path cannot be appended to, each save writes the
    // whole file, and the next waits twice as long as the last, up to this
    // many save intervals (4 s by default): what a crash can lose then.
    static constexpr int kJournalRefusedIntervals = 16;
    // The journal is folded into the file once it is larger than the file and
    // at least this large.
    static constexpr uint64_t kJournalFoldMinimum = 8u << 20;
    static constexpr int64_t kSchemaVersion = UsageFileCodec::kSchemaVersion;

    // What a load found in the file, and what a load of the file meets
    // instead of reading it (see UsageFile).
    using LoadOutcome = UsageFile::LoadOutcome;
    using LoadFault = UsageFile::LoadFault;
    // What a write of the file or the journal meets (a full disk writes part
    // and fails).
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
    const std::string& storeFileURL() const { return file_.path(); }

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
    const std::string& journalPath() const { return journal_.path(); }
    bool hasUnsavedChanges() const;
    LoadOutcome loadOutcome() const;

    // Totals over events in the given order.
    static UsageSummary buildSummary(const std::vector<UsageEvent>& events);

private:
    void load();
    // Reads the journal back after the file, on the saver's thread, in
    // batches that take the lock briefly: a large journal holds up neither
    // start-up nor record() (hook events), and a stop ends it early.
    void replayJournal();
    // Queries wait for the journal to be read back.
    void waitForReplay(std::unique_lock<std::mutex>& lock) const;
    // The file or the journal is not as this store left it.
    bool filesChangedUnderUs();
    // Queues the event's line for the journal and wakes the saver.
    void journalLocked(const UsageEvent& event);
    // One attempt at reading and decoding the file, under the lock.
    UsageFile::Load loadLocked();
    // Takes what a load found: a decoded file as the store's content (events
    // recorded before, while the load was deferred, are recorded again on
    // top of it), an unreadable one as owed to be set aside.
    void adoptLocked(UsageFile::Load load);
    // Reads the journal's complete lines into the store (after the file):
    // why it could not, or nullopt.
    std::optional<std::string> replayJournalLocked(UsageJournal::Held& journal);
    // Applies the event and queues it for the journal.
    bool recordLocked(const UsageEvent& event);
    // The change an event makes to the content; false when it makes none.
    bool applyLocked(const UsageEvent& event);
    // Tries a deferred load again (the store stays notLoaded while the file,
    // or the journal after it, still cannot be read): now, or when it is due
    // (at most every kLoadRetryInterval).
    enum class Retry { now, whenDue };
    void retryDeferredLoad(UsageJournal::Held& journal, Retry when);
    void startSaverLocked();
    // Starts the saver when there is none (and the store is not stopping),
    // and wakes it.
    void wakeSaverLocked();
    void saverLoop();
    using SaveRequest = detail::SaveRequest;
    using SaveState = detail::SaveState;
    void save(SaveRequest request);
    // What writing a save's step gave.
    struct StepResult {
        std::optional<std::string> failure;
        bool setAside = false;  // the unreadable file was set aside (even if the save then failed)
        bool fellBack = false;  // the journal could not be appended to: the file was written instead
    };
    StepResult writeStep(UsageJournal::Held& journal, SaveState::Step step, const std::string& batch, bool mayFold,
                         bool refusing);
    // The journal or the file is not as this store left it: what memory
    // holds goes into the file, or (when memory does not hold everything)
    // the journal is appended to wherever it now ends.
    void noticeChangesUnderUsLocked(UsageJournal::Held& journal, bool fileIntact, bool journalIntact);
    // What the test's source says about a write of `path`.
    bool noSpace(const std::string& path) const;
    // Writes everything memory holds into the file, then removes the journal.
    UsageFile::Written foldIntoFile(UsageJournal::Held& journal);
    std::vector<SessionUsageRecord> sortedSessionsLocked() const;
    template <class Keep>
    UsageSummary summarizeLocked(Keep keep) const;

    const std::shared_ptr<Clock> clock_;
    const uint64_t journalFoldMinimum_;
    const Faults faults_;
    // The file and the journal on disk. The journal's save lock serialises
    // saves and is taken before mutex_, never after.
    UsageFile file_;
    UsageJournal journal_;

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
};

} // namespace quorvel
