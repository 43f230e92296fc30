/*
 * Loads and rewrites the usage file on disk. load opens the path as a regular file, streams it
 * through UsageFileCodec::decodeFile, and records the file's identity and length under mutex_.
 * write encodes into a temporary beside the path, flushes it, sets the unreadable file aside when
 * asked, renames the temporary over the path and syncs the directory. asLeft compares the path's
 * current lstat identity with the recorded one, so the store can tell whether someone else
 * replaced or removed the file. The LoadFault values stand in for open, read and memory failures.
 */
#include "Usage/UsageFile.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Log.h"
#include "Foundation/Numbers.h"
#include "Foundation/OutsideFile.h"
#include "Foundation/TemporaryFiles.h"

namespace quorvel {

namespace {

// Renames the usage file we could not read to "<file>.unreadable-<unix
// seconds>" (with "-<n>" when that is taken); the failure, if any.
std::optional<std::string> setAsideUnreadableFile(const std::string& filePath, Date now) {
    std::error_code ec;
    // Whole seconds, floored: 1700000000.7 becomes "1700000000".
    const std::string stamp = formatInt(clampToInt64(std::floor(now.secondsSince1970())));
    std::string aside = filePath + ".unreadable-" + stamp;
    // Tries "-1", "-2" and so on until nothing is there; symlink_status makes a dangling link
    // count as taken.
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n)
        aside = filePath + ".unreadable-" + stamp + "-" + std::to_string(n);
    // ENOENT means the file is already gone: there is nothing to keep, so this counts as success.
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

UsageFile::Load UsageFile::load(LoadFault fault) {
    Load load;
    struct stat st {};
    OutsideFileError openError = OutsideFileError::none;
    // The openError fault sets errno to EMFILE so that the deferred message carries an error text.
    int fd = fault == LoadFault::openError ? (errno = EMFILE, -1) : openRegularFile(path_, &st, &openError);
    if (fd < 0) {
        // A missing file returns the default Load, whose outcome is noFile.
        if (openError == OutsideFileError::missing) return load;
        // Something that is not a file cannot hold the store's content.
        load.outcome = openError == OutsideFileError::notRegular ? LoadOutcome::unreadable : LoadOutcome::deferred;
        if (load.outcome == LoadOutcome::deferred) load.error = detail::failureText("Could not open " + path_, errno);
        return load;
    }
    std::optional<UsageFileCodec::DecodedFile> decoded;
    try {
        if (fault == LoadFault::readError) throw UsageFileCodec::ReadFailure{EIO};
        if (fault == LoadFault::outOfMemory) throw std::bad_alloc();
        decoded = UsageFileCodec::decodeFile(fd, static_cast<size_t>(st.st_size));
    } catch (const UsageFileCodec::ReadFailure& failure) {
        load.error = detail::failureText("Could not read " + path_, failure.error);
    } catch (const std::bad_alloc&) {
        load.error = "Not enough memory to read " + path_;
    }
    ::close(fd);
    // A read error or lack of memory says nothing about the content, so the load is deferred and
    // the file is not marked unreadable.
    if (!load.error.empty()) {
        load.outcome = LoadOutcome::deferred;
        return load;
    }
    // decodeFile gives nullopt for bytes that are not a usage file.
    if (!decoded) {
        load.outcome = LoadOutcome::unreadable;
        return load;
    }
    {
        // The identity is recorded only after a full decode, so asLeft watches only a file whose
        // content was taken in.
        std::lock_guard lock(mutex_);
        bytes_ = decoded->layout.bytes;
        identity_ = detail::FileIdentity::of(st);
    }
    load.layout = decoded->layout;
    load.content = std::move(decoded->content);
    load.outcome = load.layout.legacy ? LoadOutcome::migrated : LoadOutcome::loaded;
    return load;
}

UsageFile::Written UsageFile::write(const std::function<UsageFileCodec::Written(int fd)>& encode, bool setAsideFirst,
                                    Date now) {
    namespace fs = std::filesystem;
    const fs::path target(path_);
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return {"Could not create " + target.parent_path().string() + ": " + ec.message(), false};
    }
    std::string temp;
    int fd = createTemporaryBeside(path_, &temp);
    if (fd < 0) return {detail::failureText("Could not create a temporary file beside " + path_, errno), false};
    const UsageFileCodec::Written written = encode(fd);
    bool ok = written.error == 0;
    int writeError = written.error;
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        writeError = errno;
    }
    struct stat writtenStat {};
    // fstat runs before close, so it gets the identity of the written inode, which the rename
    // keeps.
    const bool identified = ok && ::fstat(fd, &writtenStat) == 0;
    if (::close(fd) != 0 && ok) {
        ok = false;
        writeError = errno;
    }
    bool setAside = false;
    // The old file is set aside only after the temporary is fully written and flushed, so a failed
    // encode leaves the unreadable file where it is.
    if (ok && setAsideFirst) {
        // The file we could not read is kept beside the new one.
        if (auto failure = setAsideUnreadableFile(path_, now)) {
            ::unlink(temp.c_str());
            return {failure, false};
        }
        setAside = true;
    }
    // The rename replaces the path in one step, so readers see either the old file or the new one.
    if (ok && ::rename(temp.c_str(), path_.c_str()) != 0) {
        ok = false;
        writeError = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return {detail::failureText("Could not write " + path_, writeError), setAside};
    }
    // The directory is synced so that the rename survives a crash.
    if (target.has_parent_path()) syncDirectory(target.parent_path());
    std::lock_guard lock(mutex_);
    bytes_ = written.bytes;
    if (identified) identity_ = detail::FileIdentity::of(writtenStat);
    else identity_.reset();
    return {std::nullopt, setAside};
}

bool UsageFile::asLeft() const {
    std::optional<detail::FileIdentity> identity;
    {
        std::lock_guard lock(mutex_);
        identity = identity_;
    }
    // Not one this store read or wrote: nothing of ours in it.
    if (!identity) return true;
    struct stat st {};
    // A missing file counts as deleted (false); any other lstat error answers true and leaves the
    // fold to report it.
    if (::lstat(path_.c_str(), &st) != 0) return errno != ENOENT;  // another failure: the fold says it
    // A symlink or a non-regular file at the path counts as replaced.
    return S_ISREG(st.st_mode) && detail::FileIdentity::of(st) == *identity;
}

bool UsageFile::known() const {
    std::lock_guard lock(mutex_);
    return identity_.has_value();
}

uint64_t UsageFile::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

} // namespace quorvel
