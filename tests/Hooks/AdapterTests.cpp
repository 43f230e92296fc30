/*
 * Tests how agents are detected. This covers finding executables on PATH, probing a tool's version
 * with a time limit, and reading small regular configuration files. It also tests each adapter's
 * detect(), which combines several results: whether the executable was found, the probed version,
 * whether the configuration runs a relay in a way the agent would execute, whether that form is
 * outdated, and whether a delivery has been seen since the file last changed. Machine builds a
 * fake environment that adapters read through a provider on every detect. The registry tests cover
 * one adapter per type, asynchronous delivery to a live context, and detection that changes no
 * file.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "Hooks/AgentExecutables.h"
#include "Hooks/AgentRegistry.h"
#include "Hooks/LifecycleHookAdapters.h"
#include "Hooks/OpenCodeAdapter.h"
#include "Hooks/ProcessWatchedAdapters.h"
#include "Hooks/SetupSnippet.h"
#include "Hooks/SnippetQuoting.h"
#include "Platform/ProcFiles.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"

using namespace quorvel;
using namespace quorvel::test;
namespace fs = std::filesystem;

namespace {

// Scripts run through /bin/sh. Mode 0755 makes them executable, so that PATH lookup, fallbacks and
// the version probe accept them.
void writeScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

// Joins the lines with '\n' and adds no trailing newline, which matches how the expected snippet
// texts end.
std::string joinLines(std::initializer_list<const char*> lines) {
    std::string out;
    bool first = true;
    for (const char* l : lines) {
        if (!first) out += "\n";
        out += l;
        first = false;
    }
    return out;
}

// A machine with nothing installed: empty PATH directories, empty install
// folders, no running applications, an empty home folder of its own.
struct Machine {
    // Every folder of the fake machine lies under this temporary root and goes away with it.
    TempDir root{"qva"};
    std::string bin = root.file("bin");
    std::string bin2 = root.file("bin2");
    std::vector<std::string> running;
    // When the application last had an event of each agent: by default long
    // after any file here changed (the configuration has delivered).
    std::optional<Date> delivered = Date::fromSecondsSince1970(4e9);
    AgentEnvironment env;

    // Agents are written to bin and the relay to bin2, both on PATH. A case can hide the relay by
    // using a PATH of bin alone. lastDelivery returns the same value for every agent type.
    Machine() {
        for (const char* d : {"bin", "bin2", "opt", "usrshare", "localbin", "apps-home", "apps-system", "home"})
            makeDirs(root.file(d));
        env.path = bin + ":" + bin2;
        env.homeDirectory = root.file("home");
        env.versionProbeTimeout = std::chrono::seconds(5);
        env.localBinDirectory = root.file("localbin");
        env.programDirectories = {root.file("opt"), root.file("usrshare")};
        env.applicationDirectories = {root.file("apps-home"), root.file("apps-system")};
        // These lambdas capture this, so the Machine must outlive any adapter built from
        // provider() and must not be moved once constructed.
        env.runningApplicationNames = [this] { return running; };
        env.lastDelivery = [this](AgentType) { return delivered; };
    }
    AgentEnvironmentProvider provider() {
        return [this] { return env; };
    }
    std::string home(const std::string& rel) const { return env.homeDirectory + "/" + rel; }
    // The default version script prints leading spaces, and the probe trims them to give the
    // "1.2.3" that the status tables expect.
    void agent(const std::string& name, const std::string& versionBody = "echo '  1.2.3'") {
        writeScript(bin + "/" + name, versionBody);
    }
    // A runnable relay on PATH, so that configurations naming it count as active.
    void relay() { writeScript(bin2 + "/quorvel-relay", "exit 0"); }
};

IntegrationStatus expected(bool installed, std::optional<std::string> version, IntegrationType type, bool active,
                           std::string message) {
    IntegrationStatus s;
    s.isInstalled = installed;
    s.agentVersion = std::move(version);
    s.integrationType = type;
    s.isIntegrationActive = active;
    s.statusMessage = std::move(message);
    return s;
}

// Statuses are compared as JSON text, so a failure message shows every field of both sides.
std::string describe(const IntegrationStatus& s) { return dumpJson(s.toJson()); }

} // namespace

// ---------------------------------------------------------------- PATH lookup

TEST(PathLookup, FindsTheFirstExecutableRegularFileInPathOrder) {
    // Covers a trailing slash ("c/"), a file that is not executable, a directory with the tool's
    // name, a symbolic link to an executable, and a relative folder.
    TempDir root("qvp");
    for (const char* d : {"a", "b", "c/", "notexec", "dironly", "links"}) makeDirs(root.file(d));
    writeScript(root.file("a/tool"), "true");
    writeScript(root.file("b/tool"), "true");
    writeScript(root.file("c/tool"), "true");
    writeFile(root.file("notexec/tool"), "plain");
    makeDirs(root.file("dironly/tool"));
    fs::create_symlink(root.file("a/tool"), root.file("links/tool"));
    // A relative entry that would resolve from the current directory.
    makeDirs(root.file("rel"));
    writeScript(root.file("rel/tool"), "true");
    // The working directory moves to root so that "rel" and "./rel" would really find rel/tool if
    // relative entries were followed. It is restored at the end.
    const std::string oldCwd = fs::current_path();
    fs::current_path(root.path());

    struct Case {
        const char* label;
        std::optional<std::string> path;
        std::optional<std::string> found;
    };
    const std::string a = root.file("a"), b = root.file("b");
    // The found path is the entry as written plus "/tool". For example, the trailing-slash case
    // yields root.file("c/") + "/tool", with a doubled slash.
    const Case cases[] = {
        {"no PATH", std::nullopt, std::nullopt},
        {"empty PATH", std::string(""), std::nullopt},
        {"only colons", std::string(":::"), std::nullopt},
        {"empty pieces skipped", "::" + b + ":", b + "/tool"},
        {"first hit wins", a + ":" + b, a + "/tool"},
        {"order matters", b + ":" + a, b + "/tool"},
        {"relative entries skipped", "rel:./rel:" + b, b + "/tool"},
        {"only relative", std::string("rel"), std::nullopt},
        {"not executable skipped", root.file("notexec") + ":" + b, b + "/tool"},
        {"directory skipped", root.file("dironly") + ":" + b, b + "/tool"},
        {"trailing slash", root.file("c/"), root.file("c/") + "/tool"},
        {"symlink to executable", root.file("links"), root.file("links") + "/tool"},
        {"missing directory", root.file("missing") + ":" + a, a + "/tool"},
    };
    for (const auto& c : cases) EXPECT_EQ(findExecutableOnPath(c.path, "tool"), c.found) << c.label;
    // An empty program name finds nothing, even in a folder with executables.
    EXPECT_EQ(findExecutableOnPath(a, ""), std::nullopt);
    fs::current_path(oldCwd);
}

// Relative XDG_DATA_DIRS entries ("relative") are dropped, and each absolute one gains
// "/applications" after the home's own folder. With the variable unset, the home's .local/share
// comes first, followed by /usr/local/share and /usr/share.
TEST(AgentEnvironmentCurrent, ReadsPathHomeAndXdgFolders) {
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", "/x:/y", 1);
    ::setenv("XDG_DATA_DIRS", "/d1:relative:/d2", 1);
    AgentEnvironment env = AgentEnvironment::current();
    EXPECT_EQ(env.path, std::optional<std::string>("/x:/y"));
    EXPECT_EQ(env.homeDirectory, testHome());
    EXPECT_EQ(env.versionProbeTimeout, std::chrono::seconds(5));
    EXPECT_EQ(env.applicationDirectories,
              (std::vector<std::string>{testHome() + "/.local/share/applications", "/d1/applications", "/d2/applications"}));
    EXPECT_EQ(env.programDirectories, (std::vector<std::string>{"/opt", "/usr/share"}));
    ::unsetenv("PATH");
    // An unset PATH gives nullopt, which is not the same as an empty string.
    EXPECT_EQ(AgentEnvironment::current().path, std::nullopt);
    ::setenv("PATH", savedPath.c_str(), 1);
    ::unsetenv("XDG_DATA_DIRS");
    EXPECT_EQ(xdgDataDirectories(testHome()),
              (std::vector<std::string>{testHome() + "/.local/share", "/usr/local/share", "/usr/share"}));
}

// Relies on the test executable being named AdapterTests.
TEST(AgentEnvironmentCurrent, RunningApplicationsComeFromTheSystemList) {
    // This test program is itself an application of the user's session.
    auto names = AgentEnvironment::current().runningApplicationNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "AdapterTests"), names.end());
}

// -------------------------------------------------------------- version probe

TEST(VersionProbe, AnswersOnlyForACleanExitWithUtf8Output) {
    // An answer is given only when the tool exits with status 0 and its standard output is valid
    // UTF-8. The answer is trimmed at both ends but keeps inner newlines. For example, "\n tool
    // 2.0\nbuild 7 \n\n" becomes "tool 2.0\nbuild 7". Empty output gives "" rather than nullopt.
    TempDir root("qvv");
    struct Case {
        const char* label;
        const char* body;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"trimmed", "printf '  1.2.3\\n'", "1.2.3"},
        {"multi-line kept inside", "printf '\\n tool 2.0\\nbuild 7 \\n\\n'", "tool 2.0\nbuild 7"},
        {"empty output", "exit 0", ""},
        {"exit 1", "echo 1.2.3; exit 1", std::nullopt},
        {"killed by a signal", "echo 1.2.3; kill -9 $$", std::nullopt},
        {"not UTF-8", "printf 'v\\377\\376'", std::nullopt},
        {"UTF-8 kept", "printf 'v\\303\\251 1\\n'", "v\xC3\xA9 1"},
        {"argument is --version", "echo \"$#:$1\"", "1:--version"},
        {"stdin is the null device", "read line; echo \"[$line]\"", "[]"},
        {"stderr is not the answer", "echo noise >&2; echo 3.0", "3.0"},
        {"endless output", "exec yes version", std::nullopt},
    };
    // Each case gets a script of its own (tool0, tool1, …), so no case runs an earlier case's
    // file.
    int i = 0;
    for (const auto& c : cases) {
        const std::string exe = root.file("tool" + std::to_string(i++));
        writeScript(exe, c.body);
        EXPECT_EQ(probeVersion(exe, std::chrono::seconds(10)), c.version) << c.label;
    }
    // A missing file and a file without the execute bit both give no version instead of an error.
    EXPECT_EQ(probeVersion(root.file("missing"), std::chrono::seconds(5)), std::nullopt);
    writeFile(root.file("notexec"), "#!/bin/sh\necho 1\n");
    EXPECT_EQ(probeVersion(root.file("notexec"), std::chrono::seconds(5)), std::nullopt);
}

namespace {
// Ended: no such process, or only a zombie its new parent has not reaped yet.
bool processGone(pid_t pid) {
    // kill with signal 0 only checks whether the process exists. ESRCH means nothing is left, and
    // any other result falls through to /proc.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A zombie still answers kill(pid, 0), so its state 'Z' in /proc counts as ended. An
    // unreadable stat counts as still running.
    const auto stat = proc::parseStat(readFile("/proc/" + std::to_string(pid) + "/stat"));
    return stat && stat->state == 'Z';
}

// The pid a probed tool wrote to `pidFile`, once it wrote it whole.
std::optional<pid_t> writtenPid(const std::string& pidFile) {
    const std::string text = readFile(pidFile);
    // The script writes the pid with a trailing newline, so a file without one may still be half
    // written and is not read.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    const pid_t pid = static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
}

// Probes a tool that never answers with `limit`, which is what is tried; a
// loaded machine may not even have run the tool up to writing `pidFile`
// within it, so such a try is made again with a longer limit.
struct OutlivingProbe {
    std::optional<std::string> version;
    std::optional<pid_t> pid;
};
OutlivingProbe probeUntilTheToolRan(const std::string& tool, const std::string& pidFile,
                                    std::chrono::milliseconds limit) {
    OutlivingProbe probe;
    // Up to four tries, each with four times the previous limit. Starting from 500 ms that gives
    // 500 ms, 2 s, 8 s and 32 s, and the loop stops at the first try that finds a pid. The pid
    // file is removed before each try so that an earlier try's pid is never read.
    for (int attempt = 0; attempt < 4 && !probe.pid; ++attempt, limit *= 4) {
        ::unlink(pidFile.c_str());
        probe.version = probeVersion(tool, limit);
        probe.pid = writtenPid(pidFile);
    }
    return probe;
}
} // namespace

// The sleeper prints a version before hanging, so a nullopt result shows that output from a tool
// that is timed out is discarded.
TEST(VersionProbe, KillsAChildThatOutlivesTheLimit) {
    TempDir root("qvs");
    const std::string pidFile = root.file("pid");
    // exec makes sleep take over the script's pid, so the recorded pid is the process the probe
    // must kill.
    writeScript(root.file("sleeper"), "echo $$ > '" + pidFile + "'; echo 9.9; exec sleep 300");
    const OutlivingProbe probe = probeUntilTheToolRan(root.file("sleeper"), pidFile, std::chrono::milliseconds(500));
    // kill(pid, 0) reports ESRCH only once the process has also been reaped. A zombie left by the
    // probe would keep this check from passing.
    EXPECT_EQ(probe.version, std::nullopt);
    ASSERT_TRUE(probe.pid) << "the tool never ran";
    // Killed and reaped: nothing of it is left.
    EXPECT_TRUE(test::processEventsUntil([&] { return ::kill(*probe.pid, 0) != 0 && errno == ESRCH; }));
}

// The tool starts a background sleep before its tail, so both kinds of probe must also end a
// process that the probe did not start directly.
TEST(VersionProbe, EndsWhateverTheProbeStartedWithIt) {
    struct Case {
        const char* label;
        const char* tail;  // after a background grandchild has been started
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"probe hangs", "echo 9.9; exec sleep 300", std::nullopt},
        {"probe answers at once, the grandchild holding its output", "echo 1.0", "1.0"},
    };
    for (const auto& c : cases) {
        TempDir root("qvg");
        // The pid file is written before the tail runs, so it is complete even when the tool
        // answers at once.
        const std::string pidFile = root.file("grandchild");
        writeScript(root.file("tool"), "sleep 300 & echo $! > '" + pidFile + "'\n" + c.tail);
        // No short limit for the tool that answers: what is tried is that its grandchild goes with it.
        const OutlivingProbe probe = c.version ? OutlivingProbe{probeVersion(root.file("tool"), std::chrono::seconds(15)),
                                                                writtenPid(pidFile)}
                                               : probeUntilTheToolRan(root.file("tool"), pidFile,
                                                                      std::chrono::milliseconds(1500));
        EXPECT_EQ(probe.version, c.version) << c.label;
        ASSERT_TRUE(probe.pid) << c.label;
        const pid_t grandchild = *probe.pid;
        // The grandchild may be reparented, and it counts as gone once its new parent reaps it or
        // while it waits as a zombie.
        EXPECT_TRUE(test::processEventsUntil([&] { return processGone(grandchild); })) << c.label;
        // Cleans up after a failed case so that no sleep 300 outlives the test.
        if (!processGone(grandchild)) ::kill(grandchild, SIGKILL);
    }
}

// Refuses anything that is not a regular file within the size limit: directories, named pipes,
// missing paths and files that are too large.
TEST(ReadRegularFile, RefusesWhatIsNotASmallRegularFile) {
    TempDir root("qvr");
    writeFile(root.file("ok"), "hello");
    writeFile(root.file("big"), std::string(2048, 'x'));
    makeDirs(root.file("dir"));
    // Without a writer, opening a named pipe for reading would block. Refusing it is what keeps
    // detection from stalling on one (see ConfigurationFifosDoNotStallDetection).
    ASSERT_EQ(::mkfifo(root.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(readRegularFile(root.file("ok")), std::optional<std::string>("hello"));
    // The limit is in bytes: a 2048-byte file is refused at a limit of 1024 and read whole at
    // 4096.
    EXPECT_EQ(readRegularFile(root.file("big"), 1024), std::nullopt);
    EXPECT_EQ(readRegularFile(root.file("big"), 4096)->size(), 2048u);
    EXPECT_EQ(readRegularFile(root.file("dir")), std::nullopt);
    EXPECT_EQ(readRegularFile(root.file("fifo")), std::nullopt);
    EXPECT_EQ(readRegularFile(root.file("missing")), std::nullopt);
}

// ---------------------------------------------------------------- Claude Code

TEST(ClaudeCodeAdapter, StatusTable) {
    // A configured hook counts as active even when the executable is missing, but the message then
    // stays "Not installed" and no version is reported.
    struct Case {
        bool installed, configured;
        IntegrationStatus status;
    };
    const auto L = IntegrationType::lifecycleHook;
    // The configured command ends in "|| true", so it is today's form and not an outdated one.
    const Case cases[] = {
        {true, true, expected(true, "1.2.3", L, true, "Hook active")},
        {true, false, expected(true, "1.2.3", L, false, "Installed (Hooks not configured)")},
        {false, true, expected(false, std::nullopt, L, true, "Not installed")},
        {false, false, expected(false, std::nullopt, L, false, "Not installed")},
    };
    for (const auto& c : cases) {
        Machine m;
        m.relay();
        if (c.installed) m.agent("claude");
        // The relay that m.relay() placed in bin2 must exist for this configuration to count as
        // runnable.
        if (c.configured)
            writeFile(m.home(".claude/settings.json"),
                      R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"quorvel-relay --agent claude --state idle || true"}]}]}})");
        ClaudeCodeAdapter adapter(m.provider());
        EXPECT_EQ(describe(adapter.detect()), describe(c.status)) << c.installed << c.configured;
    }
}

// With no PATH, the executable is found in the home's .local/bin. A probe that exits 1 leaves the
// version empty but still counts as installed.
TEST(ClaudeCodeAdapter, FindsTheHomeFallbackAndToleratesAFailingProbe) {
    Machine m;
    m.env.path = std::nullopt;
    writeScript(m.home(".local/bin/claude"), "exit 1");
    ClaudeCodeAdapter adapter(m.provider());
    EXPECT_EQ(describe(adapter.detect()),
              describe(expected(true, std::nullopt, IntegrationType::lifecycleHook, false,
                                "Installed (Hooks not configured)")));
    // PATH wins over the fallback.
    m.env.path = m.bin;
    m.agent("claude", "echo 2.0.1");
    EXPECT_EQ(adapter.detect().agentVersion, std::optional<std::string>("2.0.1"));
}

// Only what Claude Code runs counts: command hooks in the documented layout
// under "hooks", unless every hook is turned off.
TEST(ClaudeCodeAdapter, OnlyCommandHooksClaudeCodeRunsCount) {
    // 200000 nested arrays go beyond the nesting depth the reader accepts, so the file is treated
    // as malformed and reports none.
    std::string deep = R"({"hooks":{"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}}";
    std::string deepWithRelay =
        R"({"hooks":{"x":)" + std::string(100000, '[') + "\"quorvel-relay\"" + std::string(100000, ']') + "}}";
    const auto R = RelayReference::runnable, N = RelayReference::notRunnable, O = RelayReference::none;
    struct Case {
        const char* label;
        std::string text;
        RelayReference want;
    };
    // The first case runs the relay but has no guard, so its exit status is the relay's. It is
    // runnable, yet detect counts it as outdated and inactive.
    const Case cases[] = {
        {"command hook", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"quorvel-relay --agent claude"}]}]}})", R},
        {"with a matcher, after other hooks",
         R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"lint"}]},
             {"matcher":"*","hooks":[{"type":"command","command":"true; quorvel-relay --agent claude"}]}]}})", R},
        {"relay that cannot run", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"/opt/q/quorvel-relay --agent claude"}]}]}})", N},
        {"escaped form", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"quorvel\u002drelay"}]}]}})", R},
        {"no type", R"({"hooks":{"Stop":[{"hooks":[{"command":"quorvel-relay --agent claude"}]}]}})", O},
        {"another type", R"({"hooks":{"Stop":[{"hooks":[{"type":"prompt","command":"quorvel-relay"}]}]}})", O},
        {"hooks listed without their group", R"({"hooks":{"Stop":[{"type":"command","command":"quorvel-relay"}]}})", O},
        {"all hooks disabled",
         R"({"disableAllHooks":true,"hooks":{"Stop":[{"hooks":[{"type":"command","command":"quorvel-relay"}]}]}})", O},
        {"relay as a key inside hooks", R"({"hooks":{"quorvel-relay":1}})", O},
        {"relay outside hooks", R"({"projects":{"/p":{"history":["quorvel-relay --agent claude"]}},"hooks":{}})", O},
        {"hooks not an object", R"({"hooks":"quorvel-relay"})", O},
        {"hooks an array", R"({"hooks":["quorvel-relay"]})", O},
        {"top level an array", R"([{"hooks":{"a":"quorvel-relay"}}])", O},
        {"case-sensitive", R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"Quorvel-Relay"}]}]}})", O},
        {"empty", "", O},
        {"not JSON", "hooks: quorvel-relay", O},
        {"truncated", R"({"hooks":{"a":"quorvel-relay")", O},
        {"not UTF-8", "{\"hooks\":{\"Stop\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"quorvel-relay \xFF\"}]}]}}", O},
        {"deeply nested", deep, O},
        // Nested deeper than any JSON we read may be: malformed, whatever it holds.
        {"deeply nested with relay", deepWithRelay, O},
    };
    // Each text is checked twice: through the static parser alone, and through detect() with the
    // text written as the settings file.
    for (const auto& c : cases) {
        Machine m;
        m.relay();
        EXPECT_EQ(ClaudeCodeAdapter::hooksRelayReference(c.text, m.env.path), c.want) << c.label;
        writeFile(m.home(".claude/settings.json"), c.text);
        // A command that fails with the relay is an outdated form (below).
        const bool outdated = ClaudeCodeAdapter::hooksRelaySetup(c.text, m.env.path).outdatedForm.has_value();
        // Active requires a runnable reference and also a form that is not outdated, so a correct
        // reference without a guard still reads as inactive.
        EXPECT_EQ(ClaudeCodeAdapter(m.provider()).detect().isIntegrationActive, c.want == R && !outdated) << c.label;
    }
}

// A file of over 3 MiB (3 << 20 bytes of padding) is still read whole and parsed, hook included.
TEST(ClaudeCodeAdapter, LargeSettingsAreReadAndOversizedOnesRefused) {
    Machine m;
    m.relay();
    const std::string large = R"({"history":")" + std::string(3 << 20, 'h') +
                              R"(","hooks":{"Stop":[{"hooks":[{"type":"command","command":"quorvel-relay --agent claude || true"}]}]}})";
    writeFile(m.home(".claude/settings.json"), large);
    EXPECT_TRUE(ClaudeCodeAdapter(m.provider()).detect().isIntegrationActive);
    // Beyond the read limit (a sparse file: nothing is written or read).
    writeFile(m.home(".gemini/settings.json"), "quorvel-relay");
    // Both files become one byte larger than kMaxAgentConfigBytes. The claude one still starts
    // with its working hook, yet neither file is read, so both report inactive.
    fs::resize_file(m.home(".gemini/settings.json"), kMaxAgentConfigBytes + 1);
    fs::resize_file(m.home(".claude/settings.json"), kMaxAgentConfigBytes + 1);
    EXPECT_FALSE(GeminiAdapter(m.provider()).detect().isIntegrationActive);
    EXPECT_FALSE(ClaudeCodeAdapter(m.provider()).detect().isIntegrationActive);
}

// Only ~/.claude/settings.json is read. targetConfigPath is the display form with "~", and
// configPath resolves it against the environment's home.
TEST(ClaudeCodeAdapter, IgnoresTheLegacyFileAndNamesTheSettingsFile) {
    Machine m;
    writeFile(m.home(".claude.json"), R"({"hooks":{"Stop":[{"command":"quorvel-relay"}]}})");
    ClaudeCodeAdapter adapter(m.provider());
    EXPECT_FALSE(adapter.detect().isIntegrationActive);
    // targetConfigPath is fixed text, while configPath below depends on env.homeDirectory.
    EXPECT_EQ(adapter.targetConfigPath(), std::optional<std::string>("~/.claude/settings.json"));
    EXPECT_EQ(adapter.configPath(), m.home(".claude/settings.json"));
    EXPECT_EQ(adapter.agentType(), AgentType::claude);
    EXPECT_EQ(adapter.integrationType(), IntegrationType::lifecycleHook);
}

// ---------------------------------------------------------------------- Codex

TEST(CodexAdapter, StatusTable) {
    // The codex messages say "Hook" in the singular. When the probe gives nothing, the status
    // carries "Config present" as its version, even without a configuration file.
    const auto L = IntegrationType::lifecycleHook;
    const std::string withRelay = "notify = [\"quorvel-relay\", \"--agent\", \"codex\"]\nmodel = \"o3\"\n";
    struct Case {
        const char* label;
        const char* versionBody;  // nullptr: no executable
        std::optional<std::string> config;
        bool configIsDirectory;
        IntegrationStatus status;
    };
    // Rows without an executable report "Not installed" and no version. A configuration that runs
    // the relay still sets the active flag.
    const Case cases[] = {
        {"exe, notify runs the relay", "echo codex-cli 0.40.0", withRelay, false,
         expected(true, "codex-cli 0.40.0", L, true, "Hook active")},
        {"exe, no config", "echo codex-cli 0.40.0", std::nullopt, false,
         expected(true, "codex-cli 0.40.0", L, false, "Installed (Hook not configured)")},
        {"exe failing its probe", "exit 1", std::nullopt, false,
         expected(true, "Config present", L, false, "Installed (Hook not configured)")},
        // A configuration left behind is not Codex, as for the other agents.
        {"no exe, config with relay", nullptr, withRelay, false, expected(false, std::nullopt, L, true, "Not installed")},
        {"no exe, plain config", nullptr, std::string("model = \"o3\"\n"), false,
         expected(false, std::nullopt, L, false, "Not installed")},
        {"no exe, config is a directory", nullptr, std::nullopt, true, expected(false, std::nullopt, L, false, "Not installed")},
        {"exe, config not UTF-8", "echo 1", withRelay + "# \xFF\n", false,
         expected(true, "1", L, false, "Installed (Hook not configured)")},
        {"nothing", nullptr, std::nullopt, false, expected(false, std::nullopt, L, false, "Not installed")},
    };
    for (const auto& c : cases) {
        Machine m;
        m.relay();
        if (c.versionBody) m.agent("codex", c.versionBody);
        if (c.config) writeFile(m.home(".codex/config.toml"), *c.config);
        if (c.configIsDirectory) makeDirs(m.home(".codex/config.toml"));
        EXPECT_EQ(describe(CodexAdapter(m.provider()).detect()), describe(c.status)) << c.label;
    }
}

// Codex reads config.toml as TOML: "notify" counts only at the root, a line
// pasted below a [table] header belongs to that table, a comment is nothing.
TEST(CodexAdapter, OnlyARootNotifyCodexRunsCounts) {
    // Each text is checked through the static parser, and its status message is then checked
    // through detect() with codex installed.
    const auto R = RelayReference::runnable, N = RelayReference::notRunnable, O = RelayReference::none;
    const std::string line = R"(notify = ["quorvel-relay", "--agent", "codex", "--state", "idle"])";
    struct Case {
        const char* label;
        std::string text;
        RelayReference want;
    };
    // "the key twice" and "model = " make the file fail to parse, and a file that does not parse
    // reports none, even if a valid notify line is in it.
    const Case cases[] = {
        {"root line alone", line, R},
        {"root line before the tables", "model = \"o3\"\n" + line + "\n\n[mcp_servers.x]\ncommand = \"npx\"\n", R},
        {"pasted at the end, inside the last table", "model = \"o3\"\n[mcp_servers.x]\ncommand = \"npx\"\n" + line + "\n", O},
        {"inside a profile", "[profiles.fast]\n" + line + "\n", O},
        {"commented out", "# " + line + "\n", O},
        {"after a value on its line", "model = \"o3\" # " + line + "\n", O},
        {"multi-line with comments and a trailing comma",
         "notify = [\n  # the relay\n  'quorvel-relay',  # by name\n  \"--agent\", \"codex\",\n]\n", R},
        {"relay that cannot run", R"(notify = ["/opt/q/quorvel-relay", "--agent", "codex"])", N},
        {"through a shell", R"(notify = ["/bin/sh", "-c", "quorvel-relay --agent codex --state idle \"$0\""])", R},
        {"a string, not a list", R"(notify = "quorvel-relay")", O},
        {"a list with a number", R"(notify = ["quorvel-relay", 1])", O},
        {"a root table named notify", "[notify]\nx = \"quorvel-relay\"\n", O},
        {"the file does not parse", line + "\nmodel = \n", O},
        {"the key twice", line + "\n" + line + "\n", O},
        {"empty list", "notify = []", O},
        {"empty file", "", O},
    };
    for (const auto& c : cases) {
        Machine m;
        m.relay();
        EXPECT_EQ(CodexAdapter::notifyRelayReference(c.text, m.env.path), c.want) << c.label;
        m.agent("codex");
        writeFile(m.home(".codex/config.toml"), c.text);
        // A reference that cannot run maps to kRelayNotFoundMessage, and no reference maps to the
        // not-configured text.
        EXPECT_EQ(CodexAdapter(m.provider()).detect().statusMessage,
                  c.want == R ? "Hook active" : c.want == N ? kRelayNotFoundMessage : "Installed (Hook not configured)")
            << c.label;
    }
}

// ----------------------------------------------------------------- Gemini CLI

TEST(GeminiAdapter, StatusTable) {
    // The gemini fallback is env.localBinDirectory, which is not the home's .local/bin used for
    // the claude adapter.
    const auto L = IntegrationType::lifecycleHook;
    struct Case {
        const char* label;
        int where;  // 0 none, 1 PATH, 2 local bin fallback
        std::optional<std::string> settings;
        IntegrationStatus status;
    };
    // Unrelated members such as "ui" sit beside "hooks" without affecting the result.
    const std::string configured =
        R"({"ui":{},"hooks":{"AfterAgent":[{"hooks":[{"type":"command","command":"quorvel-relay || true"}]}]}})";
    const Case cases[] = {
        {"PATH, configured", 1, configured, expected(true, "1.2.3", L, true, "Hook active")},
        {"fallback, not configured", 2, std::string("{}"),
         expected(true, "1.2.3", L, false, "Installed (Hooks not configured)")},
        {"relay outside the hooks", 1, std::string(R"({"note":"quorvel-relay"})"),
         expected(true, "1.2.3", L, false, "Installed (Hooks not configured)")},
        {"not installed, configured", 0, configured, expected(false, std::nullopt, L, true, "Not installed")},
        {"not installed, nothing", 0, std::nullopt, expected(false, std::nullopt, L, false, "Not installed")},
        {"not UTF-8", 1, std::string("quorvel-relay \xC3"),
         expected(true, "1.2.3", L, false, "Installed (Hooks not configured)")},
    };
    // where selects PATH (1), the local bin fallback (2) or neither (0).
    for (const auto& c : cases) {
        Machine m;
        m.relay();
        if (c.where == 1) m.agent("gemini");
        if (c.where == 2) writeScript(m.env.localBinDirectory + "/gemini", "echo 1.2.3");
        if (c.settings) writeFile(m.home(".gemini/settings.json"), *c.settings);
        EXPECT_EQ(describe(GeminiAdapter(m.provider()).detect()), describe(c.status)) << c.label;
    }
}

// Gemini CLI reads hooks at the top-level "hooks" key, for the events it
// knows, after replacing $NAME in every string of the file.
TEST(GeminiAdapter, OnlyHooksGeminiCliRunsCount) {
    // GeminiAdapter replaces $NAME references through env.variables before judging a command, so a
    // path is checked in the form the agent would run.
    Machine m;
    m.relay();
    // The folder name holds a single quote and a literal "$HOME". It therefore tests both shell
    // quoting and variable replacement.
    const std::string odd = m.root.file("it's $HOME/bin/quorvel-relay");
    writeScript(odd, "exit 0");
    writeScript(m.home(".local/bin/quorvel-relay"), "exit 0");
    // Only HOME is known, and any other name is left unresolved.
    m.env.variables = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return m.env.homeDirectory;
        return std::nullopt;
    };
    const auto R = RelayReference::runnable, N = RelayReference::notRunnable, O = RelayReference::none;
    // Builds settings with one command hook under event. extra is appended inside the hook object,
    // for example a "name". Callers use substr(1) to drop the leading "{" so that another
    // top-level member can go in front.
    auto hooks = [](const std::string& event, const std::string& command, const std::string& extra = "") {
        return R"({"hooks":{")" + event + R"(":[{"hooks":[{"type":"command","command":")" +
               quoting::jsonStringBody(command) + "\"" + extra + "}]}]}}";
    };
    struct Case {
        const char* label;
        std::string text;
        RelayReference want;
    };
    const Case cases[] = {
        {"top-level hooks", hooks("AfterAgent", "quorvel-relay --agent gemini"), R},
        {"with comments", "// mine\n" + hooks("AfterAgent", "quorvel-relay --agent gemini") + "/* end */", R},
        {"nested under tools", R"({"tools":)" + hooks("AfterAgent", "quorvel-relay") + "}", O},
        {"an event Gemini CLI does not know", hooks("AfterPrompt", "quorvel-relay"), O},
        {"no type", R"({"hooks":{"AfterAgent":[{"hooks":[{"command":"quorvel-relay"}]}]}})", O},
        {"hooks turned off",
         R"({"hooksConfig":{"enabled":false},)" + hooks("AfterAgent", "quorvel-relay").substr(1), O},
        {"this hook disabled by its command",
         R"({"hooksConfig":{"disabled":["quorvel-relay --agent gemini"]},)" +
             hooks("AfterAgent", "quorvel-relay --agent gemini").substr(1), O},
        {"this hook disabled by its name",
         R"({"hooksConfig":{"disabled":["quorvel"]},)" + hooks("AfterAgent", "quorvel-relay", R"(,"name":"quorvel")").substr(1), O},
        {"another hook disabled",
         R"({"hooksConfig":{"disabled":["other"]},)" + hooks("AfterAgent", "quorvel-relay").substr(1), R},
        {"$HOME that Gemini CLI expands to the relay", hooks("BeforeAgent", "$HOME/.local/bin/quorvel-relay --agent gemini"), R},
        {"${HOME} with a default", hooks("BeforeAgent", "${HOME:-/x}/.local/bin/quorvel-relay"), R},
        // The shell would keep $HOME in single quotes; Gemini CLI replaces it first.
        {"single-quoted path holding $HOME", hooks("BeforeAgent", quoting::shellWord(odd) + " --agent gemini"), N},
        {"the snippet's form of that path", hooks("BeforeAgent", quoting::shellWordKeptFromSettingsVariables(odd) + " --agent gemini"), R},
        {"not JSON", "{ hooks: quorvel-relay", O},
    };
    for (const auto& c : cases) {
        // Unlike the claude parser, this one takes the whole environment, because variable
        // replacement needs env.variables as well as PATH.
        EXPECT_EQ(GeminiAdapter::hooksRelayReference(c.text, m.env), c.want) << c.label;
        writeFile(m.home(".gemini/settings.json"), c.text);
        m.agent("gemini");
        const bool outdated = GeminiAdapter::hooksRelaySetup(c.text, m.env).outdatedForm.has_value();
        // Rows without a guard count as outdated, so only runnable rows in today's form read as
        // active.
        EXPECT_EQ(GeminiAdapter(m.provider()).detect().isIntegrationActive, c.want == R && !outdated) << c.label;
    }
}

