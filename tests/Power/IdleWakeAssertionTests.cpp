#include <gtest/gtest.h>

#include "Platform/DBusSupport.h"
#include "Platform/LinuxPowerAssertionService.h"
#include "Power/IdleWakeAssertionController.h"
#include "Power/PowerFakes.h"
#include "support/LogCapture.h"

using namespace quorvel;
using platform::AssertionType;
using quorvel::test::FakePowerAssertionService;

namespace {
constexpr AssertionType kSystem = AssertionType::preventUserIdleSystemSleep;
constexpr AssertionType kDisplay = AssertionType::preventUserIdleDisplaySleep;
} // namespace

TEST(IdleWakeAssertionController, KeepRule) {
    struct Step {
        const char* reason;
        bool display;
        std::vector<std::string> calls; // what the step does to the platform
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const std::string sys = "create PreventUserIdleSystemSleep Quorvel: ";
    const std::string disp = "create PreventUserIdleDisplaySleep Quorvel: ";
    const std::vector<Case> cases = {
        {"same choice keeps the first assertion and its name",
         {{"Claude Code working", false, {sys + "Claude Code working"}}, {"Codex CLI working", false, {}}}},
        {"same choice with display keeps both",
         {{"A", true, {sys + "A", disp + "A"}}, {"B", true, {}}}},
        // A changed display choice keeps the system assertion (no gap on a desktop that applies late).
        {"display added: the display alone, under the held name",
         {{"A", false, {sys + "A"}}, {"B", true, {disp + "A"}}}},
        {"display dropped: the display alone is released",
         {{"A", true, {sys + "A", disp + "A"}}, {"B", false, {"release 101"}}}},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakePowerAssertionService>();
        IdleWakeAssertionController controller(fake);
        for (const auto& step : c.steps) {
            fake->calls.clear();
            EXPECT_TRUE(controller.acquire(step.reason, step.display)) << c.what;
            EXPECT_EQ(fake->calls, step.calls) << c.what << " / " << step.reason;
            EXPECT_TRUE(controller.isActive());
        }
        EXPECT_EQ(fake->liveOf(kSystem), 1u) << c.what;
        EXPECT_EQ(fake->liveOf(kDisplay), c.steps.back().display ? 1u : 0u) << c.what;
        controller.release();
        EXPECT_TRUE(fake->live.empty()) << c.what;
        EXPECT_FALSE(controller.isActive());
    }
}

TEST(IdleWakeAssertionController, DisplayFailureKeepsSystemAndRetriesTheDisplayAloneNowAndThen) {
    auto fake = std::make_shared<FakePowerAssertionService>();
    auto clock = std::make_shared<ManualClock>();
    fake->displayResult = platform::kAssertionRefused;
    IdleWakeAssertionController controller(fake, clock);
    EXPECT_TRUE(controller.acquire("A", true));
    EXPECT_TRUE(controller.isActive());
    EXPECT_EQ(fake->liveOf(kSystem), 1u);
    EXPECT_EQ(fake->liveOf(kDisplay), 0u);
    // The evaluation loop asks every second: nothing is torn down or asked for in between.
    for (int i = 0; i < 4; ++i) {
        fake->calls.clear();
        clock->advance(1.0);
        EXPECT_TRUE(controller.acquire("B", true));
        EXPECT_TRUE(fake->calls.empty()) << i;
    }
    fake->calls.clear();
    clock->advance(1.0);
    fake->displayResult = platform::kAssertionSuccess;
    EXPECT_TRUE(controller.acquire("B", true)); // due: the display alone, under the held name
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"create PreventUserIdleDisplaySleep Quorvel: A"}));
    EXPECT_EQ(fake->liveOf(kDisplay), 1u);
    fake->calls.clear();
    EXPECT_TRUE(controller.acquire("C", true));
    EXPECT_TRUE(fake->calls.empty());
    // Dropping the display still follows the keep rule.
    EXPECT_TRUE(controller.acquire("D", false));
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"release 101"}));
}

TEST(IdleWakeAssertionController, ASystemAssertionInForceOnlyWhileTheServiceSaysSo) {
    auto fake = std::make_shared<FakePowerAssertionService>();
    IdleWakeAssertionController controller(fake);
    ASSERT_TRUE(controller.acquire("A", false));
    EXPECT_TRUE(controller.isActive());
    fake->lost.insert(100); // the service that granted it went away
    EXPECT_FALSE(controller.isActive());
    fake->lost.clear();     // and took it again on its return
    EXPECT_TRUE(controller.isActive());
}

TEST(IdleWakeAssertionController, SystemFailureHoldsNothingAndIsRetriedNowAndThen) {
    auto fake = std::make_shared<FakePowerAssertionService>();
    auto clock = std::make_shared<ManualClock>();
    IdleWakeAssertionController controller(fake, clock);
    ASSERT_TRUE(controller.acquire("A", true));
    controller.release();
    fake->systemResult = platform::kAssertionRefused;
    fake->calls.clear();
    EXPECT_FALSE(controller.acquire("B", false));
    EXPECT_FALSE(controller.isActive());
    EXPECT_TRUE(fake->live.empty());
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"create PreventUserIdleSystemSleep Quorvel: B"}));
    fake->calls.clear();
    clock->advance(IdleWakeAssertionController::kRetryIntervalSeconds - 1);
    EXPECT_FALSE(controller.acquire("C", true)); // not asked again so soon
    EXPECT_TRUE(fake->calls.empty());
    clock->advance(1);
    EXPECT_FALSE(controller.acquire("C", true)); // no display attempt without the system assertion
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"create PreventUserIdleSystemSleep Quorvel: C"}));
}

