#include "Platform/LinuxPowerAssertionService.h"

#include <poll.h>

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QMetaObject>
#include <QThread>
#include <QVariantMap>
#include <algorithm>
#include <limits>
#include <utility>

#include "Platform/DBusSupport.h"

namespace quorvel::platform {

namespace {
const QString kBus = QStringLiteral("org.freedesktop.DBus");
const QString kBusPath = QStringLiteral("/org/freedesktop/DBus");
const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kGnomeSession = QStringLiteral("org.gnome.SessionManager");
const QString kGnomeSessionPath = QStringLiteral("/org/gnome/SessionManager");
const QString kPowerManagement = QStringLiteral("org.freedesktop.PowerManagement");
const QString kPowerManagementPath = QStringLiteral("/org/freedesktop/PowerManagement/Inhibit");
const QString kPowerManagementInhibit = QStringLiteral("org.freedesktop.PowerManagement.Inhibit");
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInhibit = QStringLiteral("org.freedesktop.portal.Inhibit");
const QString kPortalRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kPowerDevil = QStringLiteral("org.kde.Solid.PowerManagement");
// What ksmserver's screen saver and the portal's KDE backend hand inhibitions
// to; PowerDevil claims it last, once it can take them.
const QString kPolicyAgent = QStringLiteral("org.kde.Solid.PowerManagement.PolicyAgent");
const QString kWho = QStringLiteral("Quorvel");
// gnome-session drops an inhibitor without an application id: name ourselves.
const QString kGnomeAppId = QStringLiteral("quorvel");

// An Inhibit waits for its answer as long as the daemon takes (libdbus's
// "infinite"): nobody waits on it, and a grant that came after we had given up
// could never be released. A daemon that dies answers at once (NoReply).
constexpr int kNoTimeLimit = std::numeric_limits<int>::max();

// What a route that has not answered in time fails with: the error libdbus
// gives a call whose timeout expired.
QDBusMessage noReply() {
    return QDBusMessage::createError(
        QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
        QStringLiteral("Did not receive a reply. Possible causes include: the remote application did not send a "
                       "reply, the message bus security policy blocked the reply, the reply timeout expired, or "
                       "the network connection was broken."));
}

// Session-bus names of desktop power managers: where one runs, it decides idle
// suspend itself, and a logind "idle" inhibitor would mean something else to it
// (Plasma: keep the screen on) or nothing (GNOME).
const QStringList kDesktopPowerManagers = {
    kGnomeSession,
    kPowerManagement,
    kPowerDevil,
    QStringLiteral("org.gnome.SettingsDaemon.Power"),
    QStringLiteral("org.xfce.PowerManager"),
    QStringLiteral("org.mate.PowerManager"),
    QStringLiteral("org.cinnamon.SettingsDaemon.Power"),
};

QDBusMessage methodCall(const QString& service, const QString& path, const QString& interface, const QString& method,
                        const QVariantList& args = {}) {
    QDBusMessage msg = QDBusMessage::createMethodCall(service, path, interface, method);
    msg.setArguments(args);
    return msg;
}

// A logind inhibitor is a pipe whose reading end logind keeps; when nobody
// reads it any more the inhibitor is gone.
bool readerGone(const QDBusUnixFileDescriptor& fd) {
    if (!fd.isValid()) return true;
    pollfd p{fd.fileDescriptor(), POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}
} // namespace

// The unique owner of every name that matters, as the bus last told.
struct LinuxPowerAssertionService::BusState {
    QString gnomeSession, powerManagement, screenSaver, portal, logind, powerDevil;
    bool desktopPowerManager = false;

