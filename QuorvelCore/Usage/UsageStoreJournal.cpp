// The usage store's file and journal on disk: the saver, appends to the
// journal, the fold of everything into the file, and the journal's reading
// back after the file.
#include "Usage/UsageStore.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Log.h"
#include "Foundation/Numbers.h"
#include "Foundation/QuorvelWritePolicy.h"
#include "Foundation/TemporaryFiles.h"
#include "Foundation/ThreadName.h"
#include "Usage/UsageStoreContent.h"

namespace quorvel {

namespace {

// Buffered writes of many pieces to one descriptor.
class PieceWriter {
public:
    explicit PieceWriter(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }
    void put(std::string_view piece) {
        if (failed_) return;
        if (buffer_.size() + piece.size() > kBufferSize) {
            flush();
            if (piece.size() >= kBufferSize) {
                writeAll(piece);
                return;
            }
        }
        buffer_.append(piece);
    }
    bool finish() {
        flush();
        return !failed_;
    }
    int error() const { return error_; }

private:
    static constexpr size_t kBufferSize = 1 << 20;
    void flush() {
        if (!buffer_.empty()) writeAll(buffer_);
        buffer_.clear();
    }
    void writeAll(std::string_view data) {
        while (!failed_ && !data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                failed_ = true;
                error_ = errno;
                return;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
    }
    int fd_;
    std::string buffer_;
    bool failed_ = false;
    int error_ = 0;
};


// The file's and the journal's records, written straight into the output:
// the same text as dumping the records' toJson() (same members in the same
// order, the same number forms), without building a JSON value per record.
void putText(std::string& out, std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
            out += dumpJson(Json(std::string(text)));  // escapes, and mends broken UTF-8
            return;
        }
    }
    out += '"';
    out += text;
    out += '"';
}

void putNumber(std::string& out, int64_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

void putNumber(std::string& out, double value) {
    if (!std::isfinite(value)) value = 0.0;
    char buffer[64];
    char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void putMember(std::string& out, const char* name) {
    out += ",\"";
    out += name;
    out += "\":";
}

template <class T>
void putOptional(std::string& out, const char* name, const std::optional<T>& value) {
    if (!value) return;
    if constexpr (std::is_same_v<T, double>) {
        if (!std::isfinite(*value)) return;
    }
    putMember(out, name);
    if constexpr (std::is_same_v<T, std::string>) putText(out, *value);
    else putNumber(out, *value);
}

void putOptional(std::string& out, const char* name, const std::optional<std::string_view>& value) {
    if (!value) return;
    putMember(out, name);
    putText(out, *value);
}

void putEvent(std::string& out, const detail::UsageEventView& e) {
    out += "{\"id\":";
    putText(out, e.id);
    putMember(out, "agentType");
    putText(out, rawValue(e.agentType));
    putMember(out, "sessionId");
    putText(out, e.sessionId);
    putOptional(out, "turnId", e.turnId);
    putOptional(out, "modelId", e.modelId);
    for (const auto& c : kTokenCountNames) putOptional(out, c.name, e.*c.member);
    putOptional(out, "costEstimateUSD", e.costEstimateUSD);
    putOptional(out, "quotaRemainingPercent", e.quotaRemainingPercent);
    putMember(out, "timestamp");
    putNumber(out, e.timestamp.secondsSince2001());
    putMember(out, "source");
    putText(out, e.source);
    out += '}';
}

void putSession(std::string& out, const SessionUsageRecord& r) {
    out += "{\"id\":";
    putText(out, r.id);
    putMember(out, "agentType");
    putText(out, rawValue(r.agentType));
    putOptional(out, "modelId", r.modelId);
    putMember(out, "startedAt");
    putNumber(out, r.startedAt.secondsSince2001());
    putMember(out, "lastActiveAt");
    putNumber(out, r.lastActiveAt.secondsSince2001());
    putMember(out, "durationSeconds");
    putNumber(out, r.durationSeconds);
    for (const auto& t : kTokenTotalNames) {
        putMember(out, t.name);
        putNumber(out, r.*t.member);
    }
    putOptional(out, "estimatedCostUSD", r.estimatedCostUSD);
    putOptional(out, "contextWindow", r.contextWindow);
    putOptional(out, "quotaRemainingPercent", r.quotaRemainingPercent);
    out += '}';
}

} // namespace

UsageStore::JournalRead UsageStore::readJournalFile(const std::function<void(const UsageEvent&)>& apply,
                                                    const std::atomic<bool>* stop) const {
    JournalRead read;
    const std::string path = journalPath();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return read;
        read.end = JournalRead::End::failed;
        read.error = detail::failureText("Could not open " + path, errno);
        return read;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        read.end = JournalRead::End::failed;
        read.error = path + " is not a file";
        return read;
    }
    read.identity = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    // Applied line by line as read: a journal can be as large as the file.
    try {
        const JournalLines lines = readJournal(
            fd,
            [&](const UsageEvent& e) {
                ++read.replayed;
                if (!(e.costEstimateUSD && !std::isfinite(*e.costEstimateUSD))) apply(e);
            },
            stop);
        read.complete = lines.complete;
        read.bad = lines.bad;
    } catch (const ReadStopped&) {
        read.end = JournalRead::End::stopped;
    } catch (const ReadFailure& failure) {
        read.end = JournalRead::End::failed;
        read.error = detail::failureText("Could not read " + path, failure.error);
    } catch (const std::bad_alloc&) {
        read.end = JournalRead::End::failed;
        read.error = "Not enough memory to read " + path;
    }
    ::close(fd);
    if (read.bad > 0)
        qCWarning(log::usageStore(), "Skipped %ld unreadable lines of the usage journal %s", static_cast<long>(read.bad),
                  log::escaped(path).c_str());
    if (read.replayed > 0)
        qCInfo(log::usageStore(), "Replayed %ld usage changes from the journal", static_cast<long>(read.replayed));
    if (read.end == JournalRead::End::stopped)
        qCInfo(log::usageStore(), "Stopped reading the usage journal back; it is kept for the next start");
    return read;
}

void UsageStore::adoptJournalRead(const JournalRead& read) {
    // A torn last line is cut off before the next append.
    journalBytes_ = read.complete;
    journalIdentity_ = read.identity;
}

std::optional<std::string> UsageStore::replayJournalLocked() {
    const JournalRead read = readJournalFile([this](const UsageEvent& e) { applyLocked(e); }, nullptr);
    if (read.end != JournalRead::End::read) return read.error;
    adoptJournalRead(read);
    return std::nullopt;
}

void UsageStore::replayJournal() {
    // The journal's state belongs to the replay until it ends; a save that
    // cannot wait for it asks it to stop first (see save()).
    std::lock_guard saveLock(saveMutex_);
    using Holding = SaveState::Holding;
    // Only a reset ends the reading back from outside (a stop or a flush
    // asks it to stop and leaves the ending to it): once the store holds
    // anything else, what is left of the journal is forgotten.
    constexpr size_t kBatch = 512;
    std::vector<UsageEvent> batch;
    auto applyBatch = [&] {
        std::lock_guard lock(mutex_);
        if (save_.holding() == Holding::readingJournal)
            for (const UsageEvent& e : batch) applyLocked(e);
        batch.clear();
    };
    const JournalRead read = readJournalFile(
        [&](const UsageEvent& e) {
            batch.push_back(e);
            if (batch.size() >= kBatch) applyBatch();
        },
        &stopReplay_);
    if (!batch.empty()) applyBatch();
    if (read.end == JournalRead::End::failed)
        qCWarning(log::usageStore(), "Could not load the usage file yet (%s); keeping it untouched and trying again later",
                  log::escaped(read.error).c_str());
    {
        std::lock_guard lock(mutex_);
        // After a reset the store already holds everything (the empty store).
        if (save_.holding() == Holding::readingJournal) {
            switch (read.end) {
            case JournalRead::End::read:
                adoptJournalRead(read);
                save_.hold(Holding::everything);
                break;
            case JournalRead::End::stopped:
                save_.hold(Holding::partOfJournal);
                break;
            case JournalRead::End::failed:
                // The file's content is taken, but a fold would lose the
                // journal's: the load is tried again later.
                save_.hold(Holding::notLoaded);
                break;
            }
        }
        // Recorded meanwhile, after the journal's older changes (a reset
        // dropped them with everything else).
        for (const UsageEvent& e : recordedDuringReplay_) applyLocked(e);
        recordedDuringReplay_.clear();
        recordedDuringReplay_.shrink_to_fit();
    }
    replayDone_.notify_all();
}

void UsageStore::interruptReplay() { stopReplay_ = true; }

void UsageStore::waitForReplay(std::unique_lock<std::mutex>& lock) const {
    replayDone_.wait(lock, [this] { return save_.holding() != SaveState::Holding::readingJournal; });
}

void UsageStore::journalLocked(const UsageEvent& event) {
    const bool wake = save_.queue([&](std::string& lines) {
        putEvent(lines, detail::UsageEventView::of(event));
        lines += '\n';
    });
    if (wake) wakeSaverLocked();
}

void UsageStore::wakeSaverLocked() {
    if (!saver_.joinable() && !stopping_) startSaverLocked();
    wake_.notify_one();
}

void UsageStore::startSaverLocked() {
    try {
        saver_ = std::thread([this] { saverLoop(); });
    } catch (const std::system_error& e) {
        // Recording goes on; flush() (at shut-down) still saves.
        qCCritical(log::usageStore(), "Could not start the usage store's saver: %s", e.what());
    }
}

void UsageStore::saverLoop() {
    nameThisThread("usage.saver");
    bool replay = false;
    {
        std::lock_guard lock(mutex_);
        replay = save_.holding() == SaveState::Holding::readingJournal;
    }
    if (replay) replayJournal();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!wake_.wait_for(lock, kFileCheckInterval, [this] { return stopping_ || save_.saverHasWork(); })) {
            // Idle: the file or the journal may have been deleted or replaced
            // by another program meanwhile, and what only they held would be
            // lost with the next crash. It is saved again at once.
            if (!save_.mayFold()) continue;
            lock.unlock();
            if (filesChangedUnderUs()) save(SaveRequest::whenDue);
            lock.lock();
            continue;
        }
        if (stopping_) break;
        // At most one save per interval (records meanwhile join it), and after
        // a failure not before a pause; a deferred load is tried now and then;
        // the rest of a burst goes out once the records pause, not a whole
        // interval after the burst's last append.
        const auto due = save_.nextRound(lastLoadAttempt_);
        auto burst = [this] { return save_.burstWaiting(); };
        wake_.wait_until(lock, due, [&] { return stopping_ || burst(); });
        if (stopping_) break;
        if (std::chrono::steady_clock::now() < due && !burst()) continue;
        save_.startRound();
        lock.unlock();
        save(SaveRequest::whenDue);
        lock.lock();
    }
}