TEST(IdleWakeAssertionController, LogsAsThePartSaysAndRepeatsFailuresRarely) {
    auto fake = std::make_shared<FakePowerAssertionService>();
    auto clock = std::make_shared<ManualClock>();
    quorvel::test::LogCapture logs;
    {
        IdleWakeAssertionController controller(fake, clock);
        controller.release(); // nothing held: nothing logged
        EXPECT_TRUE(logs.entries().empty());
        controller.acquire("Claude Code working", true);
        EXPECT_EQ(logs.count("Acquired PreventUserIdleSystemSleep assertion ID: 100 reason: Claude Code working"), 1u);
        EXPECT_EQ(logs.count("Acquired PreventUserIdleDisplaySleep assertion ID: 101"), 1u);
        controller.release();
        EXPECT_EQ(logs.count("Released PreventUserIdleSystemSleep assertion ID: 100"), 1u);
        EXPECT_EQ(logs.count("Released PreventUserIdleDisplaySleep assertion ID: 101"), 1u);

        fake->systemResult = platform::kAssertionNoBus;
        for (int i = 0; i < 20; ++i) { // the evaluation loop, once a second
            controller.acquire("A", false);
            clock->advance(1.0);
        }
        EXPECT_EQ(logs.count("Failed to acquire PreventUserIdleSystemSleep assertion: 1"), 1u);
        fake->systemResult = platform::kAssertionSuccess;
        clock->advance(IdleWakeAssertionController::kRetryIntervalSeconds);
        EXPECT_TRUE(controller.acquire("A", false));
        controller.release();
        fake->systemResult = platform::kAssertionNoBus;
        controller.acquire("A", false); // a new run of failures is logged again
        EXPECT_EQ(logs.count("Failed to acquire PreventUserIdleSystemSleep assertion: 1"), 2u);
        fake->systemResult = platform::kAssertionSuccess;
        controller.acquire("held at destruction", false);
    }
    EXPECT_TRUE(fake->live.empty()); // destruction releases
}

TEST(LinuxPowerAssertions, WithoutAnyBusFailAtOnce) {
    auto service = std::make_shared<platform::LinuxPowerAssertionService>(platform::disconnectedBus(),
                                                                          platform::disconnectedBus());
    uint32_t id = 7;
    EXPECT_EQ(service->create(kSystem, "Quorvel: x", id), platform::kAssertionNoBus);
    EXPECT_EQ(id, 0u);
    IdleWakeAssertionController controller(service);
    EXPECT_FALSE(controller.acquire("x", true));
    EXPECT_FALSE(controller.isActive());
    service->release(12345); // unknown ids are ignored
}

TEST(IdleWakeAssertionController, AnAssertionAnsweredLaterCountsFromItsGrant) {
    struct Case {
        const char* what;
        bool grant;            // the system assertion's answer
        bool releaseFirst;     // the hold ends before the answer comes
        std::vector<std::string> calls;  // after the answer
        std::vector<std::string> logged;
        bool active;
        bool displayMeanwhile = true;  // the display setting when asked again before the answer
    };
    const std::string sys = "create PreventUserIdleSystemSleep Quorvel: A";
    const std::string disp = "create PreventUserIdleDisplaySleep Quorvel: A";
    const std::vector<Case> cases = {
        {"granted: then the display is asked", true, false, {sys, disp},
         {"Acquired PreventUserIdleSystemSleep assertion ID: 100 reason: A",
          "Acquired PreventUserIdleDisplaySleep assertion ID: 101"},
         true},
        // Kept while wanted: the service asks again, and a grant that comes later counts.
        {"refused: a failure, and no display", false, false, {sys},
         {"Failed to acquire PreventUserIdleSystemSleep assertion: 2", "Idle inhibitor not taken: refused by the fake"},
         false},
        {"released before the answer: the answer changes nothing", true, true, {sys, "release 100"}, {}, false},
        {"display turned off before the answer: none is asked", true, false, {sys},
         {"Acquired PreventUserIdleSystemSleep assertion ID: 100 reason: A"}, true, false},
    };
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakePowerAssertionService>();
        fake->systemResult = platform::kAssertionPending;
        quorvel::test::LogCapture logs;
        IdleWakeAssertionController controller(fake);
        EXPECT_FALSE(controller.acquire("A", true)) << c.what;
        // Asked every second meanwhile: nothing more is asked, the display waits for the system.
        EXPECT_FALSE(controller.acquire("B", c.displayMeanwhile)) << c.what;
        EXPECT_FALSE(controller.isActive()) << c.what;
        EXPECT_NE(controller.statusDescription().find("awaiting the desktop's answer"), std::string::npos) << c.what;
        if (c.releaseFirst) controller.release();
        fake->displayResult = platform::kAssertionSuccess;
        fake->answer(100, c.grant);
        EXPECT_EQ(fake->calls, c.calls) << c.what;
        EXPECT_EQ(controller.isActive(), c.active) << c.what;
        std::vector<std::string> power;
        for (const auto& e : logs.entries()) power.push_back(e.message);
        EXPECT_EQ(power, c.logged) << c.what;
        EXPECT_EQ(fake->liveOf(kSystem), c.active ? 1u : 0u) << c.what;
        EXPECT_EQ(fake->liveOf(kDisplay), c.active && c.displayMeanwhile ? 1u : 0u) << c.what;
        const IdleHoldState::State state = c.releaseFirst ? IdleHoldState::State::none
                                           : c.active     ? IdleHoldState::State::held
                                                          : IdleHoldState::State::refused;
        EXPECT_EQ(controller.holdState().state, state) << c.what;
    }
}
