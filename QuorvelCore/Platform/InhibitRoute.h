#pragma once
// One desktop interface through which LinuxPowerAssertionService holds an
// idle-sleep assertion: when it applies, the Inhibit it sends, how it reads
// the answer and what confirms the grant, and how it gives back what it got.
// Each route is one small class in its own file and one row of inhibitRoutes();
// the service keeps the state machine common to all of them.
//
// A route is stateless and lives as long as the process (an answer that comes
// after the service is gone is still given back through it); what one Inhibit
// brought (a cookie, a descriptor, a request object) lives in its InhibitCall.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QStringList>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "Platform/PowerAssertionService.h"

namespace quorvel::platform {

// The owner of every name the routes follow, as the bus last told (empty: nobody).
class InhibitBuses {
public:
    QString owner(const QString& name) const;
    bool owned(const QString& name) const { return !owner(name).isEmpty(); }
    void setOwner(const QString& name, const QString& owner) { owners_[name] = owner; }
    // A desktop power manager runs: it decides idle suspend itself.
    bool desktopPowerManager() const;

    // Session-bus names of desktop power managers: where one runs, a logind
    // "idle" inhibitor means something else to it (Plasma: keep the screen on)
    // or nothing (GNOME).
    static const QStringList& desktopPowerManagers();
    // Every session-bus name followed (the power managers, and what the routes ask).
    static QStringList sessionNames();

private:
    std::map<QString, QString> owners_;
};

// Where one Inhibit stands.
enum class CallState {
    asking,          // its answer awaited, within its deadline
    late,            // its answer awaited past its deadline: failed for its round, a grant still counts
    confirming,      // answered; the grant itself awaited (the portal's Response, PowerDevil listing it)
    confirmingLate,  // the same past the time the grant was given
    granted,         // held
};

inline bool awaitsReply(CallState s) { return s == CallState::asking || s == CallState::late; }
inline bool isLate(CallState s) { return s == CallState::late || s == CallState::confirmingLate; }
inline bool isConfirming(CallState s) { return s == CallState::confirming || s == CallState::confirmingLate; }

// What a call may use of the service while it waits for its grant. Used
// under the service's lock: asking and answers on the service's thread, a
// give-back also from the thread that stopped wanting the hold.
class InhibitHost {
public:
    virtual ~InhibitHost() = default;
    virtual QDBusConnection sessionBus() const = 0;
    // Hands every such signal to the calls that are confirming, until unwatched
    // (as often as it was watched).
    virtual void watchSignal(const QString& service, const QString& path, const QString& interface,
                             const QString& member) = 0;
    virtual void unwatchSignal(const QString& service, const QString& path, const QString& interface,
                               const QString& member) = 0;
    // Sends `message` on the session bus without waiting; the answer goes to the
    // call's answered(tag, ...) if it is still confirming then.
    virtual void ask(uint64_t call, int tag, const QDBusMessage& message) = 0;
    // The call's timer(tag) in `after`, if it is still confirming then.
    virtual void startTimer(uint64_t call, int tag, std::chrono::milliseconds after) = 0;
};

class InhibitRoute;

// One Inhibit of one route, and what it brought.
class InhibitCall {
public:
    // What became of a grant awaited.
    enum class Verdict { none, granted, refused };

    InhibitCall(const InhibitRoute& route, AssertionType type, QString reason, QString owner)
        : type(type), reason(std::move(reason)), owner(std::move(owner)), route_(route) {}
    virtual ~InhibitCall() = default;
    InhibitCall(const InhibitCall&) = delete;
    InhibitCall& operator=(const InhibitCall&) = delete;

    const InhibitRoute& route() const { return route_; }

    const AssertionType type;
    const QString reason;
    QString owner;  // the unique name asked, then the one that answered (and holds it)
    CallState state = CallState::asking;
    uint64_t id = 0;  // set by the service

