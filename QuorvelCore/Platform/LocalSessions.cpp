#include "Platform/LocalSessions.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QString>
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

int millisecondsLeft(Steady::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

std::optional<bool> LogindLocalSessions::hasActiveLocalSession(uint32_t uid, std::chrono::milliseconds timeout) {
    const auto deadline = Steady::now() + timeout;
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, kBusName);
    if (!bus.isConnected()) {
        // Drop the dead connection so the next question connects afresh.
        QDBusConnection::disconnectFromBus(kBusName);
        return std::nullopt;
    }
    int left = millisecondsLeft(deadline);
    if (left <= 0) return std::nullopt;
    QDBusMessage reply =
        platform::callWithTimeout(bus, kLogindService, kLogindPath, kLogindManager, QStringLiteral("ListSessions"), {}, left);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty() ||
        !reply.arguments().constFirst().canConvert<QDBusArgument>()) {
        if (!bus.isConnected()) QDBusConnection::disconnectFromBus(kBusName);
        return std::nullopt;
    }
    const QDBusArgument arg = reply.arguments().constFirst().value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a(susso)")) return std::nullopt;

    // Sessions of this user on a seat: a session without one (ssh, cron, a
    // service) is never local, however logind rates it.
    std::vector<QString> candidates;
    arg.beginArray();
    while (!arg.atEnd()) {
        QString id, user, seat;
        uint sessionUid = 0;
        QDBusObjectPath path;
        arg.beginStructure();
        arg >> id >> sessionUid >> user >> seat >> path;
        arg.endStructure();
        if (sessionUid == uid && !seat.isEmpty()) candidates.push_back(path.path());
    }
    arg.endArray();

    bool unanswered = false;
    for (const QString& path : candidates) {
        left = millisecondsLeft(deadline);
        if (left <= 0) return std::nullopt;
        auto props = platform::getAllProperties(bus, kLogindService, path, kLogindSession, left);
        if (!props) {
            // Gone since the listing, or logind is slow: only "none at all" is a definite no.
            unanswered = true;
            continue;
        }
        const QVariant active = props->value(QStringLiteral("Active"));
        const QVariant remote = props->value(QStringLiteral("Remote"));
        if (active.typeId() == QMetaType::Bool && remote.typeId() == QMetaType::Bool && active.toBool() && !remote.toBool())
            return true;
    }
    if (unanswered) return std::nullopt;
    return false;
}

} // namespace quorvel
