// The /proc-derived application list and process listing.
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/TextMatching.h"
#include "Hooks/ProcessMonitor.h"
#include "Platform/ProcFiles.h"
#include "Platform/ProcessListing.h"
#include "Platform/RunningApplications.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"

extern char** environ;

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

bool waitFor(const std::function<bool()>& condition) { return test::waitUntil(condition, std::chrono::seconds(30)); }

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

TEST(ProcessListing, ListsThisProcessWithItsFullCommandLine) {
    auto entries = ProcProcessListing(std::make_shared<ProcProcessTable>()).processes();
    ASSERT_TRUE(entries.has_value());
    // The whole command line, arguments joined by spaces, as ps shows it, and the arguments themselves.
    std::string cmdline = test::readFile("/proc/self/cmdline");
    while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
    std::vector<std::string> arguments(1);
    for (char c : cmdline) {
        if (c == '\0')
            arguments.emplace_back();
        else
            arguments.back() += c;
    }
    for (char& c : cmdline) if (c == '\0') c = ' ';
    ASSERT_GT(cmdline.size(), 20u);
    EXPECT_NE(std::find(entries->begin(), entries->end(),
                        ProcessEntry{static_cast<int32_t>(::getpid()), cmdline, static_cast<int32_t>(::getppid()), arguments}),
              entries->end());
}

