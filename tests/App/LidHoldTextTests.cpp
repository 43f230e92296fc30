// What every surface says of a hold, from what was granted: "awake" only once
// the desktop granted the idle hold, the lid held only once the helper granted
// the lease; what is held leads, the lid's state is a secondary word or line.
#include <gtest/gtest.h>

#include "popover/MenuBarContentModel.h"
#include "tray/StatusBarViewModel.h"
#include "window/MainWindowViewModel.h"

using namespace quorvel;
using State = DeepHoldGrant::State;
using Idle = IdleHoldState::State;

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

Surfaces surfaces(const WakeDecision& decision, bool lidSetting, const DeepHoldGrant& grant,
                  const IdleHoldState& idle = {Idle::held, {}, true}) {
    PopoverInputs in;
    in.decision = decision;
    in.deepLidProtectionEnabled = lidSetting;
    in.lidHold = grant;
    in.idleHold = idle;
    in.elapsedProtectionSeconds = 18;
    const PowerPresentation power = powerPresentation(in);
    Surfaces s;
    s.popoverStatus = statusSubtitle(in).toStdString();
    s.popoverFloor = power.floorText.toStdString();
    if (power.problemText) s.popoverProblem = power.problemText->toStdString();
    s.popoverStatusColour = statusSubtitleColor(in).role;
    s.overview = overviewStatusText(decision, grant, idle);
    s.tooltip = statusTooltip(decision, {}, grant, idle);
    s.powerPane = powerPaneLidStatus(lidSetting, decision, grant);
    return s;
}

void expectSurfaces(const Surfaces& s, const Surfaces& expected, const char* what) {
    EXPECT_EQ(s.popoverStatus, expected.popoverStatus) << what;
    EXPECT_EQ(s.popoverFloor, expected.popoverFloor) << what;
    EXPECT_EQ(s.popoverProblem, expected.popoverProblem) << what;
    EXPECT_EQ(s.popoverStatusColour, expected.popoverStatusColour) << what;
    EXPECT_EQ(s.overview, expected.overview) << what;
    EXPECT_EQ(s.tooltip, expected.tooltip) << what;
    EXPECT_EQ(s.powerPane, expected.powerPane) << what;
}

const std::string kClaudeWorking = "Claude Code working (1 active)";
const std::string kAwakeTooltip = "Quorvel: Awake (1 active) \u2014 Claude Code working";

// What the surfaces say of Claude Code working, the hold granted, when the
// helper needs no word: the popover's status, and the Overview's lid word.
Surfaces awake(const std::string& status, const std::string& lidWord) {
    return {status + " \u00b7 00:18", "Stops <15% \u00b7 Lid hold ON", std::nullopt, PopoverColourRole::primary,
            kClaudeWorking + " \u00b7 Lid-hold: " + lidWord, kAwakeTooltip, std::nullopt};
}

// The same hold wanting the lid held, when the helper did not grant it: its
// line on every surface, and in the Power & Safety pane with what to do.
Surfaces awakeWithLidLine(const std::string& line, const std::string& hint = "") {
    return {"Display awake \u00b7 00:18", "Stops <15%", line, PopoverColourRole::primary,
            kClaudeWorking + " \u00b7 " + line, kAwakeTooltip + "\n" + line, line + hint};
}

const std::string kUnavailable = "Lid hold unavailable \u2014 helper not running";
const std::string kRefused = "Lid hold refused: Permission denied: no active local session";
const std::string kStartHint = ". Start it with: sudo systemctl enable --now quorvel-helper";
const std::string kLocalHint =
    ". The helper keeps the lid closed only for a user logged in at this computer's own screen: log in there, or "
    "turn Deep Lid-Closed Sleep Protection off.";

} // namespace

TEST(HoldTexts, EverySurfaceSaysAwakeOnlyWhenTheDesktopGrantedTheHold) {
    const WakeDecision hold = WakeDecision::hold("Claude Code working", 1, false);
    const std::string refusal = "org.gnome.SessionManager: org.gnome.SessionManager.GeneralError: Inhibit refused";
    struct Case {
        const char* what;
        IdleHoldState idle;
        Surfaces expected;
    };
    const std::vector<Case> cases = {
        {"granted", {Idle::held, {}, true}, awake("Display awake", "Disabled")},
        {"granted, the display not held", {Idle::held, {}}, awake("Awake", "Disabled")},
        {"asked, no answer yet",
         {Idle::pending, {}},
         {"Awake requested \u00b7 not granted yet", "Stops <15% \u00b7 Lid hold ON", std::nullopt,
          PopoverColourRole::secondary,
          kClaudeWorking + " \u00b7 Keeping awake requested, not granted by the desktop yet",
          "Quorvel: Keeping awake requested (1 active) \u2014 the desktop has not granted it yet", std::nullopt}},
        {"refused, or not answered in time",
         {Idle::refused, refusal},
         {"Not kept awake \u00b7 the desktop refused", "Stops <15% \u00b7 Lid hold ON",
          "Sleep inhibitor not granted: " + refusal, PopoverColourRole::orange,
          kClaudeWorking + " \u00b7 Not kept awake: the desktop refused: " + refusal,
          "Quorvel: Not kept awake (1 active) \u2014 the desktop refused: " + refusal, std::nullopt}},
    };
    for (const auto& c : cases) expectSurfaces(surfaces(hold, true, {}, c.idle), c.expected, c.what);
    PopoverInputs in;
    in.decision = hold;
    in.idleHold = cases.back().idle;
    EXPECT_EQ(powerPresentation(in).problemColour.role, PopoverColourRole::orange);
}

