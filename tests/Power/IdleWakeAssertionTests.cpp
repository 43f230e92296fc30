/*
 * Tests the controller that keeps the machine awake by asking a power-assertion service for a
 * system idle-sleep assertion, and a display one when asked. Most tests use a fake service whose
 * requests stay pending until the test answers them. Each test drives acquire and release the way
 * the once-a-second evaluation loop would, then answers through the fake. It then checks the calls
 * the fake recorded, the controller's isActive and holdState, and the captured log lines. The
 * expected behaviour across the tests: a held system assertion is kept when the reason or the
 * display choice changes, the display is asked only after the system grant, a run of failures is
 * logged once, and destruction releases what is held.
 */
#include <gtest/gtest.h>

#include "Platform/DBusSupport.h"
#include "Platform/LinuxPowerAssertionService.h"
#include "Power/IdleWakeAssertionController.h"
#include "Power/PowerFakes.h"
#include "support/LogCapture.h"

using namespace quorvel;
using platform::AssertionState;
using platform::AssertionType;
using quorvel::test::FakePowerAssertionService;

namespace {
constexpr AssertionType kSystem = AssertionType::preventUserIdleSystemSleep;
constexpr AssertionType kDisplay = AssertionType::preventUserIdleDisplaySleep;

// Flattens the captured entries to their messages, so a test can compare the whole log exactly and
// in order instead of counting fragments.
std::vector<std::string> messages(const quorvel::test::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.entries()) out.push_back(e.message);
    return out;
}
} // namespace

