// A fresh `cmake --install` of this build, used the way a user would: the
// programs, desktop entry, icon and helper unit are where the desktop and
// systemd look, and the installed relay reaches a running receiver.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/Paths.h"
#include "Hooks/HookEventReceiver.h"
#include "Hooks/HookTestSupport.h"
#include "Hooks/SetupSnippet.h"
#include "support/TestSupport.h"

extern char** environ;

using namespace quorvel;
using namespace quorvel::test;

namespace {

ProcessResult install(const std::string& prefix, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), extraEnv.begin(), extraEnv.end());
    argv.insert(argv.end(), {QUORVEL_CMAKE_COMMAND, "--install", binaryDir(), "--prefix", prefix});
    return runProcess(argv, {.timeout = std::chrono::seconds(120)});
}

bool isExecutable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

std::string lineStartingWith(const std::string& text, const std::string& key) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        if (line.rfind(key, 0) == 0) return line;
        pos = end + 1;
    }
    return {};
}

} // namespace

TEST(Install, PutsEveryFileWhereTheDesktopAndSystemdLook) {
    // A prefix with a space: the entry and the unit must quote it.
    for (const std::string name : {"prefix", "my prefix"}) {
        SCOPED_TRACE(name);
        TempDir dir("qvin");
        const std::string prefix = dir.file(name);
        ProcessResult r = install(prefix);
        ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;

        for (const char* program :
             {"bin/Quorvel", "libexec/quorvel/Quorvel", "bin/quorvel-relay", "sbin/quorvel-helper"})
            EXPECT_TRUE(isExecutable(prefix + "/" + program)) << program;
        const std::string icon = readFile(prefix + "/share/icons/hicolor/scalable/apps/quorvel.svg");
        EXPECT_NE(icon.find("<svg"), std::string::npos);

        const std::string entryPath = prefix + "/share/applications/quorvel.desktop";
        const std::string entry = readFile(entryPath);
        const std::string app = prefix + "/bin/Quorvel";
        EXPECT_EQ(lineStartingWith(entry, "Exec="),
                  name == "prefix" ? "Exec=" + app : "Exec=\"" + app + "\"");
        EXPECT_EQ(lineStartingWith(entry, "Icon="), "Icon=quorvel");
        ProcessResult valid = runProcess({"/usr/bin/desktop-file-validate", entryPath});
        EXPECT_EQ(valid.exitStatus, 0) << valid.out << valid.err;
        EXPECT_EQ(valid.out + valid.err, "");

        const std::string unit = readFile(prefix + "/lib/systemd/system/quorvel-helper.service");
        const std::string helper = prefix + "/sbin/quorvel-helper";
        EXPECT_EQ(lineStartingWith(unit, "ExecStart="),
                  name == "prefix" ? "ExecStart=" + helper : "ExecStart=\"" + helper + "\"");
        // The unit is valid and keeps its sandbox (systemd's exposure figure, 0-10, at most 2).
        // (scripts/bootstrap installs systemd for it; the check must not pass by not running.)
        ASSERT_TRUE(isExecutable("/usr/bin/systemd-analyze"));
        const std::string unitPath = prefix + "/lib/systemd/system/quorvel-helper.service";
        ProcessResult verified = runProcess({"/usr/bin/systemd-analyze", "verify", unitPath});
        EXPECT_EQ(verified.exitStatus, 0) << verified.out << verified.err;
        ProcessResult exposure = runProcess(
            {"/usr/bin/systemd-analyze", "security", "--offline=yes", "--threshold=20", "--no-pager", unitPath});
        EXPECT_EQ(exposure.exitStatus, 0) << exposure.out << exposure.err;

        // The installed programs run from there.
        ProcessResult version = runProcess({app, "--version"});
        EXPECT_EQ(version.exitStatus, 0) << version.err;
        EXPECT_EQ(version.out, "Quorvel 0.4.0 (Beta)\n");
    }
}

