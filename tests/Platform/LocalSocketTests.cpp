/*
 * Checks the local-socket helpers: which paths isUsableSocketPath accepts and how socketAddress
 * fills a sockaddr_un, that the longest accepted path really binds and connects, and that
 * socketAnswers reports true only for a socket something listens on. Each answering case gets its
 * own path in a temporary directory, and every descriptor a case opens is closed after its check.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Platform/LocalSocket.h"
#include "support/TestSupport.h"

using namespace quorvel;

// The limit is 102 bytes, below the 108-byte sun_path; a path with an embedded or trailing NUL is
// refused because it would end there, and the empty path counts as usable.
TEST(LocalSocket, PathsUpTo102BytesWithoutNulAreUsable) {
    struct Case {
        const char* label;
        std::string path;
        bool usable;
    };
    const Case cases[] = {
        {"short", "/run/user/1000/quorvel/hook.sock", true},
        {"102 bytes", "/" + std::string(101, 'x'), true},
        {"103 bytes", "/" + std::string(102, 'x'), false},
        {"108 bytes, all of sun_path", "/" + std::string(107, 'x'), false},
        {"a NUL byte", std::string("/tmp/a\0b", 8), false},
        {"a NUL byte at the end", std::string("/tmp/a\0", 7), false},
        {"empty", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUsableSocketPath(c.path), c.usable) << c.label;
        if (!c.usable) continue;
        const sockaddr_un addr = socketAddress(c.path);
        EXPECT_EQ(addr.sun_family, AF_UNIX) << c.label;
        // Reading sun_path as a C string relies on socketAddress leaving a NUL after the copied
        // bytes.
        EXPECT_EQ(std::string(addr.sun_path), c.path) << c.label;  // NUL-terminated
    }
}

TEST(LocalSocket, TheLongestUsablePathCanBeBoundAndReached) {
    test::TempDir dir;
    // Pads the directory and a slash with 's' to exactly kMaxSocketPathBytes, e.g. a 20-byte
    // directory gets kMaxSocketPathBytes − 21 letters.
    const std::string path = dir.path() + "/" + std::string(kMaxSocketPathBytes - dir.path().size() - 1, 's');
    ASSERT_EQ(path.size(), kMaxSocketPathBytes);
    ASSERT_TRUE(isUsableSocketPath(path));
    const sockaddr_un addr = socketAddress(path);
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    // Binding and connecting with the whole structure's size show the address, NUL included, is
    // accepted by the kernel.
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(server, 1), 0);
    EXPECT_TRUE(test::fileExists(path));
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(client);
    ::close(server);
}

namespace {

// A stream socket bound at path; listening with the given backlog unless absent.
int boundSocket(const std::string& path, std::optional<int> backlog) {
    // Returns -1 when creating or binding the socket or starting to listen fails; with no backlog
    // the socket stays bound but not listening, so connections to it are refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = socketAddress(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
    if (backlog && ::listen(fd, *backlog) != 0) return -1;
    return fd;
}

} // namespace

// Only a socket someone listens on answers, even one too busy to accept: what
// decides whether a server may take the path over.
TEST(LocalSocket, OnlyAListeningSocketAnswers) {
    test::TempDir dir;
    struct Case {
        const char* label;
        std::function<void(const std::string& path, std::vector<int>& fds)> make;
        bool answers;
    };
    const Case cases[] = {
        {"nothing there", [](const std::string&, std::vector<int>&) {}, false},
        {"a regular file", [](const std::string& p, std::vector<int>&) { test::writeFile(p, "x"); }, false},
        {"a directory", [](const std::string& p, std::vector<int>&) { ::mkdir(p.c_str(), 0700); }, false},
        {"a socket left by a server that died",
         [](const std::string& p, std::vector<int>&) {
             const int fd = boundSocket(p, std::nullopt);
             ASSERT_GE(fd, 0);
             ::close(fd);
         },
         false},
        {"a socket bound but not listening",
         [](const std::string& p, std::vector<int>& fds) { fds.push_back(boundSocket(p, std::nullopt)); }, false},
        {"a listening socket", [](const std::string& p, std::vector<int>& fds) { fds.push_back(boundSocket(p, 4)); }, true},
        {"a listening socket with a full backlog",
         [](const std::string& p, std::vector<int>& fds) {
             // A backlog of 0 makes the queue fill quickly: non-blocking clients connect until one
             // fails with EAGAIN, within at most 64 tries, and the path still counts as answering.
             fds.push_back(boundSocket(p, 0));
             const sockaddr_un addr = socketAddress(p);
             for (int i = 0; i < 64; ++i) {
                 const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                 const bool queued = ::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
                 fds.push_back(client);
                 if (!queued) {
                     ASSERT_EQ(errno, EAGAIN);
                     return;
                 }
             }
             FAIL() << "the backlog never filled";
         },
         true},
    };
    // A counter gives each case its own path, s0, s1 and so on, so a file left by one case cannot
    // affect the next.
    int n = 0;
    for (const auto& c : cases) {
        const std::string path = dir.path() + "/s" + std::to_string(n++);
        std::vector<int> fds;
        c.make(path, fds);
        EXPECT_EQ(socketAnswers(path), c.answers) << c.label;
        for (int fd : fds) ::close(fd);
    }
    // A path too long to name one of our sockets answers for none, whatever
    // listens at the part of it that fits.
    const std::string fits = dir.path() + "/" + std::string(kMaxSocketPathBytes - dir.path().size() - 1, 'l');
    const int listening = boundSocket(fits, 4);
    ASSERT_GE(listening, 0);
    EXPECT_TRUE(socketAnswers(fits));
    // One more byte puts the path over the limit, so the answer is false although the first
    // kMaxSocketPathBytes bytes name a listening socket.
    EXPECT_FALSE(socketAnswers(fits + "x"));
    ::close(listening);
}
