// The real programs together: Quorvel headless, quorvel-relay and quorvel-helper
// on private buses with dbusmock's logind and notification server. When the
// tests run as root they run the programs as an unprivileged user, so nothing
// touches /var/run or the machine's own buses.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <algorithm>
#include <set>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Hooks/QuorvelSocketClient.h"
#include "Platform/LogindInhibitors.h"
#include "Usage/UsageStore.h"
#include "support/PrivateBuses.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"

using namespace quorvel;
using quorvel::test::BusType;
using quorvel::test::PrivateBuses;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kUnprivileged = 65534;

// Whether logind lists a blocking inhibitor of `what` by `who` (with the reason
// `why` unless it is empty): none when logind did not answer, which tells
// nothing either way (a loaded machine can keep it from answering for seconds).
std::optional<bool> listsInhibitor(const std::string& what, const std::string& who, const std::string& why) {
    const LogindInhibitors listed = listLogindInhibitors(15000);
    if (!listed) return std::nullopt;
    for (const auto& i : *listed)
        if (i.what == what && i.who == who && (why.empty() || i.why == why) && i.mode == "block") return true;
    return false;
}

bool hasInhibitor(const std::string& what, const std::string& who, const std::string& why) {
    return listsInhibitor(what, who, why) == true;
}

bool lacksInhibitor(const std::string& what, const std::string& who, const std::string& why) {
    return listsInhibitor(what, who, why) == false;
}

// Summaries of the Notify calls the mock notification server received.
std::vector<std::string> notificationSummaries() {
    QDBusMessage r = PrivateBuses::call(BusType::session, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                        "org.freedesktop.DBus.Mock", "GetCalls");
    std::vector<std::string> out;
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return out;
    const QDBusArgument arg = r.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        qulonglong when = 0;
        QString method;
        arg.beginStructure();
        arg >> when >> method;
        QVariantList args;
        arg.beginArray();
        while (!arg.atEnd()) {
            QDBusVariant v;
            arg >> v;
            args.push_back(v.variant());
        }
        arg.endArray();
        arg.endStructure();
        if (method == "Notify" && args.size() > 3) out.push_back(args[3].toString().toStdString());
    }
    arg.endArray();
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

double secondsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool socketAccepts(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

class EndToEnd : public testing::Test {
protected:
    void SetUp() override {
        buses_ = std::make_unique<PrivateBuses>(std::vector<test::MockTemplate>{"logind", "notification_daemon"});
        ASSERT_TRUE(buses_->ok()) << buses_->error();
        asRoot_ = ::getuid() == 0;
        uid_ = asRoot_ ? kUnprivileged : ::getuid();
        gid_ = asRoot_ ? kUnprivileged : ::getgid();

        home_ = std::make_unique<test::TempDir>("qve");
        std::string h = home_->path();
        // "proc" is the process list the app sees (empty unless a test adds to it):
        // what else runs on this machine must not make the app under test hold.
        for (const char* d : {"/.config/Quorvel", "/.local/share", "/.local/state", "/bin", "/libexec/quorvel", "/proc"})
            fs::create_directories(h + d);
        // The programs, where the test user can run them, laid out as installed:
        // bin/Quorvel is the front program, which starts libexec/quorvel/Quorvel.
        for (const auto& [target, name] : {std::pair{"QuorvelApp/Quorvel", "bin/Quorvel"},
                                           std::pair{"libexec/quorvel/Quorvel", "libexec/quorvel/Quorvel"},
                                           std::pair{"QuorvelRelay/quorvel-relay", "bin/quorvel-relay"},
                                           std::pair{"QuorvelHelper/quorvel-helper", "bin/quorvel-helper"}}) {
            fs::copy_file(test::binaryDir() + "/" + target, h + "/" + name, fs::copy_options::overwrite_existing);
            ::chmod((h + "/" + name).c_str(), 0755);
        }
        if (asRoot_) {
            ::chmod(h.c_str(), 0755);
            for (const auto& e : fs::recursive_directory_iterator(h)) ::lchown(e.path().c_str(), uid_, gid_);
            ::chown(h.c_str(), uid_, gid_);
        }
    }

    void TearDown() override {
        for (pid_t pid : children_) {
            ::kill(pid, SIGTERM);
            if (!test::waitUntil([pid] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, std::chrono::seconds(5))) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        children_.clear();
        buses_.reset();
    }

    std::string home() const { return home_->path(); }
    std::string dataDir() const { return home() + "/.local/share/Quorvel"; }
    std::string procRoot() const { return home() + "/proc"; }

    // Waits until the app has listed its process table `scans` more times (a
    // scan opens the listing's folder): what follows one scan, its evaluation,
    // has had its chance by the next. Whether that many came within 30 s.
    bool waitForScans(int scans) {
        const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd < 0) return false;
        int seen = 0;
        if (::inotify_add_watch(fd, procRoot().c_str(), IN_OPEN) >= 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            alignas(inotify_event) char buffer[4096];
            while (seen < scans && std::chrono::steady_clock::now() < deadline) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, 100) <= 0) continue;
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                for (ssize_t at = 0; at < n;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                    if (event->len == 0) ++seen;  // the folder itself, not an entry in it
                    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                }
            }
        }
        ::close(fd);
        return seen >= scans;
    }

    // A process in the app's process list, as /proc shows one.
    void addListedProcess(int pid, const std::string& cmdline) {
        std::string dir = procRoot() + "/" + std::to_string(pid);
        std::string tmp = procRoot() + "/tmp-" + std::to_string(pid);
        fs::create_directories(tmp);
        std::string stat = std::to_string(pid) + " (agent) S 1";
        for (int field = 5; field < 22; ++field) stat += " 0";
        test::writeFile(tmp + "/stat", stat + " 12345 0 0\n");
        test::writeFile(tmp + "/cmdline", cmdline);
        fs::rename(tmp, dir);
    }

    void writeSettings(const std::string& json) {
        std::string path = home() + "/.config/Quorvel/Quorvel.json";
        std::string tmp = path + ".tmp";
        test::writeFile(tmp, json);
        if (asRoot_) ::chown(tmp.c_str(), uid_, gid_);
        fs::rename(tmp, path);
    }

    // Starts one of the programs as the test user; its output goes to <home>/<name>.log.
    pid_t spawn(const std::string& program, const std::vector<std::string>& args, bool keep = true) {
        std::vector<std::string> env = {
            "HOME=" + home(),
            "XDG_CONFIG_HOME=" + home() + "/.config",
            "XDG_DATA_HOME=" + home() + "/.local/share",
            "XDG_STATE_HOME=" + home() + "/.local/state",
            "DBUS_SYSTEM_BUS_ADDRESS=" + PrivateBuses::systemAddress(),
            "DBUS_SESSION_BUS_ADDRESS=" + PrivateBuses::sessionAddress(),
            "QT_QPA_PLATFORM=offscreen",
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "QUORVEL_PROC_ROOT=" + procRoot(),
            // The helper under test, for the helper and the app: a helper
            // installed on this machine must not be the one that answers.
            "QUORVEL_HELPER_SOCKET=" + dataDir() + "/run/quorvel-helper.sock",
        };
        env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
        std::string log = home() + "/" + program + ".log";
        std::string exe = home() + "/bin/" + program;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, 0);
            if (asRoot_ && (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) ::_exit(126);
            std::vector<char*> argv{const_cast<char*>(exe.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            std::vector<char*> envp;
            for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (keep) children_.push_back(pid);
        return pid;
    }

    int runToEnd(const std::string& program, const std::vector<std::string>& args, int timeoutMs = 10000) {
        pid_t pid = spawn(program, args, false);
        int status = 0;
        if (!test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) != 0; },
                             std::chrono::milliseconds(timeoutMs))) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void relay(const std::string& state, const std::string& session = "e2e-1") {
        ASSERT_EQ(runToEnd("quorvel-relay", {"--agent", "claude", "--state", state, "--session-id", session}), 0);
    }

    pid_t startApp() {
        pid_t pid = spawn("Quorvel", {});
        // Accepting connections (a socket file left by a killed copy does not count).
        bool up = PrivateBuses::waitFor([&] { return socketAccepts(dataDir() + "/run/quorvel.sock"); }, 15000);
        EXPECT_TRUE(up) << test::readFile(home() + "/Quorvel.log");
        return pid;
    }

    std::string appLog() const { return test::readFile(home() + "/Quorvel.log"); }

    std::vector<std::string> extraEnv_;  // for the programs started from now on
    std::unique_ptr<PrivateBuses> buses_;
    std::unique_ptr<test::TempDir> home_;
    std::vector<pid_t> children_;
    bool asRoot_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

