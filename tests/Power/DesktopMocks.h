#pragma once
// What the desktop mocks on the private session bus hold right now (their
// ListInhibitions) and what they were asked (GetMethodCalls), read back for the
// power tests.
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QVariantList>
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "support/PrivateBuses.h"

namespace quorvel::test {

// How long a look at what a mock holds waits for its answer: a loaded machine
// can keep a mock from answering for seconds.
inline constexpr int kMockAnswerMs = 15000;

// Whether `reply` tells what the mock holds: its list, or an error from the
// bus or the mock (no such mock, or its object not exported yet: it holds
// nothing). A mock that did not answer in time tells nothing.
inline bool toldWhatIsHeld(const QDBusMessage& reply) {
    if (reply.type() == QDBusMessage::ReplyMessage) return true;
    return reply.type() == QDBusMessage::ErrorMessage &&
           reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.NoReply") &&
           reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.Timeout");
}

// The mock's list as it came, or a null argument when it did not answer or is
// not there; `told` (when given) is cleared when it did not answer.
inline QDBusArgument listMockInhibitions(const QString& service, const QString& path, bool* told = nullptr) {
    QDBusMessage r = PrivateBuses::call(BusType::session, service, path, "org.freedesktop.DBus.Mock",
                                        "ListInhibitions", {}, kMockAnswerMs);
    if (told && !toldWhatIsHeld(r)) *told = false;
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return {};
    return r.arguments().at(0).value<QDBusArgument>();
}

// (application, reason) of a cookie-keyed mock's live inhibitions: the screen
// saver's or the power manager's.
inline std::vector<std::pair<std::string, std::string>> cookieInhibitions(const QString& service, const QString& path,
                                                                          bool* told = nullptr) {
    std::vector<std::pair<std::string, std::string>> out;
    const QDBusArgument arg = listMockInhibitions(service, path, told);
    if (arg.currentType() != QDBusArgument::ArrayType) return out;
    arg.beginArray();
    while (!arg.atEnd()) {
        uint cookie = 0;
        QString app, reason;
        arg.beginStructure();
        arg >> cookie >> app >> reason;
        arg.endStructure();
        out.emplace_back(app.toStdString(), reason.toStdString());
    }
    arg.endArray();
    return out;
}

// (application id, flags) of the gnome-session mock's live inhibitions.
inline std::vector<std::pair<std::string, uint>> gnomeInhibitions(bool* told = nullptr) {
    std::vector<std::pair<std::string, uint>> out;
    const QDBusArgument arg = listMockInhibitions("org.gnome.SessionManager", "/org/gnome/SessionManager", told);
    if (arg.currentType() != QDBusArgument::ArrayType) return out;
    arg.beginArray();
    while (!arg.atEnd()) {
        uint cookie = 0, flags = 0;
        QString app, reason;
        arg.beginStructure();
        arg >> cookie >> app >> reason >> flags;
        arg.endStructure();
        out.emplace_back(app.toStdString(), flags);
    }
    arg.endArray();
    return out;
}

// How many of the portal mock's Inhibit requests still wait for their
// Response (neither answered nor closed); -1 when it did not answer.
inline int portalRequestsOpen() {
    const QDBusMessage r = PrivateBuses::call(BusType::session, "org.freedesktop.portal.Desktop",
                                              "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock",
                                              "OpenRequests");
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return -1;
    return static_cast<int>(r.arguments().at(0).toUInt());
}

// (flags, reason) of the portal mock's live inhibitions, sorted.
inline std::vector<std::pair<uint, std::string>> portalInhibitions(bool* told = nullptr) {
    std::vector<std::pair<uint, std::string>> out;
    const QDBusArgument arg =
        listMockInhibitions("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", told);
    if (arg.currentType() != QDBusArgument::ArrayType) return out;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusObjectPath handle;
        uint flags = 0;
        QString reason;
        arg.beginStructure();
        arg >> handle >> flags >> reason;
        arg.endStructure();
        out.emplace_back(flags, reason.toStdString());
    }
    arg.endArray();
    std::sort(out.begin(), out.end());
    return out;
}

// The arguments of every call of `method` the mock at `service` and `path` received.
inline std::vector<QVariantList> mockMethodCalls(const QString& service, const QString& path, const QString& method,
                                                 BusType bus = BusType::session) {
    std::vector<QVariantList> out;
    QDBusMessage r = PrivateBuses::call(bus, service, path, "org.freedesktop.DBus.Mock", "GetMethodCalls", {method});
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return out;
    const QDBusArgument arg = r.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        qulonglong timestamp = 0;
        QVariantList args;
        arg.beginStructure();
        arg >> timestamp >> args;
        arg.endStructure();
        out.push_back(args);
    }
    arg.endArray();
    return out;
}

// What the PowerDevil mock's policy agent lists as in force (application,
// reason), as PowerDevil's ListInhibitions answers it.
inline std::vector<std::pair<std::string, std::string>> powerDevilListed() {
    std::vector<std::pair<std::string, std::string>> out;
    const QDBusMessage r = PrivateBuses::call(BusType::session, "org.kde.Solid.PowerManagement.PolicyAgent",
                                              "/org/kde/Solid/PowerManagement/PolicyAgent",
                                              "org.kde.Solid.PowerManagement.PolicyAgent", "ListInhibitions");
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return out;
    const QDBusArgument arg = r.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        QString app, reason;
        arg.beginStructure();
        arg >> app >> reason;
        arg.endStructure();
        out.emplace_back(app.toStdString(), reason.toStdString());
    }
    arg.endArray();
    return out;
}

// The PowerDevil mock applies what it granted (the five seconds PowerDevil takes have passed).
inline bool powerDevilApplies() {
    return PrivateBuses::call(BusType::session, "org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
                              "org.freedesktop.DBus.Mock", "ApplyPending")
               .type() == QDBusMessage::ReplyMessage;
}

} // namespace quorvel::test