bool UsageStore::filesChangedUnderUs() {
    std::lock_guard saveLock(saveMutex_);
    return !journalAsLeft() || !fileAsLeft();
}

void UsageStore::flush() { save(SaveRequest::everythingNow); }

void UsageStore::save(SaveRequest request) {
    using Step = SaveState::Step;
    {
        // Only the saver's thread saves during the replay, once it is over;
        // anyone else (a stop, a reset) does not wait for a long journal.
        std::lock_guard lock(mutex_);
        if (save_.holding() == SaveState::Holding::readingJournal) stopReplay_ = true;
    }
    std::lock_guard saveLock(saveMutex_);
    // A file that could not be loaded yet is never written over; changes
    // still go to the journal, which a later load reads back.
    if (request == SaveRequest::everythingNow)
        retryDeferredLoad();
    else
        retryDeferredLoadWhenDue();
    const bool journalIntact = journalAsLeft();
    const bool fileIntact = fileAsLeft();
    Step step = Step::none;
    std::string batch;
    bool mayFold = false;
    {
        std::lock_guard lock(mutex_);
        if (!fileIntact && save_.mayFold()) {
            // Deleted or replaced: what it held lives only in memory now.
            qCWarning(log::usageStore(), "The usage file %s was removed or changed by another program; saving all usage in it now",
                      log::escaped(filePath_).c_str());
            save_.fileMustChange();
        }
        if (!journalIntact) {
            if (save_.mayFold()) {
                // What it held is lost or out of reach, and the file holds
                // only what the last fold put there: everything memory holds
                // goes into the file now.
                qCWarning(log::usageStore(), "The usage journal %s was removed or changed by another program; saving all usage in %s now",
                          log::escaped(journalPath()).c_str(), log::escaped(filePath_).c_str());
                save_.fileMustChange();
            } else {
                // Memory does not hold everything either: appended after
                // whatever is there now, on a line of its own.
                if (journalFd_ >= 0) ::close(journalFd_);
                journalFd_ = -1;
                journalBytes_.reset();
                journalIdentity_.reset();
            }
        }
        step = save_.plan(request, {setAsidePending_, journalBytes_.value_or(0),
                                    std::max<uint64_t>(journalFoldMinimum_, fileBytes_)});
        if (step == Step::none) return;
        batch = save_.begin(step);
        mayFold = save_.mayFold();
    }

    std::string error;
    bool setAsideDone = false;
    bool ok;
    if (!QuorvelWritePolicy::mayWrite(filePath_)) {
        // Only where the write policy allows (the journal lives beside the file).
        error = QuorvelWriteSecurityError::writeDisallowed(filePath_, QuorvelWritePolicy::kOutsideReason)
                    .errorDescription();
        ok = false;
    } else {
        std::optional<std::string> failure;
        if (step == Step::fold) {
            const Fold fold = foldIntoFile();
            failure = fold.failure;
            setAsideDone = fold.setAside;
        } else {
            bool unappendable = false;
            failure = appendToJournal(batch, &unappendable);
            if (!failure) {
                journalFallbackLogged_ = false;
            } else if (unappendable && mayFold) {
                // Something that is not a file of ours at the journal's path (a
                // directory, say): the changes go into the file instead, so
                // that they are on disk as soon as they would have been.
                if (!journalFallbackLogged_)
                    qCWarning(log::usageStore(), "%s; saving usage in %s instead until the journal can be written",
                              log::escaped(*failure).c_str(), log::escaped(filePath_).c_str());
                journalFallbackLogged_ = true;
                const Fold fold = foldIntoFile();
                failure = fold.failure;
                setAsideDone = fold.setAside;
            }
        }
        ok = !failure;
        if (failure) error = *failure;
    }
    bool logIt = false;
    bool recovered = false;
    {
        std::lock_guard lock(mutex_);
        if (setAsideDone) setAsidePending_ = false;
        if (ok) {
            recovered = save_.succeeded(std::move(batch));
        } else {
            logIt = save_.failed(request, std::move(batch));
            // Whoever asked (a reset, a migration, a flush), the saver retries
            // what is still owed after the pause; records that come meanwhile
            // find it owed and wake no one.
            if (save_.saverHasWork()) wakeSaverLocked();
        }
    }
    if (logIt) qCCritical(log::usageStore(), "Failed to save usage store: %s", log::escaped(error).c_str());
    if (recovered) qCInfo(log::usageStore(), "Usage store saved again after a failed save");
}

