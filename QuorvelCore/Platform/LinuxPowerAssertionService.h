#pragma once
// Idle-sleep assertions on Linux, through the interface the running desktop
// actually listens to:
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
// anything else refuses. We subscribe to the request's path (derived from our
// unique name and a handle_token) before asking, and an inhibitor counts only
// once it was granted.
//
// ksmserver's ScreenSaver hands a display inhibitor to PowerDevil when it is
// taken, so a PowerDevil restart loses it although the ScreenSaver's owner
// stays: PowerDevil's policy agent is followed too (its name, which PowerDevil
// claims last: an inhibitor taken when its first name appears would be handed
// to nobody).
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
// Its timers (the retry, the deadlines) and the time a power manager without
// a route is given come from a TimerSource: QTimers unless a test passes its own.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Foundation/Log.h"
#include "Foundation/TimerSource.h"
#include "Platform/PowerAssertionService.h"

namespace quorvel::platform {

class LinuxPowerAssertionService;

// Receives the portal's Response signals and the bus watch for the service.
class PowerAssertionBusWatch final : public QObject {
    Q_OBJECT
public:
    explicit PowerAssertionBusWatch(LinuxPowerAssertionService& service) : service_(service) {}
public slots:
    void portalResponse(const QDBusMessage& message);

private:
    LinuxPowerAssertionService& service_;
};

class LinuxPowerAssertionService final : public PowerAssertionService {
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
    ~LinuxPowerAssertionService() override;
    LinuxPowerAssertionService(const LinuxPowerAssertionService&) = delete;
    LinuxPowerAssertionService& operator=(const LinuxPowerAssertionService&) = delete;

    void want(AssertionType type, const std::string& name) override;
    void unwant(AssertionType type) override;
    AssertionStatus status(AssertionType type) const override;
    bool displayHoldAvailable() const override;
    void setOnChange(std::function<void(AssertionType)> onChange) override;

    // The portal's and gnome-session's Inhibit flags.
    static constexpr uint32_t kFlagSuspend = 4;
    static constexpr uint32_t kFlagIdle = 8;

private:
    friend class PowerAssertionBusWatch;
    enum class Route { gnomeSession, powerManagement, screenSaver, portal, logind };
    struct Handle {
        Route route;
        QString owner;  // the unique bus name that granted it (asked, while call is set)
        uint32_t cookie = 0;
        QString portalRequest;
        QDBusUnixFileDescriptor fd;  // logind: closing it releases
        bool granted = false;        // false while an answer (the call's, the portal's) is awaited
        QString powerDevil;          // screen saver: PowerDevil's policy agent when it was taken
        uint64_t call = 0;           // the Inhibit call whose answer is awaited; 0 once it came
        // Past its deadline with the answer still to come: failed for its round
        // and not asked again meanwhile; a grant that comes still counts.
        bool late = false;
    };
    // One wanted assertion: where it stands (state, derived from its handles
    // by settleLocked, which tells of every change) and how it got there.
    struct Held {
        AssertionType type;
        QString reason;
        AssertionState state = AssertionState::pending;
        bool noBus = false;  // nothing to ask: no bus connection at all
        std::vector<Handle> handles;
        QStringList refusals;   // routes that answered no since it was last held
        bool everHeld = false;  // granted at least once (a later grant is a re-take)
        QString portalRefusedBy;  // the portal owner that refused it, until the desktop changes
        bool planned = false;     // its routes were chosen (the buses had been read)
        // The answers to the calls of one look at the buses, judged together once all came.
        QStringList roundErrors;
        bool roundAdded = false;      // a re-take was granted in this round
        bool roundStartHadAny = false;
        bool initialRound = true;     // the round want() started: its grants are the acquisition itself
        // Since when a desktop power manager is there without any route while a stand-in holds.
        std::optional<TimerSource::TimePoint> noRouteSince;
    };
    struct BusState;
    // What a reply handler needs to know of the call it answers.
    struct Asked {
        uint64_t call;
        Route route;
        QString expectedRequest;  // portal: the request path subscribed to before asking
    };

