#pragma once
// Stand-ins for the services the views use: each holds what the test sets,
// counts what the view asks of it, and announces changes when the test calls
// publish(). views() hands a view all of them at once.
#include <QObject>
#include <QPointer>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/ViewServices.h"

namespace quorvel::test {

// Subscribers, called in the order they subscribed while their context lives.
class FakeFeed {
public:
    void subscribe(QObject* context, std::function<void()> onChange) {
        listeners_.emplace_back(context, std::move(onChange));
    }
    void publish() {
        const auto listeners = listeners_;
        for (const auto& [context, onChange] : listeners)
            if (context) onChange();
    }

private:
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> listeners_;
};

class FakePowerReadings final : public PowerReadings {
public:
    PowerSourceSnapshot snapshot = PowerSourceSnapshot::desktopDefault();
    PowerSourceSnapshot powerSnapshot() const override { return snapshot; }
};

class FakeSessionActivity final : public SessionActivity {
public:
    std::vector<AgentSession> list;
    FakeFeed feed;
    SessionList sessions() const override { return sharedCopies(list); }
    void subscribe(QObject* context, std::function<void()> onChange) override {
        feed.subscribe(context, std::move(onChange));
    }
};

class FakeUsageFigures final : public UsageFigures {
public:
    UsageSummary today;
    std::vector<SessionUsageRecord> recent;
    BudgetReportMap reports;
    std::string exported = "{}";
    mutable int exports = 0;
    int resets = 0;
    int refreshes = 0;
    FakeFeed feed;

    UsageSummary todaySummary() const override { return today; }
    std::vector<SessionUsageRecord> recentSessions() const override { return recent; }
    BudgetReportMap latestBudgetReports() const override { return reports; }
    std::optional<ProviderBudgetReport> budgetReport(AgentType agent) const override {
        auto it = reports.find(agent);
        return it == reports.end() ? std::nullopt : std::optional<ProviderBudgetReport>(it->second);
    }
    std::string exportUsageJSON() const override {
        ++exports;
        return exported;
    }
    void resetUsageData() override { ++resets; }
    void refresh() override { ++refreshes; }
    void subscribe(QObject* context, std::function<void()> onChange) override {
        feed.subscribe(context, std::move(onChange));
    }
};

// Answers as the test's handlers say; without one, nothing is detected, at once.
class FakeAgentDetection final : public AgentDetection {
public:
    using StatusDone = std::function<void(std::optional<IntegrationStatus>)>;
    using ResultsDone = std::function<void(DetectionResults)>;
    std::function<void(QObject*, AgentType, StatusDone)> onDetect;
    std::function<void(QObject*, ResultsDone)> onDetectAll;
    std::map<AgentType, std::string> snippets;
    int detections = 0;

    void detect(QObject* context, AgentType agent, StatusDone done) override {
        ++detections;
        if (onDetect) return onDetect(context, agent, std::move(done));
        done(std::nullopt);
    }
    void detectAll(QObject* context, ResultsDone done) override {
        ++detections;
        if (onDetectAll) return onDetectAll(context, std::move(done));
        done({});
    }
    std::optional<std::string> setupSnippet(AgentType agent) const override {
        auto it = snippets.find(agent);
        return it == snippets.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

class FakeHookIntake final : public HookIntake {
public:
    std::string path = "/tmp/q/Quorvel/run/quorvel.sock";
    bool running = true;
    std::vector<HookEvent> delivered;
    // Runs at every delivery, after it was recorded.
    std::function<void(const HookEvent&)> onDeliver;

    std::string socketPath() const override { return path; }
    bool isRunning() const override { return running; }
    void deliverHookEvent(const HookEvent& event) override {
        delivered.push_back(event);
        if (onDeliver) onDeliver(event);
    }
};

class FakeAppStatus final : public AppStatus {
public:
    std::string policy = "Sleep enabled \u2014 No active agents";
    size_t sessions = 0;
    bool displayHold = true;
    std::string diagnostics = "{}";
    // Set: each request waits in `asked`, with the context it came with, until
    // the test answers it (as logind answers later).
    bool holdsDiagnostics = false;
    mutable std::vector<std::pair<QPointer<QObject>, std::function<void(std::string)>>> asked;
    int notificationTests = 0;
    FakeFeed feed;

    std::string policyStatus() const override { return policy; }
    size_t sessionCount() const override { return sessions; }
    bool displayHoldAvailable() const override { return displayHold; }
    void exportDiagnosticsJSON(QObject* context, std::function<void(std::string)> done) const override {
        if (holdsDiagnostics)
            asked.emplace_back(context, std::move(done));
        else
            done(diagnostics);
    }
    void testNotification() override { ++notificationTests; }
    void subscribe(QObject* context, std::function<void()> onChange) override {
        feed.subscribe(context, std::move(onChange));
    }
};

class FakeLoginItem final : public LoginItem {
public:
    bool enabled = false;
    // What a change answers (a failed registration leaves the item as it was).
    bool accepts = true;
    std::vector<bool> requests;
    // Runs at every request, after it was recorded.
    std::function<void(bool)> onRequest;

    bool isEnabled() const override { return enabled; }
    bool setEnabled(bool on) override {
        requests.push_back(on);
        if (onRequest) onRequest(on);
        if (accepts) enabled = on;
        return accepts;
    }
};

class FakeAppCommands final : public AppCommands {
public:
    int quits = 0;
    bool tray = true;
    bool canQuit() const override { return true; }
    void quit() override { ++quits; }
    bool hasTray() const override { return tray; }
};

// One of each, and the views' services over them.
struct FakeViewServices {
    FakePowerReadings power;
    FakeSessionActivity sessions;
    FakeUsageFigures usage;
    FakeAgentDetection detection;
    FakeHookIntake intake;
    FakeAppStatus status;
    FakeLoginItem loginItem;

    // Without quitting; onboarding as the test says.
    ViewServices views(bool offersOnboarding = false) {
        ViewServices s;
        s.power = &power;
        s.sessions = &sessions;
        s.usage = &usage;
        s.detection = &detection;
        s.intake = &intake;
        s.status = &status;
        s.loginItem = &loginItem;
        s.offersOnboarding = offersOnboarding;
        return s;
    }
};

} // namespace quorvel::test
