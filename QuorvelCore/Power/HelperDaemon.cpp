#include "Power/HelperDaemon.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "Foundation/Paths.h"
#include "Foundation/Uuid.h"
#include "Platform/LocalSocket.h"

namespace quorvel {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kRequestBufferSize = 8192;
constexpr int kListenBacklog = 32;
constexpr double kDefaultTtlSeconds = 60.0;
// After running out of descriptors, wait this long before accepting again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

struct Connection {
    int fd;
    uint32_t uid;
    SteadyClock::time_point deadline;
    // Read and waiting for logind's word on the peer's sessions.
    std::optional<HelperRequest> parkedRequest;
};

// A parked request is dropped, unanswered, when no answer came by then; its
// client waits 1 s for the reply and has given up.
constexpr auto kSessionCheckDeadline = std::chrono::seconds(1);

// Whether the peer has hung up: it stopped waiting for its reply.
bool peerHungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

QString commandText(HelperCommand command) {
    const auto raw = rawValue(command);
    return QString::fromUtf8(raw.data(), int(raw.size()));
}

int millisecondsUntil(SteadyClock::time_point when, SteadyClock::time_point now) {
    if (when <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

} // namespace

std::string HelperDaemon::fallbackSocketPath() { return paths::helperUserSocketPath(); }

HelperDaemon::HelperDaemon() : HelperDaemon(Options{}) {}

HelperDaemon::HelperDaemon(Options options)
    : ownUid_(static_cast<uint32_t>(::geteuid())), handleSignals_(options.handleTerminationSignals) {
    if (options.socketPath)
        socketPath_ = *options.socketPath;
    else
        socketPath_ = ::geteuid() == 0 ? std::string(paths::kHelperRootSocketPath) : fallbackSocketPath();
    auto controller = options.powerController ? std::move(options.powerController) : makeSystemPowerController();
    auto clock = options.clock ? std::move(options.clock) : Clock::system();
    leaseStore_ = std::make_unique<DeepHoldLeaseStore>(
        std::move(controller), directoryOf(socketPath_) + "/" + DeepHoldLeaseStore::kStateFileName, std::move(clock));
    sessions_ = std::make_unique<ActiveSessionChecker>(options.sessions ? std::move(options.sessions)
                                                                         : std::make_unique<LogindLocalSessions>());
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HelperDaemon::~HelperDaemon() {
    if (serverFd_ >= 0) ::close(serverFd_);
    if (signalFd_ >= 0) ::close(signalFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
}

void HelperDaemon::stop() {
    uint64_t one = 1;
    if (stopFd_ >= 0 && ::write(stopFd_, &one, sizeof one) < 0) {
        // The counter cannot overflow from a few calls; nothing to do.
    }
}

bool HelperDaemon::mayHoldLeases(const Peer& peer) const {
    return peer.uid == 0 || peer.uid == ownUid_ || peer.hasActiveLocalSession.value_or(false);
}

bool HelperDaemon::needsSessionCheck(const HelperRequest& request, uint32_t uid) const {
    if (uid == 0 || uid == ownUid_) return false;
    return request.command == HelperCommand::acquire || request.command == HelperCommand::renew;
}

bool HelperDaemon::isPermitted(const HelperRequest& request, const Peer& peer) const {
    if (peer.uid == 0) return true;
    const DeepHoldStateRecord state = leaseStore_->state();
    const bool ownsLease = !state.isHolding || (state.ownerUid && *state.ownerUid == peer.uid);
    switch (request.command) {
    case HelperCommand::status:
        return true;
    case HelperCommand::acquire:
    case HelperCommand::renew:
        return ownsLease && mayHoldLeases(peer);
    case HelperCommand::release:
        return request.leaseId.has_value() && ownsLease;
    case HelperCommand::uninstall:
        return false;
    }
    return false;
}

HelperResponse HelperDaemon::invalidRequest(const std::string& error) {
    return HelperResponse{false, std::nullopt, std::string(kInvalidHelperCommandPrefix) + error};
}

HelperResponse HelperDaemon::handleRequest(std::string_view bytes, const Peer& peer, bool& uninstall, bool stale) {
    uninstall = false;
    auto decoded = decodeHelperRequest(bytes);
    if (!decoded) return invalidRequest(decoded.error);
    return handleRequest(*decoded.value, peer, uninstall, stale);
}

HelperResponse HelperDaemon::handleRequest(const HelperRequest& request, const Peer& peer, bool& uninstall, bool stale) {
    uninstall = false;

    // A stale acquire or renew would take or extend a hold the client may have
    // given up since; a stale release is still the client's latest wish.
    if (stale && (request.command == HelperCommand::acquire || request.command == HelperCommand::renew)) {
        if (staleLog_.shouldLog())
            qCWarning(log::helperDaemon()).noquote()
                << QStringLiteral("Dropped a stale \"%1\" request: its client stopped waiting").arg(commandText(request.command));
        return HelperResponse{false, leaseStore_->status(), std::string(kStaleRequestError)};
    }

    if (!isPermitted(request, peer)) {
        const bool sessionless = (request.command == HelperCommand::acquire || request.command == HelperCommand::renew) &&
                                 !mayHoldLeases(peer);
        if (refusalLog_.shouldLog()) {
            QString why = QStringLiteral("the lease belongs to another user");
            if (sessionless && peer.hasActiveLocalSession) why = QStringLiteral("the user has no active local session");
            // logind could not be asked: nothing says the user has no session.
            else if (sessionless) why = QStringLiteral("could not confirm an active local session");
            qCCritical(log::helperDaemon()).noquote()
                << QStringLiteral("Refused \"%1\" from uid %2: %3").arg(commandText(request.command)).arg(peer.uid).arg(why);
        }
        // The client is told why, so that the user can do something about it.
        std::string error = kPermissionDeniedError;
        if (sessionless && peer.hasActiveLocalSession) error += std::string(": ") + kHelperNoLocalSessionReason;
        else if (sessionless) error += ": could not confirm an active local session";
        return HelperResponse{false, leaseStore_->status(), error};
    }

    bool ok = true;
    std::optional<std::string> error;
    switch (request.command) {
    case HelperCommand::status:
        break;
    case HelperCommand::acquire:
        ok = leaseStore_->acquire(request.leaseId.value_or(makeUuid()), request.ttlSeconds.value_or(kDefaultTtlSeconds),
                                  peer.uid);
        // The store refuses an acquire only when sleep stayed on; say so, so
        // the application can tell the user why the lid is not held.
        if (!ok) error = kSleepNotDisabledError;
        break;
    case HelperCommand::renew:
        ok = leaseStore_->renew(request.leaseId.value_or(""), request.ttlSeconds.value_or(kDefaultTtlSeconds), peer.uid);
        break;
    case HelperCommand::release:
        ok = leaseStore_->release(request.leaseId, peer.uid);
        break;
    case HelperCommand::uninstall:
        leaseStore_->release(std::nullopt, peer.uid);
        uninstall = true;
        break;
    }
    return HelperResponse{ok, leaseStore_->status(), std::move(error)};
}

void HelperDaemon::checkOwnerSession() {
    const DeepHoldStateRecord state = leaseStore_->state();
    if (!state.isHolding || !state.ownerUid || *state.ownerUid == 0 || *state.ownerUid == ownUid_) return;
    sessions_->ask(*state.ownerUid);
}

void HelperDaemon::ownerSessionAnswered(uint32_t uid, std::optional<bool> hasActiveLocalSession) {
    // Only logind's definite "no" ends a lease; a logind that cannot be asked
    // leaves it to its expiry (renewals are refused meanwhile).
    if (hasActiveLocalSession.value_or(true)) return;
    const DeepHoldStateRecord state = leaseStore_->state();
    if (!state.isHolding || state.ownerUid != uid) return;
    qCCritical(log::helperDaemon()).noquote()
        << QStringLiteral("Releasing lease %1: its owner, uid %2, has no active local session any more")
               .arg(log::q(log::escaped(state.activeLeaseId.value_or(""))))
               .arg(uid);
    leaseStore_->release(std::nullopt);
}

int HelperDaemon::openListeningSocket() {
    std::error_code ec;
    const std::string dir = directoryOf(socketPath_);
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (!ec) ::chmod(dir.c_str(), 0755);
    }
    ::unlink(socketPath_.c_str());

    // Every failure's errno is read at once: logging may change it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        const int err = errno;
        qCCritical(log::helperDaemon()).noquote() << QStringLiteral("Helper failed to create socket: %1").arg(err);
        return -1;
    }
    int rc = -1;
    if (!isUsableSocketPath(socketPath_)) {
        errno = ENAMETOOLONG;
    } else {
        const sockaddr_un addr = socketAddress(socketPath_);
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0) {
        const int err = errno;
        qCCritical(log::helperDaemon()).noquote()
            << QStringLiteral("Helper failed to bind socket at %1: %2").arg(log::q(log::escaped(socketPath_))).arg(err);
        ::close(fd);
        return -1;
    }
    // Any local user may ask; what each may do is checked per request.
    ::chmod(socketPath_.c_str(), 0666);
    if (::listen(fd, kListenBacklog) != 0) {
        const int err = errno;
        qCCritical(log::helperDaemon()).noquote() << QStringLiteral("Helper failed to listen on socket: %1").arg(err);
        ::close(fd);
        ::unlink(socketPath_.c_str());
        return -1;
    }
    return fd;
}

void HelperDaemon::shutDown() {
    if (serverFd_ >= 0) {
        ::close(serverFd_);
        serverFd_ = -1;
    }
    ::unlink(socketPath_.c_str());
}

int HelperDaemon::run() {
    if (handleSignals_) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    serverFd_ = openListeningSocket();
    if (serverFd_ < 0) return 1;
    isRunning_ = true;
    qCInfo(log::helperDaemon()).noquote() << QStringLiteral("Quorvel Helper Daemon active on %1").arg(log::q(log::escaped(socketPath_)));

    std::vector<Connection> connections;
    std::vector<pollfd> fds;
    auto nextWatchdog = SteadyClock::now() + kWatchdogInterval;
    std::optional<SteadyClock::time_point> exitAt;
    SteadyClock::time_point acceptPausedUntil{};
    std::string buffer(kRequestBufferSize, '\0');

    auto closeConnection = [&](size_t i) {
        ::close(connections[i].fd);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
    };

    auto reply = [](const Connection& c, const HelperResponse& response) {
        const std::string bytes = encodeHelperResponse(response);
        ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    // Serves one request read from c and closes c.
    auto serve = [&](const Connection& c, const HelperRequest& request, const Peer& peer, bool stale) {
        bool uninstall = false;
        reply(c, handleRequest(request, peer, uninstall, stale));
        if (uninstall && !exitAt) exitAt = SteadyClock::now() + kUninstallExitDelay;
    };

    while (isRunning_) {
        auto now = SteadyClock::now();
        if (exitAt && now >= *exitAt) break;

        // Work out what to wait for and until when.
        auto wakeAt = nextWatchdog;
        if (exitAt) wakeAt = std::min(wakeAt, *exitAt);
        if (auto pending = leaseStore_->secondsUntilPendingWork())
            wakeAt = std::min(wakeAt, now + std::chrono::duration_cast<SteadyClock::duration>(
                                                std::chrono::duration<double>(std::min(*pending, 60.0))));
        for (const auto& c : connections) wakeAt = std::min(wakeAt, c.deadline);
        const bool accepting = connections.size() < kMaxConnections && now >= acceptPausedUntil;
        if (!accepting && connections.size() < kMaxConnections) wakeAt = std::min(wakeAt, acceptPausedUntil);

        fds.clear();
        fds.push_back({accepting ? serverFd_ : -1, POLLIN, 0});
        fds.push_back({stopFd_, POLLIN, 0});
        fds.push_back({signalFd_, POLLIN, 0});
        fds.push_back({sessions_->notifyFd(), POLLIN, 0});
        // A parked connection has been read; nothing more to wait for on it.
        for (const auto& c : connections) fds.push_back({c.parkedRequest ? -1 : c.fd, POLLIN, 0});

        int n = ::poll(fds.data(), fds.size(), millisecondsUntil(wakeAt, now));
        if (n < 0 && errno != EINTR) {
            const int err = errno;
            qCCritical(log::helperDaemon()).noquote() << QStringLiteral("Helper poll failed: %1").arg(err);
            break;
        }

        if (n > 0 && ((fds[1].revents & POLLIN) || (fds[2].revents & POLLIN))) {
            qCInfo(log::helperDaemon()) << "Quorvel Helper Daemon stopping";
            leaseStore_->release(std::nullopt);
            leaseStore_->flushPending(true);
            shutDown();
            for (auto& c : connections) ::close(c.fd);
            return 0;
        }

        std::vector<int> done;
        // logind's answers: serve the requests that waited for them.
        if (n > 0 && (fds[3].revents & POLLIN)) {
            for (const auto& answer : sessions_->takeAnswers()) {
                if (!answer.hasActiveLocalSession && sessionCheckLog_.shouldLog())
                    qCCritical(log::helperDaemon()).noquote()
                        << QStringLiteral("Could not ask logind about the sessions of uid %1").arg(answer.uid);
                for (const auto& c : connections) {
                    if (!c.parkedRequest || c.uid != answer.uid) continue;
                    // A client that hung up stopped waiting: its request is stale.
                    serve(c, *c.parkedRequest, Peer{c.uid, answer.hasActiveLocalSession}, peerHungUp(c.fd));
                    done.push_back(c.fd);
                }
                ownerSessionAnswered(answer.uid, answer.hasActiveLocalSession);
            }
        }

        // Requests that arrived, in the order their connections were accepted.
        if (n > 0) {
            size_t at = 4;
            for (size_t i = 0; i < connections.size(); ++i, ++at) {
                short rev = fds[at].revents;
                if (!rev) continue;
                Connection& c = connections[i];
                if (rev & POLLIN) {
                    ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
                    if (got > 0) {
                        const auto decoded = decodeHelperRequest(std::string_view(buffer.data(), static_cast<size_t>(got)));
                        // A client that hung up stopped waiting for its reply (its deadline
                        // passed while we could not serve, e.g. stopped): the request is stale.
                        const bool clientGone = (rev & POLLHUP) != 0;
                        if (!decoded) {
                            reply(c, invalidRequest(decoded.error));
                        } else if (!clientGone && needsSessionCheck(*decoded.value, c.uid)) {
                            const HelperRequest& request = *decoded.value;
                            if (auto known = sessions_->recentAnswer(c.uid)) {
                                serve(c, request, Peer{c.uid, *known}, false);
                            } else {
                                c.parkedRequest = request;
                                c.deadline = SteadyClock::now() + kSessionCheckDeadline;
                                sessions_->ask(c.uid);
                                continue;
                            }
                        } else {
                            serve(c, *decoded.value, Peer{c.uid, std::nullopt}, clientGone);
                        }
                    }
                }
                done.push_back(c.fd);
            }
        }
        for (int fd : done) {
            auto it = std::find_if(connections.begin(), connections.end(), [fd](const Connection& c) { return c.fd == fd; });
            if (it != connections.end()) closeConnection(static_cast<size_t>(it - connections.begin()));
        }

        // New connections.
        if (n > 0 && (fds[0].revents & POLLIN)) {
            while (connections.size() < kMaxConnections) {
                int fd = ::accept4(serverFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                        acceptPausedUntil = SteadyClock::now() + kAcceptPause;
                    break;
                }
                ucred cred{};
                socklen_t len = sizeof cred;
                if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
                    ::close(fd);
                    continue;
                }
                connections.push_back({fd, static_cast<uint32_t>(cred.uid), SteadyClock::now() + kConnectionDeadline, {}});
            }
        }

        // Clients that said nothing in time, or whose session check did not
        // finish in time, are dropped without a reply.
        now = SteadyClock::now();
        for (size_t i = connections.size(); i-- > 0;)
            if (now >= connections[i].deadline) closeConnection(i);

        if (now >= nextWatchdog) {
            leaseStore_->checkWatchdog();
            checkOwnerSession();
            nextWatchdog += kWatchdogInterval;
            if (nextWatchdog <= now) nextWatchdog = now + kWatchdogInterval;
        }
        leaseStore_->flushPending();
    }

    leaseStore_->flushPending(true);
    for (auto& c : connections) ::close(c.fd);
    shutDown();
    return 0;
}

} // namespace quorvel
