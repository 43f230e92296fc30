/*
 * Serves the listening window-request socket from the Qt event loop. A read notifier on the
 * listening descriptor drives acceptPending, which keeps connections from the same user or root
 * while fewer than eight are open and hands each to serve. Every kept connection gets its own read
 * notifier and one-second timer, sharing one heap record, and whichever fires first runs the
 * shared finish step. open_ counts connections between serve and finish, and shown_ counts
 * answered requests.
 */
#include "app/WindowRequestServer.h"

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "app/SingleInstance.h"

namespace quorvel {

namespace {
// A request is one short line sent right after connecting; a peer that says
// nothing is dropped after this long, and only this many wait at once.
constexpr int kRequestDeadlineMs = 1000;
// Caps open_: a connection arriving beyond it is closed unread, so its asker gets no answer.
constexpr int kMaxOpenRequests = 8;
} // namespace

WindowRequestServer::WindowRequestServer(int listeningFd, std::string path, std::function<void()> showWindow,
                                         QObject* parent)
    : QObject(parent), fd_(listeningFd), path_(std::move(path)), showWindow_(std::move(showWindow)) {
    // With a negative descriptor the server stays inert: it has no notifier, and the destructor
    // neither closes nor unlinks.
    if (fd_ < 0) return;
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &WindowRequestServer::acceptPending);
}

WindowRequestServer::~WindowRequestServer() {
    if (fd_ < 0) return;
    delete notifier_;
    ::close(fd_);
    // Ours for as long as we hold the lock, which goes with this process.
    if (!path_.empty()) ::unlink(path_.c_str());
}

void WindowRequestServer::acceptPending() {
    for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno == EINTR) continue;
            return;  // nothing more queued (or a passing failure: the next request comes anew)
        }
        // Apart from the owner's uid, uid 0 is let through; a short credential answer counts as a
        // stranger.
        ucred peer {};
        socklen_t length = sizeof peer;
        const bool sameUser = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                              length == sizeof peer && (peer.uid == ::getuid() || peer.uid == 0);
        if (!sameUser || open_ >= kMaxOpenRequests) {
            ::close(client);
            continue;
        }
        serve(client);
    }
}

void WindowRequestServer::serve(int fd) {
    ++open_;
    struct Request {
        int fd;
        std::string line;
        QSocketNotifier* notifier = nullptr;
        QTimer* deadline = nullptr;
    };
    auto request = std::make_shared<Request>();
    request->fd = fd;
    request->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    request->deadline = new QTimer(this);
    request->deadline->setSingleShot(true);
    // The first of timer and notifier to get here wins, and setting fd to -1 makes the other
    // return at once, so open_ drops once per connection. deleteLater is needed because finish
    // runs inside those objects' own signals.
    auto finish = [this, request](bool show) {
        if (request->fd < 0) return;
        request->notifier->setEnabled(false);
        request->notifier->deleteLater();
        request->deadline->stop();
        request->deadline->deleteLater();
        if (show) {
            if (showWindow_) showWindow_();
            ++shown_;
            // Sent only after showWindow_ has returned, so "shown" means the window was shown.
            // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE.
            const std::string answer = kWindowShownAnswer;
            [[maybe_unused]] const ssize_t n = ::send(request->fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        ::close(request->fd);
        request->fd = -1;
        --open_;
    };
    connect(request->deadline, &QTimer::timeout, this, [finish] { finish(false); });
    connect(request->notifier, &QSocketNotifier::activated, this, [request, finish] {
        char buf[32];
        for (;;) {
            const ssize_t n = ::recv(request->fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the rest comes later
            if (n <= 0) return finish(false);
            request->line.append(buf, static_cast<size_t>(n));
            // Only the exact line counts: "show\n" (5 bytes) shows the window. "show\nx", or 33
            // bytes without a newline, ends the request unanswered.
            if (request->line.find('\n') != std::string::npos || request->line.size() > sizeof buf)
                return finish(request->line == kWindowRequest);
        }
    });
    request->deadline->start(kRequestDeadlineMs);
}

} // namespace quorvel
