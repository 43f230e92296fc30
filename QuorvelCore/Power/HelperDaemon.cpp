#include "Power/HelperDaemon.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/file.h>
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

struct Connection {
    int fd;
    uint32_t uid;
    SteadyClock::time_point deadline;
    // Read and waiting for logind's word on the peer's sessions.
    std::optional<HelperRequest> parkedRequest;
    // Came through the socket of this user alone.
    std::optional<uint32_t> privateOwner;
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
    releaseLock();
    if (signalFd_ >= 0) ::close(signalFd_);
    if (stopFd_ >= 0) ::close(stopFd_);
}

DeepHoldLeaseStore& HelperDaemon::leaseStore() {
    if (!leaseStore_) {
        auto controller = powerController_ ? std::move(powerController_) : makeSystemPowerController();
        leaseStore_ = std::make_unique<DeepHoldLeaseStore>(
            std::move(controller), paths::directoryOf(socketPath_) + "/" + DeepHoldLeaseStore::kStateFileName, clock_);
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

} // namespace

void HelperDaemon::makeSocketDirectory() const {
    std::error_code ec;
    const std::string dir = paths::directoryOf(socketPath_);
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (!ec) ::chmod(dir.c_str(), 0755);
    }
}

// Two helpers started at the same moment over a stale socket would both find
// it dead; the later one would then remove the earlier one's fresh socket and
// serve beside it. The lock, taken before anything at the socket's path is
// touched and kept until the socket is gone, lets only one of them that far.
bool HelperDaemon::takeLock() {
    const std::string path = paths::helperLockPath(socketPath_);
    const QString quotedPath = log::q(log::escaped(path));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = fd < 0 ? errno : EINVAL;
        if (fd >= 0) ::close(fd);
        qCCritical(log::helperDaemon()).noquote() << QStringLiteral("Helper failed to open its lock %1: %2").arg(quotedPath).arg(err);
        return false;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            qCCritical(log::helperDaemon()).noquote()
                << QStringLiteral("Another helper is already running on %1; this one exits and leaves it serving")
                       .arg(log::q(log::escaped(socketPath_)));
        else
            qCCritical(log::helperDaemon()).noquote() << QStringLiteral("Helper failed to lock %1: %2").arg(quotedPath).arg(err);
        return false;
    }
    lockFd_ = fd;
    return true;
}

void HelperDaemon::releaseLock() {
    // The file stays: removing it would let a helper starting now lock a new
    // file while another still holds the old one.
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
}

int HelperDaemon::openListeningSocket() {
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
    closePrivateSockets();
    releaseLock();
}

std::string HelperDaemon::privateSocketPath(uint32_t uid) const { return paths::helperPrivateSocketPath(socketPath_, uid); }

bool HelperDaemon::isConfirmedActive(uint32_t uid) const {
    return activeUsersListedAt_ && std::chrono::steady_clock::now() - *activeUsersListedAt_ <= kActiveUsersGrace &&
           privateSockets_.count(uid) != 0;
}

void HelperDaemon::updatePrivateSockets(const std::optional<std::vector<uint32_t>>& activeUsers) {
    // A list logind was too slow to give (a loaded machine) leaves the last one in force for a while.
    if (!activeUsers) return;
    activeUsersListedAt_ = std::chrono::steady_clock::now();
    // Only root can hand a socket to another user.
    auto wanted = [&](uint32_t uid) {
        return uid == ownUid_ ||
               (ownUid_ == 0 && std::binary_search(activeUsers->begin(), activeUsers->end(), uid));
    };
    for (auto it = privateSockets_.begin(); it != privateSockets_.end();) {
        const uint32_t uid = (it++)->first;
        if (!wanted(uid)) closePrivateSocket(uid);
    }
    openPrivateSocket(ownUid_);
    if (ownUid_ == 0)
        for (uint32_t uid : *activeUsers) openPrivateSocket(uid);
}

