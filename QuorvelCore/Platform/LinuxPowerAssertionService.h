#pragma once
// Idle-sleep assertions on Linux, through the interface the running desktop
// actually listens to (each interface one InhibitRoute, in its own file):
//
//   system (no automatic idle suspend, nothing else):
//     org.gnome.SessionManager      Inhibit("quorvel", 0, reason, 4)  (GNOME)
//     else org.freedesktop.PowerManagement.Inhibit                    (KDE Plasma, XFCE, ...)
//     else the desktop portal's Inhibit, flag 4
//      and logind "idle" where no desktop power manager is on the session bus
//          (a bare window manager or a headless session: logind's IdleAction suspends)
//   display (screen stays on):
//     org.gnome.SessionManager flag 8, else org.freedesktop.ScreenSaver;
//     never the portal's flag 8: the KDE backend passes it to PowerDevil as a
//     suspend inhibition (and grants before PowerDevil answers), the gtk one
//     hands it to gnome-session, which is asked directly.
//
// The portal is used only where its backend has something to pass a request
// to (gnome-session for the gtk backend, PowerDevil for the KDE one): without
// it the gtk backend answers "granted" to flag 8 and the KDE backend to both,
// and nothing is held.
//
// The portal answers later, through Response on the request object: 0 grants,
// anything else refuses; an inhibitor counts only once it was granted.
//
// ksmserver's ScreenSaver hands a display inhibitor to PowerDevil when it is
// taken, so a PowerDevil restart loses it although the ScreenSaver's owner
// stays: PowerDevil's policy agent is followed too.
//
// logind "idle" is never taken beside a desktop power manager: Plasma reads it
// as "keep the screen on", GNOME ignores it. Every service that grants an
// inhibitor drops it when our bus connection ends, so it dies with the process.
//
// The buses are watched: when a service that holds one of our inhibitors goes
// away (a desktop or logind restarting) the assertion reports not-held until it
// is taken again, which happens when the service returns, or by a retry at
// most every kRetryInterval.
//
// Nothing here waits on a bus: a stuck desktop daemon must not freeze the
// thread that asks (the GUI thread). Who owns each name is followed from
// NameOwnerChanged (read once at start with GetNameOwner, asynchronously),
// and every Inhibit is sent without waiting: its answer arrives later on the
// thread that created the service, like the portal's Response. So a wanted
// assertion is pending until its first grant (or the failure of every route)
// came; each assertion's state is kept here, derived from what its routes
// answered, and onChange tells of every change of it (granted, refused, lost,
// taken again). A refused assertion stays wanted and is asked for again. An Inhibit waits for its answer without a time
// limit: a grant that came after we had given up would be an inhibitor we could
// never release. But a route that has not answered within kDBusTimeoutMs has
// failed for its round, as a blocking call's timeout did (NoReply): a stuck
// daemon must not leave the assertion awaited for ever, the failure reported.
// The portal's Response gets as long again from the Inhibit's reply. Such a
// late route is not asked again while its answer is on its way, and a grant
// that comes late while the assertion is still wanted is kept (a fallback
// taken meanwhile is given back once a route the desktop listens to has
// granted). An answer that arrives for an assertion released or a service
// lost meanwhile is given back at once, to the bus name that sent it.
//
// A route whose service owns its name but has not exported its object yet
// (xfce4-power-manager claims the name first) is asked again within a fraction
// of a second, a few times, before the usual retry takes over.
// Releases are sent without waiting too; a service that granted something
// drops it anyway when our connection ends (logind when our descriptor closes).
//
// want(), unwant() and destruction belong to the thread that created the
// service (it must run an event loop); the queries may come from any thread.
// One made by onOwnThread() does its bus work (the asking, the answers,
// signals, timers and retries) on a thread of its own instead: a want() costs
// its caller a queued call, and the desktop's answers never wake the caller's
// thread (the GUI thread, where a hold's start or end should cost little).
// Each call of a route is in one CallState (asking, late, confirming, granted);
// which routes are asked, what confirms a grant and how it is given back are
// the routes' own (InhibitRoute.h).
// Its timers (the retry, the deadlines) and the time a power manager without
// a route is given come from a TimerSource: QTimers unless a test passes its own.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Foundation/Log.h"
#include "Foundation/TimerSource.h"
#include "Platform/InhibitRoute.h"
#include "Platform/PowerAssertionService.h"

