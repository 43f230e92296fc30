#pragma once
// What the main window shows, as plain values: the sidebar sections and the
// Overview pane's texts, colours and visibility. Widgets only copy these out.
#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/PowerSourceSnapshot.h"
#include "Policy/WakePolicyEngine.h"
#include "Power/DeepSleepController.h"
#include "Power/IdleWakeAssertionController.h"
#include "Sessions/AgentFamilyPresentation.h"
#include "Sessions/MascotVisualState.h"
#include "widgets/PaletteColor.h"

namespace quorvel {

// The sizes a window is planned at; a pane wider or taller than the room it
// gets scrolls. The smallest size keeps the sidebar and a readable part of a
// pane, so a window fits a small screen at twice the scale too.
inline constexpr QSize kShellMinimumSize{520, 340};
inline constexpr QSize kMainWindowSize{940, 600};
inline constexpr QSize kSettingsWindowSize{900, 560};

// What a window manager adds around a window (title bar and borders), assumed
// before the first window was shown with its real frame, in logical pixels.
inline constexpr QMargins kWindowFrameAllowance{6, 36, 6, 6};
// Where a window of the planned size opens in a screen's available area: no
// larger than the area less the frame, centred on `centre` (the area's centre
// by default) and moved so that its frame stays inside the area. The result is
// the window's own geometry (without the frame).
QRect fittedWindowGeometry(QSize planned, const QRect& area, std::optional<QPoint> centre = std::nullopt,
                           QMargins frame = kWindowFrameAllowance);

// The six sections of the main window in sidebar order; the title is the identity.
enum class QuorvelSidebarSection { overview, agents, appearance, power, budget, settings };

inline constexpr QuorvelSidebarSection kAllSidebarSections[] = {
    QuorvelSidebarSection::overview, QuorvelSidebarSection::agents, QuorvelSidebarSection::appearance,
    QuorvelSidebarSection::power,    QuorvelSidebarSection::budget, QuorvelSidebarSection::settings};

std::string_view rawValue(QuorvelSidebarSection section);  // the title
std::string_view iconName(QuorvelSidebarSection section);
// Exact title match (case and spacing included); none otherwise.
std::optional<QuorvelSidebarSection> sidebarSectionFromRaw(std::string_view raw);
// Spacing between a pane's elements, in points.
int paneSpacing(QuorvelSidebarSection section);

struct SidebarRowModel {
    std::string title;
    std::string icon;
    PaletteColor iconColor = PaletteColor::secondary;
    bool semibold = false;

    bool operator==(const SidebarRowModel&) const = default;
};
SidebarRowModel sidebarRowModel(QuorvelSidebarSection section, QuorvelSidebarSection selected);

// Overview ------------------------------------------------------------------

inline constexpr const char* kOverviewTitle = "Quorvel Protection Active";
inline constexpr const char* kOverviewFamiliesHeading = "Agent Families & Budget";
inline constexpr const char* kOverviewEmptyFamiliesText =
    "No agent activity detected. When Claude, Codex, Gemini, OpenCode, Antigravity, or Cursor run, their budget "
    "metrics and activity will appear here automatically.";

// A hold says what it says only once the desktop granted it, and otherwise
// that it is requested or refused (and why); one that needs the lid says
// "Lid-hold: Enabled" only once the helper granted the lease. Whatever the
// decision, a lid that would not be held says why at the end.
std::string overviewStatusText(const WakeDecision& decision, const LidHoldView& lid = {},
                               const IdleHoldState& idleHold = {IdleHoldState::State::held, {}});

struct MetricCardModel {
    std::string title;
    std::string value;
    std::string icon;
    PaletteColor color = PaletteColor::secondary;

    bool operator==(const MetricCardModel&) const = default;
};
std::vector<MetricCardModel> overviewMetricCards(int64_t activeWorkingCount, size_t familyCount,
                                                 const PowerSourceSnapshot& power);

struct PillModel {
    std::string text;
    PaletteColor color = PaletteColor::secondary;  // text colour; the fill is the same at low opacity

    bool operator==(const PillModel&) const = default;
};
PillModel familyStatePill(AgentState state);
// The low-budget badge; none when the family has no report or the report no alert.
std::optional<PillModel> familyBudgetBadge(const AgentFamilyPresentation& family);

struct FamilyRowModel {
    std::string id;
    std::string displayName;
    AgentType agentType = AgentType::custom;
    std::string subtitle;
    std::optional<PillModel> badge;
    PillModel statePill;

    bool operator==(const FamilyRowModel&) const = default;
};

struct OverviewModel {
    QuorvelVisualState mascotState = QuorvelVisualState::idle;
    std::string title;
    std::string statusText;
    bool masterEnabled = true;
    std::vector<MetricCardModel> cards;
    std::vector<FamilyRowModel> families;
    bool showsEmptyFamiliesText = true;

    bool operator==(const OverviewModel&) const = default;
};

struct OverviewInputs {
    WakeDecision decision = WakeDecision::initial();
    QuorvelVisualState visualState = QuorvelVisualState::idle;
    bool masterEnabled = true;
    int64_t activeWorkingCount = 0;
    std::vector<AgentFamilyPresentation> families;
    // The published families, read in place of `families` when set (they hold
    // every session: the pane reads them without a copy).
    const std::vector<AgentFamilyPresentation>* sharedFamilies = nullptr;
    PowerSourceSnapshot power;
    LidHoldView lid;
    IdleHoldState idleHold{IdleHoldState::State::held, {}};
};
OverviewModel overviewModel(const OverviewInputs& inputs);

} // namespace quorvel

namespace quorvel {

// Power & Safety ------------------------------------------------------------------

// A slider of `count` positions from `minimum` in steps of `step`.
struct SteppedRange {
    double minimum;
    double step;
    int count;

    double valueAt(int position) const { return minimum + step * position; }
    // The nearest position to a stored value (ends for values outside; the first for a non-finite one).
    int positionOf(double value) const;
};
inline constexpr SteppedRange kBatteryFloorRange{5, 5, 10};    // 5…50
inline constexpr SteppedRange kReleaseDelayRange{15, 15, 20};  // 15…300

// "Battery Safety Floor: 15%", the floor as stored.
std::string batteryFloorLabel(int64_t percent);
// "Release Debounce Delay: 30s", the fraction dropped; "—" for a value that is not finite.
std::string releaseDelayLabel(double seconds);
// Under the lid switch: why the lid would not be held and what to do about it
// (start the helper; log in at this computer), in every state; none while it
// holds or could be held, and none with the switch off.
std::optional<std::string> powerPaneLidStatus(const LidHoldView& lid);
// What a moved battery slider stores: its value with the fraction dropped.
int64_t batteryFloorFromSlider(double value);

} // namespace quorvel
