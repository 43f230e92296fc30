#pragma once
// The usage store's journal on disk (<file>.journal): new events appended one
// a line and flushed to disk, read back after the file at a load, removed
// once a fold put everything in the file. The journal's state (its open
// descriptor, the length of its complete lines, which file it is) and the
// save lock are this object's; what memory holds and when to save are the
// store's.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "Usage/UsageRecords.h"
#include "Usage/UsageStoreContent.h"

namespace quorvel {

class UsageJournal {
public:
    explicit UsageJournal(std::string path) : path_(std::move(path)) {}
    ~UsageJournal();
    UsageJournal(const UsageJournal&) = delete;
    UsageJournal& operator=(const UsageJournal&) = delete;

    const std::string& path() const { return path_; }

    // How a read of the journal went.
    struct Read {
        enum class End { read, stopped, failed };
        End end = End::read;
        uint64_t complete = 0;  // length of the complete lines
        size_t replayed = 0;
        size_t bad = 0;
        std::optional<detail::FileIdentity> identity;  // when the file was there
        std::string error;
    };
    // Why an append failed. `unappendable`: the path cannot be opened as a
    // file of ours (a directory there, a refused open), as opposed to a
    // write that failed (a full disk).
    struct AppendFailure {
        std::string error;
        bool unappendable = false;
    };

    // The save lock, held: the store's saves are serialised by it, and the
    // journal is used only through it. Taken before the store's content
    // lock, never after.
    class Held {
    public:
        // Reads the complete lines, each event with a finite cost to `apply`,
        // and logs what it found; stops once `stop` (when given) is set.
        Read read(const std::function<void(const UsageEvent&)>& apply, const std::atomic<bool>* stop) const;
        // Takes a whole read as the journal's state: a torn last line is cut
        // off before the next append.
        void adopt(const Read& read);
        // Appends `lines` (whole lines) after the complete lines, flushed to
        // disk; `noSpace` (a test's fault) writes half and fails as a full
        // disk does. A failed write leaves the complete lines as they were.
        std::optional<AppendFailure> append(const std::string& lines, bool noSpace);
        // Removes it: everything it held is in the file now.
        void remove();
        // Whether the journal at its path is still the file this store last
        // read or wrote, as long as it left it (deleted, truncated or
        // replaced by someone else: no).
        bool asLeft() const;
        // It changed under a store that does not hold everything it had: the
        // next append goes after whatever is there, on a line of its own.
        void forget();
        // The length of its complete lines (0 when unknown or none).
        uint64_t bytes() const { return journal_.bytes_.value_or(0); }

    private:
        friend class UsageJournal;
        explicit Held(UsageJournal& journal) : journal_(journal), lock_(journal.mutex_) {}
        // Opens the journal for appending when it is not open.
        std::optional<AppendFailure> open();
        UsageJournal& journal_;
        std::unique_lock<std::mutex> lock_;
    };
    Held hold() { return Held(*this); }

private:
    const std::string path_;
    std::mutex mutex_;  // the save lock
    int fd_ = -1;
    // The complete lines in the journal file, when this store read or wrote
    // them; unknown when the journal is not this store's to measure (an
    // append then goes after whatever is there, on a line of its own).
    std::optional<uint64_t> bytes_;
    std::optional<detail::FileIdentity> identity_;  // when this store last read or opened it
};

} // namespace quorvel
