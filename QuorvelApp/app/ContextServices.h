/*
 * Declares adapters that each implement one of the view service interfaces over a single
 * reference: the application coordinator, the usage coordinator or the launch-at-login controller.
 * Agent detection reaches the shared registry instead. One of each is handed to the views through
 * their interface pointers, so every referenced object must outlive these adapters.
 */
#pragma once
// The views' services over the application's coordinators: what the
// application's context hands the windows, their panes and the onboarding
// sheet (services/ViewServices.h says what each one is).
#include "services/ViewServices.h"

namespace quorvel {

class AppCoordinator;
class UsageCoordinator;
class LaunchAtLoginController;

// Battery readings for the views, taken from the coordinator's battery monitor.
class CoordinatorPowerReadings final : public PowerReadings {
public:
    explicit CoordinatorPowerReadings(AppCoordinator& app) : app_(app) {}
    PowerSourceSnapshot powerSnapshot() const override;

private:
    AppCoordinator& app_;
};

// The coordinator's active session list, with notices when it or the agent families change.
class CoordinatorSessionActivity final : public SessionActivity {
public:
    explicit CoordinatorSessionActivity(AppCoordinator& app) : app_(app) {}
    SessionList sessions() const override;
    void subscribe(QObject* context, std::function<void()> onChange) override;

private:
    AppCoordinator& app_;
};

// Usage figures, export and reset over the usage coordinator; refresh asks for budget reports
// before summaries.
class UsageCoordinatorFigures final : public UsageFigures {
public:
    explicit UsageCoordinatorFigures(UsageCoordinator& usage) : usage_(usage) {}
    UsageSummary todaySummary() const override;
    std::vector<SessionUsageRecord> recentSessions() const override;
    BudgetReportMap latestBudgetReports() const override;
    std::optional<ProviderBudgetReport> budgetReport(AgentType agent) const override;
    std::string exportUsageJSON() const override;
    void resetUsageData() override;
    void refresh() override;
    void subscribe(QObject* context, std::function<void()> onChange) override;

private:
    UsageCoordinator& usage_;
};

// The agent registry's detections and snippets.
class RegistryAgentDetection final : public AgentDetection {
public:
    void detect(QObject* context, AgentType agent,
                std::function<void(std::optional<IntegrationStatus>)> done) override;
    void detectAll(QObject* context, std::function<void(DetectionResults)> done) override;
    std::optional<std::string> setupSnippet(AgentType agent) const override;
};

// The views' path into hook intake: the receiver's socket path and running state, and a way to
// hand the agent coordinator an event directly.
class CoordinatorHookIntake final : public HookIntake {
public:
    explicit CoordinatorHookIntake(AppCoordinator& app) : app_(app) {}
    std::string socketPath() const override;
    bool isRunning() const override;
    void deliverHookEvent(const HookEvent& event) override;

private:
    AppCoordinator& app_;
};

// The policy status line, the session count and whether a display hold is available, plus the
// diagnostics export and a sample notice.
class CoordinatorStatus final : public AppStatus {
public:
    explicit CoordinatorStatus(AppCoordinator& app) : app_(app) {}
    std::string policyStatus() const override;
    size_t sessionCount() const override;
    bool displayHoldAvailable() const override;
    // The coordinator's report: it also says what is held and what the helper granted.
    void exportDiagnosticsJSON(QObject* context, std::function<void(std::string)> done) const override;
    void testNotification() override;
    void subscribe(QObject* context, std::function<void()> onChange) override;

private:
    AppCoordinator& app_;
};

// Whether the application starts at login, read and set through the launch-at-login controller;
// setEnabled returns the controller's answer.
class AutostartLoginItem final : public LoginItem {
public:
    explicit AutostartLoginItem(LaunchAtLoginController& controller) : controller_(controller) {}
    bool isEnabled() const override;
    bool setEnabled(bool enabled) override;

private:
    LaunchAtLoginController& controller_;
};

} // namespace quorvel
