/*
 * Builds method calls and sends them either blocking (callWithTimeout, getAllProperties) or
 * without waiting (ask and its wrappers), turning replies into optional plain values. In both
 * forms an unconnected bus yields a local Disconnected error reply instead of a sent call. Answers
 * without waiting are delivered through a QDBusPendingCallWatcher owned by the context object. Two
 * more helpers build the portal's request path and handle tokens.
 */
#include "Platform/DBusSupport.h"

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QRandomGenerator>
#include <QThread>
#include <atomic>

namespace quorvel::platform {

// A QDBusConnection built from a name only refers to a connection opened under that name; as long
// as nothing opens one called this, isConnected() stays false.
QDBusConnection disconnectedBus() { return QDBusConnection(QStringLiteral("quorvel-no-bus")); }

QDBusMessage makeCall(const QString& service, const QString& path, const QString& interface, const QString& method,
                      const QVariantList& args) {
    QDBusMessage msg = QDBusMessage::createMethodCall(service, path, interface, method);
    msg.setArguments(args);
    return msg;
}

QDBusMessage callWithTimeout(const QDBusConnection& bus, const QString& service, const QString& path,
                             const QString& interface, const QString& method, const QVariantList& args,
                             int timeoutMs) {
    QDBusMessage msg = makeCall(service, path, interface, method, args);
    // The error is built locally, so callers read a missing bus and a failed call the same way.
    if (!bus.isConnected())
        return msg.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
                                    QStringLiteral("No D-Bus connection"));
    // QDBus::Block waits without running an event loop, which is why this form is kept off the
    // main thread.
    return bus.call(msg, QDBus::Block, timeoutMs);
}

namespace {
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// Variants inside a{sv} arrive as QDBusVariant or, for containers, QDBusArgument.
QVariant unwrap(const QVariant& v) {
    // Containers are left as QDBusArgument; only QDBusVariant wrappers are opened.
    if (v.canConvert<QDBusVariant>()) return v.value<QDBusVariant>().variant();
    return v;
}

// GetAll's a{sv}.
std::optional<QVariantMap> propertiesIn(const QDBusMessage& r) {
    // Error replies and replies without arguments give nothing.
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return std::nullopt;
    const QVariant first = r.arguments().at(0);
    QVariantMap map;
    // Demarshalled when it arrives as QDBusArgument, otherwise read directly as a map.
    if (first.canConvert<QDBusArgument>()) first.value<QDBusArgument>() >> map;
    else map = first.toMap();
    return unwrapProperties(map);
}

// Get's v.
std::optional<QVariant> propertyIn(const QDBusMessage& r) {
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return std::nullopt;
    return unwrap(r.arguments().at(0));
}
} // namespace

QVariantMap unwrapProperties(const QVariantMap& map) {
    QVariantMap out = map;
    // Only the top level is unwrapped.
    for (auto it = out.begin(); it != out.end(); ++it) it.value() = unwrap(it.value());
    return out;
}

void ask(const QDBusConnection& bus, const QDBusMessage& call, QObject* context,
         std::function<void(const QDBusMessage&)> then, int timeoutMs) {
    // Only checked in debug builds. context must live on the calling thread so that the finished
    // connection below runs the callback there.
    Q_ASSERT(context && context->thread() == QThread::currentThread());
    if (!bus.isConnected()) {
        // Runs synchronously, before ask returns.
        then(call.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
                                   QStringLiteral("No D-Bus connection")));
        return;
    }
    // Owned by the context: gone with it, and its answer with it.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, then = std::move(then)](QDBusPendingCallWatcher*) {
                         // deleteLater defers deletion until control returns to the event loop, so
                         // reply() on the next line still reads a live watcher.
                         watcher->deleteLater();
                         then(watcher->reply());
                     });
}

void askAllProperties(const QDBusConnection& bus, const QString& service, const QString& path,
                      const QString& interface, QObject* context, std::function<void(std::optional<QVariantMap>)> then,
                      int timeoutMs) {
    // GetAll takes the interface name as its one argument.
    ask(bus, makeCall(service, path, kProperties, QStringLiteral("GetAll"), {interface}), context,
        [then = std::move(then)](const QDBusMessage& r) { then(propertiesIn(r)); }, timeoutMs);
}

void askProperty(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                 const QString& name, QObject* context, std::function<void(std::optional<QVariant>)> then,
                 int timeoutMs) {
    // Get takes the interface name and the property name.
    ask(bus, makeCall(service, path, kProperties, QStringLiteral("Get"), {interface, name}), context,
        [then = std::move(then)](const QDBusMessage& r) { then(propertyIn(r)); }, timeoutMs);
}

void askNameOwner(const QDBusConnection& bus, const QString& name, QObject* context,
                  std::function<void(const QString& owner)> then) {
    // The bus itself answers; no owner is an error (NameHasNoOwner).
    ask(bus,
        makeCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"), {name}),
        context,
        [then = std::move(then)](const QDBusMessage& r) {
            // An error reply, such as NameHasNoOwner, gives an empty string. kDBusNoTimeLimit lets
            // the answer count whenever it comes.
            const bool owned = r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty();
            then(owned ? r.arguments().at(0).toString() : QString());
        },
        kDBusNoTimeLimit);
}

std::optional<QVariantMap> getAllProperties(const QDBusConnection& bus, const QString& service, const QString& path,
                                            const QString& interface, int timeoutMs) {
    return propertiesIn(callWithTimeout(bus, service, path, kProperties, QStringLiteral("GetAll"), {interface}, timeoutMs));
}

QString portalRequestPath(const QDBusConnection& bus, const QString& handleToken) {
    // The caller's unique name without the colon, dots as underscores.
    QString sender = bus.baseService();
    // Example: base service ":1.42" becomes "1_42", giving
    // /org/freedesktop/portal/desktop/request/1_42/<token>.
    sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + QLatin1Char('/') + handleToken;
}

QString portalHandleToken() {
    // Unique for our connection, which every service in this process shares.
    static std::atomic<uint32_t> counter{0};
    // fetch_add returns the old value, so the first token ends in _1. Being atomic, concurrent
    // callers still get distinct numbers.
    return QStringLiteral("quorvel_%1_%2").arg(QRandomGenerator::global()->generate()).arg(counter.fetch_add(1) + 1);
}

QString errorText(const QDBusMessage& reply) {
    // Without a message only the error name is returned, with no trailing ": ".
    if (reply.errorMessage().isEmpty()) return reply.errorName();
    return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
}

} // namespace quorvel::platform
