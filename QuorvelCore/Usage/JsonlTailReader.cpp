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

// Whether the file must be read again from the start: replaced, shrunk,
// rewritten before the stored offset, or written without growing. Nothing
// new at all: nullopt.
std::optional<bool> mustRestart(int fd, const struct stat& st, const JsonlFileState& state) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (state.known && (state.device != static_cast<uint64_t>(st.st_dev) || state.inode != static_cast<uint64_t>(st.st_ino)))
        return true;
    if (size < state.offset) return true;
    if (state.offset > 0 && !endsStillMatch(fd, state)) return true;
    if (state.known && size == state.offset + state.partialLength) {
        if (modifiedNanoseconds(st) == state.modifiedNs && changedNanoseconds(st) == state.changedNs) return std::nullopt;
        // Written without growing: rewritten in place (the store absorbs the repeats).
        return state.offset > 0;
    }
    return false;
}

// Looks for the end of the unterminated line seen before in what came after
// it only, without holding it, and moves `state` on: to the line's start when
// it ended (it is then read whole), else to what is known of it.
void lookForLineEnd(int fd, JsonlFileState& state, JsonlReadResult& result, const std::function<bool()>& cancelled) {
    std::unique_ptr<LineBuffer> buffer = LineBuffer::acquire();
    buffer->resize(JsonlTailReader::kBlockSize);
    uint64_t position = state.offset + state.partialLength;
    std::optional<uint64_t> lineEnd;
    while (!lineEnd) {
        if (cancelled()) {
            result.cancelled = true;
            break;
        }
        ssize_t n = preadFully(fd, buffer->data(), buffer->size(), position);
        if (n <= 0) break;
        result.bytesFetched += static_cast<uint64_t>(n);
        if (auto* newline = static_cast<char*>(std::memchr(buffer->data(), '\n', static_cast<size_t>(n))))
            lineEnd = position + static_cast<uint64_t>(newline - buffer->data());
        else
            position += static_cast<uint64_t>(n);
    }
    LineBuffer::release(std::move(buffer), JsonlTailReader::kBlockSize + JsonlTailReader::kLinePadding);
    // Ended: read from its start, once (shortened when too long to hold).
    state.partialLength = lineEnd ? 0 : position - state.offset;
}

// Reads the complete lines after state.offset, each to `onLine`.
void readLines(int fd, JsonlFileState& state, JsonlReadResult& result, const JsonlTailReader::LineHandler& onLine,
               const std::function<bool()>& cancelled) {
    JsonlLineSplitter split(state.offset, state.lineCount, JsonlTailReader::kBlockSize, JsonlTailReader::kMaxLineLength);
    uint64_t readPosition = state.offset;  // file position of the next byte to fetch
    for (;;) {
        if (!split.cut(onLine, cancelled)) {
            result.cancelled = true;
            break;
        }
        split.makeRoom();
        if (cancelled()) {
            state.partialLength = split.unterminated();
            result.cancelled = true;
            break;
        }
        ssize_t n = preadFully(fd, split.space(), split.room(), readPosition);
        if (n <= 0) {
            state.partialLength = split.unterminated();
            break;
        }
        result.bytesFetched += static_cast<uint64_t>(n);
        split.filled(static_cast<size_t>(n));
        readPosition += static_cast<uint64_t>(n);
    }
    state.offset = split.offset();
    state.lineCount = split.lineCount();
    result.linesPassedOver += split.passedOver();
    result.longestPassedOver = std::max(result.longestPassedOver, split.longestPassedOver());
}

} // namespace

void LongLineShortener::reset() {
    out_.clear();
    givenUp_ = inString_ = escaped_ = dropping_ = false;
    hexLeft_ = 0;
    stringBytes_ = 0;
}

std::string_view LongLineShortener::finish(size_t padding) {
    const size_t size = out_.size();
    out_.append(padding, '\0');
    return {out_.data(), size};
}

