#pragma once
// What the tray shows, computed from the published state alone: tooltip,
// context-menu entries, icon inputs, animation pace and the popover's place.
// No widgets here, so every rule is testable on its own.
#include <QPoint>
#include <QRect>
#include <QSize>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Date.h"
#include "Policy/WakePolicyEngine.h"
#include "Power/DeepSleepController.h"
#include "Power/IdleWakeAssertionController.h"
#include "Sessions/AgentFamilyPresentation.h"
#include "Sessions/MascotVisualState.h"

namespace quorvel {

// The icon shows the disabled glyph when the master switch is off or a pause is in force.
bool isStatusDisabled(bool masterEnabled, const std::optional<Date>& pauseUntil, Date now);

// "<family>: <budget line>" of the first working or waiting family, else of
// the first family; none for an empty list.
std::optional<std::string> statusBudgetSuffix(const std::vector<AgentFamilyPresentation>& families);
// The tray tooltip (and accessible name). A hold says "Awake" only once the
// desktop granted it, and otherwise that it is requested or refused (and why);
// a lid that would not be held (the helper did not grant it, or none is there)
// is a line of its own in every state.
std::string statusTooltip(const WakeDecision& decision, const std::vector<AgentFamilyPresentation>& families,
                          const LidHoldView& lid = {},
                          const IdleHoldState& idleHold = {IdleHoldState::State::held, {}});
// The context menu's first, disabled line; "Awake" only once the desktop granted the hold.
std::string contextMenuHeader(const WakeDecision& decision,
                              const IdleHoldState& idleHold = {IdleHoldState::State::held, {}});

enum class StatusMenuAction { none, openAppShell, resume, pause30, pause1h, toggleMaster, openSettings, quit };

struct StatusMenuEntry {
    bool isSeparator = false;
    std::string title;
    bool enabled = true;
    std::string shortcut;  // QKeySequence portable text, e.g. "Ctrl+O"; empty for none
    StatusMenuAction action = StatusMenuAction::none;

    bool operator==(const StatusMenuEntry&) const = default;
};

// The visible entries, top to bottom.
std::vector<StatusMenuEntry> contextMenuEntries(const WakeDecision& decision, bool masterEnabled, bool paused,
                                                const IdleHoldState& idleHold = {IdleHoldState::State::held, {}});

// What the icon should be after a sync.
struct StatusIconPlan {
    QuorvelVisualState state = QuorvelVisualState::idle;
    int64_t activeCount = 0;  // the badge: sessions working or waiting
    bool isDisabled = false;
    bool animate = false;

    bool operator==(const StatusIconPlan&) const = default;
};

StatusIconPlan statusIconPlan(QuorvelVisualState state, int64_t activeWorkingCount, bool isDisabled, bool reduceMotion);

// Milliseconds between animation frames of a state.
int animationIntervalMs(QuorvelVisualState state);

inline constexpr QSize kPopoverSize{350, 420};
// The popover's border, and its distance from the screen's edges when it is as tall as the screen.
inline constexpr int kPopoverBorder = 1;
inline constexpr int kPopoverScreenMargin = 6;

// Where the popover goes: centred under the tray icon (above it when the
// panel is at the bottom of the screen), else with its top-left at the
// cursor; always kept inside the screen's available area.
QRect popoverGeometry(const std::optional<QRect>& trayIconGeometry, QPoint cursor, QSize size, QRect screenArea);

} // namespace quorvel
