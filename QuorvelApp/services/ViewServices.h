#pragma once
// What the views use of the application beyond the tray's source: one small
// interface per concern, each with a null object (none()) that stands in
// where the application has no such service, so a view never asks whether a
// service is there. The application's context implements them over its
// coordinators; tests over fakes.
#include <QObject>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Agents/AgentModel.h"
#include "Hooks/AgentRegistry.h"
#include "Hooks/HookEvent.h"
#include "Platform/PowerSourceSnapshot.h"
#include "Usage/BudgetModel.h"
#include "Usage/UsageRecords.h"

namespace quorvel {

// The computer's power source as the battery monitor last saw it.
class PowerReadings {
public:
    virtual ~PowerReadings() = default;
    virtual PowerSourceSnapshot powerSnapshot() const = 0;
    // The desktop's default snapshot.
    static PowerReadings& none();
};

// The tracked sessions and the families made of them.
class SessionActivity {
public:
    virtual ~SessionActivity() = default;
    // Every tracked session, newest first (the table's shared snapshots).
    virtual SessionList sessions() const = 0;
    // Calls onChange on the main thread when the sessions or the families
    // changed, for as long as context lives.
    virtual void subscribe(QObject* context, std::function<void()> onChange) = 0;
    // No session, never a change.
    static SessionActivity& none();
};

// Token usage: today's figures, recent sessions, budget reports, and what the
// user can do with them.
class UsageFigures {
public:
    virtual ~UsageFigures() = default;
    virtual UsageSummary todaySummary() const = 0;
    virtual std::vector<SessionUsageRecord> recentSessions() const = 0;
    virtual BudgetReportMap latestBudgetReports() const = 0;
    virtual std::optional<ProviderBudgetReport> budgetReport(AgentType agent) const = 0;
    virtual std::string exportUsageJSON() const = 0;
    virtual void resetUsageData() = 0;
    // Refreshes the budget reports, then the summaries; returns at once.
    virtual void refresh() = 0;
    // Calls onChange on the main thread when a figure changed, for as long as context lives.
    virtual void subscribe(QObject* context, std::function<void()> onChange) = 0;
    // Nothing recorded: empty figures, "{}" as the export, nothing to reset or refresh.
    static UsageFigures& none();
};

// Which agents are installed and how their hooks are set up.
class AgentDetection {
public:
    virtual ~AgentDetection() = default;
    // Detects one agent off the main thread and hands its status to done on
    // context's thread, never once context is gone (none: no status).
    virtual void detect(QObject* context, AgentType agent,
                        std::function<void(std::optional<IntegrationStatus>)> done) = 0;
    // The same for every agent.
    virtual void detectAll(QObject* context, std::function<void(DetectionResults)> done) = 0;
    // What the user copies into the agent's configuration; none when there is nothing to copy.
    virtual std::optional<std::string> setupSnippet(AgentType agent) const = 0;
    // Nothing detected (answered at once), no snippet.
    static AgentDetection& none();
};

// The hook socket agents report to, and the session table behind it.
class HookIntake {
public:
    virtual ~HookIntake() = default;
    virtual std::string socketPath() const = 0;
    virtual bool isRunning() const = 0;
    // Hands an event to the session table as if it came through the socket.
    virtual void deliverHookEvent(const HookEvent& event) = 0;
    // The default socket's path, not running, events dropped.
    static HookIntake& none();
};

// What the coordinator made of everything, as the settings surfaces show it.
class AppStatus {
public:
    virtual ~AppStatus() = default;
    // The decision's status description.
    virtual std::string policyStatus() const = 0;
    // Every tracked session, stale ones included.
    virtual size_t sessionCount() const = 0;
    // Whether anything on this desktop keeps the display on.
    virtual bool displayHoldAvailable() const = 0;
    // A fresh diagnostics report, encoded, handed to done on context's thread
    // (within ~2 s), never once context is gone.
    virtual void exportDiagnosticsJSON(QObject* context, std::function<void(std::string)> done) const = 0;
    // Posts the start notice, as a sample.
    virtual void testNotification() = 0;
    // Calls onChange on the main thread after the coordinator published, for as long as context lives.
    virtual void subscribe(QObject* context, std::function<void()> onChange) = 0;
    // No status, no sessions, the display assumed holdable, "{}" as the report, no notice.
    static AppStatus& none();
};

// Starting Quorvel at login.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual bool isEnabled() const = 0;
    // Whether the change was made.
    virtual bool setEnabled(bool enabled) = 0;
    // Off, and never turned on.
    static LoginItem& none();
};

// What the main window asks of the application itself.
class AppCommands {
public:
    virtual ~AppCommands() = default;
    // Whether the window offers to quit (a desktop without a tray has no
    // other way to quit), and quitting.
    virtual bool canQuit() const = 0;
    virtual void quit() = 0;
    // Whether the desktop shows the tray icon (the way back to the windows).
    virtual bool hasTray() const { return true; }
    // Offers no quitting.
    static AppCommands& none();
};

// Every service the views use, each a null object until it is set.
struct ViewServices {
    PowerReadings* power = &PowerReadings::none();
    SessionActivity* sessions = &SessionActivity::none();
    UsageFigures* usage = &UsageFigures::none();
    AgentDetection* detection = &AgentDetection::none();
    HookIntake* intake = &HookIntake::none();
    AppStatus* status = &AppStatus::none();
    LoginItem* loginItem = &LoginItem::none();
    AppCommands* commands = &AppCommands::none();
    // Whether the main window shows the first-run sheet while onboarding is not completed.
    bool offersOnboarding = false;
};

} // namespace quorvel