// <name>-users: a directory of ours nobody else may write into (so no one
// can put a socket of their own in a user's place), which others may enter
// but not list. What a helper that died left in it goes: only the holder of
// the lock gets here.
bool HelperDaemon::preparePrivateSocketDirectory() {
    if (privateDirectoryReady_) return true;
    const std::string dir = paths::helperPrivateSocketDirectory(socketPath_);
    if (::mkdir(dir.c_str(), 0711) != 0 && errno != EEXIST) {
        const int err = errno;
        if (privateSocketLog_.shouldLog())
            qCCritical(log::helperDaemon()).noquote()
                << QStringLiteral("Helper cannot create %1 for the sockets of single users: %2").arg(log::q(log::escaped(dir))).arg(err);
        return false;
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ownUid_ || (st.st_mode & 022) != 0) {
        if (privateSocketLog_.shouldLog())
            qCCritical(log::helperDaemon()).noquote()
                << QStringLiteral("Helper serves no socket of a single user: %1 is not a directory only it may write to")
                       .arg(log::q(log::escaped(dir)));
        return false;
    }
    ::chmod(dir.c_str(), 0711);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".sock") && entry.is_socket(ec)) ::unlink(entry.path().c_str());
    }
    privateDirectoryReady_ = true;
    return true;
}

void HelperDaemon::openPrivateSocket(uint32_t uid) {
    if (privateSockets_.count(uid) || !preparePrivateSocketDirectory()) return;
    const std::string path = privateSocketPath(uid);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const char* step = "create";
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else if (!isUsableSocketPath(path)) {
        err = ENAMETOOLONG;
    } else {
        ::unlink(path.c_str());  // left by a helper that died
        const sockaddr_un addr = socketAddress(path);
        // Nobody can connect before listen(): by then only uid (and root) may.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            step = "bind";
            err = errno;
        } else if (::chmod(path.c_str(), 0600) != 0 || (uid != ownUid_ && ::lchown(path.c_str(), uid, -1) != 0)) {
            step = "hand over";
            err = errno;
            ::unlink(path.c_str());
        } else if (::listen(fd, kListenBacklog) != 0) {
            step = "listen on";
            err = errno;
            ::unlink(path.c_str());
        }
    }
    const auto identity = err == 0 ? fileIdentity(path) : std::nullopt;
    if (err != 0 || !identity) {
        if (fd >= 0) ::close(fd);
        if (privateSocketLog_.shouldLog())
            qCCritical(log::helperDaemon()).noquote()
                << QStringLiteral("Helper failed to %1 the socket of uid %2 at %3: %4")
                       .arg(QString::fromLatin1(step))
                       .arg(uid)
                       .arg(log::q(log::escaped(path)))
                       .arg(err);
        return;
    }
    privateSockets_[uid] = PrivateSocket{fd, *identity};
    qCInfo(log::helperDaemon()).noquote() << QStringLiteral("Serving uid %1 on %2").arg(uid).arg(log::q(log::escaped(path)));
}

void HelperDaemon::closePrivateSocket(uint32_t uid) {
    auto it = privateSockets_.find(uid);
    if (it == privateSockets_.end()) return;
    const std::string path = privateSocketPath(uid);
    ::close(it->second.fd);
    if (fileIdentity(path) == it->second.identity) ::unlink(path.c_str());
    privateSockets_.erase(it);
    qCInfo(log::helperDaemon()).noquote() << QStringLiteral("No longer serving uid %1 on a socket of its own").arg(uid);
}

void HelperDaemon::closePrivateSockets() {
    while (!privateSockets_.empty()) closePrivateSocket(privateSockets_.begin()->first);
    if (privateDirectoryReady_) ::rmdir(paths::helperPrivateSocketDirectory(socketPath_).c_str());
    privateDirectoryReady_ = false;
}

// The poll() loop run() serves in: the open connections and the times the
// loop keeps, one step of a round a function.
class HelperDaemon::ServeLoop {
public:
    enum class End { stopRequested, finished };

    explicit ServeLoop(HelperDaemon& daemon) : d_(daemon), buffer_(kRequestBufferSize, '\0') {}
    ~ServeLoop() { closeConnections(); }
    ServeLoop(const ServeLoop&) = delete;
    ServeLoop& operator=(const ServeLoop&) = delete;

    // Serves until stop() or a termination signal (stopRequested), or until
    // "uninstall" has been answered or poll() failed (finished).
    End run();
    void closeConnections();

private:
    // The first entries of fds_; the private sockets follow (listeners_),
    // then the connections, each in their order.
    enum Slot : size_t { kServerSlot, kStopSlot, kSignalSlot, kSessionsSlot, kFirstListenerSlot };
    struct Listener {
        int fd;
        uint32_t uid;
    };

