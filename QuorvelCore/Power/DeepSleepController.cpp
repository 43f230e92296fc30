/*
 * Client side of the lid hold. Public calls queue Operations under mutex_ and wake one worker
 * thread. run() takes the queued operations in order, performs each with the lock released, and
 * sends renewals between them when they are due. perform() records the helper's answer in grant_
 * and sets up renewal_; a release clears both. Each exchange is a fresh Unix-socket connection
 * through sendStaticRequest. The free functions turn a DeepHoldGrant into the texts users see and
 * into the single LidHoldView every surface reads.
 */
#include "Power/DeepSleepController.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Foundation/Paths.h"
#include "Foundation/ThreadName.h"
#include "Foundation/Uuid.h"
#include "Platform/LocalSocket.h"

namespace quorvel {

namespace {

// A reply must arrive in one recv of at most this many bytes. A longer reply is read only in part,
// and the cut-off text then fails to parse.
constexpr size_t kMessageBufferSize = 8192;

// This uses lstat, so any file at the path counts, even a dangling symlink. It tests only that the
// file exists, not that a helper listens there.
bool fileExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// An explicit path wins over the environment variable. Either one makes socketNamed_ true, which
// pins the socket for the object's whole life.
std::optional<std::string> namedSocketPath(std::optional<std::string> given) {
    if (given) return given;
    return paths::helperSocketFromEnvironment();
}

// The root helper's socket is chosen whenever that file exists. Otherwise the per-user path is
// returned even when it does not exist either.
std::string candidateSocketPath(const HelperSocketCandidates& candidates) {
    return fileExists(candidates.system) ? candidates.system : candidates.user;
}

} // namespace

HelperSocketCandidates HelperSocketCandidates::defaults() {
    return {paths::kHelperRootSocketPath, paths::helperUserSocketPath()};
}

// Both none and held give no text. The return after the switch is reached only for a value outside
// the enum.
std::optional<std::string> lidHoldProblemText(const DeepHoldGrant& grant) {
    switch (grant.state) {
    case DeepHoldGrant::State::unavailable: return std::string("Lid hold unavailable \u2014 helper not running");
    case DeepHoldGrant::State::refused:
        return "Lid hold refused: " + (grant.error.empty() ? std::string("no reason given") : grant.error);
    case DeepHoldGrant::State::none:
    case DeepHoldGrant::State::held: return std::nullopt;
    }
    return std::nullopt;
}

// The login advice is given only when the refusal text contains the no-local-session reason. Any
// other refusal gets no fix.
std::optional<std::string> lidHoldFixText(const DeepHoldGrant& grant) {
    if (grant.state == DeepHoldGrant::State::unavailable) return std::string("Start it with: ") + kHelperStartCommand;
    if (grant.state == DeepHoldGrant::State::refused &&
        grant.error.find(kHelperNoLocalSessionReason) != std::string::npos)
        return std::string("The helper keeps the lid closed only for a user logged in at this computer's own screen: "
                           "log in there, or turn Deep Lid-Closed Sleep Protection off.");
    return std::nullopt;
}

// Example: for a refusal "no active local session", the line ends with "session." followed by the
// login advice from lidHoldFixText.
std::optional<std::string> lidHoldNoticeLine(const DeepHoldGrant& grant) {
    std::optional<std::string> line;
    if (grant.state == DeepHoldGrant::State::unavailable)
        line = "The Quorvel helper is not running, so closing the lid lets this computer sleep.";
    else if (grant.state == DeepHoldGrant::State::refused)
        line = "The Quorvel helper refused to keep this computer awake with the lid closed: " +
               (grant.error.empty() ? std::string("no reason given") : grant.error) + ".";
    if (line)
        if (auto fix = lidHoldFixText(grant)) *line += " " + *fix;
    return line;
}

namespace {
// Maps a view back onto a grant so that problem() and fix() follow the same text rules as the
// grant functions. Every other state maps to an empty grant, which yields no text.
DeepHoldGrant failureOf(const LidHoldView& view) {
    switch (view.state) {
    case LidHoldView::State::unavailable: return {DeepHoldGrant::State::unavailable, {}, std::nullopt};
    case LidHoldView::State::refused: return {DeepHoldGrant::State::refused, view.error, std::nullopt};
    default: return {};
    }
}
} // namespace

std::optional<std::string> LidHoldView::problem() const { return lidHoldProblemText(failureOf(*this)); }
std::optional<std::string> LidHoldView::fix() const { return lidHoldFixText(failureOf(*this)); }

// Example: protection on, no hold needs the lid, latest grant refused, socket present: the view is
// `on` with asked false. An old refusal is ignored until a hold asks again.
LidHoldView lidHoldView(bool protectionEnabled, bool holdNeedsLid, const DeepHoldGrant& latest, bool helperInstalled) {
    using S = LidHoldView::State;
    if (!protectionEnabled) return {S::off, {}, false};
    if (holdNeedsLid) {
        switch (latest.state) {
        case DeepHoldGrant::State::held: return {S::held, {}, true};
        case DeepHoldGrant::State::unavailable: return {S::unavailable, {}, true};
        case DeepHoldGrant::State::refused: return {S::refused, latest.error, true};
        case DeepHoldGrant::State::none: break;
        }
        return {helperInstalled ? S::requested : S::unavailable, {}, true};
    }
    return {helperInstalled ? S::on : S::unavailable, {}, false};
}

// Example: an `off` view whose latest grant was refused with "x" gives "off; last attempt: Lid
// hold refused: x". An `unavailable` view that is not asked gives "not requested; Lid hold
// unavailable — helper not running".
std::string lidHoldDiagnosticsText(const LidHoldView& view, const DeepHoldGrant& latest) {
    if (view.asked) {
        if (view.state == LidHoldView::State::held) return "held";
        return view.problem().value_or("requested, no answer from the helper yet");
    }
    const std::string base = view.state == LidHoldView::State::off ? "off" : "not requested";
    if (auto now = view.problem()) return base + "; " + *now;
    if (auto last = lidHoldProblemText(latest)) return base + "; last attempt: " + *last;
    return base;
}

DeepSleepController::DeepSleepController(std::optional<std::string> socketPath, std::shared_ptr<MonotonicClock> clock,
                                         std::chrono::milliseconds replyTimeout)
    : DeepSleepController(std::move(socketPath), HelperSocketCandidates::defaults(), std::move(clock), replyTimeout) {}

// namedSocketPath is called twice, once with a copy and once with the moved value. Both calls see
// the same argument and environment.
DeepSleepController::DeepSleepController(std::optional<std::string> socketPath, HelperSocketCandidates candidates,
                                         std::shared_ptr<MonotonicClock> clock, std::chrono::milliseconds replyTimeout)
    : socketNamed_(namedSocketPath(socketPath).has_value()), candidates_(std::move(candidates)),
      clock_(std::move(clock)), replyTimeout_(replyTimeout) {
    socketPath_ = namedSocketPath(std::move(socketPath)).value_or(candidateSocketPath(candidates_));
    // The worker is started only after every member is set, because run() and perform() read
    // socketPath_ and candidates_.
    worker_ = std::thread([this] { run(); });
}

std::string DeepSleepController::socketPath() const {
    std::lock_guard lock(mutex_);
    return socketPath_;
}

// The caller must hold mutex_. While a lease is held the socket stays fixed; otherwise the
// candidates are checked again, so a root helper started later is picked up. A line is logged only
// when the path actually changes.
std::string DeepSleepController::chooseSocketLocked() {
    // A lease is renewed and given back where it was granted.
    if (socketNamed_ || grant_.state == DeepHoldGrant::State::held) return socketPath_;
    std::string path = candidateSocketPath(candidates_);
    if (path != socketPath_) {
        qCInfo(log::deepsleep()).noquote() << QStringLiteral("Using the helper socket at %1").arg(log::q(log::escaped(path)));
        socketPath_ = path;
    }
    return socketPath_;
}

// Queued acquires are dropped and their callbacks get false on this thread, outside the lock.
// Queued releases stay, and run() finishes them before it checks stopping_. join() waits for that.
DeepSleepController::~DeepSleepController() {
    std::vector<std::function<void(bool)>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        renewal_.reset();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->kind == Operation::acquire) {
                for (auto& f : it->acquireDone) dropped.push_back(std::move(f));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }
    wake_.notify_all();
    for (auto& f : dropped)
        if (f) f(false);
    if (worker_.joinable()) worker_.join();
}

