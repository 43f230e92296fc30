#include "Platform/LinuxPowerAssertionService.h"

#include <QDBusObjectPath>
#include <QVariantMap>

#include "Platform/DBusSupport.h"

namespace quorvel::platform {

namespace {
const QString kLogind = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalInhibit = QStringLiteral("org.freedesktop.portal.Inhibit");
const QString kPortalRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kWho = QStringLiteral("Quorvel");
} // namespace

LinuxPowerAssertionService::LinuxPowerAssertionService()
    : LinuxPowerAssertionService(QDBusConnection::systemBus(), QDBusConnection::sessionBus()) {}

LinuxPowerAssertionService::LinuxPowerAssertionService(QDBusConnection systemBus, QDBusConnection sessionBus)
    : systemBus_(std::move(systemBus)), sessionBus_(std::move(sessionBus)) {}

LinuxPowerAssertionService::~LinuxPowerAssertionService() {
    std::lock_guard lock(mutex_);
    for (auto& [id, held] : held_) releaseHeld(held);
    held_.clear();
}

std::optional<QDBusUnixFileDescriptor> LinuxPowerAssertionService::logindInhibit(const QString& why) {
    QDBusMessage r = callWithTimeout(systemBus_, kLogind, kLogindPath, kLogindManager, QStringLiteral("Inhibit"),
                                     {QStringLiteral("idle"), kWho, why, QStringLiteral("block")});
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return std::nullopt;
    auto fd = r.arguments().at(0).value<QDBusUnixFileDescriptor>();
    if (!fd.isValid()) return std::nullopt;
    return fd;
}

std::optional<QString> LinuxPowerAssertionService::portalInhibit(uint32_t flags, const QString& reason) {
    QVariantMap options{{QStringLiteral("reason"), reason}};
    QDBusMessage r = callWithTimeout(sessionBus_, kPortal, kPortalPath, kPortalInhibit, QStringLiteral("Inhibit"),
                                     {QString(), flags, options});
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return std::nullopt;
    const QString handle = r.arguments().at(0).value<QDBusObjectPath>().path();
    if (handle.isEmpty()) return std::nullopt;
    return handle;
}

std::optional<uint32_t> LinuxPowerAssertionService::screenSaverInhibit(const QString& reason) {
    QDBusMessage r = callWithTimeout(sessionBus_, kScreenSaver, kScreenSaverPath, kScreenSaver,
                                     QStringLiteral("Inhibit"), {kWho, reason});
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return std::nullopt;
    bool ok = false;
    const uint cookie = r.arguments().at(0).toUInt(&ok);
    if (!ok) return std::nullopt;
    return cookie;
}

int LinuxPowerAssertionService::create(AssertionType type, const std::string& name, uint32_t& id) {
    id = 0;
    if (!systemBus_.isConnected() && !sessionBus_.isConnected()) return kAssertionNoBus;
    const QString reason = QString::fromStdString(name);
    Held held;
    bool taken = false;
    if (type == AssertionType::preventUserIdleSystemSleep) {
        if (auto fd = logindInhibit(reason)) {
            held.logindFd = *fd;
            taken = true;
        }
        if (auto handle = portalInhibit(kPortalSuspend, reason)) {
            held.portalHandle = handle;
            taken = true;
        }
    } else {
        if (auto cookie = screenSaverInhibit(reason)) {
            held.screenSaverCookie = cookie;
            taken = true;
        } else if (auto handle = portalInhibit(kPortalIdle, reason)) {
            held.portalHandle = handle;
            taken = true;
        }
    }
    if (!taken) return kAssertionRefused;
    std::lock_guard lock(mutex_);
    id = nextId_++;
    if (nextId_ == 0) nextId_ = 1;
    held_.emplace(id, std::move(held));
    return kAssertionSuccess;
}

void LinuxPowerAssertionService::release(uint32_t id) {
    Held held;
    {
        std::lock_guard lock(mutex_);
        auto it = held_.find(id);
        if (it == held_.end()) return;
        held = std::move(it->second);
        held_.erase(it);
    }
    releaseHeld(held);
}

void LinuxPowerAssertionService::releaseHeld(Held& held) {
    held.logindFd = QDBusUnixFileDescriptor(); // closes our descriptor: logind drops the inhibitor
    if (held.portalHandle)
        callWithTimeout(sessionBus_, kPortal, *held.portalHandle, kPortalRequest, QStringLiteral("Close"));
    if (held.screenSaverCookie)
        callWithTimeout(sessionBus_, kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("UnInhibit"),
                        {*held.screenSaverCookie});
    held = Held{};
}

} // namespace quorvel::platform
