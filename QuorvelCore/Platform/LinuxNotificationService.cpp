#include "Platform/LinuxNotificationService.h"

#include <canberra.h>

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <QDBusPendingReply>
#include <QMetaObject>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include "Foundation/Paths.h"
#include "Platform/DBusSupport.h"

namespace quorvel::platform {

namespace {
const QString kNotifications = QStringLiteral("org.freedesktop.Notifications");
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
// How long a Notify answer is waited for: the bus's own default. Servers show
// a notice first and may answer after our usual deadline; the id they answer
// is what the next notice of the kind replaces.
constexpr int kNotifyAnswerTimeoutMs = 25000;
} // namespace

std::optional<QString> installedIconUri() {
    QStringList shares;
    const QString program = QString::fromStdString(paths::programPath());
    if (program.startsWith(QLatin1Char('/')))
        shares << QDir::cleanPath(QFileInfo(program).absolutePath() + QStringLiteral("/../share"));
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    shares << (dataHome.startsWith(QLatin1Char('/')) ? dataHome
                                                     : QString::fromStdString(paths::homeDirectory()) +
                                                           QStringLiteral("/.local/share"));
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty()) dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dataDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        if (dir.startsWith(QLatin1Char('/'))) shares << dir;
    static const char* const kFiles[] = {"scalable/apps/quorvel.svg", "256x256/apps/quorvel.png",
                                         "128x128/apps/quorvel.png", "64x64/apps/quorvel.png",
                                         "48x48/apps/quorvel.png"};
    for (const QString& share : shares) {
        for (const char* file : kFiles) {
            const QFileInfo icon(share + QStringLiteral("/icons/hicolor/") + QLatin1String(file));
            if (icon.isFile() && icon.isReadable())
                return QUrl::fromLocalFile(icon.canonicalFilePath()).toString(QUrl::FullyEncoded);
        }
    }
    return std::nullopt;
}

LinuxNotificationService::LinuxNotificationService(QDBusConnection sessionBus) : bus_(std::move(sessionBus)) {}

void LinuxNotificationService::requestAuthorization(std::function<void(bool, std::optional<std::string>)> done) {
    if (!bus_.isConnected()) {
        if (done) done(false, std::string("No D-Bus session bus"));
        return;
    }
    ask(bus_, makeCall(kNotifications, kNotificationsPath, kNotifications, QStringLiteral("GetServerInformation")), this,
        [done](const QDBusMessage& reply) {
            if (!done) return;
            if (reply.type() == QDBusMessage::ReplyMessage) done(true, std::nullopt);
            else done(false, errorText(reply).toStdString());
        });
}

void LinuxNotificationService::post(const std::string& identifier, const std::string& title, const std::string& body,
                                    std::function<void(std::optional<std::string>)> done) {
    if (!bus_.isConnected()) {
        // The error a call on a bus that is not there answers, at once.
        if (done) done(std::string("org.freedesktop.DBus.Error.Disconnected: No D-Bus connection"));
        return;
    }
    bool first = false;
    std::function<void(std::optional<std::string>)> superseded;
    {
        std::lock_guard lock(mutex_);
        auto& queue = waiting_[identifier];
        // One on its way and the newest after it: a notice that waited behind
        // a slow server and has a newer one after it would only be replaced.
        if (queue.size() == 2) {
            superseded = std::move(queue.back().done);
            queue.pop_back();
        }
        queue.push_back({title, body, std::move(done)});
        first = queue.size() == 1;
    }
    if (superseded) superseded(std::nullopt);
    if (!first) return;
    if (QThread::currentThread() == thread()) sendFirst(identifier);
    else QMetaObject::invokeMethod(this, [this, identifier] { sendFirst(identifier); }, Qt::QueuedConnection);
}

void LinuxNotificationService::sendFirst(const std::string& identifier) {
    uint32_t replaces = 0;
    Notice notice;
    {
        std::lock_guard lock(mutex_);
        notice = waiting_[identifier].front();
        if (auto it = serverIds_.find(identifier); it != serverIds_.end()) replaces = it->second;
    }
    // The installed icon and desktop entry (both named "quorvel"), so that a
    // notification server shows whose notice it is.
    QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("quorvel")}};
    // The icon's file too: not every server looks for "quorvel" where we installed it.
    if (const std::optional<QString> icon = installedIconUri()) hints.insert(QStringLiteral("image-path"), *icon);
    QDBusMessage msg = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications,
                                                      QStringLiteral("Notify"));
    msg.setArguments({QStringLiteral("Quorvel"), replaces, QStringLiteral("quorvel"),
                      QString::fromStdString(notice.title), QString::fromStdString(notice.body), QStringList(), hints,
                      -1});
    ask(bus_, msg, this, [this, identifier](const QDBusMessage& r) {
        std::optional<std::string> error;
        std::function<void(std::optional<std::string>)> done;
        bool more = false;
        {
            std::lock_guard lock(mutex_);
            if (r.type() == QDBusMessage::ReplyMessage && !r.arguments().isEmpty())
                serverIds_[identifier] = r.arguments().at(0).toUInt();
            else
                error = errorText(r).toStdString();
            auto& queue = waiting_[identifier];
            done = std::move(queue.front().done);
            queue.pop_front();
            more = !queue.empty();
            if (!more) waiting_.erase(identifier);
        }
        if (done) done(error);
        if (more) sendFirst(identifier);
    }, kNotifyAnswerTimeoutMs);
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
