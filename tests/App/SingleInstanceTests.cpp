// What the application takes over from the front program, and what it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <future>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Paths.h"
#include "Hooks/HookTestSupport.h"
#include "Platform/LocalSocket.h"
#include "app/SingleInstance.h"
#include "app/WindowRequestServer.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"

using namespace quorvel;

namespace {

bool closeOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A descriptor as it arrives across the exec: close-on-exec cleared.
int inherited(int fd) {
    ::fcntl(fd, F_SETFD, 0);
    return fd;
}

int listeningSocket() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::listen(fd, 4);
    return inherited(fd);
}

bool ready(std::future<bool>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// A raw peer of the window-request socket: what it sends, then what came back
// before the server closed the connection.
std::string exchange(const std::string& sent) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un addr = socketAddress(windowRequestSocketPath());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "(no connection)";
    }
    if (!sent.empty()) ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    std::string got;
    bool closed = false;
    test::processEventsUntil([&] {
        char buf[64];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        closed = n == 0 || (n < 0 && errno != EAGAIN);
        return closed;
    });
    ::close(fd);
    return closed ? got : "(left open)";
}

} // namespace

TEST(SecondStart, TheRunningCopyShowsItsWindowForTheRequestAlone) {
    std::string refusal;
    auto lock = acquireSingleInstanceLock(refusal);
    ASSERT_NE(lock, nullptr) << refusal;
    const std::string path = windowRequestSocketPath();
    test::writeFile(path, "left by a copy that died");
    const int fd = listenForWindowRequests();
    ASSERT_GE(fd, 0);
    int shown = 0;
    auto server = std::make_unique<WindowRequestServer>(fd, path, [&] { ++shown; });

    // The second start waits for the answer, here on a thread of its own while the event loop serves.
    std::future<bool> asked = std::async(std::launch::async, [] { return askRunningCopyToShowWindow(); });
    ASSERT_TRUE(test::processEventsUntil([&] { return ready(asked); }));
    EXPECT_TRUE(asked.get());
    EXPECT_EQ(shown, 1);

    // Anything else is closed without a word and shows nothing.
    struct Case {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"another line", "hide\n"},
        {"the request without its line end", "show"},
        {"a long line", std::string(200, 's')},
        {"nothing at all (dropped after its deadline)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.sent), "");
        EXPECT_EQ(shown, 1);
    }
    EXPECT_EQ(exchange(kWindowRequest), kWindowShownAnswer);
    EXPECT_EQ(shown, 2);

    // The file goes with the server; a start now finds nobody to ask.
    server.reset();
    EXPECT_FALSE(test::fileExists(path));
    EXPECT_FALSE(askRunningCopyToShowWindow());
}

TEST(SecondStart, AnotherUsersRequestIsClosedWithoutShowingTheWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    std::string refusal;
    auto lock = acquireSingleInstanceLock(refusal);
    ASSERT_NE(lock, nullptr) << refusal;
    const std::string path = windowRequestSocketPath();
    const int fd = listenForWindowRequests();
    ASSERT_GE(fd, 0);
    int shown = 0;
    WindowRequestServer server(fd, path, [&] { ++shown; });
    // Let the other user reach the socket at all: every folder on the way may
    // be entered (not listed), and the socket written to.
    const std::string top = paths::directoryOf(paths::homeDirectory());
    for (std::string d = paths::directoryOf(path); d != top && d.size() > 1; d = paths::directoryOf(d))
        ASSERT_EQ(::chmod(d.c_str(), 0711), 0) << d;
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    // The same client for both users: it says when it got through, then what came back.
    const std::string client = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(5)
s.connect(sys.argv[1])
print("connected")
try:
    s.sendall(b"show\n")
    print(s.recv(64).decode(), end="")
except OSError:
    pass
)";
    auto askAs = [&](std::vector<std::string> argv) {
        for (const std::string& a : {std::string("/usr/bin/python3"), std::string("-c"), client, path}) argv.push_back(a);
        std::future<test::ProcessResult> asked = std::async(std::launch::async, [argv] { return test::runProcess(argv); });
        EXPECT_TRUE(test::processEventsUntil([&] { return asked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000));
        const test::ProcessResult r = asked.get();
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return r.out;
    };
    EXPECT_EQ(askAs({}), std::string("connected\n") + kWindowShownAnswer);
    EXPECT_EQ(shown, 1);
    EXPECT_EQ(askAs({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}), "connected\n")
        << "another user's request is closed without an answer";
    EXPECT_EQ(shown, 1);
    // Our own user is still served.
    EXPECT_EQ(exchange(kWindowRequest), kWindowShownAnswer);
    EXPECT_EQ(shown, 2);
}