TEST(Install, TheInstalledRelayReachesALiveReceiver) {
    TempDir dir("qvin");
    ASSERT_EQ(install(dir.file("p")).exitStatus, 0);
    const std::string relay = dir.file("p/bin/quorvel-relay");

    auto collector = std::make_shared<test::HookEventCollector>();
    // The application's default socket: the relay finds it without --socket.
    HookEventReceiver receiver(paths::hookSocketPath());
    receiver.setDelegate(collector);
    receiver.start();
    ProcessResult r = runProcess({relay, "--agent", "gemini", "--state", "working", "--session-id", "installed"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out + r.err, "");
    ASSERT_TRUE(waitUntil([&] { return collector->count() == 1; }));
    EXPECT_EQ(collector->events[0].agent, AgentType::gemini);
    EXPECT_EQ(collector->events[0].state, AgentState::working);
    EXPECT_EQ(collector->events[0].sessionId, "installed");

    // The application installed there names this relay in its snippets when
    // PATH has none.
    EXPECT_EQ(snippetRelayCommand(std::string("/usr/bin:/bin"), dir.file("p/bin/Quorvel")), relay);
}

TEST(Install, DestdirStagesUnderItsRootWithThePathsOfThePrefix) {
    TempDir dir("qvin");
    const std::string stage = dir.file("stage");
    ASSERT_EQ(install("/opt/quorvel", {"DESTDIR=" + stage}).exitStatus, 0);
    EXPECT_TRUE(isExecutable(stage + "/opt/quorvel/bin/quorvel-relay"));
    EXPECT_EQ(lineStartingWith(readFile(stage + "/opt/quorvel/share/applications/quorvel.desktop"), "Exec="),
              "Exec=/opt/quorvel/bin/Quorvel");
    EXPECT_EQ(lineStartingWith(readFile(stage + "/opt/quorvel/lib/systemd/system/quorvel-helper.service"), "ExecStart="),
              "ExecStart=/opt/quorvel/sbin/quorvel-helper");
}

TEST(Install, TheInstalledQuorvelListensAtOnceThenBecomesTheApplicationAndRunsOnce) {
    TempDir dir("qvin");
    ASSERT_EQ(install(dir.file("p")).exitStatus, 0);
    const std::string app = dir.file("p/bin/Quorvel");
    const std::string socket = paths::hookSocketPath();
    // Headless, and away from every real bus.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("DBUS_", 0) != 0 && v.rfind("QT_QPA_PLATFORM=", 0) != 0) env.push_back(v);
    }
    for (const char* v : {"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus",
                          "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/bus", "QT_QPA_PLATFORM=offscreen"})
        env.push_back(v);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = app;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = dir.file("app.log");
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, app.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // An event sent as soon as the socket takes connections is answered,
    // however far the application has got with loading.
    EXPECT_TRUE(waitUntil([&] {
        int fd = connectUnix(socket);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    }, std::chrono::seconds(30))) << readFile(log);
    ProcessResult relayed = runProcess({dir.file("p/bin/quorvel-relay"), "--agent", "claude", "--state", "working",
                                        "--session-id", "installed", "--socket", socket});
    EXPECT_EQ(relayed.exitStatus, 0);
    // The same process is now the installed application.
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    EXPECT_TRUE(waitUntil([&] {
        std::error_code ec;
        return std::filesystem::read_symlink(exe, ec).string() == dir.file("p/libexec/quorvel/Quorvel");
    }));
    EXPECT_TRUE(waitUntil([&] { return readFile(log).find("HookEventReceiver started") != std::string::npos; },
                          std::chrono::seconds(30))) << readFile(log);

    // A second start shows the running copy's window and is done.
    ProcessResult second = runProcess({app}, {.extraEnv = {"QT_QPA_PLATFORM=offscreen"}});
    EXPECT_EQ(second.exitStatus, 0);
    EXPECT_EQ(second.err, "Quorvel is already running for this user; this second copy exits.\n");

    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(log);
    // Its receiver removed the socket the front had bound.
    EXPECT_FALSE(fileExists(socket));
}
