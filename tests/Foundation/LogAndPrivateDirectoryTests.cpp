/*
 * Tests three things: escaping outside text so it cannot forge or cut a log line, writing log
 * lines directly with the same bytes Qt's own handler prints, and preparing a private directory.
 * The direct-writing test captures standard error by pointing descriptor 2 at a pipe while one
 * call runs. It compares Qt's output with direct output for the same text, both with direct
 * writing on and after it is switched off. The private-directory test first creates a nested path,
 * then checks each kind of bad candidate it must refuse.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Log.h"
#include "Foundation/Paths.h"
#include "support/TestSupport.h"

using namespace quorvel;
using namespace quorvel::test;

TEST(LogEscaping, OutsideTextCannotForgeOrCutALogLine) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain-session_id 42", "plain-session_id 42"},
        {"", ""},
        {"a\nFAKE com.quorvel.app.hooks: forged", "a\\nFAKE com.quorvel.app.hooks: forged"},
        {"cr\rtab\t", "cr\\rtab\\t"},
        {std::string("cut\0here", 8), "cut\\x00here"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},   // a literal backslash-n stays distinguishable from a line feed
        {"csi\xc2\x9b" "2J", "csi\\u009b2J"},           // C1 control in UTF-8
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x90\x99", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x90\x99"},   // other UTF-8 kept
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
        {"lone\xc2", "lone\xc2"},
        {"bad\xff\xfe", "bad\xff\xfe"},
        {"c1 ends \xc2\x80\xc2\x9f", "c1 ends \\u0080\\u009f"},
        {"not c1 \xc2\x7f", "not c1 \xc2\\x7f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log::escaped(c.in), c.out) << c.in;
        // needsEscaping is true exactly when escaping would change the text.
        EXPECT_EQ(log::needsEscaping(c.in), c.out != c.in) << c.in;
        // Whatever the input, no raw line feed survives.
        EXPECT_EQ(log::escaped(c.in).find('\n'), std::string::npos);
    }
    EXPECT_EQ(log::escaped(QString("q\nline")), "q\\nline");
}

namespace {

// What reaches standard error while fn runs.
std::string standardErrorOf(const std::function<void()>& fn) {
    // Both pipe ends are non-blocking, so the reading loop stops when the pipe is empty instead of
    // waiting.
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK) != 0) return "<no pipe>";
    // Flushing first keeps earlier buffered output from landing in the pipe.
    std::fflush(stderr);
    // A copy of the real standard error, so it can be put back after fn runs.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    fn();
    // Flush before restoring, so buffered output from fn reaches the pipe and not the terminal.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    // Reads until read returns 0, which happens once the write end is closed and the pipe is
    // drained, or -1 when nothing is left.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    return out;
}

} // namespace

// A line written directly has the bytes Qt's own handler prints for
// qCInfo("%s"); text that is not plain ASCII still goes through Qt; a category
// that does not show info prints nothing either way.
TEST(LogLines, WrittenDirectlyAsQtsOwnHandlerPrintsThem) {
    // Puts Qt's default handler back, so printedByQt is the reference output.
    qInstallMessageHandler(nullptr);   // Qt's own handler
    // shown lets info through, while silent only lets warnings and above through.
    const QLoggingCategory shown("com.quorvel.test.shown", QtInfoMsg);
    const QLoggingCategory silent("com.quorvel.test.silent", QtWarningMsg);
    // Covers empty text, text that is already escaped, valid and broken UTF-8, and a line longer
    // than a small buffer.
    const std::string texts[] = {
        "Updated session preload-12: agent=claude state=working",
        "",
        "escaped already: a\\nFAKE \\x1b[31m",
        "caf\xc3\xa9 \xe2\x80\x94 UTF-8",
        "broken \xc3\x28 UTF-8",
        std::string(5000, 'x'),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        const std::string printedByQt = standardErrorOf([&] { qCInfo(shown, "%s", text.c_str()); });
        ASSERT_FALSE(printedByQt.empty());
        log::writeLinesDirectly();
        EXPECT_TRUE(log::writesLinesDirectly());
        // With direct writing switched on, the bytes must be identical to Qt's.
        EXPECT_EQ(standardErrorOf([&] { log::info(shown, text); }), printedByQt);
        EXPECT_EQ(standardErrorOf([&] { log::info(silent, text); }), "");
        log::stopWritingLinesDirectly();
        // After switching it off, lines go through Qt again and the output is unchanged.
        EXPECT_EQ(standardErrorOf([&] { log::info(shown, text); }), printedByQt);
    }
    // A message pattern of the user's own: lines keep going through Qt.
    qputenv("QT_MESSAGE_PATTERN", "%{time} %{message}");
    // With a custom message pattern, direct writing is declined, so the pattern keeps applying.
    log::writeLinesDirectly();
    EXPECT_FALSE(log::writesLinesDirectly());
    qunsetenv("QT_MESSAGE_PATTERN");
}

// Every missing level of the path is created with mode 0700.
TEST(PrivateDirectory, CreatesMissingLevelsPrivatelyAndRefusesOthersBeforeCreatingAnything) {
    TempDir root("qvpd");
    const std::string created = root.path() + "/a/b/run";
    auto ok = paths::preparePrivateDirectory(created);
    EXPECT_TRUE(ok.ok()) << ok.message;
    for (const auto& d : {root.path() + "/a", root.path() + "/a/b", created}) {
        struct stat st {};
        ASSERT_EQ(::lstat(d.c_str(), &st), 0);
        // The 07777 mask includes the setuid, setgid and sticky bits, so those must be clear too.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
    }

    makeDirs(root.path() + "/target");
    ::symlink((root.path() + "/target").c_str(), (root.path() + "/link").c_str());
    writeFile(root.path() + "/file", "");
    makeDirs(root.path() + "/group");
    ::chmod((root.path() + "/group").c_str(), 0770);
    makeDirs(root.path() + "/others");
    ::chmod((root.path() + "/others").c_str(), 0703);
    makeDirs(root.path() + "/readable");
    ::chmod((root.path() + "/readable").c_str(), 0755);
    struct Case {
        std::string dir;
        paths::PrivateDirectory::Status status;
        const char* words;
    };
    // A symbolic link, a non-directory, and a directory writable by group or others are all
    // refused as insecure. A path beneath a regular file cannot be created, and its message
    // carries the system error text. Mode 0755 is accepted, because being readable by others is
    // not a problem.
    const Case cases[] = {
        {root.path() + "/link", paths::PrivateDirectory::Status::insecure, "is a symbolic link"},
        {root.path() + "/file", paths::PrivateDirectory::Status::insecure, "is not a directory"},
        {root.path() + "/group", paths::PrivateDirectory::Status::insecure, "is writable by group or others"},
        {root.path() + "/others", paths::PrivateDirectory::Status::insecure, "is writable by group or others"},
        {root.path() + "/file/run", paths::PrivateDirectory::Status::cannotCreate, "Not a directory"},
        {root.path() + "/readable", paths::PrivateDirectory::Status::ok, ""},
    };
    for (const auto& c : cases) {
        auto r = paths::preparePrivateDirectory(c.dir);
        EXPECT_EQ(r.status, c.status) << c.dir;
        // find("") always returns 0, so in the ok case only the status is actually checked.
        EXPECT_NE(r.message.find(c.words), std::string::npos) << r.message;
    }
    // Nothing was put into the symlink's target.
    EXPECT_TRUE(std::filesystem::is_empty(root.path() + "/target"));
}
