// The Linux power layers against dbusmock's logind, UPower, power-profiles
// and notification daemons, and our portal and screen-saver mocks, on private buses.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <optional>

#include "Foundation/Paths.h"
#include "Foundation/TimerSource.h"
#include "Platform/DBusSupport.h"
#include "Platform/LinuxClamshellSource.h"
#include "Platform/LinuxNotificationService.h"
#include "Platform/LinuxPowerAssertionService.h"
#include "Platform/LinuxPowerSourceService.h"
#include "Platform/LogindInhibitors.h"
#include "Policy/SettingsStore.h"
#include "Power/BatteryMonitor.h"
#include "Power/DesktopMocks.h"
#include "Power/IdleWakeAssertionController.h"
#include "support/LogCapture.h"
#include "Power/NotificationController.h"
#include "support/PrivateBuses.h"
#include "support/TestSupport.h"

using namespace quorvel;
using quorvel::test::BusType;
using quorvel::test::PrivateBuses;
using quorvel::test::portalInhibitions;

namespace {

const QString kLogind = "org.freedesktop.login1";
const QString kLogindPath = "/org/freedesktop/login1";
const QString kLogindManager = "org.freedesktop.login1.Manager";
const QString kUPower = "org.freedesktop.UPower";
const QString kDisplayDevice = "/org/freedesktop/UPower/devices/DisplayDevice";
const QString kDevice = "org.freedesktop.UPower.Device";

struct Inhibitor {
    std::string what, who, why, mode;
    bool operator==(const Inhibitor&) const = default;
};

// logind's inhibitors; none when logind did not answer, which tells nothing
// of what is held (a loaded machine can keep it from answering for seconds).
std::optional<std::vector<Inhibitor>> logindInhibitors() {
    const LogindInhibitors listed = listLogindInhibitors(15000);
    if (!listed) return std::nullopt;
    std::vector<Inhibitor> out;
    for (const auto& i : *listed) out.push_back({i.what, i.who, i.why, i.mode});
    return out;
}

std::vector<std::pair<std::string, std::string>> screenSaverInhibitions() {
    return test::cookieInhibitions("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver");
}

Inhibitor idle(const std::string& reason) { return {"idle", "Quorvel", "Quorvel: " + reason, "block"}; }

// A battery monitor over UPower alone: the kernel's power_supply tree it
// would fall back on is empty.
struct UPowerOnly {
    quorvel::test::TempDir emptySysfs{"qvps"};
    std::shared_ptr<platform::LinuxPowerSourceService> service = [this] {
        platform::LinuxPowerSourceService::Options options;
        options.powerSupplyRoot = emptySysfs.path();
        return std::make_shared<platform::LinuxPowerSourceService>(options);
    }();
    BatteryMonitor monitor{service};
};

void setDevice(const QString& name, const QVariant& value) {
    ASSERT_TRUE(PrivateBuses::setMockProperty(BusType::system, kUPower, kDisplayDevice, kDevice, name, value));
}

} // namespace

// --- idle-sleep assertions ----------------------------------------------------

TEST(IdleSleepInhibitors, AppearAreReplacedAndDisappear) {
    PrivateBuses buses({"logind", "portal.py", "screensaver.py"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    IdleWakeAssertionController controller;

    // Asked without waiting: held once logind has answered.
    controller.acquire("Claude Code working", false);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return controller.isActive(); }));
    EXPECT_EQ(logindInhibitors(), std::vector<Inhibitor>{idle("Claude Code working")});
    // Nothing behind the portal for its backend to hand the request to: not asked.
    EXPECT_TRUE(portalInhibitions().empty());
    EXPECT_TRUE(screenSaverInhibitions().empty());

    // Same display choice: kept under its first name.
    EXPECT_TRUE(controller.acquire("Codex CLI working", false));
    EXPECT_EQ(logindInhibitors(), std::vector<Inhibitor>{idle("Claude Code working")});

    // Display choice changed: the system inhibitor stays, the display is added through the screen saver.
    EXPECT_TRUE(controller.acquire("Codex CLI working", true));
    EXPECT_EQ(logindInhibitors(), std::vector<Inhibitor>{idle("Claude Code working")});
    EXPECT_TRUE(portalInhibitions().empty());
    EXPECT_TRUE(PrivateBuses::waitFor([] {
        return screenSaverInhibitions() ==
               std::vector<std::pair<std::string, std::string>>{{"Quorvel", "Quorvel: Claude Code working"}};
    })) << screenSaverInhibitions().size();
    // Dropped again: the screen saver's alone goes.
    EXPECT_TRUE(controller.acquire("Codex CLI working", false));
    EXPECT_TRUE(PrivateBuses::waitFor([] { return screenSaverInhibitions().empty(); }));
    EXPECT_EQ(logindInhibitors(), std::vector<Inhibitor>{idle("Claude Code working")});

    controller.release();
    EXPECT_FALSE(controller.isActive());
    EXPECT_TRUE(PrivateBuses::waitFor([] { return logindInhibitors() == std::vector<Inhibitor>{}; }));
    EXPECT_TRUE(portalInhibitions().empty());
    EXPECT_TRUE(screenSaverInhibitions().empty());
}

