#pragma once
// Paths and addresses of the local (AF_UNIX) sockets: the hook socket, the
// single-instance probe and the helper's socket. Plain C++.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string_view>

namespace quorvel {

// Largest socket path: its bytes plus the terminating NUL must fit in 103,
// what every client of our sockets can reach.
inline constexpr std::size_t kMaxSocketPathBytes = 102;

// Whether path can name one of our sockets: at most kMaxSocketPathBytes bytes
// and no NUL byte (which would cut the path short).
bool isUsableSocketPath(std::string_view path);

// The address of the socket at a usable path, NUL-terminated.
sockaddr_un socketAddress(std::string_view path);

// Whether a server answers on the socket at path: a connect succeeds. The
// probe never blocks, so a server whose backlog is full (EAGAIN) counts as
// answering rather than making the caller wait for it; nothing at the path, a
// socket nobody listens on (left by a server that died), any other file and an
// unusable path do not answer.
bool socketAnswers(std::string_view path);

} // namespace quorvel
