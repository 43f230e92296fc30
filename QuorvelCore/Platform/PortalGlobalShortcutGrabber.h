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

    // False at once when the portal is not there or offers no GlobalShortcuts;
    // otherwise true, and the binding goes on asynchronously (logged).
    bool start(std::function<void()> onPressed) override;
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

    QDBusConnection bus_;
    std::function<void()> onPressed_;
    bool active_ = false;
    bool bound_ = false;
    std::string error_;
    QString sessionPath_;
    QStringList watchedRequests_;
};

} // namespace quorvel::platform
