// The process scan's rules (pure) and the monitor's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <future>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <fcntl.h>
#include <cmath>
#include <limits>

#include "Hooks/ProcessMonitor.h"
#include "Platform/FakeProcesses.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"

using namespace quorvel;
using namespace quorvel::processscan;
namespace fs = std::filesystem;

namespace {

// A fixed "now", so every transcript age in the tables is an exact difference from it.
const Date kNow = Date::fromSecondsSince1970(1'800'000'000.0);

// Turns a match into "agent working", "agent idle" or "-", so the tables compare short strings and
// a failure prints readably.
std::string describe(const std::optional<ProcessMatch>& m) {
    if (!m) return "-";
    return std::string(rawValue(m->agent)) + (m->isWorking ? " working" : " idle");
}

// Polls until the condition holds, for up to 10 s.
bool eventually(const std::function<bool()>& condition) { return test::waitUntil(condition); }

} // namespace

// Command lines as ps shows them (arguments split at spaces).
TEST(ProcessScanRules, CommandTable) {
    // Each row pairs a command line with describe()'s expected text. The pid 7 passed below only
    // appears in the match.
    struct Case {
        std::string command;
        std::string expected;
    } cases[] = {
        // tools and Quorvel's own programs run no agent
        {"grep codex", "-"},
        {"/bin/ps -axo pid,command", "-"},
        {"/usr/local/bin/quorvel-relay --agent claude --state working", "-"},
        {"/opt/quorvel/quorvel-helper", "-"},
        // codex
        {"/usr/local/bin/codex", "codex working"},
        {"codex", "codex idle"},
        {"codex resume", "codex idle"},
        {"codex -m o3 exec fix it", "codex working"},
        {"node /usr/lib/node_modules/@openai/codex/bin/codex.js exec fix it", "codex working"},
        {"node /usr/bin/codex chat", "codex idle"},
        {"node /usr/bin/codex", "codex working"},
        {"/usr/local/bin/codex app-server --listen", "-"},
        {"/Applications/Codex (Renderer) --type=renderer", "-"},
        {"codex-code-mode-host", "-"},
        {"/x/ChatGPT.app/Contents/codex", "-"},
        {"/x/plugins/openai-bundled/codex", "-"},
        // opencode
        {"opencode serve --port 4096", "opencode idle"},
        {"/usr/bin/opencode --port 1 run", "opencode idle"},
        {"opencode run fix the bug", "opencode working"},
        {"opencode", "opencode idle"},
        {"/home/u/.opencode/bin/opencode", "opencode working"},
        {"bun run /x/opencode/bin/opencode.js run go", "opencode working"},
        // claude
        {"node /home/u/.local/bin/claude", "claude working"},
        {"claude --resume", "claude working"},
        {"/home/u/.local/bin/claude", "claude working"},
        {"claude --version", "-"},
        {"/usr/bin/claude install stable", "-"},
        {"claude auth login", "-"},
        {"claude", "-"},
        {"Claude Helper", "-"},
        // gemini
        {"node /usr/local/bin/gemini", "gemini working"},
        {"/usr/bin/node --max-old-space-size=8192 /usr/local/bin/gemini", "gemini working"},
        {"gemini -p hello", "gemini working"},
        {"/x/gemini --antigravity aider", "-"},
        {"/opt/antigravity/bin/gemini -p x", "-"},
        {"gemini", "-"},
        // aider
        {"python3 -m aider --model sonnet", "aider working"},
        {"/usr/bin/python3.11 -u /home/u/.local/bin/aider", "aider working"},
        {"/home/u/.local/bin/aider", "aider working"},
        // nothing
        {"/usr/bin/bash", "-"},
        {"vim CODEX.md", "-"},
        {"python3 -c import aider", "-"},
        {"node", "-"},
        {"", "-"},
    };
    // Only the command string is passed, so matchCommand works from the space-split words. The
    // streamed text quotes the failing command, which shows the empty case as ''.
    for (const auto& c : cases) EXPECT_EQ(describe(matchCommand(7, c.command)), c.expected) << "'" << c.command << "'";
}

// An agent is the program a process runs, never a word among its arguments:
// a model id, a prompt or a path naming another agent (or Quorvel) changes
// nothing, whether the agent runs directly, through node or through a shell.
TEST(ProcessScanRules, TheProgramDecidesNeverAWordInTheArguments) {
    using Argv = std::vector<std::string>;
    // Here matchCommand gets argv as well. The joined string below then differs from argv only
    // where an argument contains a space.
    struct Case {
        const char* label;
        Argv argv;
        std::string expected;
    } cases[] = {
        // naming an agent only in an argument
        {"OpenCode with a Codex model id", {"opencode", "run", "--model", "openai/gpt-5.1-codex", "fix it"}, "opencode working"},
        {"OpenCode's binary through its node wrapper, same model",
         {"/usr/bin/node", "/usr/lib/node_modules/opencode-ai/bin/opencode", "run", "-m", "openai/gpt-5.1-codex", "go"},
         "opencode working"},
        {"Claude asked about codex", {"claude", "-p", "why does codex fail?"}, "claude working"},
        {"Claude asked about Quorvel", {"/home/u/.local/bin/claude", "-p", "read quorvel's README"}, "claude working"},
        {"Gemini asked about claude", {"node", "/usr/local/bin/gemini", "-p", "compare with claude and aider"}, "gemini working"},
        {"an editor on a codex file", {"vim", "/home/u/src/codex/README.md"}, "-"},
        {"a prompt mentioning /usr/bin/claude", {"less", "/usr/bin/claude"}, "-"},
        {"a path with a space in the program", {"/home/u/my tools/codex", "exec", "x"}, "codex working"},
        {"a Codex model id only", {"python3", "bench.py", "--model", "gpt-5.1-codex"}, "-"},
        {"Quorvel's relay for Claude", {"/usr/bin/quorvel-relay", "--agent", "claude", "--state", "working"}, "-"},
        // running the agent
        {"Codex's native binary", {"/usr/lib/node_modules/@openai/codex/vendor/x86_64-unknown-linux-musl/bin/codex", "exec", "x"}, "codex working"},
        {"Codex through node", {"node", "/usr/local/bin/codex", "exec", "x"}, "codex working"},
        {"Codex through node with options", {"node", "--require", "/x/hook.js", "--no-warnings", "/usr/local/bin/codex.js"}, "codex idle"},
        {"Claude through a shell wrapper", {"/bin/sh", "/home/u/bin/claude", "-p", "hi"}, "claude working"},
        {"Gemini through bash with an option", {"bash", "-e", "/opt/gemini/gemini.sh", "-p", "x"}, "gemini working"},
        {"a shell running a command string", {"sh", "-c", "codex exec x"}, "-"},
        {"node evaluating code", {"node", "-e", "require('/usr/bin/codex')"}, "-"},
        {"Claude named claude.exe", {"/usr/lib/node_modules/@anthropic-ai/claude-code/bin/claude.exe", "-p", "x"}, "claude working"},
    };
    // For example, "/home/u/my tools/codex" stays one argument in argv but splits into two words
    // in the joined string. The row expects codex working, so argv decides the program.
    for (const auto& c : cases) {
        std::string command;
        // Joins with single spaces and no leading space, e.g. {"claude", "-p", "hi"} gives "claude
        // -p hi".
        for (const std::string& a : c.argv) command += (command.empty() ? "" : " ") + a;
        EXPECT_EQ(describe(matchCommand(7, command, c.argv)), c.expected) << c.label;
    }
}

// Interpreters' options read as each interpreter reads them: code given on
// the command line (or read from standard input) is never the agent, however
// the option is spelled, while the script after options that look alike is.
// An agent such code starts ("bash -lc 'exec claude'") is a process of its
// own, seen by its own program.
TEST(ProcessScanRules, InterpreterOptionsAreReadAsTheInterpreterReadsThem) {
    using Argv = std::vector<std::string>;
    // Rows carry argv only; the joined command doubles as the failure label.
    struct Case {
        Argv argv;
        std::string expected;
    } cases[] = {
        // shells: letters combine, "c" anywhere among them runs the first operand as code
        {{"bash", "-lc", "sleep 40; ls /usr/local/bin/claude"}, "-"},
        {{"sh", "-ec", "sleep 40; /usr/local/bin/codex"}, "-"},
        {{"bash", "-xc", "sleep 40; /usr/local/bin/gemini"}, "-"},
        {{"/bin/dash", "-ce", "/usr/local/bin/claude -p x"}, "-"},
        {{"zsh", "-ilc", "/usr/local/bin/aider"}, "-"},
        {{"bash", "+c", "/usr/local/bin/claude"}, "-"},
        {{"bash", "-o", "pipefail", "-c", "/usr/local/bin/codex exec x"}, "-"},
        {{"bash", "--login", "-c", "/usr/local/bin/claude -p x"}, "-"},
        {{"bash", "--rcfile", "/x/claude", "-c", "ls"}, "-"},
        {{"bash", "-c", "ls", "/usr/local/bin/claude"}, "-"},
        {{"bash", "-s", "/usr/local/bin/claude"}, "-"},
        // the same shells running a script: the script is the program
        {{"bash", "-l", "/usr/local/bin/claude", "-p", "x"}, "claude working"},
        {{"bash", "-lx", "/usr/local/bin/claude", "-c", "x"}, "claude working"},
        {{"bash", "-eo", "pipefail", "/usr/local/bin/codex", "exec", "x"}, "codex working"},
        {{"bash", "-O", "extglob", "/usr/local/bin/claude", "-p", "x"}, "claude working"},
        {{"zsh", "-O", "/usr/local/bin/claude", "-p", "x"}, "claude working"},
        {{"bash", "-O", "/usr/local/bin/claude", "/x/other.sh"}, "-"},
        {{"bash", "--rcfile", "/x/rc", "/usr/local/bin/claude", "-p", "x"}, "claude working"},
        {{"bash", "--norc", "-i", "/usr/local/bin/claude", "-p", "x"}, "claude working"},
        {{"zsh", "--emulate", "sh", "/usr/local/bin/claude", "-p", "x"}, "claude working"},
        {{"sh", "--", "/usr/local/bin/claude", "-p", "x"}, "claude working"},
        {{"sh", "-", "/usr/local/bin/claude", "-p", "x"}, "claude working"},
        {{"sh", "-u", "/x/wrapper.sh", "-c", "/usr/local/bin/claude"}, "-"},
        // fish: -c takes its code as its value
        {{"fish", "-lc", "/usr/local/bin/claude -p x"}, "-"},
        {{"fish", "--command", "/usr/local/bin/codex exec x"}, "-"},
        {{"fish", "--command=/usr/local/bin/codex exec x"}, "-"},
        {{"fish", "-c/usr/local/bin/codex"}, "-"},
        {{"fish", "-c", "echo", "/usr/local/bin/codex"}, "-"},
        {{"fish", "-C", "set x 1", "/usr/local/bin/claude", "-p", "x"}, "claude working"},
        {{"fish", "-l", "/usr/local/bin/claude", "-c", "x"}, "claude working"},
        {{"fish", "-d", "/x/claude", "/x/other.fish"}, "-"},
        // python
        {{"python3", "-Sc", "import os  # /x/codex"}, "-"},
        {{"python3", "-c", "import aider"}, "-"},
        {{"python3.11", "-uc", "/x/aider"}, "-"},
        {{"python3", "-", "/home/u/.local/bin/aider"}, "-"},
        {{"python3", "-W", "/home/u/.local/bin/aider", "/x/other.py"}, "-"},
        {{"python3", "-X", "dev", "-m", "aider", "--model", "x"}, "aider working"},
        {{"python3", "-Sm", "aider"}, "aider working"},
        {{"python3", "-maider", "--model", "x"}, "aider working"},
        {{"python3", "-SW", "ignore", "/home/u/.local/bin/aider"}, "aider working"},
        {{"python3", "-Wignore", "/home/u/.local/bin/aider"}, "aider working"},
        {{"python3", "--check-hash-based-pycs", "never", "/home/u/.local/bin/aider"}, "aider working"},
        {{"python3", "-u", "/x/script.py", "-c", "aider"}, "-"},
        // node
        {{"node", "-e", "require('/usr/local/bin/codex')"}, "-"},
        {{"node", "--eval=require('/usr/local/bin/codex')"}, "-"},
        {{"node", "-pe", "1", "/usr/local/bin/codex"}, "-"},
        {{"node", "--print", "1", "/usr/local/bin/codex"}, "-"},
        {{"node", "-", "/usr/local/bin/codex"}, "-"},
        {{"node", "-r", "/usr/local/bin/codex", "/x/other.js"}, "-"},
        {{"node", "--require=/x/hook.js", "/usr/local/bin/codex", "exec", "x"}, "codex working"},
        {{"node", "--title", "codex", "/usr/local/bin/gemini", "-p", "x"}, "gemini working"},
        {{"node", "--", "/usr/local/bin/codex", "exec", "x"}, "codex working"},
        // bun
        {{"bun", "-e", "await import('/x/opencode')"}, "-"},
        {{"bun", "--eval", "1", "/x/opencode"}, "-"},
        {{"bun", "run", "-e", "1", "/x/opencode"}, "-"},
        {{"bun", "--cwd", "/x/opencode", "/x/other.js"}, "-"},
        {{"bun", "--cwd", "/x", "run", "/x/opencode/bin/opencode.js", "run", "go"}, "opencode working"},
        {{"bun", "run", "--smol", "/x/opencode/bin/opencode.js", "run", "go"}, "opencode working"},
    };
    // The same join as the previous test, passing both the string and argv to matchCommand.
    for (const auto& c : cases) {
        std::string command;
        for (const std::string& a : c.argv) command += (command.empty() ? "" : " ") + a;
        EXPECT_EQ(describe(matchCommand(7, command, c.argv)), c.expected) << command;
    }
}

// Checks every field of one match, then the display name for each command-line agent.
TEST(ProcessScanRules, MatchCarriesTheAgentNamePidAndCommand) {
    auto m = matchCommand(4242, "node /usr/local/bin/gemini -p x");
    ASSERT_TRUE(m);
    // Fields in order: agent, pid, display name, a flag true in every match shown, isWorking, and
    // the whole command line. isWorking is true here, as for "gemini -p hello" in the command
    // table.
    EXPECT_EQ(*m, (ProcessMatch{AgentType::gemini, 4242, "Gemini CLI", true, true, "node /usr/local/bin/gemini -p x"}));
    struct Case {
        const char* command;
        const char* name;
    } names[] = {{"codex", "Codex CLI"}, {"opencode", "OpenCode"}, {"claude x", "Claude Code"}, {"aider", "Aider"}};
    // Dereferenced unchecked because each command matches. The table shows plain "claude" gives no
    // match, hence "claude x".
    for (const auto& c : names) EXPECT_EQ(matchCommand(1, c.command)->name, c.name);
}

// The ages traced below: under 30 s is active, 30 s up to 180 s is waiting, 180 s and more is
// idle, and a date in the future counts as active. Entries are tried in order: a missing date or
// an idle age does not decide, and only the first five are looked at.
TEST(AntigravityCheck, TranscriptAgeThresholds) {
    // Running applications are {name, identifier, pid}. Either of the first two may be absent, and
    // the identifier is matched as well as the name.
    const std::vector<RunningApplication> running = {{"Antigravity", "", 900}};
    // at(age) is a date age seconds before kNow; a negative age, as in "future", lies after it.
    auto at = [](double age) { return std::optional<Date>(kNow - age); };
    struct Case {
        const char* name;
        std::vector<RunningApplication> apps;
        TranscriptDates transcripts;
        AntigravityWorkingState expected;
    } cases[] = {
        {"not running", {{"cursor", "", 1}}, std::vector<std::optional<Date>>{at(1)}, {false, false, false, "Not running"}},
        {"no brain folder", running, std::nullopt, {true, false, false, "Antigravity IDE (Idle)"}},
        {"empty brain folder", running, std::vector<std::optional<Date>>{}, {true, false, false, "Antigravity IDE (Idle)"}},
        {"10 s", running, std::vector{at(10)}, {true, true, false, "Antigravity Agent (Active)"}},
        {"29.999 s", running, std::vector{at(29.999)}, {true, true, false, "Antigravity Agent (Active)"}},
        {"30 s", running, std::vector{at(30)}, {true, false, true, "Antigravity IDE (Waiting)"}},
        {"100 s", running, std::vector{at(100)}, {true, false, true, "Antigravity IDE (Waiting)"}},
        {"179.999 s", running, std::vector{at(179.999)}, {true, false, true, "Antigravity IDE (Waiting)"}},
        {"180 s", running, std::vector{at(180)}, {true, false, false, "Antigravity IDE (Idle)"}},
        {"future", running, std::vector{at(-500)}, {true, true, false, "Antigravity Agent (Active)"}},
        {"first deciding entry wins", running, std::vector{at(300), std::optional<Date>(), at(100), at(1)},
         {true, false, true, "Antigravity IDE (Waiting)"}},
        {"sixth folder never looked at", running, std::vector{at(300), at(300), at(300), at(300), at(300), at(1)},
         {true, false, false, "Antigravity IDE (Idle)"}},
        {"found by identifier", {{std::nullopt, "com.google.ANTIGRAVITY", 5}}, std::vector{at(1)},
         {true, true, false, "Antigravity Agent (Active)"}},
        {"name in any case", {{"my antiGravity ide", std::nullopt, 5}}, std::vector{at(1)},
         {true, true, false, "Antigravity Agent (Active)"}},
    };
    // The expected state is three flags and a label; only "not running" has the first flag false.
    for (const auto& c : cases) EXPECT_EQ(antigravityState(c.apps, c.transcripts, kNow), c.expected) << c.name;
}

// The folders are ordered by each folder's own time, not its transcript's. Hidden folders are
// skipped, and a folder without a transcript still takes one of the five places, as nullopt. A
// missing path or a plain file gives no list at all.
TEST(AntigravityCheck, ReadsTheFiveNewestBrainFoldersTranscripts) {
    test::TempDir brain;
    // Sets both access and modification time to whole seconds. A failure is reported with the
    // path.
    auto setTime = [](const std::string& path, double secondsSince1970) {
        timespec times[2] = {{static_cast<time_t>(secondsSince1970), 0}, {static_cast<time_t>(secondsSince1970), 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    };
    // Folder i has its own time 1000 + i (so "f6" is newest) and a transcript dated 5000 + i;
    // f2 has no transcript, and a hidden folder is newest of all.
    for (int i = 1; i <= 7; ++i) {
        // Folder i gets a transcript dated 5000 + i, so each expected date names its folder.
        std::string dir = brain.file("f" + std::to_string(i));
        std::string logs = dir + "/.system_generated/logs";
        fs::create_directories(logs);
        if (i != 2) {
            test::writeFile(logs + "/transcript.jsonl", "{}\n");
            setTime(logs + "/transcript.jsonl", 5000 + i);
        }
    }
    fs::create_directories(brain.file(".hidden/.system_generated/logs"));
    test::writeFile(brain.file(".hidden/.system_generated/logs/transcript.jsonl"), "{}");
    // Folder times are set only after their contents exist, because creating a file inside a
    // directory changes the directory's time. f7 gets 500, below every 100x, so it is oldest
    // despite its number. .hidden is set last for the same reason.
    for (int i = 1; i <= 7; ++i) setTime(brain.file("f" + std::to_string(i)), i == 7 ? 500 : 1000 + i);
    setTime(brain.file(".hidden"), 9999);

    // Order f6 to f2 by times 1006 to 1002; f1 (1001) and f7 (500) fall outside the five.
    auto dates = readTranscriptDates(brain.path());
    ASSERT_TRUE(dates);
    // Newest first: f6, f5, f4, f3, f2 (no transcript); f1 and f7 are beyond the five.
    std::vector<std::optional<Date>> expected = {Date::fromSecondsSince1970(5006), Date::fromSecondsSince1970(5005),
                                                 Date::fromSecondsSince1970(5004), Date::fromSecondsSince1970(5003),
                                                 std::nullopt};
    EXPECT_EQ(*dates, expected);
    // A missing folder and a file where the folder should be both give nullopt, unlike an empty
    // folder, which gives an empty list.
    EXPECT_FALSE(readTranscriptDates(brain.file("missing")).has_value());
    test::writeFile(brain.file("plainfile"), "x");
    EXPECT_FALSE(readTranscriptDates(brain.file("plainfile")).has_value());
}

// The expected list puts Antigravity first, though it is fifth among the applications. The other
// IDE matches follow in application order, then process matches in listing order.
TEST(ProcessScan, OrderOfSourcesAndOwnPid) {
    ProcessScanInput input;
    // gnome-shell matches nothing. The unnamed entry with a cursor identifier is not matched, yet
    // "bash" with a windsurf identifier matches windsurf under the name "bash". Both "Cursor" and
    // "cursor" match.
    input.applications = {
        {"gnome-shell", "", 10},
        {"Cursor", "", 20},
        {std::nullopt, "com.cursor", 25},          // no name: not an application match
        {"windsurf", "", 30},
        {"bash", "com.exafunction.windsurf", 35},
        {"antigravity", "", 40},
        {"cursor", "", 45},
    };
    // One transcript 10 s old, under 30 s, so Antigravity is reported active.
    input.transcripts = std::vector<std::optional<Date>>{kNow - 10};
    input.now = kNow;
    // pid 500's command would match aider, but it is this program's own pid and is left out. "grep
    // codex" is a tool and matches nothing.
    input.ownPid = 500;
    // Entries are {pid, command, parent pid, argv}. The last one gives argv, so the codex model id
    // in its arguments still yields opencode.
    input.processes = std::vector<ProcessEntry>{
        {500, "/usr/bin/aider (this program)"}, {600, "codex"}, {601, "grep codex"}, {602, "aider"}, {603, "codex"},
        {604, "opencode run -m openai/gpt-5.1-codex x", 1, {"opencode", "run", "-m", "openai/gpt-5.1-codex", "x"}}};
    std::vector<ProcessMatch> expected = {
        {AgentType::antigravity, 40, "Antigravity", true, true, "Antigravity Agent (Active)"},
        {AgentType::cursor, 20, "Cursor", true, false, "Cursor IDE"},
        {AgentType::windsurf, 30, "windsurf", true, false, "Windsurf IDE"},
        {AgentType::windsurf, 35, "bash", true, false, "Windsurf IDE"},
        {AgentType::cursor, 45, "cursor", true, false, "Cursor IDE"},
        {AgentType::codex, 600, "Codex CLI", true, false, "codex"},
        {AgentType::aider, 602, "Aider", true, true, "aider"},
        {AgentType::codex, 603, "Codex CLI", true, false, "codex"},
        {AgentType::opencode, 604, "OpenCode", true, true, "opencode run -m openai/gpt-5.1-codex x"},
    };
    EXPECT_EQ(scan(input), expected);
}

// Detection asks agents for their "--version": those children (and whatever
// they start) are this program's own, not an agent at work.
TEST(ProcessScan, ProgramsThisProcessStartedAreNotAgents) {
    ProcessScanInput input;
    input.now = kNow;
    input.ownPid = 500;
    // 530 and 531 are each other's parent, so the walk must end on a repeat and keep 530. Parent 0
    // ends the walk too.
    input.processes = std::vector<ProcessEntry>{
        {500, "/usr/bin/Quorvel", 1},
        {510, "claude --version", 500},                            // a version probe
        {511, "node /usr/lib/gemini/index.js --version", 512},     // relaunched by its probe
        {512, "gemini --version", 500},
        {520, "codex", 400},                                       // the user's own
        {400, "bash", 1},
        {530, "aider", 531},                                       // a loop in the parents ends
        {531, "sh", 530},
        {540, "opencode", 0},                                      // parent unknown
    };
    std::vector<int32_t> pids;
    for (const ProcessMatch& m : scan(input)) pids.push_back(m.pid);
    // Only the user's processes remain, in listing order.
    EXPECT_EQ(pids, (std::vector<int32_t>{520, 530, 540}));
}

// A failed listing (nullopt) and an empty one give the same result, the application matches alone.
// Without applications the result is empty.
TEST(ProcessScan, AFailedOrUnreadableListingLeavesTheApplicationMatches) {
    ProcessScanInput input;
    input.applications = {{"Antigravity", "", 40}, {"Windsurf", "", 30}};
    input.now = kNow;
    std::vector<ProcessMatch> apps = {
        {AgentType::antigravity, 40, "Antigravity", true, false, "Antigravity IDE (Idle)"},
        {AgentType::windsurf, 30, "Windsurf", true, false, "Windsurf IDE"},
    };
    input.processes = std::nullopt;
    EXPECT_EQ(scan(input), apps);
    input.processes = std::vector<ProcessEntry>{};
    EXPECT_EQ(scan(input), apps);
    input.applications.clear();
    EXPECT_TRUE(scan(input).empty());
}

// Checks the real process table: own pid absent, and the sleeper that is not this process's child
// found and read as aider.
TEST(ProcessMonitor, ScansTheRealSystem) {
    // A stand-in agent process: its argv[0] is a program named aider, so the
    // scan takes it for one. Started through a shell that exits at once, so it
    // is not a child of this process (the scan leaves out what this process
    // started itself).
    std::string arg0 = "/tmp/fixture-" + std::to_string(::getpid()) + "/aider";
    // exec -a gives sleep the argv[0] arg0, so no file at that path is needed. $! prints the
    // background subshell's pid, and bash -c exits after the echo, so the sleeper's parent is no
    // longer in this process's chain.
    FILE* shell = ::popen(("/bin/bash -c '(exec -a " + arg0 + " /bin/sleep 60) & echo $!'").c_str(), "r");
    ASSERT_TRUE(shell);
    pid_t child = -1;
    ASSERT_EQ(std::fscanf(shell, "%d", &child), 1);
    ::pclose(shell);
    // Until the subshell has become the sleeping stand-in, it is bash.
    ASSERT_TRUE(test::waitUntil([&] {
        // /proc cmdline holds the arguments separated by NUL bytes, so rfind(arg0, 0) == 0 is a
        // prefix test on argv[0].
        return test::readFile("/proc/" + std::to_string(child) + "/cmdline").rfind(arg0, 0) == 0;
    }));

    test::TempDir brain;
    // Only the brain folder is set; the other dependencies keep the monitor's defaults, which must
    // read the live system for the sleeper to be found.
    ProcessMonitor::Dependencies deps;
    deps.brainDirectory = brain.path();
    ProcessMonitor monitor(deps);
    bool found = false;
    for (const auto& m : monitor.scanProcesses()) {
        EXPECT_NE(m.pid, ::getpid());
        if (m.pid == child) {
            EXPECT_EQ(m.agent, AgentType::aider);
            // The command is the argv joined with spaces, argv[0] then "60".
            EXPECT_EQ(m.command, arg0 + " 60");
            found = true;
        }
    }
    ::kill(child, SIGKILL);
    EXPECT_TRUE(found);
}

// The transcript's time is about the clock's start, so its age goes from about 0 (active) to about
// 100 s (waiting) and then about 200 s (idle) as the clock advances. The clock starts at whole
// seconds from ::time, so the file may be a fraction of a second in its future, which still counts
// as active.
TEST(ProcessMonitor, UsesItsInputsAndTheBrainFolder) {
    test::TempDir brain;
    fs::create_directories(brain.file("s1/.system_generated/logs"));
    test::writeFile(brain.file("s1/.system_generated/logs/transcript.jsonl"), "{}");
    auto clock = std::make_shared<ManualClock>(Date::fromSecondsSince1970(static_cast<double>(::time(nullptr))));

    ProcessMonitor::Dependencies deps;
    deps.applications = std::make_shared<test::FakeRunningApplications>(std::vector<RunningApplication>{{"antigravity", "", 77}});
    deps.processListing = std::make_shared<test::FakeProcessListing>(std::vector<ProcessEntry>{{9, "aider"}, {10, "claude x"}});
    deps.clock = clock;
    deps.brainDirectory = brain.path();
    // ownPid 10 drops "claude x", leaving Antigravity and then aider.
    deps.ownPid = 10;
    ProcessMonitor monitor(deps);
    auto matches = monitor.scanProcesses();
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0], (ProcessMatch{AgentType::antigravity, 77, "Antigravity", true, true, "Antigravity Agent (Active)"}));
    EXPECT_EQ(matches[1].agent, AgentType::aider);
    clock->advance(100);
    EXPECT_EQ(monitor.scanProcesses()[0].command, "Antigravity IDE (Waiting)");
    clock->advance(100);
    EXPECT_EQ(monitor.scanProcesses()[0].command, "Antigravity IDE (Idle)");
}

namespace {

// Builds a monitor over a listing with one aider at pid 5, no applications and a manual clock.
// calls counts deliveries; it is atomic because the callback runs on the monitor's thread.
struct MonitorFixture {
    std::shared_ptr<test::FakeProcessListing> listing;
    std::unique_ptr<ProcessMonitor> monitor;
    std::atomic<int> calls{0};