// Each configuration is a named pipe with no writer. If detection opened one, it would wait
// forever, so returning at all is the test.
TEST(LifecycleHookAdapters, ConfigurationFifosDoNotStallDetection) {
    Machine m;
    makeDirs(m.home(".claude"));
    makeDirs(m.home(".codex"));
    makeDirs(m.home(".gemini"));
    for (const char* f : {".claude/settings.json", ".codex/config.toml", ".gemini/settings.json"})
        ASSERT_EQ(::mkfifo(m.home(f).c_str(), 0600), 0);
    // No adapter reads a pipe, so none can find a hook in it.
    EXPECT_FALSE(ClaudeCodeAdapter(m.provider()).detect().isIntegrationActive);
    EXPECT_FALSE(CodexAdapter(m.provider()).detect().isIntegrationActive);
    EXPECT_FALSE(GeminiAdapter(m.provider()).detect().isIntegrationActive);
}

// ------------------------------------------------------- the configured relay

TEST(RelayReference, OnlyARelayThatCanRunCounts) {
    // relayReferenceIn scans text of any format. A bare name is looked up on PATH, and an absolute
    // path must be an executable regular file. A relative path or a longer name mentions the relay
    // without being confirmable, so it is notRunnable rather than none.
    Machine m;
    const std::string installed = m.root.file("prefix/bin/quorvel-relay");
    writeScript(installed, "exit 0");
    writeFile(m.root.file("plain/quorvel-relay"), "not executable");
    makeDirs(m.root.file("dir/quorvel-relay"));
    struct Case {
        const char* label;
        std::string text;
        bool relayOnPath;
        RelayReference want;
    };
    // One runnable mention among failing ones is enough for runnable.
    const Case cases[] = {
        {"no mention", "notify = [\"other\"]", true, RelayReference::none},
        {"bare name, on PATH", "quorvel-relay --agent claude --state idle", true, RelayReference::runnable},
        {"bare name, not on PATH", "quorvel-relay --agent claude --state idle", false, RelayReference::notRunnable},
        {"absolute executable", installed + " --agent claude", false, RelayReference::runnable},
        {"absolute in TOML", "notify = [\"" + installed + "\", \"--agent\"]", false, RelayReference::runnable},
        {"absolute in JavaScript", "spawn('" + installed + "', ['--agent'])", false, RelayReference::runnable},
        {"absolute, not executable", m.root.file("plain/quorvel-relay") + " --agent x", true, RelayReference::notRunnable},
        {"absolute, a directory", m.root.file("dir/quorvel-relay"), true, RelayReference::notRunnable},
        {"absolute, missing", "/nowhere/quorvel-relay --agent x", true, RelayReference::notRunnable},
        {"relative path", "./bin/quorvel-relay --agent x", true, RelayReference::notRunnable},
        {"a longer word", "quorvel-relay.old --agent x", true, RelayReference::notRunnable},
        {"one good mention among others", "/nowhere/quorvel-relay; quorvel-relay --agent x", true,
         RelayReference::runnable},
    };
    for (const auto& c : cases) {
        // bin holds no relay, so a case without the relay on PATH searches only bin.
        const std::optional<std::string> path = c.relayOnPath ? m.bin2 : m.bin;
        // Once written, the relay stays in bin2 for later rows, which matters only for rows that
        // search bin2.
        if (c.relayOnPath) m.relay();
        EXPECT_EQ(relayReferenceIn(c.text, path), c.want) << c.label;
    }
}

