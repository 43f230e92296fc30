#include "Platform/DBusSupport.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QRandomGenerator>
#include <atomic>

namespace quorvel::platform {

QDBusConnection disconnectedBus() { return QDBusConnection(QStringLiteral("quorvel-no-bus")); }

QDBusMessage callWithTimeout(const QDBusConnection& bus, const QString& service, const QString& path,
                             const QString& interface, const QString& method, const QVariantList& args,
                             int timeoutMs) {
    QDBusMessage msg = QDBusMessage::createMethodCall(service, path, interface, method);
    msg.setArguments(args);
    if (!bus.isConnected())
        return msg.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
                                    QStringLiteral("No D-Bus connection"));
    return bus.call(msg, QDBus::Block, timeoutMs);
}

namespace {
// Variants inside a{sv} arrive as QDBusVariant or, for containers, QDBusArgument.
QVariant unwrap(const QVariant& v) {
    if (v.canConvert<QDBusVariant>()) return v.value<QDBusVariant>().variant();
    return v;
}
} // namespace

std::optional<QVariant> getProperty(const QDBusConnection& bus, const QString& service, const QString& path,
                                    const QString& interface, const QString& name) {
    QDBusMessage r = callWithTimeout(bus, service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                     QStringLiteral("Get"), {interface, name});
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return std::nullopt;
    return unwrap(r.arguments().at(0));
}

std::optional<QVariantMap> getAllProperties(const QDBusConnection& bus, const QString& service, const QString& path,
                                            const QString& interface, int timeoutMs) {
    QDBusMessage r = callWithTimeout(bus, service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                     QStringLiteral("GetAll"), {interface}, timeoutMs);
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return std::nullopt;
    const QVariant first = r.arguments().at(0);
    QVariantMap map;
    if (first.canConvert<QDBusArgument>()) first.value<QDBusArgument>() >> map;
    else map = first.toMap();
    for (auto it = map.begin(); it != map.end(); ++it) it.value() = unwrap(it.value());
    return map;
}

bool hasOwner(const QDBusConnection& bus, const QString& name) {
    QDBusMessage r = callWithTimeout(bus, QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                     QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"), {name});
    return r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty() && r.arguments().at(0).toBool();
}

QString portalRequestPath(const QDBusConnection& bus, const QString& handleToken) {
    // The caller's unique name without the colon, dots as underscores.
    QString sender = bus.baseService();
    sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/') + handleToken;
}

QString portalHandleToken() {
    // Unique for our connection, which every service in this process shares.
    static std::atomic<uint32_t> counter{0};
    return QStringLiteral("quorvel_%1_%2").arg(QRandomGenerator::global()->generate()).arg(counter.fetch_add(1) + 1);
}

QString errorText(const QDBusMessage& reply) {
    if (reply.errorMessage().isEmpty()) return reply.errorName();
    return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
}

} // namespace quorvel::platform
