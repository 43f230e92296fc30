#include "app/SingleInstance.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Foundation/LogText.h"
#include "Foundation/Paths.h"
#include "Hooks/QuorvelSocketClient.h"
#include "Platform/LocalSocket.h"

namespace quorvel {

namespace {

std::string lockPath() { return paths::runDirectory() + "/quorvel.lock"; }

bool setCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// A listening socket at path (whatever was there is replaced), only for us; -1 when it cannot.
int bindAndListen(const std::string& path, int backlog) {
    const sockaddr_un addr = socketAddress(path);
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd, backlog) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    return fd;
}

} // namespace

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<SingleInstanceLock> acquireSingleInstanceLock(std::string& refusal, bool* heldByAnotherCopy) {
    if (heldByAnotherCopy) *heldByAnotherCopy = false;
    const std::string run = paths::runDirectory();
    auto cannot = [&](const std::string& why) {
        refusal = "Quorvel cannot make sure that only one copy runs for this user (" + log::escaped(why) +
                  "); it exits rather than run a second copy.\n";
        return nullptr;
    };
    // The directory must be ours before the lock file is created in it.
    paths::PrivateDirectory dir = paths::preparePrivateDirectory(run);
    if (!dir.ok()) return cannot(dir.message);
    const std::string path = lockPath();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return cannot("cannot open " + path + ": " + log::errnoText(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return cannot(path + " is not a regular file");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) {
            if (heldByAnotherCopy) *heldByAnotherCopy = true;
            refusal = "Quorvel is already running for this user; this second copy exits.\n";
            return nullptr;
        }
        return cannot("cannot lock " + path + ": " + log::errnoText(code));
    }
    return std::make_unique<SingleInstanceLock>(fd);
}

std::string windowRequestSocketPath() { return paths::runDirectory() + "/window.sock"; }

int listenForWindowRequests() {
    const std::string path = windowRequestSocketPath();
    if (!isUsableSocketPath(path)) return -1;
    return bindAndListen(path, 16);
}

bool askRunningCopyToShowWindow(int answerTimeoutMs) {
    using Clock = std::chrono::steady_clock;
    const std::string path = windowRequestSocketPath();
    if (!isUsableSocketPath(path)) return false;
    const sockaddr_un addr = socketAddress(path);
    const Clock::time_point start = Clock::now();
    // The copy holding the lock binds the socket right after taking it.
    const Clock::time_point connectBy = start + std::chrono::seconds(1);
    const Clock::time_point answerBy = start + std::chrono::milliseconds(answerTimeoutMs);
    int fd = -1;
    for (;;) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        const int code = errno;
        ::close(fd);
        // Not there yet, or its queue is full: again in a moment; anything else is final.
        if ((code != ENOENT && code != ECONNREFUSED && code != EAGAIN && code != EINTR) || Clock::now() >= connectBy)
            return false;
        ::poll(nullptr, 0, 50);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Only a copy of ours answers there (the directory is private; this says so for certain).
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer || peer.uid != ::getuid())
        return false;
    const std::string request = kWindowRequest;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string answer;
    char buf[32];
    while (answer.find('\n') == std::string::npos && answer.size() < sizeof buf) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(answerBy - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        answer.append(buf, static_cast<size_t>(n));
    }
    return answer == kWindowShownAnswer;
}

void prepareHeadlessPlatformIfNeeded() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY")) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::fputs("Quorvel: no display found; running headless (offscreen).\n", stderr);
}

int listenOnHookSocket(const std::string& path) {
    if (!isUsableSocketPath(path)) return -1;
    // Never take the socket over from a live server.
    if (socketAnswers(path)) return -1;
    return bindAndListen(path, SOMAXCONN);
}

FrontHandOver takeFrontHandOver() {
    FrontHandOver out;
    const char* value = std::getenv(kFrontDescriptorsVariable);
    if (!value) {
        // Started directly: a front's path inherited from elsewhere is not ours.
        ::unsetenv(paths::kFrontProgramVariable);
        return out;
    }
    const std::string text = value;
    ::unsetenv(kFrontDescriptorsVariable);
    int lockFd = -1, socketFd = -1, windowFd = -1;
    const char* p = text.data();
    const char* end = p + text.size();
    auto r = std::from_chars(p, end, lockFd);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ',') return out;
    r = std::from_chars(r.ptr + 1, end, socketFd);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ',') return out;
    r = std::from_chars(r.ptr + 1, end, windowFd);
    if (r.ec != std::errc() || (r.ptr != end && *r.ptr != ',')) return out;
    int servingFd = -1, servingPid = -1;
    uint64_t spoolStart = 0;
    if (r.ptr != end) {
        r = std::from_chars(r.ptr + 1, end, servingFd);
        if (r.ec != std::errc() || r.ptr == end || *r.ptr != ',') return out;
        r = std::from_chars(r.ptr + 1, end, servingPid);
        if (r.ec != std::errc() || r.ptr == end || *r.ptr != ',') return out;
        r = std::from_chars(r.ptr + 1, end, spoolStart);
        if (r.ec != std::errc() || r.ptr != end) return out;
    }

    // The lock only when it is the lock file of this user's run directory.
    struct stat held {}, named {};
    if (lockFd > 2 && ::fstat(lockFd, &held) == 0 && S_ISREG(held.st_mode) &&
        ::lstat(lockPath().c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
        setCloseOnExec(lockFd))
        out.lock = std::make_unique<SingleInstanceLock>(lockFd);
    // A socket only when it is one; the receiver checks that it listens at its path.
    auto isSocket = [&](int fd) {
        struct stat sock {};
        return fd > 2 && fd != lockFd && ::fstat(fd, &sock) == 0 && S_ISSOCK(sock.st_mode) && setCloseOnExec(fd);
    };
    if (isSocket(socketFd)) out.socketFd = socketFd;
    // Only with the lock: it is what made the socket's path ours.
    if (out.lock && windowFd != socketFd && isSocket(windowFd)) out.windowFd = windowFd;
    // The child serving the hook socket, only with the socket it serves.
    if (out.socketFd >= 0 && servingPid > 0 && servingFd != socketFd && servingFd != windowFd && isSocket(servingFd)) {
        out.servingFd = servingFd;
        out.servingPid = servingPid;
        out.spoolStart = spoolStart;
    }
    // Whatever was named and refused is at least not passed on to children.
    for (int fd : {lockFd, socketFd, windowFd, servingFd})
        if (fd > 2) setCloseOnExec(fd);
    // A control socket not taken is closed: its child then stops serving.
    if (servingFd > 2 && out.servingFd != servingFd && servingFd != lockFd && servingFd != socketFd &&
        servingFd != windowFd)
        ::close(servingFd);
    return out;
}

} // namespace quorvel