// A path that needs quoting, quoted the way each format does it, still counts;
// the same path left unquoted in a shell command does not (the shell splits it).
TEST(RelayReference, AQuotedPathIsOneWordInEachFormat) {
    // The path holds a single quote, "$HOME", a backslash and a double quote, so every format
    // needs a different escape to keep it one word.
    Machine m;
    // The relay is written under this path, so the correctly quoted forms point at a real
    // executable.
    const std::string odd = m.root.file("it's $HOME \\ \"x\"/bin/quorvel-relay");
    writeScript(odd, "exit 0");
    auto json = [](const std::string& command) {
        return R"({"hooks": {"SessionEnd": [{"hooks": [{"type": "command", "command": ")" + quoting::jsonStringBody(command) +
               R"("}]}]}})";
    };
    // shellWord protects the path from the shell, but a literal $HOME in it would still be
    // replaced by GeminiAdapter's variable step.
    const std::string shellQuoted = quoting::shellWord(odd);
    // This form survives that variable step and then the shell, and gives back the real path.
    const std::string geminiQuoted = quoting::shellWordKeptFromSettingsVariables(odd);
    AgentEnvironment env = m.env;
    // HOME resolves to a different folder, so replacing $HOME inside the path would point away
    // from the relay.
    env.variables = [](const std::string& name) {
        return name == "HOME" ? std::optional<std::string>("/elsewhere") : std::nullopt;
    };
    struct Case {
        const char* label;
        std::function<RelayReference()> reference;
        RelayReference want;
    };
    // The relay is not on PATH, so only the absolute odd path can ever be runnable here.
    const std::optional<std::string> path = m.bin;
    const Case cases[] = {
        {"shell, single-quoted", [&] { return relayReferenceInCommand(shellQuoted + " --agent x", path); }, RelayReference::runnable},
        {"shell, by hand in double quotes",
         [&] { return relayReferenceInCommand("\"" + m.root.file("it's \\$HOME \\\\ \\\"x\\\"/bin/quorvel-relay") + "\" --agent x", path); },
         RelayReference::runnable},
        {"shell, unquoted", [&] { return relayReferenceInCommand(odd + " --agent x", path); }, RelayReference::notRunnable},
        // The path's own quote ends the opened one: the relay's name lands in an argument, which runs nothing.
        {"shell, quote opened before the path", [&] { return relayReferenceInCommand("'" + odd, path); }, RelayReference::none},
        {"shell, unterminated quote", [&] { return relayReferenceInCommand("'" + shellQuoted, path); }, RelayReference::notRunnable},
        {"shell, after another command", [&] { return relayReferenceInCommand("true; " + shellQuoted, path); }, RelayReference::runnable},
        {"Claude Code settings", [&] { return ClaudeCodeAdapter::hooksRelayReference(json(shellQuoted), path); }, RelayReference::runnable},
        {"Claude Code settings, unquoted", [&] { return ClaudeCodeAdapter::hooksRelayReference(json(odd), path); }, RelayReference::notRunnable},
        {"Gemini settings with a comment",
         [&] { return GeminiAdapter::hooksRelayReference("// mine\n" + json(geminiQuoted + " --agent gemini"), env); },
         RelayReference::runnable},
        {"Gemini settings, unquoted",
         [&] { return GeminiAdapter::hooksRelayReference(json(odd), env); }, RelayReference::notRunnable},
        {"TOML basic string",
         [&] { return CodexAdapter::notifyRelayReference("# it's mine\nnotify = [\"" + quoting::tomlBasicStringBody(odd) + "\", \"--agent\"]", path); },
         RelayReference::runnable},
        // Not TOML (the quote and backslash end the string early): Codex would not start.
        {"TOML basic string, unescaped", [&] { return CodexAdapter::notifyRelayReference("notify = [\"" + odd + "\"]", path); },
         RelayReference::none},
        {"JavaScript string",
         [&] { return javaScriptRelayReference("// don't\nspawn('" + quoting::javaScriptStringBody(odd) + "', [])", path); },
         RelayReference::runnable},
        {"JavaScript, a longer name",
         [&] { return javaScriptRelayReference("spawn('" + quoting::javaScriptStringBody(odd) + ".old', [])", path); },
         RelayReference::notRunnable},
    };
    for (const auto& c : cases) EXPECT_EQ(c.reference(), c.want) << c.label;
}

