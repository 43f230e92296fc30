/*
 * Implements the tray's and the popover's sources over the application coordinator.
 * CoordinatorControls gives both sources the settings, the visual state and the user actions from
 * one coordinator, and is compiled here for those two source interfaces. The tray's source reads
 * the family summaries and subscribes to the single `changed` signal. The popover's source gathers
 * a full PopoverInputs on each call and listens to the coordinator, the settings store and today's
 * usage summary.
 */
#include "app/CoordinatorSources.h"

#include "Coordinator/AppCoordinator.h"
#include "Policy/SettingsStore.h"
#include "Power/BatteryMonitor.h"
#include "Sessions/AgentStateCoordinator.h"
#include "Usage/UsageCoordinator.h"

namespace quorvel {

template <class Source>
SettingsStore& CoordinatorControls<Source>::settings() const {
    return coordinator_.settings();
}
template <class Source>
QuorvelVisualState CoordinatorControls<Source>::dominantVisualState() const {
    return coordinator_.dominantVisualState();
}
template <class Source>
UserActions& CoordinatorControls<Source>::actions() {
    return coordinator_.actions();
}

// Explicit instantiations: the template's member bodies exist only in this file, so any other
// source type would fail to link.
template class CoordinatorControls<StatusBarSource>;
template class CoordinatorControls<MenuBarContentSource>;

// ---------------------------------------------------------------------------
// The tray's source

const WakeDecision& AppCoordinatorStatusSource::currentDecision() const { return coordinator_.currentDecision(); }

const std::vector<AgentFamilyPresentation>& AppCoordinatorStatusSource::agentFamilies() const {
    // The tray shows counts and states only: the summaries list no sessions.
    return coordinator_.agentFamilySummaries();
}

int64_t AppCoordinatorStatusSource::activeWorkingCount() const {
    return coordinator_.agentCoordinator().activeWorkingCount();
}

void AppCoordinatorStatusSource::subscribe(QObject* context, std::function<void()> onChange) {
    // Once per change: every evaluation, and every answer about the lid or
    // the idle hold, ends with `changed` (the tray reads all it shows then).
    QObject::connect(&coordinator_, &AppCoordinator::changed, context, std::move(onChange));
}

LidHoldView AppCoordinatorStatusSource::lidHoldView() const { return coordinator_.lidHoldView(); }
IdleHoldState AppCoordinatorStatusSource::idleHold() const { return coordinator_.idleHold(); }

// ---------------------------------------------------------------------------
// The popover's source

AppMenuBarContentSource::AppMenuBarContentSource(AppCoordinator& coordinator, UsageCoordinator& usage,
                                                 Actions actions)
    : CoordinatorControls(coordinator), usage_(usage), actions_(std::move(actions)) {}

// Each call reads the settings, the lid and idle holds, the decision, the battery and today's
// usage afresh. in.now comes from the coordinator's clock, the time against which pauseUntil can
// be compared.
PopoverInputs AppMenuBarContentSource::inputs() const {
    PopoverInputs in;
    const SettingsStore& s = coordinator_.settings();
    // services().clock must be set, because it is dereferenced here.
    in.now = coordinator_.services().clock->now();
    in.masterEnabled = s.masterEnabled();
    in.pauseUntil = s.pauseUntil();
    in.batteryFloorPercent = s.batteryFloorPercent();
    in.lid = coordinator_.lidHoldView();
    in.idleHold = coordinator_.idleHold();
    in.decision = coordinator_.currentDecision();
    in.elapsedProtectionSeconds = coordinator_.elapsedProtectionSeconds();
    in.snapshot = coordinator_.services().batteryMonitor->currentSnapshot();
    in.todaySummary = usage_.todaySummary();
    in.families = coordinator_.agentFamilies();
    in.activeWorkingCount = coordinator_.agentCoordinator().activeWorkingCount();
    return in;
}

void AppMenuBarContentSource::subscribe(QObject* context, std::function<void()> onChange) {
    QObject::connect(&coordinator_, &AppCoordinator::changed, context, onChange);
    // Queued, so the popover's callback runs from the event loop after the settings store's signal
    // has returned, not inside it.
    QObject::connect(&coordinator_.settings(), &SettingsStore::changed, context, onChange, Qt::QueuedConnection);
    QObject::connect(&usage_, &UsageCoordinator::todaySummaryChanged, context, onChange);
}

// Each action is optional: when one is unset, its call does nothing.
void AppMenuBarContentSource::openAppShell() {
    if (actions_.openAppShell) actions_.openAppShell();
}
void AppMenuBarContentSource::openSettings() {
    if (actions_.openSettings) actions_.openSettings();
}
void AppMenuBarContentSource::quit() {
    if (actions_.quit) actions_.quit();
}

} // namespace quorvel