    explicit MonitorFixture(std::shared_ptr<test::FakeProcessListing> l = std::make_shared<test::FakeProcessListing>(
                                std::vector<ProcessEntry>{{5, "aider"}}))
        : listing(std::move(l)) {
        ProcessMonitor::Dependencies deps;
        deps.applications = std::make_shared<test::FakeRunningApplications>();
        deps.processListing = listing;
        deps.clock = std::make_shared<ManualClock>();
        monitor = std::make_unique<ProcessMonitor>(deps);
        monitor->setOnProcessesUpdated([this](const std::vector<ProcessMatch>&) { ++calls; });
    }
};

} // namespace

// Every requested scan delivers the full list on a thread other than the caller's, even when
// nothing changed or the listing failed.
TEST(ProcessMonitor, EachRequestDeliversTheWholeListOnTheMonitorsThread) {
    MonitorFixture f;
    std::vector<ProcessMatch> last;
    std::thread::id seen;
    std::mutex m;
    // Replaces the fixture's callback but still counts in f.calls, so eventually() can wait on it.
    // last and seen are written on the monitor's thread, hence the mutex.
    f.monitor->setOnProcessesUpdated([&](const std::vector<ProcessMatch>& matches) {
        std::lock_guard lock(m);
        last = matches;
        seen = std::this_thread::get_id();
        ++f.calls;
    });
    f.monitor->requestScan();
    ASSERT_TRUE(eventually([&] { return f.calls.load() == 1; }));
    {
        std::lock_guard lock(m);
        ASSERT_EQ(last.size(), 1u);
        EXPECT_EQ(last[0].pid, 5);
        EXPECT_NE(seen, std::this_thread::get_id());
    }
    // An unchanged and then an empty or failed listing are delivered all the same.
    f.monitor->requestScan();
    ASSERT_TRUE(eventually([&] { return f.calls.load() == 2; }));
    // A failed listing is delivered as an empty list, not skipped.
    f.listing->set(std::nullopt);
    f.monitor->requestScan();
    ASSERT_TRUE(eventually([&] { return f.calls.load() == 3; }));
    std::lock_guard lock(m);
    EXPECT_TRUE(last.empty());
}

// The listing blocks every scan until release is set. inside counts scans running at once, and
// maxInside keeps its peak, so a value above 1 would show overlapping scans.
TEST(ProcessMonitor, ScansNeverOverlapAndStopWaitsForTheRunningScan) {
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> inside{0}, maxInside{0}, entered{0};
    auto listing = std::make_shared<test::FakeProcessListing>(std::function<test::FakeProcessListing::Entries()>([&] {
        int now = ++inside;
        maxInside = std::max(maxInside.load(), now);
        ++entered;
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
        }
        --inside;
        return test::FakeProcessListing::Entries(std::vector<ProcessEntry>{});
    }));
    MonitorFixture f(listing);
    f.monitor->requestScan();
    // The first scan is now blocked inside the listing.
    ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
    // Requests made while a scan runs share one scan after it.
    f.monitor->requestScan();
    f.monitor->requestScan();
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // After release, the running scan and one more for the two queued requests give calls 2, and
    // entered reaches 2.
    ASSERT_TRUE(f.monitor->waitUntilIdle(std::chrono::seconds(10)));
    EXPECT_EQ(f.calls.load(), 2);
    EXPECT_EQ(maxInside.load(), 1);

