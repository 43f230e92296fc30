#include "Platform/LinuxPowerAssertionService.h"

#include <poll.h>

#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <QVariantMap>
#include <algorithm>
#include <atomic>

#include "Platform/DBusSupport.h"

namespace quorvel::platform {

namespace {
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
const QString kWho = QStringLiteral("Quorvel");
// gnome-session drops an inhibitor without an application id: name ourselves.
const QString kGnomeAppId = QStringLiteral("quorvel");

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

QString ownerOf(const QDBusConnection& bus, const QString& name) {
    if (!bus.isConnected()) return {};
    QDBusMessage r = callWithTimeout(bus, QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"), {name});
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return {};
    return r.arguments().at(0).toString();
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

// The unique owner of every name that matters, read once per decision.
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

LinuxPowerAssertionService::LinuxPowerAssertionService(QDBusConnection systemBus, QDBusConnection sessionBus)
    : systemBus_(std::move(systemBus)), sessionBus_(std::move(sessionBus)) {
    watch_ = std::make_unique<PowerAssertionBusWatch>(*this);
    auto* retry = new QTimer(watch_.get());
    retry->setObjectName(QStringLiteral("retry"));
    retry->setSingleShot(true);
    retry->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(kRetryInterval));
    QObject::connect(retry, &QTimer::timeout, watch_.get(), [this] { reconcileAll(false); });
    auto onChange = [this](const QString&, const QString&, const QString&) { refresh(); };
    if (sessionBus_.isConnected()) {
        QStringList names = kDesktopPowerManagers;
        names << kScreenSaver << kPortal;
        auto* w = new QDBusServiceWatcher(QString(), sessionBus_, QDBusServiceWatcher::WatchForOwnerChange, watch_.get());
        w->setWatchedServices(names);
        QObject::connect(w, &QDBusServiceWatcher::serviceOwnerChanged, watch_.get(), onChange);
    }
    if (systemBus_.isConnected()) {
        auto* w = new QDBusServiceWatcher(kLogind, systemBus_, QDBusServiceWatcher::WatchForOwnerChange, watch_.get());
        QObject::connect(w, &QDBusServiceWatcher::serviceOwnerChanged, watch_.get(), onChange);
    }
    displayAvailable_ = !plan(AssertionType::preventUserIdleDisplaySleep, readBuses()).empty();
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
    watch_.reset();  // no refresh from here on
    std::lock_guard lock(mutex_);
    for (auto& [id, held] : held_)
        for (auto& h : held.handles) drop(h, true);
    held_.clear();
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

LinuxPowerAssertionService::BusState LinuxPowerAssertionService::readBuses() const {
    BusState s;
    s.gnomeSession = ownerOf(sessionBus_, kGnomeSession);
    s.powerManagement = ownerOf(sessionBus_, kPowerManagement);
    s.screenSaver = ownerOf(sessionBus_, kScreenSaver);
    s.portal = ownerOf(sessionBus_, kPortal);
    s.logind = ownerOf(systemBus_, kLogind);
    s.powerDevil = ownerOf(sessionBus_, kPowerDevil);
    s.desktopPowerManager = !s.gnomeSession.isEmpty() || !s.powerManagement.isEmpty();
    for (const QString& name : kDesktopPowerManagers) {
        if (s.desktopPowerManager) break;
        s.desktopPowerManager = !ownerOf(sessionBus_, name).isEmpty();
    }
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
        if (!b.gnomeSession.isEmpty()) routes.push_back(Route::gnomeSession);
        else if (!b.screenSaver.isEmpty()) routes.push_back(Route::screenSaver);
        else if (portalHonoured) routes.push_back(Route::portal);
    }
    return routes;
}

bool LinuxPowerAssertionService::take(Route route, AssertionType type, const QString& reason, const BusState& b,
                                      Handle& out, QString& error) {
    const bool system = type == AssertionType::preventUserIdleSystemSleep;
    const uint32_t flags = system ? kFlagSuspend : kFlagIdle;
    out = Handle{route, b.ownerFor(route), 0, {}, {}, true, {}};
    if (route == Route::screenSaver) out.powerDevil = b.powerDevil;
    QString expectedRequest;
    QDBusMessage r;
    switch (route) {
    case Route::gnomeSession:
        r = callWithTimeout(sessionBus_, kGnomeSession, kGnomeSessionPath, kGnomeSession, QStringLiteral("Inhibit"),
                            {kGnomeAppId, 0u, reason, flags});
        break;
    case Route::powerManagement:
        r = callWithTimeout(sessionBus_, kPowerManagement, kPowerManagementPath, kPowerManagementInhibit,
                            QStringLiteral("Inhibit"), {kWho, reason});
        break;
    case Route::screenSaver:
        r = callWithTimeout(sessionBus_, kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("Inhibit"),
                            {kWho, reason});
        break;
    case Route::portal: {
        // Subscribe first: the answer may come before the call returns.
        const QString token = portalHandleToken();
        expectedRequest = portalRequestPath(sessionBus_, token);
        watchPortalRequest(expectedRequest);
        r = callWithTimeout(sessionBus_, kPortal, kPortalPath, kPortalInhibit, QStringLiteral("Inhibit"),
                            {QString(), flags,
                             QVariantMap{{QStringLiteral("handle_token"), token}, {QStringLiteral("reason"), reason}}});
        break;
    }
    case Route::logind:
        r = callWithTimeout(systemBus_, kLogind, kLogindPath, kLogindManager, QStringLiteral("Inhibit"),
                            {QStringLiteral("idle"), kWho, reason, QStringLiteral("block")});
        break;
    }
    const QString what = QString::fromLatin1(routeName(route));
    if (r.type() != QDBusMessage::ReplyMessage) {
        if (!expectedRequest.isEmpty()) unwatchPortalRequest(expectedRequest);
        error = what + QStringLiteral(": ") + errorText(r);
        return false;
    }
    const QVariant first = r.arguments().value(0);
    bool ok = false;
    if (route == Route::portal) {
        out.portalRequest = first.value<QDBusObjectPath>().path();
        ok = !out.portalRequest.isEmpty();
        // An older portal names the request itself: follow that one instead.
        if (out.portalRequest != expectedRequest) {
            unwatchPortalRequest(expectedRequest);
            if (ok) watchPortalRequest(out.portalRequest);
        }
        out.granted = false;
    } else if (route == Route::logind) {
        out.fd = first.value<QDBusUnixFileDescriptor>();
        ok = out.fd.isValid();
    } else {
        out.cookie = first.toUInt(&ok);
        ok = ok && first.metaType().id() == QMetaType::UInt;
    }
    if (!ok) error = what + QStringLiteral(": unexpected reply");
    return ok;
}

void LinuxPowerAssertionService::drop(Handle& h, bool serviceStillThere) {
    if (serviceStillThere) {
        switch (h.route) {
        case Route::gnomeSession:
            callWithTimeout(sessionBus_, kGnomeSession, kGnomeSessionPath, kGnomeSession, QStringLiteral("Uninhibit"),
                            {h.cookie});
            break;
        case Route::powerManagement:
            callWithTimeout(sessionBus_, kPowerManagement, kPowerManagementPath, kPowerManagementInhibit,
                            QStringLiteral("UnInhibit"), {h.cookie});
            break;
        case Route::screenSaver:
            callWithTimeout(sessionBus_, kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("UnInhibit"),
                            {h.cookie});
            break;
        case Route::portal:
            callWithTimeout(sessionBus_, kPortal, h.portalRequest, kPortalRequest, QStringLiteral("Close"));
            break;
        case Route::logind:
            break;
        }
    }
    if (h.route == Route::portal) unwatchPortalRequest(h.portalRequest);
    h.fd = QDBusUnixFileDescriptor();  // closes our descriptor: logind drops the inhibitor
}

int LinuxPowerAssertionService::create(AssertionType type, const std::string& name, uint32_t& id) {
    id = 0;
    std::lock_guard lock(mutex_);
    if (!systemBus_.isConnected() && !sessionBus_.isConnected()) {
        lastFailure_ = "no D-Bus connection";
        return kAssertionNoBus;
    }
    const BusState buses = readBuses();
    displayAvailable_ = !plan(AssertionType::preventUserIdleDisplaySleep, buses).empty();
    const std::vector<Route> routes = plan(type, buses);
    Held held{type, QString::fromStdString(name), {}, {}, false, {}};
    QStringList errors;
    for (Route route : routes) {
        Handle h;
        QString error;
        if (take(route, type, held.reason, buses, h, error)) held.handles.push_back(std::move(h));
        else errors << error;
    }
    if (held.handles.empty()) {
        lastFailure_ = routes.empty()
                           ? std::string(type == AssertionType::preventUserIdleSystemSleep
                                             ? "no idle inhibitor on the buses (looked for org.gnome.SessionManager, "
                                               "org.freedesktop.PowerManagement, the desktop portal, logind)"
                                             : "no screen-saver inhibitor on the session bus (looked for "
                                               "org.gnome.SessionManager, org.freedesktop.ScreenSaver, the desktop portal)")
                           : errors.join(QStringLiteral("; ")).toStdString();
        if (routes.empty() && !buses.portal.isEmpty())
            lastFailure_ += "; the desktop portal runs, but neither gnome-session nor PowerDevil is there to hold "
                            "what it is asked";
        return kAssertionRefused;
    }
    lastFailure_.clear();
    id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    held.everHeld = anyGranted(held);
    held.refusals = errors;
    const int rc = held.everHeld ? kAssertionSuccess : kAssertionPending;
    held_.emplace(id, std::move(held));
    return rc;
}

bool LinuxPowerAssertionService::anyGranted(const Held& held) {
    return std::any_of(held.handles.begin(), held.handles.end(), [](const Handle& h) { return h.granted; });
}

bool LinuxPowerAssertionService::anyPending(const Held& held) {
    return std::any_of(held.handles.begin(), held.handles.end(), [](const Handle& h) { return !h.granted; });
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

void LinuxPowerAssertionService::portalAnswered(const QString& path, uint32_t response) {
    std::vector<uint32_t> decided;
    bool missing = false;
    std::function<void(uint32_t)> onDecided;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, held] : held_) {
            auto it = std::find_if(held.handles.begin(), held.handles.end(), [&](const Handle& h) {
                return h.route == Route::portal && !h.granted && h.portalRequest == path;
            });
            if (it == held.handles.end()) continue;
            const char* type = assertionTypeName(held.type);
            const bool wasHeld = anyGranted(held);
            if (response == 0) {
                it->granted = true;
                if (held.everHeld && !wasHeld) {
                    lostLog_.reset();
                    qCInfo(log::power()).noquote()
                        << QStringLiteral("%1 assertion held through %2").arg(QString::fromLatin1(type),
                                                                               QString::fromLatin1(routeName(it->route)));
                }
                held.everHeld = true;
            } else {
                // Refused or cancelled: the portal holds nothing, and the request object is gone.
                const QString why = QStringLiteral("%1: refused (response %2)")
                                        .arg(QString::fromLatin1(routeName(Route::portal)))
                                        .arg(response);
                held.refusals << why;
                held.portalRefusedBy = it->owner;
                unwatchPortalRequest(path);
                held.handles.erase(it);
                // Without any other route the caller reports the failure.
                if (!held.handles.empty() && refusalLog_.shouldLog())
                    qCWarning(log::power()).noquote()
                        << QStringLiteral("%1 not granted: %2").arg(QString::fromLatin1(type), why);
                if (held.handles.empty()) {
                    missing = held.everHeld;
                    if (held.everHeld && lostLog_.shouldLog())
                        qCWarning(log::power()).noquote()
                            << QStringLiteral("%1 assertion not in force: %2").arg(QString::fromLatin1(type),
                                                                                   held.refusals.join("; "));
                }
            }
            decided.push_back(id);
        }
        // An answer nobody waits for any more (released meanwhile) changes nothing.
        onDecided = onDecided_;
    }
    if (missing) scheduleRetry();
    if (onDecided)
        for (uint32_t id : decided) onDecided(id);
}

void LinuxPowerAssertionService::release(uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = held_.find(id);
    if (it == held_.end()) return;
    for (auto& h : it->second.handles) drop(h, true);
    held_.erase(it);
}

bool LinuxPowerAssertionService::isHeld(uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(id);
    return it != held_.end() && anyGranted(it->second);
}

bool LinuxPowerAssertionService::isPending(uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(id);
    return it != held_.end() && !anyGranted(it->second) && anyPending(it->second);
}

std::string LinuxPowerAssertionService::failureOf(uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(id);
    if (it == held_.end()) return lastFailure_;
    if (anyGranted(it->second)) return {};
    QStringList parts = it->second.refusals;
    if (anyPending(it->second)) parts << QStringLiteral("org.freedesktop.portal.Inhibit: no answer yet");
    if (parts.isEmpty()) parts << QStringLiteral("no inhibitor service on the bus");
    return parts.join(QStringLiteral("; ")).toStdString();
}

bool LinuxPowerAssertionService::displayHoldAvailable() const {
    std::lock_guard lock(mutex_);
    return displayAvailable_;
}

void LinuxPowerAssertionService::setOnDecided(std::function<void(uint32_t)> onDecided) {
    std::lock_guard lock(mutex_);
    onDecided_ = std::move(onDecided);
}

std::string LinuxPowerAssertionService::lastFailure() const {
    std::lock_guard lock(mutex_);
    return lastFailure_;
}

std::vector<std::string> LinuxPowerAssertionService::routesOf(uint32_t id) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    auto it = held_.find(id);
    if (it == held_.end()) return out;
    for (const auto& h : it->second.handles) {
        if (!h.granted) continue;
        std::string text = routeName(h.route);
        if (h.route == Route::gnomeSession || h.route == Route::portal)
            text += it->second.type == AssertionType::preventUserIdleSystemSleep ? "(flags 4)" : "(flags 8)";
        out.push_back(text);
    }
    return out;
}

