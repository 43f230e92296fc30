/*
 * Implements the views' services as thin forwarders. Power, sessions, hook intake and status go to
 * the application coordinator and its services, usage figures go to the usage coordinator, agent
 * detection goes to the shared agent registry, and the login item goes to the launch-at-login
 * controller. Reads return whatever the target holds at the time of the call. Each subscribe
 * connects change signals to a callback whose connections end when context is destroyed. No
 * adapter keeps any state beyond the reference it was built over.
 */
#include "app/ContextServices.h"

#include "Coordinator/AppCoordinator.h"
#include "Hooks/AgentRegistry.h"
#include "Hooks/HookEventReceiver.h"
#include "Hooks/SetupSnippet.h"
#include "Power/BatteryMonitor.h"
#include "Power/LaunchAtLoginController.h"
#include "Power/NotificationController.h"
#include "Sessions/AgentStateCoordinator.h"
#include "Usage/UsageCoordinator.h"

namespace quorvel {

PowerSourceSnapshot CoordinatorPowerReadings::powerSnapshot() const {
    // Reads the battery monitor's current snapshot on every call; nothing is cached here.
    return app_.services().batteryMonitor->currentSnapshot();
}

SessionList CoordinatorSessionActivity::sessions() const { return app_.activeSessionsList(); }

// Two signals feed one callback, so a change to both the families and the session list calls
// onChange twice.
void CoordinatorSessionActivity::subscribe(QObject* context, std::function<void()> onChange) {
    QObject::connect(&app_, &AppCoordinator::agentFamiliesChanged, context, onChange);
    QObject::connect(&app_, &AppCoordinator::activeSessionsListChanged, context, onChange);
}

UsageSummary UsageCoordinatorFigures::todaySummary() const { return usage_.todaySummary(); }
std::vector<SessionUsageRecord> UsageCoordinatorFigures::recentSessions() const { return usage_.recentSessions(); }
BudgetReportMap UsageCoordinatorFigures::latestBudgetReports() const { return usage_.latestBudgetReports(); }
std::optional<ProviderBudgetReport> UsageCoordinatorFigures::budgetReport(AgentType agent) const {
    return usage_.budgetReport(agent);
}
std::string UsageCoordinatorFigures::exportUsageJSON() const { return usage_.exportUsageJSON(); }
void UsageCoordinatorFigures::resetUsageData() { usage_.resetUsageData(); }

void UsageCoordinatorFigures::refresh() {
    // Both run in order on the coordinator's one worker, so the summaries follow the reports.
    usage_.refreshBudgetReports();
    usage_.refreshSummaries();
}

// Three signals feed one callback, so one refresh that changes the reports and the summaries can
// call onChange more than once.
void UsageCoordinatorFigures::subscribe(QObject* context, std::function<void()> onChange) {
    QObject::connect(&usage_, &UsageCoordinator::todaySummaryChanged, context, onChange);
    QObject::connect(&usage_, &UsageCoordinator::recentSessionsChanged, context, onChange);
    QObject::connect(&usage_, &UsageCoordinator::latestBudgetReportsChanged, context, onChange);
}

void RegistryAgentDetection::detect(QObject* context, AgentType agent,
                                    std::function<void(std::optional<IntegrationStatus>)> done) {
    // The registry detects the one agent, and the callback picks that agent's entry out of the
    // results, giving nullopt when the results have no entry for it.
    AgentRegistry::shared().detect(agent, context, [agent, done = std::move(done)](DetectionResults results) {
        auto it = results.find(agent);
        done(it == results.end() ? std::nullopt : std::optional<IntegrationStatus>(std::move(it->second)));
    });
}

void RegistryAgentDetection::detectAll(QObject* context, std::function<void(DetectionResults)> done) {
    AgentRegistry::shared().detectAll(context, std::move(done));
}

// Returns nullopt when the registry has no adapter for the agent, or when the adapter yields no
// copyable snippet. Otherwise it returns the snippet's body, built with the relay command.
std::optional<std::string> RegistryAgentDetection::setupSnippet(AgentType agent) const {
    auto adapter = AgentRegistry::shared().adapter(agent);
    if (!adapter) return std::nullopt;
    auto snippet = copyableSetupSnippet(*adapter, snippetRelayCommand());
    if (!snippet) return std::nullopt;
    return std::move(snippet->body);
}

// The coordinator's services must hold a hook receiver, because it is dereferenced here without a
// check.
std::string CoordinatorHookIntake::socketPath() const { return app_.services().hookReceiver->socketPath(); }

bool CoordinatorHookIntake::isRunning() const { return app_.services().hookReceiver->isRunning(); }

// The event skips the socket and goes straight to the agent coordinator.
void CoordinatorHookIntake::deliverHookEvent(const HookEvent& event) {
    app_.agentCoordinator().didReceiveHookEvent(event);
}

std::string CoordinatorStatus::policyStatus() const { return app_.currentDecision().statusDescription(); }
// The number of sessions in the coordinator's active list at the moment of the call.
size_t CoordinatorStatus::sessionCount() const { return app_.activeSessionsList().size(); }
bool CoordinatorStatus::displayHoldAvailable() const { return app_.displayHoldAvailable(); }

void CoordinatorStatus::exportDiagnosticsJSON(QObject* context, std::function<void(std::string)> done) const {
    app_.exportDiagnosticsJSON(context, std::move(done));
}

// Sends a protection-started notice with a count of one as the sample.
void CoordinatorStatus::testNotification() { app_.services().notifications->notifyProtectionStarted(1); }

// One signal feeds the callback, so each change calls onChange once.
void CoordinatorStatus::subscribe(QObject* context, std::function<void()> onChange) {
    QObject::connect(&app_, &AppCoordinator::changed, context, std::move(onChange));
}

bool AutostartLoginItem::isEnabled() const { return controller_.isEnabled(); }
bool AutostartLoginItem::setEnabled(bool enabled) { return controller_.setEnabled(enabled); }

} // namespace quorvel
