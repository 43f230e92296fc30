#pragma once
// The usage store's save state (internal to the store): how much of what is
// on disk memory holds, what the disk lacks of memory, and how the last save
// went. Every decision of whether, what and when to save is made here from
// those, so that a combination the saver cannot be in cannot be written. A
// plain value without I/O and without a lock of its own: the store keeps it
// under its content lock.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace quorvel::detail {

// What a save is asked to do.
enum class SaveRequest {
    // The saver's round: appends what is not journaled yet, or folds when
    // one is due; a failure that repeats is logged at most once a minute.
    whenDue,
    // A stop, a reset, a migration: folds everything into the file now (a
    // deferred load is tried first), and says every failure.
    everythingNow,
};

class SaveState {
public:
    using Clock = std::chrono::steady_clock;

    // How much of what is on disk memory holds: what a save may write.
    enum class Holding {
        // The file could not be read yet (or its journal, after it): the
        // file is never written over, changes go to the journal only, and
        // the load is tried again now and then.
        notLoaded,
        // The journal is being read back after the file: records wait for
        // it; the saver saves once it is over (or a reset ended it).
        readingJournal,
        // Everything: a save may fold it all into the file.
        everything,
        // The reading back stopped before the journal's end: the journal
        // holds more than memory, so it is appended to and never folded,
        // until a reset.
        partOfJournal,
    };

    // What one save writes; also what the disk lacks (see owed()).
    enum class Step {
        none,
        append,  // the waiting lines, to the journal
        fold,    // everything, into the file (the journal is removed)
    };

    // When the saver's next round is due, from how the last save went.
    enum class Pace {
        // At most one save per interval.
        interval,
        // The last append was a burst's (lines piled past the burst size):
        // the rest goes once records pause.
        quietAfterBurst,
        // The last save failed: retried after a pause; logged when it
        // starts and then at most once a minute.
        afterFailure,
        // The journal's path cannot be appended to (a directory there, a
        // refused open), so the last save wrote the whole file instead: the
        // next waits longer, twice as long at each such save up to a limit,
        // so that a long episode does not rewrite a large file 4 times a
        // second. Until then changes wait in memory (see refusedInterval()).
        journalRefused,
    };

    // The saver's rhythm: the store's save interval and constants.
    struct Timing {
        std::chrono::milliseconds interval;           // at most one save per interval
        std::chrono::milliseconds retryAfterFailure;  // a failed save is retried no sooner
        size_t burst;                                 // lines past this many bytes go at once
        std::chrono::milliseconds quietAfterBurst;    // the rest of a burst, once records pause this long
        std::chrono::milliseconds loadRetry;          // a deferred load is tried again this often
        std::chrono::milliseconds refusedLimit;       // the longest wait while the journal is refused
    };
    explicit SaveState(const Timing& timing) : timing_(timing) {}

    // What the disk holds, as a save plans with it.
    struct Disk {
        bool setAsidePending = false;  // an unreadable file waits to be set aside
        uint64_t journalBytes = 0;
        uint64_t foldPast = 0;  // the journal is folded once longer than this
    };

    Holding holding() const { return holding_; }
    bool mayFold() const { return holding_ == Holding::everything; }
    // A fold owed is dropped when the store may no longer fold: it would
    // lose what the journal holds beyond memory (or write over a file not
    // read), and the load that makes folding possible again asks for it anew.
    void hold(Holding holding) {
        holding_ = holding;
        if (!mayFold() && holding_ != Holding::readingJournal) foldOwed_ = false;
    }

    // The smallest save that brings the disk up to what memory holds, not
    // counting a save under way.
    Step owed() const {
        if (foldOwed_) return Step::fold;
        return lines_.empty() ? Step::none : Step::append;
    }
    // Something is not on disk yet, or the last save failed.
    bool unsaved() const { return owed() != Step::none || underWay_ != Step::none || pace_ == Pace::afterFailure; }

    // Encodes one change's line at the end of the waiting lines (`encode`
    // appends to the string it is given). True when the saver is to be
    // woken: the disk lacked nothing before, or the lines just made a burst.
    template <class Encode>
    bool queue(Encode&& encode) {
        const size_t burst = timing_.burst;
        if (pace_ == Pace::quietAfterBurst) lastQueued_ = Clock::now();
        const bool wasOwed = owed() != Step::none;
        const size_t before = lines_.size();
        encode(lines_);
        return !wasOwed || (before < burst && lines_.size() >= burst);
    }
    size_t linesWaiting() const { return lines_.size(); }
    // The file itself must be rewritten: a reset, a migration, a journal
    // lost under the store.
    void fileMustChange() { foldOwed_ = true; }
    // A reset: the waiting lines are dropped with everything else, and the
    // store holds everything there is (the empty store), also while the
    // journal is read back (what is left of it is forgotten too).
    void forgetAll() {
        lines_.clear();
        hold(Holding::everything);
        fileMustChange();
    }