    QString ownerFor(Route route) const {
        switch (route) {
        case Route::gnomeSession: return gnomeSession;
        case Route::powerManagement: return powerManagement;
        case Route::screenSaver: return screenSaver;
        case Route::portal: return portal;
        case Route::logind: return logind;
        }
        return {};
    }
};

LinuxPowerAssertionService::LinuxPowerAssertionService()
    : LinuxPowerAssertionService(QDBusConnection::systemBus(), QDBusConnection::sessionBus()) {}

LinuxPowerAssertionService::LinuxPowerAssertionService(std::shared_ptr<TimerSource> timers)
    : LinuxPowerAssertionService(QDBusConnection::systemBus(), QDBusConnection::sessionBus(), std::move(timers)) {}

LinuxPowerAssertionService::LinuxPowerAssertionService(QDBusConnection systemBus, QDBusConnection sessionBus,
                                                       std::shared_ptr<TimerSource> timers)
    : systemBus_(std::move(systemBus)), sessionBus_(std::move(sessionBus)), timers_(std::move(timers)) {
    watch_ = std::make_unique<PowerAssertionBusWatch>(*this);
    auto onChange = [this](const QString& name, const QString&, const QString& owner) { ownerChanged(name, owner); };
    // Watch first, then ask: a change after the answer comes as a signal after it.
    std::vector<std::pair<QDBusConnection, QString>> names;
    if (sessionBus_.isConnected()) {
        QStringList watched = kDesktopPowerManagers;
        watched << kScreenSaver << kPortal << kPolicyAgent;
        auto* w = new QDBusServiceWatcher(QString(), sessionBus_, QDBusServiceWatcher::WatchForOwnerChange, watch_.get());
        w->setWatchedServices(watched);
        QObject::connect(w, &QDBusServiceWatcher::serviceOwnerChanged, watch_.get(), onChange);
        for (const QString& name : watched) names.emplace_back(sessionBus_, name);
    }
    if (systemBus_.isConnected()) {
        auto* w = new QDBusServiceWatcher(kLogind, systemBus_, QDBusServiceWatcher::WatchForOwnerChange, watch_.get());
        QObject::connect(w, &QDBusServiceWatcher::serviceOwnerChanged, watch_.get(), onChange);
        names.emplace_back(systemBus_, kLogind);
    }
    for (const auto& [bus, name] : names) unknown_ << name;
    for (const auto& [bus, name] : names) {
        std::weak_ptr<bool> alive = alive_;
        // Without a time limit either: an owner taken for absent would stay so until it changes.
        whenAnswered(bus.asyncCall(methodCall(kBus, kBusPath, kBus, QStringLiteral("GetNameOwner"), {name}),
                                   kNoTimeLimit),
                     [this, alive, name = name](const QDBusMessage& r) {
                         if (alive.expired()) return;
                         // No owner answers an error (NameHasNoOwner).
                         const bool owned = r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty();
                         ownerChanged(name, owned ? r.arguments().at(0).toString() : QString());
                     });
    }
}

void PowerAssertionBusWatch::portalResponse(const QDBusMessage& message) {
    // Response(u response, a{sv} results)
    const QVariantList args = message.arguments();
    if (args.isEmpty()) return;
    bool ok = false;
    const uint32_t response = args.at(0).toUInt(&ok);
    service_.portalAnswered(message.path(), ok ? response : 2);
}

LinuxPowerAssertionService::~LinuxPowerAssertionService() {
    alive_.reset();  // answers still to come give back what they bring
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, held] : held_)
            for (auto& h : held.handles) drop(h, true);
        held_.clear();
        wanted_.clear();
    }
    watch_.reset();
}

const char* LinuxPowerAssertionService::routeName(Route route) {
    switch (route) {
    case Route::gnomeSession: return "org.gnome.SessionManager";
    case Route::powerManagement: return "org.freedesktop.PowerManagement";
    case Route::screenSaver: return "org.freedesktop.ScreenSaver";
    case Route::portal: return "org.freedesktop.portal.Inhibit";
    case Route::logind: return "org.freedesktop.login1";
    }
    return "";
}

void LinuxPowerAssertionService::whenAnswered(QDBusPendingCall call, std::function<void(const QDBusMessage&)> fn,
                                              std::optional<std::chrono::milliseconds> giveUpAfter,
                                              std::function<void()> onGiveUp) {
    // The watcher lives until the answer came (and after the service, for an
    // answer that has to be given back); the deadline dies with the service.
    QObject* owner = watch_.get();
    auto attach = [call, fn, giveUpAfter, onGiveUp, owner, timers = timers_] {
        std::shared_ptr<TimerSource::Timer> deadline;
        if (giveUpAfter && owner) {
            deadline = timers->start(*giveUpAfter, owner, [fn, onGiveUp] {
                if (onGiveUp) onGiveUp();
                else fn(noReply());
            });
        }
        auto* watcher = new QDBusPendingCallWatcher(call);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [fn, deadline](QDBusPendingCallWatcher* self) {
                             self->deleteLater();
                             // Answered in time: the deadline is over. Answered late: it passed already.
                             if (deadline) deadline->stop();
                             fn(self->reply());
                         });
    };
    if (!watch_ || QThread::currentThread() == watch_->thread()) attach();
    else QMetaObject::invokeMethod(watch_.get(), attach, Qt::QueuedConnection);
}

void LinuxPowerAssertionService::ownerChanged(const QString& name, const QString& owner) {
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        if (name == kLogind) logindOwner_ = owner;
        else sessionOwners_[name] = owner;
        unknown_.removeAll(name);
        soonRetries_ = kSoonRetries;  // a newcomer may need a moment to export its object
        known = unknown_.isEmpty();
    }
    if (known) reconcileAll(true);
}

LinuxPowerAssertionService::BusState LinuxPowerAssertionService::busState() const {
    auto owner = [this](const QString& name) {
        auto it = sessionOwners_.find(name);
        return it == sessionOwners_.end() ? QString() : it->second;
    };
    BusState s;
    s.gnomeSession = owner(kGnomeSession);
    s.powerManagement = owner(kPowerManagement);
    s.screenSaver = owner(kScreenSaver);
    s.portal = owner(kPortal);
    s.logind = logindOwner_;
    s.powerDevil = owner(kPolicyAgent);
    s.desktopPowerManager = std::any_of(kDesktopPowerManagers.begin(), kDesktopPowerManagers.end(),
                                        [&](const QString& name) { return !owner(name).isEmpty(); });
    return s;
}

