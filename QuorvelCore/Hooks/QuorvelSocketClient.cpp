/*
 * Delivers one hook message over a Unix stream socket, opening one connection per message, with
 * every step bounded by socket time-outs. The event overload encodes the event first and then uses
 * the raw overload.
 */
#include "Hooks/QuorvelSocketClient.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quorvel {

timeval QuorvelSocketClient::socketTimeout(int timeoutMs) {
    if (timeoutMs < 1) timeoutMs = 1;
    timeval tv{};
    // For example, 2500 ms gives 2 s and 500000 µs, and the 1 ms floor gives 0 s and 1000 µs.
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs - static_cast<int>(tv.tv_sec) * 1000) * 1000;
    return tv;
}

bool QuorvelSocketClient::send(std::string_view data, int timeoutMs) const {
    if (!isUsableSocketPath(socketPath_)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval tv = socketTimeout(timeoutMs);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    const sockaddr_un addr = socketAddress(socketPath_);
    // The send time-out also bounds a connect that waits for a full backlog.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and a short write
    // counts as failure.
    ssize_t written = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (written < 0 || static_cast<size_t>(written) != data.size()) {
        ::close(fd);
        return false;
    }
    // This read only holds the connection open until the receiver answers or the time-out passes;
    // the result is true even when no reply arrives.
    char reply[64] = {};
    (void)::recv(fd, reply, sizeof reply, 0);
    ::close(fd);
    return true;
}

bool QuorvelSocketClient::send(const HookEvent& event, int timeoutMs) const {
    std::string data;
    try {
        data = event.toJsonData();
    } catch (const HookEventEncodingError&) {
        return false;
    }
    return send(data, timeoutMs);
}

} // namespace quorvel
