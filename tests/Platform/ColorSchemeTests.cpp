// The desktop's colour scheme read from the settings portal, against a
// dbusmock portal on a private session bus.
#include <gtest/gtest.h>

#include <QDBusVariant>

#include "Platform/ColorScheme.h"
#include "Platform/SettingsPortalMock.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

using P = ColorSchemePreference;

class ColorSchemePortalTest : public SettingsPortalTest {};

} // namespace

TEST(ColorSchemePortalValue, OneIsDarkTwoIsLightTheRestNoPreference) {
    const QVariant nested = QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(uint(1))))));
    const std::vector<std::pair<QVariant, P>> cases = {
        {QVariant(uint(0)), P::none}, {QVariant(uint(1)), P::dark},     {QVariant(uint(2)), P::light},
        {QVariant(int(1)), P::dark},  {QVariant(uint(3)), P::none},     {nested, P::dark},
        {QVariant(QString("1")), P::none}, {QVariant(), P::none},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(PortalColorScheme::parsePortalValue(value), expected) << value.toString().toStdString();
}

// GNOME or KDE switch to dark at sunset and back: each switch is told once.
TEST_F(ColorSchemePortalTest, ReadsTheSchemeAndFollowsItsChanges) {
    startPortal();
    addMethod("ReadOne",
              "ret = dbus.UInt32(1) if args == ['org.freedesktop.appearance', 'color-scheme'] else dbus.UInt32(7)");
    PortalColorScheme scheme(PrivateBuses::bus(BusType::session));
    std::vector<P> told;
    QObject::connect(&scheme, &PortalColorScheme::changed, [&](P p) { told.push_back(p); });
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return scheme.preference() == P::dark; }));
    // Other settings' changes are not ours.
    emitChange("org.freedesktop.appearance", "reduced-motion", 0);
    emitChange("org.gnome.desktop.interface", "color-scheme", 2);
    emitChange("org.freedesktop.appearance", "color-scheme", 2);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return scheme.preference() == P::light; }));
    emitChange("org.freedesktop.appearance", "color-scheme", 0);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return scheme.preference() == P::none; }));
    EXPECT_EQ(told, (std::vector<P>{P::dark, P::light, P::none}));
}

// The desktop switched between the question and its answer: the change is
// newer than the answer, which is dropped.
TEST_F(ColorSchemePortalTest, AChangeToldBeforeTheReadsAnswerWins) {
    startPortal();
    addMethod("ReadOne",
              "self.EmitSignal('org.freedesktop.portal.Settings', 'SettingChanged', 'ssv', "
              "['org.freedesktop.appearance', 'color-scheme', dbus.UInt32(2)]); ret = dbus.UInt32(1)");
    PortalColorScheme scheme(PrivateBuses::bus(BusType::session));
    std::vector<P> told;
    QObject::connect(&scheme, &PortalColorScheme::changed, [&](P p) { told.push_back(p); });
    // Past the read's answer (the portal answers in order).
    ASSERT_TRUE(PrivateBuses::flush(BusType::session, kPortal));
    EXPECT_EQ(scheme.preference(), P::light);
    EXPECT_EQ(told, std::vector<P>{P::light});
}

TEST_F(ColorSchemePortalTest, FallsBackToReadOnOlderPortals) {
    startPortal();
    addMethod("Read", "ret = dbus.UInt32(1, variant_level=2)");
    PortalColorScheme scheme(PrivateBuses::bus(BusType::session));
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return scheme.preference() == P::dark; }));
}

TEST_F(ColorSchemePortalTest, NoPreferenceWithoutAPortalOrTheKey) {
    {
        PortalColorScheme scheme(PrivateBuses::bus(BusType::session));
        // The failed call (the bus answers for a name nobody owns) ends without changing anything.
        ASSERT_TRUE(PrivateBuses::flush(BusType::session, "org.freedesktop.DBus"));
        EXPECT_EQ(scheme.preference(), P::none);
    }
    startPortal();
    addMethod("ReadOne",
              "raise dbus.exceptions.DBusException('Requested setting not found', "
              "name='org.freedesktop.portal.Error.NotFound')");
    PortalColorScheme scheme(PrivateBuses::bus(BusType::session));
    ASSERT_TRUE(PrivateBuses::flush(BusType::session, kPortal));
    EXPECT_EQ(scheme.preference(), P::none);
    // It still follows a later change.
    emitChange("org.freedesktop.appearance", "color-scheme", 1);
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return scheme.preference() == P::dark; }));
    PortalColorScheme noBus(QDBusConnection(QStringLiteral("quorvel-not-connected")));
    EXPECT_EQ(noBus.preference(), P::none);
}
