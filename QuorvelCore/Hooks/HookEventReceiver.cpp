#include "Hooks/HookEventReceiver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <list>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <cstddef>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Foundation/Json.h"
#include "Foundation/Log.h"
#include "Foundation/Numbers.h"
#include "Foundation/Paths.h"
#include "Foundation/ThreadName.h"
#include "Hooks/QuorvelSocketClient.h"
#include "Platform/LocalSocket.h"

namespace quorvel {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxMessageBytes = 65536;
constexpr int kAcceptBatch = 256;
constexpr char kOkReply[] = "{\"ok\":true}\n";

using log::errnoText;

std::string posixDescription(int code) { return "The operation couldn\u2019t be completed. " + errnoText(code); }

// Which socket file is ours: a replaced file has another inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool valid = false;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity socketIdentity(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
    return {st.st_dev, st.st_ino, true};
}

// Creates, binds and listens on a non-blocking socket at the path (the stale
// file, if any, already removed). Throws HookEventReceiverError.
int openListeningSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        int code = errno;
        qCCritical(log::hooks(), "Failed to create UNIX domain socket: %s", errnoText(code).c_str());
        throw HookEventReceiverError(HookEventReceiverError::Kind::posix, code, posixDescription(code));
    }
    sockaddr_un addr = socketAddress(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        int code = errno;
        ::close(fd);
        // Said by the caller, once: a bind that fails is tried again until it works.
        throw HookEventReceiverError(HookEventReceiverError::Kind::posix, code, posixDescription(code));
    }
    ::chmod(path.c_str(), 0600);
    // A burst of agents' relays (hundreds at once) must all find room.
    if (::listen(fd, SOMAXCONN) != 0) {
        int code = errno;
        ::close(fd);
        ::unlink(path.c_str());
        qCCritical(log::hooks(), "Failed to listen on socket: %s", errnoText(code).c_str());
        throw HookEventReceiverError(HookEventReceiverError::Kind::posix, code, posixDescription(code));
    }
    return fd;
}

// Whether fd is a listening Unix stream socket bound at path.
bool listensAt(int fd, const std::string& path) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || !value) return false;
    length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) return false;
    sockaddr_un addr{};
    length = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || addr.sun_family != AF_UNIX) return false;
    const size_t pathLength = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    return std::string(addr.sun_path, ::strnlen(addr.sun_path, pathLength)) == path;
}

log::RateLimiter& peerRejectionLimiter() {
    static log::RateLimiter limiter;
    return limiter;
}

} // namespace

// One listening period. A single thread waits on every open connection, the
// listening socket, the socket file's directory and a wake-up descriptor
// together; each connection has its own read deadline, so a slow or silent
// client delays no other. The thread owns the server through a shared pointer,
// so it never touches the receiver itself.
class HookEventReceiver::Server {
public:
    Server(std::string path, std::shared_ptr<Clock> clock, std::shared_ptr<DelegateSlot> delegate, Tuning tuning,
           int listenFd)
        : path_(std::move(path)),
          directory_(paths::directoryOf(path_)),
          name_(paths::baseName(path_)),
          clock_(std::move(clock)),
          delegate_(std::move(delegate)),
          tuning_(tuning),
          listenFd_(listenFd),
          identity_(socketIdentity(path_)),
          ownUid_(::geteuid()) {}

    ~Server() {
        for (auto& [fd, deadline] : connections_) ::close(fd);
        for (int fd : {listenFd_, wakeFd_, watchFd_, pollFd_})
            if (fd >= 0) ::close(fd);
    }

