// The helper as a real process: lid-closed protection through dbusmock's logind
// on a private system bus.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMessage>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Foundation/Paths.h"
#include "Hooks/HookTestSupport.h"
#include "Platform/LogindInhibitors.h"
#include "Power/DeepSleepController.h"
#include "Power/OtherUserClient.h"
#include "support/PrivateBuses.h"
#include "support/TestSupport.h"

using namespace quorvel;
using quorvel::test::BusType;
using quorvel::test::PrivateBuses;

extern char** environ;

namespace {

constexpr uint32_t kNobody = 65534;

// How long a request to the helper or to logind waits for its answer here: the
// helper's pace is not what these tests try, and on a loaded machine its
// answer, which waits for logind's, can take longer than the application's
// second.
constexpr std::chrono::milliseconds kAnswerWithin = std::chrono::seconds(15);

struct Inhibitor {
    std::string what, who, why, mode;
};

// logind's inhibitors; none when logind did not answer, which tells nothing
// of what is held.
std::optional<std::vector<Inhibitor>> listInhibitors() {
    const auto listed = listLogindInhibitors(static_cast<int>(kAnswerWithin.count()));
    if (!listed) return std::nullopt;
    std::vector<Inhibitor> out;
    for (const auto& i : *listed) out.push_back({i.what, i.who, i.why, i.mode});
    return out;
}

bool holdsNothing() {
    const auto list = listInhibitors();
    return list && list->empty();
}

bool holdsLidSwitch() {
    const auto list = listInhibitors();
    if (!list || list->size() != 1) return false;
    const Inhibitor& only = list->front();
    return only.what == "sleep:handle-lid-switch" && only.who == "quorvel-helper" &&
           only.why == "Lid-closed protection" && only.mode == "block";
}

HelperResponse send(const std::string& path, HelperRequest request) {
    auto reply = DeepSleepController::sendStaticRequest(request, path, kAnswerWithin);
    EXPECT_TRUE(reply) << "no reply to " << encodeHelperRequest(request);
    return reply.value_or(HelperResponse{});
}

// Starts the built helper serving `socketPath` (it dies with this process) and
// waits until it answers; `pid` is set as soon as it is forked, so the caller
// can stop it even when it never came up.
void startHelperAt(const std::string& socketPath, pid_t& pid) {
    const std::string program = test::binaryDir() + "/QuorvelHelper/quorvel-helper";
    ASSERT_EQ(::access(program.c_str(), X_OK), 0) << program;
    const std::string env = "QUORVEL_HELPER_SOCKET=" + socketPath;
    const pid_t parent = ::getpid();
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        ::putenv(const_cast<char*>(env.c_str()));
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execve(program.c_str(), argv, environ);
        ::_exit(127);
    }
    ASSERT_TRUE(PrivateBuses::waitFor([&] {
        return DeepSleepController::sendStaticRequest({HelperCommand::status, {}, {}}, socketPath).has_value();
    }, 60000)) << "the helper did not come up";
}

// A socket file nobody listens on: what a helper killed with SIGKILL leaves.
void leaveStaleSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// Helpers forked now that all exec the built helper on socketPath once the
// returned descriptor is closed (each writing its log to logPath + index).
struct HelperStart {
    std::vector<pid_t> pids;
    int go = -1;
};
HelperStart forkHelpersWaitingToStart(const std::string& socketPath, size_t count, const std::string& logPath) {
    const std::string program = test::binaryDir() + "/QuorvelHelper/quorvel-helper";
    const std::string env = "QUORVEL_HELPER_SOCKET=" + socketPath;
    std::vector<std::string> logs;
    for (size_t i = 0; i < count; ++i) logs.push_back(logPath + std::to_string(i));
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    HelperStart start;
    const pid_t parent = ::getpid();
    for (size_t i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid < 0) break;
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::close(pipeFds[1]);
            char c;
            while (::read(pipeFds[0], &c, 1) < 0 && errno == EINTR) {
            }
            const int log = ::open(logs[i].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (log >= 0) ::dup2(log, STDERR_FILENO);
            ::putenv(const_cast<char*>(env.c_str()));
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execve(program.c_str(), argv, environ);
            ::_exit(127);
        }
        start.pids.push_back(pid);
    }
    ::close(pipeFds[0]);
    start.go = pipeFds[1];
    return start;
}

// A session in dbusmock's logind (with its seat and user).
bool addLogindSession(const char* id, const char* seat, uint32_t uid, bool active) {
    QDBusMessage r = PrivateBuses::call(BusType::system, "org.freedesktop.login1", "/org/freedesktop/login1",
                                        "org.freedesktop.DBus.Mock", "AddSession",
                                        {QString(id), QString(seat), uid, QStringLiteral("user%1").arg(uid), active});
    return r.type() == QDBusMessage::ReplyMessage;
}

