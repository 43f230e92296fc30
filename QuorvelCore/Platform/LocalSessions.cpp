/*
 * Asks logind, over a named system-bus connection of its own, which users have an active,
 * non-remote session on a seat. Both public methods turn the timeout into one deadline shared by
 * every call. They list sessions with ListSessions, then read each session's properties with
 * whatever time remains. Any failure to get an answer yields absent rather than a definite false,
 * and a dropped connection is disconnected so the next question reconnects.
 */
#include "Platform/LocalSessions.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QString>
#include <algorithm>
#include <vector>

#include "Platform/DBusSupport.h"

namespace quorvel {

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kLogindSession = QStringLiteral("org.freedesktop.login1.Session");
// A connection of its own: the questions are asked from the checker's thread.
const QString kBusName = QStringLiteral("quorvel-helper-sessions");

using Steady = std::chrono::steady_clock;

// Clamped at zero so callers see an expired deadline as zero time left rather than a negative
// timeout.
int millisecondsLeft(Steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

namespace {

struct SeatSession {
    uint32_t uid;
    QString path;
};

// The sessions on a seat (of `uid` only, when given): a session without one
// (ssh, cron, a service) is never local, however logind rates it. Absent when
// logind could not be asked.
std::optional<std::vector<SeatSession>> listSeatSessions(QDBusConnection& bus, std::optional<uint32_t> uid,
                                                         Steady::time_point deadline) {
    const int left = millisecondsLeft(deadline);
    if (left <= 0) return std::nullopt;
    QDBusMessage reply =
        platform::callWithTimeout(bus, kLogindService, kLogindPath, kLogindManager, QStringLiteral("ListSessions"), {}, left);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty() ||
        !reply.arguments().constFirst().canConvert<QDBusArgument>()) {
        // Only a dead connection is dropped; a bad reply on a live one leaves it for reuse.
        if (!bus.isConnected()) QDBusConnection::disconnectFromBus(kBusName);
        return std::nullopt;
    }
    const QDBusArgument arg = reply.arguments().constFirst().value<QDBusArgument>();
    // Each entry must be (id, uid, user, seat, path); a reply of any other shape counts as
    // unanswered.
    if (arg.currentSignature() != QLatin1String("a(susso)")) return std::nullopt;
    std::vector<SeatSession> sessions;
    arg.beginArray();
    while (!arg.atEnd()) {
        QString id, user, seat;
        uint sessionUid = 0;
        QDBusObjectPath path;
        arg.beginStructure();
        arg >> id >> sessionUid >> user >> seat >> path;
        arg.endStructure();
        // An empty seat marks a session without one, which is discarded here.
        if ((!uid || sessionUid == *uid) && !seat.isEmpty()) sessions.push_back({sessionUid, path.path()});
    }
    arg.endArray();
    return sessions;
}

enum class SessionState { activeLocal, other, unanswered };

// Active and not remote, as the session itself says.
SessionState sessionState(QDBusConnection& bus, const QString& path, Steady::time_point deadline) {
    const int left = millisecondsLeft(deadline);
    if (left <= 0) return SessionState::unanswered;
    auto props = platform::getAllProperties(bus, kLogindService, path, kLogindSession, left);
    // Gone since the listing, or logind is slow.
    if (!props) return SessionState::unanswered;
    const QVariant active = props->value(QStringLiteral("Active"));
    const QVariant remote = props->value(QStringLiteral("Remote"));
    // Both properties must be booleans; a missing or mistyped one yields "other", not unanswered.
    if (active.typeId() == QMetaType::Bool && remote.typeId() == QMetaType::Bool && active.toBool() && !remote.toBool())
        return SessionState::activeLocal;
    return SessionState::other;
}

std::optional<QDBusConnection> systemBus() {
    // A connection already open under this name is returned instead of a new one.
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, kBusName);
    if (bus.isConnected()) return bus;
    // Drop the dead connection so the next question connects afresh.
    QDBusConnection::disconnectFromBus(kBusName);
    return std::nullopt;
}

} // namespace

std::optional<bool> LogindLocalSessions::hasActiveLocalSession(uint32_t uid, std::chrono::milliseconds timeout) {
    const auto deadline = Steady::now() + timeout;
    auto bus = systemBus();
    if (!bus) return std::nullopt;
    const auto sessions = listSeatSessions(*bus, uid, deadline);
    if (!sessions) return std::nullopt;
    bool unanswered = false;
    for (const SeatSession& session : *sessions) {
        const SessionState state = sessionState(*bus, session.path, deadline);
        // Returns on the first active local session without asking about the remaining ones.
        if (state == SessionState::activeLocal) return true;
        // Only "none at all" is a definite no.
        if (state == SessionState::unanswered) unanswered = true;
    }
    // A definite false needs every listed session answered; one unanswered session makes the
    // result absent.
    if (unanswered) return std::nullopt;
    return false;
}

std::optional<std::vector<uint32_t>> LogindLocalSessions::activeLocalUsers(std::chrono::milliseconds timeout) {
    const auto deadline = Steady::now() + timeout;
    auto bus = systemBus();
    if (!bus) return std::nullopt;
    const auto sessions = listSeatSessions(*bus, std::nullopt, deadline);
    if (!sessions) return std::nullopt;
    std::vector<uint32_t> users;
    for (const SeatSession& session : *sessions) {
        // Skips only users already found active. A user whose first session was "other" still has
        // later sessions asked.
        if (std::find(users.begin(), users.end(), session.uid) != users.end()) continue;
        const SessionState state = sessionState(*bus, session.path, deadline);
        // A list that may lack someone is no list.
        if (state == SessionState::unanswered) return std::nullopt;
        if (state == SessionState::activeLocal) users.push_back(session.uid);
    }
    // The find above keeps each uid once; sorting gives the ascending order.
    std::sort(users.begin(), users.end());
    return users;
}

} // namespace quorvel