// Examples: a ttl of 60 gives 15 s; a ttl of 10 gives 2.5, raised to 5.
double DeepSleepController::renewalInterval(double ttlSeconds) {
    double quarter = ttlSeconds * 0.25;
    return quarter > 5.0 ? quarter : 5.0;  // NaN gives 5 s too
}

DeepHoldGrant DeepSleepController::grant() const {
    std::lock_guard lock(mutex_);
    return grant_;
}

// Makes the same choice as chooseSocketLocked without changing socketPath_. The file test runs
// after the lock is dropped.
bool DeepSleepController::isHelperInstalled() const {
    std::string path;
    {
        std::lock_guard lock(mutex_);
        path = socketNamed_ || grant_.state == DeepHoldGrant::State::held ? socketPath_ : candidateSocketPath(candidates_);
    }
    return fileExists(path);
}

// This turns true as soon as acquire() has made an id, before the helper answers. It stays true
// after a refusal until release().
bool DeepSleepController::isDeepHoldActive() const {
    std::lock_guard lock(mutex_);
    return currentLeaseId_.has_value();
}

std::optional<std::string> DeepSleepController::currentLeaseId() const {
    std::lock_guard lock(mutex_);
    return currentLeaseId_;
}

// Blocks the calling thread. With no reply, or a reply without a status, only isHelperInstalled is
// filled in (from the file test); every other field keeps its default.
DeepSleepStatus DeepSleepController::status() {
    const std::string path = socketPath();
    auto reply =
        sendStaticRequest(HelperRequest{HelperCommand::status, std::nullopt, std::nullopt}, path, replyTimeout_);
    if (reply && reply->status) return *reply->status;
    DeepSleepStatus fallback;
    fallback.isHelperInstalled = fileExists(path);
    return fallback;
}

