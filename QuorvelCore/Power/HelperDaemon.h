#pragma once
// The deep-hold helper: serves lease requests on its Unix-domain socket and
// releases a lease that is no longer renewed.
//
// One thread runs one poll() loop over the listening socket and every open
// connection. Each connection has its own 1 s deadline and the expiry watchdog
// runs every 5 s on time, so silent or slow clients (any local user can
// connect) neither delay others nor keep an expired lease alive. Connections
// that have yet to speak share the slots fairly by user, so one user's flood
// of silent connections cannot shut another's requests out. Every peer is
// identified by SO_PEERCRED: a lease belongs to the user who took it, and only
// root, the helper's own user or a user with an active local session (asked of
// logind on a thread of its own, see ActiveSessionChecker) may take or renew
// one. A lease whose owner no longer has such a session is released at the
// next watchdog check.
//
// Beside the shared socket, each user logind lists with an active local
// session (and the helper's own user) is served on a socket of their own
// (<name>-users/<uid>.sock, owned by that user, mode 0600: nobody else but
// root may connect). However many connections other users open on the shared
// socket, they can fill neither that socket's queue nor its slots, so the
// desktop user's renewals always get through. The list is asked for at every
// watchdog check, and sockets come and go with the sessions.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Foundation/Clock.h"
#include "Foundation/Log.h"
#include "Platform/LocalSessions.h"
#include "Platform/SystemPowerControl.h"
#include "Power/ActiveSessionChecker.h"
#include "Power/DeepHoldLeaseStore.h"
#include "Power/DeepHoldProtocol.h"
#include "Power/RequestLogBudget.h"

namespace quorvel {

class HelperDaemon {
public:
    static constexpr auto kWatchdogInterval = std::chrono::seconds(5);
    static constexpr auto kConnectionDeadline = std::chrono::seconds(1);
    static constexpr auto kUninstallExitDelay = std::chrono::milliseconds(500);
    // Connections waiting for their request: at most this many in all, at
    // most kSlotsPerUser of one user, and the last kReservedSlots only for
    // root, the helper's own user and users with an active local session.
    static constexpr size_t kMaxConnections = 64;
    static constexpr size_t kSlotsPerUser = 8;
    static constexpr size_t kReservedSlots = 16;
    // A user's own socket has slots of its own: kSlotsPerUser.

    struct Options {
        // Absent: the root socket for root, else the per-user fall-back path.
        std::optional<std::string> socketPath;
        // Absent: pmset where it exists, else logind.
        std::unique_ptr<SystemPowerControlling> powerController;
        std::shared_ptr<Clock> clock;
        // Absent: logind on the system bus.
        std::unique_ptr<LocalSessionAuthority> sessions;
        // SIGTERM and SIGINT end the daemon cleanly; the caller must have blocked
        // both in every thread (before any thread was started).
        bool handleTerminationSignals = false;
    };

    HelperDaemon();
    explicit HelperDaemon(Options options);
    ~HelperDaemon();
    HelperDaemon(const HelperDaemon&) = delete;
    HelperDaemon& operator=(const HelperDaemon&) = delete;

    // Sets up the socket, then serves until "uninstall" (0.5 s later), a
    // termination signal or stop(). Returns the exit status: 1 when the lock
    // cannot be taken or the socket cannot be created, bound or set
    // listening, else 0. A termination signal
    // or stop() releases the lease first.
    //
    // The socket is never taken from a helper that answers on it: a second
    // helper started on the same path (even at the same instant) logs why and
    // returns 1, leaving the first one's socket, state file and lid lock
    // alone; a lock file beside the socket (<name>.lock), taken before the
    // socket is bound, decides which one serves. Only a socket nobody
    // answers (left by a helper that died) is removed; any other file at the
    // path stays and the start fails. At exit only the socket file this
    // daemon created is removed, never one that took its place.
    int run();
    // Thread-safe; ends run() like a termination signal.
    void stop();

    const std::string& socketPath() const { return socketPath_; }
    // Created on first use: run() reads the state file (and may take the lid
    // lock again) only once the socket is its own.
    DeepHoldLeaseStore& leaseStore();

