#pragma once
// Small helpers shared by the D-Bus platform layers: every call carries an
// explicit timeout, and a missing bus fails at once instead of blocking.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariant>
#include <optional>

namespace quorvel::platform {

// Every blocking D-Bus call of the platform layers waits at most this long.
inline constexpr int kDBusTimeoutMs = 2000;

// A connection that is never connected: what the layers use when there is no bus.
QDBusConnection disconnectedBus();

// Calls and waits at most timeoutMs; an unconnected bus answers an error
// message at once (no attempt to reach it).
QDBusMessage callWithTimeout(const QDBusConnection& bus, const QString& service, const QString& path,
                             const QString& interface, const QString& method, const QVariantList& args = {},
                             int timeoutMs = kDBusTimeoutMs);

// One property through org.freedesktop.DBus.Properties.Get; absent on any error.
std::optional<QVariant> getProperty(const QDBusConnection& bus, const QString& service, const QString& path,
                                    const QString& interface, const QString& name);

// All properties of an interface; absent on any error.
std::optional<QVariantMap> getAllProperties(const QDBusConnection& bus, const QString& service, const QString& path,
                                            const QString& interface, int timeoutMs = kDBusTimeoutMs);

// Whether someone owns the name on the bus (false without a bus).
bool hasOwner(const QDBusConnection& bus, const QString& name);

// The error text of a failed reply ("org.freedesktop.DBus.Error.X: message").
QString errorText(const QDBusMessage& reply);

// The object path the desktop portal gives a request of ours made with this
// handle_token, as its documentation says: subscribe to its Response there
// before asking, so a fast answer is not missed.
QString portalRequestPath(const QDBusConnection& bus, const QString& handleToken);
// A handle_token (or session_handle_token) no other request of this process uses.
QString portalHandleToken();

} // namespace quorvel::platform