// The existing id is reused, so repeated calls ask the helper for the same lease. lastAskedAt_ is
// refreshed on every call, and that timestamp is what keeps renewals going. If the last queued
// operation is already an acquire, it takes the newest ttl and this callback, so one exchange
// answers all of them.
void DeepSleepController::acquire(double ttlSeconds, std::function<void(bool)> done) {
    {
        std::lock_guard lock(mutex_);
        if (!currentLeaseId_) currentLeaseId_ = makeUuid();
        lastAskedAt_ = clock_->now();
        if (!pending_.empty() && pending_.back().kind == Operation::acquire) {
            Operation& back = pending_.back();
            back.leaseId = currentLeaseId_;
            back.ttlSeconds = ttlSeconds;
            back.acquireDone.push_back(std::move(done));
        } else {
            Operation op{Operation::acquire, currentLeaseId_, ttlSeconds, {}, {}};
            op.acquireDone.push_back(std::move(done));
            pending_.push_back(std::move(op));
        }
    }
    wake_.notify_all();
}

void DeepSleepController::release(std::function<void()> done) {
    std::vector<std::function<void(bool)>> cancelled;
    {
        std::lock_guard lock(mutex_);
        // Moving out of the optional leaves it engaged with an empty string, hence the reset. The
        // next acquire() then makes a fresh id.
        std::optional<std::string> id = std::move(currentLeaseId_);
        currentLeaseId_.reset();
        renewal_.reset();
        // A release wins over every acquire still waiting.
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->kind == Operation::acquire) {
                for (auto& f : it->acquireDone) cancelled.push_back(std::move(f));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        if (!pending_.empty()) {
            // A release is already waiting; any id taken since then never reached the helper.
            pending_.back().releaseDone.push_back(std::move(done));
        } else {
            Operation op{Operation::release, std::move(id), 0, {}, {}};
            op.releaseDone.push_back(std::move(done));
            pending_.push_back(std::move(op));
        }
    }
    wake_.notify_all();
    // Cancelled callbacks run outside the lock with false, on the caller's thread.
    for (auto& f : cancelled)
        if (f) f(false);
}