// Writes each agent's own setup snippet as the entire configuration file. Only whether and where
// the relay exists then decides the status.
TEST(LifecycleHookAdapters, ActiveOnlyWhenTheConfiguredRelayCanRun) {
    // Each agent's own snippet pasted into its configuration, naming the relay
    // by its bare name or by an absolute path.
    struct Placement {
        const char* label;
        bool relayOnPath;
        bool absolute;
        bool active;
        const char* installedMessage;  // nullptr: the agent's own "active" text
    };
    const Placement placements[] = {
        {"relay missing", false, false, false, "Installed (quorvel-relay not found)"},
        {"relay on PATH", true, false, true, nullptr},
        {"absolute path", false, true, true, nullptr},
        {"absolute path with a space, a quote and a $", false, true, true, nullptr},
        {"absolute path gone", false, false, false, "Installed (quorvel-relay not found)"},
    };
    struct Agent {
        AgentType type;
        const char* executable;
        const char* config;
        const char* activeMessage;
    };
    const Agent agents[] = {
        {AgentType::claude, "claude", ".claude/settings.json", "Hook active"},
        {AgentType::codex, "codex", ".codex/config.toml", "Hook active"},
        {AgentType::gemini, "gemini", ".gemini/settings.json", "Hook active"},
        {AgentType::opencode, "opencode", ".config/opencode/plugins/quorvel.js", "Plugin active"},
    };
    for (const auto& p : placements) {
        for (const auto& a : agents) {
            Machine m;
            m.agent(a.executable);
            if (p.relayOnPath) m.relay();
            std::string command = "quorvel-relay";
            // A label with "$" selects the path with a space, a single quote and "$HOME".
            // Relay-on-PATH is off for these rows, so only the absolute file can make them active.
            if (p.absolute) {
                command = m.root.file(std::string(p.label).find('$') != std::string::npos
                                          ? "it's a $HOME/bin/quorvel-relay"
                                          : "prefix/bin/quorvel-relay");
                writeScript(command, "exit 0");
            } else if (std::string(p.label) == "absolute path gone") {
                // The named file is never written, so the snippet points at nothing.
                command = m.root.file("gone/quorvel-relay");
            }
            AgentRegistry registry(m.provider());
            auto adapter = registry.adapter(a.type);
            // copyableSetupSnippet returns an optional-like value, and it is dereferenced because
            // all four agents here have a snippet.
            writeFile(m.home(a.config), copyableSetupSnippet(*adapter, command)->body);
            const IntegrationStatus s = adapter->detect();
            EXPECT_EQ(s.isIntegrationActive, p.active) << p.label << " " << rawValue(a.type);
            EXPECT_EQ(s.statusMessage, p.installedMessage ? p.installedMessage : a.activeMessage)
                << p.label << " " << rawValue(a.type);
        }
    }
}

