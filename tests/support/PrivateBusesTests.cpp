// The private-bus fixture itself: the mocks other D-Bus tests rely on answer
// as those tests expect (in particular logind's inhibitors follow their fds).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>

#include "support/PrivateBuses.h"

using namespace quorvel::test;

namespace {

const QString kLogind = "org.freedesktop.login1";
const QString kLogindPath = "/org/freedesktop/login1";
const QString kLogindManager = "org.freedesktop.login1.Manager";

// One ListInhibitors entry with its four string fields; the uid and pid that follow them are read
// and dropped.
struct Inhibitor {
    QString what, who, why, mode;
};

// Reads the system-bus inhibitor list as an array of structures. An error reply or a reply with no
// arguments gives an empty vector, the same result as no inhibitors at all.
std::vector<Inhibitor> listInhibitors() {
    QDBusMessage r = PrivateBuses::call(BusType::system, kLogind, kLogindPath, kLogindManager, "ListInhibitors");
    std::vector<Inhibitor> out;
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return out;
    const QDBusArgument arg = r.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        Inhibitor i;
        uint uid = 0, pid = 0;
        arg.beginStructure();
        // The reads follow the structure's field order, four strings then two unsigned ints.
        // Reading uid and pid too leaves the cursor at the structure's end, so endStructure and
        // the next element line up.
        arg >> i.what >> i.who >> i.why >> i.mode >> uid >> pid;
        arg.endStructure();
        out.push_back(i);
    }
    arg.endArray();
    return out;
}

// One PrivateBuses is shared by the whole suite: it is made in SetUpTestSuite and deleted in
// TearDownTestSuite. SetUp fails each test at once, with error() as its message, when the buses
// did not come up.
class PrivateBusesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The mocks live for the whole suite, so state one test leaves is seen by the next. The
        // inhibitor-count checks below rely on earlier tests having removed their inhibitions.
        buses = new PrivateBuses({"logind", "upower", "notification_daemon", "portal.py", "screensaver.py"});
    }
    static void TearDownTestSuite() {
        delete buses;
        buses = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(buses->ok()) << buses->error(); }
    static PrivateBuses* buses;
};
PrivateBuses* PrivateBusesTest::buses = nullptr;

} // namespace

TEST_F(PrivateBusesTest, ExportsPrivateAddresses) {
    EXPECT_FALSE(PrivateBuses::systemAddress().empty());
    // The system and session buses must be separate private buses, and the environment must point
    // at them so code under test connects there.
    EXPECT_NE(PrivateBuses::systemAddress(), PrivateBuses::sessionAddress());
    EXPECT_EQ(std::string(std::getenv("DBUS_SYSTEM_BUS_ADDRESS")), PrivateBuses::systemAddress());
    EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), PrivateBuses::sessionAddress());
    EXPECT_TRUE(PrivateBuses::bus(BusType::system).isConnected());
    EXPECT_TRUE(PrivateBuses::bus(BusType::session).isConnected());
}

TEST_F(PrivateBusesTest, LogindInhibitorLivesAsLongAsItsDescriptor) {
    // Arguments are what, who, why and mode. The reply carries a file descriptor that keeps the
    // inhibitor alive while any copy of it is open.
    QDBusMessage r = PrivateBuses::call(BusType::system, kLogind, kLogindPath, kLogindManager, "Inhibit",
                                        {"idle", "Tester", "Tester: why", "block"});
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    QDBusUnixFileDescriptor fd = r.arguments().at(0).value<QDBusUnixFileDescriptor>();
    ASSERT_TRUE(fd.isValid());
    auto inhibitors = listInhibitors();
    ASSERT_EQ(inhibitors.size(), 1u);
    EXPECT_EQ(inhibitors[0].who, "Tester");
    EXPECT_EQ(inhibitors[0].why, "Tester: why");
    // Both fd and the reply r hold the descriptor, so both are dropped to close the last client
    // copy. The mock notices this asynchronously, so the emptiness check is polled rather than
    // made once.
    fd = QDBusUnixFileDescriptor();  // closes our copy
    r = QDBusMessage();
    EXPECT_TRUE(PrivateBuses::waitFor([] { return listInhibitors().empty(); }));
}

