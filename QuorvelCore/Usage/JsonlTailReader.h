#pragma once
// Reading what an agent appended to a JSON-lines log since the last read, one
// complete line at a time and never the whole file at once.
//
// Only complete lines (ended by "\n") are read and counted; a line still being
// written stays for the next read. A file that shrank, was replaced (another
// inode) or was rewritten is read again from the start. A rewrite is told by
// the first and the last bytes before the stored offset, and by a file that
// was written (its change time moved) without growing: an append always
// grows it, so a same-size rewrite that kept both ends is caught too. Lines are split on "\n" only (a trailing "\r" is
// dropped) and each is handed over on its own, numbered by its place among
// the file's non-empty lines, so numbers stay the same from read to read.
//
// An unterminated last line is remembered by where it begins (the offset)
// and how far it is known to run without a line end; the next read looks
// only at what was appended after it, and reads the line itself once, when
// its end arrives. Nothing of it is held in memory between reads.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// Where reading a file stopped. Starts empty (read from the beginning).
struct JsonlFileState {
    bool known = false;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;   // the inode's change time: moved by every write
    uint64_t offset = 0;     // just past the last complete line read
    uint64_t lineCount = 0;  // non-empty lines before offset
    std::string tail;        // the bytes just before offset (at most kTailBytes)
    uint64_t headHash = 0;   // of the first min(offset, kHeadBytes) bytes
    // Bytes after offset known to hold no line end: the unterminated last
    // line as far as it was seen.
    uint64_t partialLength = 0;
    bool operator==(const JsonlFileState&) const = default;
};

struct JsonlLine {
    // The line without its line end. At least JsonlTailReader::kLinePadding
    // readable bytes follow it (what SIMD JSON parsers need).
    std::string_view text;
    // Its number among the file's non-empty lines, from 0.
    uint64_t index = 0;
};

struct JsonlReadResult {
    bool opened = false;      // a regular file that could be opened
    bool restarted = false;   // read again from the start
    bool cancelled = false;   // stopped early at a line boundary
    uint64_t bytesRead = 0;   // bytes of complete lines read (empty lines included)
    uint64_t bytesFetched = 0;  // bytes taken from the file (line ends looked for included)
    // Lines too long to read even shortened (passed over), and the length
    // of the longest.
    uint64_t linesPassedOver = 0;
    uint64_t longestPassedOver = 0;
};

// Shortens a JSON text as it streams past, in pieces: every string is cut
// to its first kKeptStringBytes, or an eighth of the bound when that is less
// (at a character boundary, never inside an escape); the rest is kept as it is. What a line too long to hold says in
// short values (ids, names, times, token counts) survives; its long texts
// (a tool's output, a file's contents) do not. The result is bounded: past
// `limit` bytes it is given up.
class LongLineShortener {
public:
    static constexpr size_t kKeptStringBytes = 1024;
    explicit LongLineShortener(size_t limit) : limit_(limit), kept_(std::min(kKeptStringBytes, limit / 8)) {}
    void feed(const char* bytes, size_t length);
    bool givenUp() const { return givenUp_; }
    // The shortened text, followed by `padding` readable bytes.
    std::string_view finish(size_t padding);
    void reset();

private:
    std::string out_;
    const size_t limit_;
    const size_t kept_;  // bytes kept of a string
    bool givenUp_ = false;
    bool inString_ = false;
    bool escaped_ = false;   // the byte before was a backslash
    int hexLeft_ = 0;        // digits of a "\u" escape still to come
    size_t stringBytes_ = 0; // of the current string, kept or not
    bool dropping_ = false;  // the current string's rest is dropped
};

// A splitter's bytes: not cleared when made or grown (the reader fills them),
// and kept on the thread from one read to the next (most reads are of many
// files in a row), at most one block's worth once a read is over.
class LineBuffer {
public:
    char* data() { return bytes_.get(); }
    size_t size() const { return size_; }
    // Keeps the first min(size(), n) bytes.
    void resize(size_t n);

    // One of the thread's buffers not in use (a read may start another
    // inside it), given back by release().
    static std::unique_ptr<LineBuffer> acquire();
    static void release(std::unique_ptr<LineBuffer> buffer, size_t keep);

private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
};

