#include "Hooks/HookEventReceiver.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Foundation/Log.h"
#include "Foundation/Numbers.h"
#include "Foundation/Paths.h"
#include "Hooks/QuorvelSocketClient.h"

namespace quorvel {

namespace {

constexpr size_t kMaxMessageBytes = 65536;
constexpr auto kReadDeadline = std::chrono::seconds(1);
constexpr char kOkReply[] = "{\"ok\":true}\n";

std::string errnoText(int code) {
    // Untranslated, whatever locale the application runs in.
    const char* text = ::strerrordesc_np(code);
    return text ? text : "Unknown error " + formatInt(code);
}

std::string posixDescription(int code) { return "The operation couldn\u2019t be completed. " + errnoText(code); }

std::string parentDirectory(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The error reply: the description as the content of a JSON string.
std::string errorReply(const std::string& description) {
    std::string out = "{\"ok\":false,\"error\":\"";
    for (unsigned char c : description) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                static const char* hex = "0123456789abcdef";
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += "\"}\n";
    return out;
}

// Whether a server answers at the path. Non-blocking, so a full backlog
// (EAGAIN) also counts as alive rather than making us wait.
bool socketIsLive(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    bool live = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
    ::close(fd);
    return live;
}

log::RateLimiter& peerRejectionLimiter() {
    static log::RateLimiter limiter;
    return limiter;
}

} // namespace

const std::string& HookEventReceiver::defaultSocketPath() {
    static const std::string path = paths::hookSocketPath();
    return path;
}

HookEventReceiver::HookEventReceiver(std::string socketPath, std::shared_ptr<Clock> clock)
    : socketPath_(std::move(socketPath)), clock_(clock ? std::move(clock) : Clock::system()) {}

HookEventReceiver::~HookEventReceiver() { stop(); }

void HookEventReceiver::setDelegate(std::weak_ptr<HookEventReceiverDelegate> delegate) {
    std::lock_guard lock(delegateMutex_);
    delegate_ = std::move(delegate);
}

bool HookEventReceiver::isRunning() const {
    std::lock_guard lock(runningMutex_);
    return running_;
}

// Creates the socket's directory (each missing level 0700) and makes sure it
// is a real directory of ours that nobody else can write into: otherwise
// another user could swap the socket for their own.
void HookEventReceiver::prepareDirectory() const {
    const std::string dir = parentDirectory(socketPath_);
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = dir.find('/', pos + 1);
        partial = dir.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/") continue;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            ::chmod(partial.c_str(), 0700);
        } else if (errno != EEXIST) {
            int code = errno;
            throw HookEventReceiverError(HookEventReceiverError::Kind::directory, code,
                                         "Could not create the directory " + partial + ": " + errnoText(code));
        }
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        int code = errno;
        throw HookEventReceiverError(HookEventReceiverError::Kind::directory, code,
                                     "Could not create the directory " + dir + ": " + errnoText(code));
    }
    const char* problem = nullptr;
    if (S_ISLNK(st.st_mode))
        problem = "is a symbolic link";
    else if (!S_ISDIR(st.st_mode))
        problem = "is not a directory";
    else if (st.st_uid != ::geteuid())
        problem = "is not owned by this user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        problem = "is writable by group or others";
    if (problem)
        throw HookEventReceiverError(HookEventReceiverError::Kind::insecureDirectory, 0,
                                     "The socket directory " + dir + " " + problem);
}

void HookEventReceiver::start() {
    std::lock_guard lock(runningMutex_);
    if (running_) return;

    prepareDirectory();

    if (socketPath_.size() > kMaxSocketPathBytes || socketPath_.find('\0') != std::string::npos)
        throw HookEventReceiverError(HookEventReceiverError::Kind::payloadTooLarge, 0,
                                     describe(HookEventError::payloadTooLarge));

    // Never take the socket over from a running instance.
    if (socketIsLive(socketPath_))
        throw HookEventReceiverError(HookEventReceiverError::Kind::alreadyRunning, EADDRINUSE, "already running");
    ::unlink(socketPath_.c_str());

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        int code = errno;
        qCCritical(log::hooks(), "Failed to create UNIX domain socket: %d", code);
        throw HookEventReceiverError(HookEventReceiverError::Kind::posix, code, posixDescription(code));
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath_.data(), socketPath_.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        int code = errno;
        ::close(fd);
        qCCritical(log::hooks(), "Failed to bind UNIX domain socket at %s: %d", socketPath_.c_str(), code);
        throw HookEventReceiverError(HookEventReceiverError::Kind::posix, code, posixDescription(code));
    }
    ::chmod(socketPath_.c_str(), 0600);
    if (::listen(fd, 64) != 0) {
        int code = errno;
        ::close(fd);
        ::unlink(socketPath_.c_str());
        qCCritical(log::hooks(), "Failed to listen on socket: %d", code);
        throw HookEventReceiverError(HookEventReceiverError::Kind::posix, code, posixDescription(code));
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int code = errno;
        ::close(fd);
        ::unlink(socketPath_.c_str());
        throw HookEventReceiverError(HookEventReceiverError::Kind::posix, code, posixDescription(code));
    }
    auto listening = std::make_shared<Listening>();
    listening->listenFd = fd;
    listening->wakeFd = wake;
    try {
        thread_ = std::thread([this, listening] { run(listening); });
    } catch (const std::system_error& error) {
        ::close(fd);
        ::close(wake);
        ::unlink(socketPath_.c_str());
        int code = error.code().value();
        throw HookEventReceiverError(HookEventReceiverError::Kind::posix, code, posixDescription(code));
    }
    listening_ = std::move(listening);
    running_ = true;
    qCInfo(log::hooks(), "HookEventReceiver started on %s", socketPath_.c_str());
}