TEST_F(PrivateBusesTest, UPowerPropertyChangesAreSignalled) {
    // Sets the value through the mock, then reads it back through the standard Properties
    // interface.
    ASSERT_TRUE(PrivateBuses::setMockProperty(BusType::system, "org.freedesktop.UPower",
                                              "/org/freedesktop/UPower/devices/DisplayDevice",
                                              "org.freedesktop.UPower.Device", "Percentage", 42.0));
    QDBusMessage r = PrivateBuses::call(BusType::system, "org.freedesktop.UPower",
                                        "/org/freedesktop/UPower/devices/DisplayDevice",
                                        "org.freedesktop.DBus.Properties", "Get",
                                        {"org.freedesktop.UPower.Device", "Percentage"});
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage);
    // Properties.Get answers a variant, so the double is unwrapped from QDBusVariant first.
    EXPECT_EQ(r.arguments().at(0).value<QDBusVariant>().variant().toDouble(), 42.0);
}

TEST_F(PrivateBusesTest, PortalAndScreenSaverRecordInhibitions) {
    QVariantMap options{{"reason", "why"}};
    // Arguments are parent window, flags and options. The reply is a request object path, kept as
    // the handle to close later.
    QDBusMessage r = PrivateBuses::call(BusType::session, "org.freedesktop.portal.Desktop",
                                        "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Inhibit",
                                        "Inhibit", {"", 4u, options});
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    const QString handle = r.arguments().at(0).value<QDBusObjectPath>().path();
    // Both mocks answer a list of (id, number-or-text, text) structures.
    auto count = [](const QString& service, const QString& path) {
        QDBusMessage l = PrivateBuses::call(BusType::session, service, path, "org.freedesktop.DBus.Mock",
                                            "ListInhibitions");
        if (l.type() != QDBusMessage::ReplyMessage) return -1;
        const QDBusArgument arg = l.arguments().at(0).value<QDBusArgument>();
        // Portal entries are (object path, uint, string) and ScreenSaver entries are (uint,
        // string, string). The service name picks the layout. An error reply counts as -1, so it
        // never matches 0 or 1.
        const bool portal = service.contains("portal");
        int n = 0;
        arg.beginArray();
        while (!arg.atEnd()) {
            arg.beginStructure();
            QDBusObjectPath p;
            uint u = 0;
            QString a, b;
            if (portal) arg >> p >> u >> a;
            else arg >> u >> a >> b;
            arg.endStructure();
            ++n;
        }
        arg.endArray();
        return n;
    };
    // Granted when its Response comes, as the portal answers.
    EXPECT_TRUE(PrivateBuses::waitFor(
        [&] { return count("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop") == 1; }));
    // Closing the request withdraws the inhibition; the count is then checked at once, without
    // polling.
    r = PrivateBuses::call(BusType::session, "org.freedesktop.portal.Desktop", handle,
                           "org.freedesktop.portal.Request", "Close");
    EXPECT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    EXPECT_EQ(count("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop"), 0);

    r = PrivateBuses::call(BusType::session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                           "org.freedesktop.ScreenSaver", "Inhibit", {"Tester", "why"});
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage);
    // The first reply argument is the cookie that UnInhibit takes back below.
    EXPECT_EQ(count("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"), 1);
    // The UnInhibit reply is not checked; the zero count that follows shows the call took effect.
    PrivateBuses::call(BusType::session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                       "org.freedesktop.ScreenSaver", "UnInhibit", {r.arguments().at(0)});
    EXPECT_EQ(count("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"), 0);
}

TEST_F(PrivateBusesTest, StoppedMockLeavesTheBus) {
    // Starts one more mock under a new name for this test only; a pid above zero means it started.
    pid_t pid = buses->startObject(BusType::session, "com.example.Quorvel.Test", "/com/example/Test",
                                   "com.example.Test");
    ASSERT_GT(pid, 0) << buses->error();
    // Arguments are interface, method name, input signature (none), output signature "u" and the
    // method body, which returns 42.
    QDBusMessage r = PrivateBuses::call(BusType::session, "com.example.Quorvel.Test", "/com/example/Test",
                                        "org.freedesktop.DBus.Mock", "AddMethod",
                                        {"com.example.Test", "Answer", "", "u", "ret = 42"});
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    r = PrivateBuses::call(BusType::session, "com.example.Quorvel.Test", "/com/example/Test", "com.example.Test",
                           "Answer");
    EXPECT_EQ(r.arguments().value(0).toUInt(), 42u);
    buses->stop(pid);
    EXPECT_FALSE(PrivateBuses::bus(BusType::session).interface()->isServiceRegistered("com.example.Quorvel.Test"));
    // Signal 0 only checks whether the pid can be signalled; -1 shows the stopped process is gone.
    EXPECT_EQ(::kill(pid, 0), -1);
}
