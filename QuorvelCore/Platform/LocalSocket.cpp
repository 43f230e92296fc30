/*
 * Validates AF_UNIX socket paths, builds their addresses, and probes whether a server listens by
 * attempting a non-blocking connect.
 */
#include "Platform/LocalSocket.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel {

// Guarantees room for the terminating NUL after the longest allowed path.
static_assert(kMaxSocketPathBytes < sizeof(sockaddr_un::sun_path));

bool isUsableSocketPath(std::string_view path) {
    return path.size() <= kMaxSocketPathBytes && path.find('\0') == std::string_view::npos;
}

sockaddr_un socketAddress(std::string_view path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zero-initialised address supplies the NUL; clamping means a longer path is cut short
    // instead of overflowing.
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), kMaxSocketPathBytes));
    return addr;
}

bool socketAnswers(std::string_view path) {
    if (!isUsableSocketPath(path)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const sockaddr_un addr = socketAddress(path);
    // errno is read before close, which could overwrite it.
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
                         errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return answers;
}

} // namespace quorvel
