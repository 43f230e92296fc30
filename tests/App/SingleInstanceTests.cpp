// What the application takes over from the front program, and what it refuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "Foundation/Paths.h"
#include "Hooks/HookTestSupport.h"
#include "app/SingleInstance.h"
#include "support/TestSupport.h"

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

} // namespace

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
    ::setenv(kFrontDescriptorsVariable, (std::to_string(lockFd) + "," + std::to_string(socketFd)).c_str(), 1);
    ::setenv(paths::kFrontProgramVariable, "/opt/q/bin/Quorvel", 1);

    FrontHandOver h = takeFrontHandOver();
    ASSERT_NE(h.lock, nullptr);
    EXPECT_EQ(h.lock->fd(), lockFd);
    EXPECT_EQ(h.socketFd, socketFd);
    EXPECT_TRUE(closeOnExec(lockFd));
    EXPECT_TRUE(closeOnExec(socketFd));
    EXPECT_EQ(std::getenv(kFrontDescriptorsVariable), nullptr);
    EXPECT_EQ(paths::programPath(), "/opt/q/bin/Quorvel");
    // The lock is held: another copy is refused.
    EXPECT_EQ(acquireSingleInstanceLock(refusal), nullptr);
    EXPECT_EQ(refusal, "Quorvel is already running for this user; this second copy exits.\n");
    ::close(socketFd);
    ::unsetenv(paths::kFrontProgramVariable);
}

TEST(FrontHandOver, WhatIsNotTheLockOrASocketIsLeftAlone) {
    test::TempDir dir("qvfh");
    const std::string other = dir.file("other.lock");
    test::writeFile(other, "");
    const int plain = inherited(::open(other.c_str(), O_RDWR));
    const int socketFd = listeningSocket();
    struct Case {
        std::string value;
        bool lock;
        bool socket;
    };
    const Case cases[] = {
        {std::to_string(plain) + "," + std::to_string(socketFd), false, true},     // another file than the lock
        {std::to_string(socketFd) + "," + std::to_string(plain), false, false},    // swapped
        {"0,1", false, false},                                                     // standard descriptors
        {std::to_string(plain) + ",-1", false, false},
        {"999,998", false, false},                                                 // not open
        {"", false, false},
        {"3", false, false},
        {"3,4,5", false, false},
        {"x,4", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv(kFrontDescriptorsVariable, c.value.c_str(), 1);
        FrontHandOver h = takeFrontHandOver();
        EXPECT_EQ(h.lock != nullptr, c.lock);
        EXPECT_EQ(h.socketFd, c.socket ? socketFd : -1);
        EXPECT_EQ(std::getenv(kFrontDescriptorsVariable), nullptr);
        // Refused descriptors stay open: they were never ours to close.
        EXPECT_GE(::fcntl(plain, F_GETFD), 0);
    }
    // ...but a child the application starts does not inherit them.
    EXPECT_TRUE(closeOnExec(plain));
    ::close(plain);
    ::close(socketFd);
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