// Each case is a run of acquire calls on a fresh controller. The fake's call record is cleared
// before every step, so a step's expected calls cover only that step and the grants given right
// after it.
TEST(IdleWakeAssertionController, KeepRule) {
    struct Step {
        const char* reason;
        bool display;
        std::vector<std::string> calls; // what the step (and the desktop's grants) ask of the service
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // Prefixes of the create calls the fake records. The reason after "Quorvel: " is that of the
    // step that first asked, which is why a display added at step "B" is still created as "A".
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
    // A fresh fake per case keeps the assertion IDs comparable between cases: in "display
    // dropped", the display created second is the "release 101".
    for (const auto& c : cases) {
        auto fake = std::make_shared<FakePowerAssertionService>();
        IdleWakeAssertionController controller(fake);
        bool first = true;
        for (const auto& step : c.steps) {
            fake->calls.clear();
            // Held already from the second step on; the first waits for the desktop.
            EXPECT_EQ(controller.acquire(step.reason, step.display), !first) << c.what;
            // In the first step, the system grant is what lets the controller ask for the display,
            // so both creates show up in that step's calls.
            fake->grantAwaited();
            EXPECT_EQ(fake->calls, step.calls) << c.what << " / " << step.reason;
            EXPECT_TRUE(controller.isActive());
            first = false;
        }
        // Whatever the steps changed, the system assertion is still held at the end, and the
        // display follows only the last step's choice.
        EXPECT_TRUE(fake->holds(kSystem)) << c.what;
        EXPECT_EQ(fake->holds(kDisplay), c.steps.back().display) << c.what;
        controller.release();
        // Release must leave the fake wanting nothing, the display included.
        EXPECT_TRUE(fake->wanted.empty()) << c.what;
        EXPECT_FALSE(controller.isActive());
    }
}

TEST(IdleWakeAssertionController, ARefusedDisplayKeepsTheSystemAssertionAndCountsWhenGrantedLater) {
    auto fake = std::make_shared<FakePowerAssertionService>();
    quorvel::test::LogCapture logs;
    IdleWakeAssertionController controller(fake);
    controller.acquire("A", true);
    // The system is granted and the display refused; isActive depends on the system assertion
    // alone, so the controller is awake.
    fake->answer(kSystem, true);
    fake->answer(kDisplay, false);
    EXPECT_TRUE(controller.isActive());
    EXPECT_EQ(controller.holdState().state, IdleHoldState::State::held);
    // Awake, and the display not held: the surfaces must not say it is.
    EXPECT_FALSE(controller.holdState().displayHeld);
    EXPECT_FALSE(fake->holds(kDisplay));
    // The refusal is logged once, with the code the fake reports for a refusal.
    EXPECT_EQ(logs.count("Failed to acquire PreventUserIdleDisplaySleep assertion: 2"), 1u);
    // The evaluation loop asks every second: nothing is torn down or asked for
    // again (the service asks the desktop again itself).
    for (int i = 0; i < 4; ++i) {
        fake->calls.clear();
        // Returns true because the system assertion is held, even though the display is still
        // wanted and not granted.
        EXPECT_TRUE(controller.acquire("B", true));
        EXPECT_TRUE(fake->calls.empty()) << i;
    }
    // After four more acquires the failure prefix still appears once: repeated asks neither log
    // again nor re-request.
    EXPECT_EQ(logs.count("Failed to acquire PreventUserIdleDisplaySleep assertion"), 1u);
    fake->answer(kDisplay, true);  // granted at a later try
    // A display granted later is logged when the grant comes, with its own ID 101.
    EXPECT_EQ(logs.count("Acquired PreventUserIdleDisplaySleep assertion ID: 101"), 1u);
    EXPECT_TRUE(fake->holds(kDisplay));
    EXPECT_TRUE(controller.holdState().displayHeld);
    EXPECT_TRUE(controller.acquire("C", true));
    EXPECT_TRUE(fake->calls.empty());
    // Dropping the display still follows the keep rule.
    EXPECT_TRUE(controller.acquire("D", false));
    // Only the display (101) is released; the system assertion from "A" stays.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"release 101"}));
    EXPECT_FALSE(controller.holdState().displayHeld);
    EXPECT_TRUE(fake->holds(kSystem));
}

// Whether the controller is active follows the service's status of the system assertion even after
// a grant: a later refusal turns it off, and a new grant turns it on again.
TEST(IdleWakeAssertionController, ASystemAssertionInForceOnlyWhileTheServiceSaysSo) {
    auto fake = std::make_shared<FakePowerAssertionService>();
    quorvel::test::LogCapture logs;
    IdleWakeAssertionController controller(fake);
    int changes = 0;
    // After the grant, the loss and the re-take the callback has run three times.
    controller.setOnChange([&] { ++changes; });
    controller.acquire("A", false);
    fake->answer(kSystem, true);
    EXPECT_TRUE(controller.isActive());
    fake->answer(kSystem, false);  // the service that granted it went away
    EXPECT_FALSE(controller.isActive());
    // The refused state carries the failure text the fake supplies.
    EXPECT_EQ(controller.holdState(), (IdleHoldState{IdleHoldState::State::refused, "refused by the fake"}));
    fake->answer(kSystem, true);  // and took it again on its return
    EXPECT_TRUE(controller.isActive());
    EXPECT_EQ(changes, 3);
    // A loss and a re-take are the service's to tell: acquired once, failed never.
    EXPECT_EQ(messages(logs), (std::vector<std::string>{"Acquired PreventUserIdleSystemSleep assertion ID: 100 reason: A"}));
}

// One full acquire, grant and release cycle runs first, so the second acquire starts a new request
// on a controller that has already held both assertions.
TEST(IdleWakeAssertionController, ARefusedSystemAssertionHoldsNothingAsksNoDisplayAndStaysWanted) {
    auto fake = std::make_shared<FakePowerAssertionService>();
    IdleWakeAssertionController controller(fake);
    controller.acquire("A", true);
    fake->grantAwaited();
    controller.release();
    fake->calls.clear();
    // Returns false because nothing is granted yet; the request is only pending.
    EXPECT_FALSE(controller.acquire("B", true));
    fake->answer(kSystem, false);
    EXPECT_FALSE(controller.isActive());
    EXPECT_EQ(controller.holdState().state, IdleHoldState::State::refused);
    // Only the system assertion is asked; the display is withheld until the system is granted.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"create PreventUserIdleSystemSleep Quorvel: B"}));
    // Kept wanted (the service asks again): the controller asks nothing
    // meanwhile, and no display without the system assertion.
    fake->calls.clear();
    // While still wanted after a refusal, a new acquire asks nothing, since the service retries on
    // its own.
    EXPECT_FALSE(controller.acquire("C", true));
    EXPECT_TRUE(fake->calls.empty());
    fake->answer(kSystem, true);
    // The display is created under "B", the reason of the acquire that started the request, not
    // "C" from the later call.
    EXPECT_EQ(fake->calls, (std::vector<std::string>{"create PreventUserIdleDisplaySleep Quorvel: B"}));
    EXPECT_TRUE(controller.isActive());
}

TEST(IdleWakeAssertionController, LogsAsThePartSaysAndRepeatsFailuresRarely) {
    auto fake = std::make_shared<FakePowerAssertionService>();
    quorvel::test::LogCapture logs;
    {
        IdleWakeAssertionController controller(fake);
        // Released with nothing held, so no log entry is written.
        controller.release(); // nothing held: nothing logged
        EXPECT_TRUE(logs.entries().empty());
        controller.acquire("Claude Code working", true);
        fake->grantAwaited();
        // The system line carries the reason; the display line carries only its ID.
        EXPECT_EQ(logs.count("Acquired PreventUserIdleSystemSleep assertion ID: 100 reason: Claude Code working"), 1u);
        EXPECT_EQ(logs.count("Acquired PreventUserIdleDisplaySleep assertion ID: 101"), 1u);
        controller.release();
        EXPECT_EQ(logs.count("Released PreventUserIdleSystemSleep assertion ID: 100"), 1u);
        EXPECT_EQ(logs.count("Released PreventUserIdleDisplaySleep assertion ID: 101"), 1u);

        // With noBus set, the fake refuses each request at once with a no-bus failure.
        fake->noBus = true;
        for (int i = 0; i < 20; ++i) controller.acquire("A", false); // the evaluation loop, once a second
        // Twenty failing tries give one failure line and one cause line.
        EXPECT_EQ(logs.count("Failed to acquire PreventUserIdleSystemSleep assertion: 1"), 1u);
        EXPECT_EQ(logs.count("Idle inhibitor not taken: no D-Bus connection"), 1u);
        controller.release();
        // The count stays at the two from the earlier release: releasing what never got held logs
        // nothing.
        EXPECT_EQ(logs.count("Released"), 2u);  // what was never held goes quietly
        fake->noBus = false;
        // A successful grant and release ends the failure run, so the next failure counts as new.
        controller.acquire("A", false);
        fake->grantAwaited();
        controller.release();
        fake->noBus = true;
        controller.acquire("A", false); // a new run of failures is logged again
        EXPECT_EQ(logs.count("Failed to acquire PreventUserIdleSystemSleep assertion: 1"), 2u);
        controller.release();
        fake->noBus = false;
        controller.acquire("held at destruction", false);
        fake->grantAwaited();
    }
    EXPECT_TRUE(fake->wanted.empty()); // destruction releases
    // The destructor logs the release the same way an explicit release does.
    EXPECT_EQ(logs.count("Released PreventUserIdleSystemSleep assertion ID: 105"), 1u);
}

// The real Linux service over two disconnected buses answers at once, refused with noBus set,
// instead of leaving the request pending.
TEST(LinuxPowerAssertions, WithoutAnyBusFailAtOnce) {
    auto service = std::make_shared<platform::LinuxPowerAssertionService>(platform::disconnectedBus(),
                                                                          platform::disconnectedBus());
    service->want(kSystem, "Quorvel: x");
    const platform::AssertionStatus status = service->status(kSystem);
    EXPECT_EQ(status.state, AssertionState::refused);
    EXPECT_TRUE(status.noBus);
    EXPECT_EQ(status.failure, "no D-Bus connection");
    // Unwanting drops the refused status back to none.
    service->unwant(kSystem);
    EXPECT_EQ(service->status(kSystem).state, AssertionState::none);
    service->unwant(kDisplay); // what is not wanted is ignored
    // The controller over this service never reaches pending: acquire returns false and holdState
    // carries the service's failure text.
    IdleWakeAssertionController controller(service);
    EXPECT_FALSE(controller.acquire("x", true));
    EXPECT_FALSE(controller.isActive());
    EXPECT_EQ(controller.holdState(), (IdleHoldState{IdleHoldState::State::refused, "no D-Bus connection"}));
}

// In each case the first acquire stays pending, the answer comes later, and the outcome is judged
// only after that answer.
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
        quorvel::test::LogCapture logs;
        IdleWakeAssertionController controller(fake);
        // The first acquire returns false because the desktop has not answered yet.
        EXPECT_FALSE(controller.acquire("A", true)) << c.what;
        EXPECT_EQ(controller.holdState().state, IdleHoldState::State::pending) << c.what;
        // Asked every second meanwhile: nothing more is asked, the display waits for the system.
        EXPECT_FALSE(controller.acquire("B", c.displayMeanwhile)) << c.what;
        EXPECT_FALSE(controller.isActive()) << c.what;
        // While pending, the status description says the controller is waiting for the desktop.
        EXPECT_NE(controller.statusDescription().find("awaiting the desktop's answer"), std::string::npos) << c.what;
        // Releasing before the answer means a later grant gets released at once ("release 100" in
        // that case) rather than held.
        if (c.releaseFirst) controller.release();
        fake->answer(kSystem, c.grant);
        // The display answer only matters if the display was actually asked, which happens after
        // the system grant and only if the display is still wanted.
        fake->answer(kDisplay, true);
        EXPECT_EQ(fake->calls, c.calls) << c.what;
        EXPECT_EQ(controller.isActive(), c.active) << c.what;
        EXPECT_EQ(messages(logs), c.logged) << c.what;
        EXPECT_EQ(fake->holds(kSystem), c.active) << c.what;
        EXPECT_EQ(fake->holds(kDisplay), c.active && c.displayMeanwhile) << c.what;
        // Expected state: none when released first, otherwise held or refused according to the
        // system answer.
        const IdleHoldState::State state = c.releaseFirst ? IdleHoldState::State::none
                                           : c.active     ? IdleHoldState::State::held
                                                          : IdleHoldState::State::refused;
        EXPECT_EQ(controller.holdState().state, state) << c.what;
    }
}
