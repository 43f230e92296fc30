// What the user reads of a hold equals what the desktop granted: the tray
// tooltip, the popover's status line, the start notice and the diagnostics,
// over the real coordinator and assertion controller, against gnome-session
// mocks that grant, answer slowly, refuse, or answer after the deadline.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "Coordinator/AppCoordinator.h"
#include "Coordinator/CoordinatorFakes.h"
#include "Hooks/HookEvent.h"
#include "Policy/SettingsStore.h"
#include "Power/DesktopMocks.h"
#include "Power/IdleWakeAssertionController.h"
#include "Power/NotificationController.h"
#include "Power/PowerFakes.h"
#include "Sessions/AgentStateCoordinator.h"
#include "popover/MenuBarContentModel.h"
#include "support/PrivateBuses.h"
#include "tray/StatusBarViewModel.h"

using namespace quorvel;
using quorvel::test::MockTemplate;
using quorvel::test::BusType;
using quorvel::test::PrivateBuses;

namespace {

constexpr int kWaitMs = 30000;
const QString kGnome = "org.gnome.SessionManager", kGnomePath = "/org/gnome/SessionManager";

// What gnome-session holds for us: the flags of each live inhibition.
std::vector<uint> gnomeHeld() {
    std::vector<uint> flags;
    for (const auto& [app, f] : test::gnomeInhibitions()) flags.push_back(f);
    return flags;
}

// The real assertion controller on the private buses; the lid left alone.
struct Harness : test::CoordinatorHarness {
    Harness()
        : CoordinatorHarness([](AppCoordinator::Services& s) {
              s.settings->setDeepLidProtectionEnabled(false);
              s.idleAssertionController = std::make_shared<IdleWakeAssertionController>();
          }) {}

    std::string tooltip() const {
        return statusTooltip(coordinator->currentDecision(), {}, coordinator->lidHoldView(), coordinator->idleHold());
    }
    std::string popoverStatus() const {
        PopoverInputs in;
        in.now = clock->now();
        in.masterEnabled = settings.masterEnabled();
        in.decision = coordinator->currentDecision();
        in.idleHold = coordinator->idleHold();
        in.lid = coordinator->lidHoldView();
        in.elapsedProtectionSeconds = coordinator->elapsedProtectionSeconds();
        return statusSubtitle(in).toStdString();
    }
    // The report asks logind without waiting; pump until it comes.
    std::string diagnostics() const {
        std::optional<std::string> exported;
        QObject asker;
        coordinator->exportDiagnosticsJSON(&asker, [&](std::string text) { exported = std::move(text); });
        PrivateBuses::waitFor([&] { return exported.has_value(); }, kWaitMs);
        return exported.value_or(std::string("(no diagnostics report)"));
    }
};

const std::string kAwake = "Quorvel: Awake (1 active) \u2014 Claude Code working";
const std::string kRequested = "Quorvel: Keeping awake requested (1 active) \u2014 the desktop has not granted it yet";
const std::string kRefusedTip = "Quorvel: Not kept awake (1 active) \u2014 the desktop refused: org.gnome.SessionManager: ";
const char* kStarted = notification_texts::startedTitle;
const char* kFailed = notification_texts::holdFailedTitle;

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

TEST(HoldSurfaces, GrantedOrAskedSlowly) {
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "answered in 1 s" : "answered at once");
        PrivateBuses buses(std::vector<MockTemplate>{
            "logind", {"gnome_session.py", slow ? R"({"delay_ms": 1000})" : "{}"}});
        ASSERT_TRUE(buses.ok()) << buses.error();
        Harness h;
        h.agentWorks();
        ASSERT_TRUE(h.coordinator->currentDecision().isHolding());
        if (slow) {
            // Asked, not granted: nothing says awake, and nothing was told yet.
            EXPECT_EQ(h.coordinator->idleHold().state, IdleHoldState::State::pending);
            EXPECT_EQ(h.tooltip(), kRequested);
            EXPECT_EQ(h.popoverStatus(), "Awake requested \u00b7 not granted yet");
            EXPECT_EQ(h.posted(kStarted), 0u);
            EXPECT_TRUE(gnomeHeld().empty());
            const std::string report = h.diagnostics();
            EXPECT_NE(report.find("awaiting the desktop's answer"), std::string::npos) << report;
        }
        ASSERT_TRUE(PrivateBuses::waitFor([&] { return h.coordinator->idleHold().state == IdleHoldState::State::held; },
                                          kWaitMs));
        EXPECT_EQ(gnomeHeld(), std::vector<uint>{4});
        EXPECT_EQ(h.tooltip(), kAwake);
        EXPECT_EQ(h.popoverStatus(), "Awake \u00b7 00:00");  // the display is not asked for
        EXPECT_TRUE(PrivateBuses::waitFor([&] { return h.posted(kStarted) == 1; }, kWaitMs));
        EXPECT_EQ(h.posted(kFailed), 0u);
        EXPECT_NE(h.diagnostics().find("PreventUserIdleSystemSleep: held through org.gnome.SessionManager(flags 4)"),
                  std::string::npos)
            << h.diagnostics();
    }
}