UsageStore::WriteFault UsageStore::writeFault(const std::string& path) const {
    return faults_.write ? faults_.write(path) : WriteFault::none;
}

std::optional<std::string> UsageStore::appendToJournal(const std::string& lines, bool* unappendable) {
    std::string error;
    const std::string path = journalPath();
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target(filePath_);
    if (journalFd_ >= 0) {
        // Folded and removed by someone else (another store on the same file)?
        struct stat open {}, named {};
        if (::fstat(journalFd_, &open) != 0 || ::stat(path.c_str(), &named) != 0 || open.st_dev != named.st_dev ||
            open.st_ino != named.st_ino) {
            ::close(journalFd_);
            journalFd_ = -1;
            journalBytes_.reset();
        }
    }
    if (journalFd_ < 0) {
        if (target.has_parent_path()) {
            fs::create_directories(target.parent_path(), ec);
            if (ec) {
                error = "Could not create " + target.parent_path().string() + ": " + ec.message();
                return error;
            }
        }
        journalFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (journalFd_ < 0) {
            const int openError = errno;
            *unappendable = openError != ENOSPC && openError != EMFILE && openError != ENFILE && openError != ENOMEM;
            error = detail::failureText("Could not open " + path, openError);
            return error;
        }
        struct stat st {};
        if (::fstat(journalFd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(journalFd_);
            journalFd_ = -1;
            *unappendable = true;
            error = path + " is not a file";
            return error;
        }
        journalIdentity_ = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        if (journalBytes_) {
            // As the load read it: a torn last line from a crash is cut off.
            if (size > *journalBytes_) (void)::ftruncate(journalFd_, static_cast<off_t>(*journalBytes_));
        } else {
            // Not read by this store: append after whatever is there, on a line of its own.
            journalBytes_ = size;
            char last = '\n';
            if (size > 0 && ::pread(journalFd_, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n' &&
                ::pwrite(journalFd_, "\n", 1, static_cast<off_t>(size)) == 1)
                ++*journalBytes_;
        }
    }
    const uint64_t at = *journalBytes_;
    // Written at the end of the complete lines: a torn line left by a crash or
    // by a failed write (a full disk) is cut off first.
    size_t done = 0;
    int writeError = 0;
    // A full disk writes what fits and then fails.
    const size_t fits = writeFault(path) == WriteFault::noSpace ? lines.size() / 2 : lines.size();
    while (done < lines.size()) {
        ssize_t n = done < fits ? ::pwrite(journalFd_, lines.data() + done, fits - done, static_cast<off_t>(at + done))
                                : (errno = ENOSPC, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            writeError = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!writeError && ::fdatasync(journalFd_) != 0) writeError = errno;
    if (!writeError) {
        journalBytes_ = at + lines.size();
        return std::nullopt;
    }
    (void)::ftruncate(journalFd_, static_cast<off_t>(at));
    // Opened again at the next try (the file may have been replaced meanwhile).
    ::close(journalFd_);
    journalFd_ = -1;
    error = detail::failureText("Could not write " + path, writeError);
    return error;
}

void UsageStore::removeJournal() {
    if (journalFd_ >= 0) ::close(journalFd_);
    journalFd_ = -1;
    // Gone: known to hold nothing (when it was known before).
    if (journalBytes_) journalBytes_ = 0;
    journalIdentity_.reset();
    ::unlink(journalPath().c_str());
}

bool UsageStore::fileAsLeft() const {
    // Not one this store read or wrote: nothing of ours in it.
    if (!fileIdentity_) return true;
    struct stat st {};
    if (::lstat(filePath_.c_str(), &st) != 0) return errno != ENOENT;  // another failure: the fold says it
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == fileIdentity_->device &&
           static_cast<uint64_t>(st.st_ino) == fileIdentity_->inode;
}

bool UsageStore::journalAsLeft() const {
    // Nothing of ours in it: nothing to lose.
    if (!journalBytes_ || *journalBytes_ == 0) return true;
    struct stat st {};
    if (::lstat(journalPath().c_str(), &st) != 0) return errno != ENOENT;  // another failure: the append says it
    if (!S_ISREG(st.st_mode)) return false;
    if (journalIdentity_ &&
        (static_cast<uint64_t>(st.st_dev) != journalIdentity_->device || static_cast<uint64_t>(st.st_ino) != journalIdentity_->inode))
        return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Before the first append, a torn line left by a crash may still follow
    // the complete lines (it is cut off then).
    return journalFd_ >= 0 ? size == *journalBytes_ : size >= *journalBytes_;
}

namespace {

// Writes the whole of `c` as the usage file's JSON: the events, the session
// records, then each event's own key and the keys kept without an event. In
// chunks of about 64 KiB; the bytes handed to `out`.
uint64_t writeStoreFile(PieceWriter& out, const detail::StoreContent& c) {
    uint64_t written = 0;
    out.put("{\"schemaVersion\":1,\"events\":[");
    std::string chunk;
    chunk.reserve(1u << 17);
    auto spill = [&] {
        if (chunk.size() >= (1u << 16)) {
            out.put(chunk);
            written += chunk.size();
            chunk.clear();
        }
    };
    bool first = true;
    auto separate = [&] {
        if (!first) chunk += ',';
        first = false;
    };
    char id[36];
    c.events.forEach([&](const detail::StoredEvent& e) {
        separate();
        putEvent(chunk, c.view(e, id));
        spill();
    });
    chunk += "],\"sessions\":{";
    first = true;
    for (const auto& [key, record] : c.sessions) {
        separate();
        putText(chunk, key);
        chunk += ':';
        putSession(chunk, record);
        spill();
    }
    chunk += "},\"seenKeys\":[";
    first = true;
    std::string key;
    c.events.forEach([&](const detail::StoredEvent& e) {
        if (!(e.flags & detail::StoredEvent::kOwnsKey)) return;
        separate();
        key.clear();
        c.appendKey(key, e);
        putText(chunk, key);
        spill();
    });
    for (const auto ref : c.extraKeys) {
        separate();
        putText(chunk, c.texts.view(ref));
        spill();
    }
    chunk += "]}";
    out.put(chunk);
    return written + chunk.size();
}

// Renames the usage file we could not read to "<file>.unreadable-<unix
// seconds>" (with "-<n>" when that is taken); the failure, if any.
std::optional<std::string> setAsideUnreadableFile(const std::string& filePath, Date now) {
    std::error_code ec;
    const std::string stamp = formatInt(clampToInt64(std::floor(now.secondsSince1970())));
    std::string aside = filePath + ".unreadable-" + stamp;
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n)
        aside = filePath + ".unreadable-" + stamp + "-" + std::to_string(n);
    if (::rename(filePath.c_str(), aside.c_str()) != 0 && errno != ENOENT)
        return detail::failureText("Could not set aside the unreadable " + filePath, errno);
    qCInfo(log::usageStore(), "Set aside the unreadable usage file as %s", log::escaped(aside).c_str());
    return std::nullopt;
}

// Makes a rename in `directory` durable.
void syncDirectory(const std::filesystem::path& directory) {
    int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace

UsageStore::Fold UsageStore::foldIntoFile() {
    namespace fs = std::filesystem;
    const fs::path target(filePath_);
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return {"Could not create " + target.parent_path().string() + ": " + ec.message(), false};
    }
    std::string temp;
    int fd = createTemporaryBeside(filePath_, &temp);
    if (fd < 0) return {detail::failureText("Could not create a temporary file beside " + filePath_, errno), false};
    // Encoded while the lock is held, so that the file is one consistent
    // state; what is recorded from here on waits for the journal.
    bool setAside = false;
    size_t folded = 0;  // bytes of unjournaled lines whose changes this file holds
    uint64_t resetsAtFold = 0;
    uint64_t written = 0;
    bool ok;
    int writeError = 0;
    {
        std::lock_guard lock(mutex_);
        setAside = setAsidePending_;
        PieceWriter out(fd);
        written = writeStoreFile(out, *content_);
        ok = out.finish();
        writeError = out.error();
        folded = save_.linesWaiting();
        resetsAtFold = resets_;
    }
    if (ok && writeFault(filePath_) == WriteFault::noSpace) {
        ok = false;
        writeError = ENOSPC;
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        writeError = errno;
    }
    struct stat written_st {};
    const bool identified = ok && ::fstat(fd, &written_st) == 0;
    if (::close(fd) != 0 && ok) {
        ok = false;
        writeError = errno;
    }
    bool setAsideDone = false;
    if (ok && setAside) {
        // The file we could not read is kept beside the new one.
        if (auto failure = setAsideUnreadableFile(filePath_, clock_->now())) {
            ::unlink(temp.c_str());
            return {failure, false};
        }
        setAsideDone = true;
    }
    if (ok && ::rename(temp.c_str(), filePath_.c_str()) != 0) {
        ok = false;
        writeError = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return {detail::failureText("Could not write " + filePath_, writeError), setAsideDone};
    }
    if (target.has_parent_path()) syncDirectory(target.parent_path());
    fileBytes_ = written;
    if (identified)
        fileIdentity_ = FileIdentity{static_cast<uint64_t>(written_st.st_dev), static_cast<uint64_t>(written_st.st_ino)};
    else
        fileIdentity_.reset();
    // The journal's changes are all in the file now; later ones wait in memory.
    removeJournal();
    std::lock_guard lock(mutex_);
    if (resets_ != resetsAtFold) return {std::nullopt, setAsideDone};  // the reset's own fold follows
    save_.folded(folded);
    return {std::nullopt, setAsideDone};
}

} // namespace quorvel
