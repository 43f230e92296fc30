#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Json.h"
#include "Usage/JsonlTailReader.h"
#include "Usage/UsageReadPositions.h"
#include "Usage/UsageReaderTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

struct Read {
    std::vector<std::string> lines;
    std::vector<uint64_t> indexes;
    JsonlReadResult result;
};

Read readNew(const std::string& path, JsonlFileState& state, const std::atomic<bool>* cancel = nullptr) {
    Read r;
    r.result = JsonlTailReader::readNewLines(
        path, state,
        [&](const JsonlLine& line) {
            r.lines.emplace_back(line.text);
            r.indexes.push_back(line.index);
        },
        {}, cancel);
    return r;
}

} // namespace

// The bytes of a log cut into lines, however the reads split them: whole, in
// pieces of 3 bytes, one byte at a time (small blocks and bounds stand in for
// the reader's 1 MiB and 16 MiB).
TEST(JsonlLineSplitter, CutsLinesTheSameHoweverTheBytesArrive) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
        std::vector<uint64_t> indexes;
        uint64_t offset, lineCount, unterminated;
        size_t block = 4, maxLine = 16;
        uint64_t startOffset = 0, startCount = 0;
    };
    const Case cases[] = {
        {"LF only splits, CR before it dropped, empty lines not counted", "a\r\n\n b\r\n{}\nx\ry\n",
         {"a", " b", "{}", "x\ry"}, {0, 1, 2, 3}, 15, 4, 0},
        {"an unterminated last line is left", "a\nbc", {"a"}, {0}, 2, 1, 2},
        {"a line longer than the block grows the buffer", "0123456789\n", {"0123456789"}, {0}, 11, 1, 0},
        {"a line longer than the bound is handed over with its strings shortened (an eighth of the bound kept)",
         "{\"t\":\"abcdefghijklmnopqrstuvwxyz\",\"n\":1}\nok\n", {"{\"t\":\"ab\",\"n\":1}", "ok"}, {0, 1}, 44, 2, 0},
        {"an escape or a character is never cut", "{\"t\":\"a\\u00e9bcdefghijklmnopqrstuvwxyz\",\"u\":\"\xC3\xA9\xC3\xA9\xC3\xA9\"}\n",
         {"{\"t\":\"a\\u00e9\",\"u\":\"\xC3\xA9\xC3\xA9\"}"}, {0}, 54, 1, 0, 4, 32},
        {"a line longer than the bound even shortened is passed over but counted", "0123456789abcdefgh\nok\n", {"ok"},
         {1}, 22, 2, 0, 4, 8},
        {"an unterminated line past the bound counts every byte", "0123456789ab", {}, {}, 0, 0, 12, 4, 8},
        {"reading on from a stored offset and count", "x\n", {"x"}, {5}, 102, 6, 0, 4, 16, 100, 5},
    };
    for (const Case& c : cases) {
        for (size_t piece : {c.bytes.size(), size_t{3}, size_t{1}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            JsonlLineSplitter split(c.startOffset, c.startCount, c.block, c.maxLine);
            std::vector<std::string> lines;
            std::vector<uint64_t> indexes;
            size_t at = 0;
            for (;;) {
                EXPECT_TRUE(split.cut(
                    [&](const JsonlLine& line) {
                        lines.emplace_back(line.text);
                        indexes.push_back(line.index);
                    },
                    [] { return false; }));
                split.makeRoom();
                if (at == c.bytes.size()) break;
                const size_t n = std::min({piece, split.room(), c.bytes.size() - at});
                std::copy_n(c.bytes.data() + at, n, split.space());
                split.filled(n);
                at += n;
            }
            EXPECT_EQ(lines, c.lines);
            EXPECT_EQ(indexes, c.indexes);
            EXPECT_EQ(split.offset(), c.offset);
            EXPECT_EQ(split.lineCount(), c.lineCount);
            EXPECT_EQ(split.unterminated(), c.unterminated);
        }
    }
}

TEST(JsonlTailReader, ReadsOnlyCompleteLinesAndResumesAfterAppends) {
    TempDir dir;
    const std::string path = dir.file("log.jsonl");
    writeFile(path, "{\"a\":1}\n{\"b\":");
    JsonlFileState state;

    Read first = readNew(path, state);
    EXPECT_EQ(first.lines, std::vector<std::string>{"{\"a\":1}"});
    EXPECT_EQ(state.offset, 8u);

    // The rest of the half line arrives: it is read whole, once.
    appendFile(path, "2}\n{\"c\":3}\n");
    Read second = readNew(path, state);
    EXPECT_EQ(second.lines, (std::vector<std::string>{"{\"b\":2}", "{\"c\":3}"}));
    EXPECT_EQ(second.indexes, (std::vector<uint64_t>{1, 2}));

    // Nothing new: nothing read.
    Read third = readNew(path, state);
    EXPECT_TRUE(third.lines.empty());
    EXPECT_EQ(third.result.bytesRead, 0u);
}