std::vector<LinuxPowerAssertionService::Route> LinuxPowerAssertionService::plan(AssertionType type,
                                                                                  const BusState& b) const {
    std::vector<Route> routes;
    // The portal only where its backend has something to hand the request to
    // (the gtk backend gnome-session, the KDE backend PowerDevil): without it
    // the gtk backend still grants flag 8, the KDE backend both flags.
    const bool portalHonoured = !b.portal.isEmpty() && (!b.gnomeSession.isEmpty() || !b.powerDevil.isEmpty());
    if (type == AssertionType::preventUserIdleSystemSleep) {
        if (!b.gnomeSession.isEmpty()) routes.push_back(Route::gnomeSession);
        else if (!b.powerManagement.isEmpty()) routes.push_back(Route::powerManagement);
        else {
            if (portalHonoured) routes.push_back(Route::portal);
            if (!b.logind.isEmpty() && !b.desktopPowerManager) routes.push_back(Route::logind);
        }
    } else {
        // Never the portal: its gtk backend hands flag 8 to gnome-session (asked
        // directly above), and its KDE backend (Debian 12's 5.27) passes it to
        // PowerDevil as a suspend inhibition and grants it before PowerDevil
        // answers, so the screen would not be kept on at all.
        if (!b.gnomeSession.isEmpty()) routes.push_back(Route::gnomeSession);
        else if (!b.screenSaver.isEmpty()) routes.push_back(Route::screenSaver);
    }
    return routes;
}

std::string LinuxPowerAssertionService::nothingToAsk(AssertionType type, const BusState& buses) {
    std::string text = type == AssertionType::preventUserIdleSystemSleep
                           ? "no idle inhibitor on the buses (looked for org.gnome.SessionManager, "
                             "org.freedesktop.PowerManagement, the desktop portal, logind)"
                           : "no screen-saver inhibitor on the session bus (looked for "
                             "org.gnome.SessionManager, org.freedesktop.ScreenSaver)";
    if (type == AssertionType::preventUserIdleDisplaySleep) {
        if (!buses.portal.isEmpty() && !buses.powerDevil.isEmpty())
            text += "; the desktop portal's display inhibitor does not keep the screen on under KDE";
    } else if (!buses.portal.isEmpty())
        text += "; the desktop portal runs, but neither gnome-session nor PowerDevil is there to hold what it is asked";
    return text;
}

void LinuxPowerAssertionService::take(Route route, Held& held, const BusState& b) {
    const bool system = held.type == AssertionType::preventUserIdleSystemSleep;
    const uint32_t flags = system ? kFlagSuspend : kFlagIdle;
    Handle h{route, b.ownerFor(route), 0, {}, {}, false, {}, nextCall_++};
    if (route == Route::screenSaver) h.powerDevil = b.powerDevil;
    Asked asked{h.call, route, {}};
    QDBusConnection bus = sessionBus_;
    QDBusMessage msg;
    switch (route) {
    case Route::gnomeSession:
        msg = methodCall(kGnomeSession, kGnomeSessionPath, kGnomeSession, QStringLiteral("Inhibit"),
                         {kGnomeAppId, 0u, held.reason, flags});
        break;
    case Route::powerManagement:
        msg = methodCall(kPowerManagement, kPowerManagementPath, kPowerManagementInhibit, QStringLiteral("Inhibit"),
                         {kWho, held.reason});
        break;
    case Route::screenSaver:
        msg = methodCall(kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("Inhibit"), {kWho, held.reason});
        break;
    case Route::portal: {
        // Subscribe first: the answer may come before the call's reply.
        const QString token = portalHandleToken();
        asked.expectedRequest = h.portalRequest = portalRequestPath(sessionBus_, token);
        watchPortalRequest(h.portalRequest);
        msg = methodCall(kPortal, kPortalPath, kPortalInhibit, QStringLiteral("Inhibit"),
                         {QString(), flags,
                          QVariantMap{{QStringLiteral("handle_token"), token}, {QStringLiteral("reason"), held.reason}}});
        break;
    }
    case Route::logind:
        bus = systemBus_;
        msg = methodCall(kLogind, kLogindPath, kLogindManager, QStringLiteral("Inhibit"),
                         {QStringLiteral("idle"), kWho, held.reason, QStringLiteral("block")});
        break;
    }
    held.handles.push_back(std::move(h));
    std::weak_ptr<bool> alive = alive_;
    // Past the deadline the route has failed for its round (NoReply, as a
    // blocking call's timeout); its real answer, when it comes, still counts
    // while the assertion is wanted, and is given back otherwise.
    whenAnswered(
        bus.asyncCall(msg, kNoTimeLimit),
        [this, alive, asked, session = sessionBus_](const QDBusMessage& r) {
            if (alive.expired()) giveBack(session, asked.route, r);
            else answered(asked, r);
        },
        std::chrono::milliseconds(kDBusTimeoutMs), [this, alive, asked] {
            if (!alive.expired()) overdue(asked);
        });
}

