#pragma once
// The usage file on disk (<data>/usage_store.json): read whole at a load,
// rewritten atomically (temporary, flush, rename) by a fold. It remembers
// which file it last read or wrote and how long that was, so the store can
// tell when another program deleted or replaced it; an unreadable file is set
// aside before the first write over it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Foundation/Date.h"
#include "Usage/UsageFileCodec.h"
#include "Usage/UsageStoreContent.h"

namespace quorvel {

class UsageFile {
public:
    // What a load found in the file. `deferred`: the file is there but could
    // not be read now (out of memory, an open or read error); it is kept as it
    // is, never saved over, and the load is tried again later.
    enum class LoadOutcome { noFile, loaded, migrated, unreadable, deferred };
    // What a load of the file meets instead of reading it (a test's fault).
    enum class LoadFault { none, openError, readError, outOfMemory };

    explicit UsageFile(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }

    // What one attempt at reading the file gave.
    struct Load {
        LoadOutcome outcome = LoadOutcome::noFile;
        std::unique_ptr<detail::StoreContent> content;  // loaded or migrated
        UsageFileCodec::FileLayout layout;
        std::string error;  // deferred
    };
    // Reads and decodes the file; a file read becomes the one this object
    // keeps an eye on.
    Load load(LoadFault fault);

    // What a write gave: why it failed, if it did; whether the unreadable
    // file was set aside (even when the write then failed).
    struct Written {
        std::optional<std::string> failure;
        bool setAside = false;
    };
    // Writes the file anew with what `encode` writes to the descriptor it is
    // given (its length, or the errno of a failed write), flushed to disk
    // before it replaces the old one. With `setAsideFirst`, the file there
    // now is renamed to "<file>.unreadable-<unix seconds of now>" first.
    Written write(const std::function<UsageFileCodec::Written(int fd)>& encode, bool setAsideFirst, Date now);

    // Whether the file at the path is still the one this object last read or
    // wrote (deleted or replaced by someone else: no; none read or written
    // yet: yes).
    bool asLeft() const;
    // The length of the file last read or written.
    uint64_t bytes() const;
    // Whether this object read or wrote a file (which asLeft() checks).
    bool known() const;

private:
    const std::string path_;
    mutable std::mutex mutex_;  // guards the two below (a save and a load may ask at once)
    uint64_t bytes_ = 0;
    std::optional<detail::FileIdentity> identity_;  // the file last read or written
};

} // namespace quorvel