    {
        std::lock_guard lock(m);
        release = false;
    }
    // The third scan enters and blocks; the next request is queued behind it.
    f.monitor->requestScan();
    ASSERT_TRUE(eventually([&] { return entered.load() == 3; }));
    f.monitor->requestScan();  // pending behind the running scan; stop() drops it
    std::atomic<bool> stopping{false};
    // stop() runs on another thread because it blocks until the running scan returns. inside is
    // read right after, so 0 means the scan had left the listing.
    auto stopped = std::async(std::launch::async, [&] {
        stopping = true;
        f.monitor->stop();
        return inside.load();
    });
    ASSERT_TRUE(eventually([&] { return stopping.load(); }));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    EXPECT_EQ(stopped.get(), 0) << "stop() must wait for the scan under way";
    ASSERT_TRUE(f.monitor->waitUntilIdle(std::chrono::seconds(10)));
    // The queued request was dropped by stop(), so calls stays at 3.
    EXPECT_EQ(f.calls.load(), 3);
    EXPECT_EQ(maxInside.load(), 1);
}

// Calling stop() from inside the callback, on the monitor's own thread, must return rather than
// wait on itself. Destroying a monitor with requests still queued must also return.
TEST(ProcessMonitor, StopFromTheCallbackAndDestroyingWithARequestPending) {
    MonitorFixture f;
    std::atomic<bool> stoppedInside{false};
    f.monitor->setOnProcessesUpdated([&](const std::vector<ProcessMatch>&) {
        ++f.calls;
        f.monitor->stop();
        stoppedInside = true;
    });
    f.monitor->requestScan();
    ASSERT_TRUE(eventually([&] { return stoppedInside.load(); }));
    EXPECT_EQ(f.calls.load(), 1);

    // A second fixture, so its destructor runs with its own requests queued.
    auto g = std::make_unique<MonitorFixture>();
    g->monitor->requestScan();
    g->monitor->requestScan();
    g->monitor.reset();
}