const char* kWorkingWhy = "Quorvel: Claude Code working";

} // namespace

TEST_F(EndToEnd, AHookEventHoldsTheSystemAwakeUntilTheAgentStops) {
    writeSettings(R"({"releaseDelaySeconds": 1, "deepLidProtectionEnabled": false})");
    startApp();
    EXPECT_TRUE(lacksInhibitor("idle", "Quorvel", ""));

    relay("working");
    ASSERT_TRUE(PrivateBuses::waitFor([] { return hasInhibitor("idle", "Quorvel", kWorkingWhy); }, 15000)) << appLog();
    EXPECT_TRUE(PrivateBuses::waitFor(
        [] { return contains(notificationSummaries(), "Quorvel is protecting this computer"); }, 15000));

    relay("idle");
    ASSERT_TRUE(PrivateBuses::waitFor([] { return lacksInhibitor("idle", "Quorvel", ""); }, 15000)) << appLog();
    ASSERT_TRUE(PrivateBuses::waitFor([] { return contains(notificationSummaries(), "Coding agents finished"); }, 15000));
    // One notice of each, the start's before the end's.
    const auto notices = notificationSummaries();
    const auto protecting = std::find(notices.begin(), notices.end(), "Quorvel is protecting this computer");
    const auto finished = std::find(notices.begin(), notices.end(), "Coding agents finished");
    EXPECT_LT(protecting, finished);
    EXPECT_EQ(std::count(notices.begin(), notices.end(), *protecting), 1);
    EXPECT_EQ(std::count(notices.begin(), notices.end(), *finished), 1);
}

TEST_F(EndToEnd, TheMasterSwitchInTheSettingsFileBlocks) {
    writeSettings(R"({"deepLidProtectionEnabled": false})");
    startApp();
    relay("working");
    ASSERT_TRUE(PrivateBuses::waitFor([] { return hasInhibitor("idle", "Quorvel", kWorkingWhy); }, 15000)) << appLog();

    writeSettings(R"({"deepLidProtectionEnabled": false, "masterEnabled": false})");
    ASSERT_TRUE(PrivateBuses::waitFor([] { return lacksInhibitor("idle", "Quorvel", ""); }, 15000)) << appLog();
    // A hand edit that does not parse leaves the settings last read in force (the
    // switch stays off); the next good edit is taken.
    writeSettings("{ this is not json");
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return appLog().find("does not hold a JSON object") != std::string::npos; },
                                      15000))
        << appLog();
    ASSERT_TRUE(waitForScans(2)) << appLog();
    EXPECT_TRUE(lacksInhibitor("idle", "Quorvel", "")) << appLog();
    writeSettings(R"({"deepLidProtectionEnabled": false, "masterEnabled": true})");
    ASSERT_TRUE(PrivateBuses::waitFor([] { return hasInhibitor("idle", "Quorvel", kWorkingWhy); }, 15000)) << appLog();
}

TEST_F(EndToEnd, LidProtectionFollowsTheHoldThroughTheHelper) {
    writeSettings(R"({"releaseDelaySeconds": 1, "deepLidProtectionEnabled": true})");
    spawn("quorvel-helper", {});
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return test::fileExists(dataDir() + "/run/quorvel-helper.sock"); }, 10000))
        << test::readFile(home() + "/quorvel-helper.log");
    startApp();
    relay("working");
    ASSERT_TRUE(PrivateBuses::waitFor(
        [] { return hasInhibitor("sleep:handle-lid-switch", "quorvel-helper", ""); }, 15000))
        << appLog() << test::readFile(home() + "/quorvel-helper.log");
    // The idle inhibitor is asked for without waiting: it may come a moment after the helper's.
    EXPECT_TRUE(PrivateBuses::waitFor([] { return hasInhibitor("idle", "Quorvel", kWorkingWhy); }, 15000)) << appLog();
    relay("idle");
    ASSERT_TRUE(PrivateBuses::waitFor(
        [] { return lacksInhibitor("sleep:handle-lid-switch", "quorvel-helper", ""); }, 15000))
        << appLog();
}