TEST(IdleSleepInhibitors, ThePortalNeverCountsAsADisplayHold) {
    // Without anything behind the portal (the gtk backend answers flag 8 and
    // holds nothing), and with PowerDevil behind it (the KDE backend passes
    // flag 8 on as a suspend inhibition): the display is not kept on either way.
    PrivateBuses buses({"logind", "portal.py"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    using Inhibitions = std::vector<std::pair<uint, std::string>>;
    for (const bool kde : {false, true}) {
        if (kde) {
            ASSERT_GT(buses.startTemplate({"powerdevil.py"}), 0) << buses.error();
        }
        quorvel::test::LogCapture logs;
        IdleWakeAssertionController controller;
        controller.acquire("Aider working", true);
        ASSERT_TRUE(PrivateBuses::waitFor([&] {
            return controller.isActive() && logs.count("Failed to acquire PreventUserIdleDisplaySleep assertion") > 0;
        })) << kde << ": " << controller.statusDescription();
        EXPECT_FALSE(controller.displayHoldAvailable()) << kde;
        // Under KDE the system hold goes through the portal (flag 4), never flag 8.
        const Inhibitions expected = kde ? Inhibitions{{4u, "Quorvel: Aider working"}} : Inhibitions{};
        EXPECT_EQ(portalInhibitions(), expected) << kde;
        EXPECT_EQ(logs.count("Acquired PreventUserIdleDisplaySleep"), 0u) << kde;
        EXPECT_EQ(logs.count("Failed to acquire PreventUserIdleDisplaySleep assertion"), 1u) << kde;
        EXPECT_NE(controller.statusDescription().find("not available on this desktop"), std::string::npos)
            << controller.statusDescription();
        if (kde) {
            EXPECT_EQ(logs.count("the desktop portal's display inhibitor does not keep the screen on under KDE"), 1u);
        }
        controller.release();
        EXPECT_TRUE(PrivateBuses::waitFor([] { return portalInhibitions().empty(); }));
    }
}

TEST(IdleSleepInhibitors, EitherServiceIsEnoughAndNeitherIsFailure) {
    PrivateBuses buses(std::vector<quorvel::test::MockTemplate>{});
    ASSERT_TRUE(buses.ok()) << buses.error();
    {
        IdleWakeAssertionController controller;
        EXPECT_FALSE(controller.acquire("nobody listening", true));
        EXPECT_FALSE(controller.isActive());
    }
    const pid_t portal = buses.startTemplate({"portal.py"});
    ASSERT_GT(portal, 0) << buses.error();
    {
        // A portal with nothing behind it holds nothing, however long it is wanted.
        auto timers = std::make_shared<ManualTimerSource>();
        IdleWakeAssertionController controller(std::make_shared<platform::LinuxPowerAssertionService>(timers));
        EXPECT_FALSE(controller.acquire("portal only", false));
        ASSERT_TRUE(PrivateBuses::flush(BusType::session, "org.freedesktop.DBus"));
        ASSERT_TRUE(PrivateBuses::flush(BusType::session, "org.freedesktop.portal.Desktop"));
        timers->advance(std::chrono::duration_cast<std::chrono::milliseconds>(
            platform::LinuxPowerAssertionService::kNoRouteGrace + platform::LinuxPowerAssertionService::kRetryInterval));
        ASSERT_TRUE(PrivateBuses::flush(BusType::session, "org.freedesktop.portal.Desktop"));
        EXPECT_FALSE(controller.isActive());
        EXPECT_TRUE(portalInhibitions().empty());
    }
    const pid_t powerDevil = buses.startTemplate({"powerdevil.py"});
    ASSERT_GT(powerDevil, 0) << buses.error();
    {
        IdleWakeAssertionController controller; // the portal with PowerDevil behind it, without logind
        controller.acquire("portal only", false);
        EXPECT_TRUE(PrivateBuses::waitFor([&] { return controller.isActive(); })); // once the portal granted it
        EXPECT_EQ(portalInhibitions().size(), 1u);
    }
    EXPECT_TRUE(portalInhibitions().empty()); // destruction released it
    buses.stop(portal);
    buses.stop(powerDevil);
    ASSERT_GT(buses.startTemplate({"logind"}), 0) << buses.error();
    IdleWakeAssertionController controller; // logind only, as on a bare window manager
    controller.acquire("logind only", false);
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return controller.isActive(); }));
    EXPECT_EQ(logindInhibitors(), std::vector<Inhibitor>{idle("logind only")});
}

TEST(IdleSleepInhibitors, DisappearWhenTheHolderIsKilled) {
    PrivateBuses buses({"logind"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    QProcess probe;
    probe.start(QString::fromStdString(quorvel::test::binaryDir() + "/tests/quorvel-inhibit-probe"),
                {"Gemini CLI working"});
    ASSERT_TRUE(probe.waitForStarted(10000));
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return probe.canReadLine(); }, 15000));
    EXPECT_EQ(probe.readLine().trimmed().toStdString(), "ready");
    EXPECT_EQ(logindInhibitors(), std::vector<Inhibitor>{idle("Gemini CLI working")});
    ::kill(static_cast<pid_t>(probe.processId()), SIGKILL);
    ASSERT_TRUE(probe.waitForFinished(10000));
    EXPECT_TRUE(PrivateBuses::waitFor([] { return logindInhibitors() == std::vector<Inhibitor>{}; }));
}

