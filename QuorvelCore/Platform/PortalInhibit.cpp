// The desktop portal's Inhibit, flag 4, only where neither gnome-session nor a
// freedesktop power manager is there, and only where its backend has something
// to hand a request to (gnome-session for the gtk backend, PowerDevil for the
// KDE one): without it the gtk backend still grants flag 8 and the KDE backend
// both, and nothing is held. Never for the display: the gtk backend hands flag
// 8 to gnome-session (asked directly), and the KDE backend (Debian 12's 5.27)
// passes it to PowerDevil as a suspend inhibition, granted before PowerDevil
// answers.
//
// The portal answers later, through Response on the request object: 0 grants,
// anything else refuses. The request's path (derived from our unique name and
// a handle_token) is subscribed to before asking; released with Request.Close.
#include <QDBusObjectPath>
#include <QVariantMap>

#include "Platform/DBusSupport.h"
#include "Platform/InhibitRoute.h"

namespace quorvel::platform {
namespace {

const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInhibit = QStringLiteral("org.freedesktop.portal.Inhibit");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kResponse = QStringLiteral("Response");

class PortalCall final : public InhibitCall {
public:
    using InhibitCall::InhibitCall;

    QDBusMessage request(InhibitHost& host) override {
        // Subscribe first: the answer may come before the call's reply.
        const QString token = portalHandleToken();
        watch(host, portalRequestPath(host.sessionBus(), token));
        return makeCall(inhibit::kPortal, kPortalPath, kPortalInhibit, QStringLiteral("Inhibit"),
                        {QString(), inhibit::flagsFor(type),
                         QVariantMap{{QStringLiteral("handle_token"), token}, {QStringLiteral("reason"), reason}}});
    }

    QString read(const QDBusMessage& reply, InhibitHost& host) override {
        // The Response came before the reply and refused: nothing is held.
        if (early_ == Verdict::refused) return refusal_;
        const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path();
        // An older portal names the request itself: follow that one instead.
        if (path != request_) {
            unwatch(host);
            if (!path.isEmpty()) watch(host, path);
        }
        if (path.isEmpty()) return QStringLiteral("unexpected reply");
        answered_ = true;
        return {};
    }

    // The grant is the Response, unless it came already.
    bool needsConfirming(const InhibitBuses&) const override { return early_ != Verdict::granted; }
    std::chrono::milliseconds confirmingTime() const override { return std::chrono::milliseconds(kDBusTimeoutMs); }
    QString unconfirmed() const override { return errorText(inhibit::noReply()); }

    Verdict signalled(const QDBusMessage& message, InhibitHost& host) override {
        if (request_.isEmpty() || message.path() != request_ || message.member() != kResponse) return Verdict::none;
        // Response(u response, a{sv} results)
        const QVariantList args = message.arguments();
        if (args.isEmpty()) return Verdict::none;
        bool ok = false;
        uint32_t response = args.at(0).toUInt(&ok);
        if (!ok) response = 2;
        Verdict verdict = Verdict::granted;
        if (response != 0) {
            // Refused or cancelled: the portal holds nothing, and the request object is gone.
            refusal_ = QStringLiteral("refused (response %1)").arg(response);
            unwatch(host);
            answered_ = false;
            verdict = Verdict::refused;
        }
        if (state == CallState::asking || state == CallState::late) {
            early_ = verdict;
            return Verdict::none;  // decided when the reply comes
        }
        return verdict;
    }
    QString refusal() const override { return refusal_; }

    void release(InhibitHost& host) override {
        if (answered_) host.sessionBus().send(makeCall(inhibit::to(owner, inhibit::kPortal), request_, kRequest,
                                                       QStringLiteral("Close")));
        answered_ = false;
        unwatch(host);
    }

private:
    void watch(InhibitHost& host, const QString& path) {
        request_ = path;
        host.watchSignal(inhibit::kPortal, path, kRequest, kResponse);
    }
    void unwatch(InhibitHost& host) {
        if (!request_.isEmpty()) host.unwatchSignal(inhibit::kPortal, request_, kRequest, kResponse);
        request_.clear();
    }

    QString request_;        // the request object watched (empty: none)
    bool answered_ = false;  // the portal named it: closing it releases
    Verdict early_ = Verdict::none;  // a Response that came before the reply
    QString refusal_;
};

class PortalRoute final : public InhibitRoute {
public:
    const char* name() const override { return "org.freedesktop.portal.Inhibit"; }
    QString service() const override { return inhibit::kPortal; }
    int rank(AssertionType type) const override { return type == AssertionType::preventUserIdleSystemSleep ? 2 : -1; }
    bool applies(AssertionType, const InhibitBuses& buses) const override {
        return buses.owned(service()) && (buses.owned(inhibit::kGnomeSession) || buses.owned(inhibit::kPolicyAgent));
    }
    std::unique_ptr<InhibitCall> call(AssertionType type, const QString& reason,
                                      const InhibitBuses& buses) const override {
        return std::make_unique<PortalCall>(*this, type, reason, buses.owner(service()));
    }
    std::string held(AssertionType type) const override {
        return std::string(name()) + (type == AssertionType::preventUserIdleSystemSleep ? "(flags 4)" : "(flags 8)");
    }
    void giveBack(const QDBusConnection& bus, const QDBusMessage& reply) const override {
        if (reply.type() != QDBusMessage::ReplyMessage) return;
        if (const QString path = reply.arguments().value(0).value<QDBusObjectPath>().path(); !path.isEmpty())
            bus.send(makeCall(inhibit::to(reply.service(), inhibit::kPortal), path, kRequest, QStringLiteral("Close")));
    }
};

} // namespace

const InhibitRoute& portalRoute() {
    static const PortalRoute route;
    return route;
}

} // namespace quorvel::platform
