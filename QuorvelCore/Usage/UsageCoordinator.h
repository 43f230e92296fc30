#pragma once
// The hub of usage telemetry: owns the three usage readers, records what they
// and the hook events report in the usage store, keeps one budget report and
// at most one low-budget alert per agent, and publishes today's summary, the
// recent sessions, the reports and the alerts on the main thread.
//
// Threads: a serial worker runs starting and stopping the readers, the
// recording of hook events (handed over by the hook receiver's thread) and
// the coalesced refreshes; readers deliver events on their own threads. The
// current report and alert
// maps live under one mutex; the published copies are assigned on the main
// thread, and every signal is emitted there after the value is stored and
// never while the mutex is held.
#include <QObject>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Foundation/Clock.h"
#include "Hooks/HookEvent.h"
#include "Usage/BudgetModel.h"
#include "Usage/UsageMetricsProvider.h"
#include "Usage/UsageRecords.h"

namespace quorvel {

class PollTimer;
class SerialWorker;
class UsageStore;

using LowBudgetAlertMap = std::map<AgentType, LowBudgetAlert>;

class UsageCoordinator : public QObject {
    Q_OBJECT

public:
    static constexpr size_t kRecentSessionLimit = 25;
    // How long stop() waits for the readers to finish what they are reading.
    static constexpr std::chrono::seconds kStopTimeout{5};
    // How often the readers' positions are written while they run (when they
    // moved and the store has saved what was read before them); also at stop.
    static constexpr std::chrono::seconds kPositionsInterval{10};

    struct Readers {
        std::unique_ptr<UsageMetricsProvider> codex;
        std::unique_ptr<UsageMetricsProvider> opencode;
        std::unique_ptr<UsageMetricsProvider> claude;
    };
    // New Codex, OpenCode and Claude Code readers over the user's files.
    static Readers defaultReaders();

    UsageCoordinator(UsageStore& store, Readers readers, std::shared_ptr<Clock> clock = Clock::system(),
                     QObject* parent = nullptr);
    // Stops the readers and the worker.
    ~UsageCoordinator() override;

    // Starts the readers (Codex, OpenCode, Claude Code) in the background, then
    // refreshes the reports and summaries. A second start() while running does nothing.
    void start();
    // Stops the readers and saves the store's unsaved events before returning.
    void stop();
    bool isRunning() const;

    // A reader's event: recorded; a new one refreshes reports and summaries.
    void handleUsageEvent(const UsageEvent& event);
    // A hook event after the session table took it; callable from any
    // thread. Recorded and reported on the worker, in the order given.
    void handleHookEvent(const HookEvent& event);
    // Ask for a refresh in the background; requests made while one is waiting run once.
    void refreshBudgetReports();
    void refreshSummaries();

    // From the current map (not only the published copy); any thread.
    std::optional<ProviderBudgetReport> budgetReport(AgentType agent) const;
    std::string exportUsageJSON() const;
    // Main thread: wipes the store, the reports and the alerts.
    void resetUsageData();

    // The published values; read on the main thread.
    const UsageSummary& todaySummary() const { return todaySummary_; }
    const std::vector<SessionUsageRecord>& recentSessions() const { return recentSessions_; }
    const BudgetReportMap& latestBudgetReports() const { return latestBudgetReports_; }
    const LowBudgetAlertMap& lowBudgetAlerts() const { return lowBudgetAlerts_; }

    // Waits until the background work queued so far has run (tests, shut-down).
    bool waitForBackgroundWork(std::chrono::milliseconds timeout);

signals:
    void todaySummaryChanged();
    void recentSessionsChanged();
    void latestBudgetReportsChanged();
    void lowBudgetAlertsChanged();

private:
    void recordHookEvent(const HookEvent& event);
    void runRefreshBudgetReports();
    void runRefreshSummaries();
    void schedulePublishReports();
    void post(std::function<void()> fn);
    // Posts `run` unless it waits to run already (`pending`, under mutex_):
    // requests that come while it waits are served by that one run.
    void postOnce(bool& pending, void (UsageCoordinator::*run)());
    std::vector<UsageMetricsProvider*> readersInOrder() const;
    // Hands the readers where they stopped before, when the store holds what
    // they read then (once per process).
    void restoreReaderPositions();
    // Saved only while the store has nothing unsaved: every event read before
    // the positions is then on disk.
    void saveReaderPositions();

    UsageStore& store_;
    const Readers readers_;
    const std::shared_ptr<Clock> clock_;

    mutable std::mutex mutex_;
    bool isRunning_ = false;
    bool refreshReportsPending_ = false;
    bool refreshSummariesPending_ = false;
    bool publishReportsPending_ = false;
    BudgetReportMap reports_;
    LowBudgetAlertMap alerts_;

    // Published copies, main thread only.
    UsageSummary todaySummary_;
    std::vector<SessionUsageRecord> recentSessions_;
    BudgetReportMap latestBudgetReports_;
    LowBudgetAlertMap lowBudgetAlerts_;

    const std::string positionsPath_;
    std::mutex positionsMutex_;
    bool positionsRestored_ = false;  // guarded by positionsMutex_
    uint64_t savedPositionsRevision_ = 0;  // guarded by positionsMutex_
    std::string savedPositionsText_;      // guarded by positionsMutex_
    std::unique_ptr<PollTimer> positionsTimer_;

    std::unique_ptr<SerialWorker> worker_;
};

} // namespace quorvel
