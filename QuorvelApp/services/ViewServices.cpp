/*
 * Supplies a null object for each service interface, each answering with empty or default values
 * and doing nothing when told to act. Every none() returns one function-local static, built on
 * first call and shared by every caller. Callbacks handed to the asynchronous methods run at once,
 * on the caller's thread, before the method returns.
 */
#include "services/ViewServices.h"

#include "Hooks/HookEventReceiver.h"

namespace quorvel {

namespace {

class NoPowerReadings final : public PowerReadings {
public:
    // The desktop default stands in for a machine with no battery reading.
    PowerSourceSnapshot powerSnapshot() const override { return PowerSourceSnapshot::desktopDefault(); }
};

class NoSessionActivity final : public SessionActivity {
public:
    SessionList sessions() const override { return {}; }
    // Drops onChange, so a subscriber is never notified and context is never used.
    void subscribe(QObject*, std::function<void()>) override {}
};

class NoUsageFigures final : public UsageFigures {
public:
    UsageSummary todaySummary() const override { return {}; }
    std::vector<SessionUsageRecord> recentSessions() const override { return {}; }
    BudgetReportMap latestBudgetReports() const override { return {}; }
    std::optional<ProviderBudgetReport> budgetReport(AgentType) const override { return std::nullopt; }
    // An empty JSON object, so a caller that parses the export still gets valid JSON.
    std::string exportUsageJSON() const override { return "{}"; }
    void resetUsageData() override {}
    void refresh() override {}
    void subscribe(QObject*, std::function<void()>) override {}
};

class NoAgentDetection final : public AgentDetection {
public:
    void detect(QObject*, AgentType, std::function<void(std::optional<IntegrationStatus>)> done) override {
        // Called synchronously, before detect returns, unlike a real detector that answers later.
        done(std::nullopt);
    }
    void detectAll(QObject*, std::function<void(DetectionResults)> done) override { done({}); }
    std::optional<std::string> setupSnippet(AgentType) const override { return std::nullopt; }
};

class NoHookIntake final : public HookIntake {
public:
    // Still the real default path, so a view can show where the socket would be even though none
    // is running.
    std::string socketPath() const override { return HookEventReceiver::defaultSocketPath(); }
    bool isRunning() const override { return false; }
    void deliverHookEvent(const HookEvent&) override {}
};

class NoAppStatus final : public AppStatus {
public:
    std::string policyStatus() const override { return {}; }
    size_t sessionCount() const override { return 0; }
    // True, so views do not warn that the display cannot be held when no status service exists.
    bool displayHoldAvailable() const override { return true; }
    void exportDiagnosticsJSON(QObject*, std::function<void(std::string)> done) const override { done("{}"); }
    void testNotification() override {}
    void subscribe(QObject*, std::function<void()>) override {}
};

class NoLoginItem final : public LoginItem {
public:
    bool isEnabled() const override { return false; }
    // Reports the change as not made, and isEnabled stays false.
    bool setEnabled(bool) override { return false; }
};

class NoAppCommands final : public AppCommands {
public:
    // No quit offered; hasTray keeps the base class's true.
    bool canQuit() const override { return false; }
    void quit() override {}
};

} // namespace

PowerReadings& PowerReadings::none() {
    // Created on first call and alive until program exit; each call returns the same object, the
    // one ViewServices points at by default.
    static NoPowerReadings instance;
    return instance;
}
SessionActivity& SessionActivity::none() {
    static NoSessionActivity instance;
    return instance;
}
UsageFigures& UsageFigures::none() {
    static NoUsageFigures instance;
    return instance;
}
AgentDetection& AgentDetection::none() {
    static NoAgentDetection instance;
    return instance;
}
HookIntake& HookIntake::none() {
    static NoHookIntake instance;
    return instance;
}
AppStatus& AppStatus::none() {
    static NoAppStatus instance;
    return instance;
}
LoginItem& LoginItem::none() {
    static NoLoginItem instance;
    return instance;
}
AppCommands& AppCommands::none() {
    static NoAppCommands instance;
    return instance;
}

} // namespace quorvel
