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
// Deep enough that the connections of one user's flood are drained by the
// accept loop (and closed when over that user's share) rather than making
// everyone else's connect wait for room.
constexpr int kListenBacklog = SOMAXCONN;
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

// Connections accepted in one go before the loop comes round again.
constexpr int kAcceptBatch = 256;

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
    powerController_ = std::move(options.powerController);
    clock_ = options.clock ? std::move(options.clock) : Clock::system();
    sessions_ = std::make_unique<ActiveSessionChecker>(options.sessions ? std::move(options.sessions)
                                                                         : std::make_unique<LogindLocalSessions>());
    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

HelperDaemon::~HelperDaemon() {
    if (serverFd_ >= 0) ::close(serverFd_);
    if (signalFd_ >= 0) ::close(signalFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
}

DeepHoldLeaseStore& HelperDaemon::leaseStore() {
    if (!leaseStore_) {
        auto controller = powerController_ ? std::move(powerController_) : makeSystemPowerController();
        leaseStore_ = std::make_unique<DeepHoldLeaseStore>(
            std::move(controller), directoryOf(socketPath_) + "/" + DeepHoldLeaseStore::kStateFileName, clock_);
    }
    return *leaseStore_;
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

bool HelperDaemon::isPreferred(uint32_t uid) {
    return uid == 0 || uid == ownUid_ || sessions_->recentAnswer(uid).value_or(false);
}

bool HelperDaemon::needsSessionCheck(const HelperRequest& request, uint32_t uid) const {
    if (uid == 0 || uid == ownUid_) return false;
    return request.command == HelperCommand::acquire || request.command == HelperCommand::renew;
}

bool HelperDaemon::isPermitted(const HelperRequest& request, const Peer& peer) {
    if (peer.uid == 0) return true;
    const DeepHoldStateRecord state = leaseStore().state();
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
        return HelperResponse{false, leaseStore().status(), std::string(kStaleRequestError)};
    }

    if (!isPermitted(request, peer)) {
        const bool sessionless = (request.command == HelperCommand::acquire || request.command == HelperCommand::renew) &&
                                 !mayHoldLeases(peer);
        const double now = std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
        if (refusalLog_.shouldLog(peer.uid, now)) {
            QString why = QStringLiteral("the lease belongs to another user");
            if (request.command == HelperCommand::uninstall) why = QStringLiteral("only root may uninstall the helper");
            else if (request.command == HelperCommand::release && !request.leaseId)
                why = QStringLiteral("only root may release without a lease id");
            else if (sessionless && peer.hasActiveLocalSession) why = QStringLiteral("the user has no active local session");
            // logind could not be asked: nothing says the user has no session.
            else if (sessionless) why = QStringLiteral("could not confirm an active local session");
            qCCritical(log::helperDaemon()).noquote()
                << QStringLiteral("Refused \"%1\" from uid %2: %3").arg(commandText(request.command)).arg(peer.uid).arg(why);
        }
        // The client is told why, so that the user can do something about it.
        std::string error = kPermissionDeniedError;
        if (sessionless && peer.hasActiveLocalSession) error += std::string(": ") + kHelperNoLocalSessionReason;
        else if (sessionless) error += ": could not confirm an active local session";
        return HelperResponse{false, leaseStore().status(), error};
    }

    bool ok = true;
    std::optional<std::string> error;
    switch (request.command) {
    case HelperCommand::status:
        break;
    case HelperCommand::acquire:
        ok = leaseStore().acquire(request.leaseId.value_or(makeUuid()), request.ttlSeconds.value_or(kDefaultTtlSeconds),
                                  peer.uid);
        // The store refuses an acquire only when sleep stayed on; say so, so
        // the application can tell the user why the lid is not held.
        if (!ok) error = kSleepNotDisabledError;
        break;
    case HelperCommand::renew:
        ok = leaseStore().renew(request.leaseId.value_or(""), request.ttlSeconds.value_or(kDefaultTtlSeconds), peer.uid);
        break;
    case HelperCommand::release:
        ok = leaseStore().release(request.leaseId, peer.uid);
        break;
    case HelperCommand::uninstall:
        leaseStore().release(std::nullopt, peer.uid);
        uninstall = true;
        break;
    }
    return HelperResponse{ok, leaseStore().status(), std::move(error)};
}

void HelperDaemon::checkOwnerSession() {
    const DeepHoldStateRecord state = leaseStore().state();
    if (!state.isHolding || !state.ownerUid || *state.ownerUid == 0 || *state.ownerUid == ownUid_) return;
    sessions_->ask(*state.ownerUid);
}

void HelperDaemon::ownerSessionAnswered(uint32_t uid, std::optional<bool> hasActiveLocalSession) {
    // Only logind's definite "no" ends a lease; a logind that cannot be asked
    // leaves it to its expiry (renewals are refused meanwhile).
    if (hasActiveLocalSession.value_or(true)) return;
    const DeepHoldStateRecord state = leaseStore().state();
    if (!state.isHolding || state.ownerUid != uid) return;
    qCCritical(log::helperDaemon()).noquote()
        << QStringLiteral("Releasing lease %1: its owner, uid %2, has no active local session any more")
               .arg(log::q(log::escaped(state.activeLeaseId.value_or(""))))
               .arg(uid);
    leaseStore().release(std::nullopt);
}

namespace {

std::optional<std::pair<uint64_t, uint64_t>> fileIdentity(const std::string& path, bool* isSocket = nullptr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (isSocket) *isSocket = S_ISSOCK(st.st_mode);
    return std::pair<uint64_t, uint64_t>{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a server answers at the path. Non-blocking: a full backlog (EAGAIN)
// counts as alive rather than making us wait for a stopped helper.
bool socketAnswers(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const sockaddr_un addr = socketAddress(path);
    const bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN ||
                      errno == EINPROGRESS;
    ::close(fd);
    return live;
}

} // namespace

int HelperDaemon::openListeningSocket() {
    std::error_code ec;
    const std::string dir = directoryOf(socketPath_);
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (!ec) ::chmod(dir.c_str(), 0755);
    }

    // Every failure's errno is read at once: logging may change it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        const int err = errno;
        qCCritical(log::helperDaemon()).noquote() << QStringLiteral("Helper failed to create socket: %1").arg(err);
        return -1;
    }
    const QString quotedPath = log::q(log::escaped(socketPath_));
    auto bindOnce = [&]() -> int {
        if (!isUsableSocketPath(socketPath_)) return ENAMETOOLONG;
        const sockaddr_un addr = socketAddress(socketPath_);
        return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    };
    int err = bindOnce();
    if (err == EADDRINUSE) {
        // Something is at the path. A helper that answers there keeps it; a
        // socket nobody answers is what a helper that died left behind (any
        // other file but a directory is removed too, as it always was).
        bool isSocket = false;
        const auto found = fileIdentity(socketPath_, &isSocket);
        if (found && isSocket && socketAnswers(socketPath_)) {
            qCCritical(log::helperDaemon()).noquote()
                << QStringLiteral("Another helper is already running on %1; this one exits and leaves it serving")
                       .arg(quotedPath);
            ::close(fd);
            return -1;
        }
        if (found && isDirectory(socketPath_)) {
            qCCritical(log::helperDaemon()).noquote()
                << QStringLiteral("Helper failed to bind socket at %1: a directory is in the way (left as it is)")
                       .arg(quotedPath);
            ::close(fd);
            return -1;
        }
        // Removed only while it is still the file found dead just now.
        if (found && fileIdentity(socketPath_) == found) {
            qCInfo(log::helperDaemon()).noquote()
                << QStringLiteral("Removing %1: nothing answers there").arg(quotedPath);
            ::unlink(socketPath_.c_str());
        }
        err = bindOnce();
        if (err == EADDRINUSE) {
            // Taken by another helper starting at the same moment.
            qCCritical(log::helperDaemon()).noquote()
                << QStringLiteral("Another helper is already running on %1; this one exits and leaves it serving")
                       .arg(quotedPath);
            ::close(fd);
            return -1;
        }
    }
    if (err != 0) {
        qCCritical(log::helperDaemon()).noquote()
            << QStringLiteral("Helper failed to bind socket at %1: %2").arg(quotedPath).arg(err);
        ::close(fd);
        return -1;
    }
    boundSocket_ = fileIdentity(socketPath_);
    // Any local user may ask; what each may do is checked per request.
    ::chmod(socketPath_.c_str(), 0666);
    if (::listen(fd, kListenBacklog) != 0) {
        const int listenError = errno;
        qCCritical(log::helperDaemon()).noquote() << QStringLiteral("Helper failed to listen on socket: %1").arg(listenError);
        ::close(fd);
        removeOwnSocketFile();
        return -1;
    }
    return fd;
}

void HelperDaemon::removeOwnSocketFile() {
    // A socket file that took the place of ours (another helper's) stays.
    if (boundSocket_ && fileIdentity(socketPath_) == boundSocket_) ::unlink(socketPath_.c_str());
    boundSocket_.reset();
}

void HelperDaemon::shutDown() {
    if (serverFd_ >= 0) {
        ::close(serverFd_);
        serverFd_ = -1;
    }
    removeOwnSocketFile();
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
    // The state file (and the lid lock of a lease still in force) only now
    // that the socket is ours.
    leaseStore();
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

    // Whether a connection of uid that has yet to speak may wait in a slot:
    // each user has at most kSlotsPerUser, and the last kReservedSlots are
    // kept for root, the helper's own user and users with an active local
    // session, so that silent connections of other users, however many,
    // never shut the desktop user's renewals out.
    auto hasRoomFor = [&](uint32_t uid) {
        const auto mine = std::count_if(connections.begin(), connections.end(),
                                        [uid](const Connection& c) { return c.uid == uid; });
        if (static_cast<size_t>(mine) >= kSlotsPerUser) return false;
        if (connections.size() < kMaxConnections - kReservedSlots) return true;
        return connections.size() < kMaxConnections && isPreferred(uid);
    };

    // Reads and serves what a connection sent (`revents` as poll gave them).
    // False when the connection is done with; true while it waits for its
    // request or for logind's word on its user.
    auto readRequest = [&](Connection& c, short revents) {
        if (!(revents & POLLIN)) return false;
        ssize_t got = ::recv(c.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
        if (got <= 0) return false;
        const auto decoded = decodeHelperRequest(std::string_view(buffer.data(), static_cast<size_t>(got)));
        // A client that hung up stopped waiting for its reply (its deadline
        // passed while we could not serve, e.g. stopped): the request is stale.
        const bool clientGone = (revents & POLLHUP) != 0;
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
                return true;
            }
        } else {
            serve(c, *decoded.value, Peer{c.uid, std::nullopt}, clientGone);
        }
        return false;
    };

    while (isRunning_) {
        auto now = SteadyClock::now();
        if (exitAt && now >= *exitAt) break;

        // Work out what to wait for and until when.
        auto wakeAt = nextWatchdog;
        if (exitAt) wakeAt = std::min(wakeAt, *exitAt);
        if (auto pending = leaseStore().secondsUntilPendingWork())
            wakeAt = std::min(wakeAt, now + std::chrono::duration_cast<SteadyClock::duration>(
                                                std::chrono::duration<double>(std::min(*pending, 60.0))));
        for (const auto& c : connections) wakeAt = std::min(wakeAt, c.deadline);
        const bool accepting = now >= acceptPausedUntil;
        if (!accepting) wakeAt = std::min(wakeAt, acceptPausedUntil);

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
            leaseStore().release(std::nullopt);
            leaseStore().flushPending(true);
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
                const short rev = fds[at].revents;
                if (!rev) continue;
                if (!readRequest(connections[i], rev)) done.push_back(connections[i].fd);
            }
        }
        for (int fd : done) {
            auto it = std::find_if(connections.begin(), connections.end(), [fd](const Connection& c) { return c.fd == fd; });
            if (it != connections.end()) closeConnection(static_cast<size_t>(it - connections.begin()));
        }

        // New connections, drained a batch at a time so that one user's flood
        // cannot keep the backlog full. A request that is there already is
        // served at once and needs no slot; a connection that still has to
        // speak waits in one of its user's slots, or is closed when the user
        // has none free (see hasRoomFor).
        if (n > 0 && (fds[0].revents & POLLIN)) {
            for (int batch = 0; batch < kAcceptBatch; ++batch) {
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
                Connection c{fd, static_cast<uint32_t>(cred.uid), SteadyClock::now() + kConnectionDeadline, {}};
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, 0) > 0 && ready.revents && !readRequest(c, ready.revents)) {
                    ::close(fd);
                    continue;
                }
                if (!hasRoomFor(c.uid)) {
                    ::close(fd);
                    continue;
                }
                connections.push_back(std::move(c));
            }
        }

        // Clients that said nothing in time, or whose session check did not
        // finish in time, are dropped without a reply.
        now = SteadyClock::now();
        for (size_t i = connections.size(); i-- > 0;)
            if (now >= connections[i].deadline) closeConnection(i);

        if (now >= nextWatchdog) {
            leaseStore().checkWatchdog();
            checkOwnerSession();
            nextWatchdog += kWatchdogInterval;
            if (nextWatchdog <= now) nextWatchdog = now + kWatchdogInterval;
        }
        leaseStore().flushPending();
    }

    leaseStore().flushPending(true);
    for (auto& c : connections) ::close(c.fd);
    shutDown();
    return 0;
}

} // namespace quorvel