void LongLineShortener::feed(const char* bytes, size_t length) {
    if (givenUp_) return;
    const char* p = bytes;
    const char* const end = bytes + length;
    while (p < end) {
        if (!inString_) {
            // Outside strings: kept up to the next string.
            const auto* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
            const char* stop = quote ? quote + 1 : end;
            out_.append(p, static_cast<size_t>(stop - p));
            if (quote) {
                inString_ = true;
                stringBytes_ = 0;
                dropping_ = false;
            }
            p = stop;
        } else if (escaped_) {
            escaped_ = false;
            if (*p == 'u') hexLeft_ = 4;
            if (!dropping_) out_ += *p;
            ++stringBytes_;
            ++p;
        } else if (hexLeft_ > 0) {
            --hexLeft_;
            if (!dropping_) out_ += *p;
            ++stringBytes_;
            ++p;
        } else if (dropping_) {
            // The rest of a long string: only its end and its escapes matter.
            const char* q = p;
            while (q < end && *q != '"' && *q != '\\') ++q;
            stringBytes_ += static_cast<size_t>(q - p);
            p = q;
            if (p == end) break;
            if (*p == '"') {
                out_ += '"';
                inString_ = dropping_ = false;
            } else {
                escaped_ = true;
            }
            ++p;
        } else {
            const unsigned char c = static_cast<unsigned char>(*p);
            // Cut at a character's first byte, never inside an escape.
            if (stringBytes_ >= kept_ && (c & 0xC0) != 0x80 && c != '"') {
                dropping_ = true;
                continue;
            }
            out_ += *p;
            ++stringBytes_;
            ++p;
            if (c == '"') inString_ = false;
            else if (c == '\\') escaped_ = true;
        }
        if (out_.size() > limit_) {
            givenUp_ = true;
            out_.clear();
            out_.shrink_to_fit();
            return;
        }
    }
}

JsonlLineSplitter::JsonlLineSplitter(uint64_t offset, uint64_t lineCount, size_t block, size_t maxLineLength)
    : buffer_(LineBuffer::acquire()),
      block_(block),
      capacity_(block),
      maxLineLength_(maxLineLength),
      offset_(offset),
      lineCount_(lineCount),
      shortener_(maxLineLength) {
    buffer_->resize(block + JsonlTailReader::kLinePadding);
}

JsonlLineSplitter::~JsonlLineSplitter() { LineBuffer::release(std::move(buffer_), block_ + JsonlTailReader::kLinePadding); }

namespace {
// The thread's buffers not in use.
thread_local std::vector<std::unique_ptr<LineBuffer>> spareBuffers;
} // namespace

void LineBuffer::resize(size_t n) {
    if (n == size_) return;
    std::unique_ptr<char[]> bytes(new char[n]);
    if (bytes_) std::memcpy(bytes.get(), bytes_.get(), std::min(n, size_));
    bytes_ = std::move(bytes);
    size_ = n;
}

std::unique_ptr<LineBuffer> LineBuffer::acquire() {
    if (spareBuffers.empty()) return std::make_unique<LineBuffer>();
    std::unique_ptr<LineBuffer> buffer = std::move(spareBuffers.back());
    spareBuffers.pop_back();
    return buffer;
}

void LineBuffer::release(std::unique_ptr<LineBuffer> buffer, size_t keep) {
    // One spare is what reads in a row use; a read inside a read is rare.
    if (!buffer || !spareBuffers.empty()) return;
    if (buffer->size() > keep) buffer->resize(keep);
    spareBuffers.push_back(std::move(buffer));
}

void JsonlLineSplitter::makeRoom() {
    if (skipping_) {
        shortener_.feed(buffer_->data() + begin_, end_ - begin_);
        skipped_ += end_ - begin_;
        begin_ = end_ = 0;
    } else if (begin_ > 0) {
        std::memmove(buffer_->data(), buffer_->data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ < capacity_) return;
    if (capacity_ >= maxLineLength_) {
        // No line end within the bound: the line streams through the
        // shortener from here on, never held whole.
        skipping_ = true;
        shortener_.reset();
        shortener_.feed(buffer_->data(), end_);
        skipped_ = end_;
        begin_ = end_ = 0;
    } else {
        capacity_ = std::min(capacity_ * 2, maxLineLength_);
        buffer_->resize(capacity_ + JsonlTailReader::kLinePadding);
    }
}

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

    const std::optional<bool> restart = mustRestart(file.get(), st, state);
    if (!restart) return result;  // nothing new
    if (*restart) {
        state = JsonlFileState{};
        result.restarted = true;
        if (onRestart) onRestart();
    }
    // A partial line the file no longer reaches the end of is looked at again.
    if (static_cast<uint64_t>(st.st_size) < state.offset + state.partialLength) state.partialLength = 0;
    state.known = true;
    state.device = static_cast<uint64_t>(st.st_dev);
    state.inode = static_cast<uint64_t>(st.st_ino);
    state.modifiedNs = modifiedNanoseconds(st);
    state.changedNs = changedNanoseconds(st);

    const uint64_t startOffset = state.offset;
    const std::function<bool()> cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    if (state.partialLength > 0) lookForLineEnd(file.get(), state, result, cancelled);
    if (state.partialLength == 0 && !result.cancelled) readLines(file.get(), state, result, onLine, cancelled);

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
