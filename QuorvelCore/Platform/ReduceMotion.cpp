/*
 * Follows the desktop portal's reduced-motion value. The constructor attaches a PortalSetting
 * child whose callback parses each answer and hands it to store. store swaps the atomic flag and
 * emits changed only when the old value differs, so a repeated answer emits nothing.
 */
#include "Platform/ReduceMotion.h"

#include "Platform/PortalSetting.h"

namespace quorvel {

const ReduceMotionSetting& ReduceMotionSetting::system() {
    // Created once on the first call and never deleted, so the returned reference stays valid for
    // the whole process.
    static PortalReduceMotionSetting* instance = new PortalReduceMotionSetting(QDBusConnection::sessionBus());
    return *instance;
}

PortalReduceMotionSetting::PortalReduceMotionSetting(const QDBusConnection& bus, QObject* parent) : QObject(parent) {
    new PortalSetting(
        bus, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("reduced-motion"), QStringLiteral("reduce motion"),
        [this](const QVariant& value, PortalSetting::Source source) {
            // An answer that is no number leaves the setting as it was; a
            // change to one turns it off.
            const std::optional<bool> reduce = parsePortalValue(value);
            if (reduce || source == PortalSetting::Source::change) store(reduce.value_or(false));
        },
        this);
}

std::optional<bool> PortalReduceMotionSetting::parsePortalValue(const QVariant& value) {
    const std::optional<qlonglong> n = PortalSetting::integerOf(value);
    if (!n) return std::nullopt;
    // Parsing examples: 1 gives true, while 0 or 2 give false; a value that is not a number gives
    // nullopt, which the constructor's callback treats by source.
    return *n == 1;
}

void PortalReduceMotionSetting::store(bool value) {
    if (reduce_.exchange(value) != value) emit changed(value);
}

} // namespace quorvel
