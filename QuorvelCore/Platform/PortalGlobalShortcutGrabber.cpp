/*
 * Chooses a global key grabber for the session and implements the Wayland one over the desktop
 * portal's GlobalShortcuts interface. start chains calls that do not wait: the portal's name
 * owner, its GlobalShortcuts version property, then CreateSession. The session request's Response
 * leads to BindShortcuts, and that request's Response sets bound_. Every callback captures run_
 * and returns if stop has bumped it since, so answers to an abandoned start are dropped. Each
 * request's Response signal is subscribed before its call is sent, and recorded in
 * watchedRequests_ so that stop can disconnect them all.
 */
#include "Platform/PortalGlobalShortcutGrabber.h"

#include <QDBusMetaType>
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <cstring>

#include "Foundation/Log.h"
#include "Platform/DBusSupport.h"

namespace quorvel {

namespace {
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");
const QString kSession = QStringLiteral("org.freedesktop.portal.Session");

// One entry of BindShortcuts' a(sa{sv}).
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

// Writes an entry as a (sa{sv}) struct; with the reader below and the constructor's metatype
// registration, QList<PortalShortcut> can travel as BindShortcuts' a(sa{sv}).
QDBusArgument& operator<<(QDBusArgument& arg, const PortalShortcut& s) {
    arg.beginStructure();
    arg << s.id << s.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, PortalShortcut& s) {
    arg.beginStructure();
    arg >> s.id >> s.properties;
    arg.endStructure();
    return arg;
}

} // namespace

} // namespace quorvel

Q_DECLARE_METATYPE(quorvel::PortalShortcut)

namespace quorvel {

// XDG_SESSION_TYPE decides whenever it says wayland or x11; otherwise a non-empty WAYLAND_DISPLAY
// counts as Wayland, so type "tty" with WAYLAND_DISPLAY "wayland-0" gives true, and an empty
// WAYLAND_DISPLAY gives false.
bool isWaylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type && std::strcmp(type, "wayland") == 0) return true;
    if (type && std::strcmp(type, "x11") == 0) return false;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return wayland && *wayland;
}

namespace {
// No session we can listen to the keyboard of.
class UnavailableKeyGrabber final : public GlobalKeyGrabber {
public:
    explicit UnavailableKeyGrabber(std::string why) : why_(std::move(why)) {}
    // Fails at once on the calling thread and keeps no onPressed; error() then gives the reason
    // passed at construction.
    void start(std::function<void()>, std::function<void(bool)> result) override {
        if (result) result(false);
    }
    void stop() override {}
    bool isActive() const override { return false; }
    std::string error() const override { return why_; }

private:
    std::string why_;
};
} // namespace

// Wayland is checked before DISPLAY, so a Wayland session that also exports an XWayland DISPLAY
// still gets the portal grabber.
std::unique_ptr<GlobalKeyGrabber> makeGlobalKeyGrabber() {
    if (isWaylandSession()) return std::make_unique<platform::PortalGlobalShortcutGrabber>();
    const char* display = std::getenv("DISPLAY");
    if (display && *display) return makeX11GlobalKeyGrabber();
    return std::make_unique<UnavailableKeyGrabber>("neither a Wayland nor an X11 session");
}

