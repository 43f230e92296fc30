// Quorvel as users start it: a small program without Qt that makes this copy
// the only one for the user and listens on the hook socket within a few
// milliseconds, then replaces itself with the application (QuorvelApp/,
// installed beside it under libexec), handing over the lock and the listening
// sockets. A second start asks the running copy to show its window instead.
// Loading Qt's libraries takes the application tens to hundreds of
// milliseconds; meanwhile a child of this program answers agents' events
// (see FrontHookServer), so the first answer does not wait for Qt.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "Foundation/LogText.h"
#include "Foundation/Paths.h"
#include "Hooks/HookSpool.h"
#include "app/FrontHookServer.h"
#include "app/CommandLine.h"
#include "app/SingleInstance.h"

namespace {

// Where the application lives, relative to this program's folder (or absolute).
constexpr const char* kApplicationPath = QUORVEL_APPLICATION_PATH;

std::string ownPath() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
    return std::string(buf.data(), static_cast<size_t>(n));
}

bool keepAcrossExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

// The child that answers the hook socket while the application loads.
struct Serving {
    int controlFd = -1;   // the application's end
    pid_t pid = -1;
    uint64_t spoolStart = 0;
};

// Starts it: a fork of this program (no Qt), which keeps every event it
// answers in the hook spool until the application takes over. Without a
// spool nothing is started, and the events wait in the socket's queue.
Serving serveWhileTheApplicationLoads(int socketFd, const std::vector<int>& notTheChilds) {
    std::string error;
    std::unique_ptr<quorvel::HookSpool> spool = quorvel::HookSpool::open(quorvel::HookSpool::defaultPath(), error);
    if (!spool) {
        std::fprintf(stderr, "com.quorvel.app.hooks: Cannot keep hook events while Quorvel starts (%s); they wait for the application\n",
                     error.c_str());
        return {};
    }
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) return {};
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(control[0]);
        ::close(control[1]);
        return {};
    }
    if (pid == 0) {
        ::close(control[0]);
        for (int fd : notTheChilds)
            if (fd >= 0) ::close(fd);
        quorvel::FrontHookServer::serve(socketFd, control[1], *spool);
        spool.reset();
        ::_exit(0);
    }
    ::close(control[1]);
    return {control[0], pid, spool->startBytes()};
}

} // namespace

int main(int argc, char** argv) {
    // Started with a standard descriptor closed, the lock or the socket would
    // take its number, and the application would take them for its output.
    for (int fd = 0; fd <= 2; ++fd)
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd) return 1;

    // The same answers as the application, without starting it.
    std::vector<std::string> arguments(argv, argv + argc);
    if (auto response = quorvel::commandLineResponse(arguments)) {
        std::fwrite(response->data(), 1, response->size(), stdout);
        return 0;
    }

    quorvel::prepareHeadlessPlatformIfNeeded();

    std::string refusal;
    bool another = false;
    auto instance = quorvel::acquireSingleInstanceLock(refusal, &another);
    if (!instance) {
        // Started again (from the application list, say): the running copy
        // shows its window, and that is all this start was for.
        const bool shown = another && quorvel::askRunningCopyToShowWindow();
        std::fputs(refusal.c_str(), stderr);
        return shown ? 0 : 1;
    }
    const std::string self = ownPath();
    std::string application = kApplicationPath;
    if (application.empty() || application[0] != '/') {
        const size_t slash = self.rfind('/');
        if (slash == std::string::npos) {
            std::fputs("Quorvel: cannot find where this program is installed.\n", stderr);
            return 1;
        }
        application = self.substr(0, slash + 1) + application;
    }

    // A SIGTERM or SIGINT from here on waits, blocked, for the application,
    // which takes both from its first moment and ends cleanly (its sockets
    // removed, what it answered saved): the signal mask and pending signals
    // survive the exec.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    ::sigprocmask(SIG_BLOCK, &ending, nullptr);

    // The lock made sure the run directory is ours. From here on, a way out
    // removes the socket files again. Requests for the window and the agents'
    // events queue on them while the application loads.
    const int windowFd = quorvel::listenForWindowRequests();
    const int socketFd = quorvel::listenOnHookSocket(quorvel::paths::hookSocketPath());
    auto fail = [&](const char* what, int code) {
        std::fprintf(stderr, "Quorvel: %s: %s\n", what, quorvel::log::errnoText(code).c_str());
        if (socketFd >= 0) ::unlink(quorvel::paths::hookSocketPath().c_str());
        if (windowFd >= 0) ::unlink(quorvel::windowRequestSocketPath().c_str());
        return 1;
    };

    // Agents' events are answered from here on, before Qt is even loaded.
    const Serving serving = socketFd >= 0 ? serveWhileTheApplicationLoads(socketFd, {instance->fd(), windowFd}) : Serving{};

    if (!keepAcrossExec(instance->fd()) || (socketFd >= 0 && !keepAcrossExec(socketFd)) ||
        (windowFd >= 0 && !keepAcrossExec(windowFd)) || (serving.controlFd >= 0 && !keepAcrossExec(serving.controlFd)))
        return fail("cannot hand over to the application", errno);
    std::string handOver =
        std::to_string(instance->fd()) + "," + std::to_string(socketFd) + "," + std::to_string(windowFd);
    if (serving.controlFd >= 0)
        handOver += "," + std::to_string(serving.controlFd) + "," + std::to_string(serving.pid) + "," +
                    std::to_string(serving.spoolStart);
    ::setenv(quorvel::kFrontDescriptorsVariable, handOver.c_str(), 1);
    if (!self.empty())
        ::setenv(quorvel::paths::kFrontProgramVariable, self.c_str(), 1);
    else
        ::unsetenv(quorvel::paths::kFrontProgramVariable);   // never a path inherited from elsewhere
    ::execv(application.c_str(), argv);

    const int code = errno;
    const std::string what = "cannot start the application " + application;
    return fail(what.c_str(), code);
}