void LinuxPowerAssertionService::reconcileLocked(Held& held, const BusState& buses) {
    const std::vector<Route> routes = plan(held.type, buses);
    const bool hadAny = anyGranted(held);
    // Inhibitors whose granting service went away (or restarted) are gone with
    // it; a screen-saver inhibitor also with the PowerDevil it was handed to.
    for (auto it = held.handles.begin(); it != held.handles.end();) {
        const QString now = buses.ownerFor(it->route);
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
    // Take what the desktop listens to now, then give back what it no longer does.
    bool added = false;
    QStringList errors;
    for (Route route : routes) {
        if (std::any_of(held.handles.begin(), held.handles.end(), [&](const Handle& h) { return h.route == route; }))
            continue;
        if (route == Route::portal && !held.portalRefusedBy.isEmpty() && held.portalRefusedBy == buses.portal) continue;
        Handle h;
        QString error;
        if (take(route, held.type, held.reason, buses, h, error)) {
            added = added || h.granted;
            held.handles.push_back(std::move(h));
        } else {
            errors << error;
        }
    }
    for (auto it = held.handles.begin(); it != held.handles.end();) {
        if (std::find(routes.begin(), routes.end(), it->route) != routes.end()) {
            ++it;
            continue;
        }
        drop(*it, true);
        it = held.handles.erase(it);
    }
    const char* type = assertionTypeName(held.type);
    if (!errors.isEmpty()) held.refusals = errors;
    if (!anyGranted(held)) {
        // A portal answer still awaited decides later.
        if (anyPending(held)) return;
        if (lostLog_.shouldLog())
            qCWarning(log::power()).noquote()
                << QStringLiteral("%1 assertion not in force: %2")
                       .arg(QString::fromLatin1(type),
                            errors.isEmpty() ? QStringLiteral("no inhibitor service on the bus") : errors.join("; "));
    } else if (added || !hadAny) {
        lostLog_.reset();
        held.everHeld = true;
        QStringList names;
        for (const auto& h : held.handles)
            if (h.granted) names << QString::fromLatin1(routeName(h.route));
        qCInfo(log::power()).noquote()
            << QStringLiteral("%1 assertion held through %2").arg(QString::fromLatin1(type), names.join(", "));
    }
}

void LinuxPowerAssertionService::refresh() { reconcileAll(true); }

void LinuxPowerAssertionService::reconcileAll(bool busChanged) {
    bool missing = false;
    {
        std::lock_guard lock(mutex_);
        const BusState buses = readBuses();
        displayAvailable_ = !plan(AssertionType::preventUserIdleDisplaySleep, buses).empty();
        for (auto& [id, held] : held_) {
            // A portal that refused is asked again only once the desktop changed.
            if (busChanged) held.portalRefusedBy.clear();
            reconcileLocked(held, buses);
            missing = missing || held.handles.empty();
        }
    }
    if (missing) scheduleRetry();
}

void LinuxPowerAssertionService::scheduleRetry() {
    auto* timer = watch_ ? watch_->findChild<QTimer*>(QStringLiteral("retry")) : nullptr;
    if (!timer) return;
    if (QThread::currentThread() == timer->thread()) {
        if (!timer->isActive()) timer->start();
    } else {
        QMetaObject::invokeMethod(timer, [timer] { if (!timer->isActive()) timer->start(); }, Qt::QueuedConnection);
    }
}

} // namespace quorvel::platform