TEST(IdleSleepInhibitors, AHungServiceCostsAtMostTheTimeout) {
    PrivateBuses buses(std::vector<quorvel::test::MockTemplate>{});
    ASSERT_TRUE(buses.ok()) << buses.error();
    ASSERT_GT(buses.startObject(BusType::system, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager"),
              0)
        << buses.error();
    QDBusMessage r = PrivateBuses::call(BusType::system, kLogind, kLogindPath, "org.freedesktop.DBus.Mock",
                                        "AddMethod", {kLogindManager, "Inhibit", "ssss", "h", "import time; time.sleep(30)"});
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    IdleWakeAssertionController controller;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(controller.acquire("stuck", false));
    // Generous bound: nothing waits for the hung service's answer (30 s away).
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

// --- power sources ------------------------------------------------------------

TEST(UPowerSource, ReadsTheDisplayDeviceAndFollowsItsChanges) {
    PrivateBuses buses({"upower"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    setDevice("IsPresent", true);
    setDevice("Type", 2u);
    setDevice("Percentage", 57.0);
    setDevice("State", 2u); // discharging
    setDevice("TimeToEmpty", qlonglong(3600));
    ASSERT_TRUE(PrivateBuses::setMockProperty(BusType::system, kUPower, "/org/freedesktop/UPower", kUPower,
                                              "OnBattery", true));

    UPowerOnly upower; // UPower wins when it is on the bus
    auto& monitor = upower.monitor;
    std::vector<PowerSourceSnapshot> seen;
    monitor.onPowerSourceChanged = [&](const PowerSourceSnapshot& s) { seen.push_back(s); };
    monitor.start();
    PowerSourceSnapshot expected;
    expected.batteryPercent = 56; // 57 of 100, divided first
    expected.isCharging = false;
    expected.isOnAC = false;
    expected.isLowPowerMode = false;
    expected.timeRemainingMinutes = 60;
    // UPower's answers come later, and are told as a change.
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return monitor.currentSnapshot() == expected; }));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), expected);

    setDevice("Percentage", 80.0);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return !seen.empty() && seen.back().batteryPercent == 80; }));
    EXPECT_EQ(monitor.currentSnapshot().batteryPercent, 80);

    const size_t before = seen.size();
    setDevice("State", 1u); // charging
    ASSERT_TRUE(PrivateBuses::setMockProperty(BusType::system, kUPower, "/org/freedesktop/UPower", kUPower,
                                              "OnBattery", false));
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return seen.size() >= before + 2; }));
    EXPECT_TRUE(seen.back().isCharging);
    EXPECT_TRUE(seen.back().isOnAC);

    monitor.stop();
    const size_t afterStop = seen.size();
    setDevice("Percentage", 10.0);
    ASSERT_TRUE(PrivateBuses::flush(BusType::system, kUPower));
    EXPECT_EQ(seen.size(), afterStop);
}

namespace {
// PropertiesChanged of the display device carrying values the mock does not
// hold: only a reader of the payload sees them.
void emitDeviceChange(const QVariantMap& changed) {
    QDBusMessage r = PrivateBuses::call(
        BusType::system, kUPower, kDisplayDevice, "org.freedesktop.DBus.Mock", "EmitSignal",
        {"org.freedesktop.DBus.Properties", "PropertiesChanged", "sa{sv}as",
         QVariantList{QVariant::fromValue(QDBusVariant(kDevice)), QVariant::fromValue(QDBusVariant(changed)),
                      QVariant::fromValue(QDBusVariant(QStringList{}))}});
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
}
} // namespace

TEST(UPowerSource, ChangesAreTakenFromThePayloadWithoutReadingAgain) {
    PrivateBuses buses({"upower"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    setDevice("IsPresent", true);
    setDevice("Percentage", 57.0);
    setDevice("State", 2u);
    UPowerOnly upower;
    auto& monitor = upower.monitor;
    std::vector<PowerSourceSnapshot> seen;
    monitor.onPowerSourceChanged = [&](const PowerSourceSnapshot& s) { seen.push_back(s); };
    monitor.start();
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return monitor.currentSnapshot().batteryPercent == 56; }));

    // The mock still holds 57 % and "discharging": a re-read would bring those back.
    emitDeviceChange({{"Percentage", 42.0}, {"State", 1u}});
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return !seen.empty() && seen.back().batteryPercent == 42; }));
    EXPECT_TRUE(seen.back().isCharging);
    // A change of something else is still told, and keeps what the payloads said.
    const size_t before = seen.size();
    emitDeviceChange({{"UpdateTime", qulonglong(1234)}});
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return seen.size() == before + 1; }));
    EXPECT_EQ(seen.back().batteryPercent, 42);
    EXPECT_TRUE(seen.back().isCharging);
    EXPECT_EQ(monitor.currentSnapshot().batteryPercent, 42);
}

