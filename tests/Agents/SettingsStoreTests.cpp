/*
 * Tests for SettingsStore over a JSON file backend and an in-memory backend. They cover the
 * defaults, how values of the wrong type or range are read, the file being read again at every
 * get, writes that keep keys the store does not know, setting aside a file that will not parse,
 * the changed signal, pause and resume, and reset. Each test builds a FileStore whose store reads
 * and writes the settings path, with a manual clock held at one fixed time. Text put in that file
 * with writeFile is exactly what the next getter sees.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cmath>
#include <filesystem>
#include <limits>

#include "Agents/SettingsStore.h"
#include "Foundation/Paths.h"
#include "support/TestSupport.h"

using namespace quorvel;
using quorvel::test::readFile;
using quorvel::test::writeFile;

namespace {

// Fields initialise in declaration order, so the clock and path exist before the store is built
// from them. The clock stays at 1'800'000'000 seconds unless a test advances it.
struct FileStore {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromSecondsSince1970(1'800'000'000.0));
    std::string path = paths::settingsFilePath();
    SettingsStore store{std::make_shared<JsonFileSettingsBackend>(path), clock};
};

} // namespace

// Nothing has been written yet, so every getter returns its built-in default, and pauseUntil is
// empty rather than a past date.
TEST(SettingsStore, FreshStoreReadsDefaults) {
    FileStore f;
    SettingsStore& s = f.store;
    EXPECT_TRUE(s.masterEnabled());
    EXPECT_FALSE(s.manualHoldEnabled());
    EXPECT_EQ(s.releaseDelaySeconds(), 30.0);
    EXPECT_EQ(s.batteryFloorPercent(), 15);
    EXPECT_FALSE(s.onlyOnAC());
    EXPECT_TRUE(s.deepLidProtectionEnabled());
    EXPECT_FALSE(s.preventDisplaySleep());
    EXPECT_FALSE(s.launchAtLogin());
    EXPECT_TRUE(s.notificationsEnabled());
    EXPECT_TRUE(s.soundEnabled());
    EXPECT_FALSE(s.hasCompletedOnboarding());
    EXPECT_FALSE(s.pauseUntil());
    // policyConfig is derived from the same defaults; the expected value carries the floor 15 and
    // the delay 30 among its arguments.
    EXPECT_EQ(s.policyConfig(), PolicyConfiguration::make(true, false, 15, 3, false, 30, 900, true));
}

// Values another program wrote into the file, and what the store reads from them.
TEST(SettingsStore, ReadRulesForValuesWrittenByOtherPrograms) {
    // Each case holds the file's text, what the plain getters return, and the floor and debounce
    // that policyConfig derives from them.
    struct Case { const char* file; bool master; double delay; int64_t floor; int64_t policyFloor; double policyDebounce; };
    // A string never counts as a boolean or a number ("false", "0" and "45" all read as defaults),
    // while the numbers 0, 1 and 2 count as booleans. A true where a number belongs, 15.5 or 1e300
    // as the floor, arrays and objects, text that is not JSON, a top-level array and an empty file
    // all fall back to defaults. 20.0 is accepted as the integer 20.
    const Case cases[] = {
        {R"({"masterEnabled": "false"})", true, 30, 15, 15, 30},
        {R"({"masterEnabled": "0", "releaseDelaySeconds": "45"})", true, 30, 15, 15, 30},
        {R"({"masterEnabled": 0})", false, 30, 15, 15, 30},
        {R"({"masterEnabled": 1})", true, 30, 15, 15, 30},
        {R"({"masterEnabled": 2})", true, 30, 15, 15, 30},
        {R"({"masterEnabled": false, "releaseDelaySeconds": 45})", false, 45, 15, 15, 45},
        {R"({"releaseDelaySeconds": -10})", true, -10, 15, 15, 0},
        {R"({"releaseDelaySeconds": 1e308})", true, 1e308, 15, 15, 1e308},
        {R"({"releaseDelaySeconds": true})", true, 30, 15, 15, 30},
        {R"({"batteryFloorPercent": 60})", true, 30, 60, 50, 30},
        {R"({"batteryFloorPercent": 2})", true, 30, 2, 5, 30},
        {R"({"batteryFloorPercent": 15.5})", true, 30, 15, 15, 30},
        {R"({"batteryFloorPercent": 20.0})", true, 30, 20, 20, 30},
        {R"({"batteryFloorPercent": 1e300})", true, 30, 15, 15, 30},
        {R"({"batteryFloorPercent": [1], "masterEnabled": {"a": 1}})", true, 30, 15, 15, 30},
        {R"(not json at all)", true, 30, 15, 15, 30},
        {R"([1, 2, 3])", true, 30, 15, 15, 30},
        {"", true, 30, 15, 15, 30},
    };
    for (const auto& c : cases) {
        FileStore f;
        // Each iteration gets a fresh fixture on the same path, so this text is what every getter
        // below reads.
        writeFile(f.path, c.file);
        EXPECT_EQ(f.store.masterEnabled(), c.master) << c.file;
        EXPECT_EQ(f.store.releaseDelaySeconds(), c.delay) << c.file;
        EXPECT_EQ(f.store.batteryFloorPercent(), c.floor) << c.file;
        // policyConfig clamps what the getters return unchanged: a floor of 60 reads as 60 but
        // becomes 50, a floor of 2 becomes 5, and a delay of -10 becomes a debounce of 0.
        auto config = f.store.policyConfig();
        EXPECT_EQ(config.batteryFloorPercent, c.policyFloor) << c.file;
        EXPECT_EQ(config.releaseDebounceSeconds, c.policyDebounce) << c.file;
        // Removing the file keeps one case's text out of the next case.
        std::remove(f.path.c_str());
    }
}

// The store keeps no copy of the file: each getter parses it again, so text replaced by another
// program shows at once, even after the store's own write.
TEST(SettingsStore, SeesEditsByAnotherProgramAtTheNextRead) {
    FileStore f;
    f.store.setSoundEnabled(true);
    EXPECT_TRUE(f.store.masterEnabled());
    writeFile(f.path, R"({"masterEnabled": false, "soundEnabled": true, "x": 1})");
    EXPECT_FALSE(f.store.masterEnabled());
    writeFile(f.path, R"({"masterEnabled": true})");
    EXPECT_TRUE(f.store.masterEnabled());
}

// A write updates only its own key. Every foreign key keeps its value and type, and the delay is
// stored as a floating-point number even when it is set from an integer.
TEST(SettingsStore, WritesKeepTypesAndForeignKeys) {
    FileStore f;
    writeFile(f.path, R"({"someOtherTool": [1, {"b": 2}], "note": "hi"})");
    f.store.setReleaseDelaySeconds(45);
    f.store.setBatteryFloorPercent(3);
    f.store.setMasterEnabled(false);
    auto json = parseJson(readFile(f.path));
    ASSERT_TRUE(json);
    EXPECT_TRUE((*json)["releaseDelaySeconds"].is_number_float());
    EXPECT_EQ((*json)["releaseDelaySeconds"], 45.0);
    // The setter clamps, so 3 is stored as 5, whereas a raw 2 written by another program is
    // returned unchanged by the getter.
    EXPECT_EQ((*json)["batteryFloorPercent"], 5);
    EXPECT_EQ((*json)["masterEnabled"], false);
    EXPECT_EQ((*json)["someOtherTool"], Json::parse(R"([1, {"b": 2}])"));
    EXPECT_EQ((*json)["note"], "hi");
    // The upper bound is kept on write too: 80 is stored and read back as 50.
    f.store.setBatteryFloorPercent(80);
    EXPECT_EQ(f.store.batteryFloorPercent(), 50);
}

// A file that does not parse reads as defaults. The first write moves it aside under a name with
// the unreadable prefix, keeping its text byte for byte, and then writes a fresh file.
TEST(SettingsStore, AnUnreadableFileIsSetAsideBeforeTheFirstWrite) {
    FileStore f;
    writeFile(f.path, "{\"masterEnabled\": fals");
    EXPECT_TRUE(f.store.masterEnabled());
    f.store.setSoundEnabled(false);
    EXPECT_FALSE(f.store.soundEnabled());
    int asides = 0;
    // Counts the copies set aside in the config directory; exactly one must exist.
    for (const auto& e : std::filesystem::directory_iterator(paths::configDirectory())) {
        if (e.path().filename().string().rfind("Quorvel.json.unreadable-", 0) == 0) {
            ++asides;
            EXPECT_EQ(readFile(e.path().string()), "{\"masterEnabled\": fals");
        }
    }
    EXPECT_EQ(asides, 1);
}

// changed fires once per setter call and only after the new value is stored, so a subscriber that
// reads the store sees the new value.
TEST(SettingsStore, EveryWriteAnnouncesOnceAfterStoring) {
    FileStore f;
    int calls = 0;
    bool sawValue = false;
    QObject::connect(&f.store, &SettingsStore::changed, [&] {
        ++calls;
        sawValue = !f.store.soundEnabled();
    });
    f.store.setSoundEnabled(false);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sawValue);  // the subscriber reads the value just stored
    f.store.setSoundEnabled(false);  // same value still announces
    EXPECT_EQ(calls, 2);
    f.store.setMasterEnabled(!f.store.masterEnabled());
    EXPECT_EQ(calls, 3);
}

// pause stores the clock's time plus the given seconds, as an object under the $date key; resume
// deletes the key. Each call emits changed once.
TEST(SettingsStore, PauseAndResume) {
    FileStore f;
    QSignalSpy spy(&f.store, &SettingsStore::changed);
    f.store.pause(1800);
    ASSERT_TRUE(f.store.pauseUntil());
    EXPECT_EQ(*f.store.pauseUntil(), f.clock->now() + 1800);
    // 1'800'000'000 plus 1800 seconds gives 1'800'001'800.
    EXPECT_EQ(parseJson(readFile(f.path)).value()["pauseUntil"]["$date"], 1'800'001'800.0);
    f.store.resume();
    EXPECT_FALSE(f.store.pauseUntil());
    EXPECT_FALSE(parseJson(readFile(f.path)).value().contains("pauseUntil"));
    EXPECT_EQ(spy.count(), 2);

    // An infinite pause becomes a finite date more than 1e12 seconds ahead, and a NaN pause
    // becomes the current time.
    f.store.pause(std::numeric_limits<double>::infinity());
    ASSERT_TRUE(f.store.pauseUntil());
    EXPECT_TRUE(std::isfinite(f.store.pauseUntil()->secondsSince1970()));
    EXPECT_GT(*f.store.pauseUntil(), f.clock->now() + 1e12);
    f.store.pause(std::nan(""));
    EXPECT_EQ(*f.store.pauseUntil(), f.clock->now());

    // A bare number under pauseUntil, even the clock's own time, is not read as a date.
    writeFile(f.path, R"({"pauseUntil": 1800000000})");
    EXPECT_FALSE(f.store.pauseUntil());  // only a stored date is a date
}

TEST(SettingsStore, ResetWritesElevenSettingsAndKeepsLaunchAtLogin) {
    FileStore f;
    f.store.setLaunchAtLogin(true);
    f.store.setMasterEnabled(false);
    f.store.pause(60);
    f.store.setHasCompletedOnboarding(true);
    // The spy is created after the setup writes, so only signals from the reset are counted: one
    // for each of the eleven settings it writes.
    QSignalSpy spy(&f.store, &SettingsStore::changed);
    f.store.resetToDefaults();
    EXPECT_EQ(spy.count(), 11);
    // launchAtLogin is not among the settings the reset writes, so it keeps true, while the pause
    // and onboarding flag go back to their defaults.
    EXPECT_TRUE(f.store.launchAtLogin());
    EXPECT_TRUE(f.store.masterEnabled());
    EXPECT_FALSE(f.store.pauseUntil());
    EXPECT_FALSE(f.store.hasCompletedOnboarding());
}

// The in-memory backend passes typed values to the store, which applies the same rules as for the
// file: a string is no boolean, integer 0 is false, and integer 45 reads as 45.0.
TEST(SettingsStore, InMemoryBackendFollowsTheSameRules) {
    auto backend = std::make_shared<InMemorySettingsBackend>();
    SettingsStore store(backend, std::make_shared<ManualClock>());
    backend->setValue("masterEnabled", std::string("false"));
    EXPECT_TRUE(store.masterEnabled());
    backend->setValue("masterEnabled", int64_t{0});
    EXPECT_FALSE(store.masterEnabled());
    backend->setValue("releaseDelaySeconds", int64_t{45});
    EXPECT_EQ(store.releaseDelaySeconds(), 45.0);
    // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold exactly, so the store
    // rejects it and reads the default of 30.
    backend->setValue("releaseDelaySeconds", int64_t{9007199254740993});  // not exact as a double
    EXPECT_EQ(store.releaseDelaySeconds(), 30.0);
}
