/*
 * Turns application state into plain models the main window draws. These cover window geometry
 * fitted to a screen area, the sidebar sections with their titles, icon names and pane spacing,
 * and the overview's status line, metric cards and family rows. They also cover the power pane's
 * slider positions and labels. The functions shown keep no state: each builds its result from its
 * arguments, and overviewModel composes the smaller builders.
 */
#include "window/MainWindowViewModel.h"

#include <algorithm>
#include <string>

namespace quorvel {

// Take a plan of 1200 × 900 in a 1000 × 800 area at the origin with a 30-pixel top frame. The room
// is then 1000 × 770, the framed rect is 1000 × 800, and the result is the client rect at (0,30),
// 1000 × 770.
QRect fittedWindowGeometry(QSize planned, const QRect& area, std::optional<QPoint> centre, QMargins frame) {
    const QMargins& f = frame;
    // The floor of 1 keeps the room positive when the frame is larger than the area.
    const QSize room(std::max(1, area.width() - f.left() - f.right()), std::max(1, area.height() - f.top() - f.bottom()));
    QRect framed(QPoint(0, 0), planned.boundedTo(room).grownBy(f));
    framed.moveCenter(centre.value_or(area.center()));
    // Inside the area: the right and bottom edges first, so the title bar wins.
    if (framed.right() > area.right()) framed.moveRight(area.right());
    if (framed.bottom() > area.bottom()) framed.moveBottom(area.bottom());
    if (framed.left() < area.left()) framed.moveLeft(area.left());
    if (framed.top() < area.top()) framed.moveTop(area.top());
    // The result is the client rectangle, without the frame.
    return framed.marginsRemoved(f);
}

namespace {
struct SectionInfo {
    QuorvelSidebarSection section;
    const char* title;
    const char* icon;
    int spacing;
};
// info indexes this table by the enum's value, so the rows must stay in the enum's order. Titles
// double as raw values for parsing, so each must be unique.
constexpr SectionInfo kSections[] = {
    {QuorvelSidebarSection::overview, "Overview", "gauge.with.needle.fill", 18},
    {QuorvelSidebarSection::agents, "Agents", "circle.grid.2x2.fill", 16},
    {QuorvelSidebarSection::appearance, "Appearance", "sparkles", 20},
    {QuorvelSidebarSection::power, "Power & Safety", "bolt.shield.fill", 18},
    {QuorvelSidebarSection::budget, "Budget & Analytics", "chart.bar.xaxis", 20},
    {QuorvelSidebarSection::settings, "Settings", "gearshape.fill", 18},
};
const SectionInfo& info(QuorvelSidebarSection section) { return kSections[static_cast<int>(section)]; }

constexpr const char* kMiddleDot = " \u00B7 ";
} // namespace

std::string_view rawValue(QuorvelSidebarSection section) { return info(section).title; }
std::string_view iconName(QuorvelSidebarSection section) { return info(section).icon; }
int paneSpacing(QuorvelSidebarSection section) { return info(section).spacing; }

// Only an exact, case-sensitive title matches; anything else gives nullopt.
std::optional<QuorvelSidebarSection> sidebarSectionFromRaw(std::string_view raw) {
    for (const SectionInfo& s : kSections)
        if (raw == s.title) return s.section;
    return std::nullopt;
}

SidebarRowModel sidebarRowModel(QuorvelSidebarSection section, QuorvelSidebarSection selected) {
    const bool isSelected = section == selected;
    return {std::string(rawValue(section)), std::string(iconName(section)),
            isSelected ? PaletteColor::accent : PaletteColor::secondary, isSelected};
}

std::string overviewStatusText(const WakeDecision& decision, const LidHoldView& lid, const IdleHoldState& idleHold) {
    // Why the lid would not be held ends the line in every state.
    const std::string lidTail = lid.problem() ? kMiddleDot + *lid.problem() : std::string();
    return decision.match(
        [&](const WakeDecision::Hold& hold) {
            const std::string head = hold.reason + " (" + std::to_string(hold.activeAgentCount) + " active)" + kMiddleDot;
            // The checks go in order: a refusal, then a hold not yet granted, then a lid problem,
            // then the deep-hold state.
            if (idleHold.state == IdleHoldState::State::refused)
                return head + "Not kept awake: the desktop refused: " +
                       (idleHold.failure.empty() ? std::string("no answer") : idleHold.failure) + lidTail;
            if (idleHold.state != IdleHoldState::State::held)
                return head + "Keeping awake requested, not granted by the desktop yet" + lidTail;
            // Here the lid problem ends the line directly; head already ends in the middle dot, so
            // lidTail is not added twice.
            if (auto problem = lid.problem()) return head + *problem;
            // The state reads Disabled when no deep hold is needed or the lid hold is off.
            // Otherwise it reads Enabled only when the lid is held, and Requested in any other lid
            // state.
            if (!hold.requiresDeepHold || lid.state == LidHoldView::State::off) return head + "Lid-hold: Disabled";
            return head + "Lid-hold: " + (lid.state == LidHoldView::State::held ? "Enabled" : "Requested");
        },
        [&](const WakeDecision::Release& release) {
            return std::string("Sleep protection ready") + kMiddleDot + release.reason + lidTail;
        },
        [&](const WakeDecision::Blocked& blocked) {
            return "Protection suspended: " + std::string(rawValue(blocked.block)) + lidTail;
        });
}

std::vector<MetricCardModel> overviewMetricCards(int64_t activeWorkingCount, size_t familyCount,
                                                 const PowerSourceSnapshot& power) {
    std::vector<MetricCardModel> cards;
    cards.push_back({"Active Working", std::to_string(activeWorkingCount), "bolt.fill", PaletteColor::green});
    cards.push_back({"Monitored Families", std::to_string(familyCount), "square.stack.3d.up.fill",
                     PaletteColor::accent});
    if (power.isOnAC)
        cards.push_back({"Power Source", "Connected (AC)", "powerplug.fill", PaletteColor::yellow});
    else
        cards.push_back({"Battery Level", std::to_string(power.batteryPercent.value_or(0)) + "%", "battery.100",
                         PaletteColor::green});
    return cards;
}

PillModel familyStatePill(AgentState state) {
    // Only working and waiting count as active and show green; every other state is secondary.
    const bool active = state == AgentState::working || state == AgentState::waiting;
    return {std::string(displayLabel(state)), active ? PaletteColor::green : PaletteColor::secondary};
}

std::optional<PillModel> familyBudgetBadge(const AgentFamilyPresentation& family) {
    // No badge appears without a report or without an alert. An exhausted budget is red and any
    // other level orange.
    if (!family.budgetReport || !family.budgetReport->lowBudgetAlert) return std::nullopt;
    const LowBudgetLevel level = family.budgetReport->lowBudgetAlert->level;
    return PillModel{std::string(displayLabel(level)),
                     level == LowBudgetLevel::exhausted ? PaletteColor::red : PaletteColor::orange};
}

OverviewModel overviewModel(const OverviewInputs& inputs) {
    OverviewModel model;
    model.mascotState = inputs.visualState;
    model.title = kOverviewTitle;
    model.statusText = overviewStatusText(inputs.decision, inputs.lid, inputs.idleHold);
    model.masterEnabled = inputs.masterEnabled;
    // Shared families, when present, replace the inputs' own list for both the card count and the
    // rows.
    const std::vector<AgentFamilyPresentation>& families = inputs.sharedFamilies ? *inputs.sharedFamilies : inputs.families;
    model.cards = overviewMetricCards(inputs.activeWorkingCount, families.size(), inputs.power);
    for (const AgentFamilyPresentation& family : families)
        model.families.push_back({family.id, family.displayName, family.agentType, family.budgetSummaryLine(),
                                  familyBudgetBadge(family), familyStatePill(family.aggregateState)});
    model.showsEmptyFamiliesText = model.families.empty();
    return model;
}

} // namespace quorvel

