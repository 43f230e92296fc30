#pragma once
// Idle-sleep assertions on Linux, through the interface the running desktop
// actually listens to:
//
//   system (no automatic idle suspend, nothing else):
//     org.gnome.SessionManager      Inhibit("quorvel", 0, reason, 4)  (GNOME)
//     else org.freedesktop.PowerManagement.Inhibit                    (KDE Plasma, XFCE, ...)
//     else the desktop portal's Inhibit, flag 4                       (sandboxed)
//      and logind "idle" where no desktop power manager is on the session bus
//          (a bare window manager or a headless session: logind's IdleAction suspends)
//   display (screen stays on):
//     org.gnome.SessionManager flag 8, else org.freedesktop.ScreenSaver,
//     else the portal's flag 8.
//
// logind "idle" is never taken beside a desktop power manager: Plasma reads it
// as "keep the screen on", GNOME ignores it. Every service that grants an
// inhibitor drops it when our bus connection ends, so it dies with the process.
//
// The buses are watched: when a service that holds one of our inhibitors goes
// away (a desktop or logind restarting) the assertion reports not-held until it
// is taken again, which happens when the service returns, or by a retry at
// most every kRetryInterval.
#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QString>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Foundation/Log.h"
#include "Platform/PowerAssertionService.h"

class QObject;

namespace quorvel::platform {

class LinuxPowerAssertionService final : public PowerAssertionService {
public:
    static constexpr auto kRetryInterval = std::chrono::seconds(3);

    LinuxPowerAssertionService();
    LinuxPowerAssertionService(QDBusConnection systemBus, QDBusConnection sessionBus);
    ~LinuxPowerAssertionService() override;
    LinuxPowerAssertionService(const LinuxPowerAssertionService&) = delete;
    LinuxPowerAssertionService& operator=(const LinuxPowerAssertionService&) = delete;

    int create(AssertionType type, const std::string& name, uint32_t& id) override;
    void release(uint32_t id) override;
    bool isHeld(uint32_t id) const override;
    std::string lastFailure() const override;

    // The interfaces holding an assertion now, e.g. "org.gnome.SessionManager(flags 4)".
    std::vector<std::string> routesOf(uint32_t id) const;

    // Looks at the buses again: drops inhibitors whose service went away, takes
    // missing ones where a service is (back). The bus watch calls it.
    void refresh();

    // The portal's and gnome-session's Inhibit flags.
    static constexpr uint32_t kFlagSuspend = 4;
    static constexpr uint32_t kFlagIdle = 8;

private:
    enum class Route { gnomeSession, powerManagement, screenSaver, portal, logind };
    struct Handle {
        Route route;
        QString owner;  // the unique bus name that granted it
        uint32_t cookie = 0;
        QString portalRequest;
        QDBusUnixFileDescriptor fd;  // logind: closing it releases
    };
    struct Held {
        AssertionType type;
        QString reason;
        std::vector<Handle> handles;
    };
    struct BusState;

    BusState readBuses() const;
    std::vector<Route> plan(AssertionType type, const BusState& buses) const;
    bool take(Route route, AssertionType type, const QString& reason, const BusState& buses, Handle& out,
              QString& error);
    void drop(Handle& handle, bool serviceStillThere);
    void reconcileLocked(Held& held, const BusState& buses);
    void scheduleRetry();
    static const char* routeName(Route route);

    QDBusConnection systemBus_;
    QDBusConnection sessionBus_;
    mutable std::mutex mutex_;
    std::map<uint32_t, Held> held_;
    uint32_t nextId_ = 1;
    std::string lastFailure_;
    log::RateLimiter lostLog_;
    std::unique_ptr<QObject> watch_;  // service watchers and the retry timer
};

} // namespace quorvel::platform
