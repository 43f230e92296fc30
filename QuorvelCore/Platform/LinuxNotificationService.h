#pragma once
// Desktop notices through org.freedesktop.Notifications on the session bus
// (application "Quorvel"); each identifier (a kind of notice) remembers the
// server's id of its last notice and passes it as replaces_id, so a newer
// notice replaces its bubble. Authorization = the server answers
// GetServerInformation.
// Nothing waits for the server (notices are posted from the evaluation, on the
// GUI thread), and every notice posted is sent, once and in order. A notice
// waits for the answer to the one before it of its kind, whose id it
// replaces. A server may show a notice and answer much later (a busy or
// stopped server): the call has no time limit, and once an answer is overdue
// the next notice of the kind goes anyway; when the late answer then names a
// bubble that no newer notice replaces, that bubble is closed, so a kind
// never leaves two.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "Foundation/TimerSource.h"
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
    // How long the answer to a notice is awaited before the next of its kind goes.
    static constexpr std::chrono::milliseconds kAnswerOverdue{25000};

    explicit LinuxNotificationService(QDBusConnection sessionBus = QDBusConnection::sessionBus(),
                                      std::shared_ptr<TimerSource> timers = TimerSource::qt());
    // One that lives on a thread of its own ("quorvel-notices"), so that
    // building and sending a notice (and looking for the icon) costs the
    // poster's thread only a queued call; its answers come on that thread.
    // The thread ends with the service.
    static std::shared_ptr<LinuxNotificationService> onOwnThread(
        QDBusConnection sessionBus = QDBusConnection::sessionBus());

    void requestAuthorization(std::function<void(bool, std::optional<std::string>)> done) override;
    void post(const std::string& identifier, const std::string& title, const std::string& body,
              std::function<void(std::optional<std::string>)> done) override;

private:
    struct Notice {
        std::string title, body;
        std::function<void(std::optional<std::string>)> done;
    };
    struct Kind {
        std::deque<Notice> waiting;
        uint64_t sent = 0;                     // notices of the kind sent so far (the last one's number)
        bool awaiting = false;                 // the last one sent waits for its answer, not overdue yet
        std::shared_ptr<TimerSource::Timer> overdue;
        struct Sent {
            uint32_t replaces = 0;
            std::function<void(std::optional<std::string>)> done;
        };
        std::map<uint64_t, Sent> unanswered;   // by number
        uint32_t lastId = 0;                   // the server's id for the newest answered notice
        uint64_t lastIdOf = 0;                 // ... and that notice's number
    };
    // Sends the first notice waiting under the identifier, when none awaits its answer.
    void sendNext(const std::string& identifier);
    void answered(const std::string& identifier, uint64_t number, const QDBusMessage& reply);
    void overdue(const std::string& identifier, uint64_t number);
    const std::optional<QString>& iconUri();

    QDBusConnection bus_;
    std::shared_ptr<TimerSource> timers_;
    std::mutex mutex_;  // waiting queues: post may come from another thread
    std::map<std::string, Kind> kinds_;
    bool iconLooked_ = false;  // the icon is looked for once, at the first notice
    std::optional<QString> icon_;
};

// The chime through libcanberra (the desktop's sound theme), played on a
// thread of its own ("quorvel-sound") so that neither loading the sound
// backends nor decoding the sound costs the caller's thread: the context is
// made there once and kept, and the sound is cached by the sound server when
// it has one.
class CanberraSoundPlayer final : public SoundPlayer {
public:
    CanberraSoundPlayer();
    ~CanberraSoundPlayer() override;
    void playEventSound(const std::string& eventId, std::function<void()> failed) override;

private:
    struct Request {
        std::string eventId;
        std::function<void()> failed;
    };
    void run();
    bool play(const std::string& eventId);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Request> queue_;
    bool stopping_ = false;
    std::thread thread_;  // started at the first sound
    // Used on the sound thread only.
    ::ca_context* context_ = nullptr;
    bool opened_ = false;
    std::set<std::string> cached_;  // event sounds handed to the sound server's cache
};

} // namespace quorvel::platform
