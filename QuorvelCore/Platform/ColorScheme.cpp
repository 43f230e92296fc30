/*
 * Follows the portal's color-scheme setting through a PortalSetting, keeps the last parsed
 * preference, and emits changed only when it differs.
 */
#include "Platform/ColorScheme.h"

#include "Platform/PortalSetting.h"

namespace quorvel {

PortalColorScheme::PortalColorScheme(const QDBusConnection& bus, QObject* parent) : QObject(parent) {
    // Parented to this object, the PortalSetting is deleted with it, so the callback that captures
    // this cannot outlive it. Where the value came from is ignored.
    new PortalSetting(
        bus, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"), QStringLiteral("colour scheme"),
        [this](const QVariant& value, PortalSetting::Source) { store(parsePortalValue(value)); }, this);
}

ColorSchemePreference PortalColorScheme::parsePortalValue(const QVariant& value) {
    const std::optional<qlonglong> n = PortalSetting::integerOf(value);
    // 1 gives dark, 2 gives light; 0, any other number, or a value integerOf cannot read gives
    // none.
    return n == 1 ? ColorSchemePreference::dark : n == 2 ? ColorSchemePreference::light : ColorSchemePreference::none;
}

void PortalColorScheme::store(ColorSchemePreference value) {
    // A repeated value emits nothing.
    if (preference_ == value) return;
    preference_ = value;
    emit changed(value);
}

} // namespace quorvel
