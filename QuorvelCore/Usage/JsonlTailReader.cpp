#include "Usage/JsonlTailReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "Foundation/OutsideFile.h"
#include "Foundation/OutsideFileReport.h"

namespace quorvel {

namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

ssize_t preadFully(int fd, char* into, size_t length, uint64_t at) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, into + done, length - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int64_t modifiedNanoseconds(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

int64_t changedNanoseconds(const struct stat& st) {
    return static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// FNV-1a, 64 bits: enough to tell a rewritten head from the one read.
uint64_t hashBytes(std::string_view bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::optional<uint64_t> headHash(int fd, uint64_t offset) {
    std::string head(static_cast<size_t>(std::min<uint64_t>(offset, JsonlTailReader::kHeadBytes)), '\0');
    if (preadFully(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) return std::nullopt;
    return hashBytes(head);
}

// The bytes before the stored offset are still those that were read, as far
// as the first kHeadBytes and the last kTailBytes tell.
bool endsStillMatch(int fd, const JsonlFileState& state) {
    if (!state.tail.empty()) {
        std::string bytes(state.tail.size(), '\0');
        ssize_t n = preadFully(fd, bytes.data(), bytes.size(), state.offset - state.tail.size());
        if (n != static_cast<ssize_t>(bytes.size()) || bytes != state.tail) return false;
    }
    return headHash(fd, state.offset) == state.headHash;
}

} // namespace

JsonlReadResult JsonlTailReader::readNewLines(const std::string& path, JsonlFileState& state,
                                              const LineHandler& onLine, const std::function<void()>& onRestart,
                                              const std::atomic<bool>* cancel) {
    JsonlReadResult result;
    // A FIFO named like a log must neither block nor be read.
    struct stat st {};
    OutsideFileError openError = OutsideFileError::none;
    FileDescriptor file(openRegularFile(path, &st, &openError));
    reportOutsideFile(path, openError);
    if (file.get() < 0) return result;
    result.opened = true;

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const int64_t modified = modifiedNanoseconds(st);
    const int64_t changed = changedNanoseconds(st);
    const auto cancelled = [&] { return cancel && cancel->load(std::memory_order_relaxed); };
    bool restart = false;
    if (state.known && (state.device != static_cast<uint64_t>(st.st_dev) ||
                        state.inode != static_cast<uint64_t>(st.st_ino))) {
        restart = true;
    } else if (size < state.offset) {
        restart = true;
    } else if (state.offset > 0 && !endsStillMatch(file.get(), state)) {
        restart = true;
    } else if (state.known && size == state.offset + state.partialLength) {
        if (modified == state.modifiedNs && changed == state.changedNs) return result;  // nothing new
        // Written without growing: rewritten in place (the store absorbs the repeats).
        if (state.offset > 0) restart = true;
    }
    if (restart) {
        state = JsonlFileState{};
        result.restarted = true;
        if (onRestart) onRestart();
    }
    // A partial line the file no longer reaches the end of is looked at again.
    if (size < state.offset + state.partialLength) state.partialLength = 0;
    state.known = true;
    state.device = static_cast<uint64_t>(st.st_dev);
    state.inode = static_cast<uint64_t>(st.st_ino);
    state.modifiedNs = modified;
    state.changedNs = changed;

    const uint64_t startOffset = state.offset;
    std::vector<char> buffer;

    // The unterminated line seen before: look for its end in what came after
    // it only, without holding it.
    if (state.partialLength > 0) {
        buffer.resize(kBlockSize);
        uint64_t position = state.offset + state.partialLength;
        std::optional<uint64_t> lineEnd;
        while (!lineEnd) {
            if (cancelled()) {
                result.cancelled = true;
                break;
            }
            ssize_t n = preadFully(file.get(), buffer.data(), kBlockSize, position);
            if (n <= 0) break;
            result.bytesFetched += static_cast<uint64_t>(n);
            if (auto* newline = static_cast<char*>(std::memchr(buffer.data(), '\n', static_cast<size_t>(n))))
                lineEnd = position + static_cast<uint64_t>(newline - buffer.data());
            else
                position += static_cast<uint64_t>(n);
        }
        if (!lineEnd) {
            state.partialLength = position - state.offset;
        } else {
            state.partialLength = 0;
            if (*lineEnd - state.offset > kMaxLineLength) {
                // Too long to read: passed over, as it would have been whole.
                state.offset = *lineEnd + 1;
                ++state.lineCount;
            }
        }
    }

    if (state.partialLength == 0 && !result.cancelled) {
        size_t capacity = kBlockSize;
        buffer.assign(capacity + kLinePadding, '\0');
        size_t begin = 0, end = 0;             // unread bytes in buffer[begin, end)
        uint64_t readPosition = state.offset;  // file position of buffer[end]
        bool skipping = false;                 // inside a line longer than kMaxLineLength
        uint64_t skippedBytes = 0;

        for (;;) {
            for (;;) {
                if (cancelled()) {
                    result.cancelled = true;
                    break;
                }
                char* lineStart = buffer.data() + begin;
                auto* newline = static_cast<char*>(std::memchr(lineStart, '\n', end - begin));
                if (!newline) break;
                const size_t length = static_cast<size_t>(newline - lineStart);
                if (skipping) {
                    skipping = false;
                    state.offset += skippedBytes + length + 1;
                    skippedBytes = 0;
                    ++state.lineCount;
                } else {
                    std::string_view text(lineStart, length);
                    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
                    if (!text.empty()) {
                        onLine(JsonlLine{text, state.lineCount});
                        ++state.lineCount;
                    }
                    state.offset += length + 1;
                }
                begin += length + 1;
            }
            if (result.cancelled) break;

            if (skipping) {
                skippedBytes += end - begin;
                begin = end = 0;
            } else if (begin > 0) {
                std::memmove(buffer.data(), buffer.data() + begin, end - begin);
                end -= begin;
                begin = 0;
            }
            // What is left holds no line end: the start of a line still being written.
            const uint64_t unterminated = skippedBytes + (end - begin);
            if (end == capacity) {
                if (capacity >= kMaxLineLength) {
                    skipping = true;
                    skippedBytes = end;
                    begin = end = 0;
                } else {
                    capacity = std::min(capacity * 2, kMaxLineLength);
                    buffer.resize(capacity + kLinePadding);
                }
            }
            if (cancelled()) {
                state.partialLength = unterminated;
                result.cancelled = true;
                break;
            }
            ssize_t n = preadFully(file.get(), buffer.data() + end, capacity - end, readPosition);
            if (n <= 0) {
                state.partialLength = unterminated;
                break;
            }
            result.bytesFetched += static_cast<uint64_t>(n);
            end += static_cast<size_t>(n);
            readPosition += static_cast<uint64_t>(n);
        }
    }

    result.bytesRead = state.offset - startOffset;
    if (result.bytesRead > 0) {
        const size_t tailLength = static_cast<size_t>(std::min<uint64_t>(kTailBytes, state.offset));
        std::string tail(tailLength, '\0');
        if (preadFully(file.get(), tail.data(), tailLength, state.offset - tailLength) ==
            static_cast<ssize_t>(tailLength))
            state.tail = std::move(tail);
        else
            state.tail.clear();
    }
    if (result.bytesRead > 0 || result.restarted) state.headHash = headHash(file.get(), state.offset).value_or(0);
    // The times after reading: bytes appended while reading were read too, and
    // must not make the next read take the file for rewritten.
    struct stat after {};
    if (::fstat(file.get(), &after) == 0) {
        state.modifiedNs = modifiedNanoseconds(after);
        state.changedNs = changedNanoseconds(after);
    }
    return result;
}

} // namespace quorvel