namespace platform {

PortalGlobalShortcutGrabber::PortalGlobalShortcutGrabber(QDBusConnection sessionBus) : bus_(std::move(sessionBus)) {
    // Both the struct and its list must be registered before shortcuts can be marshalled into
    // BindShortcuts or read back from its results.
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
}

PortalGlobalShortcutGrabber::~PortalGlobalShortcutGrabber() { stop(); }

// Only a path the bus accepted a connection for is recorded, so unwatchRequests disconnects just
// those.
bool PortalGlobalShortcutGrabber::watchRequest(const QString& path, const char* slot) {
    if (!bus_.connect(kPortal, path, kRequest, QStringLiteral("Response"), this, slot)) return false;
    watchedRequests_ << path;
    return true;
}

void PortalGlobalShortcutGrabber::unwatchRequests() {
    for (const QString& path : std::as_const(watchedRequests_)) {
        // The list does not record which slot a path was watched with, so each path is
        // disconnected from both Response slots.
        bus_.disconnect(kPortal, path, kRequest, QStringLiteral("Response"), this,
                        SLOT(sessionCreated(uint, QVariantMap)));
        bus_.disconnect(kPortal, path, kRequest, QStringLiteral("Response"), this,
                        SLOT(shortcutsBound(uint, QVariantMap)));
    }
    watchedRequests_.clear();
}

void PortalGlobalShortcutGrabber::start(std::function<void()> onPressed, std::function<void(bool)> result) {
    // Closes any earlier session and bumps run_, so callbacks still pending from a previous start
    // cannot act on this one.
    stop();
    if (!bus_.isConnected()) {
        error_ = "Wayland session without a session bus";
        if (result) result(false);
        return;
    }
    onPressed_ = std::move(onPressed);
    result_ = std::move(result);
    starting_ = true;
    // Captured by every callback of this start; stop and refuse bump run_, which makes later
    // answers return early.
    const uint64_t run = run_;
    // Each step asks without waiting and goes on when the answer comes.
    askNameOwner(bus_, kPortal, this, [this, run](const QString& owner) {
        if (run != run_) return;
        // An empty owner means nobody holds the portal's name on this bus.
        if (owner.isEmpty()) return refuse("Wayland session and the desktop portal is not running");
        ask(bus_,
            makeCall(kPortal, kPortalPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                     {kShortcuts, QStringLiteral("version")}),
            this, [this, run](const QDBusMessage& r) {
                // Only whether Get succeeds matters, and the version value itself is not read;
                // NoReply is singled out so a stuck portal gets its own message.
                if (run != run_) return;
                // A portal that is there but stuck is not one without the interface.
                if (r.errorName() == QStringLiteral("org.freedesktop.DBus.Error.NoReply"))
                    return refuse("Wayland session and the desktop portal did not answer");
                if (r.type() != QDBusMessage::ReplyMessage)
                    return refuse("Wayland session and the desktop portal offers no GlobalShortcuts");
                createSession();
            });
    });
}

void PortalGlobalShortcutGrabber::createSession() {
    const uint64_t run = run_;
    // Connected before the session exists; activated() filters by sessionPath_, which stays empty
    // until sessionCreated fills it.
    bus_.connect(kPortal, kPortalPath, kShortcuts, QStringLiteral("Activated"), this, SLOT(activated(QDBusMessage)));
    // Subscribe to the answer before asking, so it cannot be missed.
    const QString handle = portalHandleToken();
    // The request path is derived from the handle token, so the Response can be watched before
    // CreateSession is sent.
    watchRequest(portalRequestPath(bus_, handle), SLOT(sessionCreated(uint, QVariantMap)));
    ask(bus_,
        makeCall(kPortal, kPortalPath, kShortcuts, QStringLiteral("CreateSession"),
                 {QVariantMap{{QStringLiteral("handle_token"), handle},
                              {QStringLiteral("session_handle_token"), portalHandleToken()}}}),
        this, [this, run](const QDBusMessage& r) {
            if (run != run_) return;
            if (r.type() != QDBusMessage::ReplyMessage)
                return refuse("the desktop portal refused a GlobalShortcuts session: " + errorText(r).toStdString());
            // The session's Response may come before this reply; if it already failed,
            // sessionFailed_ keeps active_ false. result_ is exchanged out, so it is told at most
            // once.
            starting_ = false;
            // The session's own answer may have come first, and failed.
            active_ = !sessionFailed_;
            if (active_) error_.clear();
            if (auto result = std::exchange(result_, nullptr)) result(true);
        });
}

// result_ is taken out first because stop() clears it; stop also bumps run_, so no later answer of
// this start acts, and error_ is set afterwards.
void PortalGlobalShortcutGrabber::refuse(const std::string& why) {
    auto result = std::exchange(result_, nullptr);
    stop();
    error_ = why;
    if (result) result(false);
}

void PortalGlobalShortcutGrabber::sessionCreated(uint response, const QVariantMap& results) {
    // Ignores the Response when stopped, when a session is already known or after a failure, so a
    // repeated or late Response cannot replace the session.
    if ((!active_ && !starting_) || !sessionPath_.isEmpty() || sessionFailed_) return;
    QVariant handle = results.value(QStringLiteral("session_handle"));
    // session_handle may come as an object path or as a plain string; an object path with an empty
    // path falls back to the string form.
    sessionPath_ = handle.canConvert<QDBusObjectPath>() && !handle.value<QDBusObjectPath>().path().isEmpty()
                       ? handle.value<QDBusObjectPath>().path()
                       : handle.toString();
    // Response 0 is success; otherwise sessionFailed_ lets createSession's reply callback, if
    // still to come, leave the grabber inactive.
    if (response != 0 || sessionPath_.isEmpty()) {
        error_ = "the desktop portal did not open a GlobalShortcuts session";
        qCWarning(log::shortcut()).noquote() << "Global shortcut unavailable:" << log::q(error_);
        sessionPath_.clear();
        sessionFailed_ = true;
        active_ = false;
        return;
    }
    // A new token and request path for the binding, watched before BindShortcuts is sent.
    const QString handleToken = portalHandleToken();
    watchRequest(portalRequestPath(bus_, handleToken), SLOT(shortcutsBound(uint, QVariantMap)));
    // One shortcut with id kShortcutId, a description and a preferred trigger; the desktop may ask
    // the user and bind another trigger.
    const QList<PortalShortcut> shortcuts{
        {QString::fromLatin1(kShortcutId),
         {{QStringLiteral("description"), QStringLiteral("Turn Quorvel protection on or off")},
          {QStringLiteral("preferred_trigger"), QString::fromLatin1(kPreferredTrigger)}}}};
    const uint64_t run = run_;
    ask(bus_,
        makeCall(kPortal, kPortalPath, kShortcuts, QStringLiteral("BindShortcuts"),
                 {QVariant::fromValue(QDBusObjectPath(sessionPath_)), QVariant::fromValue(shortcuts), QString(),
                  QVariantMap{{QStringLiteral("handle_token"), handleToken}}}),
        this, [this, run](const QDBusMessage& r) {
            // A successful reply only means the request was accepted; the outcome comes through
            // shortcutsBound. An error is only recorded and logged, and active_ stays as it was.
            if (run != run_ || r.type() == QDBusMessage::ReplyMessage) return;
            error_ = "the desktop portal refused to bind the shortcut: " + errorText(r).toStdString();
            qCWarning(log::shortcut()).noquote() << "Global shortcut unavailable:" << log::q(error_);
        });
}

bool PortalGlobalShortcutGrabber::resultsBind(const QVariantMap& results, const QString& shortcutId) {
    // "shortcuts" is a(sa{sv}): the shortcuts the desktop actually bound.
    const QVariant value = results.value(QStringLiteral("shortcuts"));
    QList<PortalShortcut> bound;
    // The value may still be a marshalled QDBusArgument or already a demarshalled list; a wrong
    // signature gives false, and neither form leaves bound empty.
    if (value.canConvert<QDBusArgument>()) {
        const QDBusArgument arg = value.value<QDBusArgument>();
        if (arg.currentSignature() != QLatin1String("a(sa{sv})")) return false;
        arg >> bound;
    } else if (value.canConvert<QList<PortalShortcut>>()) {
        bound = value.value<QList<PortalShortcut>>();
    }
    // For example, results binding only "other-action" give false, while any entry with id
    // "toggle-protection" gives true.
    return std::any_of(bound.begin(), bound.end(), [&](const PortalShortcut& s) { return s.id == shortcutId; });
}

void PortalGlobalShortcutGrabber::shortcutsBound(uint response, const QVariantMap& results) {
    // Only the first successful binding counts; a refused or empty answer leaves bound_ false and
    // active_ unchanged.
    if ((!active_ && !starting_) || bound_) return;
    if (response != 0) {
        error_ = "the shortcut was not bound through the desktop portal (declined or cancelled)";
        qCWarning(log::shortcut()).noquote() << "Global shortcut unavailable:" << log::q(error_);
        return;
    }
    if (!resultsBind(results, QString::fromLatin1(kShortcutId))) {
        error_ = "the desktop portal answered without binding the shortcut";
        qCWarning(log::shortcut()).noquote() << "Global shortcut unavailable:" << log::q(error_);
        return;
    }
    bound_ = true;
    qCInfo(log::shortcut()) << "Global shortcut Alt+Super+L bound through the desktop portal";
}

void PortalGlobalShortcutGrabber::activated(const QDBusMessage& message) {
    // Activated(o session_handle, s shortcut_id, t timestamp, a{sv} options)
    const QVariantList args = message.arguments();
    // Fewer than two arguments carry no session and shortcut id, so the signal is ignored.
    if ((!active_ && !starting_) || args.size() < 2) return;
    const QString session = args.at(0).value<QDBusObjectPath>().path();
    // Activated is followed on the portal path for every session, so only this session's path and
    // this shortcut's id reach onPressed_.
    if (session != sessionPath_ || args.at(1).toString() != QLatin1String(kShortcutId)) return;
    if (onPressed_) onPressed_();
}

void PortalGlobalShortcutGrabber::stop() {
    unwatchRequests();
    // Disconnected before the session is closed, so no activation reaches a stopped grabber.
    bus_.disconnect(kPortal, kPortalPath, kShortcuts, QStringLiteral("Activated"), this, SLOT(activated(QDBusMessage)));
    // Nobody needs Close's answer: sent without waiting for one.
    if (!sessionPath_.isEmpty()) bus_.send(makeCall(kPortal, sessionPath_, kSession, QStringLiteral("Close")));
    sessionPath_.clear();
    ++run_;  // answers still to come to what was asked before are dropped
    starting_ = false;
    sessionFailed_ = false;
    active_ = false;
    bound_ = false;
    // Dropping both callbacks means nothing captured by the last start is called after stop.
    onPressed_ = nullptr;
    result_ = nullptr;
}

} // namespace platform
} // namespace quorvel
