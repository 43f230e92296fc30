#pragma once
// Whether the desktop prefers dark or light windows: "color-scheme" of the
// "org.freedesktop.appearance" namespace of the settings portal, which GNOME
// and KDE change at the user's switch (and at sunset where set so).
#include <QDBusConnection>
#include <QObject>
#include <QVariant>

namespace quorvel {

enum class ColorSchemePreference { none, dark, light };

// Reads the setting and follows its change signal. No preference until the
// portal answers, and without a session bus, a portal or the key.
class PortalColorScheme : public QObject {
    Q_OBJECT
public:
    explicit PortalColorScheme(const QDBusConnection& bus, QObject* parent = nullptr);
    ColorSchemePreference preference() const { return preference_; }

    // The portal's value: 1 prefers dark, 2 light, anything else (0, no
    // number) no preference.
    static ColorSchemePreference parsePortalValue(const QVariant& value);

signals:
    void changed(ColorSchemePreference preference);

private:
    void store(ColorSchemePreference value);

    ColorSchemePreference preference_ = ColorSchemePreference::none;
};

} // namespace quorvel
