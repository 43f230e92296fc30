/*
 * Reads logind's inhibitor list over the system bus, either without waiting through platform::ask
 * or blocking through platform::callWithTimeout, and both paths hand the raw reply to
 * inhibitorsIn, which turns it into a vector or nullopt.
 */
#include "Platform/LogindInhibitors.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>

#include "Platform/DBusSupport.h"

namespace quorvel {

namespace {

QDBusMessage listCall() {
    return platform::makeCall("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                              "ListInhibitors");
}

// ListInhibitors' a(ssssuu).
LogindInhibitors inhibitorsIn(const QDBusMessage& reply) {
    // An error reply, a timeout or a reply without arguments gives nullopt rather than an empty
    // list, so callers can tell "could not ask" from "nothing inhibits".
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    const QVariant first = reply.arguments().first();
    if (!first.canConvert<QDBusArgument>()) return std::nullopt;
    const QDBusArgument arg = first.value<QDBusArgument>();
    // A reply of any other shape is rejected whole instead of being streamed into six fields of
    // the wrong types.
    if (arg.currentSignature() != "a(ssssuu)") return std::nullopt;
    std::vector<LogindInhibitor> out;
    arg.beginArray();
    while (!arg.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        arg.beginStructure();
        arg >> what >> who >> why >> mode >> uid >> pid;
        arg.endStructure();
        // Each struct becomes one entry, in the order logind listed them; an empty array gives an
        // empty vector, not nullopt.
        out.push_back({what.toStdString(), who.toStdString(), why.toStdString(), mode.toStdString(), uid, pid});
    }
    arg.endArray();
    return out;
}

} // namespace

void askLogindInhibitors(QObject* context, std::function<void(LogindInhibitors)> done, int timeoutMs) {
    platform::ask(
        QDBusConnection::systemBus(), listCall(), context,
        [done = std::move(done)](const QDBusMessage& reply) { done(inhibitorsIn(reply)); }, timeoutMs);
}

LogindInhibitors listLogindInhibitors(int timeoutMs) {
    return inhibitorsIn(platform::callWithTimeout(QDBusConnection::systemBus(), "org.freedesktop.login1",
                                                  "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                  "ListInhibitors", {}, timeoutMs));
}

} // namespace quorvel
