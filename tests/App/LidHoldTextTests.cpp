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
    std::string diagnostics;
};

// Every surface from the same facts, through the one rule they share.
Surfaces surfaces(const WakeDecision& decision, bool lidSetting, const DeepHoldGrant& grant,
                  const IdleHoldState& idle = {Idle::held, {}, true}, bool helperInstalled = true,
                  std::optional<Date> pauseUntil = std::nullopt, bool masterEnabled = true) {
    const LidHoldView lid = lidHoldView(lidSetting, decision.requiresDeepHold(), grant, helperInstalled);
    PopoverInputs in;
    in.now = Date::fromSecondsSince1970(1'800'000'000.0);
    in.pauseUntil = pauseUntil;
    in.masterEnabled = masterEnabled;
    in.decision = decision;
    in.lid = lid;
    in.idleHold = idle;
    in.elapsedProtectionSeconds = 18;
    const PowerPresentation power = powerPresentation(in);
    Surfaces s;
    s.popoverStatus = statusSubtitle(in).toStdString();
    s.popoverFloor = power.floorText.toStdString();
    if (power.problemText) s.popoverProblem = power.problemText->toStdString();
    s.popoverStatusColour = statusSubtitleColor(in).role;
    s.overview = overviewStatusText(decision, lid, idle);
    s.tooltip = statusTooltip(decision, {}, lid, idle);
    s.powerPane = powerPaneLidStatus(lid);
    s.diagnostics = lidHoldDiagnosticsText(lid, grant);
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
    EXPECT_EQ(s.diagnostics, expected.diagnostics) << what;
}

const std::string kClaudeWorking = "Claude Code working (1 active)";
const std::string kAwakeTooltip = "Quorvel: Awake (1 active) \u2014 Claude Code working";
const std::string kNoAnswer = "requested, no answer from the helper yet";

// What the surfaces say of Claude Code working, the hold granted, when the
// helper needs no word: the popover's status, and the Overview's lid word.
Surfaces awake(const std::string& status, const std::string& lidWord, const std::string& diagnostics) {
    return {status + " \u00b7 00:18", "Stops <15% \u00b7 Lid hold ON", std::nullopt, PopoverColourRole::primary,
            kClaudeWorking + " \u00b7 Lid-hold: " + lidWord, kAwakeTooltip, std::nullopt, diagnostics};
}

// The same hold wanting the lid held, when the helper did not grant it: its
// line on every surface, and in the Power & Safety pane with what to do.
Surfaces awakeWithLidLine(const std::string& line, const std::string& hint = "") {
    return {"Display awake \u00b7 00:18", "Stops <15%", line, PopoverColourRole::primary,
            kClaudeWorking + " \u00b7 " + line, kAwakeTooltip + "\n" + line, line + hint, line};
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
        {"granted", {Idle::held, {}, true}, awake("Display awake", "Disabled", "not requested")},
        {"granted, the display not held", {Idle::held, {}}, awake("Awake", "Disabled", "not requested")},
        {"asked, no answer yet",
         {Idle::pending, {}},
         {"Awake requested \u00b7 not granted yet", "Stops <15% \u00b7 Lid hold ON", std::nullopt,
          PopoverColourRole::secondary,
          kClaudeWorking + " \u00b7 Keeping awake requested, not granted by the desktop yet",
          "Quorvel: Keeping awake requested (1 active) \u2014 the desktop has not granted it yet", std::nullopt,
          "not requested"}},
        {"refused, or not answered in time",
         {Idle::refused, refusal},
         {"Not kept awake \u00b7 the desktop refused", "Stops <15% \u00b7 Lid hold ON",
          "Sleep inhibitor not granted: " + refusal, PopoverColourRole::orange,
          kClaudeWorking + " \u00b7 Not kept awake: the desktop refused: " + refusal,
          "Quorvel: Not kept awake (1 active) \u2014 the desktop refused: " + refusal, std::nullopt, "not requested"}},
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
        {"held", {State::held, {}, std::nullopt}, awake("Lid-proof active", "Enabled", "held")},
        // A new user's default: lid protection on, no helper installed.
        {"helper not running", {State::unavailable, {}, std::nullopt}, awakeWithLidLine(kUnavailable, kStartHint)},
        {"helper refusing a user without a local session, with its reason and what to do",
         {State::refused, "Permission denied: no active local session", std::nullopt},
         awakeWithLidLine(kRefused, kLocalHint)},
        {"helper refusing for a reason nothing helps with", {State::refused, "Permission denied", std::nullopt},
         awakeWithLidLine("Lid hold refused: Permission denied")},
        {"no answer yet", {State::none, {}, std::nullopt}, awake("Display awake", "Requested", kNoAnswer)},
    };
    for (const auto& c : cases) {
        expectSurfaces(surfaces(lidHold, true, c.grant), c.expected, c.what);
        // The lid's line is a secondary one; only the desktop's refusal of the hold itself is orange.
        PopoverInputs in;
        in.decision = lidHold;
        in.lid = lidHoldView(true, true, c.grant, true);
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
    EXPECT_EQ(off.overview, "Sleep protection ready \u00b7 No active agent sessions");
    EXPECT_EQ(off.diagnostics, "off; last attempt: " + kUnavailable);
    // Off, no helper installed: nothing asks it, so nothing is said of it.
    const Surfaces offAndNoHelper = surfaces(WakeDecision::release("No active agent sessions"), false, {}, {}, false);
    EXPECT_EQ(offAndNoHelper.popoverFloor, "Stops <15% \u00b7 Lid hold OFF");
    EXPECT_EQ(offAndNoHelper.tooltip, "Quorvel: Ready \u2014 No active agent sessions");
    EXPECT_EQ(offAndNoHelper.powerPane, std::nullopt);
    EXPECT_EQ(offAndNoHelper.diagnostics, "off");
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
        EXPECT_EQ(s.tooltip.find("Lid hold"), std::string::npos);
        EXPECT_EQ(s.overview.find("Lid hold"), std::string::npos);
        EXPECT_EQ(s.diagnostics, "not requested; last attempt: " + *lidHoldProblemText(c.grant));
    }
}

