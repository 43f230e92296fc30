#include "Platform/ProcessListing.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quorvel {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int waitForChild(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
    }
}

// Waits for the child until the deadline; a child that outlives it is killed.
// Returns the wait status, or -1 when the child had to be killed or was lost.
int reapBefore(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            waitForChild(pid);
            return -1;
        }
        ::usleep(2000);
    }
}

} // namespace

std::shared_ptr<ProcessListing> ProcessListing::system() {
    static const std::shared_ptr<ProcessListing> listing = std::make_shared<PsProcessListing>();
    return listing;
}

PsProcessListing::PsProcessListing(std::string program, std::chrono::milliseconds timeout)
    : program_(std::move(program)), timeout_(timeout) {}

std::optional<std::string> PsProcessListing::processListText() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    int readFd = fds[0];
    int writeFd = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeFd, STDOUT_FILENO);

    // The child starts with default signal handling and an empty mask, whatever this process has set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string arg0 = program_;
    std::string arg1 = "-axwwo";
    std::string arg2 = "pid,command";
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program_.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    closeFd(writeFd);
    if (rc != 0) {
        closeFd(readFd);
        return std::nullopt;
    }

    std::string output;
    bool failed = false;
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failed = true;
            break;
        }
        pollfd pfd{readFd, POLLIN, 0};
        int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (pr < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (pr == 0) continue; // the deadline check above ends the loop
        ssize_t n = ::read(readFd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            failed = true;
            break;
        }
        if (n == 0) break; // end of output
        if (output.size() + static_cast<size_t>(n) > kMaxOutputBytes) {
            failed = true;
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
    }
    closeFd(readFd);
    // A listing that hung or overran is killed; the child is reaped either way.
    int status = -1;
    if (failed) {
        ::kill(pid, SIGKILL);
        waitForChild(pid);
    } else {
        status = reapBefore(pid, deadline);
    }
    if (failed || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

} // namespace quorvel
