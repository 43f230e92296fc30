#include "Platform/LogindInhibitors.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>

namespace quorvel {

std::optional<std::vector<LogindInhibitor>> listLogindInhibitors(int timeoutMs) {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", "/org/freedesktop/login1",
                                                       "org.freedesktop.login1.Manager", "ListInhibitors");
    QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    const QVariant first = reply.arguments().first();
    if (!first.canConvert<QDBusArgument>()) return std::nullopt;
    const QDBusArgument arg = first.value<QDBusArgument>();
    if (arg.currentSignature() != "a(ssssuu)") return std::nullopt;
    std::vector<LogindInhibitor> out;
    arg.beginArray();
    while (!arg.atEnd()) {
        QString what, who, why, mode;
        uint uid = 0, pid = 0;
        arg.beginStructure();
        arg >> what >> who >> why >> mode >> uid >> pid;
        arg.endStructure();
        out.push_back({what.toStdString(), who.toStdString(), why.toStdString(), mode.toStdString(), uid, pid});
    }
    arg.endArray();
    return out;
}

} // namespace quorvel
