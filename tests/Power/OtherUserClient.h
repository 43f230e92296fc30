#pragma once
// Helper requests sent by a process of another user: a child that drops to
// `uid` (needs root) and sends each request on its own connection.
#include <cstring>
#include <grp.h>
#include <string>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quorvel::test {

struct OtherUserRequest {
    std::string bytes;
    // >= 0: the client gives up (closes without reading) once this descriptor
    // is readable (the test writes to the other end of a pipe), or after 10 s.
    int giveUpWhenReadable = -1;
};

// The raw replies, one per request ("" for none); empty when the child failed.
inline std::vector<std::string> exchangeAsUser(uint32_t uid, const std::string& socketPath,
                                               const std::vector<OtherUserRequest>& requests) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    const pid_t child = ::fork();
    if (child < 0) return {};
    if (child == 0) {
        // Only async-signal-safe calls from here on: the parent has threads.
        ::close(pipeFds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        for (const auto& r : requests) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            // A helper that never answers fails the exchange instead of hanging the test.
            timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            char buf[8192];
            ssize_t n = 0;
            if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                ::send(fd, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL) > 0) {
                if (r.giveUpWhenReadable >= 0) {
                    pollfd told{r.giveUpWhenReadable, POLLIN, 0};
                    ::poll(&told, 1, 10'000);
                } else {
                    n = ::recv(fd, buf, sizeof buf, 0);
                }
            }
            if (n > 0 && ::write(pipeFds[1], buf, static_cast<size_t>(n)) < 0) ::_exit(3);
            if (::write(pipeFds[1], "\n", 1) < 0) ::_exit(3);
            if (fd >= 0) ::close(fd);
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::vector<std::string> replies;
    for (size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        replies.push_back(out.substr(start, nl - start));
    return replies;
}

// What connect() on socketPath gives a process of another user: 0 when it
// connects, else its errno (-1 when the child failed).
inline int connectErrorAsUser(uint32_t uid, const std::string& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Only async-signal-safe calls from here on: the parent has threads.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(255);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) ::_exit(254);
        ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno & 0xff);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) >= 254) return -1;
    return WEXITSTATUS(status);
}

// A flood of silent connections from another user: a child that drops to
// `uid` (needs root) and keeps `count` connections open without a word,
// opening a new one as soon as one is closed, until it is killed. Returns its
// pid (-1 on failure) once every connection has been tried once.
inline pid_t floodSilentlyAsUser(uint32_t uid, const std::string& socketPath, size_t count) {
    int readyPipe[2];
    if (::pipe(readyPipe) != 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    std::vector<pollfd> fds(count, pollfd{-1, POLLIN, 0});
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Only async-signal-safe calls from here on: the parent has threads.
        ::close(readyPipe[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
        // Room for every connection (only root may raise the hard limit: before dropping).
        const rlim_t wanted = static_cast<rlim_t>(count) + 64;
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
            files.rlim_cur = wanted;
            if (files.rlim_max < wanted) files.rlim_max = wanted;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
        for (bool first = true;; first = false) {
            for (auto& p : fds) {
                if (p.fd >= 0) continue;
                p.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (p.fd >= 0 && ::connect(p.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                    ::close(p.fd);
                    p.fd = -1;
                }
            }
            if (first) {
                (void)!::write(readyPipe[1], "r", 1);
                ::close(readyPipe[1]);
            }
            if (::poll(fds.data(), fds.size(), 5) > 0)
                for (auto& p : fds)
                    if (p.fd >= 0 && p.revents) {
                        ::close(p.fd);
                        p.fd = -1;
                    }
        }
    }
    ::close(readyPipe[1]);
    char c;
    const bool ready = ::read(readyPipe[0], &c, 1) == 1;
    ::close(readyPipe[0]);
    if (!ready) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

} // namespace quorvel::test
