#pragma once
// Idle-sleep assertions on Linux, through the interface the running desktop
// actually listens to:
//
//   system (no automatic idle suspend, nothing else):
//     org.gnome.SessionManager      Inhibit("quorvel", 0, reason, 4)  (GNOME)
//     else org.freedesktop.PowerManagement.Inhibit                    (KDE Plasma, XFCE, ...)
//     else the desktop portal's Inhibit, flag 4
//      and logind "idle" where no desktop power manager is on the session bus
//          (a bare window manager or a headless session: logind's IdleAction suspends)
//   display (screen stays on):
//     org.gnome.SessionManager flag 8, else org.freedesktop.ScreenSaver,
//     else the portal's flag 8.
//
// The portal is used only where its backend has something to pass a request
// to (gnome-session for the gtk backend, PowerDevil for the KDE one): without
// it the gtk backend answers "granted" to flag 8 and the KDE backend to both,
// and nothing is held.
//
// The portal answers later, through Response on the request object: 0 grants,
// anything else refuses. We subscribe to the request's path (derived from our
// unique name and a handle_token) before asking, and an inhibitor counts only
// once it was granted.
//
// ksmserver's ScreenSaver hands a display inhibitor to PowerDevil when it is
// taken, so a PowerDevil restart loses it although the ScreenSaver's owner
// stays: PowerDevil's own name is followed too.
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
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Foundation/Log.h"
#include "Platform/PowerAssertionService.h"

namespace quorvel::platform {

class LinuxPowerAssertionService;

// Receives the portal's Response signals and the bus watch for the service.
class PowerAssertionBusWatch final : public QObject {
    Q_OBJECT
public:
    explicit PowerAssertionBusWatch(LinuxPowerAssertionService& service) : service_(service) {}
public slots:
    void portalResponse(const QDBusMessage& message);

private:
    LinuxPowerAssertionService& service_;
};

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
    bool isPending(uint32_t id) const override;
    std::string failureOf(uint32_t id) const override;
    std::vector<std::string> routesOf(uint32_t id) const override;
    bool displayHoldAvailable() const override;
    void setOnDecided(std::function<void(uint32_t id)> onDecided) override;

    // Looks at the buses again: drops inhibitors whose service went away, takes
    // missing ones where a service is (back). The bus watch calls it.
    void refresh();

    // The portal's and gnome-session's Inhibit flags.
    static constexpr uint32_t kFlagSuspend = 4;
    static constexpr uint32_t kFlagIdle = 8;

private:
    friend class PowerAssertionBusWatch;
    enum class Route { gnomeSession, powerManagement, screenSaver, portal, logind };
    struct Handle {
        Route route;
        QString owner;  // the unique bus name that granted it
        uint32_t cookie = 0;
        QString portalRequest;
        QDBusUnixFileDescriptor fd;  // logind: closing it releases
        bool granted = true;         // false while the portal's answer is awaited
        QString powerDevil;          // screen saver: PowerDevil's owner when it was taken
    };
    struct Held {
        AssertionType type;
        QString reason;
        std::vector<Handle> handles;
        QStringList refusals;   // routes that answered no since it was last held
        bool everHeld = false;  // granted at least once (a later grant is a re-take)
        QString portalRefusedBy;  // the portal owner that refused it, until the desktop changes
    };
    struct BusState;

    BusState readBuses() const;
    std::vector<Route> plan(AssertionType type, const BusState& buses) const;
    bool take(Route route, AssertionType type, const QString& reason, const BusState& buses, Handle& out,
              QString& error);
    void drop(Handle& handle, bool serviceStillThere);
    void reconcileLocked(Held& held, const BusState& buses);
    void scheduleRetry();
    void reconcileAll(bool busChanged);
    void portalAnswered(const QString& path, uint32_t response);
    void watchPortalRequest(const QString& path);
    void unwatchPortalRequest(const QString& path);
    static bool anyGranted(const Held& held);
    static bool anyPending(const Held& held);
    static const char* routeName(Route route);

    QDBusConnection systemBus_;
    QDBusConnection sessionBus_;
    mutable std::mutex mutex_;
    std::map<uint32_t, Held> held_;
    uint32_t nextId_ = 1;
    std::string lastFailure_;
    bool displayAvailable_ = true;
    std::function<void(uint32_t)> onDecided_;
    log::RateLimiter lostLog_;
    log::RateLimiter refusalLog_;
    std::unique_ptr<PowerAssertionBusWatch> watch_;  // service watchers, portal answers and the retry timer
};

} // namespace quorvel::platform
