#pragma once
// Idle-sleep assertions on Linux. System: a logind "idle" inhibitor on the
// system bus (held as its file descriptor; closing it releases) and the desktop
// portal's Inhibit with the suspend flag on the session bus (desktops decide
// idle suspend themselves); either one taking it is success. Display:
// org.freedesktop.ScreenSaver.Inhibit, else the portal's idle flag.
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QString>
#include <map>
#include <mutex>
#include <optional>

#include "Platform/PowerAssertionService.h"

namespace quorvel::platform {

class LinuxPowerAssertionService final : public PowerAssertionService {
public:
    LinuxPowerAssertionService();
    LinuxPowerAssertionService(QDBusConnection systemBus, QDBusConnection sessionBus);
    ~LinuxPowerAssertionService() override;

    int create(AssertionType type, const std::string& name, uint32_t& id) override;
    void release(uint32_t id) override;

    // The portal's Inhibit flags.
    static constexpr uint32_t kPortalSuspend = 4;
    static constexpr uint32_t kPortalIdle = 8;

private:
    struct Held {
        QDBusUnixFileDescriptor logindFd;  // closed when dropped
        std::optional<QString> portalHandle;
        std::optional<uint32_t> screenSaverCookie;
    };
    std::optional<QDBusUnixFileDescriptor> logindInhibit(const QString& why);
    std::optional<QString> portalInhibit(uint32_t flags, const QString& reason);
    std::optional<uint32_t> screenSaverInhibit(const QString& reason);
    void releaseHeld(Held& held);

    QDBusConnection systemBus_;
    QDBusConnection sessionBus_;
    std::mutex mutex_;
    std::map<uint32_t, Held> held_;
    uint32_t nextId_ = 1;
};

} // namespace quorvel::platform
