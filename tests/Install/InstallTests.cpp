// A fresh `cmake --install` of this build, used the way a user would: the
// programs, desktop entry, icon and helper unit are where the desktop and
// systemd look, and the installed relay reaches a running receiver.
#include <gtest/gtest.h>

#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Paths.h"
#include "Hooks/HookEventReceiver.h"
#include "Hooks/HookTestSupport.h"
#include "Hooks/SetupSnippet.h"
#include "support/TestSupport.h"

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

        for (const char* program : {"bin/Quorvel", "bin/quorvel-relay", "sbin/quorvel-helper"})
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

    struct Collector : HookEventReceiverDelegate {
        void didReceiveHookEvent(const HookEvent& e) override {
            std::lock_guard lock(mutex);
            events.push_back(e);
        }
        size_t count() {
            std::lock_guard lock(mutex);
            return events.size();
        }
        std::mutex mutex;
        std::vector<HookEvent> events;
    };
    auto collector = std::make_shared<Collector>();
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