TEST(ProcessListing, CommandLinesReadAsPsShowsThem) {
    struct Case {
        const char* name;
        std::string cmdline;
        std::string shortName;
        bool zombie;
        std::string expected;
    } cases[] = {
        {"arguments joined by spaces", std::string("/usr/bin/codex\0exec\0fix it\0", 27), "codex", false,
         "/usr/bin/codex exec fix it"},
        {"empty arguments keep their spaces", std::string("a\0\0b\0", 5), "a", false, "a  b"},
        {"no trailing NUL", std::string("node\0/x/claude", 14), "node", false, "node /x/claude"},
        {"several trailing NULs", std::string("x\0\0\0", 4), "x", false, "x"},
        {"line feed and tab", std::string("a\nb\tc\rd\0", 8), "a", false, "a b?c?d"},
        {"UTF-8 kept", "caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0 \xf0\x9f\x98\x80", "c", false,
         "caf\xc3\xa9 \xe2\x9c\x93 \xc2\xa0 \xf0\x9f\x98\x80"},
        {"characters that are not printable", "a\xc2\x85" "b\xe2\x80\xa8" "c\xef\xbf\xbe" "d", "a", false, "a?b?c?d"},
        {"malformed sequences", "a\xe0\x80\xaf" "b\xed\xa0\x80" "c\xe2\x80" "d\xc3\xa9", "a", false, "a???b???c??d\xc3\xa9"},
        {"a byte that starts nothing spoils the rest", "a\xc3\xa9\xff" "b\xc3\xa9\x01", "a", false, "a\xc3\xa9?b???"},
        {"a sequence cut by the end", "a\xc3\xa9\xe2\x9c", "a", false, "a\xc3\xa9??"},
        {"delete character", "a\x7f" "b", "a", false, "a?b"},
        {"no command line: the name in brackets", "", "kworker/0:1", false, "[kworker/0:1]"},
        {"a zombie", "", "codex", true, "[codex] <defunct>"},
        {"odd short name", std::string("\0", 1), "we (ird)\n", false, "[we (ird)?]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProcProcessTable::commandFromCmdline(c.cmdline, c.shortName, c.zombie), c.expected) << c.name;
}

namespace {

// A miniature /proc with stat and cmdline files, for the table's bookkeeping.
struct FakeProcTable {
    test::TempDir root{"qvtable"};
    int generation = 0;
    void write(const std::string& dir, int pid, uint64_t start, const std::string& cmdline) {
        fs::create_directories(dir);
        std::string stat = std::to_string(pid) + " (prog) S 1";
        for (int field = 5; field < 22; ++field) stat += " 0";
        stat += " " + std::to_string(start) + " 0 0\n";
        test::writeFile(dir + "/stat", stat);
        test::writeFile(dir + "/cmdline", cmdline);
    }
    void add(int pid, uint64_t start, const std::string& cmdline) { write(root.file(std::to_string(pid)), pid, start, cmdline); }
    // The pid's directory made again (a new inode), as /proc does for a new
    // process or a cache eviction; the old one is kept aside so that its inode
    // number cannot be handed out again.
    void remake(int pid, uint64_t start, const std::string& cmdline) {
        std::string fresh = root.file("new-" + std::to_string(++generation));
        write(fresh, pid, start, cmdline);
        fs::rename(root.file(std::to_string(pid)), root.file("old-" + std::to_string(generation)));
        fs::rename(fresh, root.file(std::to_string(pid)));
    }
};

std::vector<std::string> commands(const std::shared_ptr<const std::vector<ProcProcess>>& list) {
    std::vector<std::string> out;
    if (!list) return {"<none>"};
    for (const auto& p : *list) out.push_back(std::to_string(p.pid) + " " + p.command);
    return out;
}

} // namespace

TEST(ProcessListing, ReadsAProcessOnlyWhenItsPidAndStartTimeAreNew) {
    FakeProcTable proc;
    proc.add(10, 100, std::string("codex\0", 6));
    proc.add(20, 200, "aider");
    ProcProcessTable table(proc.root.path());
    EXPECT_EQ(commands(table.processes()), (std::vector<std::string>{"10 codex", "20 aider"}));
    EXPECT_EQ(table.processReads(), 2u);

    // A steady table reads no process again: a changed file of a known process is not looked at.
    test::writeFile(proc.root.file("20/cmdline"), "changed");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(commands(table.processes()), (std::vector<std::string>{"10 codex", "20 aider"}));
    EXPECT_EQ(table.processReads(), 2u);

    // A directory made again for the same process (same start time) is not read again either.
    proc.remake(10, 100, "something else");
    EXPECT_EQ(commands(table.processes()), (std::vector<std::string>{"10 codex", "20 aider"}));
    EXPECT_EQ(table.processReads(), 2u);

    // Another process under a known pid (another start time) is read.
    proc.remake(10, 101, std::string("claude\0--resume\0", 16));
    EXPECT_EQ(commands(table.processes()), (std::vector<std::string>{"10 claude --resume", "20 aider"}));
    EXPECT_EQ(table.processReads(), 3u);
    // Being new, it is read again at the next list, and then no more.
    table.processes();
    EXPECT_EQ(table.processReads(), 4u);
    table.processes();
    EXPECT_EQ(table.processReads(), 4u);

    // A process that appears later is read at once and at the next list, so a
    // command line that changes right after start is seen.
    proc.add(15, 150, "sh");
    EXPECT_EQ(commands(table.processes()), (std::vector<std::string>{"10 claude --resume", "15 sh", "20 aider"}));
    test::writeFile(proc.root.file("15/cmdline"), std::string("/usr/bin/gemini\0", 16));
    EXPECT_EQ(commands(table.processes())[1], "15 /usr/bin/gemini");
    EXPECT_EQ(table.processReads(), 6u);
    test::writeFile(proc.root.file("15/cmdline"), "later");
    EXPECT_EQ(commands(table.processes())[1], "15 /usr/bin/gemini");
    EXPECT_EQ(table.processReads(), 6u);

    // Gone processes leave the list; a process that cannot be read is left out.
    fs::remove_all(proc.root.file("20"));
    fs::create_directories(proc.root.file("30"));
    EXPECT_EQ(commands(table.processes()), (std::vector<std::string>{"10 claude --resume", "15 /usr/bin/gemini"}));

    // A list younger than the reuse time is the same list.
    auto first = table.processes(std::chrono::hours(1));
    EXPECT_EQ(table.processes(std::chrono::hours(1)), first);
    EXPECT_EQ(commands(ProcProcessTable(proc.root.file("missing")).processes()), (std::vector<std::string>{"<none>"}));
}

TEST(ProcessListing, ASteadyTableHandsOutTheSameListAndKeepsItsGeneration) {
    FakeProcTable proc;
    proc.add(10, 100, "codex");
    proc.add(20, 200, "aider");
    ProcProcessTable table(proc.root.path());
    auto list = table.processes();
    const uint64_t first = table.generation();
    // Steady, and a directory made again for the same process: the same list, not a copy.
    EXPECT_EQ(table.processes(), list);
    proc.remake(10, 100, "codex");
    EXPECT_EQ(commands(table.processes()), (std::vector<std::string>{"10 codex", "20 aider"}));
    EXPECT_EQ(table.generation(), first);
    // What changes the list changes the generation: a process that starts,
    // another one under a known pid, one that ends. A new process's second
    // read that finds it unchanged does not.
    proc.add(15, 150, "sh");
    EXPECT_EQ(commands(table.processes()), (std::vector<std::string>{"10 codex", "15 sh", "20 aider"}));
    const uint64_t started = table.generation();
    EXPECT_NE(started, first);
    table.processes();
    EXPECT_EQ(table.generation(), started);
    proc.remake(20, 201, "gemini");
    EXPECT_EQ(commands(table.processes()), (std::vector<std::string>{"10 codex", "15 sh", "20 gemini"}));
    const uint64_t replaced = table.generation();
    EXPECT_NE(replaced, started);
    fs::remove_all(proc.root.file("15"));
    EXPECT_EQ(commands(table.processes()), (std::vector<std::string>{"10 codex", "20 gemini"}));
    EXPECT_NE(table.generation(), replaced);
}

TEST(ProcessListing, OnlyPidDirectoriesAndEachCommandLineWhole) {
    FakeProcTable proc;
    // Directory names: only a plain positive decimal that fits a pid is a process.
    proc.add(1, 10, "init");
    proc.add(2147483647, 10, "max");
    for (const char* name : {"+12", "-13", "2147483648", "1a", "0", "012", "self", " 7"})
        proc.write(proc.root.file(name), 12, 10, "not a process");
    // Line and paragraph separators stay inside their command line, shown as '?'.
    proc.add(300, 10, std::string("codex") + '\0' + "exec\r\nx\xc2\x85y\xe2\x80\xa8z\xe2\x80\xa9");
    // Bytes that are not UTF-8 spoil only their own command line's characters.
    proc.add(400, 10, "caf\xe9 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 trunc\xe2\x80");
    proc.add(401, 10, "caf\xc3\xa9 \xf0\x9f\x98\x80");
    // A huge command line is read up to the listing's bound (128 KiB), leaving its neighbours alone.
    const std::string big = "/usr/bin/aider " + std::string(2'000'000, 'a');
    proc.add(500, 10, big);

    auto entries = ProcProcessListing(std::make_shared<ProcProcessTable>(proc.root.path())).processes();
    ASSERT_TRUE(entries);
    std::vector<int32_t> pids;
    std::map<int32_t, std::string> commands;
    for (const auto& e : *entries) {
        pids.push_back(e.pid);
        commands[e.pid] = e.command;
    }
    EXPECT_EQ(pids, (std::vector<int32_t>{1, 300, 400, 401, 500, 2147483647}));
    EXPECT_EQ(commands[300], "codex exec? x?y?z?");
    EXPECT_EQ(commands[400], "caf? ?? ??? ???? trunc??");
    EXPECT_EQ(commands[401], "caf\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(commands[500].size(), 128u * 1024);
    EXPECT_TRUE(big.starts_with(commands[500]));
}

TEST(ProcessListing, AListWithoutReadingIsMadeOnlyWhenNothingIsNew) {
    FakeProcTable proc;
    proc.add(10, 100, "codex");
    ProcProcessTable table(proc.root.path());
    ProcProcessListing listing(std::shared_ptr<ProcProcessTable>(&table, [](ProcProcessTable*) {}),
                               std::chrono::hours(1));
    // Nothing known yet: the first list must read.
    EXPECT_FALSE(table.refreshIfSettled());
    EXPECT_EQ(table.processReads(), 0u);
    EXPECT_EQ(commands(table.processes()), (std::vector<std::string>{"10 codex"}));
    // Steady: a fresh list without a read, handed out next.
    EXPECT_TRUE(listing.listWithoutReading());
    EXPECT_EQ(table.processReads(), 1u);
    fs::remove_all(proc.root.file("10"));
    EXPECT_TRUE(listing.listWithoutReading());  // a gone process needs no read
    ASSERT_TRUE(listing.processes());
    EXPECT_TRUE(listing.processes()->empty());

    // A new process, a directory made again, a process due to be read again: not settled, nothing changed.
    proc.add(20, 200, "aider");
    EXPECT_FALSE(table.refreshIfSettled());
    EXPECT_EQ(table.processReads(), 1u);
    EXPECT_EQ(commands(table.processes()), (std::vector<std::string>{"20 aider"}));
    EXPECT_FALSE(table.refreshIfSettled());  // read once more at the next list
    table.processes();
    EXPECT_TRUE(table.refreshIfSettled());
    proc.remake(20, 200, "aider");
    EXPECT_FALSE(table.refreshIfSettled());
    table.processes();
    EXPECT_TRUE(table.refreshIfSettled());
    // An empty or missing root.
    test::TempDir empty{"qvempty"};
    EXPECT_TRUE(ProcProcessTable(empty.path()).refreshIfSettled());
    EXPECT_FALSE(ProcProcessTable(proc.root.file("missing")).refreshIfSettled());
}

namespace {

// A process of our own with an awkward command line, and a zombie, for the live comparison.
struct LiveFixture {
    pid_t shell = -1;
    pid_t zombie = -1;
    LiveFixture() {
        const char* argv[] = {"sh", "-c", "sleep 600; :", "na\tme", "new\nline", "", "caf\xc3\xa9", "x\xc2\x85y",
                              "\xe2\x80\x8b", "\xff\xfe", "x\xc2\x85y", nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&shell, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ) != 0) shell = -1;
        posix_spawnattr_destroy(&attr);
        zombie = ::fork();
        if (zombie == 0) ::_exit(0);
    }
    ~LiveFixture() {
        if (shell > 0) {
            ::kill(-shell, SIGKILL);
            ::waitpid(shell, nullptr, 0);
        }
        if (zombie > 0) ::waitpid(zombie, nullptr, 0);
    }
};

std::map<int32_t, std::string> byPid(const std::vector<ProcessEntry>& entries) {
    std::map<int32_t, std::string> out;
    for (const auto& e : entries) out[e.pid] = e.command;
    return out;
}

// What `ps -axwwo pid,command` printed, by pid: each line's leading number and
// the rest of the line with its ends trimmed (the heading has no number).
std::map<int32_t, std::string> psByPid(const std::string& text) {
    std::map<int32_t, std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t b = line.find_first_not_of(' ');
        size_t space = b == std::string::npos ? b : line.find(' ', b);
        if (space == std::string::npos) continue;
        int32_t pid = 0;
        auto [ptr, ec] = std::from_chars(line.data() + b, line.data() + space, pid);
        if (ec != std::errc() || ptr != line.data() + space) continue;
        std::string command = line.substr(space + 1);
        while (!command.empty() && command.back() == ' ') command.pop_back();
        out[pid] = command;
    }
    return out;
}

} // namespace

TEST(ProcessListing, MatchesPsOnTheLiveMachine) {
    LiveFixture fixture;
    ASSERT_GT(fixture.shell, 0);
    ASSERT_GT(fixture.zombie, 0);
    ASSERT_TRUE(waitFor([&] {
        auto stat = proc::parseStat(test::readFile("/proc/" + std::to_string(fixture.zombie) + "/stat"));
        return stat && stat->state == 'Z';
    }));

    // One round: our list, ps, our list again. Processes that stayed the same
    // across the round must read the same in ps. A process can change between
    // the lists (a kernel worker renames itself with each job it takes), so a
    // difference counts only when it shows in every one of three rounds.
    struct Round {
        std::map<int32_t, std::string> ours, ps;
        std::map<int32_t, std::pair<std::string, std::string>> differing;
        size_t compared = 0;
    };
    auto round = [] {
        Round r;
        auto before = ProcProcessListing(std::make_shared<ProcProcessTable>()).processes();
        FILE* ps = ::popen("LC_ALL=C.UTF-8 ps -axwwo pid,command", "r");
        std::string text;
        char buf[65536];
        if (ps) {
            while (size_t n = std::fread(buf, 1, sizeof buf, ps)) text.append(buf, n);
            EXPECT_EQ(::pclose(ps), 0);
        }
        auto after = ProcProcessListing(std::make_shared<ProcProcessTable>()).processes();
        EXPECT_TRUE(before && after);
        EXPECT_TRUE(text::isValidUtf8(text)) << "ps wrote text that is not UTF-8";
        if (!before || !after) return r;
        r.ours = byPid(*before);
        r.ps = psByPid(text);
        auto b = byPid(*after);
        for (const auto& [pid, command] : r.ours) {
            auto ib = b.find(pid);
            auto ip = r.ps.find(pid);
            if (ib == b.end() || ip == r.ps.end() || ib->second != command) continue;
            // ps trims the line's ends; so does the listing's reader.
            std::string expected = command;
            while (!expected.empty() && expected.back() == ' ') expected.pop_back();
            if (ip->second != expected) r.differing[pid] = {expected, ip->second};
            ++r.compared;
        }
        return r;
    };
    Round first = round();
    EXPECT_GT(first.compared, 3u);
    auto differing = first.differing;
    for (int i = 0; i < 2 && !differing.empty(); ++i) {
        Round again = round();
        std::erase_if(differing, [&](const auto& d) {
            return again.ours.count(d.first) && !again.differing.count(d.first) && again.ps.count(d.first);
        });
    }
    for (const auto& [pid, texts] : differing)
        ADD_FAILURE() << "pid " << pid << ": ours \"" << texts.first << "\", ps \"" << texts.second << "\"";

    auto& a = first.ours;
    auto& p = first.ps;
    EXPECT_EQ(a[fixture.shell], "sh -c sleep 600; : na?me new line  caf\xc3\xa9 x?y \xe2\x80\x8b ?? x??y");
    EXPECT_EQ(p[fixture.shell], a[fixture.shell]);
    EXPECT_TRUE(a[fixture.zombie].ends_with("] <defunct>")) << a[fixture.zombie];
    EXPECT_EQ(p[fixture.zombie], a[fixture.zombie]);
}
