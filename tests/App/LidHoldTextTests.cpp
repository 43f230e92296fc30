// What every surface says about the lid hold, from the helper's answer: held
// only once the helper granted the lease; otherwise the short reason.
#include <gtest/gtest.h>

#include "popover/MenuBarContentModel.h"
#include "tray/StatusBarViewModel.h"
#include "window/MainWindowViewModel.h"

using namespace quorvel;
using State = DeepHoldGrant::State;

namespace {

struct Surfaces {
    std::string popoverStatus;
    std::string popoverFloor;
    std::optional<std::string> popoverProblem;
    PopoverColourRole popoverStatusColour;
    std::string overview;
    std::string tooltip;
    std::optional<std::string> powerPane;
};

Surfaces surfaces(const WakeDecision& decision, bool lidSetting, const DeepHoldGrant& grant) {
    PopoverInputs in;
    in.decision = decision;
    in.deepLidProtectionEnabled = lidSetting;
    in.lidHold = grant;
    in.elapsedProtectionSeconds = 18;
    const PowerPresentation power = powerPresentation(in);
    Surfaces s;
    s.popoverStatus = statusSubtitle(in).toStdString();
    s.popoverFloor = power.floorText.toStdString();
    if (power.lidProblemText) s.popoverProblem = power.lidProblemText->toStdString();
    s.popoverStatusColour = statusSubtitleColor(in).role;
    s.overview = overviewStatusText(decision, grant);
    s.tooltip = statusTooltip(decision, {}, grant);
    s.powerPane = powerPaneLidStatus(lidSetting, decision, grant);
    return s;
}

const std::string kUnavailable = "Lid hold unavailable \u2014 helper not running";
const std::string kRefused = "Lid hold refused: Permission denied";
const std::string kStartHint = ". Start it with: sudo systemctl enable --now quorvel-helper";

} // namespace

TEST(LidHoldTexts, EverySurfaceSaysHeldOnlyWhenTheHelperGrantedTheLease) {
    const WakeDecision lidHold = WakeDecision::hold("Claude Code working", 1, true);
    struct Case {
        const char* what;
        DeepHoldGrant grant;
        Surfaces expected;
    };
    const std::vector<Case> cases = {
        {"held",
         {State::held, {}, std::nullopt},
         {"Lid-proof active \u00b7 00:18", "Stops <15% \u00b7 Lid hold ON", std::nullopt, PopoverColourRole::primary,
          "Claude Code working (1 active) \u00b7 Lid-hold: Enabled",
          "Quorvel: Awake (1 active) \u2014 Claude Code working", std::nullopt}},
        {"helper not running",
         {State::unavailable, {}, std::nullopt},
         {"Lid hold unavailable \u00b7 00:18", "Stops <15% \u00b7 Lid hold failed", kUnavailable,
          PopoverColourRole::orange, "Claude Code working (1 active) \u00b7 " + kUnavailable,
          "Quorvel: Awake (1 active) \u2014 Claude Code working\n" + kUnavailable, kUnavailable + kStartHint}},
        {"helper refusing, with its own text",
         {State::refused, "Permission denied", std::nullopt},
         {"Lid hold refused \u00b7 00:18", "Stops <15% \u00b7 Lid hold failed", kRefused, PopoverColourRole::orange,
          "Claude Code working (1 active) \u00b7 " + kRefused, "Quorvel: Awake (1 active) \u2014 Claude Code working\n" + kRefused,
          kRefused}},
        {"no answer yet",
         {State::none, {}, std::nullopt},
         {"Lid hold requested \u00b7 00:18", "Stops <15% \u00b7 Lid hold ON", std::nullopt, PopoverColourRole::primary,
          "Claude Code working (1 active) \u00b7 Lid-hold: Requested",
          "Quorvel: Awake (1 active) \u2014 Claude Code working", std::nullopt}},
    };
    for (const auto& c : cases) {
        const Surfaces s = surfaces(lidHold, true, c.grant);
        EXPECT_EQ(s.popoverStatus, c.expected.popoverStatus) << c.what;
        EXPECT_EQ(s.popoverFloor, c.expected.popoverFloor) << c.what;
        EXPECT_EQ(s.popoverProblem, c.expected.popoverProblem) << c.what;
        EXPECT_EQ(s.popoverStatusColour, c.expected.popoverStatusColour) << c.what;
        EXPECT_EQ(s.overview, c.expected.overview) << c.what;
        EXPECT_EQ(s.tooltip, c.expected.tooltip) << c.what;
        EXPECT_EQ(s.powerPane, c.expected.powerPane) << c.what;
    }
}

TEST(LidHoldTexts, AHoldWithoutTheLidOrWithTheSettingOffSaysNothingOfTheHelper) {
    const DeepHoldGrant away{State::unavailable, {}, std::nullopt};
    // A hold that does not need the lid: the usual texts, however the helper answered last.
    const Surfaces plain = surfaces(WakeDecision::hold("Codex CLI working", 2, false), true, away);
    EXPECT_EQ(plain.popoverStatus, "Display awake \u00b7 00:18");
    EXPECT_EQ(plain.overview, "Codex CLI working (2 active) \u00b7 Lid-hold: Disabled");
    EXPECT_EQ(plain.tooltip, "Quorvel: Awake (2 active) \u2014 Codex CLI working");
    // Setting off: "OFF" and no reason anywhere.
    const Surfaces off = surfaces(WakeDecision::release("No active agent sessions"), false, away);
    EXPECT_EQ(off.popoverFloor, "Stops <15% \u00b7 Lid hold OFF");
    EXPECT_EQ(off.popoverProblem, std::nullopt);
    EXPECT_EQ(off.powerPane, std::nullopt);
}

// The helper keeps its last answer until it is asked again: once no hold needs
// the lid, an earlier failure is no longer what the lid is doing.
TEST(LidHoldTexts, AHoldThatEndedAfterAFailureSaysNothingOfTheHelper) {
    struct Case {
        const char* what;
        WakeDecision decision;
        DeepHoldGrant grant;
        PopoverColourRole statusColour;
    };
    const std::vector<Case> cases = {
        {"released after the helper was not running", WakeDecision::release("No active agent sessions"),
         {State::unavailable, {}, std::nullopt}, PopoverColourRole::secondary},
        {"released after the helper refused", WakeDecision::release("No active agent sessions"),
         {State::refused, "Permission denied", std::nullopt}, PopoverColourRole::secondary},
        {"blocked after the helper was not running", WakeDecision::blocked(SafetyBlock::batteryBelowFloor),
         {State::unavailable, {}, std::nullopt}, PopoverColourRole::red},
        {"a hold without the lid after a refusal", WakeDecision::hold("Codex CLI working", 2, false),
         {State::refused, "Permission denied", std::nullopt}, PopoverColourRole::primary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Surfaces s = surfaces(c.decision, true, c.grant);
        EXPECT_EQ(s.popoverFloor, "Stops <15% \u00b7 Lid hold ON");
        EXPECT_EQ(s.popoverProblem, std::nullopt);
        EXPECT_EQ(s.popoverStatusColour, c.statusColour);
        EXPECT_EQ(s.powerPane, std::nullopt);
    }
}