TEST(UPowerSource, AFrozenUPowerIsNotWaitedForAndAVanishedOneGivesWayToSysfs) {
    PrivateBuses buses({"upower"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    const pid_t upower = buses.pids().at(0);
    setDevice("IsPresent", true);
    setDevice("Percentage", 90.0);
    quorvel::test::TempDir sysfs("qvps");
    quorvel::test::writeFile(sysfs.path() + "/BAT0/type", "Battery\n");
    quorvel::test::writeFile(sysfs.path() + "/BAT0/status", "Discharging\n");
    quorvel::test::writeFile(sysfs.path() + "/BAT0/capacity", "33\n");
    platform::LinuxPowerSourceService::Options options;
    options.powerSupplyRoot = sysfs.path();
    options.pollInterval = std::chrono::milliseconds(50);

    ASSERT_EQ(::kill(upower, SIGSTOP), 0);
    auto service = std::make_shared<platform::LinuxPowerSourceService>(options);
    BatteryMonitor monitor(service);
    std::vector<PowerSourceSnapshot> seen;
    monitor.onPowerSourceChanged = [&](const PowerSourceSnapshot& s) { seen.push_back(s); };
    monitor.start();
    // Created and started without UPower's answer: the kernel's reading meanwhile.
    EXPECT_FALSE(service->readsUPower());
    EXPECT_EQ(monitor.currentSnapshot().batteryPercent, 33);
    ::kill(upower, SIGCONT);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return !seen.empty() && seen.back().batteryPercent == 90; }));
    EXPECT_TRUE(service->readsUPower());

    // UPower leaves the bus: the kernel's reading again, told as a change, then polled.
    buses.stop(upower);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return !seen.empty() && seen.back().batteryPercent == 33; }));
    EXPECT_FALSE(service->readsUPower());
    quorvel::test::writeFile(sysfs.path() + "/BAT0/capacity", "32\n");
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return seen.back().batteryPercent == 32; }));
    monitor.stop();
}

// The display device could not be read when UPower was first asked (not
// exported yet, or the read failed): once it tells of a change it is there,
// and its battery is read, not taken for absent until UPower restarts; so it
// is when only the manager's OnBattery changes (the battery floor needs the
// device's percentage).
TEST(UPowerSource, ADisplayDeviceUnreadableAtFirstIsReadOnceItOrThePowerSourceChanges) {
    struct Case {
        const char* what;
        bool deviceTells;  // else only the manager's OnBattery changes
    };
    for (const Case& c : {Case{"the device tells of a change", true}, Case{"only OnBattery changes", false}}) {
        PrivateBuses buses({"upower"});
        ASSERT_TRUE(buses.ok()) << buses.error();
        const QString mock = "org.freedesktop.DBus.Mock";
        QDBusMessage r = PrivateBuses::call(BusType::system, kUPower, "/org/freedesktop/UPower", mock, "RemoveObject",
                                            {QVariant::fromValue(QDBusObjectPath(kDisplayDevice))});
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        UPowerOnly upower;
        auto& service = upower.service;
        auto& monitor = upower.monitor;
        monitor.start();
        ASSERT_TRUE(PrivateBuses::waitFor([&] { return service->readsUPower(); })) << c.what;
        EXPECT_EQ(monitor.currentSnapshot(), PowerSourceSnapshot::desktopDefault()) << c.what;

        // The device comes (the mock exports it again, quietly).
        r = PrivateBuses::call(BusType::system, kUPower, "/org/freedesktop/UPower", mock, "AddMethod",
                               {kUPower, "ExportDisplayDevice", "", "",
                                "self.AddObject('" + kDisplayDevice + "', '" + kDevice +
                                    "', {'IsPresent': dbus.Boolean(True, variant_level=1), "
                                    "'Percentage': dbus.Double(12.0, variant_level=1), "
                                    "'State': dbus.UInt32(2, variant_level=1)}, [])"});
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        r = PrivateBuses::call(BusType::system, kUPower, "/org/freedesktop/UPower", kUPower, "ExportDisplayDevice");
        ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
        ASSERT_TRUE(PrivateBuses::flush(BusType::system, kUPower)) << c.what;
        if (c.deviceTells) {
            setDevice("Percentage", 10.0);
            EXPECT_TRUE(PrivateBuses::waitFor([&] { return monitor.currentSnapshot().batteryPercent == 10; }))
                << c.what << ": " << monitor.currentSnapshot().batteryPercent.value_or(-1);
        } else {
            // Unplugged: the manager tells, the device does not.
            ASSERT_TRUE(PrivateBuses::setMockProperty(BusType::system, kUPower, "/org/freedesktop/UPower", kUPower,
                                                      "OnBattery", true));
            EXPECT_TRUE(PrivateBuses::waitFor([&] {
                const auto s = monitor.currentSnapshot();
                return s.batteryPercent == 12 && !s.isOnAC;
            })) << c.what << ": " << monitor.currentSnapshot().batteryPercent.value_or(-1);
        }
        monitor.stop();
    }
}