// ------------------------------------------------------------------- OpenCode

TEST(OpenCodeAdapter, StatusTable) {
    // For plugin 3, the file is the adapter's own snippet with the bare relay name. Whether that
    // counts then depends only on whether the relay is on PATH.
    const auto P = IntegrationType::plugin;
    struct Case {
        const char* label;
        int where;   // 0 none, 1 PATH, 2 home fallback
        int plugin;  // 0 none, 1 empty file, 2 directory, 3 starting the relay
        bool relayOnPath;
        IntegrationStatus status;
    };
    // The plug-in directory case shows that a folder with the plug-in's name is not read as a
    // plug-in.
    const Case cases[] = {
        {"PATH, plug-in starting the relay", 1, 3, true, expected(true, "1.2.3", P, true, "Plugin active")},
        {"fallback, plug-in starting the relay", 2, 3, true, expected(true, "1.2.3", P, true, "Plugin active")},
        {"relay not runnable", 1, 3, false, expected(true, "1.2.3", P, false, "Installed (quorvel-relay not found)")},
        {"empty plug-in file", 1, 1, true, expected(true, "1.2.3", P, false, "Installed (Plugin not configured)")},
        {"plug-in directory", 2, 2, true, expected(true, "1.2.3", P, false, "Installed (Plugin not configured)")},
        {"installed, no plug-in", 1, 0, true, expected(true, "1.2.3", P, false, "Installed (Plugin not configured)")},
        {"plug-in only", 0, 3, true, expected(false, std::nullopt, P, true, "Not installed")},
        {"nothing", 0, 0, true, expected(false, std::nullopt, P, false, "Not installed")},
    };
    for (const auto& c : cases) {
        Machine m;
        if (c.relayOnPath) m.relay();
        if (c.where == 1) m.agent("opencode");
        if (c.where == 2) writeScript(m.home(".opencode/bin/opencode"), "echo 1.2.3");
        if (c.plugin == 1) writeFile(m.home(".config/opencode/plugins/quorvel.js"), "");
        if (c.plugin == 2) makeDirs(m.home(".config/opencode/plugins/quorvel.js"));
        // The snippet starts with a "//" line, which is a comment in the JavaScript file it is
        // saved as.
        if (c.plugin == 3)
            writeFile(m.home(".config/opencode/plugins/quorvel.js"),
                      *OpenCodeAdapter(m.provider()).manualSetupSnippet("quorvel-relay"));
        OpenCodeAdapter adapter(m.provider());
        EXPECT_EQ(describe(adapter.detect()), describe(c.status)) << c.label;
        EXPECT_EQ(adapter.pluginPath(), m.home(".config/opencode/plugins/quorvel.js"));
    }
}

// Only the plug-ins OpenCode loads count: "{plugin,plugins}/*.{js,ts}" of its
// configuration folder (hidden names too, links followed), comments aside.
TEST(OpenCodeAdapter, ReadsEveryPlugInOpenCodeLoads) {
    // Each case writes a transformed snippet at a path under ~/.config/opencode and checks only
    // the status message.
    struct Case {
        const char* label;
        std::string file;  // under ~/.config/opencode
        std::function<std::string(const std::string&)> source;  // from the snippet
        std::string status;
        // Cases that leave this at true keep Machine's default delivery, which is later than the
        // file's change.
        bool delivered = true;
    };
    const std::string active = "Plugin active", none = "Installed (Plugin not configured)";
    // Leaves the snippet unchanged.
    auto snippet = [](const std::string& s) { return s; };
    const Case cases[] = {
        {"the usual place", "plugins/quorvel.js", snippet, active},
        {"plugin/, singular", "plugin/quorvel.js", snippet, active},
        {"another name", "plugins/keep-awake.js", snippet, active},
        {"TypeScript", "plugin/quorvel.ts", snippet, active},
        {"a hidden name", "plugins/.quorvel.js", snippet, active},
        {"a module OpenCode does not load", "plugins/quorvel.mjs", snippet, none},
        {"a folder below", "plugins/old/quorvel.js", snippet, none},
        {"beside the folder", "quorvel.js", snippet, none},
        {"spawn commented out by line",
         "plugins/quorvel.js",
         [](const std::string& s) {
             // Puts "// " before every line. For example, "a\nb" becomes "// a\n// b\n". Because
             // the loop runs while pos <= size, a text that ends in "\n" would gain one more "// "
             // line.
             std::string out;
             for (size_t pos = 0; pos <= s.size();) {
                 const size_t end = std::min(s.find('\n', pos), s.size());
                 out += "// " + s.substr(pos, end - pos) + "\n";
                 pos = end + 1;
             }
             return out;
         },
         none},
        {"spawn in a block comment", "plugins/quorvel.js", [](const std::string& s) { return "/*\n" + s + "\n*/\n"; }, none},
        // What the file holds cannot tell whether OpenCode loads it: no event, no green.
        {"a syntax error, nothing delivered", "plugins/quorvel.js",
         [](const std::string& s) { return s.substr(0, s.rfind('\n')); }, awaitingFirstEventMessage(AgentType::opencode),
         false},
    };
    for (const auto& c : cases) {
        Machine m;
        m.relay();
        m.agent("opencode");
        if (!c.delivered) m.delivered.reset();
        // An absolute relay path is used here, so every case's reference is runnable and only the
        // place and the comments decide.
        const std::string source = c.source(*OpenCodeAdapter(m.provider()).manualSetupSnippet(m.bin2 + "/quorvel-relay"));
        writeFile(m.home(".config/opencode/" + c.file), source);
        EXPECT_EQ(OpenCodeAdapter(m.provider()).detect().statusMessage, c.status) << c.label;
    }
    // A link to a plug-in kept elsewhere counts; a link to a folder does not.
    Machine m;
    // A fresh machine for the link cases, with nothing left over from the table.
    m.relay();
    m.agent("opencode");
    writeFile(m.root.file("dotfiles/quorvel.js"), *OpenCodeAdapter(m.provider()).manualSetupSnippet("quorvel-relay"));
    makeDirs(m.home(".config/opencode/plugins"));
    // A link to a folder, even one named like a plug-in, is not read as a plug-in.
    fs::create_directory_symlink(m.root.file("dotfiles"), m.home(".config/opencode/plugins/dotfiles.js"));
    EXPECT_EQ(OpenCodeAdapter(m.provider()).detect().statusMessage, none);
    fs::create_symlink(m.root.file("dotfiles/quorvel.js"), m.home(".config/opencode/plugins/quorvel.js"));
    EXPECT_EQ(OpenCodeAdapter(m.provider()).detect().statusMessage, active);
}

// "Hook active" only once the configuration has delivered since it last
// changed; an event from before the change is no evidence for the new text.
TEST(LifecycleHookAdapters, ActiveOnlyOnceTheRelayDeliveredSinceTheConfigurationChanged) {
    // Each step sets the last delivery relative to the file's modification time and expects the
    // adapter's message to follow it.
    struct Agent {
        AgentType type;
        const char* executable;
        const char* config;
        const char* active;
    };
    const Agent agents[] = {
        {AgentType::claude, "claude", ".claude/settings.json", "Hook active"},
        {AgentType::codex, "codex", ".codex/config.toml", "Hook active"},
        {AgentType::gemini, "gemini", ".gemini/settings.json", "Hook active"},
        {AgentType::opencode, "opencode", ".config/opencode/plugins/quorvel.js", "Plugin active"},
    };
    for (const auto& a : agents) {
        Machine m;
        m.relay();
        m.agent(a.executable);
        AgentRegistry registry(m.provider());
        auto adapter = registry.adapter(a.type);
        writeFile(m.home(a.config), copyableSetupSnippet(*adapter, m.bin2 + "/quorvel-relay")->body);
        // The time the file was last modified, read back from the file, which every step below is
        // measured from.
        const Date changed = *fileModificationTime(m.home(a.config));
        struct Step {
            const char* label;
            std::optional<Date> delivered;
            std::string status;
        };
        // A delivery at exactly the change time counts, while one just before it does not. The
        // comparison is therefore "not earlier than", not "strictly after".
        const Step steps[] = {
            {"never delivered", std::nullopt, awaitingFirstEventMessage(a.type)},
            {"delivered before the change", changed - 1, awaitingFirstEventMessage(a.type)},
            {"delivered at the change", changed, a.active},
            {"delivered since", changed + 30, a.active},
        };
        for (const auto& step : steps) {
            // The adapter reads m.delivered through lastDelivery on each detect, so changing it
            // between steps needs no new adapter.
            m.delivered = step.delivered;
            const IntegrationStatus s = adapter->detect();
            EXPECT_EQ(s.statusMessage, step.status) << rawValue(a.type) << ": " << step.label;
            EXPECT_EQ(s.isIntegrationActive, step.status == a.active) << rawValue(a.type) << ": " << step.label;
        }
        // Another agent's events are no evidence.
        m.env.lastDelivery = [&](AgentType agent) -> std::optional<Date> {
            // Only this agent's type returns nothing, and every other type reports a recent
            // delivery.
            return agent == a.type ? std::nullopt : std::optional<Date>(changed + 30);
        };
        EXPECT_EQ(adapter->detect().statusMessage, awaitingFirstEventMessage(a.type)) << rawValue(a.type);
    }
}

