// logind's "idle" inhibitor, only where no desktop power manager is on the
// session bus (a bare window manager or a headless session, where logind's
// IdleAction suspends): Plasma reads it as "keep the screen on", GNOME ignores
// it. The inhibitor is a pipe whose reading end logind keeps; closing ours
// releases it, and it dies with the process.
#include <poll.h>

#include <QDBusUnixFileDescriptor>

#include "Platform/DBusSupport.h"
#include "Platform/InhibitRoute.h"

namespace quorvel::platform {
namespace {

// Nobody reads the pipe any more: the inhibitor is gone.
bool readerGone(const QDBusUnixFileDescriptor& fd) {
    if (!fd.isValid()) return true;
    pollfd p{fd.fileDescriptor(), POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

class LogindCall final : public InhibitCall {
public:
    using InhibitCall::InhibitCall;
    QDBusMessage request(InhibitHost&) override {
        return makeCall(inhibit::kLogind, QStringLiteral("/org/freedesktop/login1"),
                        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"),
                        {QStringLiteral("idle"), inhibit::kWho, reason, QStringLiteral("block")});
    }
    QString read(const QDBusMessage& reply, InhibitHost&) override {
        fd_ = reply.arguments().value(0).value<QDBusUnixFileDescriptor>();
        return fd_.isValid() ? QString() : QStringLiteral("unexpected reply");
    }
    void release(InhibitHost&) override { fd_ = QDBusUnixFileDescriptor(); }  // logind drops it
    bool lost(const InhibitBuses&) const override { return readerGone(fd_); }

private:
    QDBusUnixFileDescriptor fd_;
};

class LogindRoute final : public InhibitRoute {
public:
    const char* name() const override { return "org.freedesktop.login1"; }
    QString service() const override { return inhibit::kLogind; }
    bool onSystemBus() const override { return true; }
    int rank(AssertionType type) const override { return type == AssertionType::preventUserIdleSystemSleep ? 2 : -1; }
    bool applies(AssertionType, const InhibitBuses& buses) const override {
        return buses.owned(service()) && !buses.desktopPowerManager();
    }
    std::unique_ptr<InhibitCall> call(AssertionType type, const QString& reason,
                                      const InhibitBuses& buses) const override {
        return std::make_unique<LogindCall>(*this, type, reason, buses.owner(service()));
    }
    // The descriptor closes with the reply that brought it.
    void giveBack(const QDBusConnection&, const QDBusMessage&) const override {}
};

} // namespace

const InhibitRoute& logindRoute() {
    static const LogindRoute route;
    return route;
}

} // namespace quorvel::platform