TEST(UPowerSource, NoBatteryIsTheDesktopDefaultAndPowerSaverIsLowPowerMode) {
    PrivateBuses buses({"upower", {"power_profiles_daemon", R"({"ActiveProfile": "power-saver"})"}});
    ASSERT_TRUE(buses.ok()) << buses.error();
    UPowerOnly upower;
    auto& service = upower.service;
    auto& monitor = upower.monitor;
    monitor.start();
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return service->readsUPower(); }));
    EXPECT_EQ(monitor.currentSnapshot(), PowerSourceSnapshot::desktopDefault()); // display device not present
    setDevice("IsPresent", true);
    setDevice("Percentage", 100.0);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return monitor.currentSnapshot().batteryPercent == 100; }));
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return monitor.currentSnapshot().isLowPowerMode; }));
    EXPECT_TRUE(monitor.currentSnapshot().isOnAC);
}

TEST(UPowerSource, ASwitchOfPowerProfileIsNoticedWithoutAnyUPowerChange) {
    PrivateBuses buses({"upower", {"power_profiles_daemon", R"({"ActiveProfile": "balanced"})"}});
    ASSERT_TRUE(buses.ok()) << buses.error();
    setDevice("IsPresent", true);
    setDevice("Percentage", 90.0);
    BatteryMonitor monitor;
    std::vector<PowerSourceSnapshot> seen;
    monitor.onPowerSourceChanged = [&](const PowerSourceSnapshot& s) { seen.push_back(s); };
    monitor.start();
    EXPECT_FALSE(monitor.currentSnapshot().isLowPowerMode);
    for (const char* profile : {"power-saver", "performance"}) {
        const bool saver = std::string(profile) == "power-saver";
        ASSERT_TRUE(PrivateBuses::setMockProperty(BusType::system, "net.hadess.PowerProfiles", "/net/hadess/PowerProfiles",
                                                  "net.hadess.PowerProfiles", "ActiveProfile", QString(profile)));
        EXPECT_TRUE(PrivateBuses::waitFor([&] { return !seen.empty() && seen.back().isLowPowerMode == saver; }, 30000))
            << profile;
    }
    monitor.stop();
}

// --- lid ------------------------------------------------------------------------

TEST(LogindLid, LidClosedPropertyWinsOverAcpiAndNothingWaitsForLogind) {
    PrivateBuses buses({"logind"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    quorvel::test::TempDir acpi("qvlid");
    quorvel::test::writeFile(acpi.path() + "/LID0/state", "state:      closed\n");
    platform::LinuxClamshellSource source(QDBusConnection::systemBus(), acpi.path());
    auto read = [&] {
        std::optional<bool> closed;
        source.readLidClosed([&](bool lid) { closed = lid; });
        EXPECT_TRUE(PrivateBuses::waitFor([&] { return closed.has_value(); }));
        return closed.value_or(false);
    };
    EXPECT_TRUE(read()); // the template has no LidClosed: ACPI decides
    ASSERT_TRUE(PrivateBuses::setMockProperty(BusType::system, kLogind, kLogindPath, kLogindManager, "LidClosed", false));
    EXPECT_FALSE(read());
    ASSERT_TRUE(PrivateBuses::setMockProperty(BusType::system, kLogind, kLogindPath, kLogindManager, "LidClosed", true));
    EXPECT_TRUE(read());

    // logind frozen: the read returns at once, and logind's answer counts once it comes.
    ASSERT_TRUE(PrivateBuses::setMockProperty(BusType::system, kLogind, kLogindPath, kLogindManager, "LidClosed", false));
    ASSERT_EQ(::kill(buses.pids().at(0), SIGSTOP), 0);
    std::optional<bool> closed;
    source.readLidClosed([&](bool lid) { closed = lid; });
    EXPECT_FALSE(closed.has_value());
    ::kill(buses.pids().at(0), SIGCONT);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return closed.has_value(); }));
    EXPECT_FALSE(*closed); // logind's, not the ACPI file's
}

// --- logind's inhibitors for the diagnostics ---------------------------------