// Lid protection on and no helper installed (a new user's default): no surface
// says the lid would be held; in every state each says it would not, and why.
TEST(HoldTexts, WithoutAHelperEverySurfaceSaysTheLidHoldIsUnavailableInEveryState) {
    const Date now = Date::fromSecondsSince1970(1'800'000'000.0);
    const std::string tail = " \u00b7 " + kUnavailable;
    const std::string refusal = "Inhibit refused";
    const DeepHoldGrant missed{State::unavailable, {}, std::nullopt};
    const WakeDecision ready = WakeDecision::release("No active agent sessions");
    const WakeDecision working = WakeDecision::hold("Claude Code working", 1, true);
    struct Case {
        const char* what;
        WakeDecision decision;
        DeepHoldGrant grant;
        IdleHoldState idle;
        std::optional<Date> pauseUntil;
        bool masterEnabled;
        // Expected: the popover's status and problem line, the Overview, the tooltip's first line, diagnostics.
        std::string popoverStatus;
        std::string popoverProblem;
        std::string overview;
        std::string tooltipHead;
        std::string diagnostics;
    };
    const std::vector<Case> cases = {
        {"idle", ready, {}, {}, std::nullopt, true, "Ready \u00b7 Monitoring budget", kUnavailable,
         "Sleep protection ready \u00b7 No active agent sessions" + tail, "Quorvel: Ready \u2014 No active agent sessions",
         "not requested; " + kUnavailable},
        {"idle after a hold the helper missed", ready, missed, {}, std::nullopt, true,
         "Ready \u00b7 Monitoring budget", kUnavailable, "Sleep protection ready \u00b7 No active agent sessions" + tail,
         "Quorvel: Ready \u2014 No active agent sessions", "not requested; " + kUnavailable},
        {"paused", WakeDecision::blocked(SafetyBlock::paused), {}, {}, now + 600, true,
         "Paused \u00b7 10m remaining", kUnavailable, "Protection suspended: Protection paused" + tail,
         "Quorvel: Blocked \u2014 Protection paused", "not requested; " + kUnavailable},
        {"switched off", WakeDecision::blocked(SafetyBlock::masterDisabled), {}, {}, std::nullopt, false, "Disabled",
         kUnavailable, "Protection suspended: Master switch disabled" + tail,
         "Quorvel: Blocked \u2014 Master switch disabled", "not requested; " + kUnavailable},
        {"blocked by the battery floor", WakeDecision::blocked(SafetyBlock::batteryBelowFloor), {}, {}, std::nullopt,
         true, "Blocked \u00b7 Battery level below safety cutoff", kUnavailable,
         "Protection suspended: Battery level below safety cutoff" + tail,
         "Quorvel: Blocked \u2014 Battery level below safety cutoff", "not requested; " + kUnavailable},
        {"holding, the helper not asked yet", working, {}, {Idle::held, {}, true}, std::nullopt, true,
         "Display awake \u00b7 00:18", kUnavailable, kClaudeWorking + tail, kAwakeTooltip, kUnavailable},
        {"holding, the helper missed", working, missed, {Idle::held, {}, true}, std::nullopt, true,
         "Display awake \u00b7 00:18", kUnavailable, kClaudeWorking + tail, kAwakeTooltip, kUnavailable},
        {"holding, the desktop not answered yet", working, {}, {Idle::pending, {}}, std::nullopt, true,
         "Awake requested \u00b7 not granted yet", kUnavailable,
         kClaudeWorking + " \u00b7 Keeping awake requested, not granted by the desktop yet" + tail,
         "Quorvel: Keeping awake requested (1 active) \u2014 the desktop has not granted it yet", kUnavailable},
        // The desktop's refusal leads; the lid's reason is the line under it.
        {"holding, the desktop refused", working, missed, {Idle::refused, refusal}, std::nullopt, true,
         "Not kept awake \u00b7 the desktop refused", "Sleep inhibitor not granted: " + refusal + "\n" + kUnavailable,
         kClaudeWorking + " \u00b7 Not kept awake: the desktop refused: " + refusal + tail,
         "Quorvel: Not kept awake (1 active) \u2014 the desktop refused: " + refusal, kUnavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Surfaces s = surfaces(c.decision, true, c.grant, c.idle, false, c.pauseUntil, c.masterEnabled);
        EXPECT_EQ(s.popoverStatus, c.popoverStatus);
        EXPECT_EQ(s.popoverFloor, "Stops <15%");  // never "Lid hold ON"
        EXPECT_EQ(s.popoverProblem.value_or("(none)"), c.popoverProblem);
        EXPECT_EQ(s.overview, c.overview);
        EXPECT_EQ(s.tooltip, c.tooltipHead + "\n" + kUnavailable);
        EXPECT_EQ(s.powerPane.value_or("(none)"), kUnavailable + kStartHint);
        EXPECT_EQ(s.diagnostics, c.diagnostics);

        // The setting off: the lid is not asked for, and nothing is said of the helper.
        const Surfaces off = surfaces(c.decision, false, c.grant, c.idle, false, c.pauseUntil, c.masterEnabled);
        EXPECT_EQ(off.popoverFloor, "Stops <15% \u00b7 Lid hold OFF");
        EXPECT_EQ(off.tooltip, c.tooltipHead);
        EXPECT_EQ(off.overview.find("Lid hold"), std::string::npos);
        EXPECT_EQ(off.powerPane, std::nullopt);

        // A helper installed: while nothing asks it, "ON" and no word of it.
        if (!c.decision.isHolding()) {
            const Surfaces there = surfaces(c.decision, true, {}, c.idle, true, c.pauseUntil, c.masterEnabled);
            EXPECT_EQ(there.popoverFloor, "Stops <15% \u00b7 Lid hold ON");
            EXPECT_EQ(there.popoverProblem, std::nullopt);
            EXPECT_EQ(there.tooltip, c.tooltipHead);
            EXPECT_EQ(there.powerPane, std::nullopt);
            EXPECT_EQ(there.diagnostics, "not requested");
        }
    }
}