    SteadyClock::time_point nextWakeUp(SteadyClock::time_point now, bool accepting) const;
    // Polls until something is ready or the next wake-up; poll()'s result.
    int waitForWork(SteadyClock::time_point now);
    bool ready(Slot slot) const { return (fds_[slot].revents & POLLIN) != 0; }
    void serveSessionAnswers(std::vector<int>& done);
    void readRequests(std::vector<int>& done);
    void closeConnectionsByFd(const std::vector<int>& done);
    void acceptPrivateConnections();
    void acceptConnections(int listenFd, std::optional<uint32_t> privateOwner);
    void dropLateConnections(SteadyClock::time_point now);
    void runWatchdogIfDue(SteadyClock::time_point now);

    bool readRequest(Connection& c, short revents);
    void serve(const Connection& c, const HelperRequest& request, const Peer& peer, bool stale);
    static void reply(const Connection& c, const HelperResponse& response);
    bool hasRoomFor(uint32_t uid, std::optional<uint32_t> privateOwner) const;

    HelperDaemon& d_;
    std::vector<Connection> connections_;
    std::vector<Listener> listeners_;
    std::vector<pollfd> fds_;
    // logind's latest list, applied at the end of the round.
    std::optional<ActiveSessionChecker::UsersAnswer> activeUsers_;
    SteadyClock::time_point nextWatchdog_ = SteadyClock::now() + kWatchdogInterval;
    std::optional<SteadyClock::time_point> exitAt_;
    SteadyClock::time_point acceptPausedUntil_{};
    std::string buffer_;
};

int HelperDaemon::run() {
    if (handleSignals_) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    }
    makeSocketDirectory();
    if (!takeLock()) return 1;
    serverFd_ = openListeningSocket();
    if (serverFd_ < 0) {
        releaseLock();
        return 1;
    }
    // The state file (and the lid lock of a lease still in force) only now
    // that the socket is ours.
    leaseStore();
    // The helper's own user is served on a socket of its own at once; for
    // the users at the computer, logind is asked now and at every check.
    openPrivateSocket(ownUid_);
    if (ownUid_ == 0) sessions_->askActiveUsers();
    qCInfo(log::helperDaemon()).noquote() << QStringLiteral("Quorvel Helper Daemon active on %1").arg(log::q(log::escaped(socketPath_)));

    ServeLoop loop(*this);
    if (loop.run() == ServeLoop::End::stopRequested) {
        qCInfo(log::helperDaemon()) << "Quorvel Helper Daemon stopping";
        leaseStore().release(std::nullopt);
    }
    leaseStore().flushPending(true);
    loop.closeConnections();
    shutDown();
    return 0;
}

HelperDaemon::ServeLoop::End HelperDaemon::ServeLoop::run() {
    for (;;) {
        auto now = SteadyClock::now();
        if (exitAt_ && now >= *exitAt_) return End::finished;
        const int n = waitForWork(now);
        if (n < 0 && errno != EINTR) {
            const int err = errno;
            qCCritical(log::helperDaemon()).noquote() << QStringLiteral("Helper poll failed: %1").arg(err);
            return End::finished;
        }
        if (n > 0) {
            if (ready(kStopSlot) || ready(kSignalSlot)) return End::stopRequested;
            std::vector<int> done;
            if (ready(kSessionsSlot)) serveSessionAnswers(done);
            readRequests(done);
            closeConnectionsByFd(done);
            // The sockets other users cannot fill first.
            acceptPrivateConnections();
            if (ready(kServerSlot)) acceptConnections(d_.serverFd_, std::nullopt);
            // Only now that no listener of this round is used any more.
            if (activeUsers_) d_.updatePrivateSockets(std::exchange(activeUsers_, std::nullopt)->users);
        }
        now = SteadyClock::now();
        dropLateConnections(now);
        runWatchdogIfDue(now);
        d_.leaseStore().flushPending();
    }
}

void HelperDaemon::ServeLoop::closeConnections() {
    for (auto& c : connections_) ::close(c.fd);
    connections_.clear();
}

SteadyClock::time_point HelperDaemon::ServeLoop::nextWakeUp(SteadyClock::time_point now, bool accepting) const {
    auto wakeAt = nextWatchdog_;
    if (exitAt_) wakeAt = std::min(wakeAt, *exitAt_);
    if (auto pending = d_.leaseStore().secondsUntilPendingWork())
        wakeAt = std::min(wakeAt, now + std::chrono::duration_cast<SteadyClock::duration>(
                                            std::chrono::duration<double>(std::min(*pending, 60.0))));
    for (const auto& c : connections_) wakeAt = std::min(wakeAt, c.deadline);
    if (!accepting) wakeAt = std::min(wakeAt, acceptPausedUntil_);
    return wakeAt;
}