TEST(LogindInhibitorList, AskedWithoutWaitingAndGivenUpAfterTheTimeout) {
    PrivateBuses buses({"logind"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    const pid_t logind = buses.pids().at(0);
    struct Case {
        const char* what;
        bool thaw;  // logind wakes up before the timeout
        bool listed;
    };
    const Case cases[] = {{"answered late", true, true}, {"never answered in time", false, false}};
    for (const auto& c : cases) {
        QObject context;
        std::optional<LogindInhibitors> answer;
        ASSERT_EQ(::kill(logind, SIGSTOP), 0);
        askLogindInhibitors(&context, [&](LogindInhibitors list) { answer = std::move(list); }, 1000);
        EXPECT_FALSE(answer.has_value()) << c.what;  // returned without logind's answer
        if (c.thaw) ::kill(logind, SIGCONT);
        ASSERT_TRUE(PrivateBuses::waitFor([&] { return answer.has_value(); })) << c.what;
        EXPECT_EQ(answer->has_value(), c.listed) << c.what;
        ::kill(logind, SIGCONT);
    }
    // Asked by something that is gone before the answer: nothing is called.
    bool called = false;
    {
        QObject context;
        askLogindInhibitors(&context, [&](LogindInhibitors) { called = true; });
    }
    ASSERT_TRUE(listLogindInhibitors().has_value());  // logind answered everything asked before
    QCoreApplication::processEvents();
    EXPECT_FALSE(called);
}

// --- notifications ----------------------------------------------------------

namespace {
// The replaces_id argument of every Notify call the mock received.
std::vector<uint> notifyReplacesIds() {
    std::vector<uint> out;
    for (const QVariantList& args :
         test::mockMethodCalls("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "Notify")) {
        QVariant replaces = args.value(1);
        if (replaces.canConvert<QDBusVariant>()) replaces = replaces.value<QDBusVariant>().variant();
        out.push_back(replaces.toUInt());
    }
    return out;
}
} // namespace

TEST(DesktopNotifications, SameIdentifierReplacesItsLastNotice) {
    PrivateBuses buses({"notification_daemon"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    SettingsStore settings(std::make_shared<InMemorySettingsBackend>());
    settings.setSoundEnabled(false);
    auto service = std::make_shared<platform::LinuxNotificationService>();
    NotificationController controller(service, nullptr, nullptr, &settings);

    std::optional<bool> granted;
    service->requestAuthorization([&](bool g, std::optional<std::string>) { granted = g; });
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return granted.has_value(); }));
    EXPECT_TRUE(*granted);

    controller.notifyProtectionStarted(1);  // server id 1
    controller.notifyProtectionFinished();  // server id 2
    controller.notifyProtectionStarted(2);  // replaces 1
    controller.notifyProtectionFinished();  // replaces 2
    // Nothing waits for the server: the notices go out as it answers.
    EXPECT_TRUE(PrivateBuses::waitFor([] { return notifyReplacesIds().size() == 4; }));
    EXPECT_EQ(notifyReplacesIds(), (std::vector<uint>{0u, 0u, 1u, 2u}));

    // A server that is not answering: two notices of a new kind are posted
    // without waiting; the second goes out once the first was answered, replacing it.
    const pid_t daemon = buses.pids().front();
    ::kill(daemon, SIGSTOP);
    controller.postNotification("quorvel.thermal", "t1", "b1");
    controller.postNotification("quorvel.thermal", "t2", "b2");
    ::kill(daemon, SIGCONT);
    EXPECT_TRUE(PrivateBuses::waitFor([] { return notifyReplacesIds().size() == 6; }));
    EXPECT_EQ(notifyReplacesIds(), (std::vector<uint>{0u, 0u, 1u, 2u, 0u, 3u}));

    // Every notice names the application, its icon and its desktop entry.
    for (const QVariantList& args :
         test::mockMethodCalls("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "Notify")) {
        auto plain = [](QVariant v) { return v.canConvert<QDBusVariant>() ? v.value<QDBusVariant>().variant() : v; };
        EXPECT_EQ(plain(args.value(0)).toString(), "Quorvel");
        EXPECT_EQ(plain(args.value(2)).toString(), "quorvel");
        QVariant hints = plain(args.value(6));
        const QVariantMap map =
            hints.canConvert<QDBusArgument>() ? qdbus_cast<QVariantMap>(hints.value<QDBusArgument>()) : hints.toMap();
        EXPECT_EQ(plain(map.value("desktop-entry")).toString(), "quorvel");
    }
}

namespace {
// The hints of every Notify call the mock received.
std::vector<QVariantMap> notifyHints() {
    auto plain = [](QVariant v) { return v.canConvert<QDBusVariant>() ? v.value<QDBusVariant>().variant() : v; };
    std::vector<QVariantMap> out;
    for (const QVariantList& args :
         test::mockMethodCalls("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "Notify")) {
        QVariant hints = plain(args.value(6));
        QVariantMap map =
            hints.canConvert<QDBusArgument>() ? qdbus_cast<QVariantMap>(hints.value<QDBusArgument>()) : hints.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) it.value() = plain(it.value());
        out.push_back(map);
    }
    return out;
}
} // namespace

namespace {
// The paced notification server of tests/support/dbusmock/notifications.py.
const QString kNotifications = "org.freedesktop.Notifications";
const QString kNotificationsPath = "/org/freedesktop/Notifications";

struct ServedNotice {
    uint replaces;
    std::string summary;
    uint id;  // 0 while it waits for its answer
    bool operator==(const ServedNotice&) const = default;
};
std::ostream& operator<<(std::ostream& os, const ServedNotice& n) {
    return os << "{" << n.replaces << ", " << n.summary << ", " << n.id << "}";
}

QDBusMessage askServer(const QString& method, const QVariantList& args = {}) {
    return PrivateBuses::call(BusType::session, kNotifications, kNotificationsPath, "org.freedesktop.DBus.Mock",
                              method, args);
}

// Every Notify call the server received, in order.
std::vector<ServedNotice> servedNotices() {
    std::vector<ServedNotice> out;
    const QDBusMessage r = askServer("Notices");
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return out;
    const QDBusArgument arg = r.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        ServedNotice n{};
        QString summary;
        arg.beginStructure();
        arg >> n.replaces >> summary >> n.id;
        arg.endStructure();
        n.summary = summary.toStdString();
        out.push_back(n);
    }
    arg.endArray();
    return out;
}

// The bubbles the server shows now: id -> summary.
std::map<uint, std::string> shownBubbles() {
    std::map<uint, std::string> out;
    const QDBusMessage r = askServer("Bubbles");
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return out;
    const QDBusArgument arg = r.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        uint id = 0;
        QString summary;
        arg.beginStructure();
        arg >> id >> summary;
        arg.endStructure();
        out[id] = summary.toStdString();
    }
    arg.endArray();
    return out;
}

std::vector<uint> closedBubbles() {
    const QDBusMessage r = askServer("Closed");
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty()) return {};
    std::vector<uint> out;
    for (uint id : qdbus_cast<QList<uint>>(r.arguments().at(0))) out.push_back(id);
    return out;
}

size_t answeredCount() {
    const auto notices = servedNotices();
    return std::count_if(notices.begin(), notices.end(), [](const ServedNotice& n) { return n.id != 0; });
}

// Two holds as the coordinator tells of them, the second a short one, then a
// third start: notices of two kinds, interleaved, one kind three times.
void postTwoHoldsAndAStart(NotificationController& controller) {
    controller.notifyProtectionStarted(1);
    controller.notifyProtectionFinished();
    controller.notifyProtectionStarted(1);
    controller.notifyProtectionFinished();
    controller.notifyProtectionStarted(2);
}

const char* const kP = notification_texts::startedTitle;
const char* const kF = notification_texts::finishedTitle;
} // namespace