void HookEventReceiver::stop() {
    std::lock_guard lock(runningMutex_);
    if (!running_) return;
    running_ = false;
    const bool fromWithin = thread_.get_id() == std::this_thread::get_id();
    listening_->stoppedFromWithin = fromWithin;
    uint64_t one = 1;
    (void)!::write(listening_->wakeFd, &one, sizeof one);
    if (fromWithin) {
        thread_.detach();
    } else {
        thread_.join();
        ::close(listening_->wakeFd);
    }
    listening_.reset();
    ::unlink(socketPath_.c_str());
    qCInfo(log::hooks(), "HookEventReceiver stopped");
}

void HookEventReceiver::run(std::shared_ptr<Listening> listening) {
    const int listenFd = listening->listenFd;
    const int wakeFd = listening->wakeFd;
    ::pthread_setname_np(::pthread_self(), "hookreceiver");
    std::string buffer(kMaxMessageBytes, '\0');
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (!(fds[0].revents & POLLIN)) {
            if (fds[0].revents & (POLLERR | POLLNVAL)) break;
            continue;
        }
        // Serve every pending connection, one after another.
        for (;;) {
            int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) break;
            handleClient(client, wakeFd, buffer);
        }
    }
    // Wait for stop() so that the wake descriptor is still ours when it writes.
    while (!listening->stoppedFromWithin) {
        pollfd wake{wakeFd, POLLIN, 0};
        if (::poll(&wake, 1, -1) > 0 || errno != EINTR) break;
    }
    ::close(listenFd);
    if (listening->stoppedFromWithin) ::close(wakeFd);
}

void HookEventReceiver::handleClient(int fd, int wakeFd, std::string& buffer) {
    // Only this user (or root) may report agent activity.
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
        (peer.uid != ::geteuid() && peer.uid != 0)) {
        if (peerRejectionLimiter().shouldLog())
            qCWarning(log::hooks(), "Refused a hook connection from user %u", static_cast<unsigned>(peer.uid));
        ::close(fd);
        return;
    }
    timeval tv = QuorvelSocketClient::socketTimeout(1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    // One read of at most 64 KiB, waiting up to 1 s for it.
    const auto deadline = std::chrono::steady_clock::now() + kReadDeadline;
    ssize_t received = -1;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int rc = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0 || fds[1].revents) break;
        received = ::recv(fd, buffer.data(), kMaxMessageBytes, MSG_DONTWAIT);
        if (received < 0 && (errno == EINTR || errno == EAGAIN)) {
            received = -1;
            continue;
        }
        break;
    }
    if (received <= 0) {
        ::close(fd);
        return;
    }

    std::string_view message(buffer.data(), static_cast<size_t>(received));
    HookEvent event;
    try {
        event = HookEvent::parse(message, clock_->now());
    } catch (const HookEventDecodingError& error) {
        qCCritical(log::hooks(), "Failed to parse hook event (%ld bytes): %s", static_cast<long>(received),
                   error.what());
        std::string reply = errorReply(error.what());
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(fd);
        return;
    }
    qCDebug(log::hooks(), "Received event: agent=%s state=%s session=%s", std::string(rawValue(event.agent)).c_str(),
            std::string(rawValue(event.state)).c_str(), event.sessionId.c_str());
    (void)::send(fd, kOkReply, sizeof kOkReply - 1, MSG_NOSIGNAL);
    ::close(fd);

    std::shared_ptr<HookEventReceiverDelegate> delegate;
    {
        std::lock_guard lock(delegateMutex_);
        delegate = delegate_.lock();
    }
    if (delegate) delegate->didReceiveHookEvent(event);
}

} // namespace quorvel