int HelperDaemon::ServeLoop::waitForWork(SteadyClock::time_point now) {
    const bool accepting = now >= acceptPausedUntil_;
    fds_.clear();
    fds_.push_back({accepting ? d_.serverFd_ : -1, POLLIN, 0});
    fds_.push_back({d_.stopFd_, POLLIN, 0});
    fds_.push_back({d_.signalFd_, POLLIN, 0});
    fds_.push_back({d_.sessions_->notifyFd(), POLLIN, 0});
    listeners_.clear();
    for (const auto& [uid, socket] : d_.privateSockets_) {
        listeners_.push_back({socket.fd, uid});
        fds_.push_back({accepting ? socket.fd : -1, POLLIN, 0});
    }
    // A parked connection has been read; nothing more to wait for on it.
    for (const auto& c : connections_) fds_.push_back({c.parkedRequest ? -1 : c.fd, POLLIN, 0});
    return ::poll(fds_.data(), fds_.size(), millisecondsUntil(nextWakeUp(now, accepting), now));
}

// logind's answers: serves the requests that waited for them.
void HelperDaemon::ServeLoop::serveSessionAnswers(std::vector<int>& done) {
    // Taken after the single answers (which clear the notification), so a list
    // that comes in between notifies again.
    const std::vector<ActiveSessionChecker::Answer> answers = d_.sessions_->takeAnswers();
    if (auto users = d_.sessions_->takeActiveUsers()) {
        if (!users->users && d_.sessionCheckLog_.shouldLog())
            qCCritical(log::helperDaemon()) << "Could not ask logind who has an active local session";
        activeUsers_ = std::move(users);
    }
    for (const auto& answer : answers) {
        if (!answer.hasActiveLocalSession && d_.sessionCheckLog_.shouldLog())
            qCCritical(log::helperDaemon()).noquote()
                << QStringLiteral("Could not ask logind about the sessions of uid %1").arg(answer.uid);
        for (const auto& c : connections_) {
            if (!c.parkedRequest || c.uid != answer.uid) continue;
            // A client that hung up stopped waiting: its request is stale.
            serve(c, *c.parkedRequest, Peer{c.uid, answer.hasActiveLocalSession}, peerHungUp(c.fd));
            done.push_back(c.fd);
        }
        d_.ownerSessionAnswered(answer.uid, answer.hasActiveLocalSession);
    }
}

// Requests that arrived, in the order their connections were accepted.
void HelperDaemon::ServeLoop::readRequests(std::vector<int>& done) {
    // Only the connections polled this round (accepted ones come after them).
    size_t at = kFirstListenerSlot + listeners_.size();
    for (size_t i = 0; i < connections_.size() && at < fds_.size(); ++i, ++at) {
        const short rev = fds_[at].revents;
        if (!rev) continue;
        if (!readRequest(connections_[i], rev)) done.push_back(connections_[i].fd);
    }
}

void HelperDaemon::ServeLoop::closeConnectionsByFd(const std::vector<int>& done) {
    for (int fd : done) {
        auto it = std::find_if(connections_.begin(), connections_.end(), [fd](const Connection& c) { return c.fd == fd; });
        if (it == connections_.end()) continue;
        ::close(it->fd);
        connections_.erase(it);
    }
}

void HelperDaemon::ServeLoop::acceptPrivateConnections() {
    for (size_t i = 0; i < listeners_.size(); ++i) {
        if (!(fds_[kFirstListenerSlot + i].revents & POLLIN)) continue;
        acceptConnections(listeners_[i].fd, listeners_[i].uid);
    }
}

// New connections, drained a batch at a time so that one user's flood cannot
// keep the backlog full. A request that is there already is served at once
// and needs no slot; a connection that still has to speak waits in one of its
// user's slots, or is closed when the user has none free (see hasRoomFor).
void HelperDaemon::ServeLoop::acceptConnections(int listenFd, std::optional<uint32_t> privateOwner) {
    for (int batch = 0; batch < kAcceptBatch; ++batch) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                acceptPausedUntil_ = SteadyClock::now() + kAcceptPause;
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
            ::close(fd);
            continue;
        }
        Connection c{fd, static_cast<uint32_t>(cred.uid), SteadyClock::now() + kConnectionDeadline, {}, privateOwner};
        pollfd ready{fd, POLLIN, 0};
        const bool finished = ::poll(&ready, 1, 0) > 0 && ready.revents && !readRequest(c, ready.revents);
        if (finished || !hasRoomFor(c.uid, privateOwner)) {
            ::close(fd);
            continue;
        }
        connections_.push_back(std::move(c));
    }
}