TEST(DesktopNotifications, EveryNoticeGoesOutInOrderAndReplacesItsKindWhateverTheServersPace) {
    // A server that answers at once, one that takes 0.3 s and one that takes
    // 1.5 s per notice (one at a time, as a server with one thread).
    for (const int paceMs : {0, 300, 1500}) {
        SCOPED_TRACE(paceMs);
        PrivateBuses buses(std::vector<test::MockTemplate>{
            {"notifications.py", "{\"answer_delay_ms\": " + std::to_string(paceMs) + "}"}});
        ASSERT_TRUE(buses.ok()) << buses.error();
        test::LogCapture log;
        SettingsStore settings(std::make_shared<InMemorySettingsBackend>());
        settings.setSoundEnabled(false);
        // On a thread of its own, as the application has it.
        NotificationController controller(platform::LinuxNotificationService::onOwnThread(), nullptr, nullptr,
                                          &settings);

        postTwoHoldsAndAStart(controller);
        ASSERT_TRUE(PrivateBuses::waitFor([] { return answeredCount() == 5; }, 30000)) << servedNotices().size();
        // Each once, in order; each replaces the bubble its kind's last notice got.
        EXPECT_EQ(servedNotices(),
                  (std::vector<ServedNotice>{{0, kP, 1}, {0, kF, 2}, {1, kP, 1}, {2, kF, 2}, {1, kP, 1}}));
        EXPECT_EQ(shownBubbles(), (std::map<uint, std::string>{{1, kP}, {2, kF}}));
        EXPECT_TRUE(closedBubbles().empty());
        EXPECT_EQ(log.count("com.quorvel.app.notifications", "Failed to post notification"), 0);
    }
}

