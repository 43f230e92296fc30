#include <gtest/gtest.h>

#include <cmath>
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

class LeaseStoreTest : public testing::Test {
protected:
    std::unique_ptr<DeepHoldLeaseStore> makeStore() {
        return std::make_unique<DeepHoldLeaseStore>(std::make_unique<FakeSystemPowerController>(power), statePath, clock);
    }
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
    ASSERT_TRUE(store->acquire("A", 3, 501));
    EXPECT_EQ(power->writesSoFar(), std::vector<bool>{true});

    DeepHoldStateRecord expected{true, "A", now + 10, false, 501u};
    EXPECT_EQ(store->state(), expected);
    EXPECT_EQ(savedRecord(), expected);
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
    ASSERT_TRUE(store->acquire("B", 30));
    EXPECT_EQ(power->writesSoFar(), std::vector<bool>{true});
    EXPECT_EQ(store->state().activeLeaseId, "B");
    EXPECT_EQ(store->state().expiresAt, clock->now() + 30);

    EXPECT_FALSE(store->release("A")) << "the old id no longer holds the lease";
    EXPECT_TRUE(store->state().isHolding);
    EXPECT_TRUE(store->release("B"));
    EXPECT_EQ(power->writesSoFar(), (std::vector<bool>{true, false}));
    EXPECT_EQ(savedRecord(), (DeepHoldStateRecord{false, std::nullopt, std::nullopt, false, std::nullopt}));
}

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

TEST_F(LeaseStoreTest, ReleaseWhenIdleAnswersTrueAndSavesNothing) {
    auto store = makeStore();
    EXPECT_TRUE(store->release("X"));
    EXPECT_TRUE(store->release(std::nullopt));
    EXPECT_FALSE(test::fileExists(statePath));
    EXPECT_TRUE(power->writesSoFar().empty());
}

TEST_F(LeaseStoreTest, SleepAlreadyDisabledBeforeTheLeaseIsLeftAlone) {
    power->sleepDisabled = true;
    auto store = makeStore();
    ASSERT_TRUE(store->acquire("A", 60));
    EXPECT_TRUE(store->release("A"));
    EXPECT_TRUE(power->writesSoFar().empty());
    EXPECT_TRUE(power->disabled());
    EXPECT_TRUE(store->state().originalSleepDisabled);
}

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

TEST_F(LeaseStoreTest, LoadedExpiredLeaseIsReleasedByTheFirstWatchdog) {
    const Date past = clock->now() - 1;
    test::writeFile(statePath, dumpJson(DeepHoldStateRecord{true, "OLD", past, false, 501u}.toJson()));
    power->sleepDisabled = true;  // what the earlier helper left behind
    auto store = makeStore();
    EXPECT_TRUE(power->writesSoFar().empty()) << "an expired lease is not taken again";
    EXPECT_EQ(store->state().activeLeaseId, "OLD");
    EXPECT_TRUE(store->checkWatchdog());
    EXPECT_EQ(power->writesSoFar(), std::vector<bool>{false});
    EXPECT_FALSE(savedRecord()->isHolding);
}

TEST_F(LeaseStoreTest, LoadedLeaseStillInForceDisablesSleepAgain) {
    test::writeFile(statePath, dumpJson(DeepHoldStateRecord{true, "LIVE", clock->now() + 30, false, 501u}.toJson()));
    auto store = makeStore();
    EXPECT_EQ(power->writesSoFar(), std::vector<bool>{true});
    EXPECT_TRUE(store->state().isHolding);
    EXPECT_EQ(store->state().ownerUid, 501u);
    EXPECT_TRUE(store->renew("LIVE", 60));
}

TEST_F(LeaseStoreTest, LoadedLeaseThatCannotBeTakenAgainIsDropped) {
    test::writeFile(statePath, dumpJson(DeepHoldStateRecord{true, "LIVE", clock->now() + 30, false, 501u}.toJson()));
    power->failWrites = true;
    auto store = makeStore();
    EXPECT_FALSE(store->state().isHolding);
    EXPECT_FALSE(savedRecord()->isHolding);
    EXPECT_FALSE(store->status().isDeepHoldActive);
}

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

TEST_F(LeaseStoreTest, AStoreWithoutAFileKeepsItsStateInMemory) {
    DeepHoldLeaseStore store(std::make_unique<FakeSystemPowerController>(power), std::nullopt, clock);
    EXPECT_TRUE(store.acquire("A", 60));
    EXPECT_TRUE(store.state().isHolding);
}

TEST(DefaultDateText, IsUtcWithWholeSeconds) {
    EXPECT_EQ(defaultDateText(Date::fromSecondsSince2001(0.75)), "2001-01-01 00:00:00 +0000");
}
