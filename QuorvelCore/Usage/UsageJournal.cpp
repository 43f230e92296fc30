#include "Usage/UsageJournal.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Log.h"
#include "Usage/UsageFileCodec.h"

namespace quorvel {

UsageJournal::~UsageJournal() {
    if (fd_ >= 0) ::close(fd_);
}

UsageJournal::Read UsageJournal::Held::read(const std::function<void(const UsageEvent&)>& apply,
                                            const std::atomic<bool>* stop) const {
    Read read;
    const std::string& path = journal_.path_;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return read;
        read.end = Read::End::failed;
        read.error = detail::failureText("Could not open " + path, errno);
        return read;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        read.end = Read::End::failed;
        read.error = detail::failureText("Could not read " + path, code);
        return read;
    }
    if (!S_ISREG(st.st_mode)) {
        // Something that is no journal of ours (a directory, say) holds
        // nothing to read back: the store holds everything, and its saves go
        // into the file until the journal can be written, as while running.
        ::close(fd);
        return read;
    }
    read.identity = detail::FileIdentity::of(st);
    // Applied line by line as read: a journal can be as large as the file.
    try {
        const UsageFileCodec::JournalLines lines = UsageFileCodec::readJournal(
            fd,
            [&](const UsageEvent& e) {
                ++read.replayed;
                if (!(e.costEstimateUSD && !std::isfinite(*e.costEstimateUSD))) apply(e);
            },
            stop);
        read.complete = lines.complete;
        read.bad = lines.bad;
    } catch (const UsageFileCodec::ReadStopped&) {
        read.end = Read::End::stopped;
    } catch (const UsageFileCodec::ReadFailure& failure) {
        read.end = Read::End::failed;
        read.error = detail::failureText("Could not read " + path, failure.error);
    } catch (const std::bad_alloc&) {
        read.end = Read::End::failed;
        read.error = "Not enough memory to read " + path;
    }
    ::close(fd);
    if (read.bad > 0)
        qCWarning(log::usageStore(), "Skipped %ld unreadable lines of the usage journal %s", static_cast<long>(read.bad),
                  log::escaped(path).c_str());
    if (read.replayed > 0)
        qCInfo(log::usageStore(), "Replayed %ld usage changes from the journal", static_cast<long>(read.replayed));
    if (read.end == Read::End::stopped)
        qCInfo(log::usageStore(), "Stopped reading the usage journal back; it is kept for the next start");
    return read;
}

void UsageJournal::Held::adopt(const Read& read) {
    journal_.bytes_ = read.complete;
    journal_.identity_ = read.identity;
}

std::optional<UsageJournal::AppendFailure> UsageJournal::Held::open() {
    UsageJournal& j = journal_;
    if (j.fd_ >= 0) {
        // Folded and removed by someone else (another store on the same file)?
        struct stat open {}, named {};
        using detail::FileIdentity;
        if (::fstat(j.fd_, &open) == 0 && ::stat(j.path_.c_str(), &named) == 0 &&
            FileIdentity::of(open) == FileIdentity::of(named))
            return std::nullopt;
        ::close(j.fd_);
        j.fd_ = -1;
        j.bytes_.reset();
    }
    const std::filesystem::path path(j.path_);
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return AppendFailure{"Could not create " + path.parent_path().string() + ": " + ec.message()};
    }
    j.fd_ = ::open(j.path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (j.fd_ < 0) {
        const int openError = errno;
        const bool unappendable = openError != ENOSPC && openError != EMFILE && openError != ENFILE && openError != ENOMEM;
        return AppendFailure{detail::failureText("Could not open " + j.path_, openError), unappendable};
    }
    struct stat st {};
    if (::fstat(j.fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(j.fd_);
        j.fd_ = -1;
        return AppendFailure{j.path_ + " is not a file", true};
    }
    j.identity_ = detail::FileIdentity::of(st);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (j.bytes_) {
        // As the load read it: a torn last line from a crash is cut off.
        if (size > *j.bytes_) (void)::ftruncate(j.fd_, static_cast<off_t>(*j.bytes_));
    } else {
        // Not read by this store: append after whatever is there, on a line of its own.
        j.bytes_ = size;
        char last = '\n';
        if (size > 0 && ::pread(j.fd_, &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n' &&
            ::pwrite(j.fd_, "\n", 1, static_cast<off_t>(size)) == 1)
            ++*j.bytes_;
    }
    return std::nullopt;
}

std::optional<UsageJournal::AppendFailure> UsageJournal::Held::append(const std::string& lines, bool noSpace) {
    if (auto failure = open()) return failure;
    UsageJournal& j = journal_;
    const uint64_t at = *j.bytes_;
    // Written at the end of the complete lines: a torn line left by a crash or
    // by a failed write (a full disk) is cut off first.
    size_t done = 0;
    int writeError = 0;
    // A full disk writes what fits and then fails.
    const size_t fits = noSpace ? lines.size() / 2 : lines.size();
    while (done < lines.size()) {
        ssize_t n = done < fits ? ::pwrite(j.fd_, lines.data() + done, fits - done, static_cast<off_t>(at + done))
                                : (errno = ENOSPC, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            writeError = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (!writeError && ::fdatasync(j.fd_) != 0) writeError = errno;
    if (!writeError) {
        j.bytes_ = at + lines.size();
        return std::nullopt;
    }
    (void)::ftruncate(j.fd_, static_cast<off_t>(at));
    // Opened again at the next try (the file may have been replaced meanwhile).
    ::close(j.fd_);
    j.fd_ = -1;
    return AppendFailure{detail::failureText("Could not write " + j.path_, writeError)};
}

void UsageJournal::Held::remove() {
    UsageJournal& j = journal_;
    if (j.fd_ >= 0) ::close(j.fd_);
    j.fd_ = -1;
    // Gone: known to hold nothing (when it was known before).
    if (j.bytes_) j.bytes_ = 0;
    j.identity_.reset();
    ::unlink(j.path_.c_str());
}

void UsageJournal::Held::forget() {
    UsageJournal& j = journal_;
    if (j.fd_ >= 0) ::close(j.fd_);
    j.fd_ = -1;
    j.bytes_.reset();
    j.identity_.reset();
}

bool UsageJournal::Held::asLeft() const {
    const UsageJournal& j = journal_;
    // Nothing of ours in it: nothing to lose.
    if (!j.bytes_ || *j.bytes_ == 0) return true;
    struct stat st {};
    if (::lstat(j.path_.c_str(), &st) != 0) return errno != ENOENT;  // another failure: the append says it
    if (!S_ISREG(st.st_mode)) return false;
    if (j.identity_ && detail::FileIdentity::of(st) != *j.identity_) return false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // Before the first append, a torn line left by a crash may still follow
    // the complete lines (it is cut off then).
    return j.fd_ >= 0 ? size == *j.bytes_ : size >= *j.bytes_;
}

} // namespace quorvel
