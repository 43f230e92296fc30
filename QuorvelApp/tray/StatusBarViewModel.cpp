/*
 * Free functions that turn the wake decision, the agent families, the lid problem and the
 * idle-hold state into what the tray shows: the tooltip, the menu header and entries, the icon
 * plan, the animation interval and the popover's placement. None of them keeps state, so each
 * result depends only on its arguments and they can be called in any order.
 */
#include "tray/StatusBarViewModel.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

namespace {

constexpr const char* kEmDash = "\xE2\x80\x94";
constexpr const char* kEllipsis = "\xE2\x80\xA6";

// Working and waiting both count as busy, so a waiting family's budget is still preferred over an
// idle one's.
bool isBusy(AgentState state) { return state == AgentState::working || state == AgentState::waiting; }

// The third field is false for separators and for the header, which cannot be chosen, and true for
// every actionable item built by item().
StatusMenuEntry separator() { return StatusMenuEntry{true, {}, false, {}, StatusMenuAction::none}; }

StatusMenuEntry item(std::string title, std::string shortcut, StatusMenuAction action) {
    return StatusMenuEntry{false, std::move(title), true, std::move(shortcut), action};
}

} // namespace

// Either switch alone disables the status: the master switch being off, or a pause whose deadline
// is still ahead of now.
bool isStatusDisabled(bool masterEnabled, const std::optional<Date>& pauseUntil, Date now) {
    return !masterEnabled || isPauseActive(pauseUntil, now);
}

// The first busy family wins, else the first family. With [A idle, B working] this gives "B: "
// plus B's budget line. An empty list gives none, so callers fall back to the decision's reason.
std::optional<std::string> statusBudgetSuffix(const std::vector<AgentFamilyPresentation>& families) {
    if (families.empty()) return std::nullopt;
    auto it = std::find_if(families.begin(), families.end(),
                           [](const AgentFamilyPresentation& f) { return isBusy(f.aggregateState); });
    const AgentFamilyPresentation& family = it != families.end() ? *it : families.front();
    return family.displayName + ": " + family.budgetSummaryLine();
}

std::string statusTooltip(const WakeDecision& decision, const std::vector<AgentFamilyPresentation>& families,
                          const LidHoldView& lid, const IdleHoldState& idleHold) {
    // Why the lid would not be held is a line of its own, in every state.
    const std::string lidLine = lid.problem() ? "\n" + *lid.problem() : std::string();
    // Hold splits on the idle-hold state, because a hold the desktop has not granted must not read
    // as awake. Release and Blocked show the same text whatever the idle-hold state is.
    return decision.match(
        [&](const WakeDecision::Hold& hold) {
            // With two active agents this reads " (2 active) ", spaced to sit between the state
            // word and the dash.
            const std::string count = " (" + std::to_string(hold.activeAgentCount) + " active) ";
            std::string tip;
            switch (idleHold.state) {
            case IdleHoldState::State::held:
                tip = "Quorvel: Awake" + count + kEmDash + " " + statusBudgetSuffix(families).value_or(hold.reason);
                break;
            case IdleHoldState::State::refused:
                // An empty failure text would leave the sentence hanging, so "no answer" stands
                // in.
                tip = "Quorvel: Not kept awake" + count + kEmDash + " the desktop refused: " +
                      (idleHold.failure.empty() ? std::string("no answer") : idleHold.failure);
                break;
            case IdleHoldState::State::none:
            case IdleHoldState::State::pending:
                tip = "Quorvel: Keeping awake requested" + count + kEmDash + " the desktop has not granted it yet";
                break;
            }
            return tip + lidLine;
        },
        [&](const WakeDecision::Release& release) {
            return std::string("Quorvel: Ready ") + kEmDash + " " + statusBudgetSuffix(families).value_or(release.reason) +
                   lidLine;
        },
        [&](const WakeDecision::Blocked& blocked) {
            return std::string("Quorvel: Blocked ") + kEmDash + " " + std::string(rawValue(blocked.block)) + lidLine;
        });
}