TEST(SecondStart, ARequestQueuedWhileTheCopyLoadsIsAnsweredOnceItServes) {
    std::string refusal;
    auto lock = acquireSingleInstanceLock(refusal);
    ASSERT_NE(lock, nullptr) << refusal;
    // Bound by the front; nobody serves it until the application has loaded.
    const int fd = listenForWindowRequests();
    ASSERT_GE(fd, 0);
    std::future<bool> asked = std::async(std::launch::async, [] { return askRunningCopyToShowWindow(); });
    ASSERT_TRUE(test::waitUntil([&] {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }));
    EXPECT_FALSE(ready(asked));
    int shown = 0;
    WindowRequestServer server(fd, windowRequestSocketPath(), [&] { ++shown; });
    ASSERT_TRUE(test::processEventsUntil([&] { return ready(asked); }));
    EXPECT_TRUE(asked.get());
    EXPECT_EQ(shown, 1);
}

TEST(SecondStart, ACopyThatNeverAnswersIsGivenUpOn) {
    std::string refusal;
    auto lock = acquireSingleInstanceLock(refusal);
    ASSERT_NE(lock, nullptr) << refusal;
    const int fd = listenForWindowRequests();
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(askRunningCopyToShowWindow(300));
    ::close(fd);
}

TEST(FrontHandOver, WithoutTheFrontNothingIsTakenAndAStrayProgramPathIsDropped) {
    ::unsetenv(kFrontDescriptorsVariable);
    ::setenv(paths::kFrontProgramVariable, "/somewhere/else/Quorvel", 1);
    FrontHandOver h = takeFrontHandOver();
    EXPECT_EQ(h.lock, nullptr);
    EXPECT_EQ(h.socketFd, -1);
    EXPECT_EQ(std::getenv(paths::kFrontProgramVariable), nullptr);
    EXPECT_NE(paths::programPath().find('/'), std::string::npos);
}

TEST(FrontHandOver, TheLockAndTheSocketAreTakenAndNotPassedOn) {
    std::string refusal;
    auto front = acquireSingleInstanceLock(refusal);
    ASSERT_NE(front, nullptr) << refusal;
    const int lockFd = inherited(::dup(front->fd()));   // the same lock, as the front's descriptor
    front.reset();
    const int socketFd = listeningSocket();
    const int windowFd = listeningSocket();
    ::setenv(kFrontDescriptorsVariable,
             (std::to_string(lockFd) + "," + std::to_string(socketFd) + "," + std::to_string(windowFd)).c_str(), 1);
    ::setenv(paths::kFrontProgramVariable, "/opt/q/bin/Quorvel", 1);

    FrontHandOver h = takeFrontHandOver();
    ASSERT_NE(h.lock, nullptr);
    EXPECT_EQ(h.lock->fd(), lockFd);
    EXPECT_EQ(h.socketFd, socketFd);
    EXPECT_EQ(h.windowFd, windowFd);
    EXPECT_TRUE(closeOnExec(lockFd));
    EXPECT_TRUE(closeOnExec(socketFd));
    EXPECT_TRUE(closeOnExec(windowFd));
    EXPECT_EQ(std::getenv(kFrontDescriptorsVariable), nullptr);
    EXPECT_EQ(paths::programPath(), "/opt/q/bin/Quorvel");
    // The lock is held: another copy is refused.
    EXPECT_EQ(acquireSingleInstanceLock(refusal), nullptr);
    EXPECT_EQ(refusal, "Quorvel is already running for this user; this second copy exits.\n");
    bool another = false;
    EXPECT_EQ(acquireSingleInstanceLock(refusal, &another), nullptr);
    EXPECT_TRUE(another);
    ::close(socketFd);
    ::close(windowFd);
    ::unsetenv(paths::kFrontProgramVariable);
}