bool setSessionProperty(const char* id, const char* name, bool value) {
    return PrivateBuses::setMockProperty(BusType::system, "org.freedesktop.login1",
                                         QStringLiteral("/org/freedesktop/login1/session/%1").arg(id),
                                         "org.freedesktop.login1.Session", name, value);
}

HelperResponse decodeOrFail(const std::string& raw) {
    auto d = decodeHelperResponse(raw);
    EXPECT_TRUE(d) << raw;
    return d.value.value_or(HelperResponse{});
}

class HelperProcessTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(buses->ok()) << buses->error();
        // Reachable by the unprivileged peer of the permission test.
        ::chmod(dir.path().c_str(), 0755);
    }
    void TearDown() override { stopHelper(SIGTERM); }

    void startHelper() { startHelperAt(socketPath, pid); }

    // Sends `sig` and waits for the exit; answers the wait status.
    int stopHelper(int sig) {
        if (pid <= 0) return -1;
        ::kill(pid, sig);
        int status = -1;
        bool gone = PrivateBuses::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60000);
        if (!gone) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
        return status;
    }

    test::TempDir dir{"qvhp"};
    std::string socketPath = dir.file("h.sock");
    std::unique_ptr<PrivateBuses> buses = std::make_unique<PrivateBuses>(std::vector<test::MockTemplate>{"logind"});
    pid_t pid = -1;
};

} // namespace

TEST_F(HelperProcessTest, ALeaseHoldsTheLidSwitchUntilReleased) {
    startHelper();
    EXPECT_TRUE(holdsNothing());
    {
        DeepSleepController client(socketPath, MonotonicClock::steady(), kAnswerWithin);
        std::promise<bool> acquired;
        auto result = acquired.get_future();
        client.acquire(60, [&](bool ok) { acquired.set_value(ok); });
        ASSERT_TRUE(result.get());
        EXPECT_TRUE(holdsLidSwitch());
        DeepSleepStatus st = client.status();
        EXPECT_TRUE(st.isDeepHoldActive);
        EXPECT_TRUE(st.currentSystemSleepDisabled);
        EXPECT_EQ(st.activeLeaseId, client.currentLeaseId());
        EXPECT_EQ(st.originalSleepDisabledState, false);

        client.release();
    }
    EXPECT_TRUE(PrivateBuses::waitFor(holdsNothing));
    DeepSleepStatus st = send(socketPath, {HelperCommand::status, {}, {}}).status.value_or(DeepSleepStatus{});
    EXPECT_FALSE(st.isDeepHoldActive);
    EXPECT_FALSE(st.currentSystemSleepDisabled);
}

TEST_F(HelperProcessTest, AnExpiredLeaseIsReleasedByTheWatchdog) {
    startHelper();
    // The shortest lease lasts 10 s; the watchdog looks every 5 s.
    ASSERT_TRUE(send(socketPath, {HelperCommand::acquire, "L", 1.0}).ok);
    EXPECT_TRUE(holdsLidSwitch());
    EXPECT_TRUE(PrivateBuses::waitFor(holdsNothing, 30000));
    EXPECT_FALSE(send(socketPath, {HelperCommand::status, {}, {}}).status.value_or(DeepSleepStatus{}).isDeepHoldActive);
}

TEST_F(HelperProcessTest, KillingTheHelperDropsTheLockAndARestartTakesItAgain) {
    startHelper();
    ASSERT_TRUE(send(socketPath, {HelperCommand::acquire, "L", 60.0}).ok);
    ASSERT_TRUE(holdsLidSwitch());
    stopHelper(SIGKILL);
    EXPECT_TRUE(PrivateBuses::waitFor(holdsNothing));

    // The lease is still in force in the state file: the new process holds the lid switch again.
    startHelper();
    EXPECT_TRUE(PrivateBuses::waitFor(holdsLidSwitch));
    HelperResponse st = send(socketPath, {HelperCommand::status, {}, {}});
    EXPECT_EQ(st.status.value_or(DeepSleepStatus{}).activeLeaseId, "L");
    EXPECT_TRUE(send(socketPath, {HelperCommand::release, "L", {}}).ok);
    EXPECT_TRUE(PrivateBuses::waitFor(holdsNothing));
}

