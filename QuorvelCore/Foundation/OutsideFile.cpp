/*
 * Reads files whose paths come from outside without blocking on FIFOs or reading without bound.
 * openRegularFile opens, fstats and refuses anything but a regular file, then hands back a
 * blocking descriptor. readOutsideFile builds on it to read at most maxBytes and return a
 * FileStamp. checkRegularFile only stats the path, and readKernelFile reads a bounded prefix and
 * can refuse a final symlink. Failures map to OutsideFileError, with ENOENT and ENOTDIR as missing
 * and other errno values as unreadable.
 */
#include "Foundation/OutsideFile.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <fcntl.h>
#include <unistd.h>

namespace quorvel {

namespace {

// One number per time, so stamps compare exactly.
int64_t nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

OutsideFileError errorForErrno(int error) {
    return error == ENOENT || error == ENOTDIR ? OutsideFileError::missing : OutsideFileError::unreadable;
}

// Lets callers pass null when they do not want the reason.
void set(OutsideFileError* out, OutsideFileError value) {
    if (out) *out = value;
}

} // namespace

FileStamp FileStamp::of(const struct stat& info) {
    return FileStamp{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino),
                     static_cast<int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

const char* describe(OutsideFileError error) {
    switch (error) {
    case OutsideFileError::none: return "readable";
    case OutsideFileError::missing: return "missing";
    case OutsideFileError::notRegular: return "not a regular file";
    case OutsideFileError::unreadable: return "not readable";
    case OutsideFileError::tooLarge: return "too large";
    }
    // Reached only by a value outside the enumerators.
    return "not readable";
}

int openRegularFile(const std::string& path, struct stat* info, OutsideFileError* error) {
    set(error, OutsideFileError::none);
    if (path.empty()) {
        set(error, OutsideFileError::missing);
        return -1;
    }
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        set(error, errorForErrno(errno));
        return -1;
    }
    struct stat st {};
    // fstat on the descriptor checks the file actually opened, not whatever the path names
    // afterwards.
    if (::fstat(fd, &st) != 0) {
        set(error, OutsideFileError::unreadable);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        set(error, OutsideFileError::notRegular);
        ::close(fd);
        return -1;
    }
    // Clears O_NONBLOCK for later reads; if F_GETFL fails the flag stays set.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (info) *info = st;
    return fd;
}

OutsideFileRead readOutsideFile(const std::string& path, std::size_t maxBytes) {
    OutsideFileRead result;
    struct stat st {};
    const int fd = openRegularFile(path, &st, &result.error);
    if (fd < 0) return result;
    result.stamp = FileStamp::of(st);
    // Refuses by stated size before reading anything.
    if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        result.error = OutsideFileError::tooLarge;
        ::close(fd);
        return result;
    }
    // The size is a hint only: the file may grow or shrink while it is read.
    result.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t length = 0;
    for (;;) {
        // A full buffer means the file grew; e.g. maxBytes 10000, stated size 100: 101 bytes, then
        // 4096, 8192, then 10001, and filling that gives tooLarge.
        if (length == result.bytes.size()) {
            if (length > maxBytes) {
                result.error = OutsideFileError::tooLarge;
                break;
            }
            // maxBytes+1 leaves room for one byte proving the file exceeds the limit; the check
            // avoids overflow at the maximum size_t.
            const std::size_t cap = maxBytes < std::numeric_limits<std::size_t>::max() ? maxBytes + 1 : maxBytes;
            result.bytes.resize(std::min(cap, std::max<std::size_t>(length * 2, 4096)));
        }
        const ssize_t n = ::read(fd, result.bytes.data() + length, result.bytes.size() - length);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.error = OutsideFileError::unreadable;
            break;
        }
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
    }
    if (result.error == OutsideFileError::none && length > maxBytes) result.error = OutsideFileError::tooLarge;
    ::close(fd);
    // On any error bytes are empty, while stamp stays set once the file was opened.
    if (result.error != OutsideFileError::none) {
        result.bytes.clear();
        return result;
    }
    // Trims the spare byte and growth to what was read.
    result.bytes.resize(length);
    return result;
}

OutsideFileError checkRegularFile(const std::string& path) {
    struct stat st {};
    if (path.empty()) return OutsideFileError::missing;
    // stat follows symlinks, so a link to a regular file passes.
    if (::stat(path.c_str(), &st) != 0) return errorForErrno(errno);
    return S_ISREG(st.st_mode) ? OutsideFileError::none : OutsideFileError::notRegular;
}

std::optional<std::string> readKernelFile(const std::string& path, std::size_t maxBytes, FinalLink finalLink) {
    // O_NOFOLLOW makes open fail when the last component is a symlink; earlier components are
    // still followed.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (finalLink == FinalLink::refuse ? O_NOFOLLOW : 0);
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    bool failed = false;
    // Stops at maxBytes and returns the prefix without error, unlike readOutsideFile; the file
    // type is not checked.
    while (out.size() < maxBytes) {
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A read error discards any text already read.
    if (failed) return std::nullopt;
    return out;
}

} // namespace quorvel
