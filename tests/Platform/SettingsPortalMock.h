#pragma once
// A dbusmock settings portal on a private session bus: the test adds the read
// methods it answers and emits the changes.
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QString>
#include <QVariant>

#include "support/PrivateBuses.h"

namespace quorvel::test {

class SettingsPortalTest : public ::testing::Test {
protected:
    static inline const QString kPortal = "org.freedesktop.portal.Desktop";
    static inline const QString kPath = "/org/freedesktop/portal/desktop";
    static inline const QString kSettings = "org.freedesktop.portal.Settings";
    static inline const QString kMock = "org.freedesktop.DBus.Mock";

    void SetUp() override { ASSERT_TRUE(buses.ok()) << buses.error(); }

    void startPortal() {
        ASSERT_GT(buses.startObject(BusType::session, kPortal.toStdString(), kPath.toStdString(), kSettings.toStdString()), 0)
            << buses.error();
    }
    // `name` ("ReadOne" or "Read") answers with what the Python `code` sets `ret` to.
    void addMethod(const QString& name, const QString& code) {
        const QDBusMessage r = PrivateBuses::call(BusType::session, kPortal, kPath, kMock, "AddMethod",
                                                  {kSettings, name, "ss", "v", code});
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    }
    void emitChange(const QString& nameSpace, const QString& key, uint value) {
        const QDBusMessage r =
            PrivateBuses::call(BusType::session, kPortal, kPath, kMock, "EmitSignal",
                               {kSettings, "SettingChanged", "ssv", QVariantList{nameSpace, key, QVariant(value)}});
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    }

    PrivateBuses buses{{}};
};

} // namespace quorvel::test
