/*
 * Tests reading files at paths whose contents the program does not control, and the helpers built
 * around such reads. readOutsideFile classifies what sits at a path, applies a size limit and
 * gives a stamp. checkRegularFile and openRegularFile share its view of what counts as regular.
 * readKernelFile reads /proc-style files up to a bound. OutsideFileReporter turns skipped files
 * into log lines, once per path and problem and within a per-minute budget. Further tests cover
 * the JSON depth bound and the temporary-file helpers: removing stale temporaries and writing
 * atomically. Fixtures are FIFOs, links, directories and files built inside a TempDir.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>
#include <chrono>

#include "Foundation/Json.h"
#include "Foundation/Log.h"
#include "Foundation/OutsideFile.h"
#include "Foundation/OutsideFileReport.h"
#include "Foundation/TemporaryFiles.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace quorvel;
using quorvel::test::TempDir;
using quorvel::test::fileExists;
using quorvel::test::readFile;
using quorvel::test::writeFile;

// Every kind of thing that can sit at an outside path; none of them may block.
TEST(OutsideFile, ReadsOnlyRegularFilesWithoutBlocking) {
    TempDir root;
    writeFile(root.file("ok"), "hello");
    writeFile(root.file("empty"), "");
    writeFile(root.file("big"), std::string(2048, 'x'));
    ASSERT_EQ(::mkdir(root.file("dir").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(root.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(root.file("ok").c_str(), root.file("link").c_str()), 0);
    ASSERT_EQ(::symlink(root.file("fifo").c_str(), root.file("fifolink").c_str()), 0);
    ASSERT_EQ(::symlink(root.file("nowhere").c_str(), root.file("dangling").c_str()), 0);

    struct Case { std::string path; std::size_t limit; OutsideFileError error; std::string bytes; };
    // The limit is inclusive: 2048 bytes read under a limit of 2048, but not 2047. A link is
    // judged by its final target, so a link to a FIFO is notRegular and a dangling link is
    // missing. A path that runs through a regular file is also missing.
    const Case cases[] = {
        {root.file("ok"), 1024, OutsideFileError::none, "hello"},
        {root.file("empty"), 1024, OutsideFileError::none, ""},
        {root.file("link"), 1024, OutsideFileError::none, "hello"},
        {root.file("big"), 2048, OutsideFileError::none, std::string(2048, 'x')},
        {root.file("big"), 2047, OutsideFileError::tooLarge, ""},
        {root.file("dir"), 1024, OutsideFileError::notRegular, ""},
        {root.file("fifo"), 1024, OutsideFileError::notRegular, ""},
        {root.file("fifolink"), 1024, OutsideFileError::notRegular, ""},
        {"/dev/null", 1024, OutsideFileError::notRegular, ""},
        {root.file("missing"), 1024, OutsideFileError::missing, ""},
        {root.file("dangling"), 1024, OutsideFileError::missing, ""},
        {root.file("ok/below"), 1024, OutsideFileError::missing, ""},
        {"", 1024, OutsideFileError::missing, ""},
    };
    for (const auto& c : cases) {
        const OutsideFileRead read = readOutsideFile(c.path, c.limit);
        EXPECT_EQ(read.error, c.error) << c.path;
        EXPECT_EQ(read.bytes, c.bytes) << c.path;
        // Too-large files still get a stamp, because they were opened and examined.
        if (c.error == OutsideFileError::none || c.error == OutsideFileError::tooLarge) {
            EXPECT_GT(read.stamp.inode, 0u) << c.path;
        }
        // checkRegularFile agrees with the reader, except that it ignores size.
        EXPECT_EQ(checkRegularFile(c.path) == OutsideFileError::none, c.error == OutsideFileError::none ||
                                                                          c.error == OutsideFileError::tooLarge)
            << c.path;
    }

    // The descriptor handed out blocks again and is closed across exec.
    struct stat st {};
    // st is filled in from the file that was opened.
    const int fd = openRegularFile(root.file("ok"), &st);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(st.st_size, 5);
    ::close(fd);
}

// Kernel files (/proc, /sys) are read up to a bound, whatever they are; a FIFO
// planted in a fixture still never blocks.
TEST(OutsideFile, KernelFilesAreReadUpToTheBound) {
    TempDir root;
    writeFile(root.file("ok"), "hello\n");
    writeFile(root.file("big"), std::string(5000, 'x'));
    ASSERT_EQ(::mkdir(root.file("dir").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(root.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink(root.file("ok").c_str(), root.file("link").c_str()), 0);

    // The limit cuts the content short rather than failing: 3 gives "hel", and a limit of 4096 on
    // 5000 bytes gives the first 4096. FinalLink::refuse turns down a link as the last component.
    // A directory or a missing path gives nullopt.
    struct Case { std::string path; std::size_t limit; FinalLink link; std::optional<std::string> bytes; };
    const Case cases[] = {
        {root.file("ok"), 1024, FinalLink::follow, "hello\n"},
        {root.file("ok"), 3, FinalLink::follow, "hel"},
        {root.file("big"), 4096, FinalLink::follow, std::string(4096, 'x')},  // more than one read
        {root.file("big"), 8192, FinalLink::follow, std::string(5000, 'x')},
        {root.file("link"), 1024, FinalLink::follow, "hello\n"},
        {root.file("link"), 1024, FinalLink::refuse, std::nullopt},
        {root.file("fifo"), 1024, FinalLink::follow, ""},                     // no writer: nothing, at once
        {root.file("dir"), 1024, FinalLink::follow, std::nullopt},
        {root.file("missing"), 1024, FinalLink::follow, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(readKernelFile(c.path, c.limit, c.link), c.bytes) << c.path << " " << c.limit;

    // The real thing: of size 0 to stat; "self" is a link, but not the last component.
    auto stat = readKernelFile("/proc/self/stat", 4096, FinalLink::refuse);
    ASSERT_TRUE(stat.has_value());
    // The file starts with the process id followed by " (", which shows the reader got real
    // content even though the size reported for it is 0.
    EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " (")) << *stat;
}

TEST(OutsideFile, AFileWithoutReadPermissionIsUnreadable) {
    // Permission bits do not stop root, so the test cannot be run as root.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempDir root;
    writeFile(root.file("secret"), "{}");
    // Mode 0200 leaves only write permission for the owner.
    ASSERT_EQ(::chmod(root.file("secret").c_str(), 0200), 0);
    EXPECT_EQ(readOutsideFile(root.file("secret"), 1024).error, OutsideFileError::unreadable);
}

// What the reporter says about each kind of file a reader has to skip.
TEST(OutsideFileReport, NamesThePathAndWhatIsWrong) {
    TempDir root;
    writeFile(root.file("ok"), "{}");
    writeFile(root.file("big"), std::string(100, 'x'));
    ASSERT_EQ(::mkdir(root.file("dir").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(root.file("fifo").c_str(), 0600), 0);
    // A link to a character device, so the message must describe both the link and its target.
    ASSERT_EQ(::symlink("/dev/zero", root.file("zero").c_str()), 0);
    writeFile(root.file("secret"), "{}");
    ASSERT_EQ(::chmod(root.file("secret").c_str(), 0200), 0);
    struct Case { std::string name; OutsideFileError error; std::string problem; };
    std::vector<Case> cases = {
        {"ok", OutsideFileError::none, ""},
        {"nothing-here", OutsideFileError::missing, ""},
        {"dir", OutsideFileError::notRegular, "a directory, not a regular file"},
        {"fifo", OutsideFileError::notRegular, "a FIFO, not a regular file"},
        {"zero", OutsideFileError::notRegular, "a symbolic link to /dev/zero (a character device), not a regular file"},
        {"big", OutsideFileError::tooLarge, "too large (100 bytes)"},
    };
    // Added only when not running as root, for the same reason as the test above.
    if (::geteuid() != 0) cases.push_back({"secret", OutsideFileError::unreadable, "not readable (Permission denied)"});
    for (const auto& c : cases) {
        // The error is the one a real read gives.
        const std::size_t limit = c.name == "big" ? 10 : 1024;
        EXPECT_EQ(readOutsideFile(root.file(c.name), limit).error, c.error) << c.name;
        // none and missing both give empty problem text.
        EXPECT_EQ(outsideFileProblem(root.file(c.name), c.error), c.problem) << c.name;
    }
    test::LogCapture logs;
    OutsideFileReporter reporter;
    // An error value is turned into the same problem text that outsideFileProblem gives.
    reporter.note(log::agents(), root.file("fifo"), OutsideFileError::notRegular);
    ASSERT_EQ(logs.entries().size(), 1u);
    EXPECT_EQ(logs.entries()[0].type, QtWarningMsg);
    EXPECT_EQ(logs.entries()[0].category, "com.quorvel.app.agents");
    // A warning in the category passed in, naming the path and the problem.
    EXPECT_EQ(logs.entries()[0].message, "Agent file " + root.file("fifo") + " skipped: a FIFO, not a regular file");
    // A path is outside text: it cannot forge a line.
    reporter.note(log::agents(), root.file("a\nb"), "file is not a database");
    EXPECT_EQ(logs.count(root.file("a\\nb") + " skipped: file is not a database"), 1u);
}

// One line per path while its problem lasts; again when the problem changes or
// comes back after the file was fine; at most so many lines a minute overall,
// the rest coming later rather than never.
TEST(OutsideFileReport, OneLinePerPathAndProblemWithinAMinutesBudget) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // The clock is injected, so the test moves time by changing now. The budget is three lines a
    // minute.
    OutsideFileReporter reporter([&] { return now; }, {.linesPerMinute = 3, .maxRemembered = 100});
    test::LogCapture logs;
    const QLoggingCategory& category = log::usageCodex();
    auto lines = [&](const std::string& path) { return logs.count(path + " skipped"); };

    // Five polls with the same problem give one line.
    for (int poll = 0; poll < 5; ++poll) reporter.note(category, "/a", OutsideFileError::notRegular);
    EXPECT_EQ(lines("/a"), 1u);
    // A different problem for the same path is logged again.
    reporter.note(category, "/a", "file is not a database");  // another problem
    EXPECT_EQ(lines("/a"), 2u);
    // A fine result forgets the path, so the old problem counts as new when it returns.
    reporter.note(category, "/a", OutsideFileError::none);  // fine again: forgotten
    reporter.note(category, "/a", "file is not a database");
    EXPECT_EQ(lines("/a"), 3u);
    reporter.note(category, "/a", OutsideFileError::missing);

    // The minute's three lines are spent: the next problems wait.
    for (const char* path : {"/b", "/c"}) reporter.note(category, path, "unusable");
    // The minute's budget is spent, so these notes produce no line for now.
    EXPECT_EQ(lines("/b") + lines("/c"), 0u);
    // 61 seconds later a new minute's budget is available.
    now += std::chrono::seconds(61);
    // Repeated polls give /b and /c one line each: the notes that were held back come out now, and
    // the repeats add nothing.
    for (int poll = 0; poll < 3; ++poll)
        for (const char* path : {"/b", "/c"}) reporter.note(category, path, "unusable");
    EXPECT_EQ(lines("/b"), 1u);
    EXPECT_EQ(lines("/c"), 1u);
    for (const auto& e : logs.entries()) EXPECT_EQ(e.category, "com.quorvel.app.usage.codex");
}

// Past the paths it can remember, the reporter still logs within its budget
// and never grows.
TEST(OutsideFileReport, ForgettingIsBoundedNotSilent) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    // Room to remember only two paths, with a budget large enough not to interfere.
    OutsideFileReporter reporter([&] { return now; }, {.linesPerMinute = 100, .maxRemembered = 2});
    test::LogCapture logs;
    // Two rounds over three paths: /1 and /2 stay remembered, and /3 is not.
    for (int poll = 0; poll < 2; ++poll)
        for (const char* path : {"/1", "/2", "/3"}) reporter.note(log::agents(), path, "unusable");
    EXPECT_EQ(logs.count("/1 skipped"), 1u);
    EXPECT_EQ(logs.count("/2 skipped"), 1u);
    EXPECT_EQ(logs.count("/3 skipped"), 2u);  // not remembered: logged again, within the budget
}

// An edit in place of the same size, made right away, still changes the stamp
// when it lands in another clock tick; a replaced file always does.
TEST(OutsideFile, StampTellsVersionsApart) {
    TempDir root;
    writeFile(root.file("a"), "one");
    // The stamp from the first read of the original file.
    const FileStamp first = readOutsideFile(root.file("a"), 64).stamp;
    // Reading an unchanged file again gives an equal stamp.
    EXPECT_EQ(readOutsideFile(root.file("a"), 64).stamp, first);
    writeFile(root.file("b"), "two");
    // rename puts a different file in place, so the stamp must differ even though the size is the
    // same.
    ASSERT_EQ(::rename(root.file("b").c_str(), root.file("a").c_str()), 0);
    EXPECT_NE(readOutsideFile(root.file("a"), 64).stamp, first);
}

TEST(Json, NestingDepthIsBounded) {
    auto nested = [](int depth, const std::string& open, const std::string& inner, const std::string& close) {
        std::string text;
        for (int i = 0; i < depth; ++i) text += open;
        text += inner;
        for (int i = 0; i < depth; ++i) text += close;
        return text;
    };
    struct Case { std::string name; std::string text; bool parses; };
    // Exactly kMaxJsonDepth levels parse, and one more fails. Each mixed level opens two
    // containers, so kMaxJsonDepth / 2 + 1 repetitions always go past the bound. In the
    // escaped-backslash case, the string holds one backslash and then closes, so the D nested
    // arrays that follow sit inside the outer one and reach D + 1.
    const Case cases[] = {
        {"arrays at the bound", nested(kMaxJsonDepth, "[", "1", "]"), true},
        {"arrays past the bound", nested(kMaxJsonDepth + 1, "[", "1", "]"), false},
        {"objects at the bound", nested(kMaxJsonDepth, "{\"a\":", "1", "}"), true},
        {"objects past the bound", nested(kMaxJsonDepth + 1, "{\"a\":", "1", "}"), false},
        {"mixed past the bound", nested(kMaxJsonDepth / 2 + 1, "{\"a\":[", "1", "]}"), false},
        {"70,000 levels", nested(70'000, "[", "", "]"), false},
        {"70,000 levels unclosed", std::string(70'000, '['), false},
        {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", true},
        {"an escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
        {"an escaped backslash ends it", "[\"\\\\\"," + nested(kMaxJsonDepth, "[", "", "]") + "]", false},
        {"flat object", R"({"event":"working","session_id":"a"})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parseJson(c.text).has_value(), c.parses) << c.name;
    // The second argument replaces the default bound: 10 levels pass and 11 fail.
    // jsonNestsDeeperThan gives the same answer.
    EXPECT_TRUE(parseJson(nested(10, "[", "", "]"), 10).has_value());
    EXPECT_FALSE(parseJson(nested(11, "[", "", "]"), 10).has_value());
    EXPECT_FALSE(jsonNestsDeeperThan(nested(10, "[", "", "]"), 10));
    EXPECT_TRUE(jsonNestsDeeperThan(nested(11, "[", "", "]"), 10));
}

TEST(TemporaryFiles, StaleTemporariesOfAKilledWriterAreRemoved) {
    TempDir root;
    const std::string target = root.file("usage_store.json");
    writeFile(target, "{}");
    // The parent of the test process, used as a pid that is surely running.
    const std::string livePid = std::to_string(::getppid());
    struct Case { std::string name; bool removed; };
    // Only temporaries of this target are removed, and only in the shapes shown: a pid whose
    // process is gone plus a suffix, or the older form with a suffix and no pid. A live pid, other
    // suffixes, other targets and other kinds of name are kept.
    const Case cases[] = {
        {"usage_store.json.tmp-999999999-Ab12Cd", true},   // its writer is gone
        {"usage_store.json.tmp-Xy34Zw", true},             // older form, no pid
        {"usage_store.json.tmp-" + livePid + "-Ab12Cd", false},  // its writer still runs
        {"usage_store.json.tmp-notes.txt", false},
        {"usage_store.json.tmp-12-toolong", false},
        {"usage_store.json.unreadable-1700000000", false},
        {"other.json.tmp-999999999-Ab12Cd", false},
        {"usage_store.json", false},
    };
    for (const auto& c : cases)
        if (c.name != "usage_store.json") writeFile(root.file(c.name), std::string(100, 'x'));
    // Never a directory or what a symbolic link points at.
    ASSERT_EQ(::mkdir(root.file("usage_store.json.tmp-999999999-Dir000").c_str(), 0700), 0);
    writeFile(root.file("precious"), "keep");
    ASSERT_EQ(::symlink(root.file("precious").c_str(), root.file("usage_store.json.tmp-999999999-Lnk000").c_str()), 0);

    // Exactly the two regular files are removed. A directory and a symbolic link with matching
    // names survive.
    EXPECT_EQ(removeStaleTemporaries(target), 2u);
    for (const auto& c : cases) EXPECT_EQ(fileExists(root.file(c.name)), !c.removed) << c.name;
    EXPECT_TRUE(fileExists(root.file("usage_store.json.tmp-999999999-Dir000")));
    // The file the link pointed at is untouched.
    EXPECT_EQ(readFile(root.file("precious")), "keep");
}

TEST(TemporaryFiles, AtomicWriteLeavesOnlyTheTarget) {
    TempDir root;
    const std::string target = root.file("state.json");
    ASSERT_TRUE(writeFileAtomically(target, "first"));
    // The optional mode is applied to the written file, as the stat below checks.
    ASSERT_TRUE(writeFileAtomically(target, "second", 0644));
    EXPECT_EQ(readFile(target), "second");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string temp;
    const int fd = createTemporaryBeside(target, &temp);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // rfind with position 0 matches only at the start, so this checks that the temporary is named
    // with this process's pid, the form that removeStaleTemporaries keeps while its writer runs.
    EXPECT_EQ(temp.rfind(target + ".tmp-" + std::to_string(::getpid()) + "-", 0), 0u) << temp;
    ::unlink(temp.c_str());
    // The write fails when the directory does not exist.
    EXPECT_FALSE(writeFileAtomically(root.file("no/such/dir/state.json"), "x"));
    // After the atomic writes and the unlink, no temporary of the target is left.
    EXPECT_EQ(removeStaleTemporaries(target), 0u);
}
