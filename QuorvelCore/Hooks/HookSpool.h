#pragma once
// Hook events answered before the application's session table and usage
// store exist, kept on disk in the order they were answered, so that neither
// a crash nor a stop in the first seconds of a run loses one. One event a
// line, in the hook wire form, in <run>/hooks.spool (the run directory is
// private to the user). Written by whoever answers first (the front program
// or the application's early intake), read back by the application when it
// takes the events over, and removed once the usage store has saved them. A
// spool a crashed run left behind is read back at the next start. Plain C++
// without Qt (the front program uses it): failures come back as texts for the
// caller to log.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Hooks/HookEvent.h"

namespace quorvel {

class HookSpool {
public:
    // Beyond this the spool takes no more: events then wait in the socket's
    // queue for the application instead.
    static constexpr uint64_t kMaxBytes = 8u << 20;
    // How long an appended line may stay unflushed to the disk (a process
    // that dies keeps what it wrote at once; this is for the machine).
    static constexpr int kSyncIntervalMs = 250;
    // One writer at a time: an opening waits this long for the one before.
    static constexpr int kLockWaitMs = 5000;

    // <data>/run/hooks.spool
    static std::string defaultPath();

    // Opens the spool at `path` for appending, making it when absent, for
    // this writer alone until it is closed (waiting for one still writing,
    // up to `lockWaitMs`); a torn last line (a crash amid a write) is cut
    // off. Null with `error` set when it cannot be used (not a regular file
    // of ours, outside the write policy, a failed open, still in use).
    static std::unique_ptr<HookSpool> open(const std::string& path, std::string& error,
                                            int lockWaitMs = kLockWaitMs);
    ~HookSpool();
    HookSpool(const HookSpool&) = delete;
    HookSpool& operator=(const HookSpool&) = delete;

    const std::string& path() const { return path_; }
    // Where this opening began: the bytes before are what earlier runs left.
    uint64_t startBytes() const { return start_; }
    // The length of its complete lines.
    uint64_t bytes() const { return end_; }

    // Appends the event's line (written at once; flushed to the disk when
    // the last flush is older than kSyncIntervalMs). False with `error` set
    // when it cannot be kept (a full disk, the size limit, an event that
    // cannot be encoded); nothing partial stays behind.
    bool append(const HookEvent& event, std::string& error);
    // Flushes what was appended to the disk.
    void sync();
    // Reads the events of the complete lines in [from, to) in order (an
    // unreadable line is skipped and counted). The number of lines skipped.
    size_t read(uint64_t from, uint64_t to, const std::function<void(const HookEvent&)>& each) const;
    // Removes the file: everything it held is saved elsewhere now.
    void remove();

private:
    HookSpool(std::string path, int fd, uint64_t end);
    const std::string path_;
    int fd_ = -1;
    uint64_t start_ = 0;
    uint64_t end_ = 0;
    int64_t lastSyncMs_ = 0;
    bool unsynced_ = false;
};

} // namespace quorvel
