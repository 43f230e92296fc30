/*
 * Turns one PopoverInputs snapshot into the popover's texts, colours and flags, with no widget
 * code involved. statusSubtitle and statusSubtitleColor walk the same precedence: the master
 * switch off, then an active pause, then the wake decision (hold, release or blocked), and for a
 * hold the desktop's idle-hold state. powerPresentation builds the battery bar, the power and
 * floor lines, the hold-problem line and today's usage. controlsPresentation picks the bottom
 * buttons, and agentsPresentation builds one FamilyRowPresentation per family, expanded when its
 * id is in the caller's set.
 */
#include "popover/MenuBarContentModel.h"

#include <algorithm>
#include <cmath>

#include "Power/NotificationController.h"
#include "Usage/BudgetModel.h"
#include "Usage/LowBudgetAlert.h"

namespace quorvel {

namespace {

// Separator between the parts of a status line, e.g. "Paused · 12m remaining".
const QString kSep = QStringLiteral(" \u00B7 ");

// Builds the QString from the view's explicit size, so the view need not be null-terminated.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

PopoverColour colour(PopoverColourRole role, double opacity = 1.0) { return PopoverColour{role, opacity}; }

// Working or waiting sessions get a green state label; every other state is secondary.
bool isBusy(AgentState state) { return state == AgentState::working || state == AgentState::waiting; }

// Whole percent, halves away from zero.
long long roundedPercent(double value) {
    // llround of NaN or infinity is undefined, so those become 0. Halves round away from zero:
    // 49.5 gives 50 and -0.5 gives -1.
    if (!std::isfinite(value)) return 0;
    return std::llround(value);
}

} // namespace

QString formatElapsedTime(double seconds) {
    long long t = std::isfinite(seconds) ? static_cast<long long>(seconds) : 0;
    if (t < 0) t = 0;
    if (t >= 3600)
        return QString::asprintf("%02lld:%02lld:%02lld", t / 3600, (t % 3600) / 60, t % 60);
    // Here t is below 3600, so (t % 3600) / 60 is simply the minutes.
    return QString::asprintf("%02lld:%02lld", (t % 3600) / 60, t % 60);
}

// Uses the pause end and the clock from the same snapshot, so every caller in one refresh agrees.
bool isPauseActive(const PopoverInputs& in) { return isPauseActive(in.pauseUntil, in.now); }

QString statusSubtitle(const PopoverInputs& in) {
    // The master switch outranks a pause: a paused but disabled app reads "Disabled".
    if (!in.masterEnabled) return QStringLiteral("Disabled");
    if (isPauseActive(in)) {
        // The remaining time is divided by 60 and rounded up, so the last partial minute still
        // counts. For example, 61 seconds left gives ceil(1.02) = 2, which reads "Paused · 2m
        // remaining".
        const auto minutes = static_cast<long long>(std::ceil((*in.pauseUntil - in.now) / 60.0));
        return QStringLiteral("Paused") + kSep + QString::number(minutes) + QStringLiteral("m remaining");
    }
    return in.decision.match(
        [&](const WakeDecision::Hold& hold) -> QString {
            // Awake only once the desktop granted it; then what is held leads,
            // the lid counting only once the helper granted the lease (its
            // state otherwise is the floor line's).
            switch (in.idleHold.state) {
            // Only a granted hold goes on to name what is held. Refused, pending and not-yet-asked
            // states return fixed lines without an elapsed time.
            case IdleHoldState::State::held: break;
            case IdleHoldState::State::refused: return kHoldRefusedSubtitle;
            case IdleHoldState::State::none:
            case IdleHoldState::State::pending: return kHoldPendingSubtitle;
            }
            // The display is named only while its own hold is in force.
            const bool lidHeld = hold.requiresDeepHold && in.lid.state == LidHoldView::State::held;
            const QString held = lidHeld                 ? QStringLiteral("Lid-proof active")
                                 : in.idleHold.displayHeld ? QStringLiteral("Display awake")
                                                           : QStringLiteral("Awake");
            // For example: "Display awake · 00:42".
            return held + kSep + formatElapsedTime(in.elapsedProtectionSeconds);
        },
        [](const WakeDecision::Release&) -> QString {
            return QStringLiteral("Ready") + kSep + QStringLiteral("Monitoring budget");
        },
        [](const WakeDecision::Blocked& blocked) -> QString {
            // The block reason is shown by its raw value.
            return QStringLiteral("Blocked") + kSep + qs(rawValue(blocked.block));
        });
}

// Mirrors statusSubtitle's branches so text and colour agree: disabled is secondary, paused is
// orange, a hold follows the idle-hold state, blocked is red, and release is secondary.
PopoverColour statusSubtitleColor(const PopoverInputs& in) {
    if (!in.masterEnabled) return colour(PopoverColourRole::secondary);
    if (isPauseActive(in)) return colour(PopoverColourRole::orange);
    if (in.decision.isHolding()) {
        switch (in.idleHold.state) {
        case IdleHoldState::State::held: return colour(PopoverColourRole::primary);
        case IdleHoldState::State::refused: return colour(PopoverColourRole::orange);
        case IdleHoldState::State::none:
        case IdleHoldState::State::pending: return colour(PopoverColourRole::secondary);
        }
    }
    if (in.decision.isBlocked()) return colour(PopoverColourRole::red);
    return colour(PopoverColourRole::secondary);
}

PowerPresentation powerPresentation(const PopoverInputs& in, const QLocale& locale) {
    PowerPresentation p;
    // A missing battery reading is treated as 100%, so no floor alarm follows from it.
    const int64_t percent = in.snapshot.batteryPercent.value_or(100);
    const bool onAC = in.snapshot.isOnAC;
    const int64_t floor = in.batteryFloorPercent;
    // The floor counts as reached at or below it: with floor 15, a reading of 15 is reached. It
    // only changes colours while on battery, because AC wins in both colour choices.
    const bool floorReached = floor >= percent;
    p.percent = percent;
    // The fill is clamped to 0…1; the floor marker is not, so a floor of 15 gives 0.15 and a floor
    // above 100 lies past the bar.
    p.fillFraction = std::clamp(static_cast<double>(percent) / 100.0, 0.0, 1.0);
    p.floorFraction = static_cast<double>(floor) / 100.0;
    if (onAC) {
        p.gradientStart = colour(PopoverColourRole::yellow);
        p.gradientEnd = colour(PopoverColourRole::green);
    } else if (floorReached) {
        p.gradientStart = colour(PopoverColourRole::red);
        p.gradientEnd = colour(PopoverColourRole::orange);
    } else {
        p.gradientStart = colour(PopoverColourRole::green, 0.8);
        p.gradientEnd = colour(PopoverColourRole::green);
    }
    // The low-battery symbol depends only on the fixed 20% mark, not on the floor: at 18% with
    // floor 10 the symbol is battery.25 but coloured green.
    p.symbolName = onAC ? QStringLiteral("bolt.fill")
                        : (percent < 20 ? QStringLiteral("battery.25") : QStringLiteral("battery.100"));
    p.symbolColour = onAC ? colour(PopoverColourRole::yellow)
                          : (floorReached ? colour(PopoverColourRole::red) : colour(PopoverColourRole::green));
    p.powerText = onAC ? QStringLiteral("Power: Connected (%1%)").arg(percent)
                       : QStringLiteral("Battery: %1%").arg(percent);
    const std::optional<std::string> lidProblem = in.lid.problem();
    // A refused idle hold during a hold takes precedence, in orange. An empty failure text reads
    // "no answer", and the lid's problem, if any, follows on a second line.
    if (in.decision.isHolding() && in.idleHold.state == IdleHoldState::State::refused) {
        p.problemText = QString::fromUtf8(kHoldRefusedLinePrefix) +
                        QString::fromStdString(in.idleHold.failure.empty() ? std::string("no answer") : in.idleHold.failure);
        // The lid's own reason under it: the floor line has no word for it then.
        if (lidProblem) *p.problemText += QStringLiteral("\n") + QString::fromStdString(*lidProblem);
        p.problemColour = colour(PopoverColourRole::orange);
    } else if (lidProblem) {
        p.problemText = QString::fromStdString(*lidProblem);
        p.problemColour = colour(PopoverColourRole::secondary);
    }
    // The lid's word says what the setting does; when the lid is not held the
    // line under it says so instead, once.
    const QString lid = in.lid.state == LidHoldView::State::off ? QStringLiteral(" \u00B7 Lid hold OFF")
                        : lidProblem                 ? QString()
                                                     : QStringLiteral(" \u00B7 Lid hold ON");
    p.floorText = QStringLiteral("Stops <%1%").arg(floor) + lid;
    // The today line appears only from one token up, with the locale's digit grouping. The cost is
    // added only when an estimate exists, e.g. "($1.23" plus the suffix for unpriced tokens and
    // ")".
    if (in.todaySummary.totalTokens >= 1) {
        p.todayText = QStringLiteral("Today: ") + locale.toString(static_cast<qlonglong>(in.todaySummary.totalTokens)) +
                      QStringLiteral(" tokens");
        if (in.todaySummary.estimatedCostUSD)
            p.todayCostText = QStringLiteral("(") + QString::asprintf("$%.2f", *in.todaySummary.estimatedCostUSD) +
                              QString::fromStdString(estimateSuffix(in.todaySummary.unpricedTokens)) +
                              QStringLiteral(")");
    }
    return p;
}

ControlsPresentation controlsPresentation(const PopoverInputs& in) {
    ControlsPresentation c;
    // While disabled, resuming would only clear the pause and leave "Disabled":
    // the controls offer "Enable" (and the pauses) instead.
    c.showResume = isPauseActive(in) && in.masterEnabled;
    // The label names what pressing it would do, the opposite of the current state.
    c.toggleLabel = in.masterEnabled ? QStringLiteral("Disable") : QStringLiteral("Enable");
    return c;
}

FamilyRowPresentation familyRowPresentation(const AgentFamilyPresentation& family, bool expanded) {
    FamilyRowPresentation r;
    r.id = family.id;
    r.agentType = family.agentType;
    r.name = QString::fromStdString(family.displayName);
    r.summaryLine = QString::fromStdString(family.budgetSummaryLine());
    r.expanded = expanded;
    // An exhausted budget gets a red badge; any other low level gets orange.
    if (family.budgetReport && family.budgetReport->lowBudgetAlert) {
        const LowBudgetLevel level = family.budgetReport->lowBudgetAlert->level;
        r.alertText = qs(displayLabel(level));
        r.alertColour = colour(level == LowBudgetLevel::exhausted ? PopoverColourRole::red : PopoverColourRole::orange);
    }
    // Working is green, semibold and has a dot. Waiting is orange with a dot, which the view draws
    // medium. Every other state uses its own label in secondary with no dot.
    switch (family.aggregateState) {
    case AgentState::working:
        r.stateText = QStringLiteral("Working");
        r.stateColour = colour(PopoverColourRole::green);
        r.stateBold = true;
        r.showDot = true;
        break;
    case AgentState::waiting:
        r.stateText = QStringLiteral("Waiting");
        r.stateColour = colour(PopoverColourRole::orange);
        r.showDot = true;
        break;
    default:
        r.stateText = qs(displayLabel(family.aggregateState));
        r.stateColour = colour(PopoverColourRole::secondary);
        break;
    }
    // A chevron appears only when there is more to show: more than one session, more than one
    // host, or a budget report.
    const bool chevron = family.sessionCount > 1 || family.hosts.size() > 1 || family.budgetReport.has_value();
    if (chevron) r.chevronSymbol = expanded ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right");

    if (family.budgetReport) {
        r.hasBudget = true;
        const ProviderBudgetReport& report = *family.budgetReport;
        // The context line reads "<remaining> / <window> (73%)" and the quota line "73% left",
        // both with percentages rounded by roundedPercent.
        if (const auto& context = report.context.value())
            r.contextText = QString::fromStdString(context->formattedTokensRemaining()) + QStringLiteral(" / ") +
                            QString::fromStdString(context->formattedContextWindow()) +
                            QString::asprintf(" (%lld%%)", roundedPercent(context->percentageRemaining));
        if (const auto& quota = report.quota.value())
            r.quotaText = QString::asprintf("%lld%% left", roundedPercent(quota->percentageRemaining));
    }
    // The session lines only for a row that shows them: a collapsed family
    // of thousands of sessions would otherwise cost a line each at every
    // refresh of the popover.
    if (!expanded) return r;
    // Hosts and sessions keep the family's order. Each session reads "• Session (<integration
    // name>)" with its own state label.
    for (const AgentHostPresentation& host : family.hosts) {
        HostBlockPresentation h;
        h.id = host.id;
        h.name = QString::fromStdString(host.hostAppName);
        for (const SharedSession& shared : host.sessions) {
            const AgentSession& session = *shared;
            SessionLinePresentation s;
            s.id = session.id;
            s.text = QStringLiteral("\u2022 Session (") + qs(displayName(session.integrationType)) + QStringLiteral(")");
            s.stateText = qs(displayLabel(session.state));
            s.stateColour = colour(isBusy(session.state) ? PopoverColourRole::green : PopoverColourRole::secondary);
            h.sessions.push_back(std::move(s));
        }
        r.hosts.push_back(std::move(h));
    }
    return r;
}

AgentsPresentation agentsPresentation(const PopoverInputs& in, const std::set<std::string>& expandedFamilyIds) {
    AgentsPresentation a;
    // The badge reads "3 Working" for a count of 3, and "Idle" for zero or below.
    a.badgeWorking = in.activeWorkingCount >= 1;
    a.badgeText = a.badgeWorking ? QStringLiteral("%1 Working").arg(in.activeWorkingCount) : QStringLiteral("Idle");
    // With no families the empty state shows and there are no rows.
    a.showEmptyState = in.families.empty();
    for (const AgentFamilyPresentation& family : in.families)
        a.rows.push_back(familyRowPresentation(family, expandedFamilyIds.count(family.id) > 0));
    return a;
}

} // namespace quorvel