TEST(DesktopNotifications, ALateAnswerLeavesOneBubbleOfItsKind) {
    // A stopped server: the first notice of each kind waits for its answer.
    // Answered before it is overdue, the notices behind it wait and then
    // replace its bubble; answered after that (30 s, the service's time moved
    // on), the ones behind it went out meanwhile and its bubble is closed.
    struct Case {
        const char* name;
        std::chrono::milliseconds stopped;
        std::vector<ServedNotice> served;
        std::vector<uint> closed;
        std::map<uint, std::string> shown;
    };
    const Case cases[] = {
        {"10 s", std::chrono::seconds(10),
         {{0, kP, 1}, {0, kF, 2}, {1, kP, 1}, {2, kF, 2}, {1, kP, 1}}, {}, {{1, kP}, {2, kF}}},
        // The overdue ones went out at once, replacing nothing known; the third
        // start followed the second's answer.
        {"30 s", std::chrono::seconds(30),
         {{0, kP, 1}, {0, kF, 2}, {0, kP, 3}, {0, kF, 4}, {3, kP, 3}}, {1, 2}, {{3, kP}, {4, kF}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateBuses buses(std::vector<test::MockTemplate>{"notifications.py"});
        ASSERT_TRUE(buses.ok()) << buses.error();
        test::LogCapture log;
        SettingsStore settings(std::make_shared<InMemorySettingsBackend>());
        settings.setSoundEnabled(false);
        auto timers = std::make_shared<ManualTimerSource>();
        auto service = std::make_shared<platform::LinuxNotificationService>(QDBusConnection::sessionBus(), timers);
        NotificationController controller(service, nullptr, nullptr, &settings);

        askServer("HoldAnswers", {true});
        postTwoHoldsAndAStart(controller);
        // One of each kind on its way, the rest behind them.
        ASSERT_TRUE(PrivateBuses::waitFor([] { return servedNotices().size() == 2; }));
        timers->advance(c.stopped);
        if (c.closed.empty()) {
            ASSERT_TRUE(PrivateBuses::flush(BusType::session, kNotifications));
            QCoreApplication::processEvents();
            EXPECT_EQ(servedNotices().size(), 2u);
        } else {
            ASSERT_TRUE(PrivateBuses::waitFor([] { return servedNotices().size() == 4; }));
        }
        askServer("HoldAnswers", {false});
        ASSERT_TRUE(PrivateBuses::waitFor([] { return answeredCount() == 5; })) << servedNotices().size();
        ASSERT_TRUE(PrivateBuses::waitFor([&] { return closedBubbles() == c.closed; }));
        EXPECT_EQ(servedNotices(), c.served);
        EXPECT_EQ(shownBubbles(), c.shown);
        EXPECT_EQ(log.count("com.quorvel.app.notifications", "Failed to post notification"), 0);
    }
}

TEST(DesktopNotifications, AnAnswerAfterTheUsualDeadlineIsNoFailureAndItsIdIsReplaced) {
    // Real time: an answer later than the 2 s our other calls wait is still
    // awaited, and the notices behind it replace its bubble.
    PrivateBuses buses(std::vector<test::MockTemplate>{"notifications.py"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    test::LogCapture log;
    auto service = std::make_shared<platform::LinuxNotificationService>();
    std::vector<std::optional<std::string>> answers;
    askServer("HoldAnswers", {true});
    QElapsedTimer stalled;
    stalled.start();
    for (const char* title : {"t1", "t2", "t3"})
        service->post("quorvel.started", title, "b", [&](std::optional<std::string> e) { answers.push_back(e); });
    PrivateBuses::waitFor([&] { return stalled.elapsed() > platform::kDBusTimeoutMs + 1000; },
                          platform::kDBusTimeoutMs + 5000);
    EXPECT_EQ(servedNotices().size(), 1u);
    askServer("HoldAnswers", {false});
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers, (std::vector<std::optional<std::string>>(3, std::nullopt)));
    EXPECT_EQ(servedNotices(), (std::vector<ServedNotice>{{0, "t1", 1}, {1, "t2", 1}, {1, "t3", 1}}));
    EXPECT_EQ(shownBubbles().size(), 1u);
}

TEST(DesktopNotifications, NoticesCarryTheInstalledIconsFile) {
    // Where the icon may be installed: under the prefix the program runs
    // from, the user's data directory, or the system's.
    test::TempDir dir("qvicon");
    const std::string prefix = dir.file("pre $fix");
    ::setenv(paths::kFrontProgramVariable, (prefix + "/bin/Quorvel").c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.file("home").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (dir.file("sys1") + ":" + dir.file("sys2")).c_str(), 1);
    struct Case {
        const char* name;
        std::string file;  // installed icon, relative to the folder above; empty for none
        std::string uri;
    };
    const std::string root = "file://" + dir.path();
    const Case cases[] = {
        {"nowhere", "", ""},
        {"the second system folder, a PNG", "sys2/icons/hicolor/48x48/apps/quorvel.png",
         root + "/sys2/icons/hicolor/48x48/apps/quorvel.png"},
        {"the user's data folder", "home/icons/hicolor/scalable/apps/quorvel.svg",
         root + "/home/icons/hicolor/scalable/apps/quorvel.svg"},
        {"the program's prefix", "pre $fix/share/icons/hicolor/scalable/apps/quorvel.svg",
         root + "/pre%20$fix/share/icons/hicolor/scalable/apps/quorvel.svg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.file.empty()) test::writeFile(dir.file(c.file), "<svg/>");
        const std::optional<QString> uri = platform::installedIconUri();
        EXPECT_EQ(uri.value_or(QString()).toStdString(), c.uri);
    }

    // And a notice sends it.
    PrivateBuses buses({"notification_daemon"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    platform::LinuxNotificationService service;
    std::optional<std::optional<std::string>> answer;
    service.post("quorvel.started", "t", "b", [&](std::optional<std::string> error) { answer = error; });
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return answer.has_value(); }));
    EXPECT_FALSE(answer->has_value());
    const auto hints = notifyHints();
    ASSERT_EQ(hints.size(), 1u);
    EXPECT_EQ(hints[0].value("image-path").toString().toStdString(), cases[3].uri);
    EXPECT_EQ(hints[0].value("desktop-entry").toString(), "quorvel");
    ::unsetenv(paths::kFrontProgramVariable);
    ::unsetenv("XDG_DATA_DIRS");
}

TEST(DesktopNotifications, NoServerIsAnErrorNotAHang) {
    PrivateBuses buses(std::vector<quorvel::test::MockTemplate>{});
    ASSERT_TRUE(buses.ok()) << buses.error();
    platform::LinuxNotificationService service;
    std::optional<std::optional<std::string>> answer;
    service.post("quorvel.started", "t", "b", [&](std::optional<std::string> error) { answer = error; });
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return answer.has_value(); }));
    ASSERT_TRUE(answer->has_value());
    EXPECT_NE((*answer)->find("ServiceUnknown"), std::string::npos) << **answer;
}