TEST_F(EndToEnd, ASecondInstanceExitsAndTheFirstKeepsItsSocket) {
    writeSettings(R"({"deepLidProtectionEnabled": false})");
    startApp();
    // It asks the first to show its window, which answers.
    EXPECT_EQ(runToEnd("Quorvel", {}, 10000), 0);
    EXPECT_NE(test::readFile(home() + "/Quorvel.log").find("already running"), std::string::npos);
    relay("working");
    EXPECT_TRUE(PrivateBuses::waitFor([] { return hasInhibitor("idle", "Quorvel", kWorkingWhy); }, 15000)) << appLog();
}

TEST_F(EndToEnd, EventsSentWhileTheApplicationLoadsReachTheSessionTable) {
    writeSettings(R"({"releaseDelaySeconds": 1, "deepLidProtectionEnabled": false})");
    // The application is held back until the test lets it go: meanwhile the
    // front program has bound the socket and nobody accepts on it.
    const std::string app = home() + "/libexec/quorvel/Quorvel";
    fs::rename(app, app + ".real");
    test::writeFile(app, "#!/bin/sh\nwhile [ ! -e \"$HOME/go\" ]; do sleep 0.05; done\nexec \"$0.real\" \"$@\"\n");
    ::chmod(app.c_str(), 0755);
    if (asRoot_) ::lchown(app.c_str(), uid_, gid_);
    startApp();
    relay("working");
    EXPECT_TRUE(lacksInhibitor("idle", "Quorvel", "")) << appLog();
    EXPECT_FALSE(test::fileExists(home() + "/go"));

    test::writeFile(home() + "/go", "");
    ASSERT_TRUE(PrivateBuses::waitFor([] { return hasInhibitor("idle", "Quorvel", kWorkingWhy); }, 15000)) << appLog();
    EXPECT_EQ(runToEnd("Quorvel", {}, 10000), 0);
    EXPECT_NE(appLog().find("Quorvel is already running for this user; this second copy exits."), std::string::npos);
}

TEST_F(EndToEnd, AfterTheApplicationIsKilledANewOneStartsAndServes) {
    writeSettings(R"({"releaseDelaySeconds": 1, "deepLidProtectionEnabled": false})");
    const pid_t first = startApp();
    // The front replaced itself with the application: the pid started is the application's.
    const std::string exe = "/proc/" + std::to_string(first) + "/exe";
    ASSERT_TRUE(PrivateBuses::waitFor([&] {
        std::error_code ec;
        return fs::read_symlink(exe, ec).string() == home() + "/libexec/quorvel/Quorvel";
    }, 15000));
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
    children_.erase(std::remove(children_.begin(), children_.end(), first), children_.end());
    // The socket file stays behind, as after any crash; the lock went with the process.
    EXPECT_TRUE(test::fileExists(dataDir() + "/run/quorvel.sock"));
    startApp();
    relay("working");
    ASSERT_TRUE(PrivateBuses::waitFor([] { return hasInhibitor("idle", "Quorvel", kWorkingWhy); }, 15000)) << appLog();
}

TEST_F(EndToEnd, VersionAndHelpNeedNoDisplay) {
    EXPECT_EQ(runToEnd("Quorvel", {"--help", "-v"}), 0);
    EXPECT_NE(test::readFile(home() + "/Quorvel.log").find("Quorvel 0.4.0 (Beta)\n"), std::string::npos);
}

