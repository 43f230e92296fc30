#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Platform/LocalSocket.h"
#include "support/TestSupport.h"

using namespace quorvel;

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
        EXPECT_EQ(std::string(addr.sun_path), c.path) << c.label;  // NUL-terminated
    }
}

TEST(LocalSocket, TheLongestUsablePathCanBeBoundAndReached) {
    test::TempDir dir;
    const std::string path = dir.path() + "/" + std::string(kMaxSocketPathBytes - dir.path().size() - 1, 's');
    ASSERT_EQ(path.size(), kMaxSocketPathBytes);
    ASSERT_TRUE(isUsableSocketPath(path));
    const sockaddr_un addr = socketAddress(path);
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(server, 1), 0);
    EXPECT_TRUE(test::fileExists(path));
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    ::close(client);
    ::close(server);
}
