// KDE Plasma, XFCE and others: org.freedesktop.PowerManagement.Inhibit; the
// cookie is the grant.
#include "Platform/DBusSupport.h"
#include "Platform/InhibitRoute.h"

namespace quorvel::platform {
namespace {

const QString kPath = QStringLiteral("/org/freedesktop/PowerManagement/Inhibit");
const QString kInterface = QStringLiteral("org.freedesktop.PowerManagement.Inhibit");
const CookieInhibitCall::Release kRelease{inhibit::kPowerManagement, kPath, kInterface, QStringLiteral("UnInhibit")};
class PowerManagementRoute final : public InhibitRoute {
public:
    const char* name() const override { return "org.freedesktop.PowerManagement"; }
    QString service() const override { return inhibit::kPowerManagement; }
    int rank(AssertionType type) const override { return type == AssertionType::preventUserIdleSystemSleep ? 1 : -1; }
    bool applies(AssertionType, const InhibitBuses& buses) const override { return buses.owned(service()); }
    std::unique_ptr<InhibitCall> call(AssertionType type, const QString& reason,
                                      const InhibitBuses& buses) const override {
        return std::make_unique<CookieInhibitCall>(
            *this, type, reason, buses.owner(service()),
            makeCall(inhibit::kPowerManagement, kPath, kInterface, QStringLiteral("Inhibit"), {inhibit::kWho, reason}),
            kRelease);
    }
    void giveBack(const QDBusConnection& bus, const QDBusMessage& reply) const override {
        kRelease.giveBack(bus, reply);
    }
};

} // namespace

const InhibitRoute& powerManagementRoute() {
    static const PowerManagementRoute route;
    return route;
}

} // namespace quorvel::platform
