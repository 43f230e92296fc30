/*
 * Tests how thermal zones are classified from their trip points, and how zones are read from a
 * directory tree built the same way as the kernel's thermal class. It also covers the
 * ThermalMonitor over a fake source and over a polling Linux source. The LidMonitor tests use a
 * fake clamshell source whose answers arrive only when the test calls answer. The last test checks
 * ACPI lid-file parsing and how the Linux clamshell source falls back to it when there is no bus.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "Platform/DBusSupport.h"
#include "Platform/LinuxClamshellSource.h"
#include "Platform/LinuxThermalSource.h"
#include "Power/LidMonitor.h"
#include "Power/PowerFakes.h"
#include "Power/ThermalMonitor.h"
#include "support/LogCapture.h"
#include "support/PrivateBuses.h"
#include "support/TestSupport.h"

using namespace quorvel;
using platform::ThermalTrip;
using S = SystemThermalState;

// With only a critical trip, the thresholds sit 25, 15 and 5 thousand below it: against 100000,
// 74999 is nominal, 75000 fair, 85000 serious and 95000 critical. Trips at 0 or below count as
// unused; otherwise the 30000 case would reach the active trip at 0 and be fair.
TEST(ThermalZones, ClassifiesByTripPoints) {
    const std::vector<ThermalTrip> laptop = {
        {"active", 60000}, {"active", 50000}, {"passive", 90000}, {"hot", 98000}, {"critical", 105000}};
    const std::vector<ThermalTrip> criticalOnly = {{"critical", 100000}};
    const std::vector<ThermalTrip> unusedTrips = {{"active", 0}, {"passive", -273200}, {"critical", 0}};
    struct Case {
        const char* what;
        int64_t temp;
        const std::vector<ThermalTrip>* trips;
        S expected;
    };
    const std::vector<ThermalTrip> none;
    const Case cases[] = {
        {"cool", 40000, &laptop, S::nominal},
        {"lowest active trip", 50000, &laptop, S::fair},
        {"passive trip", 90000, &laptop, S::serious},
        {"hot trip", 98000, &laptop, S::critical},
        {"critical - 5", 100000, &laptop, S::critical},
        {"below critical - 25", 74999, &criticalOnly, S::nominal},
        {"critical - 25", 75000, &criticalOnly, S::fair},
        {"critical - 15", 85000, &criticalOnly, S::serious},
        {"critical - 5", 95000, &criticalOnly, S::critical},
        {"no trips", 120000, &none, S::nominal},
        {"trips marked unused are ignored", 30000, &unusedTrips, S::nominal},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::classifyThermalZone(c.temp, *c.trips), c.expected) << c.what;
}

namespace {
// Writes one zone directory: a temp file, an optional mode file, and trip_point_N_type and
// trip_point_N_temp pairs numbered from 0, each with a trailing newline.
void writeZone(const std::string& root, int n, const std::string& temp, std::vector<std::pair<std::string, std::string>> trips,
               const char* mode = nullptr) {
    const std::string zone = root + "/thermal_zone" + std::to_string(n);
    quorvel::test::writeFile(zone + "/temp", temp);
    if (mode) quorvel::test::writeFile(zone + "/mode", mode);
    for (size_t i = 0; i < trips.size(); ++i) {
        quorvel::test::writeFile(zone + "/trip_point_" + std::to_string(i) + "_type", trips[i].first + "\n");
        quorvel::test::writeFile(zone + "/trip_point_" + std::to_string(i) + "_temp", trips[i].second + "\n");
    }
}
} // namespace

// The result is the worst state over the enabled, readable zones. Zone 1 at 86000 passes its 85000
// passive trip, so it is serious. Zone 6 at 99000, within 5000 of its 100000 critical trip, raises
// the result to critical, while the same reading in disabled zone 2 does not count.
TEST(ThermalZones, TakesTheHighestEnabledZone) {
    quorvel::test::TempDir dir("qvth");
    EXPECT_EQ(platform::readThermalZones(dir.path()), S::nominal);
    EXPECT_EQ(platform::readThermalZones(dir.path() + "/missing"), S::nominal);

    writeZone(dir.path(), 0, "45000\n", {{"critical", "100000"}});
    writeZone(dir.path(), 1, "86000\n", {{"passive", "85000"}, {"critical", "110000"}});
    EXPECT_EQ(platform::readThermalZones(dir.path()), S::serious);

    writeZone(dir.path(), 2, "99000\n", {{"critical", "100000"}}, "disabled\n");
    EXPECT_EQ(platform::readThermalZones(dir.path()), S::serious);
    writeZone(dir.path(), 3, "hot\n", {{"critical", "1"}});      // unreadable temperature: skipped
    writeZone(dir.path(), 4, "", {{"critical", "1"}});
    // With its only trip unusable, this zone has no trips and counts as nominal despite 99000.
    writeZone(dir.path(), 5, "99000", {{"critical", "x"}});      // unreadable trip: ignored
    // A cooling device directory sits beside the zones and must not be taken for one.
    quorvel::test::writeFile(dir.path() + "/cooling_device0/cur_state", "3");
    EXPECT_EQ(platform::readThermalZones(dir.path()), S::serious);
    writeZone(dir.path(), 6, "99000", {{"critical", "100000"}}, "enabled\n");
    EXPECT_EQ(platform::readThermalZones(dir.path()), S::critical);
}

// Starting twice starts the source once, and start reads the current state again. Each
// notification is forwarded, even a repeat of the same state. After stop, notifications are
// dropped and the last state is kept.
TEST(ThermalMonitor, FollowsNotificationsWhileStarted) {
    auto fake = std::make_shared<quorvel::test::FakeThermalSource>();
    fake->state = S::fair;
    ThermalMonitor monitor(fake);
    EXPECT_EQ(monitor.currentThermalState(), S::fair);
    std::vector<S> seen;
    monitor.onThermalStateChanged = [&](S s) { seen.push_back(s); };

    monitor.stop(); // without start: nothing
    EXPECT_EQ(fake->stopCalls, 0);
    fake->state = S::serious;
    monitor.start();
    monitor.start();
    EXPECT_EQ(fake->startCalls, 1);
    EXPECT_EQ(monitor.currentThermalState(), S::serious);

    fake->state = S::critical;
    fake->fire();
    fake->fire(); // same state: still told
    EXPECT_EQ(seen, (std::vector<S>{S::critical, S::critical}));

    monitor.stop();
    fake->state = S::nominal;
    fake->fire();
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(monitor.currentThermalState(), S::critical);
}

// The source polls every 50 ms. The direct polls with an unchanged zone tell nothing. Writing
// 96000 against a 100000 critical trip gives critical, which a timer poll picks up while waitFor
// waits.
TEST(ThermalMonitor, PollsZonesAndTellsOnlyChanges) {
    quorvel::test::TempDir dir("qvth");
    writeZone(dir.path(), 0, "40000", {{"critical", "100000"}});
    auto source = std::make_shared<platform::LinuxThermalSource>(dir.path(), std::chrono::milliseconds(50));
    ThermalMonitor monitor(source);
    std::vector<S> seen;
    monitor.onThermalStateChanged = [&](S s) { seen.push_back(s); };
    monitor.start();
    for (int i = 0; i < 3; ++i) source->poll();  // nothing changed: nothing told
    EXPECT_TRUE(seen.empty());
    quorvel::test::writeFile(dir.path() + "/thermal_zone0/temp", "96000");
    ASSERT_TRUE(quorvel::test::PrivateBuses::waitFor([&] { return !seen.empty(); }));
    EXPECT_EQ(seen.front(), S::critical);
    EXPECT_EQ(monitor.currentThermalState(), S::critical);
}

// With answerLater set, the fake keeps each read's answer until answer() is called, so the
// monitor's state and its "initialized" log change only then.
TEST(LidMonitor, ReadsAtEveryStartOnlyAndCountsTheAnswerWhenItComes) {
    auto fake = std::make_shared<quorvel::test::FakeClamshellSource>();
    fake->closed = true;
    fake->answerLater = true;
    quorvel::test::LogCapture logs;
    LidMonitor monitor(fake);
    EXPECT_EQ(fake->reads, 0); // nothing read before start
    EXPECT_FALSE(monitor.isLidClosed());
    int calls = 0;
    monitor.onLidStateChanged = [&](bool) { ++calls; };

    monitor.start();
    EXPECT_EQ(fake->reads, 1);
    EXPECT_FALSE(monitor.isLidClosed()); // asked, not answered yet
    EXPECT_EQ(logs.count("Lid monitor initialized"), 0u);
    fake->answer();
    EXPECT_TRUE(monitor.isLidClosed());
    EXPECT_EQ(logs.count("Lid monitor initialized (isLidClosed: true)"), 1u);

    fake->closed = false; // no change source: unchanged until the next start
    monitor.stop();
    EXPECT_TRUE(monitor.isLidClosed());
    monitor.start();
    fake->answer();
    EXPECT_FALSE(monitor.isLidClosed());
    EXPECT_EQ(logs.count("Lid monitor initialized (isLidClosed: false)"), 1u);
    EXPECT_EQ(fake->reads, 2);
    // Neither answer counts as a change: the lid callback is never called for the readings taken
    // at start.
    EXPECT_EQ(calls, 0);

    // An answer that comes after the monitor is gone changes nothing.
    {
        LidMonitor gone(fake);
        gone.start();
    }
    fake->closed = true;
    fake->answer();
    // The count stays at two, so the answer to the destroyed monitor's read logged nothing.
    EXPECT_EQ(logs.count("Lid monitor initialized"), 2u);
}

// The ACPI reader takes the first lid directory with a readable state file and parses "open" or
// "closed" from it. An empty directory or unparseable text gives no value.
TEST(LidSources, AcpiStateThenOpen) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<bool> acpi;
    };
    const Case cases[] = {
        {"closed", {{"LID0/state", "state:      closed\n"}}, true},
        {"open", {{"LID/state", "state:      open\n"}}, false},
        {"no lid", {}, std::nullopt},
        {"garbage", {{"LID/state", "\x01\x02"}}, std::nullopt},
        {"first readable lid", {{"LID0/info", "x"}, {"LID1/state", "state: closed"}}, true},
    };
    for (const auto& c : cases) {
        quorvel::test::TempDir dir("qvlid");
        for (const auto& [file, text] : c.files) quorvel::test::writeFile(dir.path() + "/" + file, text);
        EXPECT_EQ(platform::readAcpiLidState(dir.path()), c.acpi) << c.what;
        // Without a bus the ACPI file decides, and no reading means open.
        platform::LinuxClamshellSource source(platform::disconnectedBus(), dir.path());
        std::optional<bool> closed;
        source.readLidClosed([&](bool lid) { closed = lid; });
        EXPECT_EQ(closed, c.acpi.value_or(false)) << c.what;
    }
}
