#pragma once
// Desktop notices through org.freedesktop.Notifications on the session bus
// (application "Quorvel"); each identifier remembers the server's id of its
// last notice and passes it as replaces_id, so a newer notice replaces it.
// Authorization = the server answers GetServerInformation.
// Nothing waits for the server (notices are posted from the evaluation, on the
// GUI thread): a notice is sent once the one before it with the same
// identifier was answered, so that it knows the id to replace. A server may
// show a notice and answer seconds later, so the answer is waited for as long
// as the bus allows rather than our usual 2 s; meanwhile only the newest
// notice of the identifier waits (it would replace the ones before it).
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <optional>
#include <deque>
#include <map>
#include <mutex>

#include "Platform/NotificationService.h"

struct ca_context;

namespace quorvel::platform {

// The installed application icon as a file URI, for servers that do not look
// in the icon theme under our prefix or ~/.local/share (dunst's default
// configuration): the prefix the program runs from first, then the XDG data
// directories. None when no icon file is found.
std::optional<QString> installedIconUri();

class LinuxNotificationService final : public QObject, public NotificationService {
    Q_OBJECT
public:
    explicit LinuxNotificationService(QDBusConnection sessionBus = QDBusConnection::sessionBus());

    void requestAuthorization(std::function<void(bool, std::optional<std::string>)> done) override;
    void post(const std::string& identifier, const std::string& title, const std::string& body,
              std::function<void(std::optional<std::string>)> done) override;

private:
    struct Notice {
        std::string title, body;
        std::function<void(std::optional<std::string>)> done;
    };
    // Sends the first notice waiting under the identifier.
    void sendFirst(const std::string& identifier);

    QDBusConnection bus_;
    std::mutex mutex_;
    std::map<std::string, uint32_t> serverIds_;
    std::map<std::string, std::deque<Notice>> waiting_;  // per identifier; the first one is on its way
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
