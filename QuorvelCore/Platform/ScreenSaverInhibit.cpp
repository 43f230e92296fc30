// The display elsewhere than GNOME: org.freedesktop.ScreenSaver (ksmserver on
// KDE, xfce4-screensaver, ...).
//
// ksmserver hands an inhibitor to PowerDevil's policy agent when it grants it,
// so a PowerDevil restart loses it although the screen saver's owner stays: the
// policy agent is followed too (its name, which PowerDevil claims last: an
// inhibitor taken when its first name appears would be handed to nobody).
#include "Platform/DBusSupport.h"
#include "Platform/InhibitRoute.h"

namespace quorvel::platform {
namespace {

const QString kPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const CookieInhibitCall::Release kRelease{inhibit::kScreenSaver, kPath, inhibit::kScreenSaver,
                                          QStringLiteral("UnInhibit")};

class ScreenSaverCall final : public CookieInhibitCall {
public:
    ScreenSaverCall(const InhibitRoute& route, AssertionType type, const QString& reason, const InhibitBuses& buses)
        : CookieInhibitCall(route, type, reason, buses.owner(inhibit::kScreenSaver),
                            makeCall(inhibit::kScreenSaver, kPath, inhibit::kScreenSaver, QStringLiteral("Inhibit"),
                                     {inhibit::kWho, reason}),
                            kRelease),
          powerDevil_(buses.owner(inhibit::kPolicyAgent)) {}
    bool lost(const InhibitBuses& buses) const override { return buses.owner(inhibit::kPolicyAgent) != powerDevil_; }
    // A grant goes to the PowerDevil there when it is made: asked of one that
    // has gone since, it is asked again.
    bool stillMeant(const InhibitBuses& buses) const override { return !lost(buses); }

private:
    const QString powerDevil_;  // PowerDevil's policy agent when it was asked
};

class ScreenSaverRoute final : public InhibitRoute {
public:
    const char* name() const override { return "org.freedesktop.ScreenSaver"; }
    QString service() const override { return inhibit::kScreenSaver; }
    int rank(AssertionType type) const override { return type == AssertionType::preventUserIdleDisplaySleep ? 1 : -1; }
    bool applies(AssertionType, const InhibitBuses& buses) const override { return buses.owned(service()); }
    std::unique_ptr<InhibitCall> call(AssertionType type, const QString& reason,
                                      const InhibitBuses& buses) const override {
        return std::make_unique<ScreenSaverCall>(*this, type, reason, buses);
    }
    void giveBack(const QDBusConnection& bus, const QDBusMessage& reply) const override {
        kRelease.giveBack(bus, reply);
    }
};

} // namespace

const InhibitRoute& screenSaverRoute() {
    static const ScreenSaverRoute route;
    return route;
}

} // namespace quorvel::platform