// Cuts the bytes of a JSON-lines file, as they come in blocks, into its
// complete lines: no I/O, the reader fills it. A line is ended by "\n" (a
// "\r" before it is dropped); empty lines are passed over uncounted; a line
// longer than the bound is handed over shortened (LongLineShortener) as it
// streams past, and passed over when even that outgrows the bound (it still
// counts as a line). The buffer grows to hold the longest line read, up to
// the bound.
class JsonlLineSplitter {
public:
    // Starts at `offset` in the file, after `lineCount` non-empty lines.
    JsonlLineSplitter(uint64_t offset, uint64_t lineCount, size_t block, size_t maxLineLength);
    ~JsonlLineSplitter();
    JsonlLineSplitter(const JsonlLineSplitter&) = delete;
    JsonlLineSplitter& operator=(const JsonlLineSplitter&) = delete;
    // Where the next bytes go, and how many fit (never 0).
    char* space() { return buffer_->data() + end_; }
    size_t room() const { return capacity_ - end_; }
    // `n` bytes were put at space().
    void filled(size_t n) { end_ += n; }
    // Hands each complete line in what was filled to `onLine`; stops early
    // (at a line boundary) once `stop` says so, and then says false.
    template <class OnLine, class Stop>
    bool cut(OnLine&& onLine, Stop&& stop);
    // Keeps the unterminated rest and makes room for more (grows the buffer,
    // or passes over a line that outgrew the bound).
    void makeRoom();
    uint64_t offset() const { return offset_; }        // just past the last complete line
    uint64_t lineCount() const { return lineCount_; }  // non-empty lines before offset()
    // Bytes after offset() known to hold no line end.
    uint64_t unterminated() const { return skipped_ + (end_ - begin_); }
    // Lines passed over (too long even shortened), and the longest of them.
    uint64_t passedOver() const { return passedOver_; }
    uint64_t longestPassedOver() const { return longestPassedOver_; }

private:
    // One line (without its end) of `length` bytes at buffer_[begin_].
    template <class OnLine>
    void take(size_t length, OnLine& onLine);

    std::unique_ptr<LineBuffer> buffer_;
    const size_t block_;
    size_t capacity_;  // bytes of the buffer in use; the padding follows
    const size_t maxLineLength_;
    size_t begin_ = 0, end_ = 0;  // unread bytes in buffer_[begin_, end_)
    uint64_t offset_;
    uint64_t lineCount_;
    bool skipping_ = false;  // inside a line longer than maxLineLength_
    uint64_t skipped_ = 0;   // its bytes passed over so far (into the shortener)
    LongLineShortener shortener_;
    uint64_t passedOver_ = 0, longestPassedOver_ = 0;
};

class JsonlTailReader {
public:
    static constexpr size_t kLinePadding = 64;
    static constexpr size_t kTailBytes = 64;
    static constexpr size_t kHeadBytes = 4096;
    static constexpr size_t kBlockSize = size_t(1) << 20;
    // Longer lines are read shortened (LongLineShortener), never held whole.
    static constexpr size_t kMaxLineLength = size_t(16) << 20;

    using LineHandler = std::function<void(const JsonlLine&)>;

    // Reads the complete lines after `state`, calling onLine for each non-empty
    // one, and moves `state` past them. onRestart runs before any line when the
    // file is read again from the start. `cancel`, when set, is checked between
    // lines and between blocks of a long line. A file that cannot be opened or
    // is not a regular file leaves `state` as it was.
    static JsonlReadResult readNewLines(const std::string& path, JsonlFileState& state, const LineHandler& onLine,
                                        const std::function<void()>& onRestart = {},
                                        const std::atomic<bool>* cancel = nullptr);
};

template <class OnLine>
void JsonlLineSplitter::take(size_t length, OnLine& onLine) {
    if (skipping_) {
        skipping_ = false;
        size_t end = length;
        if (end > 0 && buffer_->data()[begin_ + end - 1] == '\r') --end;
        shortener_.feed(buffer_->data() + begin_, end);
        if (shortener_.givenUp()) {
            ++passedOver_;
            longestPassedOver_ = std::max<uint64_t>(longestPassedOver_, skipped_ + length);
        } else {
            const std::string_view text = shortener_.finish(JsonlTailReader::kLinePadding);
            if (!text.empty()) onLine(JsonlLine{text, lineCount_});
        }
        shortener_.reset();
        offset_ += skipped_ + length + 1;
        skipped_ = 0;
        ++lineCount_;
    } else {
        std::string_view text(buffer_->data() + begin_, length);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (!text.empty()) {
            onLine(JsonlLine{text, lineCount_});
            ++lineCount_;
        }
        offset_ += length + 1;
    }
    begin_ += length + 1;
}

template <class OnLine, class Stop>
bool JsonlLineSplitter::cut(OnLine&& onLine, Stop&& stop) {
    for (;;) {
        if (stop()) return false;
        const char* start = buffer_->data() + begin_;
        const auto* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        if (!newline) return true;
        take(static_cast<size_t>(newline - start), onLine);
    }
}

} // namespace quorvel