    // The descriptors of the loop; throws HookEventReceiverError.
    void setUp() {
        pollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (pollFd_ < 0 || wakeFd_ < 0 || !watch(wakeFd_, EPOLLIN) || (listenFd_ >= 0 && !watch(listenFd_, EPOLLIN))) {
            int code = errno;
            throw HookEventReceiverError(HookEventReceiverError::Kind::posix, code, posixDescription(code));
        }
        // Without a directory watch the socket file is checked every few seconds instead.
        watchFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watchFd_ >= 0 && !watch(watchFd_, EPOLLIN)) {
            ::close(watchFd_);
            watchFd_ = -1;
        }
        watchDirectory();
        // No socket yet (its bind failed): tried again like a socket file
        // that went away, when the directory changes and every few seconds.
        if (listenFd_ < 0) {
            listening_.store(false);
            failureLogged_ = true;  // start() said why
            recheckAt_ = elapsed() + tuning_.recheckInterval;
        }
    }

    // Whether a socket of ours listens at the path (false while its bind is retried).
    bool listening() const { return listening_.load(); }

    // From stop(): no re-creation from now on; the socket file goes if it is still ours.
    void requestStop() {
        removeSocketFile();
        uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }

    // The loop has ended by itself (an error), not at a stop request.
    bool ended() const { return ended_.load(); }

    void run() {
        nameThisThread("hookreceiver");
        epoll_event events[64];
        while (!stopping()) {
            scheduledDeadlines_.store(deadlines_.size(), std::memory_order_relaxed);
            int n = ::epoll_wait(pollFd_, events, 64, waitTimeoutMs());
            wakeups_.fetch_add(1, std::memory_order_relaxed);
            if (n < 0) {
                if (errno == EINTR) continue;
                qCCritical(log::hooks(), "Hook receiver stopped waiting: %s", errnoText(errno).c_str());
                // Nobody serves the socket any more: the receiver says it is
                // stopped, and relays find no socket instead of one that never answers.
                ended_.store(true);
                removeSocketFile();
                return;
            }
            for (int i = 0; i < n && !stopping(); ++i) {
                const int fd = events[i].data.fd;
                if (fd == wakeFd_) return;
                if (fd == listenFd_)
                    acceptPending();
                else if (fd == watchFd_)
                    readDirectoryChanges();
                else
                    serve(fd);
            }
            if (stopping()) return;
            const auto now = elapsed();
            expireConnections(now);
            if (paused_ && now >= resumeAt_) resumeAccepting();
            if (recheckAt_ && now >= *recheckAt_) ensureSocketFile();
        }
    }

    uint64_t wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
    size_t scheduledDeadlines() const { return scheduledDeadlines_.load(std::memory_order_relaxed); }