TEST(HoldSurfaces, RefusedSaysSoOnceAndNeverAwake) {
    PrivateBuses buses(std::vector<MockTemplate>{"logind", {"gnome_session.py", R"({"fail_flags": 4})"}});
    ASSERT_TRUE(buses.ok()) << buses.error();
    Harness h;
    h.agentWorks();
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return h.coordinator->idleHold().state == IdleHoldState::State::refused; },
                                      kWaitMs));
    EXPECT_PRED2(startsWith, h.tooltip(), kRefusedTip);
    EXPECT_NE(h.tooltip().find("Inhibit refused"), std::string::npos) << h.tooltip();
    EXPECT_EQ(h.popoverStatus(), "Not kept awake \u00b7 the desktop refused");
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return h.posted(kFailed) == 1; }, kWaitMs));
    EXPECT_EQ(h.posted(kStarted), 0u);
    EXPECT_NE(h.diagnostics().find("PreventUserIdleSystemSleep: not in force"), std::string::npos) << h.diagnostics();
    // Asked again and refused again (the service retries every few seconds): still one notice.
    const size_t asked = test::mockMethodCalls(kGnome, kGnomePath, "Inhibit").size();
    ASSERT_TRUE(PrivateBuses::waitFor([&] {
        h.coordinator->evaluate();
        return test::mockMethodCalls(kGnome, kGnomePath, "Inhibit").size() > asked;
    }, kWaitMs));
    ASSERT_TRUE(PrivateBuses::flush(BusType::session, kGnome));  // its refusal has come and been dealt with
    EXPECT_EQ(h.posted(kFailed), 1u);
    EXPECT_TRUE(gnomeHeld().empty());
}

TEST(HoldSurfaces, ALateGrantIsKeptWhileWantedAndGivenBackOtherwise) {
    for (const bool stillWanted : {true, false}) {
        SCOPED_TRACE(stillWanted ? "late but wanted" : "late and unwanted");
        // Answers after the 2 s deadline.
        PrivateBuses buses(std::vector<MockTemplate>{"logind", {"gnome_session.py", R"({"delay_ms": 3500})"}});
        ASSERT_TRUE(buses.ok()) << buses.error();
        Harness h;
        h.agentWorks();
        // Past the deadline: a failure, told once; nothing says awake.
        ASSERT_TRUE(PrivateBuses::waitFor(
            [&] { return h.coordinator->idleHold().state == IdleHoldState::State::refused; }, kWaitMs));
        EXPECT_PRED2(startsWith, h.tooltip(), kRefusedTip);
        EXPECT_NE(h.tooltip().find("NoReply"), std::string::npos) << h.tooltip();
        EXPECT_TRUE(PrivateBuses::waitFor([&] { return h.posted(kFailed) == 1; }, kWaitMs));
        EXPECT_EQ(h.posted(kStarted), 0u);
        if (!stillWanted) {
            h.coordinator->actions().setMasterEnabled(false);
            EXPECT_EQ(h.tooltip(), "Quorvel: Blocked \u2014 Master switch disabled");
        }
        // The answer comes.
        ASSERT_TRUE(PrivateBuses::waitFor([&] { return !test::mockMethodCalls(kGnome, kGnomePath, "Inhibit").empty(); },
                                          kWaitMs));
        if (stillWanted) {
            ASSERT_TRUE(PrivateBuses::waitFor(
                [&] { return h.coordinator->idleHold().state == IdleHoldState::State::held; }, kWaitMs));
            EXPECT_EQ(gnomeHeld(), std::vector<uint>{4});
            EXPECT_EQ(h.tooltip(), kAwake);
            EXPECT_EQ(h.popoverStatus(), "Awake \u00b7 00:00");  // the display is not asked for
            // The start notice comes with the grant, under the same identifier as the failure's.
            EXPECT_TRUE(PrivateBuses::waitFor([&] { return h.posted(kStarted) == 1; }, kWaitMs));
            EXPECT_EQ(h.center->posted.back().id, notification_texts::startedIdentifier);
            EXPECT_NE(h.diagnostics().find("held through org.gnome.SessionManager"), std::string::npos)
                << h.diagnostics();
            // Asked once: the daemon that answered late was not asked again.
            EXPECT_EQ(test::mockMethodCalls(kGnome, kGnomePath, "Inhibit").size(), 1u);
        } else {
            // Given back to the daemon that granted it.
            EXPECT_TRUE(PrivateBuses::waitFor(
                [&] { return test::mockMethodCalls(kGnome, kGnomePath, "Uninhibit").size() == 1; }, kWaitMs));
            EXPECT_TRUE(gnomeHeld().empty());
            EXPECT_EQ(h.coordinator->idleHold().state, IdleHoldState::State::none);
            EXPECT_EQ(h.posted(kStarted), 0u);
            EXPECT_EQ(h.tooltip(), "Quorvel: Blocked \u2014 Master switch disabled");
        }
    }
}

// The popover names the display only while gnome-session holds its inhibition
// too: granted, or refused while the idle one is granted.
TEST(HoldSurfaces, TheDisplayIsNamedOnlyWhileItsHoldIsGranted) {
    struct Case {
        const char* what;
        const char* parameters;
        std::vector<uint> held;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"both granted", "{}", {4, 8}, "Display awake \u00b7 00:00"},
        {"the display refused", R"({"fail_flags": 8})", {4}, "Awake \u00b7 00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateBuses buses(std::vector<MockTemplate>{"logind", {"gnome_session.py", c.parameters}});
        ASSERT_TRUE(buses.ok()) << buses.error();
        Harness h;
        h.settings.setPreventDisplaySleep(true);
        h.agentWorks();
        ASSERT_TRUE(PrivateBuses::waitFor([&] {
            std::vector<uint> held = gnomeHeld();
            std::sort(held.begin(), held.end());
            return held == c.held && h.coordinator->idleHold().state == IdleHoldState::State::held;
        }, kWaitMs));
        // The display's answer (a grant or a refusal) has come and been dealt with.
        ASSERT_TRUE(PrivateBuses::flush(BusType::session, kGnome));
        EXPECT_TRUE(PrivateBuses::waitFor([&] { return h.popoverStatus() == c.status; }, kWaitMs)) << h.popoverStatus();
        EXPECT_EQ(h.tooltip(), kAwake);
    }
}
