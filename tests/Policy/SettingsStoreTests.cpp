/*
 * Exercises the settings store against a JSON settings file on disk, and once against an in-memory
 * backend. The tests cover how values written by other programs are read, how writes keep foreign
 * keys and value types, and how unparsable, unreadable or symlinked files are handled. Most tests
 * build a FileStore, then act as another program by writing the file directly with writeFile. They
 * then observe the getters, the policy snapshot, the log, the changed signal and the config
 * directory. Several tests remove the config directory at their end, which also removes set-aside
 * copies and links made along the way.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <thread>

#include "Foundation/Paths.h"
#include "Policy/SettingsStore.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace quorvel;
using quorvel::test::readFile;
using quorvel::test::writeFile;

namespace {

// Fixture shared by most tests. In-class initializers run in declaration order, so the clock and
// the path exist before the store is built from them.
struct FileStore {
    // Manual clock fixed at 1,800,000,000 seconds since 1970, so pause deadlines derived from it
    // are exact, e.g. a 1800 s pause gives 1,800,001,800.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromSecondsSince1970(1'800'000'000.0));
    // The settings file the store reads and writes, which the tests also edit directly as another
    // program would.
    std::string path = paths::settingsFilePath();
    SettingsStore store{std::make_shared<JsonFileSettingsBackend>(path), clock};
};

} // namespace

// A fresh FileStore reads every getter's default. Its policy snapshot equals make with the same
// values, plus 3 as the hysteresis and 900 as the stale limit.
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
    EXPECT_EQ(s.policyConfig(), PolicyConfiguration::make(true, false, 15, 3, false, 30, 900, true));
}

// Values another program wrote into the file, and what the store reads from them.
TEST(SettingsStore, ReadRulesForValuesWrittenByOtherPrograms) {
    // The getter columns and the policy columns differ because the getters return the stored value
    // while the policy snapshot clamps it. A floor of 60 reads as 60 but the policy uses 50, a
    // floor of 2 becomes 5, and a delay of -10 becomes a debounce of 0.
    struct Case { const char* file; bool master; double delay; int64_t floor; int64_t policyFloor; double policyDebounce; };
    // Strings never count as booleans or numbers, not even "false" or "45". Integer 0 reads false,
    // while 1 and 2 read true. A float floor reads only when whole, so 20.0 passes and 15.5 falls
    // back, and 1e300 also falls back to 15. Arrays, objects, non-JSON text, a top-level array and
    // an empty file all give defaults.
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
    // Each case gets its own store and its own file, removed at the end so no contents carry into
    // the next case.
    for (const auto& c : cases) {
        FileStore f;
        writeFile(f.path, c.file);
        EXPECT_EQ(f.store.masterEnabled(), c.master) << c.file;
        EXPECT_EQ(f.store.releaseDelaySeconds(), c.delay) << c.file;
        EXPECT_EQ(f.store.batteryFloorPercent(), c.floor) << c.file;
        auto config = f.store.policyConfig();
        EXPECT_EQ(config.batteryFloorPercent, c.policyFloor) << c.file;
        EXPECT_EQ(config.releaseDebounceSeconds, c.policyDebounce) << c.file;
        std::remove(f.path.c_str());
    }
}

// A wrong-typed value is logged once for a given version of the file, not on each read: three
// rounds of reads still give one line per bad key. A bare number is rejected for pauseUntil,
// because only a {"$date": ...} object reads as a date.
TEST(SettingsStore, ValuesOfTheWrongTypeAreNamedOncePerVersionOfTheFile) {
    FileStore f;
    test::LogCapture logs;
    writeFile(f.path, R"({"masterEnabled": "false", "batteryFloorPercent": 15.5, "pauseUntil": 12, "soundEnabled": true, "note": [1]})");
    // Reading three times checks that repeated reads of unchanged contents add no log lines.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(f.store.masterEnabled());
        EXPECT_EQ(f.store.batteryFloorPercent(), 15);
        EXPECT_FALSE(f.store.pauseUntil());
    }
    const std::string prefix = "Settings file " + f.path + ": ignored the value of ";
    EXPECT_EQ(logs.count("com.quorvel.app.coordinator",
                         prefix + "\"masterEnabled\" (\"false\" is not true or false); it reads as its default"),
              1);
    EXPECT_EQ(logs.count("com.quorvel.app.coordinator",
                         prefix + "\"batteryFloorPercent\" (15.5 is not a whole number); it reads as its default"),
              1);
    // Only the start of this message is matched; the bare prefix below counting 3 shows that count
    // matches text contained in a line.
    EXPECT_EQ(logs.count("com.quorvel.app.coordinator", prefix + "\"pauseUntil\" (12 is not a date"), 1);
    // Three lines in total, one per bad key, so the unknown key "note" and the well-typed
    // soundEnabled are not logged.
    EXPECT_EQ(logs.count("com.quorvel.app.coordinator", prefix), 3) << "keys it does not know and good values pass";
}

// The settings path is a symlink into another directory. Reads follow the link, and a write
// updates the target in place, keeping the link and the target's foreign key "note".
TEST(SettingsStore, WritesGoThroughASymlinkedSettingsFileToItsTarget) {
    FileStore f;
    test::TempDir dotfiles("qvdot");
    const std::string target = dotfiles.path() + "/Quorvel.json";
    writeFile(target, R"({"masterEnabled": false, "note": 1})");
    // create_symlink needs the link's parent directory to exist.
    std::filesystem::create_directories(std::filesystem::path(f.path).parent_path());
    std::filesystem::create_symlink(target, f.path);
    EXPECT_FALSE(f.store.masterEnabled());
    f.store.setSoundEnabled(false);
    EXPECT_TRUE(std::filesystem::is_symlink(f.path)) << "the link stays a link";
    auto json = parseJson(readFile(target));
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["soundEnabled"], false) << "the target holds the change";
    EXPECT_EQ((*json)["masterEnabled"], false);
    EXPECT_EQ((*json)["note"], 1);
    EXPECT_FALSE(f.store.soundEnabled());
    // Removes the whole config directory, the link included.
    std::filesystem::remove_all(paths::configDirectory());
}

// An outside edit is seen at the next read, including a change back from false to true.
TEST(SettingsStore, SeesEditsByAnotherProgramAtTheNextRead) {
    FileStore f;
    f.store.setSoundEnabled(true);
    EXPECT_TRUE(f.store.masterEnabled());
    // The store's own write created the file. This overwrite drops nothing the store needs, adds
    // the foreign key x, and turns master off.
    writeFile(f.path, R"({"masterEnabled": false, "soundEnabled": true, "x": 1})");
    EXPECT_FALSE(f.store.masterEnabled());
    writeFile(f.path, R"({"masterEnabled": true})");
    EXPECT_TRUE(f.store.masterEnabled());
}

// Writes merge into the existing object, so foreign keys keep their values. The integer delay 45
// is stored as the float 45.0, and a floor is clamped before it is stored: 3 becomes 5, and 80
// reads back as 50.
TEST(SettingsStore, WritesKeepTypesAndForeignKeys) {
    FileStore f;
    writeFile(f.path, R"({"someOtherTool": [1, {"b": 2}], "note": "hi"})");
    f.store.setReleaseDelaySeconds(45);
    f.store.setBatteryFloorPercent(3);
    f.store.setMasterEnabled(false);
    auto json = parseJson(readFile(f.path));
    ASSERT_TRUE(json);
    // releaseDelaySeconds must be written as a JSON float, not as the integer 45.
    EXPECT_TRUE((*json)["releaseDelaySeconds"].is_number_float());
    EXPECT_EQ((*json)["releaseDelaySeconds"], 45.0);
    // The setter clamps to the same 5..50 range the policy uses, so the file holds 5 rather than
    // 3.
    EXPECT_EQ((*json)["batteryFloorPercent"], 5);
    EXPECT_EQ((*json)["masterEnabled"], false);
    EXPECT_EQ((*json)["someOtherTool"], Json::parse(R"([1, {"b": 2}])"));
    EXPECT_EQ((*json)["note"], "hi");
    f.store.setBatteryFloorPercent(80);
    EXPECT_EQ(f.store.batteryFloorPercent(), 50);
}

// The file fails to parse and no good contents were read before it, so reads give defaults. The
// first write copies the bad bytes aside, under a name starting Quorvel.json.unreadable-, before
// replacing the file.
TEST(SettingsStore, AnUnreadableFileIsSetAsideBeforeTheFirstWrite) {
    FileStore f;
    writeFile(f.path, "{\"masterEnabled\": fals");
    EXPECT_TRUE(f.store.masterEnabled());
    f.store.setSoundEnabled(false);
    EXPECT_FALSE(f.store.soundEnabled());
    int asides = 0;
    for (const auto& e : std::filesystem::directory_iterator(paths::configDirectory())) {
        // rfind(prefix, 0) == 0 is a starts-with test, since the part after the dash is not fixed
        // here.
        if (e.path().filename().string().rfind("Quorvel.json.unreadable-", 0) == 0) {
            ++asides;
            EXPECT_EQ(readFile(e.path().string()), "{\"masterEnabled\": fals");
        }
    }
    // Exactly one copy is made, at the first write.
    EXPECT_EQ(asides, 1);
}

namespace {

// Counts set-aside copies in the config directory and checks that each holds exactly the given
// bytes. It is used where the expected count may be zero.
int setAsideCount(const std::string& contents) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(paths::configDirectory()))
        if (e.path().filename().string().rfind("Quorvel.json.unreadable-", 0) == 0) {
            ++n;
            EXPECT_EQ(readFile(e.path().string()), contents);
        }
    return n;
}

// An object whose "x" nests depth empty arrays, e.g. depth 2 gives {"masterEnabled": true, "x":
// [[]]}.
std::string deeplyNested(int depth) {
    return "{\"masterEnabled\": true, \"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

} // namespace

// Contents that do not parse, read after good ones, leave the good ones in force:
// a stored "masterEnabled": false and an active pause must not turn into defaults.
TEST(SettingsStore, UnparsableContentsKeepTheSettingsLastRead) {
    // setAside says whether the next write should copy the bad contents aside. logged is the text
    // after the file path in the single log line.
    struct Case { const char* name; std::string contents; bool setAside; const char* logged; };
    const char* notAnObject = "does not hold a JSON object; keeping the settings last read";
    // An empty file is not set aside and has its own log wording. The size-cap case pads a valid
    // object with 4 << 20 = 4194304 x characters, and the JSON around them puts it over the stated
    // 4194304-byte limit.
    const Case cases[] = {
        {"number out of range", R"({"masterEnabled": true, "releaseDelaySeconds": 1e400})", true, notAnObject},
        {"trailing comma", R"({"masterEnabled": true,})", true, notAnObject},
        {"caught mid-rewrite", R"({"masterEnabled": tr)", true, notAnObject},
        {"emptied mid-rewrite", "", false, "is empty; keeping the settings last read"},
        {"not an object", "[true]", true, notAnObject},
        {"70,000 levels deep", deeplyNested(70'000), true, notAnObject},
        {"an object over the size cap", R"({"masterEnabled": true, "pad": ")" + std::string(4u << 20, 'x') + "\"}", true,
         "is too large (over 4194304 bytes); keeping the settings last read"},
    };
    // Good contents with master off, a pause deadline 600 s after the fixture clock's now, and a
    // foreign key. All three must survive the bad rewrite that follows.
    const std::string good = R"({"masterEnabled": false, "pauseUntil": {"$date": 1800000600}, "note": 1})";
    for (const auto& c : cases) {
        FileStore f;
        test::LogCapture logs;
        writeFile(f.path, good);
        // Reading once first makes these contents the settings last read.
        ASSERT_FALSE(f.store.masterEnabled()) << c.name;
        writeFile(f.path, c.contents);
        // Repeated reads keep the last good settings in force, in the getters and the policy
        // snapshot alike.
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(f.store.masterEnabled()) << c.name;
            EXPECT_FALSE(f.store.policyConfig().masterEnabled) << c.name;
            EXPECT_EQ(f.store.pauseUntil(), Date::fromSecondsSince1970(1'800'000'600.0)) << c.name;
        }
        EXPECT_EQ(logs.count("com.quorvel.app.coordinator", "Settings file " + f.path + " " + c.logged), 1) << c.name;
        // Any line naming the file counts here, so each bad version produces exactly one log line
        // in all three rounds.
        EXPECT_EQ(logs.count("com.quorvel.app.coordinator", "Settings file " + f.path), 1) << "said once: " << c.name;

        // The next write keeps those settings and sets the bad contents aside.
        f.store.setSoundEnabled(false);
        // The write stored the last good settings plus the change, so master off, the pause and
        // "note" are back in the file.
        auto json = parseJson(readFile(f.path));
        ASSERT_TRUE(json) << c.name;
        EXPECT_EQ((*json)["masterEnabled"], false) << c.name;
        EXPECT_EQ((*json)["soundEnabled"], false) << c.name;
        EXPECT_EQ((*json)["note"], 1) << c.name;
        EXPECT_TRUE(json->contains("pauseUntil")) << c.name;
        EXPECT_EQ(setAsideCount(c.contents), c.setAside ? 1 : 0) << c.name;
        // Clears set-aside copies so the next case's count starts from zero.
        std::filesystem::remove_all(paths::configDirectory());
    }
}

// A FIFO, a directory or a file without read permission at the settings path:
// reads never block, the settings last read stay in force, and the file is never
// replaced (a change is kept in memory only).
TEST(SettingsStore, AFileThatCannotBeReadIsNeverReplaced) {
    // Three paths that exist but cannot be read as a settings file. A FIFO, where opening it to
    // read can wait for a writer, a directory, and a regular file with mode 0200, writable but not
    // readable by its owner.
    enum class Kind { fifo, directory, writeOnly };
    for (Kind kind : {Kind::fifo, Kind::directory, Kind::writeOnly}) {
        if (kind == Kind::writeOnly && ::geteuid() == 0) continue;  // root reads any file
        FileStore f;
        test::LogCapture logs;
        writeFile(f.path, R"({"masterEnabled": false})");
        ASSERT_FALSE(f.store.masterEnabled());
        // The store has already read master off; now the path is swapped for the unreadable kind.
        std::filesystem::remove(f.path);
        switch (kind) {
        case Kind::fifo: ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0); break;
        case Kind::directory: ASSERT_TRUE(std::filesystem::create_directory(f.path)); break;
        case Kind::writeOnly:
            writeFile(f.path, R"({"masterEnabled": true})");
            ASSERT_EQ(::chmod(f.path.c_str(), 0200), 0);
            break;
        }
        // The last good settings stay in force after the path becomes unreadable.
        EXPECT_FALSE(f.store.masterEnabled());
        // The setter and resume still succeed in memory: the new sound value reads back although
        // nothing reaches disk.
        f.store.setSoundEnabled(false);
        f.store.resume();
        EXPECT_FALSE(f.store.soundEnabled());
        EXPECT_FALSE(f.store.masterEnabled());
        EXPECT_FALSE(f.store.policyConfig().masterEnabled);

        struct stat st {};
        // lstat inspects the path itself, so the checks below see its own type and mode unchanged.
        ASSERT_EQ(::lstat(f.path.c_str(), &st), 0);
        if (kind == Kind::fifo) {
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        } else if (kind == Kind::directory) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // Mode is still 0200, so the store neither changed permissions nor recreated the file.
            EXPECT_EQ(st.st_mode & 0777, 0200u);
        }
        // The directory holds only the settings path itself, with no temporary file and no
        // set-aside copy.
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(paths::configDirectory()))
            names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"Quorvel.json"});
        // One log line, although both the setter and resume tried to write.
        EXPECT_EQ(logs.count("com.quorvel.app.coordinator", "leaving the file untouched"), 1);
        std::filesystem::remove_all(paths::configDirectory());
    }
}

// At rest the file is not opened again; an edit is seen at the next read, even
// one of the same size made right after the previous read.
TEST(SettingsStore, ReadsTheFileOnlyWhenItChanged) {
    const std::string path = paths::settingsFilePath();
    // The wall clock, moved on when the test says so.
    struct LaterClock final : Clock {
        // Seconds added to the system time; raising it makes the last file edit look older to the
        // backend.
        std::atomic<double> offset{0};
        Date now() const override { return Clock::system()->now() + offset.load(); }
    };
    auto clock = std::make_shared<LaterClock>();
    // The backend gets LaterClock and the store a separate ManualClock, so moving offset changes
    // only the backend's view of time.
    auto backend = std::make_shared<JsonFileSettingsBackend>(path, clock);
    SettingsStore store(backend, std::make_shared<ManualClock>());
    // Forty quick alternating edits of equal length: "true " is padded to the length of "false",
    // so size alone cannot reveal a change, yet each read must see it.
    for (int i = 0; i < 40; ++i) {
        const bool on = i % 2 == 0;
        writeFile(path, on ? R"({"masterEnabled": true })" : R"({"masterEnabled": false})");
        EXPECT_EQ(store.masterEnabled(), on) << i;
        EXPECT_EQ(store.policyConfig().masterEnabled, on) << i;
    }
    // Once the last edit is older than a clock tick, reads are served from memory.
    clock->offset = 1.0;
    // Taken after the clock jump, this read settles the state before the read counter is sampled.
    EXPECT_TRUE(store.masterEnabled() == false);
    const uint64_t before = backend->fileReads();
    for (int i = 0; i < 1000; ++i) {
        store.policyConfig();
        store.soundEnabled();
    }
    // Two thousand getter calls add no file reads.
    EXPECT_EQ(backend->fileReads(), before);
    // An edit is seen at the next read.
    writeFile(path, R"({"masterEnabled": true})");
    EXPECT_TRUE(store.masterEnabled());
    // The edit costs exactly one more read.
    EXPECT_EQ(backend->fileReads(), before + 1);
    // Our own writes are seen, and so is a replaced file.
    store.setMasterEnabled(false);
    EXPECT_FALSE(store.masterEnabled());
    // Replacing by rename puts a new file at the same path, and the next read must see it.
    writeFile(path + ".new", R"({"masterEnabled": true})");
    std::filesystem::rename(path + ".new", path);
    EXPECT_TRUE(store.masterEnabled());
    // Once the file is deleted, master stays on as last read and onlyOnAC reads false.
    std::filesystem::remove(path);
    EXPECT_TRUE(store.masterEnabled());
    EXPECT_FALSE(store.onlyOnAC());
}

// A batch of reads looks at the file once, at its first read: an edit made
// meanwhile is seen by the first read after the batch, by a write within it
// (nothing of the edit is lost), and at once by another thread's reads.
TEST(SettingsStore, AReadBatchLooksAtTheFileOnce) {
    FileStore f;
    // FileStore builds the store on a JsonFileSettingsBackend, so this downcast matches the
    // backend's real type and exposes fileLooks.
    auto& backend = static_cast<JsonFileSettingsBackend&>(f.store.backend());
    writeFile(f.path, R"({"masterEnabled": true, "onlyOnAC": true})");
    EXPECT_TRUE(f.store.masterEnabled());
    // current() is 0 outside any batch and nonzero inside one.
    EXPECT_EQ(SettingsReadBatch::current(), 0u);
    {
        const SettingsReadBatch outer;
        EXPECT_NE(SettingsReadBatch::current(), 0u);
        // How many times the backend has looked at the file, sampled before the batch's first
        // read.
        const uint64_t looks = backend.fileLooks();
        EXPECT_TRUE(f.store.masterEnabled());
        // The edit lands after the batch's first read. Same-thread reads in the batch, nested ones
        // too, keep seeing master on and the default floor.
        writeFile(f.path, R"({"masterEnabled": false, "onlyOnAC": true, "batteryFloorPercent": 30})");
        {
            const SettingsReadBatch inner;
            EXPECT_TRUE(f.store.masterEnabled());
        }
        EXPECT_TRUE(f.store.masterEnabled());
        EXPECT_EQ(f.store.policyConfig().batteryFloorPercent, settings_defaults::batteryFloorPercent);
        // All reads in the batch so far cost a single look.
        EXPECT_EQ(backend.fileLooks(), looks + 1);
        bool seenElsewhere = true;
        // Another thread is outside this batch, so its read sees the edit at once.
        std::thread([&] { seenElsewhere = f.store.masterEnabled(); }).join();
        EXPECT_FALSE(seenElsewhere);
        // A write looks at the file first and keeps the other program's edit.
        f.store.setSoundEnabled(false);
        EXPECT_FALSE(f.store.soundEnabled());
        // After the write, reads in the batch see the merged file: master off and floor 30 from
        // the edit, sound off from the write.
        EXPECT_FALSE(f.store.masterEnabled());
        EXPECT_EQ(f.store.batteryFloorPercent(), 30);
        writeFile(f.path, R"({"masterEnabled": true})");
        // A later edit in the same batch is again not seen.
        EXPECT_FALSE(f.store.masterEnabled());
    }
    EXPECT_EQ(SettingsReadBatch::current(), 0u);
    // Leaving the outer batch resets current() to 0, and the next read sees the last edit.
    EXPECT_TRUE(f.store.masterEnabled());
    // Every batch looks again.
    for (const bool on : {false, true}) {
        writeFile(f.path, on ? R"({"onlyOnAC": true })" : R"({"onlyOnAC": false})");
        // Each iteration opens a new batch, which looks at the file at its first read.
        const SettingsReadBatch batch;
        EXPECT_EQ(f.store.onlyOnAC(), on);
    }
}

// changed fires once per setter call, after the value is stored, and even when the value did not
// change.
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

// pause(seconds) stores now + seconds as a {"$date": ...} object, so the fixture clock gives
// 1,800,000,000 + 1800 = 1,800,001,800. resume removes the key from the file, and each call emits
// changed once.
TEST(SettingsStore, PauseAndResume) {
    FileStore f;
    QSignalSpy spy(&f.store, &SettingsStore::changed);
    f.store.pause(1800);
    ASSERT_TRUE(f.store.pauseUntil());
    EXPECT_EQ(*f.store.pauseUntil(), f.clock->now() + 1800);
    EXPECT_EQ(parseJson(readFile(f.path)).value()["pauseUntil"]["$date"], 1'800'001'800.0);
    f.store.resume();
    EXPECT_FALSE(f.store.pauseUntil());
    EXPECT_FALSE(parseJson(readFile(f.path)).value().contains("pauseUntil"));
    EXPECT_EQ(spy.count(), 2);

    // An infinite duration is stored as a finite deadline more than 1e12 seconds past now.
    f.store.pause(std::numeric_limits<double>::infinity());
    ASSERT_TRUE(f.store.pauseUntil());
    EXPECT_TRUE(std::isfinite(f.store.pauseUntil()->secondsSince1970()));
    EXPECT_GT(*f.store.pauseUntil(), f.clock->now() + 1e12);
    // A NaN duration gives a deadline equal to now.
    f.store.pause(std::nan(""));
    EXPECT_EQ(*f.store.pauseUntil(), f.clock->now());

    // Overwriting the file drops the stored deadline and leaves a bare number in its place.
    writeFile(f.path, R"({"pauseUntil": 1800000000})");
    EXPECT_FALSE(f.store.pauseUntil());  // only a stored date is a date
}

// Eleven settings are written, each emitting changed, while launchAtLogin keeps the value set
// before the reset.
TEST(SettingsStore, ResetWritesElevenSettingsAndKeepsLaunchAtLogin) {
    FileStore f;
    f.store.setLaunchAtLogin(true);
    f.store.setMasterEnabled(false);
    f.store.pause(60);
    f.store.setHasCompletedOnboarding(true);
    QSignalSpy spy(&f.store, &SettingsStore::changed);
    f.store.resetToDefaults();
    EXPECT_EQ(spy.count(), 11);
    EXPECT_TRUE(f.store.launchAtLogin());
    EXPECT_TRUE(f.store.masterEnabled());
    EXPECT_FALSE(f.store.pauseUntil());
    EXPECT_FALSE(f.store.hasCompletedOnboarding());
}

// The getters, the policy snapshot and the reset share one set of defaults:
// every setting away from its default, then reset, reads as a fresh store.
TEST(SettingsStore, ResetReadsAsAFreshStore) {
    FileStore f;
    SettingsStore& s = f.store;
    // A store over a new, empty in-memory backend serves as the reference for every default.
    const SettingsStore d(std::make_shared<InMemorySettingsBackend>(), f.clock);
    s.setMasterEnabled(false);
    s.setManualHoldEnabled(true);
    s.setReleaseDelaySeconds(90);
    s.setBatteryFloorPercent(40);
    s.setOnlyOnAC(true);
    s.setDeepLidProtectionEnabled(false);
    s.setPreventDisplaySleep(true);
    s.setNotificationsEnabled(false);
    s.setSoundEnabled(false);
    s.setHasCompletedOnboarding(true);
    s.pause(60);
    // Makes sure the changes above moved the policy snapshot, so the equality after the reset is
    // meaningful.
    ASSERT_NE(s.policyConfig(), d.policyConfig());
    s.resetToDefaults();
    EXPECT_EQ(s.masterEnabled(), d.masterEnabled());
    EXPECT_EQ(s.manualHoldEnabled(), d.manualHoldEnabled());
    EXPECT_EQ(s.releaseDelaySeconds(), d.releaseDelaySeconds());
    EXPECT_EQ(s.batteryFloorPercent(), d.batteryFloorPercent());
    EXPECT_EQ(s.onlyOnAC(), d.onlyOnAC());
    EXPECT_EQ(s.deepLidProtectionEnabled(), d.deepLidProtectionEnabled());
    EXPECT_EQ(s.preventDisplaySleep(), d.preventDisplaySleep());
    EXPECT_EQ(s.notificationsEnabled(), d.notificationsEnabled());
    EXPECT_EQ(s.soundEnabled(), d.soundEnabled());
    EXPECT_EQ(s.hasCompletedOnboarding(), d.hasCompletedOnboarding());
    EXPECT_EQ(s.pauseUntil(), d.pauseUntil());
    EXPECT_EQ(s.policyConfig(), d.policyConfig());
}

// The in-memory backend applies the file's type rules. A string is not a boolean, integer 0 reads
// false, and an integer delay reads as a double only when the double holds it exactly.
TEST(SettingsStore, InMemoryBackendFollowsTheSameRules) {
    auto backend = std::make_shared<InMemorySettingsBackend>();
    SettingsStore store(backend, std::make_shared<ManualClock>());
    backend->setValue("masterEnabled", std::string("false"));
    EXPECT_TRUE(store.masterEnabled());
    backend->setValue("masterEnabled", int64_t{0});
    EXPECT_FALSE(store.masterEnabled());
    backend->setValue("releaseDelaySeconds", int64_t{45});
    EXPECT_EQ(store.releaseDelaySeconds(), 45.0);
    backend->setValue("releaseDelaySeconds", int64_t{9007199254740993});  // not exact as a double
    // 2^53 + 1 has no exact double, so the delay falls back to its default of 30.
    EXPECT_EQ(store.releaseDelaySeconds(), 30.0);
}
