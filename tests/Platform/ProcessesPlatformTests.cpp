// The /proc-derived application list and the ps runner.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/ProcessListing.h"
#include "Platform/RunningApplications.h"
#include "support/TestSupport.h"

using namespace quorvel;
namespace fs = std::filesystem;

namespace {

// A miniature /proc: <root>/<pid>/exe -> executable, <root>/<pid>/stat.
class FakeProc {
public:
    void add(int pid, int ppid, const std::string& exe, const std::string& comm = "prog") {
        std::string dir = root.file(std::to_string(pid));
        fs::create_directories(dir);
        if (!exe.empty()) fs::create_symlink(exe, dir + "/exe");
        test::writeFile(dir + "/stat", std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) + " 1 1 0 -1 4194560\n");
    }
    std::vector<RunningApplication> list() const { return ProcRunningApplications(root.path(), ::geteuid()).runningApplications(); }
    test::TempDir root{"qvproc"};
};

std::vector<std::string> names(const std::vector<RunningApplication>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.localizedName.value_or("<none>") + ":" + std::to_string(a.processIdentifier));
    return out;
}

std::string makeScript(const test::TempDir& dir, const std::string& name, const std::string& body) {
    std::string path = dir.file(name);
    test::writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

} // namespace

TEST(RunningApplications, OneEntryPerProgramNamedAfterItsExecutable) {
    FakeProc proc;
    proc.add(1, 0, "/sbin/init");
    proc.add(100, 1, "/usr/share/cursor/cursor");
    proc.add(101, 100, "/usr/share/cursor/cursor");              // renderer: same executable as its parent
    proc.add(102, 101, "/usr/share/cursor/cursor");              // its own helper
    proc.add(103, 100, "/usr/bin/bash");                          // a shell the app started
    proc.add(200, 1, "/opt/Antigravity/antigravity (deleted)");  // replaced by an update
    proc.add(300, 1, "");                                        // kernel thread: no executable
    proc.add(400, 999, "/usr/bin/windsurf", "we (ird) name");    // parent gone; odd command name
    proc.add(50, 1, "/usr/bin/gnome-shell");
    EXPECT_EQ(names(proc.list()), (std::vector<std::string>{"init:1", "gnome-shell:50", "cursor:100", "bash:103",
                                                            "antigravity:200", "windsurf:400"}));
    for (const auto& app : proc.list()) EXPECT_EQ(app.bundleIdentifier, std::optional<std::string>(""));
}

TEST(RunningApplications, OnlyTheGivenUsersProcessesAndNothingFromAMissingRoot) {
    FakeProc proc;
    proc.add(10, 1, "/usr/bin/cursor");
    EXPECT_TRUE(ProcRunningApplications(proc.root.path(), ::geteuid() + 1).runningApplications().empty());
    EXPECT_TRUE(ProcRunningApplications(proc.root.file("missing")).runningApplications().empty());
}

TEST(RunningApplications, UnreadableOrMalformedEntriesAreSkipped) {
    FakeProc proc;
    proc.add(10, 1, "/usr/bin/good");
    fs::create_directories(proc.root.file("11"));
    fs::create_symlink("/usr/bin/nostat", proc.root.file("11/exe"));        // no stat file
    proc.add(12, 1, "/usr/bin/badstat");
    test::writeFile(proc.root.file("12/stat"), "12 (x S");                    // no closing parenthesis
    proc.add(13, 1, "/usr/bin/shortstat");
    test::writeFile(proc.root.file("13/stat"), "13 (x)");
    fs::create_directories(proc.root.file("self"));                            // not a pid
    fs::create_directories(proc.root.file("0"));
    EXPECT_EQ(names(proc.list()), (std::vector<std::string>{"good:10"}));
}

TEST(RunningApplications, TheRealListHasThisProcess) {
    // The test's parent (ctest or a shell) runs another executable, so this process is an application.
    auto apps = RunningApplicationsProvider::system()->runningApplications();
    std::string self = fs::read_symlink("/proc/self/exe").filename().string();
    bool found = false;
    for (const auto& a : apps) found = found || (a.processIdentifier == ::getpid() && a.localizedName == self);
    EXPECT_TRUE(found) << self;
}

TEST(RunningApplications, ContainsIgnoringCase) {
    struct Case {
        const char* text;
        const char* needle;
        bool expected;
    } cases[] = {
        {"Cursor", "cursor", true},        {"my-CURSOR-app", "Cursor", true}, {"Curso", "Cursor", false},
        {"", "cursor", false},             {"anything", "", true},            {"Antigravity IDE", "antigravity", true},
        {"Ärger cursor", "CURSOR", true},  {"windsurf", "Windsurf", true},    {"wind surf", "windsurf", false},
    };
    for (const auto& c : cases) EXPECT_EQ(containsIgnoringCase(c.text, c.needle), c.expected) << c.text << " / " << c.needle;
}

TEST(PsProcessListing, ListsThisProcessWithItsFullCommandLine) {
    ::setenv("COLUMNS", "20", 1);
    auto text = PsProcessListing().processListText();
    ::unsetenv("COLUMNS");
    ASSERT_TRUE(text.has_value());
    // The whole command line, arguments joined by spaces, as ps shows it.
    std::string cmdline = test::readFile("/proc/self/cmdline");
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    for (char& c : cmdline) if (c == '\0') c = ' ';
    ASSERT_GT(cmdline.size(), 20u);
    EXPECT_NE(text->find(std::to_string(::getpid()) + " " + cmdline + "\n"), std::string::npos)
        << "command lines must not be cut:\n" << *text;
}

TEST(PsProcessListing, FailuresGiveNothing) {
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string program;
    } cases[] = {
        {"missing program", dir.file("no-such-ps")},
        {"non-zero exit", makeScript(dir, "fail", "echo '  1 codex'; exit 1")},
        {"killed by a signal", makeScript(dir, "signal", "kill -9 $$")},
        {"not executable", [&] { std::string p = dir.file("plain"); test::writeFile(p, "x"); return p; }()},
    };
    for (const auto& c : cases) EXPECT_FALSE(PsProcessListing(c.program).processListText().has_value()) << c.name;
}

TEST(PsProcessListing, PassesItsArgumentsAndReturnsTheBytesAsWritten) {
    test::TempDir dir;
    std::string program = makeScript(dir, "ps", "printf '%s|' \"$@\"; printf '\\377\\n'; if read x; then echo stdin-had-data; fi");
    auto text = PsProcessListing(program).processListText();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "-axwwo|pid,command|\xff\n");
}

TEST(PsProcessListing, AHangingListingIsKilledAtTheDeadline) {
    test::TempDir dir;
    std::string program = makeScript(dir, "hang", "echo partial; exec sleep 60");
    auto text = PsProcessListing(program, std::chrono::milliseconds(300)).processListText();
    EXPECT_FALSE(text.has_value());
    std::string closesOutput = makeScript(dir, "hang2", "exec >&-; exec sleep 60");
    EXPECT_FALSE(PsProcessListing(closesOutput, std::chrono::milliseconds(300)).processListText().has_value());
}