TEST(JsonlTailReader, SplitsOnLineFeedOnlyAndNumbersNonEmptyLines) {
    TempDir dir;
    const std::string path = dir.file("log.jsonl");
    // CR LF endings lose their CR; empty lines are not numbered; U+2028, U+0085,
    // a form feed and a lone CR inside a line do not split it.
    writeFile(path, "one\r\n\r\n\ntwo\xE2\x80\xA8still two\n\xC2\x85three\x0C\rthree\n");
    JsonlFileState state;
    Read r = readNew(path, state);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"one", "two\xE2\x80\xA8still two", "\xC2\x85three\x0C\rthree"}));
    EXPECT_EQ(r.indexes, (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(r.result.bytesRead, readFile(path).size());
}

TEST(JsonlTailReader, ReadsAgainFromTheStartWhenTheFileShrankOrWasReplaced) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const std::vector<Case> cases = {
        {"truncated and shorter", [](const std::string& p) { writeFile(p, "new\n"); }},
        {"replaced by rename, longer",
         [](const std::string& p) {
             writeFile(p + ".tmp", "new\nline two of the new file\nline three of the new file\n");
             std::rename((p + ".tmp").c_str(), p.c_str());
         }},
        {"rewritten in place, longer",
         [](const std::string& p) { writeFile(p, "new\nline two of the new file\nline three of the new file\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("log.jsonl");
        writeFile(path, "old line one\nold line two\n");
        JsonlFileState state;
        readNew(path, state);
        c.change(path);
        Read r = readNew(path, state);
        EXPECT_TRUE(r.result.restarted);
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.front(), "new");
        EXPECT_EQ(r.indexes.front(), 0u);
        EXPECT_EQ(state.offset, readFile(path).size());
    }
}

TEST(JsonlTailReader, KeepsLinesLongerThanOneReadBlockWhole) {
    TempDir dir;
    const std::string path = dir.file("log.jsonl");
    const std::string longLine(3 * JsonlTailReader::kBlockSize + 17, 'x');
    writeFile(path, "a\n" + longLine + "\nb\n");
    JsonlFileState state;
    Read r = readNew(path, state);
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[1], longLine);
    EXPECT_EQ(r.lines[2], "b");
}

TEST(JsonlTailReader, EveryLineIsFollowedByReadablePadding) {
    TempDir dir;
    const std::string path = dir.file("log.jsonl");
    writeFile(path, std::string(JsonlTailReader::kBlockSize - 1, 'y') + "\n");
    JsonlFileState state;
    size_t seen = 0;
    JsonlTailReader::readNewLines(path, state, [&](const JsonlLine& line) {
        // Touch every padding byte; a sanitizer build would flag an overrun.
        volatile char sink = 0;
        for (size_t i = 0; i < JsonlTailReader::kLinePadding; ++i) sink = sink ^ line.text.data()[line.text.size() + i];
        ++seen;
    });
    EXPECT_EQ(seen, 1u);
}

TEST(JsonlTailReader, LeavesMissingAndNonRegularFilesAlone) {
    TempDir dir;
    JsonlFileState state;
    EXPECT_FALSE(readNew(dir.file("missing.jsonl"), state).result.opened);
    makeDirs(dir.file("folder.jsonl"));
    EXPECT_FALSE(readNew(dir.file("folder.jsonl"), state).result.opened);
    // A FIFO must not block the reader.
    ASSERT_EQ(::mkfifo(dir.file("pipe.jsonl").c_str(), 0600), 0);
    EXPECT_FALSE(readNew(dir.file("pipe.jsonl"), state).result.opened);
    EXPECT_FALSE(state.known);
    EXPECT_EQ(state.offset, 0u);
}

TEST(JsonlTailReader, CancelStopsAtALineBoundaryAndTheNextReadGoesOn) {
    TempDir dir;
    const std::string path = dir.file("log.jsonl");
    writeFile(path, "1\n2\n3\n");
    JsonlFileState state;
    std::atomic<bool> cancel{false};
    std::vector<std::string> lines;
    JsonlTailReader::readNewLines(
        path, state,
        [&](const JsonlLine& line) {
            lines.emplace_back(line.text);
            cancel = true;
        },
        {}, &cancel);
    EXPECT_EQ(lines, std::vector<std::string>{"1"});
    EXPECT_EQ(state.offset, 2u);
    cancel = false;
    Read rest = readNew(path, state);
    EXPECT_EQ(rest.lines, (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(rest.indexes, (std::vector<uint64_t>{1, 2}));
}

TEST(JsonlTailReader, ASameSizeRewriteThatKeepsTheLastBytesIsReadAgain) {
    // Overwrites bytes in place: same file, same size.
    auto overwrite = [](const std::string& path, size_t at, const std::string& bytes) {
        std::FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, static_cast<long>(at), SEEK_SET);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    };
    const std::string filler(JsonlTailReader::kHeadBytes, 'f');
    const std::string original = "{\"n\":1}\n{\"pad\":\"" + filler + "\"}\n{\"n\":2}\n" + std::string(100, ' ') + "{\"end\":true}\n";
    struct Case {
        const char* name;
        size_t at;
        std::string bytes;
        bool timesMoved;  // the rewrite shows in the file's times
    };
    const Case cases[] = {
        {"the first line rewritten", 5, "9", false},
        {"a line past the head rewritten", 8 + 8 + filler.size() + 3 + 5, "7", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("log.jsonl");
        writeFile(path, original);
        JsonlFileState state;
        ASSERT_EQ(readNew(path, state).lines.size(), 4u);
        struct stat before {};
        ::stat(path.c_str(), &before);
        overwrite(path, c.at, c.bytes);
        if (c.timesMoved) setAge(path, 3600);
        std::string now = readFile(path);
        ASSERT_EQ(now.size(), original.size());
        ASSERT_NE(now, original);
        ASSERT_EQ(now.substr(now.size() - JsonlTailReader::kTailBytes),
                  original.substr(original.size() - JsonlTailReader::kTailBytes));
        struct stat after {};
        ::stat(path.c_str(), &after);
        ASSERT_EQ(after.st_ino, before.st_ino);

        Read again = readNew(path, state);
        EXPECT_TRUE(again.result.restarted);
        ASSERT_EQ(again.lines.size(), 4u);
        EXPECT_EQ(again.indexes.front(), 0u);
        EXPECT_NE(again.lines[0] + again.lines[2], "{\"n\":1}{\"n\":2}");
        // Read once: the next read finds nothing new.
        Read then = readNew(path, state);
        EXPECT_FALSE(then.result.restarted);
        EXPECT_TRUE(then.lines.empty());
    }
}

namespace {

// A file of `size` bytes without a line end (a hole: made at once, reads as NULs).
void writeHole(const std::string& path, uint64_t size) {
    writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

} // namespace

TEST(JsonlTailReader, AnUnterminatedLineIsReadOnceAndOnlyAppendsAreLookedAtAfterIt) {
    struct Case {
        const char* name;
        uint64_t partial;  // the unterminated line's length
        bool whole;        // short enough to be handed over whole once it ends (else shortened)
    };
    const Case cases[] = {
        {"longer than a read block", JsonlTailReader::kBlockSize * 3 + 5, true},
        {"longer than the line bound", JsonlTailReader::kMaxLineLength + 100, false},
    };
    const std::string start = "{\"t\":\"";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("log.jsonl");
        writeFile(path, "{\"a\":1}\n");
        appendFile(path, start + std::string(c.partial - start.size(), 'x'));
        JsonlFileState state;

        Read first = readNew(path, state);
        EXPECT_EQ(first.lines, std::vector<std::string>{"{\"a\":1}"});
        EXPECT_EQ(state.offset, 8u);
        EXPECT_EQ(state.partialLength, c.partial);

        // Nothing appended: the file is not read again.
        Read idle = readNew(path, state);
        EXPECT_TRUE(idle.lines.empty());
        EXPECT_EQ(idle.result.bytesFetched, 0u);

        // More of the line: only the new bytes are looked at.
        appendFile(path, "yyyy");
        Read more = readNew(path, state);
        EXPECT_TRUE(more.lines.empty());
        EXPECT_EQ(more.result.bytesFetched, 4u);
        EXPECT_EQ(state.partialLength, c.partial + 4);

        // Its end and a line after it arrive: read in this one read, the
        // long line once (whole, or with its long text shortened), numbered
        // as if read whole.
        appendFile(path, "\n{\"b\":2}\n");
        Read ended = readNew(path, state);
        const std::string line = start + std::string(c.partial - start.size(), 'x') + "yyyy";
        const std::vector<std::string> expected = {
            c.whole ? line : start + std::string(LongLineShortener::kKeptStringBytes, 'x'), "{\"b\":2}"};
        EXPECT_EQ(ended.lines, expected);
        EXPECT_EQ(ended.indexes.back(), 2u);
        EXPECT_EQ(state.offset, std::filesystem::file_size(path));
        EXPECT_EQ(state.partialLength, 0u);
        EXPECT_EQ(ended.result.linesPassedOver, 0u);
        EXPECT_LE(ended.result.bytesFetched, line.size() + 20);
    }
}

TEST(JsonlTailReader, AnUnterminatedLineRewrittenShorterIsLookedAtAgain) {
    TempDir dir;
    const std::string path = dir.file("log.jsonl");
    writeFile(path, "{\"a\":1}\n{\"b\":");
    JsonlFileState state;
    EXPECT_EQ(readNew(path, state).lines.size(), 1u);
    EXPECT_EQ(state.partialLength, 5u);
    // The writer cut its half line and wrote it again, shorter, then ended it.
    ASSERT_EQ(::truncate(path.c_str(), 8), 0);
    appendFile(path, "{}\n");
    Read r = readNew(path, state);
    EXPECT_FALSE(r.result.restarted);
    EXPECT_EQ(r.lines, std::vector<std::string>{"{}"});
}

TEST(JsonlTailReader, CancelStopsInsideAHugeLineAndTheNextReadGoesOnFromThere) {
    TempDir dir;
    const std::string path = dir.file("log.jsonl");
    // 8 GiB without a line end: reading it all would take seconds.
    const uint64_t size = uint64_t(8) << 30;
    writeHole(path, size);
    JsonlFileState state;
    std::atomic<bool> cancel{false};
    JsonlReadResult result;
    std::thread reader([&] { result = readNew(path, state, &cancel).result; });
    cancel = true;
    reader.join();
    EXPECT_TRUE(result.cancelled);
    EXPECT_LT(result.bytesFetched, size);
    EXPECT_EQ(state.offset, 0u);

    // Stopped again right away: what was looked at is not looked at again.
    const uint64_t seen = state.partialLength;
    Read again = readNew(path, state, &cancel);
    EXPECT_TRUE(again.result.cancelled);
    EXPECT_EQ(again.result.bytesFetched, 0u);
    EXPECT_EQ(state.partialLength, seen);
}

TEST(ReaderPositions, AFileStateComesBackAsSavedAndABadEntryIsRefused) {
    // Hashes and inode numbers use the whole unsigned range.
    JsonlFileState state;
    state.known = true;
    state.device = 2049;
    state.inode = 0xF000000000000001ull;
    state.modifiedNs = -5;
    state.changedNs = 1'700'000'000'000'000'000;
    state.offset = 12;
    state.lineCount = 2;
    state.tail = "two lines\n";
    state.headHash = 0xFFFFFFFFFFFFFFFEull;
    state.partialLength = 3;
    const Json saved = parseJson(dumpJson(usage_positions::encodeFileState("/logs/a.jsonl", state))).value();
    auto back = usage_positions::decodeFileState(saved);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, "/logs/a.jsonl");
    EXPECT_EQ(back->second, state);

    struct Case {
        const char* name;
        const char* key;
        Json value;
    };
    const Case bad[] = {
        {"a negative offset", "offset", -1},
        {"a count as text", "lineCount", "2"},
        {"a time past the signed range", "modifiedNs", 0xF000000000000000ull},
        {"no inode", "inode", nullptr},
        {"a tail longer than the offset", "tail", "00112233445566778899aabbccddeeff"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        Json entry = saved;
        if (c.value.is_null())
            entry.erase(c.key);
        else
            entry[c.key] = c.value;
        EXPECT_FALSE(usage_positions::decodeFileState(entry));
    }
}

TEST(UsagePositions, ABadPositionsFileIsNamedOnceAndLeftoversOfKilledWritesGo) {
    quorvel::test::TempDir dir("qvp");
    const std::string path = dir.path() + "/usage_positions.json";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* logged;  // nullptr: nothing to say
    };
    const Case cases[] = {
        {"missing", [] {}, nullptr},
        {"good", [&] { quorvel::test::writeFile(path, R"({"claude": []})"); }, nullptr},
        {"not JSON", [&] { quorvel::test::writeFile(path, "{\"claude\": ["); }, "(not a JSON object)"},
        {"an array", [&] { quorvel::test::writeFile(path, "[]"); }, "(not a JSON object)"},
        {"a directory", [&] { std::filesystem::create_directory(path); }, "(not a regular file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        c.make();
        quorvel::test::LogCapture logs;
        const Json loaded = usage_positions::load(path);
        EXPECT_TRUE(loaded.is_object());
        const std::string line = "Ignored the read positions in " + path + " ";
        EXPECT_EQ(logs.count("com.quorvel.app.usage.coordinator", line), c.logged ? 1 : 0);
        if (c.logged) {
            EXPECT_EQ(logs.count("com.quorvel.app.usage.coordinator", line + c.logged), 1);
        }
    }
    std::filesystem::remove_all(path);
    for (int i = 0; i < 12; ++i)
        quorvel::test::writeFile(path + ".tmp-999999999-Ab12C" + std::to_string(i % 10), "{");
    EXPECT_EQ(usage_positions::removeLeftovers(path), 10u);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}
