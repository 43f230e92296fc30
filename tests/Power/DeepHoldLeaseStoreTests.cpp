/*
 * Tests DeepHoldLeaseStore, which turns lease requests into writes of the system sleep setting
 * through a SystemPowerController and keeps the lease in a JSON state file. Each store is built
 * from a FakeSystemPowerController over a shared FakePowerState, a state path and a ManualClock. A
 * test can therefore move time by hand, record every write to the sleep setting, and build a
 * second store over the same file to see what it loads. The cases cover TTL clamping, acquire,
 * renew and release, watchdog expiry, loading a saved lease, throttled saving and logging, and how
 * save failures are reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>

#include "Foundation/Clock.h"
#include "Power/DeepHoldLeaseStore.h"
#include "Power/FakeSystemPowerController.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace quorvel;
using quorvel::test::FakePowerState;
using quorvel::test::FakeSystemPowerController;

namespace {

// dir is declared before statePath because statePath is built from dir, and members are
// initialized in declaration order.
class LeaseStoreTest : public testing::Test {
protected:
    // Every store made here shares the fixture's power state and clock, so a test that replaces
    // power before calling this gives the new store a fresh record of writes.
    std::unique_ptr<DeepHoldLeaseStore> makeStore() {
        return std::make_unique<DeepHoldLeaseStore>(std::make_unique<FakeSystemPowerController>(power), statePath, clock);
    }
    // Reads back what the store last wrote, or nullopt when the file is absent or not JSON, so
    // tests check the file itself and not only the in-memory state.
    std::optional<DeepHoldStateRecord> savedRecord() {
        if (!test::fileExists(statePath)) return std::nullopt;
        auto j = parseJson(test::readFile(statePath));
        if (!j) return std::nullopt;
        return DeepHoldStateRecord::fromJson(*j);
    }

    test::TempDir dir{"qvls"};
    std::string statePath = dir.file("quorvel-helper-state.json");
    std::shared_ptr<FakePowerState> power = std::make_shared<FakePowerState>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

} // namespace

// effectiveTtl clamps the requested seconds to the range 10 to 3600 and keeps fractions inside it;
// NaN and negative infinity map to the floor, positive infinity to the ceiling.
TEST(LeaseTtl, HasAFloorOfTenSecondsAndACeilingOfAnHour) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, double> cases[] = {
        {3, 10},      {0, 10},    {-5, 10},       {std::nan(""), 10}, {-inf, 10},
        {10, 10},     {60, 60},   {60.5, 60.5},   {3600, 3600},       {3600.5, 3600},
        {1e9, 3600},  {inf, 3600},
    };
    for (auto [ttl, expected] : cases) EXPECT_EQ(DeepHoldLeaseStore::effectiveTtl(ttl), expected) << ttl;
}

TEST_F(LeaseStoreTest, AcquireDisablesSleepRecordsTheLeaseAndSavesIt) {
    auto store = makeStore();
    EXPECT_FALSE(test::fileExists(statePath)) << "nothing is written at creation";
    const Date now = clock->now();
    // A TTL of 3 seconds is raised to the 10-second floor, so the lease expires at now + 10; the
    // third argument is the owner uid, kept in the record.
    ASSERT_TRUE(store->acquire("A", 3, 501));
    EXPECT_EQ(power->writesSoFar(), std::vector<bool>{true});

    DeepHoldStateRecord expected{true, "A", now + 10, false, 501u};
    EXPECT_EQ(store->state(), expected);
    EXPECT_EQ(savedRecord(), expected);
    // The saved JSON has exactly these keys in this order, with expiresAt stored as seconds since
    // 2001.
    EXPECT_EQ(parseJson(test::readFile(statePath))->dump(),
              R"({"isHolding":true,"activeLeaseId":"A","expiresAt":)" + Json(expected.expiresAt->secondsSince2001()).dump() +
                  R"(,"originalSleepDisabled":false,"ownerUid":501})");

    DeepSleepStatus st = store->status();
    EXPECT_EQ(st, (DeepSleepStatus{true, true, "A", now + 10, false, true}));
}

TEST_F(LeaseStoreTest, AcquireWhileHoldingHandsTheLeaseOverWithoutTouchingTheSetting) {
    auto store = makeStore();
    ASSERT_TRUE(store->acquire("A", 60));
    clock->advance(20);
    // Acquiring with another id while holding replaces the id and expiry (here now + 30, after 20
    // seconds have passed) without writing the sleep setting again.
    ASSERT_TRUE(store->acquire("B", 30));
    EXPECT_EQ(power->writesSoFar(), std::vector<bool>{true});
    EXPECT_EQ(store->state().activeLeaseId, "B");
    EXPECT_EQ(store->state().expiresAt, clock->now() + 30);

    // Release only matches the current id. The successful release gives sleep back and saves an
    // idle record with every lease field empty.
    EXPECT_FALSE(store->release("A")) << "the old id no longer holds the lease";
    EXPECT_TRUE(store->state().isHolding);
    EXPECT_TRUE(store->release("B"));
    EXPECT_EQ(power->writesSoFar(), (std::vector<bool>{true, false}));
    EXPECT_EQ(savedRecord(), (DeepHoldStateRecord{false, std::nullopt, std::nullopt, false, std::nullopt}));
}

// Acquiring again with the same id renews silently, so a caller asking every second adds no log
// lines; a change of id logs once and resets the expiry to now + 60.
TEST_F(LeaseStoreTest, AcquiresRepeatedEverySecondLogOnlyWhenTheLeaseChanges) {
    test::LogCapture logs;
    auto store = makeStore();
    ASSERT_TRUE(store->acquire("A", 60));
    for (int i = 0; i < 10; ++i) {
        clock->advance(1);
        ASSERT_TRUE(store->acquire("A", 60));  // the application asks at every evaluation
    }
    EXPECT_EQ(logs.count("Renewed existing deep hold"), 0u);
    ASSERT_TRUE(store->acquire("B", 60));
    EXPECT_EQ(logs.count("Renewed existing deep hold with lease B"), 1u);
    EXPECT_EQ(store->state().expiresAt, clock->now() + 60);
}

// Renew fails without a held lease and then saves nothing. With a lease it accepts any id, even an
// empty one, which becomes the active id, and the requested 5 seconds is raised to 10. After that,
// release("A") no longer matches, while a release with no id still does.
TEST_F(LeaseStoreTest, RenewNeedsAHeldLeaseAndTakesAnyId) {
    auto store = makeStore();
    EXPECT_FALSE(store->renew("A", 60));
    EXPECT_FALSE(test::fileExists(statePath)) << "a refused renew saves nothing";

    ASSERT_TRUE(store->acquire("A", 60));
    clock->advance(50);
    ASSERT_TRUE(store->renew("", 5));
    EXPECT_EQ(store->state().activeLeaseId, "");
    EXPECT_EQ(store->state().expiresAt, clock->now() + 10);
    EXPECT_EQ(savedRecord()->activeLeaseId, "");
    EXPECT_FALSE(store->release("A")) << "an empty active id is still an id";
    EXPECT_TRUE(store->release(std::nullopt)) << "a release without an id takes whatever holds";
    EXPECT_FALSE(store->state().isHolding);
}

// Releasing with nothing held reports success for any id and touches neither the file nor the
// sleep setting.
TEST_F(LeaseStoreTest, ReleaseWhenIdleAnswersTrueAndSavesNothing) {
    auto store = makeStore();
    EXPECT_TRUE(store->release("X"));
    EXPECT_TRUE(store->release(std::nullopt));
    EXPECT_FALSE(test::fileExists(statePath));
    EXPECT_TRUE(power->writesSoFar().empty());
}

// When sleep was already disabled before the lease, neither acquire nor release writes the
// setting; originalSleepDisabled records this, so release leaves sleep disabled.
TEST_F(LeaseStoreTest, SleepAlreadyDisabledBeforeTheLeaseIsLeftAlone) {
    power->sleepDisabled = true;
    auto store = makeStore();
    ASSERT_TRUE(store->acquire("A", 60));
    EXPECT_TRUE(store->release("A"));
    EXPECT_TRUE(power->writesSoFar().empty());
    EXPECT_TRUE(power->disabled());
    EXPECT_TRUE(store->state().originalSleepDisabled);
}

// If disabling sleep fails, acquire returns false and nothing is held or saved; the next acquire
// succeeds once writes work again.
TEST_F(LeaseStoreTest, AcquireThatCannotDisableSleepRecordsNothing) {
    power->failWrites = true;
    auto store = makeStore();
    EXPECT_FALSE(store->acquire("A", 60));
    EXPECT_FALSE(store->state().isHolding);
    EXPECT_FALSE(test::fileExists(statePath));
    EXPECT_FALSE(store->status().isDeepHoldActive);

    power->failWrites = false;
    EXPECT_TRUE(store->acquire("A", 60));
    EXPECT_TRUE(store->state().isHolding);
}

// The watchdog fires when the clock reaches the expiry exactly. At 59.999 seconds it keeps the
// lease; at 60 it gives sleep back, saves the idle state and returns true, and a further check
// returns false.
TEST_F(LeaseStoreTest, WatchdogReleasesAtOrAfterTheExpiry) {
    auto store = makeStore();
    ASSERT_TRUE(store->acquire("A", 60));
    clock->advance(59.999);
    EXPECT_FALSE(store->checkWatchdog());
    EXPECT_TRUE(power->disabled());
    clock->advance(0.001);
    EXPECT_TRUE(store->checkWatchdog());
    EXPECT_FALSE(power->disabled());
    EXPECT_FALSE(savedRecord()->isHolding);
    EXPECT_FALSE(store->checkWatchdog());
}

// A saved lease whose expiry is at or before the clock is released as soon as the store is built
// and logged as a watchdog release. Sleep is written back to enabled unless the record says it was
// already disabled before the lease, in which case nothing is written.
TEST_F(LeaseStoreTest, LoadedExpiredLeaseIsReleasedAtOnce) {
    struct Case {
        const char* what;
        Date expiresAt;
        bool originalSleepDisabled;
        std::vector<bool> writes;  // to the sleep setting
    };
    const Date now = clock->now();
    const Case cases[] = {
        {"expired a second ago", now - 1, false, {false}},
        {"expiring right now", now, false, {false}},
        {"sleep was disabled before the lease", now - 1, true, {}},
    };
    for (const auto& c : cases) {
        test::writeFile(statePath, dumpJson(DeepHoldStateRecord{true, "OLD", c.expiresAt, c.originalSleepDisabled, 501u}.toJson()));
        // Replacing power before makeStore gives each case its own fake, so writesSoFar holds only
        // that case's writes.
        power = std::make_shared<FakePowerState>();
        power->sleepDisabled = true;  // what the earlier helper left behind
        test::LogCapture logs;
        auto store = makeStore();
        EXPECT_EQ(power->writesSoFar(), c.writes) << c.what << ": not taken again, given back unless it was off before";
        EXPECT_FALSE(store->state().isHolding) << c.what;
        EXPECT_FALSE(store->status().isDeepHoldActive) << c.what;
        EXPECT_FALSE(savedRecord()->isHolding) << c.what;
        EXPECT_EQ(logs.count("Watchdog releasing deep hold!"), 1u) << c.what;
        EXPECT_FALSE(store->checkWatchdog()) << c.what;
        // After the release at load, the store is idle and a new lease can be taken.
        ASSERT_TRUE(store->acquire("NEW", 60)) << c.what;
        EXPECT_TRUE(power->disabled()) << c.what << ": a new lease holds";
    }
}

// A saved lease still in force is taken again at load with one write disabling sleep, and keeps
// its owner uid and its id for later renewals.
TEST_F(LeaseStoreTest, LoadedLeaseStillInForceDisablesSleepAgain) {
    test::writeFile(statePath, dumpJson(DeepHoldStateRecord{true, "LIVE", clock->now() + 30, false, 501u}.toJson()));
    auto store = makeStore();
    EXPECT_EQ(power->writesSoFar(), std::vector<bool>{true});
    EXPECT_TRUE(store->state().isHolding);
    EXPECT_EQ(store->state().ownerUid, 501u);
    EXPECT_TRUE(store->renew("LIVE", 60));
}

// If sleep cannot be disabled again at load, the lease is dropped and the idle state is saved, so
// the store does not report a hold that has no effect.
TEST_F(LeaseStoreTest, LoadedLeaseThatCannotBeTakenAgainIsDropped) {
    test::writeFile(statePath, dumpJson(DeepHoldStateRecord{true, "LIVE", clock->now() + 30, false, 501u}.toJson()));
    power->failWrites = true;
    auto store = makeStore();
    EXPECT_FALSE(store->state().isHolding);
    EXPECT_FALSE(savedRecord()->isHolding);
    EXPECT_FALSE(store->status().isDeepHoldActive);
}

// A record without isHolding, with a wrong type or a negative ownerUid, text that is not JSON, or
// an empty file is ignored. The store starts idle, takes originalSleepDisabled from the current
// setting, and writes nothing.
TEST_F(LeaseStoreTest, UnreadableStateFilesMeanAFreshStart) {
    for (const char* content : {R"({"originalSleepDisabled":false})", R"({"isHolding":"yes","originalSleepDisabled":false})",
                                "not json", R"({"isHolding":true,"originalSleepDisabled":false,"ownerUid":-1})", ""}) {
        test::writeFile(statePath, content);
        power->sleepDisabled = true;
        auto store = makeStore();
        EXPECT_EQ(store->state(), (DeepHoldStateRecord{false, std::nullopt, std::nullopt, true, std::nullopt})) << content;
        EXPECT_TRUE(power->writesSoFar().empty()) << content;
    }
}

// With no path the store still works and keeps its state only in memory.
TEST_F(LeaseStoreTest, AStoreWithoutAFileKeepsItsStateInMemory) {
    DeepHoldLeaseStore store(std::make_unique<FakeSystemPowerController>(power), std::nullopt, clock);
    EXPECT_TRUE(store.acquire("A", 60));
    EXPECT_TRUE(store.state().isHolding);
}

TEST(DefaultDateText, IsUtcWithWholeSeconds) {
    // defaultDateText prints UTC and drops fractions, so 0.75 seconds after the 2001 epoch prints
    // as midnight.
    EXPECT_EQ(defaultDateText(Date::fromSecondsSince2001(0.75)), "2001-01-01 00:00:00 +0000");
}

namespace {

// Marks the state file, so a test can tell whether the store wrote it since.
struct WriteWatch {
    std::string path;
    // mark appends a space. rewritten treats a non-empty file that no longer ends in that space as
    // written by the store since the last mark.
    void mark() { test::writeFile(path, test::readFile(path) + " "); }
    bool rewritten() const {
        const std::string text = test::readFile(path);
        return !text.empty() && text.back() != ' ';
    }
    // Whether it was rewritten; marks it again.
    bool take() {
        const bool r = rewritten();
        if (r) mark();
        return r;
    }
};

// Counts log entries whose category starts with com.quorvel.helper., using rfind at position 0 as
// a prefix test.
size_t helperLines(const test::LogCapture& logs) {
    size_t n = 0;
    for (const auto& e : logs.entries()) n += e.category.rfind("com.quorvel.helper.", 0) == 0;
    return n;
}

} // namespace

// A lease starting or ending is saved at once. A change to a held lease, like the handover to B a
// quarter second after the first write, waits until a second has passed since that write:
// secondsUntilPendingWork reports the 0.75 seconds left, and flushPending writes only once they
// are over.
TEST_F(LeaseStoreTest, TheStateFileIsWrittenWhenItChangesAtMostOnceASecondAndAtOnceWhenALeaseStartsOrEnds) {
    auto store = makeStore();
    WriteWatch file{statePath};
    ASSERT_TRUE(store->acquire("A", 60, 1000));
    ASSERT_TRUE(file.take()) << "the first change is written at once";

    clock->advance(0.25);
    ASSERT_TRUE(store->acquire("B", 60, 1000));
    EXPECT_FALSE(file.rewritten()) << "held back for the rest of the second";
    EXPECT_DOUBLE_EQ(store->secondsUntilPendingWork().value_or(-1), 0.75);
    store->flushPending();
    EXPECT_FALSE(file.rewritten());
    clock->advance(0.75);
    store->flushPending();
    ASSERT_TRUE(file.take());
    EXPECT_EQ(savedRecord()->activeLeaseId, "B");
    EXPECT_FALSE(store->secondsUntilPendingWork()) << "nothing waits";

    // Nothing changed: nothing written.
    clock->advance(5);
    store->status();
    EXPECT_FALSE(store->release("other"));
    EXPECT_FALSE(store->checkWatchdog());
    store->flushPending();
    EXPECT_FALSE(file.rewritten());

    // The end of a lease is written at once, even within the second.
    ASSERT_TRUE(store->acquire("C", 60, 1000));
    ASSERT_TRUE(file.take());
    clock->advance(0.1);
    ASSERT_TRUE(store->release("C"));
    ASSERT_TRUE(file.take());
    EXPECT_FALSE(savedRecord()->isHolding);

    // So is its start, and an end right after it.
    clock->advance(0.1);
    ASSERT_TRUE(store->acquire("D", 60, 1000));
    ASSERT_TRUE(file.take());
    EXPECT_EQ(savedRecord()->activeLeaseId, "D");
    ASSERT_TRUE(store->release("D"));
    ASSERT_TRUE(file.take());
    EXPECT_FALSE(savedRecord()->isHolding);
    // Even with true passed, flushPending writes nothing when no change is waiting.
    store->flushPending(true);
    EXPECT_FALSE(file.rewritten()) << "nothing left to write";
}

// The sleep setting a lease changes outlives the helper: a helper that ends
// right after a lease started must leave a file that says so, or the next one
// takes the changed setting for the original and never gives sleep back.
TEST_F(LeaseStoreTest, ALeaseStartedWithinASecondOfTheLastWriteSurvivesAHelperThatEndsAtOnce) {
    {
        auto store = makeStore();
        ASSERT_TRUE(store->acquire("A", 60, 1000));
        clock->advance(0.2);
        ASSERT_TRUE(store->release("A"));
        clock->advance(0.2);
        // B starts within a second of the save for A's release, yet it is saved at once because it
        // is a lease start. The store built below therefore loads B as held with sleep originally
        // enabled, and a later release gives sleep back.
        ASSERT_TRUE(store->acquire("B", 60, 1000));
        ASSERT_TRUE(power->disabled());
        // The helper ends here, without a flush.
    }
    auto store = makeStore();
    EXPECT_TRUE(store->state().isHolding);
    EXPECT_EQ(store->state().activeLeaseId, "B");
    EXPECT_FALSE(store->state().originalSleepDisabled);
    ASSERT_TRUE(store->acquire("C", 60, 1000));
    ASSERT_TRUE(store->release("C"));
    EXPECT_FALSE(power->disabled()) << "sleep is given back";
}

// All 20000 acquires change the id and are carried out. Saving stays near one write a second (19
// to 21 over 20 seconds), and helper log lines stay within RequestLogBudget::kRequestsPerSecond
// per second, plus one.
TEST_F(LeaseStoreTest, AFloodOfAcquiresIsAnsweredButLoggedAndSavedOnlyAFewTimesASecond) {
    test::LogCapture logs;
    auto store = makeStore();
    WriteWatch file{statePath};
    constexpr int kAcquires = 20000;  // 1 ms apart: 20 s
    int writes = 0;
    for (int i = 0; i < kAcquires; ++i) {
        ASSERT_TRUE(store->acquire("FLOOD-" + std::to_string(i), 60, 1000));
        store->flushPending();
        // take marks the file again, so each iteration counts at most one write.
        writes += file.take();
        clock->advance(0.001);
    }
    EXPECT_EQ(store->state().activeLeaseId, "FLOOD-19999") << "every acquire was carried out";
    EXPECT_LE(writes, 21);
    EXPECT_GE(writes, 19);
    const size_t floodLines = helperLines(logs);
    EXPECT_LE(floodLines, size_t(RequestLogBudget::kRequestsPerSecond) * 20 + 1);
    EXPECT_GE(floodLines, 20u);

    // Another user's requests are logged as usual meanwhile.
    ASSERT_TRUE(store->acquire("OTHER", 60, 1001));
    // The budget is kept per uid, so the handover to uid 1001 produces its usual line.
    EXPECT_EQ(logs.count("Renewed existing deep hold with lease OTHER"), 1u);

    // One summary line a minute after the first unlogged request.
    logs.clear();
    // The first unlogged request came near the start of the 20-second flood, so about 50 seconds
    // in no summary is due yet; about 81 seconds in it is.
    clock->advance(30);
    store->flushPending();
    EXPECT_EQ(helperLines(logs), 0u);
    clock->advance(31);
    store->flushPending();
    // Each logged request gave one helper line, so the rest of the 20000 are what the summary
    // counts.
    const size_t notLogged = kAcquires - floodLines;  // one line per logged request
    ASSERT_EQ(helperLines(logs), 1u);
    EXPECT_EQ(logs.count(std::to_string(notLogged) + " more lease requests of uid 1000 in the last minute"), 1u)
        << logs.entries().front().message;
    store->flushPending();
    EXPECT_EQ(helperLines(logs), 1u) << "the count starts again";
}

// Each distinct error text is logged once. A save that succeeds after a failure logs a recovery
// line, and a failure after that recovery counts as new. The lease is granted whatever the save
// does.
TEST(LeaseStoreSaveFailures, AreLoggedOncePerCauseAndTheNextChangeTriesAgain) {
    test::TempDir dir("qvls");
    const std::string sub = dir.file("run");
    const std::string statePath = sub + "/quorvel-helper-state.json";
    auto clock = std::make_shared<ManualClock>();
    auto power = std::make_shared<FakePowerState>();
    test::LogCapture logs;
    DeepHoldLeaseStore store(std::make_unique<FakeSystemPowerController>(power), statePath, clock);
    auto failures = [&](const std::string& cause) {
        return logs.count("com.quorvel.helper.lease", "Failed to save the helper state to " + statePath + ": " + cause);
    };

    struct Step {
        const char* what;
        std::function<void()> arrange;
        int noSuchDirectory, notADirectory, savedAgain;
    };
    // Each step moves the clock two seconds, past the one-second hold-back, so every acquire tries
    // to save; the expected numbers are running totals of log lines.
    const Step steps[] = {
        {"missing directory", [] {}, 1, 0, 0},
        {"the same cause again", [] {}, 1, 0, 0},
        {"a file in the directory's place", [&] { test::writeFile(sub, "x"); }, 1, 1, 0},
        {"the directory back", [&] { ::unlink(sub.c_str()); ::mkdir(sub.c_str(), 0755); }, 1, 1, 1},
        {"missing again: a new failure", [&] {
             ::unlink(statePath.c_str());
             ::rmdir(sub.c_str());
         }, 2, 1, 1},
    };
    int n = 0;
    for (const auto& s : steps) {
        s.arrange();
        clock->advance(2);
        ASSERT_TRUE(store.acquire("L" + std::to_string(n++), 60, 1000)) << s.what << ": the lease stands";
        EXPECT_EQ(failures("No such file or directory"), s.noSuchDirectory) << s.what;
        EXPECT_EQ(failures("Not a directory"), s.notADirectory) << s.what;
        EXPECT_EQ(logs.count("Saved the helper state to " + statePath + " again"), size_t(s.savedAgain)) << s.what;
    }
    ::mkdir(sub.c_str(), 0755);
    clock->advance(2);
    // Once the directory exists, the change that could not be saved is still pending, and this
    // flush writes it; L4 is the last id acquired.
    store.flushPending();
    auto saved = parseJson(test::readFile(statePath));
    ASSERT_TRUE(saved) << "a change that could not be saved is saved once it can";
    EXPECT_EQ((*saved)["activeLeaseId"], "L4");
}