void LinuxPowerAssertionService::giveBack(const QDBusConnection& sessionBus, Route route, const QDBusMessage& reply) {
    // logind's descriptor closes with the reply that brought it.
    if (reply.type() != QDBusMessage::ReplyMessage || route == Route::logind) return;
    const QVariant first = reply.arguments().value(0);
    // To the very owner that granted it: a new owner of the name never issued this cookie.
    const QString sender = reply.service();
    auto to = [&](const QString& name) { return sender.isEmpty() ? name : sender; };
    bool ok = false;
    const uint cookie = first.toUInt(&ok);
    switch (route) {
    case Route::gnomeSession:
        if (ok) sessionBus.send(methodCall(to(kGnomeSession), kGnomeSessionPath, kGnomeSession, QStringLiteral("Uninhibit"), {cookie}));
        break;
    case Route::powerManagement:
        if (ok)
            sessionBus.send(methodCall(to(kPowerManagement), kPowerManagementPath, kPowerManagementInhibit,
                                       QStringLiteral("UnInhibit"), {cookie}));
        break;
    case Route::screenSaver:
        if (ok) sessionBus.send(methodCall(to(kScreenSaver), kScreenSaverPath, kScreenSaver, QStringLiteral("UnInhibit"), {cookie}));
        break;
    case Route::portal:
        if (const QString path = first.value<QDBusObjectPath>().path(); !path.isEmpty())
            sessionBus.send(methodCall(to(kPortal), path, kPortalRequest, QStringLiteral("Close")));
        break;
    case Route::logind:
        break;
    }
}

void LinuxPowerAssertionService::answered(const Asked& asked, const QDBusMessage& reply) {
    std::vector<AssertionType> changed;
    bool retry = false;
    bool orphan = true;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, held] : held_) {
            auto it = std::find_if(held.handles.begin(), held.handles.end(),
                                   [&](const Handle& h) { return h.call == asked.call; });
            if (it == held.handles.end()) continue;
            orphan = false;
            Handle& h = *it;
            h.call = 0;
            const bool wasLate = h.late;
            const bool wasHeld = anyGranted(held);
            const QString what = QString::fromLatin1(routeName(h.route));
            QString error;
            if (reply.type() != QDBusMessage::ReplyMessage) {
                error = what + QStringLiteral(": ") + errorText(reply);
                // The name is owned, its object not exported yet (xfce4-power-manager
                // claims the name first): asked again in a moment.
                const QString name = reply.errorName();
                if ((name == QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod") ||
                     name == QStringLiteral("org.freedesktop.DBus.Error.UnknownObject") ||
                     name == QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface")) &&
                    soonRetries_ > 0) {
                    --soonRetries_;
                    retrySoon_ = true;
                }
            } else {
                if (!reply.service().isEmpty()) h.owner = reply.service();
                const QVariant first = reply.arguments().value(0);
                bool ok = false;
                if (h.route == Route::portal) {
                    const QString path = first.value<QDBusObjectPath>().path();
                    ok = !path.isEmpty();
                    // An older portal names the request itself: follow that one instead.
                    if (path != h.portalRequest) {
                        unwatchPortalRequest(h.portalRequest);
                        h.portalRequest = path;
                        if (ok) watchPortalRequest(path);
                    }
                } else if (h.route == Route::logind) {
                    h.fd = first.value<QDBusUnixFileDescriptor>();
                    ok = h.fd.isValid();
                } else {
                    h.cookie = first.toUInt(&ok);
                    ok = ok && first.metaType().id() == QMetaType::UInt;
                }
                if (!ok) error = what + QStringLiteral(": unexpected reply");
                // The portal grants through Response (which may have come already).
                else if (h.route != Route::portal) h.granted = true;
                // A late portal request keeps its deadline passed: its Response still counts.
                else if (!h.granted && !h.late) awaitPortalResponse(h.portalRequest);
            }
            if (h.granted) h.late = false;
            if (!error.isEmpty()) {
                if (h.route == Route::portal) unwatchPortalRequest(h.portalRequest);
                // A late answer's round is over: it tells why, and the route is asked again.
                if (wasLate && !anyAsking(held)) {
                    held.refusals.removeAll(what + QStringLiteral(": ") + errorText(noReply()));
                    held.refusals << error;
                    retry = true;
                } else {
                    held.roundErrors << error;
                }
                held.handles.erase(it);
            } else if (h.granted) {
                if (!held.everHeld) {
                    held.everHeld = true;
                } else if (wasLate && !wasHeld) {
                    // Its round ended without it: the hold comes back now.
                    lostLog_.reset();
                    qCInfo(log::power()).noquote() << QStringLiteral("%1 assertion held through %2")
                                                          .arg(QString::fromLatin1(assertionTypeName(held.type)), what);
                } else if (!held.initialRound) {
                    held.roundAdded = true;
                }
                if (wasLate) {
                    held.refusals.clear();
                    held.roundStartHadAny = true;  // told above, or by the first acquisition
                    dropUnplannedLocked(held, busState());
                }
            }
            if (!anyAsking(held)) retry = roundEndLocked(held, busState()) || retry;
            break;
        }
        if (orphan && !asked.expectedRequest.isEmpty()) unwatchPortalRequest(asked.expectedRequest);
        settleLocked(changed);
    }
    // Released (or its service lost) while the answer was on its way.
    if (orphan) giveBack(sessionBus_, asked.route, reply);
    announce(changed, retry);
}

