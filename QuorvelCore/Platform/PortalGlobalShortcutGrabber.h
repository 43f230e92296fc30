#pragma once
// Alt+Super+L on a Wayland session, through the desktop portal's
// GlobalShortcuts interface: a session is created, the shortcut bound (the
// desktop may ask the user to confirm or pick another trigger) and its
// Activated signal delivered to onPressed. An X11 grab on XWayland would
// "succeed" but not fire while native Wayland windows have focus.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <string>

#include "Platform/GlobalKeyGrabber.h"

namespace quorvel::platform {

class PortalGlobalShortcutGrabber final : public QObject, public GlobalKeyGrabber {
    Q_OBJECT
public:
    static constexpr const char* kShortcutId = "toggle-protection";
    static constexpr const char* kPreferredTrigger = "ALT+LOGO+l";

    explicit PortalGlobalShortcutGrabber(QDBusConnection sessionBus = QDBusConnection::sessionBus());
    ~PortalGlobalShortcutGrabber() override;

    // Asks the portal step by step without waiting: result(false) when it is
    // not there, offers no GlobalShortcuts or refuses a session; result(true)
    // once it opened one, and the binding goes on asynchronously (logged).
    void start(std::function<void()> onPressed, std::function<void(bool)> result) override;
    void stop() override;
    bool isActive() const override { return active_; }
    std::string error() const override { return error_; }
    // True once the portal confirmed the binding.
    bool isBound() const override { return bound_; }

private slots:
    void sessionCreated(uint response, const QVariantMap& results);
    void shortcutsBound(uint response, const QVariantMap& results);
    void activated(const QDBusMessage& message);

private:
    // Whether BindShortcuts' results list the shortcut among those bound.
    static bool resultsBind(const QVariantMap& results, const QString& shortcutId);
    bool watchRequest(const QString& path, const char* slot);
    void unwatchRequests();
    void createSession();
    // Gives up this start: stopped, error() = why, result(false).
    void refuse(const std::string& why);

    QDBusConnection bus_;
    std::function<void()> onPressed_;
    std::function<void(bool)> result_;  // until told
    uint64_t run_ = 0;                  // which start an answer belongs to
    bool starting_ = false;             // asked, CreateSession not answered yet
    bool sessionFailed_ = false;        // the session's Response said no
    bool active_ = false;
    bool bound_ = false;
    std::string error_;
    QString sessionPath_;
    QStringList watchedRequests_;
};

} // namespace quorvel::platform
