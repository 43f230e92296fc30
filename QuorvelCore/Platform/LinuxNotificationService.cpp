/*
 * Posts desktop notifications over org.freedesktop.Notifications and plays event sounds through
 * libcanberra. Notices are queued per identifier under mutex_. sendNext sends them one at a time
 * on the service's thread, and answered or overdue lets the next one go. The id the server returns
 * becomes the replaces id of the next notice with that identifier, so it updates the same bubble.
 * CanberraSoundPlayer drains its request queue on a worker thread started at the first request and
 * reports each failure through that request's callback.
 */
#include "Platform/LinuxNotificationService.h"

#include <canberra.h>
#include <pthread.h>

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
} // namespace

// Search order: the share folder beside the program (only when its path is absolute), then
// XDG_DATA_HOME or ~/.local/share, then XDG_DATA_DIRS. Within each share it tries SVG first, then
// PNGs from largest to smallest. The first readable file wins, returned as a fully encoded file
// URL of its canonical path.
std::optional<QString> installedIconUri() {
    QStringList shares;
    const QString program = QString::fromStdString(paths::programPath());
    if (program.startsWith(QLatin1Char('/')))
        shares << QDir::cleanPath(QFileInfo(program).absolutePath() + QStringLiteral("/../share"));
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored in favour of ~/.local/share.
    shares << (dataHome.startsWith(QLatin1Char('/')) ? dataHome
                                                     : QString::fromStdString(paths::homeDirectory()) +
                                                           QStringLiteral("/.local/share"));
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty()) dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    // Relative entries are dropped; an unset or empty XDG_DATA_DIRS means /usr/local/share and
    // /usr/share.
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

LinuxNotificationService::LinuxNotificationService(QDBusConnection sessionBus, std::shared_ptr<TimerSource> timers)
    : bus_(std::move(sessionBus)), timers_(std::move(timers)) {}

std::shared_ptr<LinuxNotificationService> LinuxNotificationService::onOwnThread(QDBusConnection sessionBus) {
    auto* thread = new QThread;
    thread->setObjectName(QStringLiteral("quorvel-notices"));
    auto* service = new LinuxNotificationService(std::move(sessionBus));
    service->moveToThread(thread);
    thread->start();
    // The deleter quits and joins the thread before deleting the service, then deletes the thread
    // that ran it.
    return std::shared_ptr<LinuxNotificationService>(service, [thread](LinuxNotificationService* s) {
        // Stopped first, so the service (and the calls it awaits) goes on no running thread.
        thread->quit();
        thread->wait();
        delete s;
        delete thread;
    });
}

// The server counts as authorizing when GetServerInformation gets any proper reply; otherwise the
// error text is passed on.
void LinuxNotificationService::requestAuthorization(std::function<void(bool, std::optional<std::string>)> done) {
    if (!bus_.isConnected()) {
        if (done) done(false, std::string("No D-Bus session bus"));
        return;
    }
    // The bus check runs on the caller's thread; the call itself is re-posted, queued, to the
    // service's thread.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, done = std::move(done)]() mutable { requestAuthorization(std::move(done)); },
            Qt::QueuedConnection);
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
    {
        std::lock_guard lock(mutex_);
        // Queued under the lock because post may come from any thread; kinds_[identifier] creates
        // the entry on first use.
        kinds_[identifier].waiting.push_back({title, body, std::move(done)});
    }
    // Sending always happens on the service's thread; from any other thread it is posted there,
    // queued.
    if (QThread::currentThread() == thread()) sendNext(identifier);
    else QMetaObject::invokeMethod(this, [this, identifier] { sendNext(identifier); }, Qt::QueuedConnection);
}

const std::optional<QString>& LinuxNotificationService::iconUri() {
    // Looked for once: a walk through the data folders at every notice costs
    // the main thread, and the icon does not move while we run.
    if (!iconLooked_) {
        icon_ = installedIconUri();
        iconLooked_ = true;
    }
    return icon_;
}

// Returns when a notice of this identifier is still in flight or none waits. Otherwise it takes
// the front notice and replaces the last id known (0 before any answer, meaning a new bubble). It
// numbers the notice with ++sent and records it in unanswered with its callback until its answer
// comes.
void LinuxNotificationService::sendNext(const std::string& identifier) {
    Notice notice;
    uint32_t replaces = 0;
    uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        Kind& kind = kinds_[identifier];
        if (kind.awaiting || kind.waiting.empty()) return;
        notice = std::move(kind.waiting.front());
        kind.waiting.pop_front();
        replaces = kind.lastId;
        number = ++kind.sent;
        kind.awaiting = true;
        kind.unanswered[number] = {replaces, std::move(notice.done)};
    }
    // The installed icon and desktop entry (both named "quorvel"), so that a
    // notification server shows whose notice it is.
    QVariantMap hints{{QStringLiteral("desktop-entry"), QStringLiteral("quorvel")}};
    // The icon's file too: not every server looks for "quorvel" where we installed it.
    if (const std::optional<QString>& icon = iconUri()) hints.insert(QStringLiteral("image-path"), *icon);
    QDBusMessage msg = QDBusMessage::createMethodCall(kNotifications, kNotificationsPath, kNotifications,
                                                      QStringLiteral("Notify"));
    // Notify's arguments: application name, replaces id, application icon, summary, body, no
    // actions, hints, and an expire timeout of -1 (the server's default).
    msg.setArguments({QStringLiteral("Quorvel"), replaces, QStringLiteral("quorvel"),
                      QString::fromStdString(notice.title), QString::fromStdString(notice.body), QStringList(), hints,
                      -1});
    // The timer starts outside the lock and is stored only if this notice is still the one in
    // flight.
    auto timer = timers_->start(kAnswerOverdue, this, [this, identifier, number] { overdue(identifier, number); });
    {
        std::lock_guard lock(mutex_);
        Kind& kind = kinds_[identifier];
        if (kind.sent == number && kind.awaiting) kind.overdue = std::move(timer);
    }
    // However late the answer comes, its id is what the next notice replaces
    // (or the bubble to close): a server that leaves the bus answers at once.
    ask(bus_, msg, this, [this, identifier, number](const QDBusMessage& r) { answered(identifier, number, r); },
        kDBusNoTimeLimit);
}

