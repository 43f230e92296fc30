#include "Platform/ColorScheme.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QLoggingCategory>

#include "Platform/DBusSupport.h"

namespace quorvel {

namespace {

Q_LOGGING_CATEGORY(lcColorScheme, "com.quorvel.app.appearance", QtInfoMsg)

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
constexpr int kTimeoutMs = 2000;

} // namespace

PortalColorScheme::PortalColorScheme(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus) {
    if (!bus_.isConnected()) return;
    // The whole message, so no argument type has to be registered for the match.
    if (!bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                      SLOT(onSettingChanged(QDBusMessage))))
        qCDebug(lcColorScheme) << "Cannot follow the portal's colour scheme";
    // ReadOne is the current method; older portals only have Read, which
    // wraps the value in one more variant.
    read(QStringLiteral("ReadOne"));
}

ColorSchemePreference PortalColorScheme::parsePortalValue(const QVariant& value) {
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
    case QMetaType::LongLong: {
        const qlonglong n = v.toLongLong();
        return n == 1 ? ColorSchemePreference::dark : n == 2 ? ColorSchemePreference::light : ColorSchemePreference::none;
    }
    default: return ColorSchemePreference::none;
    }
}

void PortalColorScheme::read(const QString& method) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    call << kNamespace << kKey;
    platform::ask(bus_, call, this, [this, method](const QDBusMessage& reply) { onReadFinished(reply, method); }, kTimeoutMs);
}

void PortalColorScheme::onReadFinished(const QDBusMessage& reply, const QString& method) {
    if (reply.type() == QDBusMessage::ErrorMessage) {
        if (method == QLatin1String("ReadOne") && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
            read(QStringLiteral("Read"));
            return;
        }
        qCDebug(lcColorScheme) << "Colour scheme not readable:" << reply.errorName() << reply.errorMessage();
        return;
    }
    // A change signal that arrived meanwhile is newer than this answer.
    if (changeSeen_ || reply.arguments().isEmpty()) return;
    store(parsePortalValue(reply.arguments().first()));
}

void PortalColorScheme::onSettingChanged(const QDBusMessage& message) {
    const QVariantList args = message.arguments();
    if (args.size() < 3 || args[0].toString() != kNamespace || args[1].toString() != kKey) return;
    changeSeen_ = true;
    store(parsePortalValue(args[2]));
}

void PortalColorScheme::store(ColorSchemePreference value) {
    if (preference_ == value) return;
    preference_ = value;
    emit changed(value);
}

} // namespace quorvel
