/*
 * Checks how BatteryMonitor turns a PowerSourceDescription into a PowerSourceSnapshot and when it
 * reads its power source again, then how readSysfsPowerSupply and LinuxPowerSourceService feed
 * that same conversion. The pure cases call the static snapshotFrom directly. The monitor cases
 * drive a FakePowerSourceService: tests change its source, canNotify and fire() between calls, and
 * its startCalls and stopCalls count what the monitor asked of it. The sysfs cases write a small
 * power_supply tree into a temporary directory, read it back and pass the result through
 * snapshotFrom, so the reader and the conversion are tested together.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <chrono>

#include "Platform/DBusSupport.h"
#include "Platform/LinuxPowerSourceService.h"
#include "Power/BatteryMonitor.h"
#include "Power/PowerFakes.h"
#include "support/PrivateBuses.h"
#include "support/TestSupport.h"

using namespace quorvel;
using platform::PowerSourceDescription;
using quorvel::test::FakePowerSourceService;

namespace {

// Builds a description carrying only the two capacity readings and leaves every other key empty,
// so the percent is the only field that varies.
PowerSourceDescription described(std::optional<int64_t> current, std::optional<int64_t> max) {
    PowerSourceDescription d;
    d.currentCapacity = current;
    d.maxCapacity = max;
    return d;
}

// Wraps a source in a shared fake service; passing nullopt models a machine with no battery at
// all.
std::shared_ptr<FakePowerSourceService> fakeWith(std::optional<PowerSourceDescription> source) {
    auto fake = std::make_shared<FakePowerSourceService>();
    fake->source = std::move(source);
    return fake;
}

} // namespace

// The expected values match dividing in floating point before multiplying by 100, then truncating
// toward zero. For example, 57 over 100 is held as slightly less than 0.57, so times 100 gives
// just under 57, which truncates to 56; 1 over 3 gives 33.33, which truncates to 33.
TEST(BatteryMonitor, PercentDividesFirstThenTruncates) {
    constexpr int64_t big = std::numeric_limits<int64_t>::max();
    struct Case {
        std::optional<int64_t> current, max, percent;
    };
    // A max of zero or below, a missing current, or a result too large for int64_t (the largest
    // int64_t times 100) all leave the percent empty; values outside 0 to 100 pass through
    // unchanged.
    const Case cases[] = {
        {57, 100, 56}, {29, 100, 28}, {58, 100, 57}, {100, 100, 100}, {0, 100, 0},
        {80, std::nullopt, 80},           // missing max counts as 100
        {1, 3, 33},     {150, 100, 150},  // no clamping
        {-5, 100, -5},  {42, 0, std::nullopt}, {42, -1, std::nullopt},
        {std::nullopt, 100, std::nullopt},
        {big, 1, std::nullopt},           // beyond 64 bits: absent rather than undefined
        {45000000, 50000000, 90},
    };
    for (const auto& c : cases) {
        // The second argument is the low-power flag, which does not affect the percent, so false
        // is used throughout.
        auto snapshot = BatteryMonitor::snapshotFrom(described(c.current, c.max), false);
        EXPECT_EQ(snapshot.batteryPercent, c.percent)
            << "current " << c.current.value_or(-999) << " max " << c.max.value_or(-999);
    }
}

TEST(BatteryMonitor, ReadsEachKeyIndependently) {
    PowerSourceDescription d;
    // Only the exact text "AC Power" counts as external power; the loop below shows that other
    // wording, different case or a trailing space all mean battery.
    d.powerSourceState = "AC Power";
    d.isCharging = true;
    d.timeToEmptyMinutes = 1;
    // Passing true shows the low-power flag comes from the argument, not from the description;
    // with no capacity keys there is no percent.
    auto s = BatteryMonitor::snapshotFrom(d, true);
    EXPECT_TRUE(s.isOnAC);
    EXPECT_TRUE(s.isCharging);
    EXPECT_TRUE(s.isLowPowerMode);
    EXPECT_EQ(s.timeRemainingMinutes, 1);
    EXPECT_FALSE(s.batteryPercent.has_value());

    for (const char* state : {"Battery Power", "ac power", "AC Power ", ""}) {
        d.powerSourceState = state;
        EXPECT_FALSE(BatteryMonitor::snapshotFrom(d, false).isOnAC) << state;
    }
    // Absent state and charging keys read as false rather than making the snapshot fail.
    d.powerSourceState.reset();
    d.isCharging.reset();
    EXPECT_FALSE(BatteryMonitor::snapshotFrom(d, false).isOnAC);
    EXPECT_FALSE(BatteryMonitor::snapshotFrom(d, false).isCharging);

    // Only a positive time to empty is reported; zero and negative readings give no estimate.
    for (int64_t minutes : {-1, 0}) {
        d.timeToEmptyMinutes = minutes;
        EXPECT_FALSE(BatteryMonitor::snapshotFrom(d, false).timeRemainingMinutes.has_value()) << minutes;
    }
}

// With no power source the monitor reports the desktop default both before and after start. The
// fake's low-power flag is set to true only to show it is ignored on that path.
TEST(BatteryMonitor, WithoutPowerSourceIsTheDesktopDefault) {
    auto fake = fakeWith(std::nullopt);
    fake->lowPowerMode = true; // not read on the desktop path
    BatteryMonitor monitor(fake);
    EXPECT_EQ(monitor.currentSnapshot(), PowerSourceSnapshot::desktopDefault());
    monitor.start();
    EXPECT_EQ(monitor.currentSnapshot(), PowerSourceSnapshot::desktopDefault());
    EXPECT_FALSE(monitor.currentSnapshot().isLowPowerMode);
}

// Construction already takes a reading (57 of 100 giving 56) without starting the service; start
// reads again, and a second start does not start the service twice.
TEST(BatteryMonitor, ReadsAtCreationAndStartAndOnEveryNotification) {
    auto fake = fakeWith(described(57, 100));
    BatteryMonitor monitor(fake);
    EXPECT_EQ(monitor.currentSnapshot().batteryPercent, 56);
    EXPECT_EQ(fake->startCalls, 0);

    std::vector<PowerSourceSnapshot> seen;
    monitor.onPowerSourceChanged = [&](const PowerSourceSnapshot& s) { seen.push_back(s); };
    fake->source = described(60, 100);
    monitor.start();
    monitor.start();
    EXPECT_EQ(fake->startCalls, 1);
    EXPECT_EQ(monitor.currentSnapshot().batteryPercent, 60);

    fake->source = described(61, 100);
    // Each notification reads the source again and calls onPowerSourceChanged even when the
    // reading is unchanged, so listeners cannot rely on the monitor to drop duplicates.
    fake->fire();
    fake->fire(); // unchanged reading: still told
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].batteryPercent, 61);
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(monitor.currentSnapshot().batteryPercent, 61);

    // Stop is idempotent too. After it, notifications neither update the snapshot nor reach the
    // callback, so the last reading of 61 stays.
    monitor.stop();
    monitor.stop();
    EXPECT_EQ(fake->stopCalls, 1);
    fake->source = described(10, 100);
    fake->fire();
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(monitor.currentSnapshot().batteryPercent, 61); // keeps the last value
}

// When the service cannot deliver notifications, start still refreshes the snapshot once but
// leaves the monitor unstarted. Stop then has nothing to undo, and a later start asks the service
// again, which is why startCalls reaches 2.
TEST(BatteryMonitor, WithoutNotificationSourceRefreshesOnceAndRetriesLater) {
    auto fake = fakeWith(described(50, 100));
    fake->canNotify = false;
    BatteryMonitor monitor(fake);
    fake->source = described(40, 100);
    monitor.start();
    EXPECT_FALSE(monitor.isStarted());
    EXPECT_EQ(monitor.currentSnapshot().batteryPercent, 40);
    monitor.stop();
    EXPECT_EQ(fake->stopCalls, 0);
    fake->canNotify = true;
    monitor.start();
    EXPECT_EQ(fake->startCalls, 2);
    EXPECT_TRUE(monitor.isStarted());
}

// --- /sys/class/power_supply trees -------------------------------------------

namespace {

// One entry of the tree: a directory name and the text of each file in it.
struct Supply {
    std::string name;
    std::map<std::string, std::string> files;
};

// Creates the root first, so an empty list still leaves an existing, empty tree; then writes each
// file as root/name/file.
void writeTree(const std::string& root, const std::vector<Supply>& supplies) {
    quorvel::test::makeDirs(root);
    for (const auto& s : supplies)
        for (const auto& [file, text] : s.files) quorvel::test::writeFile(root + "/" + s.name + "/" + file, text);
}

} // namespace

// Each case goes through readSysfsPowerSupply and snapshotFrom together, so percents follow the
// same truncation as above: a capacity of 57 becomes 56.
TEST(SysfsPowerSupply, ReadsBatteriesAndExternalPower) {
    struct Case {
        const char* what;
        std::vector<Supply> supplies;
        std::optional<int64_t> percent;
        bool charging, onAC;
        std::optional<int64_t> minutes;
    };
    const Supply mainsOn{"AC", {{"type", "Mains\n"}, {"online", "1\n"}}};
    const Supply mainsOff{"AC", {{"type", "Mains\n"}, {"online", "0\n"}}};
    // Time comes from energy_now over power_now: 25000000 over 10000000 is 2.5 hours, or 150
    // minutes; time_to_empty_now is in seconds, so 5400 gives 90 minutes. Without a mains entry
    // the battery status decides the power source. An online USB supply counts as external power,
    // and a battery with scope Device is skipped. Full and Not charging both report not charging.
    const std::vector<Case> cases = {
        {"capacity, charging on mains",
         {mainsOn, {"BAT0", {{"type", "Battery\n"}, {"status", "Charging\n"}, {"capacity", "57\n"}}}},
         56, true, true, std::nullopt},
        {"energy counters, discharging, time from power",
         {mainsOff,
          {"BAT0",
           {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "25000000"},
            {"energy_full", "50000000"}, {"power_now", "10000000"}}}},
         50, false, false, 150},
        {"charge counters, full on mains",
         {mainsOn,
          {"BAT1", {{"type", "Battery"}, {"status", "Full"}, {"charge_now", "3000"}, {"charge_full", "4000"}}}},
         75, false, true, std::nullopt},
        {"time_to_empty_now in seconds",
         {mainsOff,
          {"BAT0",
           {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "30"}, {"time_to_empty_now", "5400"}}}},
         30, false, false, 90},
        {"no mains entry: discharging means battery power",
         {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "20"}}}},
         20, false, false, std::nullopt},
        {"no mains entry: not discharging means external power",
         {{"BAT0", {{"type", "Battery"}, {"status", "Not charging"}, {"capacity", "80"}}}},
         80, false, true, std::nullopt},
        {"a USB-C charger counts as external power",
         {{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}}},
          {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "33"}}}},
         33, false, true, std::nullopt},
        {"a mouse battery is not the machine's",
         {mainsOn,
          {"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "70"}}},
          {"hid-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}}}},
         70, true, true, std::nullopt},
        // Malformed files: no percent, never a crash.
        {"empty capacity", {mainsOn, {"BAT0", {{"type", "Battery"}, {"capacity", ""}}}}, std::nullopt, false, true,
         std::nullopt},
        {"non-numeric capacity", {mainsOn, {"BAT0", {{"type", "Battery"}, {"capacity", "full\n"}}}}, std::nullopt,
         false, true, std::nullopt},
        {"capacity beyond 64 bits",
         {mainsOn, {"BAT0", {{"type", "Battery"}, {"capacity", "99999999999999999999999"}}}}, std::nullopt, false,
         true, std::nullopt},
        {"full charge 0", {mainsOn, {"BAT0", {{"type", "Battery"}, {"charge_now", "10"}, {"charge_full", "0"}}}},
         std::nullopt, false, true, std::nullopt},
        {"energy without full",
         {mainsOn, {"BAT0", {{"type", "Battery"}, {"energy_now", "10"}, {"energy_full", "x"}}}}, std::nullopt,
         false, true, std::nullopt},
        {"huge counters", {mainsOn, {"BAT0", {{"type", "Battery"}, {"energy_now", "9223372036854775807"},
                                                 {"energy_full", "1"}}}},
         std::nullopt, false, true, std::nullopt},
        {"power 0 gives no time",
         {mainsOff,
          {"BAT0",
           {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "100"}, {"energy_full", "200"},
            {"power_now", "0"}}}},
         50, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // The temporary directory is created inside the loop, so each case starts from an empty
        // tree.
        quorvel::test::TempDir dir("qvps");
        writeTree(dir.path(), c.supplies);
        auto d = platform::readSysfsPowerSupply(dir.path());
        ASSERT_TRUE(d.has_value()) << c.what;
        auto s = BatteryMonitor::snapshotFrom(*d, false);
        EXPECT_EQ(s.batteryPercent, c.percent) << c.what;
        EXPECT_EQ(s.isCharging, c.charging) << c.what;
        EXPECT_EQ(s.isOnAC, c.onAC) << c.what;
        EXPECT_EQ(s.timeRemainingMinutes, c.minutes) << c.what;
    }
}

// A tree whose only battery has scope Device, or a root that does not exist, yields no description
// at all, which is what sends the monitor to the desktop default.
TEST(SysfsPowerSupply, NoBatteryIsNoSource) {
    quorvel::test::TempDir dir("qvps");
    writeTree(dir.path(), {{"AC", {{"type", "Mains"}, {"online", "1"}}},
                           {"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "50"}}},
                           {"junk", {{"uevent", "x"}}}});
    EXPECT_FALSE(platform::readSysfsPowerSupply(dir.path()).has_value());
    EXPECT_FALSE(platform::readSysfsPowerSupply(dir.path() + "/missing").has_value());
}

// With a disconnected system bus the service reads the sysfs tree at powerSupplyRoot, and
// pollInterval is kept short so the change made below is seen quickly.
TEST(LinuxPowerSources, WithoutAnyBusReadSysfsAndPollForChanges) {
    quorvel::test::TempDir dir("qvps");
    writeTree(dir.path(), {{"AC", {{"type", "Mains"}, {"online", "0"}}},
                           {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "40"}}}});
    platform::LinuxPowerSourceService::Options options;
    options.systemBus = platform::disconnectedBus();
    options.powerSupplyRoot = dir.path();
    options.pollInterval = std::chrono::milliseconds(50);
    auto source = std::make_shared<platform::LinuxPowerSourceService>(options);
    BatteryMonitor monitor(source);
    EXPECT_EQ(monitor.currentSnapshot().batteryPercent, 40);
    EXPECT_FALSE(monitor.currentSnapshot().isOnAC);
    EXPECT_FALSE(monitor.currentSnapshot().isLowPowerMode);

    std::vector<PowerSourceSnapshot> seen;
    monitor.onPowerSourceChanged = [&](const PowerSourceSnapshot& s) { seen.push_back(s); };
    monitor.start();
    // Several polls of an unchanged tree: no callback.
    for (int i = 0; i < 3; ++i) source->poll();
    EXPECT_TRUE(seen.empty());

    // The mains entry going online is left for the service to notice by itself; ASSERT_TRUE stops
    // the test if waitFor reports that no callback came.
    quorvel::test::writeFile(dir.path() + "/AC/online", "1\n");
    ASSERT_TRUE(quorvel::test::PrivateBuses::waitFor([&] { return !seen.empty(); }));
    EXPECT_TRUE(seen.back().isOnAC);
    EXPECT_TRUE(monitor.currentSnapshot().isOnAC);
    monitor.stop();
}

// An empty tree and no bus give no battery, so the snapshot after start is the desktop default.
TEST(LinuxPowerSources, WithoutBusOrBatteryIsTheDesktopDefault) {
    quorvel::test::TempDir dir("qvps");
    platform::LinuxPowerSourceService::Options options;
    options.systemBus = platform::disconnectedBus();
    options.powerSupplyRoot = dir.path();
    BatteryMonitor monitor(std::make_shared<platform::LinuxPowerSourceService>(options));
    monitor.start();
    EXPECT_EQ(monitor.currentSnapshot(), PowerSourceSnapshot::desktopDefault());
}