TEST_F(HelperProcessTest, ALogindRestartIsNoticedAndTheLidSwitchTakenAgain) {
    startHelper();
    ASSERT_TRUE(send(socketPath, {HelperCommand::acquire, "L", 600.0}).ok);
    ASSERT_TRUE(holdsLidSwitch());
    auto sleepDisabled = [&] {
        auto reply = DeepSleepController::sendStaticRequest({HelperCommand::status, {}, {}}, socketPath, kAnswerWithin);
        return reply && reply->status && reply->status->currentSystemSleepDisabled;
    };
    ASSERT_TRUE(sleepDisabled());

    // logind goes away: the helper no longer claims to hold the lid switch.
    ASSERT_EQ(buses->pids().size(), 1u);
    buses->stop(buses->pids().front());
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return !sleepDisabled(); }, 30000));
    EXPECT_TRUE(send(socketPath, {HelperCommand::status, {}, {}}).status.value_or(DeepSleepStatus{}).isDeepHoldActive)
        << "the lease itself is still in force";

    // logind is back: the watchdog takes the inhibitor again.
    ASSERT_GT(buses->startTemplate({"logind"}), 0) << buses->error();
    EXPECT_TRUE(PrivateBuses::waitFor(holdsLidSwitch, 30000));
    EXPECT_TRUE(PrivateBuses::waitFor(sleepDisabled, 30000));
    EXPECT_TRUE(send(socketPath, {HelperCommand::release, "L", {}}).ok);
    EXPECT_TRUE(PrivateBuses::waitFor(holdsNothing));
}

TEST_F(HelperProcessTest, RequestsWhoseClientsGaveUpWhileTheHelperWasStoppedAreNotCarriedOut) {
    startHelper();
    ASSERT_TRUE(send(socketPath, {HelperCommand::acquire, "L", 60.0}).ok);
    ASSERT_TRUE(holdsLidSwitch());

    // Stopped: the client's acquires and then its release all time out (1 s each) unanswered.
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(DeepSleepController::sendStaticRequest({HelperCommand::acquire, "L", 60.0}, socketPath));
    EXPECT_FALSE(DeepSleepController::sendStaticRequest({HelperCommand::release, "L", {}}, socketPath));
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(DeepSleepController::sendStaticRequest({HelperCommand::acquire, "M", 60.0}, socketPath));
    ASSERT_EQ(::kill(pid, SIGCONT), 0);

    // The release won over the acquires before it; the acquires after it were not carried out either.
    EXPECT_TRUE(PrivateBuses::waitFor(holdsNothing, 30000));
    DeepSleepStatus st = send(socketPath, {HelperCommand::status, {}, {}}).status.value_or(DeepSleepStatus{});
    EXPECT_FALSE(st.isDeepHoldActive);
    EXPECT_FALSE(st.currentSystemSleepDisabled);
    EXPECT_TRUE(holdsNothing());
}

TEST_F(HelperProcessTest, TerminationReleasesSavesAndExitsCleanly) {
    startHelper();
    ASSERT_TRUE(send(socketPath, {HelperCommand::acquire, "L", 60.0}).ok);
    ASSERT_TRUE(holdsLidSwitch());
    int status = stopHelper(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(PrivateBuses::waitFor(holdsNothing));
    EXPECT_FALSE(test::fileExists(socketPath));
    auto saved = parseJson(test::readFile(dir.file("quorvel-helper-state.json")));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["isHolding"], false);
}

TEST_F(HelperProcessTest, UninstallReleasesAndEndsTheHelper) {
    startHelper();
    ASSERT_TRUE(send(socketPath, {HelperCommand::acquire, "L", 60.0}).ok);
    HelperResponse r = send(socketPath, {HelperCommand::uninstall, {}, {}});
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.status.value_or(DeepSleepStatus{}).isDeepHoldActive);
    int status = -1;
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60000));
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(test::fileExists(socketPath));
    EXPECT_TRUE(holdsNothing());
}