// Clients that said nothing in time, or whose session check did not finish in
// time, are dropped without a reply.
void HelperDaemon::ServeLoop::dropLateConnections(SteadyClock::time_point now) {
    for (size_t i = connections_.size(); i-- > 0;) {
        if (now < connections_[i].deadline) continue;
        ::close(connections_[i].fd);
        connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void HelperDaemon::ServeLoop::runWatchdogIfDue(SteadyClock::time_point now) {
    if (now < nextWatchdog_) return;
    d_.leaseStore().checkWatchdog();
    d_.checkOwnerSession();
    if (d_.ownUid_ == 0) d_.sessions_->askActiveUsers();
    nextWatchdog_ += kWatchdogInterval;
    if (nextWatchdog_ <= now) nextWatchdog_ = now + kWatchdogInterval;
}

// Reads and serves what a connection sent (`revents` as poll gave them).
// False when the connection is done with; true while it waits for its request
// or for logind's word on its user.
bool HelperDaemon::ServeLoop::readRequest(Connection& c, short revents) {
    if (!(revents & POLLIN)) return false;
    ssize_t got = ::recv(c.fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
    if (got <= 0) return false;
    const auto decoded = decodeHelperRequest(std::string_view(buffer_.data(), static_cast<size_t>(got)));
    // A client that hung up stopped waiting for its reply (its deadline
    // passed while we could not serve, e.g. stopped): the request is stale.
    const bool clientGone = (revents & POLLHUP) != 0;
    if (!decoded) {
        reply(c, invalidRequest(decoded.error));
        return false;
    }
    const HelperRequest& request = *decoded.value;
    if (clientGone || !d_.needsSessionCheck(request, c.uid)) {
        serve(c, request, Peer{c.uid, std::nullopt}, clientGone);
        return false;
    }
    // On the user's own socket, which exists while logind lists the user at
    // the computer: no question of its own, so no renewal waits for logind.
    if (c.privateOwner == c.uid && d_.isConfirmedActive(c.uid)) {
        serve(c, request, Peer{c.uid, true}, false);
        return false;
    }
    if (auto known = d_.sessions_->recentAnswer(c.uid)) {
        serve(c, request, Peer{c.uid, *known}, false);
        return false;
    }
    c.parkedRequest = request;
    c.deadline = SteadyClock::now() + kSessionCheckDeadline;
    d_.sessions_->ask(c.uid);
    return true;
}

// Serves one request read from c (the caller closes c).
void HelperDaemon::ServeLoop::serve(const Connection& c, const HelperRequest& request, const Peer& peer, bool stale) {
    bool uninstall = false;
    reply(c, d_.handleRequest(request, peer, uninstall, stale));
    if (uninstall && !exitAt_) exitAt_ = SteadyClock::now() + kUninstallExitDelay;
}

void HelperDaemon::ServeLoop::reply(const Connection& c, const HelperResponse& response) {
    const std::string bytes = encodeHelperResponse(response);
    ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Whether a connection of uid that has yet to speak may wait in a slot. On
// the shared socket each user has at most kSlotsPerUser, and the last
// kReservedSlots are kept for root, the helper's own user and users with an
// active local session, so that silent connections of other users, however
// many, never shut the desktop user's renewals out. A user's own socket has
// kSlotsPerUser of its own, which connections on the shared one never take.
bool HelperDaemon::ServeLoop::hasRoomFor(uint32_t uid, std::optional<uint32_t> privateOwner) const {
    if (privateOwner) {
        const auto onIt = std::count_if(connections_.begin(), connections_.end(),
                                        [&](const Connection& c) { return c.privateOwner == privateOwner; });
        return static_cast<size_t>(onIt) < kSlotsPerUser;
    }
    size_t shared = 0, mine = 0;
    for (const Connection& c : connections_) {
        if (c.privateOwner) continue;
        ++shared;
        mine += c.uid == uid;
    }
    if (mine >= kSlotsPerUser) return false;
    if (shared < kMaxConnections - kReservedSlots) return true;
    return shared < kMaxConnections && d_.isPreferred(uid);
}

} // namespace quorvel
