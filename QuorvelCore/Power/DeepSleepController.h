#pragma once
// The application's side of lid-closed protection: asks the helper for a
// renewable lease, keeps the lease id, renews it and gives it back.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Log.h"
#include "Foundation/MonotonicClock.h"
#include "Power/DeepHoldProtocol.h"

namespace quorvel {

// What the helper made of the latest acquire: the lid is held only once the
// helper said so.
struct DeepHoldGrant {
    enum class State {
        none,         // nothing asked since the last release, or no answer yet
        held,         // the helper granted the lease
        unavailable,  // the helper could not be reached (not running, no socket, no answer)
        refused,      // the helper answered no; `error` is its text
    };
    State state = State::none;
    std::string error;
    // The helper's status in its latest reply, if it sent one.
    std::optional<DeepSleepStatus> helperStatus;

    bool isFailure() const { return state == State::unavailable || state == State::refused; }
    bool operator==(const DeepHoldGrant&) const = default;
};

// The short reason the lid is not held: "Lid hold unavailable — helper not
// running" or "Lid hold refused: <the helper's error>"; none unless it failed.
std::optional<std::string> lidHoldProblemText(const DeepHoldGrant& grant);
// How to start the helper: its installed systemd unit.
inline constexpr const char* kHelperStartCommand = "sudo systemctl enable --now quorvel-helper";
// What the user can do about a lid hold that failed: start the helper, or (a
// helper that keeps the lid only for a user at this computer) log in there;
// none when nothing is known to help.
std::optional<std::string> lidHoldFixText(const DeepHoldGrant& grant);
// The lid's state as one line under what is held (a notice's second line):
// why the lid is not held and what to do; none unless it failed.
std::optional<std::string> lidHoldNoticeLine(const DeepHoldGrant& grant);

// The lid hold as every surface tells it (popover, Overview, Power & Safety,
// tooltip, diagnostics): one rule for all of them, in every state of the
// decision, so none says the lid would be held while no helper is there.
struct LidHoldView {
    enum class State {
        off,          // lid protection switched off
        on,           // on, no hold needs the lid now, and a helper is there to ask
        requested,    // a hold needs the lid and the helper has not answered yet
        held,         // the helper granted the lease
        unavailable,  // no helper: its socket is missing, or it could not be reached
        refused,      // the helper answered no; `error` is its text
    };
    State state = State::on;
    std::string error;
    // Whether the current hold needs the lid (the helper is asked now).
    bool asked = false;