// scanIfQuick() scans on the caller's thread only when the listing reports itself settled and no
// Antigravity transcripts are needed. It returns the matches without calling the callback;
// otherwise it returns nullopt.
TEST(ProcessMonitor, ScansOnRequestAndOnTheCallersThreadWhenNothingNeedsReading) {
    MonitorFixture f;
    // Requested scans, without a timer: each request made while none is pending gives one delivery.
    f.monitor->requestScan();
    ASSERT_TRUE(eventually([&] { return f.calls.load() == 1; }));
    f.monitor->requestScan();
    ASSERT_TRUE(eventually([&] { return f.calls.load() == 2; }));

    // Something to read in the process table: no scan here.
    f.listing->settled = false;
    EXPECT_FALSE(f.monitor->scanIfQuick());
    // Steady: the scan runs right here, with the same result, and delivers nothing.
    f.listing->settled = true;
    auto quick = f.monitor->scanIfQuick();
    ASSERT_TRUE(quick);
    // The same result as scanProcesses(), and calls stays 2, so nothing was delivered.
    EXPECT_EQ(*quick, f.monitor->scanProcesses());
    ASSERT_EQ(quick->size(), 1u);
    EXPECT_EQ((*quick)[0].pid, 5);
    EXPECT_EQ(f.calls.load(), 2);

    // Antigravity's transcript dates are file reads of their own: not here either.
    ProcessMonitor::Dependencies deps;
    deps.applications = std::make_shared<test::FakeRunningApplications>(std::vector<RunningApplication>{{"Antigravity", "", 7}});
    deps.processListing = f.listing;
    deps.clock = std::make_shared<ManualClock>();
    deps.brainDirectory = "/nonexistent-brain";
    // A running Antigravity needs transcript dates read from the brain folder, so no quick scan,
    // even with the folder missing.
    EXPECT_FALSE(ProcessMonitor(deps).scanIfQuick());

    // stop() drops a request that has not run.
    f.monitor->stop();
    EXPECT_EQ(f.calls.load(), 2);
}