TEST_F(EndToEnd, TheAppSeesOnlyTheProcessListTheTestGivesIt) {
    // Agents running elsewhere on the machine: a Claude Code and a Codex command line.
    std::vector<pid_t> outsiders;
    for (const char* name : {"/usr/bin/claude", "/usr/local/bin/codex"}) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execl("/bin/sleep", name, "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        outsiders.push_back(pid);
    }
    writeSettings(R"({"releaseDelaySeconds": 1, "deepLidProtectionEnabled": false})");
    startApp();
    // Several scans go by without a hold.
    ASSERT_TRUE(waitForScans(3)) << appLog();
    EXPECT_TRUE(lacksInhibitor("idle", "Quorvel", "")) << appLog();

    // An agent in the list the app reads is seen, and its end is seen too.
    static const char codex[] = "/usr/local/bin/codex\0exec\0fix it";
    addListedProcess(4242, std::string(codex, sizeof codex));
    ASSERT_TRUE(PrivateBuses::waitFor([] { return hasInhibitor("idle", "Quorvel", ""); }, 10000)) << appLog();
    fs::remove_all(procRoot() + "/4242");
    EXPECT_TRUE(PrivateBuses::waitFor([] { return lacksInhibitor("idle", "Quorvel", ""); }, 10000)) << appLog();

    for (pid_t pid : outsiders) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

TEST_F(EndToEnd, ACopyThatCannotMakeSureItRunsOnceRefusesToStart) {
    const std::string data = dataDir();
    const std::string elsewhere = home() + "/elsewhere";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        const char* words;
    };
    const Case cases[] = {
        {"a plain file where the run directory belongs", [&] { test::writeFile(data + "/run", ""); },
         "is not a directory"},
        {"a symlinked run directory", [&] {
             fs::create_directories(elsewhere);
             ::chmod(elsewhere.c_str(), 0700);
             fs::create_directory_symlink(elsewhere, data + "/run");
         },
         "is a symbolic link"},
        {"a run directory others may write into", [&] {
             fs::create_directories(data + "/run");
             ::chmod((data + "/run").c_str(), 0777);
         },
         "is writable by group or others"},
        {"a directory where the lock file belongs", [&] {
             fs::create_directories(data + "/run/quorvel.lock");
             ::chmod((data + "/run").c_str(), 0700);
         },
         "quorvel.lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data);
        fs::remove_all(elsewhere);
        fs::create_directories(data);
        ::chmod(data.c_str(), 0700);
        c.prepare();
        if (asRoot_)
            for (const auto& e : fs::recursive_directory_iterator(home())) ::lchown(e.path().c_str(), uid_, gid_);
        ::truncate((home() + "/Quorvel.log").c_str(), 0);
        EXPECT_EQ(runToEnd("Quorvel", {}, 20000), 1);
        const std::string log = appLog();
        EXPECT_NE(log.find("Quorvel cannot make sure that only one copy runs for this user"), std::string::npos) << log;
        EXPECT_NE(log.find(c.words), std::string::npos) << log;
        // Nothing was created behind the symlink.
        if (fs::exists(elsewhere)) {
            EXPECT_TRUE(fs::is_empty(elsewhere));
        }
    }
}

// The first seconds of a run, made slow on purpose (as on a loaded machine):
// events are answered from the moment the socket is bound, and a SIGTERM at
// any moment after that ends the application cleanly (status 0, both socket
// files gone) with every answered event's usage in the usage store; a kill
// loses none of them either (the next start takes what the last one left).
TEST_F(EndToEnd, ASlowStartEndsCleanlyAtAnyMomentAndKeepsEveryAnsweredEvent) {
    writeSettings(R"({"deepLidProtectionEnabled": false})");
    const std::string socket = dataDir() + "/run/quorvel.sock";
    const std::string window = dataDir() + "/run/window.sock";
    int answered = 0;
    std::vector<std::chrono::steady_clock::time_point> answeredAt;  // when each was answered
    // Sends events with usage until `until` says stop; each answered one counts.
    auto sendWhile = [&](const std::function<bool()>& until) {
        QuorvelSocketClient client(socket);
        while (until()) {
            const std::string message = R"({"agent":"claude","state":"working","session_id":"slow","turn_id":"t)" +
                                        std::to_string(answered) + R"(","input_tokens":5,"model":"claude-sonnet-4"})";
            if (!client.send(message, 2000)) break;
            ++answered;
            answeredAt.push_back(std::chrono::steady_clock::now());
        }
    };
    // The answered events on disk: in the usage store, or still in the spool.
    auto eventsOnDisk = [&] {
        test::TempDir copy("qvc");
        for (const char* name : {"/usage_store.json", "/usage_store.json.journal"}) {
            std::error_code ec;
            fs::copy_file(dataDir() + name, copy.path() + name, ec);
        }
        std::set<std::string> turns;
        for (const UsageEvent& e : UsageStore(copy.path() + "/usage_store.json").allEvents()) turns.insert(e.turnId.value_or(""));
        const std::string spool = test::fileExists(dataDir() + "/run/hooks.spool") ? test::readFile(dataDir() + "/run/hooks.spool") : "";
        for (size_t at = 0, end; (end = spool.find('\n', at)) != std::string::npos; at = end + 1)
            turns.insert(HookEvent::parse(std::string_view(spool).substr(at, end - at), Date()).turnId.value_or(""));
        return static_cast<int>(turns.size());
    };
    auto exitStatus = [&](pid_t pid) {
        int status = 0;
        const bool ended = PrivateBuses::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60000);
        children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    extraEnv_ = {"QUORVEL_TEST_START_DELAY_MS=1500"};
    // When the SIGTERM comes, counted from the first answer: within the
    // delayed start (before Qt's application object exists), just after it
    // (while the services are made), and once the application runs.
    for (const int moment : {0, 300, 1200, 1700, 2500}) {
        SCOPED_TRACE(moment);
        const pid_t pid = spawn("Quorvel", {});
        ASSERT_TRUE(PrivateBuses::waitFor([&] { return socketAccepts(socket); }, 15000)) << appLog();
        const auto first = std::chrono::steady_clock::now();
        sendWhile([&] { return secondsSince(first) * 1000 < moment; });
        sendWhile([&, n = 0]() mutable { return n++ < 5; });
        ::kill(pid, SIGTERM);
        EXPECT_EQ(exitStatus(pid), 0) << appLog();
        EXPECT_FALSE(test::fileExists(socket));
        EXPECT_FALSE(test::fileExists(window));
        EXPECT_EQ(eventsOnDisk(), answered) << "every answered event saved";
        EXPECT_FALSE(test::fileExists(dataDir() + "/run/hooks.spool")) << "saved in the usage store";
    }

    // Killed while it starts: what was answered is on disk, and the next
    // start puts it in the usage store.
    for (const int moment : {300, 1700}) {
        SCOPED_TRACE(moment);
        const pid_t pid = spawn("Quorvel", {});
        ASSERT_TRUE(PrivateBuses::waitFor([&] { return socketAccepts(socket); }, 15000)) << appLog();
        const auto first = std::chrono::steady_clock::now();
        sendWhile([&] { return secondsSince(first) * 1000 < moment; });
        const auto killedAt = std::chrono::steady_clock::now();
        ::kill(pid, SIGKILL);
        exitStatus(pid);
        // Only the last moments may be missing (they are in order on disk). The
        // store promises a quarter of a second; under a flood on a loaded machine
        // its save can come later than that, so the test allows a second: how
        // soon is the benches' to measure, that nothing older is lost is this test's.
        const int olderThanASecond = static_cast<int>(
            std::count_if(answeredAt.begin(), answeredAt.end(),
                          [&](auto t) { return t < killedAt - std::chrono::seconds(1); }));
        const int onDisk = eventsOnDisk();
        EXPECT_GE(onDisk, olderThanASecond) << "an event answered more than a second before the kill was lost";
        EXPECT_LE(onDisk, answered);
        // The next run counts on from what is on disk.
        answered = onDisk;
        answeredAt.resize(static_cast<size_t>(onDisk));
    }
    extraEnv_.clear();
    const pid_t pid = startApp();
    ::kill(pid, SIGTERM);
    EXPECT_EQ(exitStatus(pid), 0) << appLog();
    EXPECT_FALSE(test::fileExists(dataDir() + "/run/hooks.spool"));
    EXPECT_EQ(eventsOnDisk(), answered);
    EXPECT_GT(answered, 50);
}