TEST_F(HelperProcessTest, AnotherUserCannotTouchSomeoneElsesLease) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Sitting at the computer: only the lease's owner stops it.
    ASSERT_TRUE(addLogindSession("c1", "seat0", kNobody, true));
    startHelper();
    ASSERT_TRUE(send(socketPath, {HelperCommand::acquire, "ROOT", 60.0}).ok);

    // The other user's requests, prepared before forking.
    const std::vector<std::string> requests = {
        encodeHelperRequest({HelperCommand::renew, "ROOT", 60.0}),
        encodeHelperRequest({HelperCommand::release, "ROOT", {}}),
        encodeHelperRequest({HelperCommand::release, {}, {}}),
        encodeHelperRequest({HelperCommand::acquire, "MINE", 60.0}),
        encodeHelperRequest({HelperCommand::uninstall, {}, {}}),
        encodeHelperRequest({HelperCommand::status, {}, {}}),
    };
    std::vector<test::OtherUserRequest> asNobody;
    for (const auto& r : requests) asNobody.push_back({r});
    const std::vector<std::string> replies = test::exchangeAsUser(kNobody, socketPath, asNobody);
    ASSERT_EQ(replies.size(), requests.size());
    for (size_t i = 0; i + 1 < replies.size(); ++i) {
        auto d = decodeHelperResponse(replies[i]);
        ASSERT_TRUE(d) << replies[i];
        EXPECT_FALSE(d.value->ok) << requests[i];
        EXPECT_TRUE(d.value->error.value_or("").starts_with("Permission denied")) << requests[i];
        EXPECT_EQ(d.value->status.value_or(DeepSleepStatus{}).activeLeaseId, "ROOT") << requests[i];
    }
    auto st = decodeHelperResponse(replies.back());
    ASSERT_TRUE(st);
    EXPECT_TRUE(st.value->ok) << "anyone may ask for the status";

    EXPECT_TRUE(holdsLidSwitch());
    EXPECT_TRUE(test::fileExists(socketPath)) << "the helper is still there";
    EXPECT_TRUE(send(socketPath, {HelperCommand::release, "ROOT", {}}).ok);
}

TEST_F(HelperProcessTest, AnotherUserHoldsALeaseOnlyWhileTheirSessionIsActiveAndLocal) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uint32_t kRemote = 65533;
    ASSERT_TRUE(addLogindSession("r1", "seat0", kRemote, true));
    ASSERT_TRUE(setSessionProperty("r1", "Remote", true));
    startHelper();
    const std::string acquire = encodeHelperRequest({HelperCommand::acquire, "N", 60.0});
    const std::string renew = encodeHelperRequest({HelperCommand::renew, "N", 60.0});

    // No session, or only a remote one: refused, nothing held.
    for (uint32_t uid : {kNobody, kRemote}) {
        auto replies = test::exchangeAsUser(uid, socketPath, {{acquire}, {renew}});
        ASSERT_EQ(replies.size(), 2u) << uid;
        for (const auto& raw : replies) {
            HelperResponse r = decodeOrFail(raw);
            EXPECT_FALSE(r.ok) << uid << " " << raw;
            EXPECT_EQ(r.error, "Permission denied: no active local session") << uid;
        }
    }
    EXPECT_TRUE(holdsNothing());

    // An active session on a seat: granted (the refusal above may be remembered for a moment).
    ASSERT_TRUE(addLogindSession("c2", "seat0", kNobody, true));
    HelperResponse granted;
    ASSERT_TRUE(PrivateBuses::waitFor([&] {
        auto replies = test::exchangeAsUser(kNobody, socketPath, {{acquire}});
        granted = replies.size() == 1 ? decodeOrFail(replies[0]) : HelperResponse{};
        return granted.ok;
    })) << (granted.error ? *granted.error : std::string("no error"));
    EXPECT_TRUE(holdsLidSwitch());
    auto renewed = test::exchangeAsUser(kNobody, socketPath, {{renew}});
    ASSERT_EQ(renewed.size(), 1u);
    EXPECT_TRUE(decodeOrFail(renewed[0]).ok);

    // The session goes inactive (another user's turn at the seat): the watchdog ends the lease.
    ASSERT_TRUE(setSessionProperty("c2", "Active", false));
    EXPECT_TRUE(PrivateBuses::waitFor(holdsNothing, 15000));
    EXPECT_FALSE(send(socketPath, {HelperCommand::status, {}, {}}).status.value_or(DeepSleepStatus{}).isDeepHoldActive);
    auto refused = test::exchangeAsUser(kNobody, socketPath, {{renew}, {acquire}});
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_FALSE(decodeOrFail(refused[0]).ok) << "nothing left to renew";
    EXPECT_EQ(decodeOrFail(refused[1]).error, "Permission denied: no active local session");
    EXPECT_TRUE(holdsNothing());
}

