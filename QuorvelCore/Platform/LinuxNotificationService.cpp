#include "Platform/LinuxNotificationService.h"

#include <canberra.h>

#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include "Platform/DBusSupport.h"

namespace quorvel::platform {

namespace {
const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
} // namespace

LinuxNotificationService::LinuxNotificationService(QDBusConnection sessionBus) : bus_(std::move(sessionBus)) {}

void LinuxNotificationService::requestAuthorization(std::function<void(bool, std::optional<std::string>)> done) {
    if (!bus_.isConnected()) {
        if (done) done(false, std::string("No D-Bus session bus"));
        return;
    }
    QDBusMessage msg = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications,
                                                      QStringLiteral("GetServerInformation"));
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(msg, kDBusTimeoutMs), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done](QDBusPendingCallWatcher*) {
        watcher->deleteLater();
        if (!done) return;
        const QDBusMessage reply = watcher->reply();
        if (reply.type() == QDBusMessage::ReplyMessage) done(true, std::nullopt);
        else done(false, errorText(reply).toStdString());
    });
}

std::optional<std::string> LinuxNotificationService::post(const std::string& identifier, const std::string& title,
                                                          const std::string& body) {
    uint32_t replaces = 0;
    {
        std::lock_guard lock(mutex_);
        if (auto it = serverIds_.find(identifier); it != serverIds_.end()) replaces = it->second;
    }
    // The installed icon and desktop entry (both named "quorvel"), so that a
    // notification server shows whose notice it is.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("quorvel")}};
    QDBusMessage r = callWithTimeout(bus_, kNotifications, kNotificationsPath, kNotifications, QStringLiteral("Notify"),
                                     {QStringLiteral("Quorvel"), replaces, QStringLiteral("quorvel"),
                                      QString::fromStdString(title), QString::fromStdString(body), QStringList(), hints,
                                      -1});
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return errorText(r).toStdString();
    const uint32_t id = r.arguments().at(0).toUInt();
    std::lock_guard lock(mutex_);
    serverIds_[identifier] = id;
    return std::nullopt;
}

CanberraSoundPlayer::CanberraSoundPlayer() = default;

CanberraSoundPlayer::~CanberraSoundPlayer() {
    if (context_) ca_context_destroy(context_);
}

bool CanberraSoundPlayer::playEventSound(const std::string& eventId) {
    std::lock_guard lock(mutex_);
    if (!context_) {
        if (ca_context_create(&context_) != CA_SUCCESS) {
            context_ = nullptr;
            return false;
        }
        ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "Quorvel", nullptr);
    }
    if (!opened_) {
        if (ca_context_open(context_) != CA_SUCCESS) return false;
        opened_ = true;
    }
    // Played asynchronously; a missing sound or no audio output fails here.
    return ca_context_play(context_, 0, CA_PROP_EVENT_ID, eventId.c_str(), nullptr) == CA_SUCCESS;
}

} // namespace quorvel::platform
