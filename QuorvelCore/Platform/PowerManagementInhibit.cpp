// KDE Plasma, XFCE and others: org.freedesktop.PowerManagement.Inhibit.
//
// Held means listed. PowerDevil (KDE: org.kde.Solid.PowerManagement on the
// bus) answers the cookie at once but applies the inhibition about five
// seconds later; until then its policy agent neither lists it nor says that
// anything inhibits suspend. So on KDE the grant is the listing: the call
// stays confirming until ListInhibitions names it and HasInhibition(1, i.e.
// suspend) is true, asked whenever the policy agent tells of a change
// (InhibitionsChanged) and every second besides, never waited for. A stand-in
// the service took meanwhile (logind, while PowerDevil restarted) stays until
// then. Elsewhere (xfce4-power-manager) the cookie is the grant.
#include <QDBusArgument>

#include "Platform/DBusSupport.h"
#include "Platform/InhibitRoute.h"

namespace quorvel::platform {
namespace {

const QString kPath = QStringLiteral("/org/freedesktop/PowerManagement/Inhibit");
const QString kInterface = QStringLiteral("org.freedesktop.PowerManagement.Inhibit");
const QString kChanged = QStringLiteral("InhibitionsChanged");
const CookieInhibitCall::Release kRelease{inhibit::kPowerManagement, kPath, kInterface, QStringLiteral("UnInhibit")};
// PowerDevil's inhibition type for suspend ("interrupt session").
constexpr uint32_t kInterruptSession = 1;

// A hold PowerDevil has not listed within this is a failure for its round
// (it lists one about five seconds after the cookie); listed later, it counts.
constexpr std::chrono::seconds kListingTime(15);
constexpr std::chrono::seconds kListingPoll(1);

enum Tag { poll, list, has };

// Whether a ListInhibitions answer (a(ss): application, reason) names this one.
bool lists(const QDBusMessage& reply, const QString& who, const QString& reason) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
    if (arg.currentType() != QDBusArgument::ArrayType) return false;
    bool found = false;
    arg.beginArray();
    while (!arg.atEnd()) {
        QString app, why;
        arg.beginStructure();
        arg >> app >> why;
        arg.endStructure();
        found = found || (app == who && why == reason);
    }
    arg.endArray();
    return found;
}

class PowerManagementCall final : public CookieInhibitCall {
public:
    PowerManagementCall(const InhibitRoute& route, AssertionType type, const QString& reason, const InhibitBuses& buses)
        : CookieInhibitCall(route, type, reason, buses.owner(inhibit::kPowerManagement),
                            makeCall(inhibit::kPowerManagement, kPath, kInterface, QStringLiteral("Inhibit"),
                                     {inhibit::kWho, reason}),
                            kRelease) {}

    // PowerDevil claims org.freedesktop.PowerManagement first and its own
    // names a moment later, before it answers: looked at when the cookie came.
    bool needsConfirming(const InhibitBuses& buses) const override {
        return buses.owned(inhibit::kPowerDevil) || buses.owned(inhibit::kPolicyAgent);
    }
    std::chrono::milliseconds confirmingTime() const override { return kListingTime; }
    QString unconfirmed() const override {
        return QStringLiteral("granted, but not listed by PowerDevil within %1 s").arg(kListingTime.count());
    }
    QString awaiting() const override {
        return isConfirming(state) ? QStringLiteral("granted, not yet listed by PowerDevil")
                                   : QStringLiteral("no answer yet");
    }

    void startConfirming(InhibitHost& host) override {
        if (!watching_) host.watchSignal(inhibit::kPolicyAgent, inhibit::kPolicyAgentPath, inhibit::kPolicyAgent, kChanged);
        watching_ = true;
        check(host);
        host.startTimer(id, poll, kListingPoll);
    }
    Verdict signalled(const QDBusMessage& message, InhibitHost& host) override {
        if (watching_ && message.member() == kChanged && message.interface() == inhibit::kPolicyAgent) check(host);
        return Verdict::none;
    }
    Verdict timer(int tag, InhibitHost& host) override {
        if (tag != poll) return Verdict::none;
        check(host);
        host.startTimer(id, poll, kListingPoll);
        return Verdict::none;
    }
    Verdict answered(int tag, const QDBusMessage& reply, InhibitHost& host) override {
        if (tag == list) {
            // Listed: and does it hold suspend (not only the screen, as a display hold does)?
            if (lists(reply, inhibit::kWho, reason))
                host.ask(id, has, makeCall(inhibit::kPolicyAgent, inhibit::kPolicyAgentPath, inhibit::kPolicyAgent,
                                           QStringLiteral("HasInhibition"), {kInterruptSession}));
            return Verdict::none;
        }
        if (tag != has || reply.type() != QDBusMessage::ReplyMessage || !reply.arguments().value(0).toBool())
            return Verdict::none;
        stopWatching(host);
        return Verdict::granted;
    }

    void release(InhibitHost& host) override {
        stopWatching(host);
        CookieInhibitCall::release(host);
    }

private:
    void check(InhibitHost& host) {
        host.ask(id, list, makeCall(inhibit::kPolicyAgent, inhibit::kPolicyAgentPath, inhibit::kPolicyAgent,
                                    QStringLiteral("ListInhibitions")));
    }
    void stopWatching(InhibitHost& host) {
        if (watching_) host.unwatchSignal(inhibit::kPolicyAgent, inhibit::kPolicyAgentPath, inhibit::kPolicyAgent, kChanged);
        watching_ = false;
    }

    bool watching_ = false;
};

class PowerManagementRoute final : public InhibitRoute {
public:
    const char* name() const override { return "org.freedesktop.PowerManagement"; }
    QString service() const override { return inhibit::kPowerManagement; }
    int rank(AssertionType type) const override { return type == AssertionType::preventUserIdleSystemSleep ? 1 : -1; }
    bool applies(AssertionType, const InhibitBuses& buses) const override { return buses.owned(service()); }
    std::unique_ptr<InhibitCall> call(AssertionType type, const QString& reason,
                                      const InhibitBuses& buses) const override {
        return std::make_unique<PowerManagementCall>(*this, type, reason, buses);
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
