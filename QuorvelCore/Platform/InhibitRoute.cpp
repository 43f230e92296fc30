/*
 * Keeps the table of bus-name owners that the routes consult, the fixed list of routes, and the
 * choice among them, plus the cookie helpers shared by cookie-based routes. plannedRoutes walks
 * inhibitRoutes() in order and keeps only the applicable routes of the lowest non-negative rank.
 * CookieInhibitCall reads the cookie from an Inhibit reply and sends it back on release.
 * Release::giveBack does the same for an answer that arrives after nobody waits for it.
 */
#include "Platform/InhibitRoute.h"

#include <QMetaType>
#include <algorithm>
#include <utility>

#include "Platform/DBusSupport.h"

namespace quorvel::platform {

QString InhibitBuses::owner(const QString& name) const {
    const auto it = owners_.find(name);
    // An unknown name yields an empty string, which owned() reads as nobody.
    return it == owners_.end() ? QString() : it->second;
}

bool InhibitBuses::desktopPowerManager() const {
    const QStringList& names = desktopPowerManagers();
    return std::any_of(names.begin(), names.end(), [this](const QString& name) { return owned(name); });
}

const QStringList& InhibitBuses::desktopPowerManagers() {
    static const QStringList names = {
        inhibit::kGnomeSession,
        inhibit::kPowerManagement,
        inhibit::kPowerDevil,
        QStringLiteral("org.gnome.SettingsDaemon.Power"),
        QStringLiteral("org.xfce.PowerManager"),
        QStringLiteral("org.mate.PowerManager"),
        QStringLiteral("org.cinnamon.SettingsDaemon.Power"),
    };
    return names;
}

// The power managers come first, then each session-bus route's service not already listed, then
// the PolicyAgent. For example, org.gnome.SessionManager is both a power manager and a route's
// service, yet appears once.
QStringList InhibitBuses::sessionNames() {
    QStringList names = desktopPowerManagers();
    for (const InhibitRoute* route : inhibitRoutes())
        if (!route->onSystemBus() && !names.contains(route->service())) names << route->service();
    names << inhibit::kPolicyAgent;
    return names;
}

const std::vector<const InhibitRoute*>& inhibitRoutes() {
    // A new desktop interface is one more row (and its file).
    static const std::vector<const InhibitRoute*> routes = {
        &gnomeSessionRoute(), &powerManagementRoute(), &screenSaverRoute(), &portalRoute(), &logindRoute(),
    };
    return routes;
}

std::vector<const InhibitRoute*> plannedRoutes(AssertionType type, const InhibitBuses& buses) {
    std::vector<const InhibitRoute*> out;
    int best = -1;
    for (const InhibitRoute* route : inhibitRoutes()) {
        const int rank = route->rank(type);
        // Example with ranks 1, 0, 0 where all apply: the first route sets best to 1, the second
        // (0 < 1) clears the list and sets best to 0, and the third is kept beside it, giving two
        // routes. A route that does not apply never changes best.
        if (rank < 0 || (best >= 0 && rank > best) || !route->applies(type, buses)) continue;
        // While best is still -1, this never clears, because rank is at least 0 here.
        if (rank < best) out.clear();
        best = rank;
        out.push_back(route);
    }
    return out;
}

namespace inhibit {
bool readCookie(const QDBusMessage& reply, uint32_t& cookie) {
    const QVariant first = reply.arguments().value(0);
    bool ok = false;
    cookie = first.toUInt(&ok);
    // toUInt would also convert other types, such as a numeric string, so the argument must itself
    // be a UInt. A reply with no arguments gives an invalid QVariant, and ok stays false.
    return ok && first.metaType().id() == QMetaType::UInt;
}

// Builds the error message locally; it stands in for the answer of a call that timed out.
QDBusMessage noReply() {
    return QDBusMessage::createError(
        QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
        QStringLiteral("Did not receive a reply. Possible causes include: the remote application did not send a "
                       "reply, the message bus security policy blocked the reply, the reply timeout expired, or "
                       "the network connection was broken."));
}
} // namespace inhibit

} // namespace quorvel::platform

namespace quorvel::platform {

QString CookieInhibitCall::read(const QDBusMessage& reply, InhibitHost&) {
    holds_ = inhibit::readCookie(reply, cookie_);
    return holds_ ? QString() : QStringLiteral("unexpected reply");
}

void CookieInhibitCall::release(InhibitHost& host) {
    // std::exchange clears holds_ before sending, so a second release sends nothing. A call whose
    // read failed never sends.
    if (std::exchange(holds_, false)) release_.send(host.sessionBus(), owner, cookie_);
}

void CookieInhibitCall::Release::send(const QDBusConnection& bus, const QString& owner, uint32_t cookie) const {
    // To the owner that granted it, never to a newcomer under the same name.
    bus.send(makeCall(inhibit::to(owner, service), path, interface, method, {cookie}));
}

void CookieInhibitCall::Release::giveBack(const QDBusConnection& bus, const QDBusMessage& reply) const {
    uint32_t cookie = 0;
    // Error replies and answers without a uint cookie bring nothing to give back. reply.service()
    // is the sender, so the cookie returns to exactly the owner that issued it.
    if (reply.type() == QDBusMessage::ReplyMessage && inhibit::readCookie(reply, cookie)) send(bus, reply.service(), cookie);
}

} // namespace quorvel::platform
