// The helper as a real process: lid-closed protection through dbusmock's logind
// on a private system bus.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMessage>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/LogindInhibitors.h"
#include "Power/DeepSleepController.h"
#include "support/PrivateBuses.h"
#include "support/TestSupport.h"

using namespace quorvel;
using quorvel::test::BusType;
using quorvel::test::PrivateBuses;

extern char** environ;

namespace {

struct Inhibitor {
    std::string what, who, why, mode;
};

std::vector<Inhibitor> listInhibitors() {
    std::vector<Inhibitor> out;
    for (const auto& i : listLogindInhibitors().value_or(std::vector<LogindInhibitor>{}))
        out.push_back({i.what, i.who, i.why, i.mode});
    return out;
}

bool holdsLidSwitch() {
    auto list = listInhibitors();
    return list.size() == 1 && list[0].what == "sleep:handle-lid-switch" && list[0].who == "quorvel-helper" &&
           list[0].why == "Lid-closed protection" && list[0].mode == "block";
}

HelperResponse send(const std::string& path, HelperRequest request) {
    auto reply = DeepSleepController::sendStaticRequest(request, path);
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
    })) << "the helper did not come up";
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
        bool gone = PrivateBuses::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000);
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
    EXPECT_TRUE(listInhibitors().empty());
    {
        DeepSleepController client(socketPath);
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
    EXPECT_TRUE(PrivateBuses::waitFor([] { return listInhibitors().empty(); }));
    DeepSleepStatus st = send(socketPath, {HelperCommand::status, {}, {}}).status.value_or(DeepSleepStatus{});
    EXPECT_FALSE(st.isDeepHoldActive);
    EXPECT_FALSE(st.currentSystemSleepDisabled);
}

TEST_F(HelperProcessTest, AnExpiredLeaseIsReleasedByTheWatchdog) {
    startHelper();
    // The shortest lease lasts 10 s; the watchdog looks every 5 s.
    ASSERT_TRUE(send(socketPath, {HelperCommand::acquire, "L", 1.0}).ok);
    EXPECT_TRUE(holdsLidSwitch());
    EXPECT_TRUE(PrivateBuses::waitFor([] { return listInhibitors().empty(); }, 30000));
    EXPECT_FALSE(send(socketPath, {HelperCommand::status, {}, {}}).status.value_or(DeepSleepStatus{}).isDeepHoldActive);
}

TEST_F(HelperProcessTest, KillingTheHelperDropsTheLockAndARestartTakesItAgain) {
    startHelper();
    ASSERT_TRUE(send(socketPath, {HelperCommand::acquire, "L", 60.0}).ok);
    ASSERT_TRUE(holdsLidSwitch());
    stopHelper(SIGKILL);
    EXPECT_TRUE(PrivateBuses::waitFor([] { return listInhibitors().empty(); }));

    // The lease is still in force in the state file: the new process holds the lid switch again.
    startHelper();
    EXPECT_TRUE(PrivateBuses::waitFor(holdsLidSwitch));
    HelperResponse st = send(socketPath, {HelperCommand::status, {}, {}});
    EXPECT_EQ(st.status.value_or(DeepSleepStatus{}).activeLeaseId, "L");
    EXPECT_TRUE(send(socketPath, {HelperCommand::release, "L", {}}).ok);
    EXPECT_TRUE(PrivateBuses::waitFor([] { return listInhibitors().empty(); }));
}

TEST_F(HelperProcessTest, ALogindRestartIsNoticedAndTheLidSwitchTakenAgain) {
    startHelper();
    ASSERT_TRUE(send(socketPath, {HelperCommand::acquire, "L", 600.0}).ok);
    ASSERT_TRUE(holdsLidSwitch());
    auto sleepDisabled = [&] {
        auto reply = DeepSleepController::sendStaticRequest({HelperCommand::status, {}, {}}, socketPath);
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
    EXPECT_TRUE(PrivateBuses::waitFor([] { return listInhibitors().empty(); }));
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
    EXPECT_TRUE(PrivateBuses::waitFor([] { return listInhibitors().empty(); }, 30000));
    DeepSleepStatus st = send(socketPath, {HelperCommand::status, {}, {}}).status.value_or(DeepSleepStatus{});
    EXPECT_FALSE(st.isDeepHoldActive);
    EXPECT_FALSE(st.currentSystemSleepDisabled);
    EXPECT_TRUE(listInhibitors().empty());
}

TEST_F(HelperProcessTest, TerminationReleasesSavesAndExitsCleanly) {
    startHelper();
    ASSERT_TRUE(send(socketPath, {HelperCommand::acquire, "L", 60.0}).ok);
    ASSERT_TRUE(holdsLidSwitch());
    int status = stopHelper(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(PrivateBuses::waitFor([] { return listInhibitors().empty(); }));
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
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }));
    pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(test::fileExists(socketPath));
    EXPECT_TRUE(listInhibitors().empty());
}

TEST_F(HelperProcessTest, AnotherUserCannotTouchSomeoneElsesLease) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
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
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ::close(pipeFds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        for (const auto& r : requests) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            char buf[8192];
            ssize_t n = 0;
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::send(fd, r.data(), r.size(), MSG_NOSIGNAL) > 0)
                n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0 && ::write(pipeFds[1], buf, static_cast<size_t>(n)) < 0) ::_exit(3);
            if (::write(pipeFds[1], "\n", 1) < 0) ::_exit(3);
            ::close(fd);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    std::vector<std::string> replies;
    for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        replies.push_back(out.substr(start, nl - start));
    ASSERT_EQ(replies.size(), requests.size()) << out;
    for (size_t i = 0; i + 1 < replies.size(); ++i) {
        auto d = decodeHelperResponse(replies[i]);
        ASSERT_TRUE(d) << replies[i];
        EXPECT_FALSE(d.value->ok) << requests[i];
        EXPECT_EQ(d.value->error, "Permission denied") << requests[i];
        EXPECT_EQ(d.value->status.value_or(DeepSleepStatus{}).activeLeaseId, "ROOT") << requests[i];
    }
    auto st = decodeHelperResponse(replies.back());
    ASSERT_TRUE(st);
    EXPECT_TRUE(st.value->ok) << "anyone may ask for the status";

    EXPECT_TRUE(holdsLidSwitch());
    EXPECT_TRUE(test::fileExists(socketPath)) << "the helper is still there";
    EXPECT_TRUE(send(socketPath, {HelperCommand::release, "ROOT", {}}).ok);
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
