// The desktop's reduce-motion setting read from the settings portal, against a
// dbusmock portal on a private session bus.
#include <gtest/gtest.h>

#include <QDBusVariant>

#include "Platform/ReduceMotion.h"
#include "Platform/SettingsPortalMock.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Adds nothing to SettingsPortalTest; it only gives these tests their own fixture name over the
// private bus and mock portal set up there.
class ReduceMotionPortalTest : public SettingsPortalTest {};

} // namespace

// Only the number 1, as uint or int, means reduce, while other numbers mean off. A string or an
// empty variant gives nullopt, and nested D-Bus variants are unwrapped first.
TEST(ReduceMotionPortalValue, OnlyOneMeansReduce) {
    EXPECT_EQ(PortalReduceMotionSetting::parsePortalValue(QVariant(uint(1))), true);
    EXPECT_EQ(PortalReduceMotionSetting::parsePortalValue(QVariant(uint(0))), false);
    EXPECT_EQ(PortalReduceMotionSetting::parsePortalValue(QVariant(uint(2))), false);
    EXPECT_EQ(PortalReduceMotionSetting::parsePortalValue(QVariant(int(1))), true);
    // Older portals wrap the value in one more variant.
    const QVariant nested = QVariant::fromValue(QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(uint(1))))));
    EXPECT_EQ(PortalReduceMotionSetting::parsePortalValue(nested), true);
    EXPECT_EQ(PortalReduceMotionSetting::parsePortalValue(QVariant(QString("1"))), std::nullopt);
    EXPECT_EQ(PortalReduceMotionSetting::parsePortalValue(QVariant()), std::nullopt);
}

TEST_F(ReduceMotionPortalTest, ReadsTheSettingAndFollowsItsChanges) {
    startPortal();
    // The mock answers 1 only for the appearance namespace's reduced-motion key and 7 for anything
    // else, which parses as off, so the wait below passes only if the setting asks for that exact
    // key.
    addMethod("ReadOne",
              "ret = dbus.UInt32(1) if args == ['org.freedesktop.appearance', 'reduced-motion'] else dbus.UInt32(7)");
    PortalReduceMotionSetting setting(PrivateBuses::bus(BusType::session));
    int changes = 0;
    QObject::connect(&setting, &PortalReduceMotionSetting::changed, [&](bool) { ++changes; });
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return setting.reduceMotion(); }));

    // Other settings' changes are not ours.
    emitChange("org.freedesktop.appearance", "color-scheme", 0);
    emitChange("org.gnome.desktop.interface", "reduced-motion", 0);
    emitChange("org.freedesktop.appearance", "reduced-motion", 0);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return !setting.reduceMotion(); }));
    // Two changes in all: the first read turning reduce on, then the 0 on the appearance key. The
    // color-scheme change and the other namespace's reduced-motion change add none.
    EXPECT_EQ(changes, 2);
    emitChange("org.freedesktop.appearance", "reduced-motion", 1);
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return setting.reduceMotion(); }));
}

TEST_F(ReduceMotionPortalTest, FallsBackToReadOnOlderPortals) {
    startPortal();
    // Read answers the value inside one more variant.
    addMethod("Read", "ret = dbus.UInt32(1, variant_level=2)");
    PortalReduceMotionSetting setting(PrivateBuses::bus(BusType::session));
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return setting.reduceMotion(); }));
}

TEST_F(ReduceMotionPortalTest, OffWithoutAPortalOrWithoutTheKey) {
    {
        // No portal has been started yet, so nothing owns the portal name on this bus.
        PortalReduceMotionSetting setting(PrivateBuses::bus(BusType::session));
        // The failed call (the bus answers for a name nobody owns) ends without changing anything.
        ASSERT_TRUE(PrivateBuses::flush(BusType::session, "org.freedesktop.DBus"));
        EXPECT_FALSE(setting.reduceMotion());
    }
    startPortal();
    // ReadOne fails with NotFound, which must leave the setting off while it keeps listening for
    // changes.
    addMethod("ReadOne",
              "raise dbus.exceptions.DBusException('Requested setting not found', "
              "name='org.freedesktop.portal.Error.NotFound')");
    PortalReduceMotionSetting setting(PrivateBuses::bus(BusType::session));
    ASSERT_TRUE(PrivateBuses::flush(BusType::session, kPortal));
    EXPECT_FALSE(setting.reduceMotion());
    // It still follows a later change.
    emitChange("org.freedesktop.appearance", "reduced-motion", 1);
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return setting.reduceMotion(); }));
}

TEST(ReduceMotionNoBus, DisconnectedBusIsOff) {
    // A connection looked up by a name that was never connected stands for having no bus at all.
    PortalReduceMotionSetting setting(QDBusConnection(QStringLiteral("quorvel-not-connected")));
    EXPECT_FALSE(setting.reduceMotion());
}