TEST(HoldTexts, WhatIsHeldLeadsAndTheLidIsASecondaryWord) {
    const WakeDecision lidHold = WakeDecision::hold("Claude Code working", 1, true);
    struct Case {
        const char* what;
        DeepHoldGrant grant;
        Surfaces expected;
    };
    const std::vector<Case> cases = {
        {"held", {State::held, {}, std::nullopt}, awake("Lid-proof active", "Enabled")},
        // A new user's default: lid protection on, no helper installed.
        {"helper not running", {State::unavailable, {}, std::nullopt}, awakeWithLidLine(kUnavailable, kStartHint)},
        {"helper refusing a user without a local session, with its reason and what to do",
         {State::refused, "Permission denied: no active local session", std::nullopt},
         awakeWithLidLine(kRefused, kLocalHint)},
        {"helper refusing for a reason nothing helps with", {State::refused, "Permission denied", std::nullopt},
         awakeWithLidLine("Lid hold refused: Permission denied")},
        {"no answer yet", {State::none, {}, std::nullopt}, awake("Display awake", "Requested")},
    };
    for (const auto& c : cases) {
        expectSurfaces(surfaces(lidHold, true, c.grant), c.expected, c.what);
        // The lid's line is a secondary one; only the desktop's refusal of the hold itself is orange.
        PopoverInputs in;
        in.decision = lidHold;
        in.lidHold = c.grant;
        const PowerPresentation power = powerPresentation(in);
        if (power.problemText) {
            EXPECT_EQ(power.problemColour.role, PopoverColourRole::secondary) << c.what;
        }
    }
}

TEST(HoldTexts, AHoldWithoutTheLidOrWithTheSettingOffSaysNothingOfTheHelper) {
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

// The helper keeps its last answer until it is asked again, and the desktop's
// refusal belongs to the hold: once no hold wants them, neither is told.
TEST(HoldTexts, AHoldThatEndedAfterAFailureSaysNothingOfIt) {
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
        const Surfaces s = surfaces(c.decision, true, c.grant, {Idle::refused, "stale"});
        EXPECT_EQ(s.popoverFloor, "Stops <15% \u00b7 Lid hold ON");
        EXPECT_EQ(s.powerPane, std::nullopt);
        if (c.decision.isHolding()) continue;  // the hold's own refusal is told while it lasts
        EXPECT_EQ(s.popoverProblem, std::nullopt);
        EXPECT_EQ(s.popoverStatusColour, c.statusColour);
        EXPECT_EQ(s.tooltip.find("stale"), std::string::npos);
    }
}

// Lid protection on and no helper installed: the popover never says "Lid hold
// ON"; in every state it says the lid would not be held, and why.
TEST(HoldTexts, WithoutAHelperThePopoverSaysTheLidHoldIsUnavailableInEveryState) {
    const Date now = Date::fromSecondsSince1970(1'800'000'000.0);
    struct Case {
        const char* what;
        WakeDecision decision;
        std::optional<Date> pauseUntil;
        DeepHoldGrant grant;
    };
    const std::vector<Case> cases = {
        {"idle", WakeDecision::release("No active agent sessions"), std::nullopt, {}},
        {"idle after a hold the helper missed", WakeDecision::release("No active agent sessions"), std::nullopt,
         {State::unavailable, {}, std::nullopt}},
        {"paused", WakeDecision::blocked(SafetyBlock::paused), now + 600, {}},
        {"blocked by the battery floor", WakeDecision::blocked(SafetyBlock::batteryBelowFloor), std::nullopt, {}},
        {"holding, the helper not asked yet", WakeDecision::hold("Claude Code working", 1, true), std::nullopt, {}},
        {"holding, the helper missed", WakeDecision::hold("Claude Code working", 1, true), std::nullopt,
         {State::unavailable, {}, std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PopoverInputs in;
        in.now = now;
        in.decision = c.decision;
        in.pauseUntil = c.pauseUntil;
        in.lidHold = c.grant;
        in.lidHelperInstalled = false;
        PowerPresentation p = powerPresentation(in);
        EXPECT_EQ(p.floorText.toStdString(), "Stops <15%");
        EXPECT_EQ(p.problemText.value_or("(none)").toStdString(), kUnavailable);
        EXPECT_EQ(p.problemColour.role, PopoverColourRole::secondary);
        // The setting off: the lid is not asked for, and nothing is said of the helper.
        in.deepLidProtectionEnabled = false;
        p = powerPresentation(in);
        EXPECT_EQ(p.floorText.toStdString(), "Stops <15% \u00b7 Lid hold OFF");
        EXPECT_FALSE(p.problemText.has_value());
        // A helper installed: "ON" while nothing asks it.
        in.deepLidProtectionEnabled = true;
        in.lidHelperInstalled = true;
        if (!c.decision.isHolding() && c.grant.state == State::none) {
            EXPECT_EQ(powerPresentation(in).floorText.toStdString(), "Stops <15% \u00b7 Lid hold ON");
        }
    }
}
