#pragma once
// Small helpers shared by the D-Bus platform layers: every call carries an
// explicit timeout, and a missing bus fails at once instead of blocking.
//
// One style for the services the application runs on its main thread: a call
// is sent without waiting (`ask...`) and its answer, decoded into a plain
// type, handed to a function on the thread of a context object, never after
// that object is gone. The blocking forms below them are for threads that may
// wait (the helper's session check), never for the application's main thread.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariant>
#include <climits>
#include <functional>
#include <optional>

namespace quorvel::platform {

// Every D-Bus call of the platform layers gives up after at most this long.
inline constexpr int kDBusTimeoutMs = 2000;
// For a reading nobody waits for: the answer counts whenever it comes, and a
// service that leaves the bus answers at once (NoReply).
inline constexpr int kDBusNoTimeLimit = INT_MAX;

// A connection that is never connected: what the layers use when there is no bus.
QDBusConnection disconnectedBus();

QDBusMessage makeCall(const QString& service, const QString& path, const QString& interface, const QString& method,
                      const QVariantList& args = {});

// --- without waiting -------------------------------------------------------
// Each sends its call at once and hands the answer to `then` on the thread of
// `context`, which must be the calling thread; nothing is called once context
// is destroyed. Without a bus, `then` gets the failure before ask returns.

// The reply, or the error message (a call not answered in time gets NoReply).
void ask(const QDBusConnection& bus, const QDBusMessage& call, QObject* context,
         std::function<void(const QDBusMessage&)> then, int timeoutMs = kDBusTimeoutMs);
// All properties of an interface (org.freedesktop.DBus.Properties.GetAll); absent on any error.
void askAllProperties(const QDBusConnection& bus, const QString& service, const QString& path,
                      const QString& interface, QObject* context, std::function<void(std::optional<QVariantMap>)> then,
                      int timeoutMs = kDBusTimeoutMs);
// One property (Properties.Get); absent on any error.
void askProperty(const QDBusConnection& bus, const QString& service, const QString& path, const QString& interface,
                 const QString& name, QObject* context, std::function<void(std::optional<QVariant>)> then,
                 int timeoutMs = kDBusTimeoutMs);
// The unique name owning `name` on the bus; empty when nobody owns it (or without a bus).
void askNameOwner(const QDBusConnection& bus, const QString& name, QObject* context,
                  std::function<void(const QString& owner)> then);

// The values of a PropertiesChanged payload or a GetAll answer, with the
// variants inside a{sv} unwrapped.
QVariantMap unwrapProperties(const QVariantMap& map);

// --- blocking (threads that may wait) -----------------------------------------

// Calls and waits at most timeoutMs; an unconnected bus answers an error
// message at once (no attempt to reach it).
QDBusMessage callWithTimeout(const QDBusConnection& bus, const QString& service, const QString& path,
                             const QString& interface, const QString& method, const QVariantList& args = {},
                             int timeoutMs = kDBusTimeoutMs);

// All properties of an interface; absent on any error.
std::optional<QVariantMap> getAllProperties(const QDBusConnection& bus, const QString& service, const QString& path,
                                            const QString& interface, int timeoutMs = kDBusTimeoutMs);

// The error text of a failed reply ("org.freedesktop.DBus.Error.X: message").
QString errorText(const QDBusMessage& reply);

// The object path the desktop portal gives a request of ours made with this
// handle_token, as its documentation says: subscribe to its Response there
// before asking, so a fast answer is not missed.
QString portalRequestPath(const QDBusConnection& bus, const QString& handleToken);
// A handle_token (or session_handle_token) no other request of this process uses.
QString portalHandleToken();

} // namespace quorvel::platform