void LinuxPowerAssertionService::overdue(const Asked& asked) {
    std::vector<AssertionType> changed;
    bool retry = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, held] : held_) {
            auto it = std::find_if(held.handles.begin(), held.handles.end(),
                                   [&](const Handle& h) { return h.call == asked.call; });
            if (it == held.handles.end()) continue;
            if (!it->late) {
                it->late = true;
                held.roundErrors << QString::fromLatin1(routeName(it->route)) + QStringLiteral(": ") + errorText(noReply());
                if (!anyAsking(held)) retry = roundEndLocked(held, busState());
            }
            break;
        }
        settleLocked(changed);
    }
    announce(changed, retry);
}

bool LinuxPowerAssertionService::dropUnplannedLocked(Held& held, const BusState& buses) {
    const std::vector<Route> routes = plan(held.type, buses);
    auto planned = [&](Route r) { return std::find(routes.begin(), routes.end(), r) != routes.end(); };
    const bool holding = anyGranted(held);
    // Only once a route the desktop listens to now has granted: until then the
    // one that holds stays (a power manager that restarts answers its first
    // requests before it can take them). With no route at all, a power manager
    // came that offers none of its own, and what holds means something else to
    // it or nothing: it goes, once no route followed within kNoRouteGrace (the
    // name of its inhibitor may come a moment after its own, as
    // xfce4-power-manager's does).
    if (!routes.empty() || !holding || !buses.desktopPowerManager) held.noRouteSince.reset();
    else {
        const auto now = timers_->now();
        if (!held.noRouteSince) held.noRouteSince = now;
        if (now - *held.noRouteSince < kNoRouteGrace) return true;
    }
    const bool plannedHeld =
        std::any_of(held.handles.begin(), held.handles.end(), [&](const Handle& h) { return h.granted && planned(h.route); });
    if (!plannedHeld && !routes.empty()) return false;
    for (auto it = held.handles.begin(); it != held.handles.end();) {
        if (planned(it->route)) {
            ++it;
            continue;
        }
        drop(*it, true);
        it = held.handles.erase(it);
    }
    return false;
}

bool LinuxPowerAssertionService::anyToAsk(const Held& held, const std::vector<Route>& routes, const BusState& buses) const {
    return std::any_of(routes.begin(), routes.end(), [&](Route r) {
        if (r == Route::portal && !held.portalRefusedBy.isEmpty() && held.portalRefusedBy == buses.portal) return false;
        return std::none_of(held.handles.begin(), held.handles.end(), [&](const Handle& h) { return h.route == r; });
    });
}

AssertionState LinuxPowerAssertionService::stateOf(const Held& held) {
    if (held.noBus) return AssertionState::refused;
    if (anyGranted(held)) return AssertionState::held;
    return anyPending(held) ? AssertionState::pending : AssertionState::refused;
}

void LinuxPowerAssertionService::settleLocked(std::vector<AssertionType>& changed) {
    for (auto& [id, held] : held_) {
        const AssertionState now = stateOf(held);
        if (now == held.state) continue;
        held.state = now;
        changed.push_back(held.type);
    }
}

void LinuxPowerAssertionService::announce(const std::vector<AssertionType>& changed, bool retry) {
    std::function<void(AssertionType)> onChange;
    bool soon = false;
    {
        std::lock_guard lock(mutex_);
        soon = std::exchange(retrySoon_, false);
        onChange = onChange_;
    }
    if (retry || soon) scheduleRetry(soon);
    if (onChange)
        for (AssertionType type : changed) onChange(type);
}

void LinuxPowerAssertionService::drop(Handle& h, bool serviceStillThere) {
    // A call still on its way: its answer finds no handle and gives back what it brings.
    if (h.call != 0) return;
    // To the owner that granted it, never to a newcomer under the same name.
    auto to = [&](const QString& name) { return h.owner.isEmpty() ? name : h.owner; };
    if (serviceStillThere || !h.owner.isEmpty()) {
        switch (h.route) {
        case Route::gnomeSession:
            sessionBus_.send(methodCall(to(kGnomeSession), kGnomeSessionPath, kGnomeSession, QStringLiteral("Uninhibit"), {h.cookie}));
            break;
        case Route::powerManagement:
            sessionBus_.send(methodCall(to(kPowerManagement), kPowerManagementPath, kPowerManagementInhibit,
                                        QStringLiteral("UnInhibit"), {h.cookie}));
            break;
        case Route::screenSaver:
            sessionBus_.send(methodCall(to(kScreenSaver), kScreenSaverPath, kScreenSaver, QStringLiteral("UnInhibit"), {h.cookie}));
            break;
        case Route::portal:
            if (!h.portalRequest.isEmpty())
                sessionBus_.send(methodCall(to(kPortal), h.portalRequest, kPortalRequest, QStringLiteral("Close")));
            break;
        case Route::logind:
            break;
        }
    }
    if (h.route == Route::portal) unwatchPortalRequest(h.portalRequest);
    h.fd = QDBusUnixFileDescriptor();  // closes our descriptor: logind drops the inhibitor
}