#include <cmath>

#include "Foundation/Numbers.h"

namespace quorvel {

// The value snaps to the nearest step and is clamped to 0…count − 1; a non-finite value gives 0.
// With minimum 10, step 5 and count 9, a value of 22 gives round(2.4) = 2, and 100 gives 8.
int SteppedRange::positionOf(double value) const {
    if (!std::isfinite(value)) return 0;
    const double position = std::round((value - minimum) / step);
    if (position <= 0) return 0;
    if (position >= count - 1) return count - 1;
    return static_cast<int>(position);
}

std::string batteryFloorLabel(int64_t percent) {
    return "Battery Safety Floor: " + std::to_string(percent) + "%";
}

std::string releaseDelayLabel(double seconds) {
    if (!std::isfinite(seconds)) return "Release Debounce Delay: \u2014";
    // Seconds are truncated, so 2.9 shows as "2s".
    return "Release Debounce Delay: " + std::to_string(clampToInt64(std::trunc(seconds))) + "s";
}

// The slider value is truncated toward zero before clampToInt64.
int64_t batteryFloorFromSlider(double value) { return clampToInt64(std::trunc(value)); }

std::optional<std::string> powerPaneLidStatus(const LidHoldView& lid) {
    std::optional<std::string> problem = lid.problem();
    // A fix is only appended after a problem; with no problem the result is nullopt, even when a
    // fix exists.
    if (problem)
        if (auto fix = lid.fix()) *problem += ". " + *fix;
    return problem;
}

} // namespace quorvel