// Uses the same three hold wordings as the tooltip, but always shows the decision's own reason
// rather than a family's budget line.
std::string contextMenuHeader(const WakeDecision& decision, const IdleHoldState& idleHold) {
    const std::string prefix = std::string("Quorvel ") + kEmDash + " ";
    return decision.match(
        [&](const WakeDecision::Hold& hold) {
            const char* state = idleHold.state == IdleHoldState::State::held      ? "Awake: "
                                : idleHold.state == IdleHoldState::State::refused ? "Not kept awake: "
                                                                                  : "Awake requested: ";
            return prefix + state + hold.reason + " (" + std::to_string(hold.activeAgentCount) + " active)";
        },
        [&](const WakeDecision::Release& release) { return prefix + "Ready: " + release.reason; },
        [&](const WakeDecision::Blocked& blocked) { return prefix + "Blocked: " + std::string(rawValue(blocked.block)); });
}

std::vector<StatusMenuEntry> contextMenuEntries(const WakeDecision& decision, bool masterEnabled, bool paused,
                                                const IdleHoldState& idleHold) {
    std::vector<StatusMenuEntry> entries;
    entries.push_back(StatusMenuEntry{false, contextMenuHeader(decision, idleHold), false, {}, StatusMenuAction::none});
    entries.push_back(separator());
    entries.push_back(item(std::string("Open Quorvel") + kEllipsis, "Ctrl+O", StatusMenuAction::openAppShell));
    entries.push_back(separator());
    // Resuming while disabled would leave protection off: "Enable Quorvel" is the way back then.
    if (paused && masterEnabled) {
        entries.push_back(item("Resume Protection", "Ctrl+R", StatusMenuAction::resume));
    } else {
        entries.push_back(item("Pause for 30 Minutes", {}, StatusMenuAction::pause30));
        entries.push_back(item("Pause for 1 Hour", {}, StatusMenuAction::pause1h));
    }
    entries.push_back(item(masterEnabled ? "Disable Quorvel" : "Enable Quorvel", {}, StatusMenuAction::toggleMaster));
    entries.push_back(separator());
    entries.push_back(item(std::string("Settings") + kEllipsis, "Ctrl+,", StatusMenuAction::openSettings));
    entries.push_back(separator());
    entries.push_back(item("Quit Quorvel", "Ctrl+Q", StatusMenuAction::quit));
    return entries;
}

StatusIconPlan statusIconPlan(QuorvelVisualState state, int64_t activeWorkingCount, bool isDisabled, bool reduceMotion) {
    // Animation runs only when the state animates, the status is not disabled and reduce motion is
    // off; any of these stops it.
    return StatusIconPlan{state, activeWorkingCount, isDisabled, isAnimated(state) && !isDisabled && !reduceMotion};
}

int animationIntervalMs(QuorvelVisualState state) {
    // The frame duration is scaled by 1000 and rounded to whole milliseconds, so 0.125 becomes
    // 125.
    return static_cast<int>(std::lround(defaultFrameDuration(state) * 1000.0));
}

// The popover is centred on the icon. It sits just below the icon, or above it when the icon is in
// the screen's lower half. With no usable icon rectangle it opens at the cursor. It is then pushed
// back inside the screen area.
QRect popoverGeometry(const std::optional<QRect>& trayIconGeometry, QPoint cursor, QSize size, QRect screenArea) {
    QPoint topLeft;
    if (trayIconGeometry && trayIconGeometry->isValid() && !trayIconGeometry->isEmpty()) {
        const QRect& icon = *trayIconGeometry;
        // For an icon at x=100 of width 20 and a popover 300 wide: 100 + (20 - 300) / 2 = -40,
        // which the clamp below moves to the area's left edge.
        topLeft.setX(icon.x() + (icon.width() - size.width()) / 2);
        // A panel in the lower half of the screen opens the popover upwards.
        const bool panelAtBottom = screenArea.isValid() && icon.center().y() > screenArea.center().y();
        // QRect's bottom() is inclusive, hence the +1 to start on the row under the icon.
        topLeft.setY(panelAtBottom ? icon.top() - size.height() : icon.bottom() + 1);
    } else {
        topLeft = cursor;
    }
    QRect rect(topLeft, size);
    if (screenArea.isValid() && !screenArea.isEmpty()) {
        // Right and bottom are clamped before left and top, so a popover larger than the area
        // keeps its top-left corner visible.
        if (rect.right() > screenArea.right()) rect.moveRight(screenArea.right());
        if (rect.bottom() > screenArea.bottom()) rect.moveBottom(screenArea.bottom());
        if (rect.left() < screenArea.left()) rect.moveLeft(screenArea.left());
        if (rect.top() < screenArea.top()) rect.moveTop(screenArea.top());
    }
    return rect;
}

} // namespace quorvel