// Queued operations always go before the stop check, so a release queued before destruction is
// still sent.
void DeepSleepController::run() {
    nameThisThread("deephold");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!pending_.empty()) {
            Operation op = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            perform(op);
            lock.lock();
            continue;
        }
        if (stopping_) return;
        if (!renewal_) {
            clock_->waitUntil(wake_, lock, MonotonicClock::TimePoint::max());
            continue;
        }
        const auto now = clock_->now();
        if (now < renewal_->due) {
            clock_->waitUntil(wake_, lock, renewal_->due);
            continue;
        }
        const auto halfTtl = std::chrono::duration<double>(renewal_->ttlSeconds / 2.0);
        // Example: with a ttl of 60, halfTtl is 30 s, so a last acquire 31 s ago stops renewals. A
        // NaN ttl fails the comparison and stops them as well.
        if (!(now - lastAskedAt_ <= halfTtl)) {
            // Nobody wants the hold any more; let the helper's lease run out.
            renewal_.reset();
            continue;
        }
        HelperRequest renew{HelperCommand::renew, renewal_->leaseId, renewal_->ttlSeconds};
        const std::string path = renewal_->socketPath;
        // Advancing by the interval keeps the schedule steady. If the worker fell behind by more
        // than one interval, it restarts from now instead of sending a burst: due 100, interval
        // 15, now 140 gives 115, which is not after 140, so the new due time is 155.
        renewal_->due += renewal_->interval;
        if (renewal_->due <= now) renewal_->due = now + renewal_->interval;
        lock.unlock();
        // A failed renewal leaves grant_ and renewal_ as they are, and the next renewal is still
        // tried.
        sendStaticRequest(renew, path, replyTimeout_);  // the answer changes nothing
        lock.lock();
    }
}

// The socket is chosen under the lock, but the exchange runs without it, so acquire() and
// release() can still queue work while the worker waits up to replyTimeout_.
void DeepSleepController::perform(Operation& op) {
    if (op.kind == Operation::acquire) {
        const std::string id = op.leaseId.value_or("");
        std::string path;
        {
            std::lock_guard lock(mutex_);
            path = chooseSocketLocked();
        }
        auto reply = sendStaticRequest(HelperRequest{HelperCommand::acquire, id, op.ttlSeconds}, path, replyTimeout_);
        const bool ok = reply && reply->ok;
        {
            DeepHoldGrant g;
            // No reply means unavailable; a reply with ok false means refused, with its error
            // text; a reply with ok true means held.
            g.state = ok ? DeepHoldGrant::State::held
                         : reply ? DeepHoldGrant::State::refused : DeepHoldGrant::State::unavailable;
            if (reply && !ok) g.error = reply->error.value_or("");
            if (reply) g.helperStatus = reply->status;
            std::lock_guard lock(mutex_);
            // A release queued meanwhile wins: what it gave back is not held.
            if (!ok || currentLeaseId_ == op.leaseId) grant_ = std::move(g);
        }
        if (ok) {
            bool fresh;
            {
                std::lock_guard lock(mutex_);
                // Re-acquiring the same id replaces renewal_ and restarts its due time from now.
                // It counts as not fresh, so it is logged only at debug level.
                fresh = !renewal_ || renewal_->leaseId != id;
                auto interval = std::chrono::duration_cast<MonotonicClock::Duration>(
                    std::chrono::duration<double>(renewalInterval(op.ttlSeconds)));
                // The renewal keeps the path the lease was granted on, so renewals go to that
                // helper even if the candidates change.
                renewal_ = Renewal{id, path, op.ttlSeconds, interval, clock_->now() + interval};
            }
            // A success resets the limiter, so the next failure is logged again.
            acquireFailureLog_.reset();
            // The coordinator asks every second; only a new lease is worth an info line.
            if (fresh)
                qCInfo(log::deepsleep()).noquote() << QStringLiteral("Successfully acquired deep hold lease %1").arg(log::q(log::escaped(id)));
            else
                qCDebug(log::deepsleep()).noquote() << QStringLiteral("Successfully acquired deep hold lease %1").arg(log::q(log::escaped(id)));
        } else if (acquireFailureLog_.shouldLog()) {
            qCCritical(log::deepsleep()) << "Failed to acquire deep hold from helper";
            const DeepHoldGrant g = grant();
            if (auto why = lidHoldProblemText(g)) qCCritical(log::deepsleep()).noquote() << log::q(*why);
        }
        // Callbacks run on the worker, after grant_ already reflects the answer.
        for (auto& f : op.acquireDone)
            if (f) f(ok);
        return;
    }
    {
        // Renewals stop and a held grant is cleared before anything is sent, so grant() never
        // reports held for a lease being given back. Failure grants are kept.
        std::lock_guard lock(mutex_);
        renewal_.reset();
        if (grant_.state == DeepHoldGrant::State::held) grant_ = DeepHoldGrant{};
    }
    // Without an id nothing is sent, but the callbacks still run. socketPath_ changes only in
    // chooseSocketLocked on this worker, so this is the path the last acquire used.
    if (op.leaseId) {
        const std::optional<HelperResponse> reply =
            sendStaticRequest(HelperRequest{HelperCommand::release, op.leaseId, std::nullopt}, socketPath(),
                              replyTimeout_);
        // Only a helper that took the release gave anything back; without one nothing was held.
        if (reply && reply->ok)
            qCInfo(log::deepsleep()).noquote() << QStringLiteral("Released deep hold lease %1").arg(log::q(log::escaped(*op.leaseId)));
    }
    for (auto& f : op.releaseDone)
        if (f) f();
}