    // The per-user helper socket: <data>/run/quorvel-helper.sock.
    static std::string fallbackSocketPath();
    // The socket uid is served on alone (see the top of this file).
    std::string privateSocketPath(uint32_t uid) const;

    struct Peer {
        uint32_t uid = 0;
        // What logind answered: whether the peer's user has an active local
        // session (absent: not asked, or it could not be asked).
        std::optional<bool> hasActiveLocalSession;
    };

    // The reply to one request from a peer. Sets `uninstall` when the daemon is
    // to go away. A `stale` request (its client gave up waiting before it was
    // served) that would take or extend a hold is answered with
    // kStaleRequestError and not carried out; a stale release still is, so a
    // client's release always wins over its older acquires.
    HelperResponse handleRequest(const HelperRequest& request, const Peer& peer, bool& uninstall, bool stale = false);
    // The same for the bytes a client sent; bytes that are no request are answered as such.
    HelperResponse handleRequest(std::string_view bytes, const Peer& peer, bool& uninstall, bool stale = false);
    static constexpr const char* kStaleRequestError = "Request expired before it was served";
    static constexpr const char* kPermissionDeniedError = "Permission denied";
    // An acquire that could not turn sleep off (no lid-switch inhibitor, pmset failed).
    static constexpr const char* kSleepNotDisabledError = "Sleep could not be disabled";

    // Whether serving this request from uid needs logind's word on its sessions first.
    bool needsSessionCheck(const HelperRequest& request, uint32_t uid) const;

private:
    class ServeLoop;

    bool isPermitted(const HelperRequest& request, const Peer& peer);
    static HelperResponse invalidRequest(const std::string& error);
    bool mayHoldLeases(const Peer& peer) const;
    // Root, the helper's own user, or a user logind recently said has an active local session.
    bool isPreferred(uint32_t uid);
    void checkOwnerSession();
    void ownerSessionAnswered(uint32_t uid, std::optional<bool> hasActiveLocalSession);
    void makeSocketDirectory() const;
    bool takeLock();
    void releaseLock();
    int openListeningSocket();
    void removeOwnSocketFile();
    void shutDown();
    // The private sockets follow logind's latest list (absent: it could not
    // be asked, and the sockets stay as they are).
    void updatePrivateSockets(const std::optional<std::vector<uint32_t>>& activeUsers);
    bool preparePrivateSocketDirectory();
    void openPrivateSocket(uint32_t uid);
    void closePrivateSocket(uint32_t uid);
    void closePrivateSockets();
    // Whether a request that came on uid's own socket is known to come from
    // a user with an active local session (logind's latest list said so).
    bool isConfirmedActive(uint32_t uid) const;

    std::string socketPath_;
    // Kept for the lease store until it is created.
    std::unique_ptr<SystemPowerControlling> powerController_;
    std::shared_ptr<Clock> clock_;
    std::unique_ptr<DeepHoldLeaseStore> leaseStore_;
    // The socket file this daemon bound (device, inode): the only one it removes.
    std::optional<std::pair<uint64_t, uint64_t>> boundSocket_;
    std::unique_ptr<ActiveSessionChecker> sessions_;
    uint32_t ownUid_;
    bool handleSignals_;
    int serverFd_ = -1;
    // The lock beside the socket (see takeLock), held while run() serves.
    int lockFd_ = -1;
    int stopFd_ = -1;
    int signalFd_ = -1;
    struct PrivateSocket {
        int fd = -1;
        std::pair<uint64_t, uint64_t> identity;  // the file bound (device, inode)
    };
    std::map<uint32_t, PrivateSocket> privateSockets_;
    bool privateDirectoryReady_ = false;
    // When logind last listed the users at the computer: that list vouches
    // for requests on their own sockets for kActiveUsersGrace (three checks).
    std::optional<std::chrono::steady_clock::time_point> activeUsersListedAt_;
    static constexpr auto kActiveUsersGrace = 3 * kWatchdogInterval;
    log::RateLimiter privateSocketLog_;
    PerUserLogLimiter refusalLog_;
    log::RateLimiter staleLog_;
    log::RateLimiter sessionCheckLog_;
};

} // namespace quorvel
