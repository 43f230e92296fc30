/*
 * Keeps hook events as newline-ended lines in a file that one writer holds at a time through an
 * exclusive flock. open() checks the write policy, opens or creates the file without following a
 * symlink, and requires a regular file owned by the effective user. It then takes the lock, opens
 * again if the path was replaced meanwhile, and cuts any bytes after the last newline. append()
 * writes at end_ and flushes to disk at most once per kSyncIntervalMs; read() parses a byte range
 * back into events. remove() unlinks and closes, after which the destructor does nothing.
 */
#include "Hooks/HookSpool.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Agents/AgentDescriptor.h"
#include "Foundation/LogText.h"
#include "Foundation/Paths.h"
#include "Foundation/QuorvelWritePolicy.h"

namespace quorvel {

namespace {

// Monotonic time, so lock waits and sync intervals do not move when the wall clock is changed.
int64_t steadyMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::string failure(const std::string& what, int code) { return what + ": " + log::errnoText(code); }

// Takes the spool for this writer alone, waiting up to `waitMs` for the one
// before: after a crash of the application its front's child may still be
// answering the connections it had open (for a few seconds at most) when the
// next run starts, and its lines must neither be overwritten nor read before
// they are complete.
bool lockWithin(int fd, int waitMs) {
    const int64_t until = steadyMs() + waitMs;
    // Polls every 10 ms: a 5000 ms wait makes about 500 tries; any error other than EWOULDBLOCK or
    // EINTR gives up at once.
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (steadyMs() >= until) return false;
        const timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

} // namespace

std::string HookSpool::defaultPath() { return paths::runDirectory() + "/hooks.spool"; }

// Both offsets start at the complete length, so everything before start_ is what earlier runs
// left.
HookSpool::HookSpool(std::string path, int fd, uint64_t end)
    : path_(std::move(path)), fd_(fd), start_(end), end_(end), lastSyncMs_(steadyMs()) {}

HookSpool::~HookSpool() {
    if (fd_ >= 0) {
        // Appends not yet flushed by the interval rule are flushed here before closing.
        if (unsynced_) ::fdatasync(fd_);
        ::close(fd_);
    }
}

std::unique_ptr<HookSpool> HookSpool::open(const std::string& path, std::string& error, int lockWaitMs) {
    if (!QuorvelWritePolicy::evaluate(path, agentConfigurationEntries()).allowed()) {
        error = "Not allowed to write " + path + ": " + QuorvelWritePolicy::kOutsideReason;
        return nullptr;
    }
    int fd = -1;
    struct stat st {};
    for (;;) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (fd < 0) {
            error = failure("Could not open " + path, errno);
            return nullptr;
        }
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(fd);
            error = path + " is not a file of ours";
            return nullptr;
        }
        if (!lockWithin(fd, lockWaitMs)) {
            ::close(fd);
            error = path + " is still in use by an earlier run";
            return nullptr;
        }
        // The one before may have removed it meanwhile (all it held saved): then a new one.
        struct stat named {};
        // Compares device and inode of the locked descriptor with what the path names now; if the
        // earlier holder removed or replaced the file, the loop opens again so the lock covers the
        // file actually at the path.
        if (::fstat(fd, &st) == 0 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino)
            break;
        ::close(fd);
    }
    // Up to the end of the last complete line: a torn one goes.
    uint64_t complete = 0;
    std::vector<char> buffer(64 * 1024);
    // Keeps the offset just after the last newline seen in any chunk: a 100-byte file whose last
    // newline is byte 89 gives 90 and is cut to 90; a file with no newline is emptied.
    for (uint64_t at = 0; at < static_cast<uint64_t>(st.st_size);) {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = failure("Could not read " + path, errno);
            ::close(fd);
            return nullptr;
        }
        if (n == 0) break;
        for (ssize_t i = n; i > 0; --i)
            if (buffer[static_cast<size_t>(i - 1)] == '\n') {
                complete = at + static_cast<uint64_t>(i);
                break;
            }
        at += static_cast<uint64_t>(n);
    }
    if (complete < static_cast<uint64_t>(st.st_size) && ::ftruncate(fd, static_cast<off_t>(complete)) != 0) {
        error = failure("Could not cut the torn end of " + path, errno);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<HookSpool>(new HookSpool(path, fd, complete));
}

bool HookSpool::append(const HookEvent& event, std::string& error) {
    std::string line;
    try {
        line = event.toJsonData();
    } catch (const std::exception& e) {
        error = std::string("The event cannot be written: ") + e.what();
        return false;
    }
    line += '\n';
    // The newline is counted, and reaching exactly kMaxBytes is still allowed.
    if (end_ + line.size() > kMaxBytes) {
        error = path_ + " is full";
        return false;
    }
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::pwrite(fd_, line.data() + done, line.size() - done, static_cast<off_t>(end_ + done));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes is reported as EIO instead of looping.
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;
            // Nothing partial: the next line starts where this one did.
            (void)!::ftruncate(fd_, static_cast<off_t>(end_));
            error = failure("Could not write " + path_, code);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    end_ += line.size();
    unsynced_ = true;
    // Otherwise the line stays unflushed until a later append, sync() or the destructor.
    if (steadyMs() - lastSyncMs_ >= kSyncIntervalMs) sync();
    return true;
}

void HookSpool::sync() {
    if (!unsynced_) return;
    ::fdatasync(fd_);
    unsynced_ = false;
    lastSyncMs_ = steadyMs();
}

size_t HookSpool::read(uint64_t from, uint64_t to, const std::function<void(const HookEvent&)>& each) const {
    size_t skipped = 0;
    // One time for the whole read, passed to every parse.
    const Date now = Date::fromSecondsSince1970(static_cast<double>(::time(nullptr)));
    std::string pending;
    std::vector<char> buffer(64 * 1024);
    // pending carries a partial line across 64 KiB chunks; bytes after the last newline before
    // `to` are never delivered, and a read error or end of file ends the loop quietly.
    for (uint64_t at = from; at < to;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), to - at));
        const ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<uint64_t>(n);
        pending.append(buffer.data(), static_cast<size_t>(n));
        size_t begin = 0;
        for (size_t newline; (newline = pending.find('\n', begin)) != std::string::npos; begin = newline + 1) {
            try {
                each(HookEvent::parse(std::string_view(pending).substr(begin, newline - begin), now));
            } catch (const HookEventDecodingError&) {
                ++skipped;
            }
        }
        pending.erase(0, begin);
    }
    return skipped;
}

void HookSpool::remove() {
    ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Cleared so the destructor does not flush a descriptor that is already closed.
    unsynced_ = false;
}

} // namespace quorvel