// Quick scans reuse the previous matches while listGeneration is unchanged. Applications are still
// read on every call. A new generation rescans, and -1 means the listing cannot say, so every call
// lists.
TEST(ProcessMonitor, AQuickScanOfTheSameListAndApplicationsKeepsItsMatches) {
    auto listing = std::make_shared<test::FakeProcessListing>(std::vector<ProcessEntry>{{5, "aider"}});
    auto applications = std::make_shared<test::FakeRunningApplications>();
    ProcessMonitor::Dependencies deps;
    deps.applications = applications;
    deps.processListing = listing;
    deps.clock = std::make_shared<ManualClock>();
    ProcessMonitor monitor(deps);
    listing->settled = true;
    listing->listGeneration = 1;
    // Reduces a quick-scan result to its pids, with nullopt read as no pids.
    auto pids = [](const std::optional<std::vector<ProcessMatch>>& m) {
        std::vector<int32_t> out;
        for (const auto& match : m.value_or(std::vector<ProcessMatch>{})) out.push_back(match.pid);
        return out;
    };

    EXPECT_EQ(pids(monitor.scanIfQuick()), (std::vector<int32_t>{5}));
    // lists counts how many times the fake listing has handed out its entries.
    const int listed = listing->lists.load();
    // The same list: its matches again, without the list being copied out.
    EXPECT_EQ(pids(monitor.scanIfQuick()), (std::vector<int32_t>{5}));
    EXPECT_EQ(listing->lists.load(), listed);

    // An application that starts while the process list stays the same is seen.
    applications->set({{"Cursor", "", 9}});
    // Application matches come before process matches, so Cursor's 9 leads.
    EXPECT_EQ(pids(monitor.scanIfQuick()), (std::vector<int32_t>{9, 5}));
    // A new list is scanned.
    listing->set(std::vector<ProcessEntry>{{5, "aider"}, {6, "/usr/bin/gemini"}});
    listing->listGeneration = 2;
    // Generation 2 makes the new entry 6 appear.
    EXPECT_EQ(pids(monitor.scanIfQuick()), (std::vector<int32_t>{9, 5, 6}));
    // A listing that cannot tell is scanned every time.
    listing->listGeneration = -1;
    listing->set(std::vector<ProcessEntry>{{6, "/usr/bin/gemini"}});
    // With generation -1 each change is seen at once: 5 drops out here, then 6.
    EXPECT_EQ(pids(monitor.scanIfQuick()), (std::vector<int32_t>{9, 6}));
    listing->set(std::vector<ProcessEntry>{});
    EXPECT_EQ(pids(monitor.scanIfQuick()), (std::vector<int32_t>{9}));
}