TEST(FrontHandOver, WhatIsNotTheLockOrASocketIsLeftAlone) {
    test::TempDir dir("qvfh");
    const std::string other = dir.file("other.lock");
    test::writeFile(other, "");
    const int plain = inherited(::open(other.c_str(), O_RDWR));
    const int socketFd = listeningSocket();
    const int windowFd = listeningSocket();
    const std::string p = std::to_string(plain), s = std::to_string(socketFd), w = std::to_string(windowFd);
    struct Case {
        std::string value;
        bool lock;
        bool socket;
    };
    const Case cases[] = {
        {p + "," + s + "," + w, false, true},     // another file than the lock (and no window socket without it)
        {s + "," + p + ",-1", false, false},      // swapped
        {"0,1,2", false, false},                  // standard descriptors
        {p + ",-1,-1", false, false},
        {"999,998,997", false, false},            // not open
        {"", false, false},
        {"3", false, false},
        {p + "," + s, false, false},              // a front of another version
        {"3,4,5,6", false, false},
        {"x,4,5", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv(kFrontDescriptorsVariable, c.value.c_str(), 1);
        FrontHandOver h = takeFrontHandOver();
        EXPECT_EQ(h.lock != nullptr, c.lock);
        EXPECT_EQ(h.socketFd, c.socket ? socketFd : -1);
        EXPECT_EQ(h.windowFd, -1);
        EXPECT_EQ(std::getenv(kFrontDescriptorsVariable), nullptr);
        // Refused descriptors stay open: they were never ours to close.
        EXPECT_GE(::fcntl(plain, F_GETFD), 0);
    }
    // ...but a child the application starts does not inherit them.
    EXPECT_TRUE(closeOnExec(plain));
    ::close(plain);
    ::close(socketFd);
    ::close(windowFd);
    // With nothing taken, this copy takes the lock itself.
    std::string refusal;
    EXPECT_NE(acquireSingleInstanceLock(refusal), nullptr) << refusal;
}

TEST(FrontProgram, LinksNoQtLibrary) {
    // Loading Qt is what made start-up slow: the program users start has none of it.
    const std::string binary = test::binaryDir() + "/QuorvelApp/Quorvel";
    ASSERT_TRUE(test::fileExists(binary));
    const std::string contents = test::readFile(binary);
    EXPECT_EQ(contents.find("libQt"), std::string::npos);
    EXPECT_EQ(contents.find("QCoreApplication"), std::string::npos);
    // The application it starts does.
    EXPECT_NE(test::readFile(test::binaryDir() + "/libexec/quorvel/Quorvel").find("libQt6Core"), std::string::npos);
}

TEST(FrontProgram, WithoutTheApplicationBesideItItSaysSoAndLeavesNothingHeld) {
    // A broken install: the front alone in a bin folder.
    test::TempDir dir("qvfp");
    std::filesystem::create_directories(dir.file("bin"));
    const std::string front = dir.file("bin/Quorvel");
    std::filesystem::copy_file(test::binaryDir() + "/QuorvelApp/Quorvel", front);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        test::ProcessResult r = test::runProcess({front});
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_NE(r.err.find("Quorvel: cannot start the application " + dir.path() +
                             "/bin/../libexec/quorvel/Quorvel: No such file or directory\n"),
                  std::string::npos)
            << r.err;
        // The socket it had bound is gone and the lock went with it: the second
        // run gets just as far, and a copy started now may take the lock.
        EXPECT_FALSE(test::fileExists(paths::hookSocketPath()));
    }
    std::string refusal;
    EXPECT_NE(acquireSingleInstanceLock(refusal), nullptr) << refusal;
}