// What earlier builds of Quorvel gave, as they gave it: each is shown as
// needing a fresh paste, with what it does wrong, whether its relay is
// there or not; today's snippet is not.
TEST(LifecycleHookAdapters, EarlierSnippetFormsAreRecognised) {
    // RELAY is replaced below with the relay's name or full path. These forms lack the guards or
    // state handling of today's snippets, and each maps to its own problem text.
    const std::string claudeEarlier = R"({
  "hooks": {
    "UserPromptSubmit": [{ "hooks": [{ "type": "command", "command": "RELAY --agent claude --state working", "timeout": 5 }] }],
    "PreToolUse": [{ "matcher": "*", "hooks": [{ "type": "command", "command": "RELAY --agent claude --state working", "timeout": 5 }] }],
    "PostToolUse": [{ "matcher": "*", "hooks": [{ "type": "command", "command": "RELAY --agent claude --state working", "timeout": 5 }] }],
    "Stop": [{ "hooks": [{ "type": "command", "command": "RELAY --agent claude --state idle", "timeout": 5 }] }],
    "SessionEnd": [{ "hooks": [{ "type": "command", "command": "RELAY --agent claude --state completed", "timeout": 5 }] }]
  }
})";
    const std::string geminiEarlier = R"({
  "hooks": {
    "BeforeAgent": [{ "hooks": [{ "type": "command", "command": "RELAY --agent gemini --state working", "timeout": 10000 }] }],
    "AfterAgent": [{ "hooks": [{ "type": "command", "command": "RELAY --agent gemini --state idle", "timeout": 10000 }] }],
    "BeforeTool": [{ "hooks": [{ "type": "command", "command": "RELAY --agent gemini --state working", "timeout": 10000 }] }],
    "AfterTool": [{ "hooks": [{ "type": "command", "command": "RELAY --agent gemini --state working", "timeout": 10000 }] }],
    "SessionStart": [{ "hooks": [{ "type": "command", "command": "RELAY --agent gemini --state working", "timeout": 10000 }] }],
    "SessionEnd": [{ "hooks": [{ "type": "command", "command": "RELAY --agent gemini --state completed", "timeout": 10000 }] }]
  }
})";
    // A single notify command with a fixed "working" state.
    const std::string codexEarlier = R"(notify = ["RELAY", "--agent", "codex", "--state", "working"])";
    const std::string openCodeEarlier = R"(import { spawn } from 'child_process';
export const QuorvelPlugin = async () => ({
  event: async ({ event }) => {
    try {
      if (!event || (event.type !== 'session.status' && event.type !== 'session.idle')) return;
      const props = event.properties || {};
      const status = (event.type === 'session.status' && props.status) ? props.status.type : 'idle';
      const state = (status === 'busy' || status === 'running') ? 'working' : 'idle';
      const sessionId = props.sessionID ? props.sessionID : 'opencode-default';
      const proc = spawn('RELAY', ['--agent', 'opencode', '--state', state, '--session-id', sessionId], {
        detached: true,
        stdio: 'ignore'
      });
      proc.on('error', () => {});
      proc.unref();
    } catch (e) {}
  }
});)";
    struct Agent {
        AgentType type;
        const char* executable;
        const char* config;
        std::string earlier;
        std::string problem;
    };
    // Each problem text is wrapped by outdatedSnippetMessage, and the exact wrapped text is
    // expected.
    const Agent agents[] = {
        {AgentType::claude, "claude", ".claude/settings.json", claudeEarlier,
         "with this form Claude Code reports a hook error at every event when quorvel-relay is missing"},
        {AgentType::codex, "codex", ".codex/config.toml", codexEarlier,
         "this form reports Codex CLI as working when a turn has ended"},
        {AgentType::gemini, "gemini", ".gemini/settings.json", geminiEarlier,
         "this form stops Gemini CLI when quorvel-relay is missing"},
        {AgentType::opencode, "opencode", ".config/opencode/plugins/quorvel.js", openCodeEarlier,
         "this form reports OpenCode as idle while a session retries"},
    };
    for (const auto& a : agents) {
        // The outdated message must appear whether the relay is present or not, so the form is
        // judged before the relay's presence.
        for (const bool relayThere : {true, false}) {
            Machine m;
            m.agent(a.executable);
            if (relayThere) m.relay();
            // By name, as they were pasted, and by a full path.
            for (const std::string relay : {std::string("quorvel-relay"), m.bin2 + "/quorvel-relay"}) {
                std::string text = a.earlier;
                // The search resumes after the inserted text. It will not find the placeholder
                // inside what it has just written.
                for (size_t at = text.find("RELAY"); at != std::string::npos; at = text.find("RELAY", at + relay.size()))
                    text.replace(at, 5, relay);
                writeFile(m.home(a.config), text);
                const IntegrationStatus s = AgentRegistry(m.provider()).adapter(a.type)->detect();
                // Outdated forms are never active, even with a runnable relay and a delivery after
                // the change.
                EXPECT_EQ(s.statusMessage, outdatedSnippetMessage(a.problem)) << rawValue(a.type) << " " << relay;
                EXPECT_FALSE(s.isIntegrationActive) << rawValue(a.type);
            }
            // Today's snippet is not.
            AgentRegistry registry(m.provider());
            // Today's snippet, written with the same full relay path, must not produce the
            // outdated message.
            writeFile(m.home(a.config), copyableSetupSnippet(*registry.adapter(a.type), m.bin2 + "/quorvel-relay")->body);
            // rfind with position 0 tests whether the message starts with the prefix, and npos
            // means it does not.
            EXPECT_EQ(registry.adapter(a.type)->detect().statusMessage.rfind(kOutdatedSnippetPrefix, 0), std::string::npos)
                << rawValue(a.type);
        }
    }
}

// What a hook command runs, read as /bin/sh runs it: only a program counts,
// and a command whose status is the relay's fails with a missing relay.
TEST(RelayReference, OnlyWhatTheShellRunsCountsAndAGuardKeepsTheStatusZero) {
    // reference tells whether the relay is run as a program. failsWithRelay tells whether the
    // command's exit status is the relay's own, so that a missing relay makes the hook fail.
    Machine m;
    m.relay();
    const auto R = RelayReference::runnable, N = RelayReference::notRunnable, O = RelayReference::none;
    struct Case {
        std::string command;
        RelayReference reference;
        bool failsWithRelay;
    };
    // The status-zero rows end in a form whose status is not the relay's: "|| true", "; true", a
    // trailing "&", or an inner shell that has the guard. "&& true" still fails, because true runs
    // only after the relay succeeds.
    const Case cases[] = {
        {"quorvel-relay --agent claude --state idle 2>/dev/null || true", R, false},
        {"quorvel-relay --agent claude --state idle", R, true},
        {"quorvel-relay x 2>&1 >/dev/null", R, true},
        {"quorvel-relay x; true", R, false},
        {"quorvel-relay x || :", R, false},
        {"quorvel-relay x || exit 0", R, false},
        {"quorvel-relay x || exit 1", R, true},
        {"quorvel-relay x && true", R, true},
        {"quorvel-relay x &", R, false},
        {"nohup quorvel-relay x >/dev/null 2>&1 &", R, false},
        {"(quorvel-relay x) || true", R, false},
        {"if true; then quorvel-relay x; fi", R, true},
        {"2>/dev/null quorvel-relay x", R, true},
        {"QUORVEL=1 quorvel-relay x || true", R, false},
        {"env -u HOME QUORVEL=1 quorvel-relay x", R, true},
        {"exec quorvel-relay x", R, true},
        {"timeout -s KILL 5 quorvel-relay x || true", R, false},
        {"command -v quorvel-relay >/dev/null && quorvel-relay x || true", R, false},
        {"sh -c 'quorvel-relay x || true'", R, false},
        {"bash -lc 'quorvel-relay x'", R, true},
        {"bash -lc 'quorvel-relay x' || true", R, false},
        {"/bin/dash -e -c \"quorvel-relay x\"", R, true},
        {"/nowhere/quorvel-relay x || true", N, false},
        {"/nowhere/quorvel-relay x", N, true},
        // Named, never run.
        {"echo " + m.bin2 + "/quorvel-relay", O, false},
        {"echo quorvel-relay >> /tmp/relay.log", O, false},
        {"printf '%s\\n' 'quorvel-relay --agent claude'", O, false},
        {"command -v quorvel-relay", O, false},
        {"cat " + m.bin2 + "/quorvel-relay", O, false},
        {"# quorvel-relay --agent claude", O, false},
        {"true # quorvel-relay", O, false},
        {"notify-send done > /tmp/quorvel-relay.log", O, false},
        {"sh /x/run-quorvel-relay.sh", O, false},
    };
    for (const auto& c : cases) {
        // Uses PATH with the relay in bin2, so bare names resolve.
        const RelayCommandUse use = relayUseInCommand(c.command, m.env.path);
        EXPECT_EQ(use.reference, c.reference) << c.command;
        EXPECT_EQ(use.failsWithRelay, c.failsWithRelay) << c.command;
    }
    // The program of an argument list, as Codex starts its notify command.
    EXPECT_EQ(relayUseInArgv({"quorvel-relay", "--agent", "codex"}, m.env.path).reference, R);
    // env's assignments are skipped to reach the program it starts. echo only prints its argument,
    // and bash -c reads its script as a command.
    EXPECT_EQ(relayUseInArgv({"env", "A=1", "quorvel-relay"}, m.env.path).reference, R);
    EXPECT_EQ(relayUseInArgv({"echo", "quorvel-relay"}, m.env.path).reference, O);
    EXPECT_EQ(relayUseInArgv({"bash", "-c", "quorvel-relay --agent codex \"$1\"", "notify"}, m.env.path).reference, R);
}

// Codex reads TOML 1.1: inline tables over several lines, with comments and a
// trailing comma. toml++ as Debian 12 builds it reads TOML 1.0 only, so such a
// file is read through its 1.0 form.
TEST(CodexAdapter, ReadsTomlVersion1_1AsCodexDoes) {
    // The text is rewritten into the TOML 1.0 form before parsing, so 1.1 inline tables and
    // escapes do not hide a root notify line.
    const auto R = RelayReference::runnable, O = RelayReference::none;
    const std::string notify = "notify = [\"quorvel-relay\", \"--agent\", \"codex\", \"--state\", \"idle\"]\n";
    struct Case {
        const char* label;
        std::string text;
        RelayReference want;
    };
    // Malformed 1.1 input stays malformed after the rewrite and reports none.
    const Case cases[] = {
        {"a trailing comma in an inline table", notify + "[mcp_servers.docs]\nenv = { KEY = \"v\", }\n", R},
        {"an inline table over several lines, with a comment",
         notify + "[mcp_servers.docs]\nenv = {\n  KEY = \"v\", # mine\n  OTHER = \"w\"\n}\n", R},
        {"nested, with arrays and a trailing comma", notify + "tools = { web = { on = true, list = [1, 2,], }, }\n", R},
        {"notify itself inside a 1.1 table", "hooks = {\n  notify = [\"quorvel-relay\"],\n}\n", O},
        {"escapes of 1.1", notify + "banner = \"\\e[1m \\x41\"\n", R},
        {"braces, commas and hashes inside strings stay",
         notify + "a = \"{ x, }\"\nb = '''#{\n,}'''\nc = { d = \"},#\" }\n", R},
        {"still not TOML: two commas", notify + "env = { A = 1,, }\n", O},
        {"still not TOML: an unclosed table", notify + "env = { A = 1\n", O},
    };
    // A notify line in a root inline table is not at the root, so that case reports none even
    // though the rewrite reads it.
    for (const auto& c : cases) {
        Machine m;
        m.relay();
        EXPECT_EQ(CodexAdapter::notifyRelayReference(c.text, m.env.path), c.want) << c.label;
    }
    // A file TOML 1.0 reads comes back as it was.
    for (const std::string text : {notify, std::string("a = { b = 1, c = [1,\n2,] }\n# {,}\nd = \"\\u00e9\"\n")})
        EXPECT_EQ(quoting::tomlAsVersion1_0(text), text);
}

// ------------------------------------------------------------- process-watched