    // The Inhibit to send; called once, just before it goes (the portal
    // subscribes to its answer here).
    virtual QDBusMessage request(InhibitHost& host) = 0;
    // Reads the Inhibit's answer (a reply message): empty when it brought what
    // it should, else why not. On failure the call holds nothing.
    virtual QString read(const QDBusMessage& reply, InhibitHost& host) = 0;
    // Whether a good answer still has to be confirmed before it holds, at the
    // owners the bus has told of by the time it came.
    virtual bool needsConfirming(const InhibitBuses&) const { return false; }
    // While confirming: how long the grant is given, and what its absence then fails with.
    virtual std::chrono::milliseconds confirmingTime() const { return {}; }
    virtual QString unconfirmed() const { return {}; }
    // Starts what tells of the grant (a late confirming call too).
    virtual void startConfirming(InhibitHost&) {}
    // A watched signal, an answer to ask(), a timer of its own.
    virtual Verdict signalled(const QDBusMessage&, InhibitHost&) { return Verdict::none; }
    virtual Verdict answered(int /*tag*/, const QDBusMessage&, InhibitHost&) { return Verdict::none; }
    virtual Verdict timer(int /*tag*/, InhibitHost&) { return Verdict::none; }
    // Why a refusal came (after signalled/answered said refused); the call then holds nothing.
    virtual QString refusal() const { return {}; }
    // What the status says while its grant is awaited.
    virtual QString awaiting() const { return QStringLiteral("no answer yet"); }
    // Gives back what it holds, to the owner that granted it, and stops
    // watching. Never called while its answer is awaited.
    virtual void release(InhibitHost& host) = 0;
    // Lost although its service's owner stayed (logind: nobody reads the
    // descriptor; the screen saver: the PowerDevil it was handed to is gone).
    virtual bool lost(const InhibitBuses&) const { return false; }
    // Whether an answer still awaited is worth having at these owners.
    virtual bool stillMeant(const InhibitBuses&) const { return true; }

private:
    const InhibitRoute& route_;
};

// An Inhibit answered with a cookie and released with it (gnome-session, the
// freedesktop power manager, the screen saver).
class CookieInhibitCall : public InhibitCall {
public:
    // Where the cookie goes back to.
    struct Release {
        QString service, path, interface, method;
        void send(const QDBusConnection& bus, const QString& owner, uint32_t cookie) const;
        // What an answer nobody waits for any more brought, to the owner that sent it.
        void giveBack(const QDBusConnection& bus, const QDBusMessage& reply) const;
    };
    CookieInhibitCall(const InhibitRoute& route, AssertionType type, QString reason, QString owner,
                      QDBusMessage inhibit, Release release)
        : InhibitCall(route, type, std::move(reason), std::move(owner)), inhibit_(std::move(inhibit)),
          release_(std::move(release)) {}
    QDBusMessage request(InhibitHost&) override { return inhibit_; }
    QString read(const QDBusMessage& reply, InhibitHost& host) override;
    void release(InhibitHost& host) override;

protected:
    uint32_t cookie() const { return cookie_; }

private:
    QDBusMessage inhibit_;
    Release release_;
    uint32_t cookie_ = 0;
    bool holds_ = false;
};

class InhibitRoute {
public:
    virtual ~InhibitRoute() = default;
    // The interface, as logs and the status name it.
    virtual const char* name() const = 0;
    // The bus name whose owner is asked (and followed).
    virtual QString service() const = 0;
    virtual bool onSystemBus() const { return false; }
    // The routes of the lowest rank that apply to an assertion are the ones
    // asked; a negative rank: never for this type.
    virtual int rank(AssertionType type) const = 0;
    // Whether the route applies at these owners (its rank aside).
    virtual bool applies(AssertionType type, const InhibitBuses& buses) const = 0;
    virtual std::unique_ptr<InhibitCall> call(AssertionType type, const QString& reason,
                                              const InhibitBuses& buses) const = 0;
    // The status's name for a hold of this type.
    virtual std::string held(AssertionType) const { return name(); }
    // Gives back what an answer nobody waits for any more brought (the service
    // may be gone), to the very owner that sent it.
    virtual void giveBack(const QDBusConnection& sessionBus, const QDBusMessage& reply) const = 0;
};

// Every route, the order being that of the status and the log.
const std::vector<const InhibitRoute*>& inhibitRoutes();
// The routes to ask for an assertion at these owners.
std::vector<const InhibitRoute*> plannedRoutes(AssertionType type, const InhibitBuses& buses);

// Each route's single instance (the rows of inhibitRoutes()).
const InhibitRoute& gnomeSessionRoute();
const InhibitRoute& powerManagementRoute();
const InhibitRoute& screenSaverRoute();
const InhibitRoute& portalRoute();
const InhibitRoute& logindRoute();

// Names shared by several routes.
namespace inhibit {
inline const QString kWho = QStringLiteral("Quorvel");
inline const QString kGnomeSession = QStringLiteral("org.gnome.SessionManager");
inline const QString kPowerManagement = QStringLiteral("org.freedesktop.PowerManagement");
inline const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
inline const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString kLogind = QStringLiteral("org.freedesktop.login1");
inline const QString kPowerDevil = QStringLiteral("org.kde.Solid.PowerManagement");
// What ksmserver's screen saver and the portal's KDE backend hand inhibitions
// to, and what lists PowerDevil's inhibitions; PowerDevil claims it last.
inline const QString kPolicyAgent = QStringLiteral("org.kde.Solid.PowerManagement.PolicyAgent");
inline const QString kPolicyAgentPath = QStringLiteral("/org/kde/Solid/PowerManagement/PolicyAgent");
// The Inhibit flags of the portal and gnome-session.
inline constexpr uint32_t kFlagSuspend = 4;
inline constexpr uint32_t kFlagIdle = 8;
inline uint32_t flagsFor(AssertionType type) {
    return type == AssertionType::preventUserIdleSystemSleep ? kFlagSuspend : kFlagIdle;
}
// A cookie-keyed answer (u): the cookie, or nothing.
bool readCookie(const QDBusMessage& reply, uint32_t& cookie);
// What a call not answered in time fails with: the error libdbus gives a
// call whose timeout expired.
QDBusMessage noReply();
// The destination of a release: the owner that granted, else the name.
inline QString to(const QString& owner, const QString& name) { return owner.isEmpty() ? name : owner; }
} // namespace inhibit

} // namespace quorvel::platform
