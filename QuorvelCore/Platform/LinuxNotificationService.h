#pragma once
// Desktop notices through org.freedesktop.Notifications on the session bus
// (application "Quorvel"); each identifier remembers the server's id of its
// last notice and passes it as replaces_id, so a newer notice replaces it.
// Authorization = the server answers GetServerInformation.
#include <QDBusConnection>
#include <QObject>
#include <map>
#include <mutex>

#include "Platform/NotificationService.h"

struct ca_context;

namespace quorvel::platform {

class LinuxNotificationService final : public QObject, public NotificationService {
    Q_OBJECT
public:
    explicit LinuxNotificationService(QDBusConnection sessionBus = QDBusConnection::sessionBus());

    void requestAuthorization(std::function<void(bool, std::optional<std::string>)> done) override;
    std::optional<std::string> post(const std::string& identifier, const std::string& title,
                                    const std::string& body) override;

private:
    QDBusConnection bus_;
    std::mutex mutex_;
    std::map<std::string, uint32_t> serverIds_;
};

// The chime through libcanberra (the desktop's sound theme).
class CanberraSoundPlayer final : public SoundPlayer {
public:
    CanberraSoundPlayer();
    ~CanberraSoundPlayer() override;
    bool playEventSound(const std::string& eventId) override;

private:
    std::mutex mutex_;
    ::ca_context* context_ = nullptr;
    bool opened_ = false;
};

} // namespace quorvel::platform