namespace quorvel::platform {

class LinuxPowerAssertionService;

// Receives the signals the routes watch and the bus watch for the service.
class PowerAssertionBusWatch final : public QObject {
    Q_OBJECT
public:
    explicit PowerAssertionBusWatch(LinuxPowerAssertionService& service) : service_(service) {}
public slots:
    void signalled(const QDBusMessage& message);

private:
    LinuxPowerAssertionService& service_;
};

// The watchers of the answers still to come. They outlive the service: an
// answer that comes after it gives back what it brings. A service on its own
// thread hands them to the thread that ends it before its own thread stops.
class PowerAssertionPendingAnswers final : public QObject {
public:
    // From now on it deletes itself once the last answer came.
    void orphan();

protected:
    void childEvent(QChildEvent* event) override;

private:
    bool orphaned_ = false;
};

class LinuxPowerAssertionService final : public PowerAssertionService, private InhibitHost {
public:
    static constexpr auto kRetryInterval = std::chrono::seconds(3);
    // How long a power manager that came without a route of its own may take
    // to name one before the stand-in it makes pointless is given back
    // (given back at the second retry after it came).
    static constexpr auto kNoRouteGrace = std::chrono::seconds(5);

    LinuxPowerAssertionService();
    // The process's buses.
    explicit LinuxPowerAssertionService(std::shared_ptr<TimerSource> timers);
    LinuxPowerAssertionService(QDBusConnection systemBus, QDBusConnection sessionBus,
                               std::shared_ptr<TimerSource> timers = TimerSource::qt());
    // On the process's buses, its bus work on a thread of its own
    // ("quorvel-inhibit"), which ends with the service.
    static std::shared_ptr<LinuxPowerAssertionService> onOwnThread();
    ~LinuxPowerAssertionService() override;
    LinuxPowerAssertionService(const LinuxPowerAssertionService&) = delete;
    LinuxPowerAssertionService& operator=(const LinuxPowerAssertionService&) = delete;

    void want(AssertionType type, const std::string& name) override;
    void unwant(AssertionType type) override;
    AssertionStatus status(AssertionType type) const override;
    bool displayHoldAvailable() const override;
    void setOnChange(std::function<void(AssertionType)> onChange) override;

    // The portal's and gnome-session's Inhibit flags.
    static constexpr uint32_t kFlagSuspend = inhibit::kFlagSuspend;
    static constexpr uint32_t kFlagIdle = inhibit::kFlagIdle;

private:
    friend class PowerAssertionBusWatch;
    using Call = std::shared_ptr<InhibitCall>;
    struct OwnThread {};
    LinuxPowerAssertionService(QDBusConnection systemBus, QDBusConnection sessionBus,
                               std::shared_ptr<TimerSource> timers, std::optional<OwnThread> ownThread);
    // One wanted assertion: where it stands (state, derived from its calls
    // by settleLocked, which tells of every change) and how it got there.
    struct Held {
        AssertionType type;
        QString reason;
        AssertionState state = AssertionState::pending;
        bool noBus = false;  // nothing to ask: no bus connection at all
        std::vector<Call> calls;
        QStringList refusals;   // routes that answered no since it was last held
        bool everHeld = false;  // granted at least once (a later grant is a re-take)
        // Routes that refused outright, by the owner that did: not asked again until the desktop changes.
        std::map<const InhibitRoute*, QString> refusedBy;
        bool planned = false;     // its routes were chosen (the buses had been read)
        // The answers to the calls of one look at the buses, judged together once all came.
        QStringList roundErrors;
        bool roundAdded = false;      // a re-take was granted in this round
        bool roundStartHadAny = false;
        bool initialRound = true;     // the round want() started: its grants are the acquisition itself
        // Since when a desktop power manager is there without any route while a stand-in holds.
        std::optional<TimerSource::TimePoint> noRouteSince;
    };

    // InhibitHost
    QDBusConnection sessionBus() const override { return sessionBus_; }
    void watchSignal(const QString& service, const QString& path, const QString& interface,
                     const QString& member) override;
    void unwatchSignal(const QString& service, const QString& path, const QString& interface,
                       const QString& member) override;
    void ask(uint64_t call, int tag, const QDBusMessage& message) override;
    void startTimer(uint64_t call, int tag, std::chrono::milliseconds after) override;

