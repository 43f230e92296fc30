#include "Usage/UsageCoordinator.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include "Agents/AgentDescriptor.h"
#include "Foundation/Log.h"
#include "Foundation/Numbers.h"
#include "Usage/ClaudeUsageProvider.h"
#include "Usage/CodexUsageProvider.h"
#include "Usage/ModelRateCard.h"
#include "Usage/OpenCodeUsageProvider.h"
#include "Usage/UsageReadPositions.h"
#include "Usage/UsageStore.h"
#include "Usage/UsageThreads.h"

namespace quorvel {

UsageCoordinator::Readers UsageCoordinator::defaultReaders() {
    Readers readers;
    readers.codex = std::make_unique<CodexUsageProvider>();
    readers.opencode = std::make_unique<OpenCodeUsageProvider>();
    readers.claude = std::make_unique<ClaudeUsageProvider>();
    return readers;
}

UsageCoordinator::UsageCoordinator(UsageStore& store, Readers readers, std::shared_ptr<Clock> clock,
                                   QObject* parent)
    : QObject(parent),
      store_(store),
      readers_(std::move(readers)),
      clock_(clock ? std::move(clock) : Clock::system()),
      positionsPath_(usage_positions::pathBeside(store.storeFileURL())),
      positionsTimer_(std::make_unique<PollTimer>("usage.positions")),
      worker_(std::make_unique<SerialWorker>("usage.coord")) {
    for (UsageMetricsProvider* reader : readersInOrder())
        reader->setRecordedSessionLookup([this](std::string_view key) { return store_.sessionRecordedUnder(key); });
    refreshSummaries();
}

UsageCoordinator::~UsageCoordinator() {
    // The worker finishes a start under way first (cut short), then the
    // readers stop; no reader calls back after that.
    for (UsageMetricsProvider* reader : readersInOrder()) reader->interrupt();
    // So does a refresh waiting for the store to read its journal back.
    store_.interruptReplay();
    positionsTimer_->stop();
    worker_->runAndWait(
        [this] {
            for (UsageMetricsProvider* reader : readersInOrder()) reader->stopMonitoring();
        },
        std::chrono::milliseconds(kStopTimeout));
    worker_.reset();
}

std::vector<UsageMetricsProvider*> UsageCoordinator::readersInOrder() const {
    std::vector<UsageMetricsProvider*> readers;
    for (const auto& reader : {&readers_.codex, &readers_.opencode, &readers_.claude})
        if (*reader) readers.push_back(reader->get());
    return readers;
}

void UsageCoordinator::post(std::function<void()> fn) { worker_->post(std::move(fn)); }

void UsageCoordinator::start() {
    {
        std::lock_guard lock(mutex_);
        if (isRunning_) return;
        isRunning_ = true;
    }
    qCInfo(log::usageCoordinator()) << "Starting UsageCoordinator and telemetry providers...";
    post([this] {
        restoreReaderPositions();
        for (UsageMetricsProvider* reader : readersInOrder())
            reader->startMonitoring([this](const UsageEvent& event) { handleUsageEvent(event); });
        positionsTimer_->start(kPositionsInterval, [this] { saveReaderPositions(); });
        runRefreshBudgetReports();
        runRefreshSummaries();
    });
}

void UsageCoordinator::restoreReaderPositions() {
    {
        std::lock_guard lock(positionsMutex_);
        if (positionsRestored_) return;
        positionsRestored_ = true;
    }
    usage_positions::removeLeftovers(positionsPath_);
    // Positions are only worth what the store holds: a store started afresh
    // (no file, or one set aside) reads the logs again from their start.
    const UsageStore::LoadOutcome outcome = store_.loadOutcome();
    if (outcome != UsageStore::LoadOutcome::loaded && outcome != UsageStore::LoadOutcome::migrated) return;
    const Json saved = usage_positions::load(positionsPath_);
    for (UsageMetricsProvider* reader : readersInOrder())
        if (auto it = saved.find(std::string(rawValue(reader->agentType()))); it != saved.end())
            reader->restorePositions(*it);
}

void UsageCoordinator::saveReaderPositions() {
    std::lock_guard lock(positionsMutex_);
    uint64_t revision = 0;
    for (UsageMetricsProvider* reader : readersInOrder()) revision += reader->positionsRevision();
    if (revision == savedPositionsRevision_) return;
    Json positions = Json::object();
    for (UsageMetricsProvider* reader : readersInOrder()) {
        Json saved = reader->savedPositions();
        if (!saved.is_null()) positions[std::string(rawValue(reader->agentType()))] = std::move(saved);
    }
    // Taken after the positions: when nothing is waiting to be saved now,
    // every event read before them is on disk.
    if (store_.hasUnsavedChanges()) return;
    std::string text = dumpJson(positions);
    // A revision moves with states the file leaves out too (a file read to
    // nothing): written only when the text differs.
    if (text != savedPositionsText_ && !usage_positions::save(positionsPath_, positions)) return;
    savedPositionsRevision_ = revision;
    savedPositionsText_ = std::move(text);
}

void UsageCoordinator::stop() {
    {
        std::lock_guard lock(mutex_);
        isRunning_ = false;
    }
    // A first read or a report under way on the worker (inside a huge log,
    // say) ends at once, so that the readers' stop is not kept waiting.
    for (UsageMetricsProvider* reader : readersInOrder()) reader->interrupt();
    // Nor does a long journal the store is still reading back (a refresh on
    // the worker may be waiting for it).
    store_.interruptReplay();
    positionsTimer_->stop();
    const bool stopped = worker_->runAndWait(
        [this] {
            for (UsageMetricsProvider* reader : readersInOrder()) reader->stopMonitoring();
        },
        std::chrono::milliseconds(kStopTimeout));
    if (!stopped) qCWarning(log::usageCoordinator()) << "Usage readers did not stop in time";
    store_.flush();
    if (stopped) saveReaderPositions();
}

bool UsageCoordinator::isRunning() const {
    std::lock_guard lock(mutex_);
    return isRunning_;
}

bool UsageCoordinator::waitForBackgroundWork(std::chrono::milliseconds timeout) {
    return worker_->runAndWait([] {}, timeout);
}

void UsageCoordinator::handleUsageEvent(const UsageEvent& event) {
    if (!store_.record(event)) return;
    refreshBudgetReports();
    refreshSummaries();
}

void UsageCoordinator::refreshBudgetReports() {
    postOnce(refreshReportsPending_, &UsageCoordinator::runRefreshBudgetReports);
}

void UsageCoordinator::refreshSummaries() { postOnce(refreshSummariesPending_, &UsageCoordinator::runRefreshSummaries); }

void UsageCoordinator::postOnce(bool& pending, void (UsageCoordinator::*run)()) {
    {
        std::lock_guard lock(mutex_);
        if (pending) return;
        pending = true;
    }
    post([this, &pending, run] {
        {
            std::lock_guard lock(mutex_);
            pending = false;
        }
        (this->*run)();
    });
}

void UsageCoordinator::runRefreshBudgetReports() {
    std::optional<ProviderBudgetReport> codex, opencode, claude;
    if (readers_.codex) codex = readers_.codex->latestBudgetReport();
    if (readers_.opencode) opencode = readers_.opencode->latestBudgetReport();
    if (readers_.claude) claude = readers_.claude->latestBudgetReport();
    {
        std::lock_guard lock(mutex_);
        // A reader without a report keeps that agent's entry (a hook report included).
        if (codex) reports_.insert_or_assign(AgentType::codex, std::move(*codex));
        if (opencode) reports_.insert_or_assign(AgentType::opencode, std::move(*opencode));
        if (claude) reports_.insert_or_assign(AgentType::claude, std::move(*claude));
        alerts_.clear();
        for (const auto& [agent, report] : reports_)
            if (report.lowBudgetAlert) alerts_.insert_or_assign(agent, *report.lowBudgetAlert);
    }
    schedulePublishReports();
}

void UsageCoordinator::runRefreshSummaries() {
    UsageSummary today = store_.todaySummary();
    std::vector<SessionUsageRecord> recent = store_.recentSessions(kRecentSessionLimit);
    QMetaObject::invokeMethod(
        this,
        [this, today = std::move(today), recent = std::move(recent)]() mutable {
            todaySummary_ = std::move(today);
            recentSessions_ = std::move(recent);
            emit todaySummaryChanged();
            emit recentSessionsChanged();
        },
        Qt::QueuedConnection);
}

void UsageCoordinator::schedulePublishReports() {
    {
        std::lock_guard lock(mutex_);
        if (publishReportsPending_) return;
        publishReportsPending_ = true;
    }
    // The block takes the maps as they are when it runs, so a later merge is
    // never overwritten by an earlier one.
    QMetaObject::invokeMethod(
        this,
        [this] {
            BudgetReportMap reports;
            LowBudgetAlertMap alerts;
            {
                std::lock_guard lock(mutex_);
                publishReportsPending_ = false;
                reports = reports_;
                alerts = alerts_;
            }
            latestBudgetReports_ = std::move(reports);
            lowBudgetAlerts_ = std::move(alerts);
            emit latestBudgetReportsChanged();
            emit lowBudgetAlertsChanged();
        },
        Qt::QueuedConnection);
}

namespace {

// Tokens consumed as a hook event reports them: input, output and reasoning.
int64_t consumedTokens(const HookEvent& event) {
    return saturatingAdd(saturatingAdd(event.inputTokens.value_or(0), event.outputTokens.value_or(0)),
                         event.reasoningTokens.value_or(0));
}

} // namespace

void UsageCoordinator::handleHookEvent(const HookEvent& event) {
    // Most events (a state change, no tokens, no model) have nothing to
    // record: they cost the hook thread no hand-over and the worker no wakeup.
    if (consumedTokens(event) < 1 && !event.model) return;
    // Taken over by the worker: recording waits for the store's lock, which a
    // fold holds while it writes the whole store, and the hook thread must
    // not wait with it.
    post([this, event] { recordHookEvent(event); });
}

void UsageCoordinator::recordHookEvent(const HookEvent& event) {
    if (std::optional<UsageEvent> usage = usageEventFromHook(event)) handleUsageEvent(*usage);

    const int64_t input = event.inputTokens.value_or(0);
    const int64_t output = event.outputTokens.value_or(0);
    const int64_t cached = event.cachedTokens.value_or(0);
    const int64_t reasoning = event.reasoningTokens.value_or(0);
    const int64_t consumed = consumedTokens(event);
    if (consumed < 1 && !event.model) return;

    const int64_t window =
        ModelRateCard::contextWindow(event.model).value_or(agentDescriptor(event.agent).defaultContextWindow);
    std::optional<CostBudget> cost;
    if (event.model)
        if (auto amount = ModelRateCard::estimateCost(event.model, input, output, cached, reasoning, std::nullopt))
            cost = CostBudget(*amount, true);
    const Date now = clock_->now();
    ProviderBudgetReport report(event.agent, event.sessionId, event.model,
                                BudgetMetric<ContextBudget>::known(ContextBudget(window, consumed), 0.9, "relay-hook"),
                                BudgetMetric<AccountQuotaBudget>::unavailable("Quota unavailable"),
                                UsageMetrics{{.inputTokens = input,
                                              .outputTokens = output,
                                              .cachedTokens = cached,
                                              .reasoningTokens = reasoning,
                                              .totalTokens = consumed,
                                              .contextWindow = window},
                                             std::nullopt,
                                             now},
                                cost, std::nullopt, now, "relay-hook");
    {
        std::lock_guard lock(mutex_);
        if (report.lowBudgetAlert)
            alerts_.insert_or_assign(event.agent, *report.lowBudgetAlert);
        else
            alerts_.erase(event.agent);
        reports_.insert_or_assign(event.agent, std::move(report));
    }
    schedulePublishReports();
}

std::optional<ProviderBudgetReport> UsageCoordinator::budgetReport(AgentType agent) const {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(agent);
    if (it == reports_.end()) return std::nullopt;
    return it->second;
}

std::string UsageCoordinator::exportUsageJSON() const { return store_.exportPrivacySafeJSON(); }

void UsageCoordinator::resetUsageData() {
    store_.resetStore();
    {
        std::lock_guard lock(mutex_);
        reports_.clear();
        alerts_.clear();
    }
    latestBudgetReports_.clear();
    lowBudgetAlerts_.clear();
    emit latestBudgetReportsChanged();
    emit lowBudgetAlertsChanged();
    refreshSummaries();
    qCInfo(log::usageCoordinator()) << "UsageCoordinator telemetry data reset.";
}

} // namespace quorvel
