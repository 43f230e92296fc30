// GNOME: gnome-session's own inhibitors, flag 4 (suspend) for the system, 8
// (idle) for the display; asked before anything else wherever it runs.
#include "Platform/DBusSupport.h"
#include "Platform/InhibitRoute.h"

namespace quorvel::platform {
namespace {

// Object path of gnome-session's manager, used both for Inhibit and for the Uninhibit that gives
// the cookie back.
const QString kPath = QStringLiteral("/org/gnome/SessionManager");
// gnome-session drops an inhibitor without an application id: name ourselves.
const QString kAppId = QStringLiteral("quorvel");
// Uninhibit goes to the same service, path and interface as Inhibit; Release::send addresses it to
// the unique owner that granted the cookie when that owner is known.
const CookieInhibitCall::Release kRelease{inhibit::kGnomeSession, kPath, inhibit::kGnomeSession,
                                          QStringLiteral("Uninhibit")};

class GnomeSessionRoute final : public InhibitRoute {
public:
    const char* name() const override { return "org.gnome.SessionManager"; }
    QString service() const override { return inhibit::kGnomeSession; }
    // Rank 0 for every type is the lowest rank a route can have, since a negative rank means
    // never, so no other route can outrank gnome-session.
    int rank(AssertionType) const override { return 0; }
    // Applies exactly when the bus last reported an owner for org.gnome.SessionManager.
    bool applies(AssertionType, const InhibitBuses& buses) const override { return buses.owned(service()); }
    std::unique_ptr<InhibitCall> call(AssertionType type, const QString& reason,
                                      const InhibitBuses& buses) const override {
        // Inhibit's arguments are the application id, a window id of 0, the reason and the flags
        // from flagsFor: 4 for preventUserIdleSystemSleep, otherwise 8. The owner known now is
        // recorded so the release goes back to it.
        return std::make_unique<CookieInhibitCall>(
            *this, type, reason, buses.owner(service()),
            makeCall(inhibit::kGnomeSession, kPath, inhibit::kGnomeSession, QStringLiteral("Inhibit"),
                     {kAppId, 0u, reason, inhibit::flagsFor(type)}),
            kRelease);
    }
    std::string held(AssertionType type) const override {
        // For example, a system-sleep hold shows as "org.gnome.SessionManager(flags 4)".
        return std::string(name()) + (type == AssertionType::preventUserIdleSystemSleep ? "(flags 4)" : "(flags 8)");
    }
    void giveBack(const QDBusConnection& bus, const QDBusMessage& reply) const override {
        kRelease.giveBack(bus, reply);
    }
};

} // namespace

const InhibitRoute& gnomeSessionRoute() {
    // A function-local static, built on first use and kept until the process exits, so a late
    // answer can still be given back through it.
    static const GnomeSessionRoute route;
    return route;
}

} // namespace quorvel::platform