void LinuxPowerAssertionService::want(AssertionType type, const std::string& name) {
    std::lock_guard lock(mutex_);
    if (wanted_.count(type)) return;  // kept under the name it was first wanted with
    Held held{};
    held.type = type;
    held.reason = QString::fromStdString(name);
    if (!systemBus_.isConnected() && !sessionBus_.isConnected()) {
        held.noBus = true;
        held.planned = true;
        held.refusals << QStringLiteral("no D-Bus connection");
    } else if (unknown_.isEmpty()) {
        // Until the bus has said who owns what, the routes are chosen when it has.
        const BusState buses = busState();
        held.planned = true;
        const std::vector<Route> routes = plan(type, buses);
        if (routes.empty()) held.refusals << QString::fromStdString(nothingToAsk(type, buses));
        for (Route route : routes) take(route, held, buses);
    }
    held.state = stateOf(held);
    const uint32_t id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    held_.emplace(id, std::move(held));
    wanted_[type] = id;
}

bool LinuxPowerAssertionService::anyGranted(const Held& held) {
    return std::any_of(held.handles.begin(), held.handles.end(), [](const Handle& h) { return h.granted; });
}

bool LinuxPowerAssertionService::anyPending(const Held& held) {
    return !held.planned || std::any_of(held.handles.begin(), held.handles.end(),
                                        [](const Handle& h) { return !h.granted && !h.late; });
}

bool LinuxPowerAssertionService::anyAsking(const Held& held) {
    return std::any_of(held.handles.begin(), held.handles.end(), [](const Handle& h) { return h.call != 0 && !h.late; });
}

void LinuxPowerAssertionService::watchPortalRequest(const QString& path) {
    if (path.isEmpty() || !watch_) return;
    sessionBus_.connect(kPortal, path, kPortalRequest, QStringLiteral("Response"), watch_.get(),
                        SLOT(portalResponse(QDBusMessage)));
}

void LinuxPowerAssertionService::unwatchPortalRequest(const QString& path) {
    if (path.isEmpty() || !watch_) return;
    sessionBus_.disconnect(kPortal, path, kPortalRequest, QStringLiteral("Response"), watch_.get(),
                           SLOT(portalResponse(QDBusMessage)));
}

void LinuxPowerAssertionService::awaitPortalResponse(const QString& path) {
    if (!watch_) return;
    // The same time from the Inhibit's reply as the reply itself is given: a
    // portal backend that never answers must not leave the hold awaited for ever.
    std::weak_ptr<bool> alive = alive_;
    auto start = [this, alive, path, owner = watch_.get()] {
        timers_->start(std::chrono::milliseconds(kDBusTimeoutMs), owner, [this, alive, path] {
            if (!alive.expired()) portalUnanswered(path);
        });
    };
    if (QThread::currentThread() == watch_->thread()) start();
    else QMetaObject::invokeMethod(watch_.get(), start, Qt::QueuedConnection);
}

void LinuxPowerAssertionService::portalFailedLocked(Held& held, std::vector<Handle>::iterator it, const QString& why,
                                                    bool& missing) {
    const char* type = assertionTypeName(held.type);
    held.refusals << why;
    if (anyAsking(held)) held.roundErrors << why;
    held.handles.erase(it);
    // Without any other route the caller reports the failure.
    if (!held.handles.empty() && refusalLog_.shouldLog())
        qCWarning(log::power()).noquote() << QStringLiteral("%1 not granted: %2").arg(QString::fromLatin1(type), why);
    if (held.handles.empty()) {
        missing = held.everHeld;
        if (held.everHeld && lostLog_.shouldLog())
            qCWarning(log::power()).noquote()
                << QStringLiteral("%1 assertion not in force: %2").arg(QString::fromLatin1(type), held.refusals.join("; "));
    }
}