    std::vector<const InhibitRoute*> plan(AssertionType type) const { return plannedRoutes(type, buses_); }
    std::string nothingToAsk(AssertionType type) const;
    bool refusedHere(const Held& held, const InhibitRoute* route) const;
    // Chooses the routes of a wanted assertion and asks them.
    void planLocked(Held& held);
    // The same on the service's thread, for the assertion of that id if it
    // is still wanted and not planned yet.
    void planWanted(uint32_t id);
    // Whether the calling thread is not the service's own.
    bool elsewhere() const;
    void take(const InhibitRoute& route, Held& held);
    void drop(InhibitCall& call);
    void reconcileLocked(Held& held, bool& retry);
    // The answers of a round all came: gives back what the desktop no longer
    // listens to and judges the result; true when a retry is due.
    bool roundEndLocked(Held& held);
    void scheduleRetry(bool soon = false);
    // On the service's thread: the retry, in `after` (replacing one that is set).
    void startRetry(std::chrono::milliseconds after);
    void reconcileAll(bool busChanged);
    // The Inhibit's answer; its deadline passed without it.
    void answered(const Call& call, const QDBusMessage& reply);
    void overdue(const Call& call);
    // A confirming call's signal, query answer or timer (kConfirmDeadline: the
    // time its grant was given passed).
    void signalled(const QDBusMessage& message);
    void callAnswered(uint64_t id, int tag, const QDBusMessage& reply);
    void callTimer(uint64_t id, int tag);
    static constexpr int kConfirmDeadline = -1;
    // What a confirming call said of its grant.
    void verdictLocked(Held& held, const Call& call, InhibitCall::Verdict verdict, bool& missing);
    void unconfirmedLocked(Held& held, const Call& call, bool& missing);
    // A route failed while its call was on: for the round when one is on.
    void failedLocked(Held& held, const Call& call, const QString& why, bool& missing);
    // The held assertion and call of that id, if any.
    std::pair<Held*, Call> findLocked(uint64_t id);
    void ownerChanged(const QString& name, const QString& owner);
    // Where an assertion stands, from its calls.
    static AssertionState stateOf(const Held& held);
    // Stores each assertion's state; the types whose state changed go to `changed`.
    void settleLocked(std::vector<AssertionType>& changed);
    // Tells of the changes (without the lock) and starts the retry when one is due.
    void announce(const std::vector<AssertionType>& changed, bool retry);
    // Runs fn with the reply once it came, on the service's thread. With
    // giveUpAfter, onGiveUp is called if that passes before the reply (never
    // after the service is gone), and fn still with the reply when it comes.
    void whenAnswered(QDBusPendingCall call, std::function<void(const QDBusMessage&)> fn,
                      std::optional<std::chrono::milliseconds> giveUpAfter = std::nullopt,
                      std::function<void()> onGiveUp = {});
    // Runs fn on the service's thread (at once when on it).
    void onServiceThread(std::function<void()> fn);
    static bool anyGranted(const Held& held);
    static bool anyPending(const Held& held);
    static bool anyAsking(const Held& held);
    // Gives back what a route the desktop no longer listens to holds, once one
    // it does listen to has granted (or none came); true while waiting for one.
    bool dropUnplannedLocked(Held& held);
    // Routes of the plan without a call, that a retry would ask.
    bool anyToAsk(const Held& held, const std::vector<const InhibitRoute*>& routes) const;
    void logHeldThrough(const Held& held, const QString& routes);

    QDBusConnection systemBus_;
    QDBusConnection sessionBus_;
    const std::shared_ptr<TimerSource> timers_;
    std::shared_ptr<TimerSource::Timer> retry_;  // used on the service's thread only
    mutable std::mutex mutex_;
    std::map<uint32_t, Held> held_;
    std::map<AssertionType, uint32_t> wanted_;  // the assertion wanted of each type
    uint32_t nextId_ = 1;
    uint64_t nextCall_ = 1;
    // Owners of the watched names as the bus last told; a name still in
    // unknown_ has not been answered yet.
    InhibitBuses buses_;
    QStringList unknown_;
    std::map<QString, int> watchedSignals_;  // how often each signal is watched
    std::function<void(AssertionType)> onChange_;
    // Callbacks running now; setOnChange() from another thread waits until
    // none runs, so the callback it replaced is not running once it returned.
    int callbacksRunning_ = 0;
    std::condition_variable callbacksDone_;
    log::RateLimiter lostLog_;
    // Quick retries left for a service whose object was not there yet.
    int soonRetries_ = kSoonRetries;
    bool retrySoon_ = false;  // set under the lock by an answer that asks for a quick retry
    static constexpr int kSoonRetries = 8;
    static constexpr int kSoonRetryMs = 250;
    log::RateLimiter refusalLog_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // answers after destruction give back
    std::unique_ptr<PowerAssertionBusWatch> watch_;  // service watchers, watched signals; the timers' context
    PowerAssertionPendingAnswers* pending_ = nullptr;  // the answers' watchers; orphaned, not deleted, by the service
    std::unique_ptr<QThread> thread_;                // the service's own thread, if it has one
};

} // namespace quorvel::platform