    // The saver waits for this (or a stop).
    bool saverHasWork() const { return owed() != Step::none || holding_ == Holding::notLoaded; }
    // When the saver's next round is due.
    Clock::time_point nextRound(Clock::time_point lastLoadAttempt) const {
        if (owed() == Step::none) return lastLoadAttempt + timing_.loadRetry;
        if (pace_ == Pace::afterFailure) return lastSaveStart_ + timing_.retryAfterFailure;
        if (pace_ == Pace::journalRefused) return lastSaveStart_ + refused_;
        const auto due = lastSaveStart_ + timing_.interval;
        return pace_ == Pace::quietAfterBurst ? std::min(due, lastQueued_ + timing_.quietAfterBurst) : due;
    }
    // Lines piled up to a burst: the saver's round starts at once.
    bool burstWaiting() const {
        return pace_ != Pace::afterFailure && pace_ != Pace::journalRefused && lines_.size() >= timing_.burst;
    }
    // The saver starts a round (after a failure the pace stays as it is).
    void startRound() {
        if (pace_ != Pace::afterFailure) pace_ = burstWaiting() ? Pace::quietAfterBurst : Pace::interval;
    }

    // What a save does now. Nothing, when nothing is owed and nothing failed,
    // or when a fold would change nothing.
    Step plan(SaveRequest request, const Disk& disk) const {
        const bool failing = pace_ == Pace::afterFailure;
        const bool fold = mayFold() && (request == SaveRequest::everythingNow || foldOwed_ || disk.setAsidePending ||
                                        disk.journalBytes > disk.foldPast);
        if (fold) {
            // A fold is needed only when the file does not hold everything.
            const bool fileHoldsAll = !foldOwed_ && !disk.setAsidePending && lines_.empty() && disk.journalBytes == 0;
            return fileHoldsAll && !failing ? Step::none : Step::fold;
        }
        return lines_.empty() && !failing ? Step::none : Step::append;
    }
    // A save of `step` starts; an append takes the waiting lines. The two
    // buffers of lines are used in turn and keep their capacity: a cold
    // start records thousands of events between two saves, and a buffer
    // grown afresh each time faults in new pages.
    std::string begin(Step step) {
        underWay_ = step;
        lastSaveStart_ = Clock::now();
        std::string taken;
        if (step == Step::append) {
            spare_.clear();
            lines_.swap(spare_);
            taken.swap(spare_);
        }
        return taken;
    }
    // A fold wrote the file with the changes of the first `bytes` of the
    // waiting lines in it (not after a reset that came meanwhile).
    void folded(size_t bytes) {
        lines_.erase(0, bytes);
        foldOwed_ = false;
    }
    // The save under way ended; `taken` is what begin() gave it. True when
    // it worked after a failed one.
    bool succeeded(std::string taken) {
        const bool recovered = pace_ == Pace::afterFailure;
        if (recovered) pace_ = Pace::interval;
        underWay_ = Step::none;
        recycle(std::move(taken));
        return recovered;
    }
    // The save under way failed: a failed append's lines go back before
    // those that came meanwhile, in order. True when the failure is to be
    // logged: always when asked to save everything now, else when failures
    // start and then at most once a minute.
    bool failed(SaveRequest request, std::string taken) {
        if (!taken.empty()) {
            taken += lines_;
            lines_.swap(taken);
        }
        const auto now = Clock::now();
        const bool log = request == SaveRequest::everythingNow || pace_ != Pace::afterFailure ||
                         now >= lastFailureLog_ + std::chrono::minutes(1);
        if (log) lastFailureLog_ = now;
        pace_ = Pace::afterFailure;
        underWay_ = Step::none;
        recycle(std::move(taken));
        return log;
    }

    // An append found the journal's path unusable and the file was written
    // instead (or tried): the next save waits refusedInterval().
    void journalRefused() {
        refused_ = refused_.count() == 0 ? timing_.interval : std::min(refused_ * 2, timing_.refusedLimit);
        if (pace_ != Pace::afterFailure) pace_ = Pace::journalRefused;
    }
    // An append worked: the episode is over.
    void journalAccepted() { refused_ = std::chrono::milliseconds(0); }
    // The journal is refused (said when the episode starts).
    bool journalRefusing() const { return refused_.count() > 0; }
    // How long a save waits after one that found the journal refused: the
    // interval, doubled at each such save up to the limit. As long as a crash
    // can lose what waits in memory.
    std::chrono::milliseconds refusedInterval() const { return refused_; }

private:
    const Timing timing_;
    Holding holding_ = Holding::notLoaded;
    Pace pace_ = Pace::interval;
    Step underWay_ = Step::none;  // a save has taken its snapshot and not finished
    bool foldOwed_ = false;       // the file itself must be rewritten
    // The changes the journal lacks: their lines, in order (the events
    // record() was given, encoded as they came).
    std::string lines_;
    std::string spare_;  // the other buffer of lines (see begin())
    Clock::time_point lastSaveStart_ = Clock::time_point::min();
    Clock::time_point lastQueued_{};  // kept while quietAfterBurst
    Clock::time_point lastFailureLog_{};
    std::chrono::milliseconds refused_{0};  // while the journal is refused: the wait after a save

    void recycle(std::string buffer) {
        buffer.clear();
        if (buffer.capacity() > spare_.capacity()) spare_ = std::move(buffer);
    }
};

} // namespace quorvel::detail