    BusState busState() const;
    std::vector<Route> plan(AssertionType type, const BusState& buses) const;
    static std::string nothingToAsk(AssertionType type, const BusState& buses);
    void take(Route route, Held& held, const BusState& buses);
    void drop(Handle& handle, bool serviceStillThere);
    void reconcileLocked(Held& held, const BusState& buses, bool& retry);
    // The answers of a round all came: gives back what the desktop no longer
    // listens to and judges the result; true when a retry is due.
    bool roundEndLocked(Held& held, const BusState& buses);
    void scheduleRetry(bool soon = false);
    // On the service's thread: the retry, in `after` (replacing one that is set).
    void startRetry(std::chrono::milliseconds after);
    // The deadline of an Inhibit call passed without its answer.
    void overdue(const Asked& asked);
    void reconcileAll(bool busChanged);
    void answered(const Asked& asked, const QDBusMessage& reply);
    void portalAnswered(const QString& path, uint32_t response);
    // Gives the portal's Response kDBusTimeoutMs from the Inhibit's reply; past
    // that, portalUnanswered() fails the route (NoReply) and closes the request.
    void awaitPortalResponse(const QString& path);
    void portalUnanswered(const QString& path);
    // The portal's request came to nothing: that route failed, for the round when one is on.
    void portalFailedLocked(Held& held, std::vector<Handle>::iterator it, const QString& why, bool& missing);
    void watchPortalRequest(const QString& path);
    void unwatchPortalRequest(const QString& path);
    void ownerChanged(const QString& name, const QString& owner);
    // Where an assertion stands, from its handles.
    static AssertionState stateOf(const Held& held);
    // Stores each assertion's state; the types whose state changed go to `changed`.
    void settleLocked(std::vector<AssertionType>& changed);
    // Tells of the changes (without the lock) and starts the retry when one is due.
    void announce(const std::vector<AssertionType>& changed, bool retry);
    // Runs fn with the reply once it came, on the service's thread. With
    // giveUpAfter, fn first gets a NoReply error if that passes before the
    // reply (never after the service is gone), and the reply still when it comes.
    // With onGiveUp too, that is called at the deadline instead of fn.
    void whenAnswered(QDBusPendingCall call, std::function<void(const QDBusMessage&)> fn,
                      std::optional<std::chrono::milliseconds> giveUpAfter = std::nullopt,
                      std::function<void()> onGiveUp = {});
    // Gives back what an answer nobody waits for any more brought.
    static void giveBack(const QDBusConnection& sessionBus, Route route, const QDBusMessage& reply);
    static bool anyGranted(const Held& held);
    static bool anyPending(const Held& held);
    static bool anyAsking(const Held& held);
    // Gives back what a route the desktop no longer listens to holds, once one
    // it does listen to has granted (or none came); true while waiting for one.
    bool dropUnplannedLocked(Held& held, const BusState& buses);
    // Routes of the plan without a handle, that a retry would ask.
    bool anyToAsk(const Held& held, const std::vector<Route>& routes, const BusState& buses) const;
    static const char* routeName(Route route);

    QDBusConnection systemBus_;
    QDBusConnection sessionBus_;
    const std::shared_ptr<TimerSource> timers_;
    std::shared_ptr<TimerSource::Timer> retry_;  // used on the service's thread only
    mutable std::mutex mutex_;
    std::map<uint32_t, Held> held_;
    std::map<AssertionType, uint32_t> wanted_;  // the assertion wanted of each type
    uint32_t nextId_ = 1;
    uint64_t nextCall_ = 1;
    // Owners of the watched names as the bus last told (empty: nobody); a name
    // still in unknown_ has not been answered yet.
    std::map<QString, QString> sessionOwners_;
    QString logindOwner_;
    QStringList unknown_;
    std::function<void(AssertionType)> onChange_;
    log::RateLimiter lostLog_;
    // Quick retries left for a service whose object was not there yet.
    int soonRetries_ = kSoonRetries;
    bool retrySoon_ = false;  // set under the lock by an answer that asks for a quick retry
    static constexpr int kSoonRetries = 8;
    static constexpr int kSoonRetryMs = 250;
    log::RateLimiter refusalLog_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // answers after destruction give back
    std::unique_ptr<PowerAssertionBusWatch> watch_;  // service watchers, portal answers; the timers' context
};

} // namespace quorvel::platform