// Example: notice 1 goes overdue and notice 2 is sent with replaces 0. Then notice 1's answer
// arrives with id 7. Notice 2 replaces 0, not 7, and 1 < sent (2), so notice 1 is stale: bubble 7
// is closed and lastId stays. Had notice 2 replaced 7, the bubble would have stayed.
void LinuxNotificationService::answered(const std::string& identifier, uint64_t number, const QDBusMessage& reply) {
    // A reply counts only with at least one argument, the new bubble's id.
    const bool ok = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
    const uint32_t id = ok ? reply.arguments().at(0).toUInt() : 0;
    std::function<void(std::optional<std::string>)> done;
    bool stale = false;
    bool next = false;
    {
        std::lock_guard lock(mutex_);
        Kind& kind = kinds_[identifier];
        if (auto it = kind.unanswered.find(number); it != kind.unanswered.end()) {
            done = std::move(it->second.done);
            kind.unanswered.erase(it);
        }
        if (ok) {
            // A newer notice of the kind went out before this answer (it was
            // overdue): the bubble stays only if a newer notice replaces it.
            bool replaced = kind.lastIdOf > number && kind.lastId == id;
            for (auto it = kind.unanswered.upper_bound(number); !replaced && it != kind.unanswered.end(); ++it)
                replaced = it->second.replaces == id;
            stale = number < kind.sent && !replaced;
            // Only an answer newer than the one lastId came from overwrites it, so a late, older
            // answer never rolls it back.
            if (!stale && number > kind.lastIdOf) {
                kind.lastId = id;
                kind.lastIdOf = number;
            }
        }
        // Only the in-flight notice's answer frees the queue; for an overdue notice, overdue()
        // already did.
        if (kind.sent == number && kind.awaiting) {
            kind.awaiting = false;
            if (kind.overdue) kind.overdue->stop();
            kind.overdue.reset();
            next = true;
        }
    }
    // The close request and the callback run outside the lock, so a callback may post again.
    if (stale)
        ask(bus_, makeCall(kNotifications, kNotificationsPath, kNotifications, QStringLiteral("CloseNotification"),
                           {id}),
            this, [](const QDBusMessage&) {});
    if (done) done(ok ? std::nullopt : std::optional<std::string>(errorText(reply).toStdString()));
    if (next) sendNext(identifier);
}

// If this notice is still in flight, stops waiting for it and sends the next. Its unanswered entry
// stays, so its late answer is still handled by answered.
void LinuxNotificationService::overdue(const std::string& identifier, uint64_t number) {
    {
        std::lock_guard lock(mutex_);
        Kind& kind = kinds_[identifier];
        if (kind.sent != number || !kind.awaiting) return;
        kind.awaiting = false;
        kind.overdue.reset();
    }
    sendNext(identifier);
}

CanberraSoundPlayer::CanberraSoundPlayer() = default;

// Sets stopping_, wakes the worker and joins it before destroying the context the worker used.
// Requests still queued are dropped without calling failed.
CanberraSoundPlayer::~CanberraSoundPlayer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (context_) ca_context_destroy(context_);
}

// Requests are ignored once stopping; the worker thread is created at the first request.
void CanberraSoundPlayer::playEventSound(const std::string& eventId, std::function<void()> failed) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back({eventId, std::move(failed)});
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

// The lock is released while playing, so playEventSound never waits for a sound. failed runs on
// this thread. stopping_ is checked before the queue, so pending requests are abandoned.
void CanberraSoundPlayer::run() {
    ::pthread_setname_np(::pthread_self(), "quorvel-sound");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Request request = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        if (!play(request.eventId) && request.failed) request.failed();
        lock.lock();
    }
}

// The context is created on the worker thread. A failed creation leaves it null, so it is tried
// again at the next sound.
bool CanberraSoundPlayer::play(const std::string& eventId) {
    if (!context_) {
        if (ca_context_create(&context_) != CA_SUCCESS) {
            context_ = nullptr;
            return false;
        }
        ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "Quorvel", nullptr);
    }
    if (!opened_) {
        // Loads the backends (the sound server's, else ALSA); asked again at
        // the next sound when none works.
        if (ca_context_open(context_) != CA_SUCCESS) return false;
        opened_ = true;
    }
    // The sound server keeps the decoded sample, so later plays need no
    // decoding (without one, ALSA decodes each time, on this thread).
    if (cached_.insert(eventId).second) ca_context_cache(context_, CA_PROP_EVENT_ID, eventId.c_str(), nullptr);
    // Played asynchronously; a missing sound or no audio output fails here.
    return ca_context_play(context_, 0, CA_PROP_EVENT_ID, eventId.c_str(), nullptr) == CA_SUCCESS;
}

} // namespace quorvel::platform
