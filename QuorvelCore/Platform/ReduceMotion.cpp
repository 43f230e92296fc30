#include "Platform/ReduceMotion.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QLoggingCategory>

#include "Platform/DBusSupport.h"

namespace quorvel {

namespace {

Q_LOGGING_CATEGORY(lcAppearance, "com.quorvel.app.appearance", QtInfoMsg)

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("reduced-motion");
constexpr int kTimeoutMs = 2000;

} // namespace

const ReduceMotionSetting& ReduceMotionSetting::system() {
    static PortalReduceMotionSetting* instance = new PortalReduceMotionSetting(QDBusConnection::sessionBus());
    return *instance;
}

PortalReduceMotionSetting::PortalReduceMotionSetting(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), bus_(bus) {
    if (!bus_.isConnected()) {
        qCDebug(lcAppearance) << "No session bus; reduce motion stays off";
        return;
    }
    // The whole message, so no argument type has to be registered for the match.
    if (!bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                      SLOT(onSettingChanged(QDBusMessage))))
        qCDebug(lcAppearance) << "Cannot follow the portal's setting changes";
    // ReadOne is the current method; older portals only have Read, which
    // wraps the value in one more variant.
    read(QStringLiteral("ReadOne"));
}

std::optional<bool> PortalReduceMotionSetting::parsePortalValue(const QVariant& value) {
    QVariant v = value;
    for (int depth = 0; depth < 4 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        v = qvariant_cast<QDBusVariant>(v).variant();
    switch (v.metaType().id()) {
    case QMetaType::UInt:
    case QMetaType::Int:
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::Short:
    case QMetaType::ULongLong:
    case QMetaType::LongLong: return v.toLongLong() == 1;
    default: return std::nullopt;
    }
}

void PortalReduceMotionSetting::read(const QString& method) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    call << kNamespace << kKey;
    platform::ask(bus_, call, this, [this, method](const QDBusMessage& reply) { onReadFinished(reply, method); }, kTimeoutMs);
}

void PortalReduceMotionSetting::onReadFinished(const QDBusMessage& reply, const QString& method) {
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (method == QLatin1String("ReadOne") && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
            read(QStringLiteral("Read"));
            return;
        }
        qCDebug(lcAppearance) << "Reduce motion not readable:" << reply.errorName() << reply.errorMessage();
        return;
    }
    // A change signal that arrived meanwhile is newer than this answer.
    if (changeSeen_ || reply.arguments().isEmpty()) return;
    if (auto value = parsePortalValue(reply.arguments().first())) store(*value);
}

void PortalReduceMotionSetting::onSettingChanged(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    if (args.size() < 3 || args[0].toString() != kNamespace || args[1].toString() != kKey) return;
    changeSeen_ = true;
    store(parsePortalValue(args[2]).value_or(false));
}

void PortalReduceMotionSetting::store(bool value) {
    if (reduce_.exchange(value) != value) emit changed(value);
}

} // namespace quorvel