TEST_F(HelperProcessTest, OfTwoHelpersStartedAtTheSameInstantOverAStaleSocketExactlyOneServes) {
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        leaveStaleSocket(socketPath);
        HelperStart start = forkHelpersWaitingToStart(socketPath, 2, dir.file("log"));
        ASSERT_EQ(start.pids.size(), 2u);
        ::close(start.go);  // both go

        // One of them gives up at once; the other serves on.
        std::vector<int> exitStatus(2, -1);
        auto exited = [&](size_t i) {
            int status = 0;
            if (exitStatus[i] < 0 && ::waitpid(start.pids[i], &status, WNOHANG) == start.pids[i])
                exitStatus[i] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitStatus[i] >= 0;
        };
        const bool oneExited = PrivateBuses::waitFor([&] { return exited(0) || exited(1); }, 15000);
        const size_t loser = exitStatus[0] >= 0 ? 0 : 1;
        const size_t winner = 1 - loser;
        pid = start.pids[winner];  // stopped by the fixture should the round fail
        ASSERT_TRUE(oneExited) << "both helpers are serving";
        EXPECT_EQ(exitStatus[loser], 1);
        EXPECT_NE(test::readFile(dir.file("log") + std::to_string(loser)).find("Another helper is already running on"),
                  std::string::npos);
        EXPECT_FALSE(exited(winner)) << "the other one serves";
        EXPECT_TRUE(PrivateBuses::waitFor([&] {
            return DeepSleepController::sendStaticRequest({HelperCommand::status, {}, {}}, socketPath).has_value();
        }));
        const int status = stopHelper(SIGTERM);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (HasFailure()) break;
    }
}

TEST_F(HelperProcessTest, AnotherUsersFloodOfConnectionsNeverLetsTheDesktopUsersLeaseLapse) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    constexpr uint32_t kDesktopUser = 65533;
    constexpr uint32_t kFlooder = 65534;  // no session
    ASSERT_TRUE(addLogindSession("d1", "seat0", kDesktopUser, true));
    HelperStart helper = forkHelpersWaitingToStart(socketPath, 1, dir.file("log"));
    ASSERT_EQ(helper.pids.size(), 1u);
    pid = helper.pids[0];
    ::close(helper.go);
    const std::string desktopSocket = paths::helperPrivateSocketPath(socketPath, kDesktopUser);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return test::fileExists(desktopSocket); }, 15000))
        << test::readFile(dir.file("log0"));

    // More silent connections than the shared socket's queue holds, renewed as fast as they are dropped.
    const pid_t flood = test::floodSilentlyAsUser(kFlooder, socketPath, 6000);
    ASSERT_GT(flood, 0);
    // The desktop user's client, as the application renews (here the shortest
    // lease, 10 s, every half second for 15 s): a copy the other user may run.
    // Each answer may take what a loaded machine needs; a request the flood
    // keeps out is answered by no one however long it waits.
    const std::string probe = dir.file("quorvel-lease-probe");
    std::filesystem::copy_file(test::binaryDir() + "/tests/quorvel-lease-probe", probe);
    ::chmod(probe.c_str(), 0755);
    const test::ProcessResult renewed =
        test::runProcess({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", probe, socketPath,
                          "DESK", "10", "30", "500", std::to_string(kAnswerWithin.count())},
                         {.timeout = std::chrono::seconds(120)});
    const bool floodAlive = ::kill(flood, 0) == 0;
    ::kill(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);

    EXPECT_TRUE(floodAlive);
    EXPECT_EQ(renewed.exitStatus, 0) << renewed.out << renewed.err;
    EXPECT_EQ(renewed.out, [] {
        std::string all;
        for (int i = 0; i <= 30; ++i) all += "ok\n";
        return all;
    }()) << "every acquire and renewal got through";
    EXPECT_TRUE(holdsLidSwitch());
    HelperResponse st = send(socketPath, {HelperCommand::status, {}, {}});
    EXPECT_EQ(st.status.value_or(DeepSleepStatus{}).activeLeaseId, "DESK");
    EXPECT_EQ(test::readFile(dir.file("log0")).find("Lease expired"), std::string::npos);

    // The renewals do not need the shared socket at all: with it out of the
    // desktop user's reach (what a queue kept full amounts to) they still get through.
    ASSERT_EQ(::chmod(socketPath.c_str(), 0600), 0);
    const test::ProcessResult alone = test::runProcess(
        {"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", probe, socketPath, "DESK", "10", "2", "0"});
    EXPECT_EQ(alone.out, "ok\nok\nok\n") << alone.err;
}

TEST(HelperProcessWithoutLogind, AnAcquireThatCannotTakeTheLockIsRefused) {
    PrivateBuses buses{std::vector<test::MockTemplate>{}};
    ASSERT_TRUE(buses.ok()) << buses.error();
    test::TempDir dir("qvhp");
    const std::string socketPath = dir.file("h.sock");
    pid_t pid = -1;
    startHelperAt(socketPath, pid);
    if (HasFatalFailure()) {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        return;
    }
    HelperResponse r = send(socketPath, {HelperCommand::acquire, "L", 60.0});
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.status.value_or(DeepSleepStatus{}).isDeepHoldActive);
    EXPECT_FALSE(test::fileExists(dir.file("quorvel-helper-state.json"))) << "nothing was recorded";
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