TEST(ProcessWatchedAdapters, InstalledWhenAnyUsualPlaceExists) {
    // Any one place alone counts as installed, and the home entry is checked after the table.
    struct Place {
        const char* label;
        std::function<void(Machine&, const std::string&)> make;
    };
    const Place places[] = {
        {"executable on PATH", [](Machine& m, const std::string& n) { writeScript(m.bin2 + "/" + n, "true"); }},
        {"/opt/<name>", [](Machine& m, const std::string& n) { makeDirs(m.env.programDirectories[0] + "/" + n); }},
        {"/usr/share/<name>", [](Machine& m, const std::string& n) { makeDirs(m.env.programDirectories[1] + "/" + n); }},
        {"desktop file, home", [](Machine& m, const std::string& n) {
             writeFile(m.env.applicationDirectories[0] + "/" + n + ".desktop", "[Desktop Entry]\n");
         }},
        {"desktop file, system", [](Machine& m, const std::string& n) {
             writeFile(m.env.applicationDirectories[1] + "/" + n + ".desktop", "[Desktop Entry]\n");
         }},
    };
    struct Agent {
        std::string name, homeEntry;
        std::function<std::unique_ptr<AgentAdapter>(AgentEnvironmentProvider)> make;
    };
    // homeEntry is the folder under home that alone marks the agent as installed.
    const Agent agents[] = {
        {"antigravity", ".gemini/antigravity", [](auto p) { return std::make_unique<AntigravityAdapter>(p); }},
        {"cursor", ".cursor", [](auto p) { return std::make_unique<CursorAdapter>(p); }},
        {"windsurf", ".windsurf", [](auto p) { return std::make_unique<WindsurfAdapter>(p); }},
    };
    // The version text is "Detected", and these adapters are never active without a running
    // process.
    const auto installed = describe(expected(true, "Detected", IntegrationType::process, false, "Installed"));
    const auto missing = describe(expected(false, std::nullopt, IntegrationType::process, false, "Not installed"));
    for (const auto& a : agents) {
        {
            // An unrelated desktop file and an executable whose name only starts with the agent's
            // name do not count, so names must match exactly.
            Machine m;
            EXPECT_EQ(describe(a.make(m.provider())->detect()), missing) << a.name;
            writeFile(m.env.applicationDirectories[0] + "/other.desktop", "");
            writeScript(m.bin + "/" + a.name + "-helper", "true");
            EXPECT_EQ(describe(a.make(m.provider())->detect()), missing) << a.name;
        }
        for (const auto& p : places) {
            Machine m;
            p.make(m, a.name);
            EXPECT_EQ(describe(a.make(m.provider())->detect()), installed) << a.name << ": " << p.label;
        }
        // A fresh machine with only the home entry.
        Machine m;
        makeDirs(m.home(a.homeEntry));
        EXPECT_EQ(describe(a.make(m.provider())->detect()), installed) << a.name << ": home entry";
    }
}

// Any running name that contains the agent's name, in any letter case, makes the status active.
// This holds even when the agent is not installed, with "Running (Process signal)" as the message.
TEST(ProcessWatchedAdapters, RunningWhenAnApplicationNameContainsTheAgentInAnyCase) {
    const auto X = IntegrationType::process;
    struct Case {
        const char* label;
        bool installed;
        std::vector<std::string> running;
        IntegrationStatus status;
    };
    // Empty names never match, so with the agent installed the status stays plain "Installed".
    const Case cases[] = {
        {"running elsewhere", false, {"bash", "Antigravity"}, expected(false, std::nullopt, X, true, "Running (Process signal)")},
        {"installed and running", true, {"antigravity"}, expected(true, "Detected", X, true, "Running (Process signal)")},
        {"name inside another", false, {"my-ANTIGRAVITY-ide"}, expected(false, std::nullopt, X, true, "Running (Process signal)")},
        {"empty names", true, {"", "code"}, expected(true, "Detected", X, false, "Installed")},
        {"nothing running", false, {}, expected(false, std::nullopt, X, false, "Not installed")},
    };
    for (const auto& c : cases) {
        Machine m;
        if (c.installed) makeDirs(m.home(".gemini/antigravity"));
        m.running = c.running;
        EXPECT_EQ(describe(AntigravityAdapter(m.provider()).detect()), describe(c.status)) << c.label;
    }
    Machine m;
    m.running = {"CuRsOr"};
    EXPECT_TRUE(CursorAdapter(m.provider()).detect().isIntegrationActive);
    EXPECT_FALSE(WindsurfAdapter(m.provider()).detect().isIntegrationActive);
    m.running = {"windsurf"};
    EXPECT_TRUE(WindsurfAdapter(m.provider()).detect().isIntegrationActive);
    // With no function to list running names, nothing counts as running.
    m.env.runningApplicationNames = nullptr;
    EXPECT_FALSE(WindsurfAdapter(m.provider()).detect().isIntegrationActive);
}

// A running process named aider is ignored. Only a PATH executable counts, and the adapter is
// never active.
TEST(AiderAdapter, InstalledOnlyThroughPathAndNeverActive) {
    const auto X = IntegrationType::process;
    Machine m;
    // This running name changes nothing, as the "Not installed" status below shows.
    m.running = {"aider"};
    EXPECT_EQ(describe(AiderAdapter(m.provider()).detect()),
              describe(expected(false, std::nullopt, X, false, "Not installed")));
    m.agent("aider", "exit 1");
    EXPECT_EQ(describe(AiderAdapter(m.provider()).detect()),
              describe(expected(true, "Installed", X, false, "Installed (CLI executable detected)")));
    // No PATH means no aider, because there is no fallback folder.
    m.env.path = std::nullopt;
    EXPECT_FALSE(AiderAdapter(m.provider()).detect().isInstalled);
}

// ----------------------------------------------------------- texts and snippets

TEST(SetupTexts, SnippetsAreExactWithTheRelayInsertedVerbatim) {
    // The expected snippets, byte for byte, with the relay given by its bare name.
    const std::string claude = joinLines({
        "// Add to the \"hooks\" object in ~/.claude/settings.json:",
        "\"hooks\": {",
        "  \"UserPromptSubmit\": [{ \"hooks\": [{ \"type\": \"command\", \"command\": \"quorvel-relay --agent claude --state working 2>/dev/null || true\", \"timeout\": 5 }] }],",
        "  \"PreToolUse\": [{ \"matcher\": \"*\", \"hooks\": [{ \"type\": \"command\", \"command\": \"quorvel-relay --agent claude --state working 2>/dev/null || true\", \"timeout\": 5 }] }],",
        "  \"PostToolUse\": [{ \"matcher\": \"*\", \"hooks\": [{ \"type\": \"command\", \"command\": \"quorvel-relay --agent claude --state working 2>/dev/null || true\", \"timeout\": 5 }] }],",
        "  \"Stop\": [{ \"hooks\": [{ \"type\": \"command\", \"command\": \"quorvel-relay --agent claude --state idle 2>/dev/null || true\", \"timeout\": 5 }] }],",
        "  \"SessionEnd\": [{ \"hooks\": [{ \"type\": \"command\", \"command\": \"quorvel-relay --agent claude --state completed 2>/dev/null || true\", \"timeout\": 5 }] }]",
        "}",
    });
    const std::string codex = joinLines({
        "# Add to the root level of ~/.codex/config.toml",
        "notify = [\"quorvel-relay\", \"--agent\", \"codex\", \"--state\", \"idle\"]",
    });
    const std::string gemini = joinLines({
        "// Add to the \"hooks\" object in ~/.gemini/settings.json:",
        "\"hooks\": {",
        "  \"BeforeAgent\": [{ \"hooks\": [{ \"type\": \"command\", \"command\": \"quorvel-relay --agent gemini --state working 2>/dev/null || true\", \"timeout\": 10000 }] }],",
        "  \"AfterAgent\": [{ \"hooks\": [{ \"type\": \"command\", \"command\": \"quorvel-relay --agent gemini --state idle 2>/dev/null || true\", \"timeout\": 10000 }] }],",
        "  \"BeforeTool\": [{ \"hooks\": [{ \"type\": \"command\", \"command\": \"quorvel-relay --agent gemini --state working 2>/dev/null || true\", \"timeout\": 10000 }] }],",
        "  \"AfterTool\": [{ \"hooks\": [{ \"type\": \"command\", \"command\": \"quorvel-relay --agent gemini --state working 2>/dev/null || true\", \"timeout\": 10000 }] }],",
        "  \"SessionStart\": [{ \"hooks\": [{ \"type\": \"command\", \"command\": \"quorvel-relay --agent gemini --state working 2>/dev/null || true\", \"timeout\": 10000 }] }],",
        "  \"SessionEnd\": [{ \"hooks\": [{ \"type\": \"command\", \"command\": \"quorvel-relay --agent gemini --state completed 2>/dev/null || true\", \"timeout\": 10000 }] }]",
        "}",
    });
    const std::string opencode = joinLines({
        "// Save as ~/.config/opencode/plugins/quorvel.js:",
        "import { spawn } from 'child_process';",
        "export const QuorvelPlugin = async () => ({",
        "  event: async ({ event }) => {",
        "    try {",
        "      if (!event || (event.type !== 'session.status' && event.type !== 'session.idle')) return;",
        "      const props = event.properties || {};",
        "      const status = event.type === 'session.idle' ? 'idle' : (props.status ? props.status.type : '');",
        "      const state = status === 'idle' ? 'idle' : (status === 'busy' || status === 'retry' || status === 'running') ? 'working' : '';",
        "      if (!state) return;",
        "      const sessionId = props.sessionID ? props.sessionID : 'opencode-default';",
        "      const proc = spawn('quorvel-relay', ['--agent', 'opencode', '--state', state, '--session-id', sessionId], {",
        "        detached: true,",
        "        stdio: 'ignore'",
        "      });",
        "      proc.on('error', () => {});",
        "      proc.unref();",
        "    } catch (e) {}",
        "  }",
        "});",
    });
    // The machine is empty, because snippet text depends only on the relay text passed in.
    Machine m;
    const std::map<AgentType, std::string> golden = {
        {AgentType::claude, claude}, {AgentType::codex, codex}, {AgentType::gemini, gemini}, {AgentType::opencode, opencode}};
    AgentRegistry registry(m.provider());
    for (const auto& [type, text] : golden) {
        auto adapter = registry.adapter(type);
        ASSERT_TRUE(adapter);
        EXPECT_EQ(adapter->manualSetupSnippet("quorvel-relay"), std::optional<std::string>(text)) << rawValue(type);
        // Any path goes in written as its place in the format needs it,
        // placeholders inside it included; nothing else moves.
        const std::string odd = "/opt/my \"odd\" path/{relayBinaryPath}/quorvel-relay";
        // The form each snippet needs. JSON shell commands get a single-quoted word with escaped
        // double quotes, the TOML basic string escapes its double quotes, and the single-quoted
        // JavaScript string takes the path as it is. The "{relayBinaryPath}" in the path passes
        // through literally and is never substituted again.
        const std::map<AgentType, std::string> written = {
            {AgentType::claude, R"('/opt/my \"odd\" path/{relayBinaryPath}/quorvel-relay')"},
            {AgentType::gemini, R"('/opt/my \"odd\" path/{relayBinaryPath}/quorvel-relay')"},
            {AgentType::codex, R"(/opt/my \"odd\" path/{relayBinaryPath}/quorvel-relay)"},
            {AgentType::opencode, R"(/opt/my "odd" path/{relayBinaryPath}/quorvel-relay)"},
        };
        std::string want = text;
        const std::string& in = written.at(type);
        // 13 is the length of "quorvel-relay". The search moves past each insertion because the
        // inserted path itself ends in "quorvel-relay", and searching from the same position would
        // loop forever.
        for (size_t pos = 0; (pos = want.find("quorvel-relay", pos)) != std::string::npos; pos += in.size())
            want.replace(pos, 13, in);
        EXPECT_EQ(adapter->manualSetupSnippet(odd), std::optional<std::string>(want)) << rawValue(type);
    }
    // The JavaScript snippet uses only single quotes, so inserting a path verbatim between them is
    // not broken by a double quote.
    EXPECT_EQ(opencode.find('"'), std::string::npos);
    // The process-watched agents have no snippet and no configuration path.
    for (AgentType t : {AgentType::antigravity, AgentType::cursor, AgentType::windsurf, AgentType::aider}) {
        EXPECT_EQ(registry.adapter(t)->manualSetupSnippet("quorvel-relay"), std::nullopt);
        EXPECT_EQ(registry.adapter(t)->targetConfigPath(), std::nullopt);
    }
}