namespace {

// One request and its reply on a new connection to path; `connected` tells
// whether the helper took the connection at all.
std::optional<HelperResponse> exchangeOn(const std::string& path, const std::string& bytes, bool& connected,
                                        std::chrono::milliseconds timeout) {
    connected = false;
    if (!isUsableSocketPath(path)) return std::nullopt;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // The timeout is at least 1 ms, because a zero timeval would mean no timeout at all. Example:
    // 1500 ms becomes {1 s, 500000 µs}.
    const auto ms = std::max<long long>(timeout.count(), 1);
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    const sockaddr_un addr = socketAddress(path);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // `connected` turns true only after connect succeeds, which tells the caller "nobody listens"
    // apart from "a helper took it but gave no usable reply".
    connected = true;
    ssize_t sent;
    do {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE. The outcome
        // is judged from the reply alone.
        sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);

    std::string buffer(kMessageBufferSize, '\0');
    ssize_t got;
    do {
        got = ::recv(fd, buffer.data(), buffer.size(), 0);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    // Zero means the peer closed the connection without replying; a negative value also covers the
    // receive timeout expiring.
    if (got <= 0) return std::nullopt;
    auto decoded = decodeHelperResponse(std::string_view(buffer.data(), static_cast<size_t>(got)));
    return decoded.value;
}

} // namespace

std::optional<HelperResponse> DeepSleepController::sendStaticRequest(const HelperRequest& request,
                                                                      const std::string& socketPath,
                                                                      std::chrono::milliseconds replyTimeout) {
    const std::string bytes = encodeHelperRequest(request);
    // Our own socket beside the shared one, where the helper serves us one:
    // no other user can connect to it, so no one else's connections can keep
    // ours out. A request it took is not sent again on the shared socket.
    bool connected = false;
    // A missing private socket costs only a failed connect before the shared socket is tried. A
    // helper on the private socket that answers nothing still yields no reply.
    auto reply = exchangeOn(paths::helperPrivateSocketPath(socketPath, ::geteuid()), bytes, connected, replyTimeout);
    if (connected) return reply;
    return exchangeOn(socketPath, bytes, connected, replyTimeout);
}

} // namespace quorvel
