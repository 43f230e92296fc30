/*
 * Follows one desktop setting through the portal's Settings interface. The constructor subscribes
 * to SettingChanged, then reads the value with ReadOne, and falls back to Read when the portal
 * lacks it. Read answers and change signals both reach onValue_ through unwrapped, and changeSeen_
 * keeps a read answer from overriding a change that arrived first.
 */
#include "Platform/PortalSetting.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QLoggingCategory>

#include "Platform/DBusSupport.h"

namespace quorvel {

namespace {

Q_LOGGING_CATEGORY(lcAppearance, "com.quorvel.app.appearance", QtInfoMsg)

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
constexpr int kTimeoutMs = 2000;

} // namespace

PortalSetting::PortalSetting(const QDBusConnection& bus, QString nameSpace, QString key, QString what,
                             std::function<void(const QVariant&, Source)> onValue, QObject* parent)
    : QObject(parent), bus_(bus), namespace_(std::move(nameSpace)), key_(std::move(key)), what_(std::move(what)),
      onValue_(std::move(onValue)) {
    // Without a connection nothing is subscribed or read, so onValue_ is never called.
    if (!bus_.isConnected()) {
        qCDebug(lcAppearance).noquote() << "No session bus; no" << what_ << "from the desktop";
        return;
    }
    // The whole message, so no argument type has to be registered for the match.
    if (!bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                      SLOT(onSettingChanged(QDBusMessage))))
        qCDebug(lcAppearance).noquote() << "Cannot follow the portal's" << what_;
    // ReadOne is the current method; older portals only have Read, which
    // wraps the value in one more variant.
    read(QStringLiteral("ReadOne"));
}

QVariant PortalSetting::unwrapped(const QVariant& value) {
    QVariant v = value;
    // Peels at most four layers: Read's variant in a variant becomes the inner value after two
    // passes, and a fifth layer would be returned still wrapped.
    for (int depth = 0; depth < 4 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        v = qvariant_cast<QDBusVariant>(v).variant();
    return v;
}

std::optional<qlonglong> PortalSetting::integerOf(const QVariant& value) {
    const QVariant v = unwrapped(value);
    // Only these integer types count; a double, bool or string gives nullopt, and each integer is
    // returned through toLongLong.
    switch (v.metaType().id()) {
    case QMetaType::UInt:
    case QMetaType::Int:
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::Short:
    case QMetaType::ULongLong:
    case QMetaType::LongLong: return v.toLongLong();
    default: return std::nullopt;
    }
}

void PortalSetting::read(const QString& method) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    call << namespace_ << key_;
    platform::ask(bus_, call, this, [this, method](const QDBusMessage& reply) { onReadFinished(reply, method); }, kTimeoutMs);
}

void PortalSetting::onReadFinished(const QDBusMessage& reply, const QString& method) {
    if (reply.type() == QDBusMessage::ErrorMessage) {
        // Only ReadOne's UnknownMethod leads to Read, and Read's own error stops there, so the
        // fallback happens at most once.
        if (method == QLatin1String("ReadOne") && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
            read(QStringLiteral("Read"));
            return;
        }
        qCDebug(lcAppearance).noquote() << "Not readable:" << what_ << reply.errorName() << reply.errorMessage();
        return;
    }
    // A change signal that arrived meanwhile is newer than this answer.
    if (changeSeen_ || reply.arguments().isEmpty()) return;
    onValue_(unwrapped(reply.arguments().first()), Source::read);
}

void PortalSetting::onSettingChanged(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    // The signal carries every setting change, so anything other than this namespace and key is
    // ignored, as is a message with fewer than three arguments.
    if (args.size() < 3 || args[0].toString() != namespace_ || args[1].toString() != key_) return;
    changeSeen_ = true;
    onValue_(unwrapped(args[2]), Source::change);
}

} // namespace quorvel