// Uses the default-constructed registry, so these texts do not depend on any fake environment.
TEST(SetupTexts, InstructionsAndTargetsAreExact) {
    const std::map<AgentType, std::pair<std::optional<std::string>, std::string>> golden = {
        {AgentType::claude,
         {"~/.claude/settings.json", joinLines({"1. Open ~/.claude/settings.json in your text editor.",
                                               "2. Merge the \"hooks\" JSON snippet into your configuration: into an empty or new "
                                               "file, paste it as it is; into a file with settings, add its \"hooks\" member to "
                                               "the outer object, and where \"hooks\" already lists an event, add the snippet's "
                                               "entries to that event's list.",
                                               "3. Save the file. Quorvel will automatically track Claude Code lifecycle events."})}},
        {AgentType::codex,
         {"~/.codex/config.toml",
          joinLines({"1. Open ~/.codex/config.toml in your text editor.",
                     "2. At the top (root level, before any [section] headers), add the notify line of the "
                     "configuration snippet, in place of any notify line already there.",
                     "3. Save the file. Quorvel will automatically receive lifecycle events."})}},
        {AgentType::gemini,
         {"~/.gemini/settings.json", joinLines({"1. Open ~/.gemini/settings.json in your text editor.",
                                               "2. Add the \"hooks\" configuration snippet: into an empty or new file, paste it "
                                               "as it is; into a file with settings, add its \"hooks\" member to the outer object, "
                                               "and where \"hooks\" already lists an event, add the snippet's entries to that "
                                               "event's list.",
                                               "3. Save the file. Quorvel will automatically track Gemini CLI events."})}},
        {AgentType::opencode,
         {"~/.config/opencode/plugins/quorvel.js",
          joinLines({"1. Create the plugin directory if it does not exist:", "   mkdir -p ~/.config/opencode/plugins",
                     "2. Save the plugin code snippet to ~/.config/opencode/plugins/quorvel.js",
                     "3. Restart OpenCode to begin receiving lifecycle status events."})}},
        {AgentType::antigravity,
         {std::nullopt, "Antigravity is monitored automatically via background process heuristics and system workspace "
                        "events. No manual configuration required."}},
        {AgentType::cursor,
         {std::nullopt, "Cursor is monitored automatically via background process heuristics. No manual configuration required."}},
        {AgentType::windsurf,
         {std::nullopt, "Windsurf is monitored automatically via background process heuristics. No manual configuration required."}},
        {AgentType::aider, {std::nullopt, "Aider is monitored automatically when active in your terminal shell."}},
    };
    AgentRegistry registry;
    for (const auto& [type, texts] : golden) {
        auto adapter = registry.adapter(type);
        ASSERT_TRUE(adapter) << rawValue(type);
        EXPECT_EQ(adapter->targetConfigPath(), texts.first) << rawValue(type);
        EXPECT_EQ(adapter->manualSetupInstructions(), std::optional<std::string>(texts.second)) << rawValue(type);
        // Every adapter's integration type must match the per-type default used elsewhere.
        EXPECT_EQ(adapter->integrationType(), defaultIntegrationType(type)) << rawValue(type);
    }
}

// ------------------------------------------------------------------- registry

static_assert(std::is_default_constructible_v<ClaudeCodeAdapter> && std::is_default_constructible_v<CodexAdapter> &&
              std::is_default_constructible_v<GeminiAdapter> && std::is_default_constructible_v<OpenCodeAdapter> &&
              std::is_default_constructible_v<AntigravityAdapter> && std::is_default_constructible_v<CursorAdapter> &&
              std::is_default_constructible_v<WindsurfAdapter> && std::is_default_constructible_v<AiderAdapter>);

// Every type except custom has exactly one adapter, and each reports its own type.
// registerDefaultAdapters replaces each one with a new object and keeps the count.
TEST(AgentRegistry, HoldsOneAdapterPerAgentButCustom) {
    AgentRegistry registry;
    // custom has no adapter.
    EXPECT_EQ(registry.adapter(AgentType::custom), nullptr);
    std::set<AgentAdapter*> first;
    for (AgentType t : kAllAgentTypes) {
        if (t == AgentType::custom) continue;
        auto a = registry.adapter(t);
        ASSERT_TRUE(a) << rawValue(t);
        EXPECT_EQ(a->agentType(), t);
        first.insert(a.get());
    }
    const size_t everyAgentButCustom = kAllAgentTypes.size() - 1;
    auto all = registry.allAdapters();
    EXPECT_EQ(all.size(), everyAgentButCustom);
    // After this call, allAdapters must hold new objects, as the pointer check below shows.
    registry.registerDefaultAdapters();
    all = registry.allAdapters();
    ASSERT_EQ(all.size(), everyAgentButCustom);
    // No pointer from the first pass may survive the re-registration.
    for (const auto& a : all) EXPECT_EQ(first.count(a.get()), 0u) << "adapter not replaced";
    EXPECT_EQ(&AgentRegistry::shared(), &AgentRegistry::shared());
    EXPECT_EQ(AgentRegistry::shared().allAdapters().size(), everyAgentButCustom);
}

// On an empty machine, detectAllBlocking returns one "Not installed" entry for every agent except
// custom, each with its default integration type.
TEST(AgentRegistry, DetectAllOnABareMachineGivesEveryAgentNotInstalled) {
    Machine m;
    AgentRegistry registry(m.provider());
    auto results = registry.detectAllBlocking();
    ASSERT_EQ(results.size(), kAllAgentTypes.size() - 1);
    for (const auto& [type, status] : results) {
        EXPECT_FALSE(status.isInstalled) << rawValue(type);
        EXPECT_EQ(status.statusMessage, "Not installed") << rawValue(type);
        EXPECT_EQ(status.integrationType, defaultIntegrationType(type)) << rawValue(type);
    }
}

// Detection runs off the calling thread, and the callback runs later on the context's thread,
// through the event loop.
TEST(AgentRegistry, DetectAllRunsOffTheCallingThreadAndDeliversOnTheContextThread) {
    Machine m;
    m.agent("claude");
    QObject context;
    AgentRegistry registry(m.provider());
    std::optional<DetectionResults> delivered;
    Qt::HANDLE deliveredOn = nullptr;
    registry.detectAll(&context, [&](DetectionResults r) {
        delivered = std::move(r);
        deliveredOn = QThread::currentThreadId();
    });
    EXPECT_FALSE(delivered);  // nothing is delivered before the event loop runs
    ASSERT_TRUE(test::processEventsUntil([&] { return delivered.has_value(); }));
    EXPECT_EQ(deliveredOn, QThread::currentThreadId());
    EXPECT_EQ(delivered->size(), kAllAgentTypes.size() - 1) << "every agent but the custom one";
    EXPECT_EQ(delivered->at(AgentType::claude).agentVersion, std::optional<std::string>("1.2.3"));

    // A context gone before the results arrive gets nothing.
    bool called = false;
    // The context is destroyed while detection may still be running, and the callback must then
    // never run.
    auto gone = std::make_unique<QObject>();
    registry.detectAll(gone.get(), [&](DetectionResults) { called = true; });
    gone.reset();
    // The wait for the global pool and the processing of events give a late result its chance to
    // arrive before the check.
    QThreadPool::globalInstance()->waitForDone(30000);
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

// Repeats the early-destruction race 200 times with different delays, so that the context is
// destroyed at various stages of the worker.
TEST(AgentRegistry, AContextDestroyedWhileResultsAreOnTheirWayIsNeverCalled) {
    // The requester can go at any moment relative to the worker finishing;
    // each round lets the worker get a little further first.
    Machine m;
    AgentRegistry registry(m.provider());
    int called = 0;
    // The delay cycles from 0 to 950 µs in 50 µs steps, and every tenth round processes events, so
    // that some results arrive while contexts are being destroyed.
    for (int round = 0; round < 200; ++round) {
        auto context = std::make_unique<QObject>();
        registry.detectAll(context.get(), [&](DetectionResults) { ++called; });
        QThread::usleep(static_cast<unsigned long>((round % 20) * 50));
        context.reset();
        if (round % 10 == 0) QCoreApplication::processEvents();
    }
    // Draining the pool, posted events and deferred deletes leaves no pending callback that could
    // still raise the count.
    QThreadPool::globalInstance()->waitForDone(60000);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(called, 0);
}

namespace {
// Every path under root with its type, size, mode, modification time and content.
std::map<std::string, std::string> snapshot(const std::string& root) {
    // Uses lstat, so links are recorded as links and not followed. Modification times to the
    // nanosecond and the contents of regular files are included, so even rewriting a file with the
    // same bytes would show up.
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string entry = std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) entry += ":" + readFile(it->path());
        out[it->path()] = entry;
    }
    return out;
}
} // namespace

// Snapshots taken before and after a full detection must match exactly, so detection creates,
// changes or touches no file under the home or the machine's root.
TEST(AgentRegistry, DetectionOnlyReads) {
    Machine m;
    m.relay();
    for (const char* a : {"claude", "codex", "gemini", "opencode", "aider", "cursor"}) m.agent(a);
    writeFile(m.home(".claude/settings.json"), R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"quorvel-relay || true"}]}]}})");
    writeFile(m.home(".claude.json"), R"({"projects":{}})");
    writeFile(m.home(".codex/config.toml"), "notify = [\"quorvel-relay\"]\n");
    writeFile(m.home(".gemini/settings.json"), "{}");
    makeDirs(m.home(".gemini/antigravity"));
    // Only the plug-in folder's parent exists, so a detection that created the plugins folder
    // would be caught by the last check.
    makeDirs(m.home(".config/opencode"));  // the plug-in folder's parent only
    makeDirs(m.home(".windsurf"));
    const auto beforeHome = snapshot(m.env.homeDirectory);
    const auto beforeRoot = snapshot(m.root.path());
    auto results = AgentRegistry(m.provider()).detectAllBlocking();
    EXPECT_EQ(results.size(), kAllAgentTypes.size() - 1) << "every agent but the custom one";
    EXPECT_TRUE(results.at(AgentType::claude).isIntegrationActive);
    EXPECT_TRUE(results.at(AgentType::codex).isIntegrationActive);
    EXPECT_FALSE(results.at(AgentType::opencode).isIntegrationActive);
    EXPECT_EQ(snapshot(m.env.homeDirectory), beforeHome);
    EXPECT_EQ(snapshot(m.root.path()), beforeRoot);
    // The plugins folder must still not exist, so detection only looked for it.
    EXPECT_FALSE(fileExists(m.home(".config/opencode/plugins")));
}