private:
    void removeSocketFile() {
        std::lock_guard lock(fileMutex_);
        stopping_ = true;
        if (identity_.valid && socketIdentity(path_) == identity_) ::unlink(path_.c_str());
    }

    bool stopping() {
        std::lock_guard lock(fileMutex_);
        return stopping_;
    }

    // The time the deadlines, pauses and re-checks run on.
    SteadyClock::time_point elapsed() const { return tuning_.clock->now(); }

    bool watch(int fd, uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        return ::epoll_ctl(pollFd_, EPOLL_CTL_ADD, fd, &ev) == 0;
    }

    int waitTimeoutMs() const {
        std::optional<SteadyClock::time_point> next;
        auto consider = [&](SteadyClock::time_point t) {
            if (!next || t < *next) next = t;
        };
        if (!deadlines_.empty()) consider(deadlines_.front().deadline);
        if (paused_) consider(resumeAt_);
        if (recheckAt_) consider(*recheckAt_);
        if (!next) return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - elapsed()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }

    // serveNow: false while the socket file's lock is held (re-creation):
    // then no delegate may run, and every connection waits for the loop.
    void acceptPending(bool serveNow = true) {
        // A batch at a time: under a steady flood the loop still comes round
        // to deadlines, the directory watch and stop requests. (An old socket
        // being replaced is drained whole: it closes afterwards.)
        for (int batch = 0; !serveNow || batch < kAcceptBatch; ++batch) {
            int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                const int code = errno;
                if (code == EINTR || code == ECONNABORTED || code == EPROTO) continue;
                if (code == EAGAIN || code == EWOULDBLOCK) return;
                // Out of descriptors or memory (or worse): the pending
                // connections stay queued while we pause instead of retrying
                // at full speed.
                pauseAccepting(code);
                return;
            }
            // Only this user (or root) may report agent activity.
            ucred peer{};
            socklen_t peerLength = sizeof peer;
            if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
                (peer.uid != ownUid_ && peer.uid != 0)) {
                if (peerRejectionLimiter().shouldLog())
                    qCWarning(log::hooks(), "Refused a hook connection from user %u", static_cast<unsigned>(peer.uid));
                ::close(client);
                continue;
            }
            // A client has usually sent its message by the time it is
            // accepted: served at once, it never enters the poll set.
            if (serveNow && serveAtOnce(client)) {
                if (stopping()) return;
                continue;
            }
            if (!watch(client, EPOLLIN)) {
                ::close(client);
                continue;
            }
            deadlines_.push_back({elapsed() + tuning_.readDeadline, client});
            connections_[client] = std::prev(deadlines_.end());
        }
    }

    void pauseAccepting(int code) {
        if (acceptFailureLimiter_.shouldLog())
            qCWarning(log::hooks(), "Cannot accept hook connections: %s; pausing briefly", errnoText(code).c_str());
        epoll_event ev{};
        ev.data.fd = listenFd_;
        ::epoll_ctl(pollFd_, EPOLL_CTL_MOD, listenFd_, &ev);
        paused_ = true;
        resumeAt_ = elapsed() + tuning_.acceptPause;
    }

    void resumeAccepting() {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listenFd_;
        ::epoll_ctl(pollFd_, EPOLL_CTL_MOD, listenFd_, &ev);
        paused_ = false;
    }

    // Its deadline goes with it: the loop never wakes for a connection that is gone.
    void closeConnection(int fd) {
        auto it = connections_.find(fd);
        if (it == connections_.end()) return;
        ::epoll_ctl(pollFd_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        deadlines_.erase(it->second);
        connections_.erase(it);
        // A descriptor is free again: a paused accept may try now.
        if (paused_) resumeAccepting();
    }

    void expireConnections(SteadyClock::time_point now) {
        while (!deadlines_.empty() && deadlines_.front().deadline <= now) closeConnection(deadlines_.front().fd);
    }

    // One read of at most 64 KiB, one decode, one reply, then the connection closes.
    void serve(int fd) {
        if (!connections_.contains(fd)) return;
        const ssize_t received = ::recv(fd, buffer_.data(), kMaxMessageBytes, MSG_DONTWAIT);
        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
        std::optional<HookEvent> event = answer(fd, received);
        closeConnection(fd);
        if (event) deliver(*event);
    }

    // A connection just accepted, not yet watched: served now when its
    // message is already there (false: nothing to read yet, still open).
    bool serveAtOnce(int fd) {
        const ssize_t received = ::recv(fd, buffer_.data(), kMaxMessageBytes, MSG_DONTWAIT);
        if (received < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        std::optional<HookEvent> event = answer(fd, received);
        ::close(fd);
        if (event) deliver(*event);
        return true;
    }

    // Decodes what was read and replies; the event when it was one. Nothing
    // read (closed without sending, or failed): no reply, no log.
    std::optional<HookEvent> answer(int fd, ssize_t received) {
        if (received <= 0) return std::nullopt;
        std::string_view message(buffer_.data(), static_cast<size_t>(received));
        HookEvent event;
        try {
            event = HookEvent::parse(message, clock_->now());
        } catch (const HookEventDecodingError& error) {
            qCCritical(log::hooks(), "Failed to parse hook event (%ld bytes): %s", static_cast<long>(received),
                       error.what());
            std::string reply = hookErrorReply(error.what());
            (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            return std::nullopt;
        }
        qCDebug(log::hooks(), "Received event: agent=%s state=%s session=%s",
                std::string(rawValue(event.agent)).c_str(), std::string(rawValue(event.state)).c_str(),
                log::escaped(event.sessionId).c_str());
        (void)::send(fd, kOkReply, sizeof kOkReply - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        return event;
    }

    // After the connection has closed: the sender has had its reply.
    void deliver(const HookEvent& event) {
        std::shared_ptr<HookEventReceiverDelegate> delegate;
        {
            std::lock_guard lock(delegate_->mutex);
            delegate = delegate_->delegate.lock();
        }
        if (delegate) delegate->didReceiveHookEvent(event);
    }

    void watchDirectory() {
        if (watchFd_ < 0 ||
            ::inotify_add_watch(watchFd_, directory_.c_str(),
                                IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                    IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
            recheckAt_ = elapsed() + tuning_.recheckInterval;
        }
    }

    void readDirectoryChanges() {
        alignas(inotify_event) char buf[4096];
        bool concernsSocket = false;
        for (;;) {
            ssize_t n = ::read(watchFd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
                if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) ||
                    (e->len > 0 && name_ == e->name))
                    concernsSocket = true;
                off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        if (concernsSocket) ensureSocketFile();
    }

    // The socket file was removed or replaced (or its directory was): listen
    // on a new one at the same path, unless another server answers there.
    void ensureSocketFile() {
        recheckAt_.reset();
        std::lock_guard lock(fileMutex_);
        if (stopping_) return;
        if (identity_.valid && socketIdentity(path_) == identity_) {
            if (watchFd_ < 0) recheckAt_ = elapsed() + tuning_.recheckInterval;
            return;
        }
        // Said once until the socket is back; tried again every few seconds
        // and whenever the directory changes.
        auto retryLater = [this](const std::string& why) {
            if (!failureLogged_)
                qCWarning(log::hooks(), "Cannot re-create the hook socket %s: %s; trying again", log::escaped(path_).c_str(),
                          log::escaped(why).c_str());
            failureLogged_ = true;
            listening_.store(false);
            recheckAt_ = elapsed() + tuning_.recheckInterval;
        };
        paths::PrivateDirectory dir = paths::preparePrivateDirectory(directory_);
        if (!dir.ok()) return retryLater(dir.message);
        if (socketAnswers(path_)) return retryLater("another server answers there");
        ::unlink(path_.c_str());
        int fd = -1;
        try {
            fd = openListeningSocket(path_);
        } catch (const HookEventReceiverError& error) {
            return retryLater(error.what());
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (::epoll_ctl(pollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            const int code = errno;
            ::close(fd);
            ::unlink(path_.c_str());
            return retryLater(errnoText(code));
        }
        // Whoever had already queued on the old socket is still served.
        if (listenFd_ >= 0) {
            acceptPending(false);
            ::epoll_ctl(pollFd_, EPOLL_CTL_DEL, listenFd_, nullptr);
            ::close(listenFd_);
        }
        listenFd_ = fd;
        paused_ = false;
        identity_ = socketIdentity(path_);
        failureLogged_ = false;
        listening_.store(true);
        watchDirectory();
        qCInfo(log::hooks(), "HookEventReceiver re-created %s", log::escaped(path_).c_str());
    }

    struct Pending {
        SteadyClock::time_point deadline;
        int fd;
    };

    const std::string path_;
    const std::string directory_;
    const std::string name_;
    const std::shared_ptr<Clock> clock_;
    const std::shared_ptr<DelegateSlot> delegate_;
    const Tuning tuning_;

    int listenFd_ = -1;
    int wakeFd_ = -1;
    int watchFd_ = -1;
    int pollFd_ = -1;

    // Open connections (descriptor -> its deadline) and their deadlines, oldest
    // first: every connection gets the same read time, so the queue stays in
    // deadline order. A connection and its deadline are removed together.
    std::unordered_map<int, std::list<Pending>::iterator> connections_;
    std::list<Pending> deadlines_;
    std::string buffer_ = std::string(kMaxMessageBytes, '\0');

    bool paused_ = false;
    SteadyClock::time_point resumeAt_{};
    std::optional<SteadyClock::time_point> recheckAt_;
    log::RateLimiter acceptFailureLimiter_;
    bool failureLogged_ = false;  // this episode without a socket has been logged

    std::atomic<uint64_t> wakeups_{0};
    std::atomic<size_t> scheduledDeadlines_{0};
    std::atomic<bool> ended_{false};
    std::atomic<bool> listening_{true};

    std::mutex fileMutex_;   // stopping_ and the socket file: stop() and re-creation never interleave
    bool stopping_ = false;
    FileIdentity identity_;
    // Our own user, asked once: every connection is checked against it.
    const uid_t ownUid_;
};

namespace {

class NoHookSocket final : public HookSocketService {
public:
    const std::string& socketPath() const override { return HookEventReceiver::defaultSocketPath(); }
    void setDelegate(std::weak_ptr<HookEventReceiverDelegate>) override {}
    void start() override {}
    void adoptListeningSocket(int fd) override { ::close(fd); }
    void stop() override {}
    bool isRunning() const override { return false; }
};

} // namespace

std::shared_ptr<HookSocketService> HookSocketService::none() { return std::make_shared<NoHookSocket>(); }

const std::string& HookEventReceiver::defaultSocketPath() {
    static const std::string path = paths::hookSocketPath();
    return path;
}

HookEventReceiver::HookEventReceiver(std::string socketPath, std::shared_ptr<Clock> clock)
    : socketPath_(std::move(socketPath)), clock_(clock ? std::move(clock) : Clock::system()) {}

HookEventReceiver::~HookEventReceiver() {
    stop();
    std::lock_guard lock(runningMutex_);
    if (adoptedFd_ >= 0) ::close(adoptedFd_);
}

void HookEventReceiver::adoptListeningSocket(int fd) {
    if (fd < 0) return;
    std::lock_guard lock(runningMutex_);
    if (adoptedFd_ >= 0) ::close(adoptedFd_);
    adoptedFd_ = fd;
}

void HookEventReceiver::setDelegate(std::weak_ptr<HookEventReceiverDelegate> delegate) {
    std::lock_guard lock(delegateSlot_->mutex);
    delegateSlot_->delegate = std::move(delegate);
}

void HookEventReceiver::setTuning(Tuning tuning) {
    std::lock_guard lock(runningMutex_);
    tuning_ = tuning;
}

uint64_t HookEventReceiver::wakeups() const {
    std::lock_guard lock(runningMutex_);
    return server_ ? server_->wakeups() : 0;
}

size_t HookEventReceiver::scheduledDeadlines() const {
    std::lock_guard lock(runningMutex_);
    return server_ ? server_->scheduledDeadlines() : 0;
}

bool HookEventReceiver::isRunning() const {
    std::lock_guard lock(runningMutex_);
    return running_ && !server_->ended() && server_->listening();
}

void HookEventReceiver::start() {
    // A loop that ended by itself is cleared away first, so that start()
    // listens again.
    bool ended = false;
    {
        std::lock_guard lock(runningMutex_);
        ended = running_ && server_->ended();
    }
    if (ended) stop();
    std::lock_guard lock(runningMutex_);
    if (running_) return;

    // A socket handed over is used by this start or closed, never left
    // listening with nobody to accept (relays would wait out their timeout).
    int adopted = std::exchange(adoptedFd_, -1);
    struct CloseUnlessTaken {
        int& fd;
        ~CloseUnlessTaken() {
            if (fd >= 0) ::close(fd);
        }
    } closeAdopted{adopted};

    // The directory is checked before anything is created in it.
    paths::PrivateDirectory dir = paths::preparePrivateDirectory(paths::directoryOf(socketPath_));
    if (!dir.ok()) {
        if (dir.status == paths::PrivateDirectory::Status::insecure)
            throw HookEventReceiverError(HookEventReceiverError::Kind::insecureDirectory, 0, dir.message);
        throw HookEventReceiverError(HookEventReceiverError::Kind::directory, dir.code, dir.message);
    }

    if (!isUsableSocketPath(socketPath_))
        throw HookEventReceiverError(HookEventReceiverError::Kind::payloadTooLarge, 0,
                                     describe(HookEventError::payloadTooLarge));

    // A socket bound for us at our path (by the front program) is taken as it
    // stands, with whatever has queued on it.
    int fd = -1;
    if (adopted >= 0) {
        const int flags = ::fcntl(adopted, F_GETFL);
        if (listensAt(adopted, socketPath_) && socketIdentity(socketPath_).valid && flags >= 0 &&
            ::fcntl(adopted, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(adopted, F_SETFD, FD_CLOEXEC) == 0) {
            fd = std::exchange(adopted, -1);
        } else {
            qCWarning(log::hooks(), "The hook socket handed over does not listen at %s; binding a new one",
                      log::escaped(socketPath_).c_str());
        }
    }
    if (fd < 0) {
        // Never take the socket over from a running instance.
        if (socketAnswers(socketPath_))
            throw HookEventReceiverError(HookEventReceiverError::Kind::alreadyRunning, EADDRINUSE, "already running");
        ::unlink(socketPath_.c_str());
        try {
            fd = openListeningSocket(socketPath_);
        } catch (const HookEventReceiverError& error) {
            // Something in the way (a directory at the path, say): the
            // receiver's loop binds as soon as it can, as it re-creates a
            // socket file that went away; stopped until then.
            qCCritical(log::hooks(), "Failed to bind UNIX domain socket at %s: %s; trying again until it works",
                       log::escaped(socketPath_).c_str(), errnoText(error.code()).c_str());
            fd = -1;
        }
    }
    auto server = std::make_shared<Server>(socketPath_, clock_, delegateSlot_, tuning_, fd);
    try {
        server->setUp();
        thread_ = std::thread([server] { server->run(); });
    } catch (const std::system_error& error) {
        if (fd >= 0) ::unlink(socketPath_.c_str());
        int code = error.code().value();
        throw HookEventReceiverError(HookEventReceiverError::Kind::posix, code, posixDescription(code));
    } catch (const HookEventReceiverError&) {
        if (fd >= 0) ::unlink(socketPath_.c_str());
        throw;
    }
    const bool bound = fd >= 0;
    server_ = std::move(server);
    running_ = true;
    if (bound) qCInfo(log::hooks(), "HookEventReceiver started on %s", log::escaped(socketPath_).c_str());
}

void HookEventReceiver::stop() {
    std::thread thread;
    {
        std::lock_guard lock(runningMutex_);
        if (!running_) return;
        running_ = false;
        server_->requestStop();
        server_.reset();
        thread = std::move(thread_);
        qCInfo(log::hooks(), "HookEventReceiver stopped");
    }
    // Joined without the lock: a delegate running on the thread may still ask
    // isRunning() or start() before it returns.
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else if (thread.joinable())
        thread.join();
}

} // namespace quorvel