void LinuxPowerAssertionService::portalUnanswered(const QString& path) {
    std::vector<AssertionType> changed;
    bool missing = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, held] : held_) {
            auto it = std::find_if(held.handles.begin(), held.handles.end(), [&](const Handle& h) {
                return h.route == Route::portal && !h.granted && !h.late && h.call == 0 && h.portalRequest == path;
            });
            if (it == held.handles.end()) continue;
            // Failed as a route that did not answer its call in time; the
            // request stays open, and a grant that comes after all counts
            // while the assertion is wanted (a release closes it).
            it->late = true;
            const QString why = QString::fromLatin1(routeName(Route::portal)) + QStringLiteral(": ") + errorText(noReply());
            held.refusals << why;
            if (anyAsking(held)) held.roundErrors << why;
            if (!anyGranted(held) && !anyPending(held)) {
                missing = held.everHeld;
                if (held.everHeld && lostLog_.shouldLog())
                    qCWarning(log::power()).noquote() << QStringLiteral("%1 assertion not in force: %2")
                                                             .arg(QString::fromLatin1(assertionTypeName(held.type)),
                                                                  held.refusals.join("; "));
            }
        }
        settleLocked(changed);
    }
    announce(changed, missing);
}

void LinuxPowerAssertionService::portalAnswered(const QString& path, uint32_t response) {
    std::vector<AssertionType> changed;
    bool missing = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, held] : held_) {
            auto it = std::find_if(held.handles.begin(), held.handles.end(), [&](const Handle& h) {
                return h.route == Route::portal && !h.granted && h.portalRequest == path;
            });
            if (it == held.handles.end()) continue;
            const bool wasHeld = anyGranted(held);
            if (response == 0) {
                const char* type = assertionTypeName(held.type);
                if (it->late) held.refusals.clear();
                it->granted = true;
                it->late = false;
                if (held.everHeld && !wasHeld) {
                    lostLog_.reset();
                    qCInfo(log::power()).noquote()
                        << QStringLiteral("%1 assertion held through %2").arg(QString::fromLatin1(type),
                                                                               QString::fromLatin1(routeName(it->route)));
                }
                held.everHeld = true;
                dropUnplannedLocked(held, busState());
            } else {
                // Refused or cancelled: the portal holds nothing, and the request object is gone.
                const QString why = QStringLiteral("%1: refused (response %2)")
                                        .arg(QString::fromLatin1(routeName(Route::portal)))
                                        .arg(response);
                held.portalRefusedBy = it->owner;
                unwatchPortalRequest(path);
                portalFailedLocked(held, it, why, missing);
            }
        }
        // An answer nobody waits for any more (released meanwhile) changes nothing.
        settleLocked(changed);
    }
    announce(changed, missing);
}

void LinuxPowerAssertionService::unwant(AssertionType type) {
    std::lock_guard lock(mutex_);
    auto wanted = wanted_.find(type);
    if (wanted == wanted_.end()) return;
    auto it = held_.find(wanted->second);
    wanted_.erase(wanted);
    if (it == held_.end()) return;
    for (auto& h : it->second.handles) drop(h, true);
    held_.erase(it);
}



AssertionStatus LinuxPowerAssertionService::status(AssertionType type) const {
    std::lock_guard lock(mutex_);
    auto wanted = wanted_.find(type);
    if (wanted == wanted_.end()) return {};
    const auto it = held_.find(wanted->second);
    if (it == held_.end()) return {};
    const Held& held = it->second;
    AssertionStatus out{held.state, it->first, held.everHeld, held.noBus, {}, {}};
    if (held.state == AssertionState::held) {
        for (const auto& h : held.handles) {
            if (!h.granted) continue;
            std::string text = routeName(h.route);
            if (h.route == Route::gnomeSession || h.route == Route::portal)
                text += held.type == AssertionType::preventUserIdleSystemSleep ? "(flags 4)" : "(flags 8)";
            out.routes.push_back(text);
        }
        return out;
    }
    QStringList parts = held.refusals;
    for (const Handle& h : held.handles)
        if (!h.granted && !h.late) parts << QString::fromLatin1(routeName(h.route)) + QStringLiteral(": no answer yet");
    if (parts.isEmpty()) parts << QStringLiteral("no inhibitor service on the bus");
    out.failure = parts.join(QStringLiteral("; ")).toStdString();
    return out;
}

bool LinuxPowerAssertionService::displayHoldAvailable() const {
    std::lock_guard lock(mutex_);
    // Until the bus has answered, nothing says it is not.
    return !unknown_.isEmpty() || !plan(AssertionType::preventUserIdleDisplaySleep, busState()).empty();
}

void LinuxPowerAssertionService::setOnChange(std::function<void(AssertionType)> onChange) {
    std::lock_guard lock(mutex_);
    onChange_ = std::move(onChange);
}