    // "Lid hold unavailable — helper not running" / "Lid hold refused: …";
    // none unless the lid would not be held.
    std::optional<std::string> problem() const;
    // What the user can do about it (see lidHoldFixText); none when nothing is known to help.
    std::optional<std::string> fix() const;
    bool operator==(const LidHoldView&) const = default;
};
// `holdNeedsLid`: the decision holds and asks for the lid. While it does, the
// helper's answer to the latest acquire tells; otherwise (idle, paused,
// blocked, or no answer yet) only whether a helper's socket is there, since
// an answer kept from an earlier hold may be out of date.
LidHoldView lidHoldView(bool protectionEnabled, bool holdNeedsLid, const DeepHoldGrant& latest, bool helperInstalled);
// The diagnostics report's "lidHoldStatus": "held", the reason it is not,
// "requested, no answer from the helper yet", or "off" / "not requested" with
// the reason a hold would get no lid, else the last attempt's failure.
std::string lidHoldDiagnosticsText(const LidHoldView& view, const DeepHoldGrant& latest);

class DeepSleepControlling {
public:
    virtual ~DeepSleepControlling() = default;
    // True while the client holds a lease id (also after an acquire the helper refused).
    virtual bool isDeepHoldActive() const = 0;
    // One "status" exchange on the calling thread (blocks for up to about 2 s).
    virtual DeepSleepStatus status() = 0;
    // Both return at once; the work runs on the client's worker, and `done`
    // (optional) is called there with the outcome.
    virtual void acquire(double ttlSeconds, std::function<void(bool)> done = {}) = 0;
    virtual void release(std::function<void()> done = {}) = 0;
    // The outcome of the latest acquire carried out (a failure stays known
    // after a release, until an acquire succeeds; a grant ends with the release).
    virtual DeepHoldGrant grant() const { return {}; }
    // Whether a helper's socket is where the next request would go (a file
    // test, asking nothing): what is known of the helper while no hold asks it.
    virtual bool isHelperInstalled() const { return true; }
};

// One worker thread carries out the wanted state in order: acquires queued
// behind each other collapse into one, a release cancels every acquire queued
// before it, and renewals run on the same worker, so none follows a release.
// Renewals stop by themselves when nobody has asked for the hold for half its
// time-to-live, so a caller that forgets the hold cannot keep it alive.
// Where a helper may listen when no socket was named: the root helper's
// socket, else the per-user helper's.
struct HelperSocketCandidates {
    std::string system;
    std::string user;
    static HelperSocketCandidates defaults();
};

// How long one exchange with the helper waits to send its request and for the
// reply, unless the caller says otherwise.
inline constexpr std::chrono::milliseconds kHelperReplyTimeout{1000};

class DeepSleepController final : public DeepSleepControlling {
public:
    // Without a path: the socket QUORVEL_HELPER_SOCKET names, else the root
    // helper's socket when that file exists, else the per-user helper socket
    // in the data directory. That choice is made again before every acquire
    // while no lease is held, so a helper started after the application (as
    // the lid notice tells the user to) is used at the next try. Renewals are
    // timed on `clock`; each exchange waits `replyTimeout` for the helper.
    explicit DeepSleepController(std::optional<std::string> socketPath = std::nullopt,
                                 std::shared_ptr<MonotonicClock> clock = MonotonicClock::steady(),
                                 std::chrono::milliseconds replyTimeout = kHelperReplyTimeout);
    DeepSleepController(std::optional<std::string> socketPath, HelperSocketCandidates candidates,
                        std::shared_ptr<MonotonicClock> clock = MonotonicClock::steady(),
                        std::chrono::milliseconds replyTimeout = kHelperReplyTimeout);
    // Drops queued acquires, carries out a queued release, stops renewing.
    ~DeepSleepController() override;
    DeepSleepController(const DeepSleepController&) = delete;
    DeepSleepController& operator=(const DeepSleepController&) = delete;

    bool isDeepHoldActive() const override;
    DeepSleepStatus status() override;
    void acquire(double ttlSeconds, std::function<void(bool)> done = {}) override;
    void release(std::function<void()> done = {}) override;
    DeepHoldGrant grant() const override;
    bool isHelperInstalled() const override;

    // The socket the client talks to now.
    std::string socketPath() const;
    std::optional<std::string> currentLeaseId() const;

    // max(ttl / 4, 5 s).
    static double renewalInterval(double ttlSeconds);
    // One request and one reply on a new connection; none on any failure
    // (no helper, path over 102 bytes, no room to send or no reply within
    // `replyTimeout`, bad reply). The connection goes to the caller's own
    // socket beside socketPath where the helper serves one (see HelperDaemon),
    // else to socketPath.
    static std::optional<HelperResponse> sendStaticRequest(
        const HelperRequest& request, const std::string& socketPath,
        std::chrono::milliseconds replyTimeout = kHelperReplyTimeout);

private:
    struct Operation {
        enum Kind { acquire, release } kind;
        std::optional<std::string> leaseId;
        double ttlSeconds = 0;
        std::vector<std::function<void(bool)>> acquireDone;
        std::vector<std::function<void()>> releaseDone;
    };
    struct Renewal {
        std::string leaseId;
        std::string socketPath;  // where the lease was granted
        double ttlSeconds = 0;
        MonotonicClock::Duration interval{};
        MonotonicClock::TimePoint due;
    };

    void run();
    void perform(Operation& op);
    // The socket to use now: a named one, else looked for again while nothing is held.
    std::string chooseSocketLocked();

    const bool socketNamed_;
    const HelperSocketCandidates candidates_;
    const std::shared_ptr<MonotonicClock> clock_;
    const std::chrono::milliseconds replyTimeout_;
    std::string socketPath_;  // guarded by mutex_
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::string> currentLeaseId_;
    std::deque<Operation> pending_;
    std::optional<Renewal> renewal_;
    DeepHoldGrant grant_;
    MonotonicClock::TimePoint lastAskedAt_{};
    bool stopping_ = false;
    log::RateLimiter acquireFailureLog_;
    std::thread worker_;
};

} // namespace quorvel
