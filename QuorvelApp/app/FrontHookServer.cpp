#include "app/FrontHookServer.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Hooks/HookEvent.h"
#include "Hooks/HookSpool.h"

namespace quorvel {

namespace {

constexpr size_t kMaxMessageBytes = 65536;
constexpr int64_t kReadDeadlineMs = 10'000;   // as the application's receiver
constexpr int kAcceptBatch = 256;
constexpr char kOkReply[] = "{\"ok\":true}\n";

int64_t steadyMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

Date wallClock() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return Date::fromSecondsSince1970(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
}

// A line of the hook log, as the application's log prints it, in one write.
void logLine(const std::string& text) {
    const std::string line = "com.quorvel.app.hooks: " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

class Server {
public:
    Server(int listenFd, HookSpool& spool) : listenFd_(listenFd), spool_(spool), ownUid_(::geteuid()) {}

    // The reply to what was read, once the event is in the spool; false when
    // the spool takes no more.
    bool answer(int fd, std::string_view message) {
        HookEvent event;
        try {
            event = HookEvent::parse(message, wallClock());
        } catch (const HookEventDecodingError& error) {
            logLine("Failed to parse hook event (" + std::to_string(message.size()) + " bytes): " + error.what());
            const std::string reply = hookErrorReply(error.what());
            (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            return true;
        }
        std::string why;
        if (!spool_.append(event, why)) {
            logLine("Cannot keep the hook events answered while Quorvel starts (" + why +
                    "); one was not answered, and the next wait for the application");
            return false;
        }
        (void)::send(fd, kOkReply, sizeof kOkReply - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        return true;
    }

    // Reads and answers a connection: false while it has sent nothing yet.
    bool serve(int fd) {
        const ssize_t n = ::recv(fd, buffer_.data(), kMaxMessageBytes, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // Nothing read (closed without sending, or failed): no reply, no log.
        if (n > 0 && !answer(fd, std::string_view(buffer_.data(), static_cast<size_t>(n)))) accepting_ = false;
        return true;
    }

    void acceptPending() {
        for (int i = 0; i < kAcceptBatch && accepting_; ++i) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                return;   // none left (or out of descriptors: the application takes them)
            }
            // Only this user (or root) may report agent activity.
            ucred peer{};
            socklen_t length = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
                (peer.uid != ownUid_ && peer.uid != 0)) {
                ::close(fd);
                continue;
            }
            if (serve(fd))
                ::close(fd);
            else
                open_.push_back({fd, steadyMs() + kReadDeadlineMs});
        }
    }

    void run(int controlFd, int finishMs) {
        bool takingOver = false;
        std::vector<pollfd> fds;
        for (;;) {
            if ((takingOver || !accepting_) && open_.empty()) return;
            fds.clear();
            fds.push_back({takingOver ? -1 : controlFd, POLLIN, 0});
            fds.push_back({takingOver || !accepting_ ? -1 : listenFd_, POLLIN, 0});
            int64_t next = -1;
            for (const Open& o : open_) {
                fds.push_back({o.fd, POLLIN, 0});
                next = next < 0 ? o.deadline : std::min(next, o.deadline);
            }
            const int timeout = next < 0 ? -1 : static_cast<int>(std::clamp<int64_t>(next - steadyMs(), 0, 60'000));
            const int ready = ::poll(fds.data(), fds.size(), timeout);
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents) {
                // The application takes over (a byte): what is open may still
                // speak, briefly. Or it is gone (the end): then nothing more
                // is answered, so that the next start, which waits for this
                // process before it uses the spool, is not held up; what is
                // open was not answered and its sender may try again. Either
                // way the socket is no longer ours to serve.
                char byte;
                ssize_t got;
                do got = ::read(controlFd, &byte, 1);
                while (got < 0 && errno == EINTR);
                ::close(listenFd_);
                if (got <= 0) {
                    if (!open_.empty())
                        logLine("The application ended; " + std::to_string(open_.size()) +
                                " hook connections still open were closed unanswered");
                    for (const Open& o : open_) ::close(o.fd);
                    return;
                }
                takingOver = true;
                const int64_t by = steadyMs() + finishMs;
                for (Open& o : open_) o.deadline = std::min(o.deadline, by);
                fds[1].revents = 0;
            }
            if (fds[1].revents) acceptPending();
            for (size_t i = 2; i < fds.size(); ++i) {
                if (!fds[i].revents) continue;
                auto it = std::find_if(open_.begin(), open_.end(), [&](const Open& o) { return o.fd == fds[i].fd; });
                if (it != open_.end() && serve(it->fd)) {
                    ::close(it->fd);
                    open_.erase(it);
                }
            }
            const int64_t now = steadyMs();
            for (auto it = open_.begin(); it != open_.end();) {
                if (it->deadline > now) {
                    ++it;
                    continue;
                }
                if (takingOver) logLine("Closed a hook connection that had sent nothing when the application took over");
                ::close(it->fd);
                it = open_.erase(it);
            }
        }
    }

private:
    struct Open {
        int fd;
        int64_t deadline;
    };
    const int listenFd_;
    HookSpool& spool_;
    const uid_t ownUid_;
    bool accepting_ = true;
    std::vector<Open> open_;
    std::string buffer_ = std::string(kMaxMessageBytes, '\0');
};

} // namespace

void FrontHookServer::serve(int listenFd, int controlFd, HookSpool& spool, int finishMs) {
    const int flags = ::fcntl(listenFd, F_GETFL);
    if (flags >= 0) ::fcntl(listenFd, F_SETFL, flags | O_NONBLOCK);
    Server(listenFd, spool).run(controlFd, finishMs);
    spool.sync();
}

} // namespace quorvel