void LinuxPowerAssertionService::reconcileLocked(Held& held, const BusState& buses, bool& retry) {
    const std::vector<Route> routes = plan(held.type, buses);
    if (!anyAsking(held)) held.roundStartHadAny = anyGranted(held);
    if (!held.planned) {
        held.planned = true;
        if (routes.empty()) held.roundErrors << QString::fromStdString(nothingToAsk(held.type, buses));
    }
    // Inhibitors whose granting service went away (or restarted) are gone with
    // it; a screen-saver inhibitor also with the PowerDevil it was handed to.
    // An answer still awaited from an owner that is gone is given back when it comes.
    for (auto it = held.handles.begin(); it != held.handles.end();) {
        const QString now = buses.ownerFor(it->route);
        if (it->call != 0) {
            // A screen-saver grant goes to the PowerDevil there when it is made:
            // asked of one that has since gone, it is asked again.
            const bool sameHandler = it->route != Route::screenSaver || buses.powerDevil == it->powerDevil;
            if (now == it->owner && sameHandler) ++it;
            else it = held.handles.erase(it);
            continue;
        }
        const bool serviceSame = !now.isEmpty() && now == it->owner;
        const bool lost = !serviceSame || (it->route == Route::logind && readerGone(it->fd)) ||
                          (it->route == Route::screenSaver && buses.powerDevil != it->powerDevil);
        if (!lost) {
            ++it;
            continue;
        }
        drop(*it, serviceSame);
        it = held.handles.erase(it);
    }
    // Take what the desktop listens to now; what it no longer does is given back
    // once these have answered.
    for (Route route : routes) {
        if (std::any_of(held.handles.begin(), held.handles.end(), [&](const Handle& h) { return h.route == route; }))
            continue;
        if (route == Route::portal && !held.portalRefusedBy.isEmpty() && held.portalRefusedBy == buses.portal) continue;
        take(route, held, buses);
    }
    if (!anyAsking(held)) retry = roundEndLocked(held, buses) || retry;
}

bool LinuxPowerAssertionService::roundEndLocked(Held& held, const BusState& buses) {
    const std::vector<Route> routes = plan(held.type, buses);
    // Waiting for a route to come is looked at again at the next retry.
    const bool toAsk = dropUnplannedLocked(held, buses) || anyToAsk(held, routes, buses);
    if (routes.empty() && held.roundErrors.isEmpty() && !anyGranted(held))
        held.roundErrors << QString::fromStdString(nothingToAsk(held.type, buses));
    const QStringList errors = held.roundErrors;
    held.roundErrors.clear();
    if (!errors.isEmpty()) held.refusals = errors;
    const bool initial = held.initialRound;
    const bool added = held.roundAdded;
    held.initialRound = false;
    held.roundAdded = false;
    const char* type = assertionTypeName(held.type);
    if (!anyGranted(held)) {
        // A portal answer still awaited decides later.
        if (anyPending(held)) return false;
        // Never granted: every route said no to the request itself, which
        // fails; it stays wanted, so the routes are asked again.
        if (!held.everHeld) {
            return toAsk;
        }
        if (lostLog_.shouldLog())
            qCWarning(log::power()).noquote()
                << QStringLiteral("%1 assertion not in force: %2")
                       .arg(QString::fromLatin1(type),
                            errors.isEmpty() ? (held.refusals.isEmpty() ? QStringLiteral("no inhibitor service on the bus")
                                                                        : held.refusals.join("; "))
                                             : errors.join("; "));
        return toAsk;
    }
    // Held through a fallback while the route the desktop listens to said no (yet).
    if (!errors.isEmpty() && refusalLog_.shouldLog())
        qCWarning(log::power()).noquote() << QStringLiteral("%1 not granted: %2").arg(QString::fromLatin1(type), errors.join("; "));
    if (!initial && (added || !held.roundStartHadAny)) {
        lostLog_.reset();
        QStringList names;
        for (const auto& h : held.handles)
            if (h.granted) names << QString::fromLatin1(routeName(h.route));
        qCInfo(log::power()).noquote()
            << QStringLiteral("%1 assertion held through %2").arg(QString::fromLatin1(type), names.join(", "));
    }
    return toAsk;
}

void LinuxPowerAssertionService::reconcileAll(bool busChanged) {
    std::vector<AssertionType> changed;
    bool retry = false;
    {
        std::lock_guard lock(mutex_);
        if (!unknown_.isEmpty()) return;
        const BusState buses = busState();
        for (auto& [id, held] : held_) {
            // A portal that refused is asked again only once the desktop changed.
            if (busChanged) held.portalRefusedBy.clear();
            reconcileLocked(held, buses, retry);
        }
        settleLocked(changed);
    }
    announce(changed, retry);
}

void LinuxPowerAssertionService::scheduleRetry(bool soon) {
    if (!watch_) return;
    auto start = [this, soon] {
        const bool active = retry_ && retry_->isActive();
        if (soon) {
            const std::chrono::milliseconds quick(kSoonRetryMs);
            if (!active || retry_->remaining() > quick) startRetry(quick);
        } else if (!active) {
            startRetry(std::chrono::duration_cast<std::chrono::milliseconds>(kRetryInterval));
        }
    };
    if (QThread::currentThread() == watch_->thread()) start();
    else QMetaObject::invokeMethod(watch_.get(), start, Qt::QueuedConnection);
}

void LinuxPowerAssertionService::startRetry(std::chrono::milliseconds after) {
    if (retry_) retry_->stop();
    retry_ = timers_->start(after, watch_.get(), [this] { reconcileAll(false); });
}

} // namespace quorvel::platform
