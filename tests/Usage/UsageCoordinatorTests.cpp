/*
 * Tests UsageCoordinator, which takes events and budget reports from per-agent readers and from
 * hook events, records events in a UsageStore, and publishes summaries, reports and low-budget
 * alerts through Qt signals on the main thread. The fixture gives the coordinator three
 * FakeReaders that share one Journal, so the start and stop order across readers can be checked,
 * and its settle() drains the coordinator's worker and the main event queue before assertions.
 * Later tests use the real ClaudeUsageProvider and CodexUsageProvider over log files in temporary
 * home directories. They check that saved positions make a restart read only appended lines, that
 * stop() ends long reads promptly, and that codex turns stored under their former ids are not
 * recorded twice. Every clock is a ManualClock set to kNow, so the tests do not depend on wall
 * time.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include <QCoreApplication>
#include <QThread>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/Json.h"
#include "Usage/ClaudeUsageProvider.h"
#include "Usage/CodexUsageProvider.h"
#include "Usage/UsageCoordinator.h"
#include "Usage/UsageReaderTestSupport.h"
#include "Usage/UsageStore.h"
#include "support/LogCapture.h"
#include "support/Waiting.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Every test event, hook and report is stamped with this instant, and every ManualClock starts at
// it, so the coordinator's today summary counts what the tests record.
const Date kNow = Date::fromSecondsSince1970(1'797'249'600.0);  // 2026-12-14T12:00:00Z

// What the fake readers were asked to do, in order, across all of them.
struct Journal {
    // Guards entries, because readers are started and stopped by the coordinator while the test
    // thread calls take().
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string s) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(s));
    }
    // Hands back everything recorded since the last call and leaves the journal empty, so each
    // expectation sees only the calls made after the previous one.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(entries, {});
    }
};

// Stands in for a provider. It writes start and stop into the shared Journal, replays the events
// set by setFirstPoll through the callback on start, and returns whatever setReport installed. Its
// state sits behind mutex_ because the coordinator and the test's threads call it concurrently.
class FakeReader : public UsageMetricsProvider {
public:
    FakeReader(AgentType agent, Journal& journal) : agent_(agent), journal_(journal) {}
    AgentType agentType() const override { return agent_; }
    // The callback and queued events are taken under the lock, but the journal entry and the
    // delivery happen after it is released, so mutex_ is not held while the coordinator's callback
    // runs.
    void startMonitoring(EventCallback onEvent) override {
        std::vector<UsageEvent> first;
        {
            std::lock_guard lock(mutex_);
            callback_ = std::move(onEvent);
            first = firstPoll_;
        }
        journal_.add("start " + std::string(rawValue(agent_)));
        for (const auto& e : first) deliver(e);
    }
    // Clearing callback_ turns any later deliver() into a no-op, so events delivered after a stop
    // are dropped.
    void stopMonitoring() override {
        {
            std::lock_guard lock(mutex_);
            callback_ = nullptr;
        }
        journal_.add("stop " + std::string(rawValue(agent_)));
    }
    // Always empty: events reach the coordinator only through the callback.
    std::vector<UsageEvent> pollLatestEvents() override { return {}; }
    // Counts every request, so a test can bound how many refreshes reached this reader.
    std::optional<ProviderBudgetReport> latestBudgetReport() override {
        ++reportCalls;
        std::lock_guard lock(mutex_);
        return report_;
    }

    // Copies the callback under the lock and calls it unlocked. It may be called from any thread,
    // as the main-thread-publishing test does from a separate std::thread.
    void deliver(const UsageEvent& e) {
        EventCallback cb;
        {
            std::lock_guard lock(mutex_);
            cb = callback_;
        }
        if (cb) cb(e);
    }
    void setReport(std::optional<ProviderBudgetReport> r) {
        std::lock_guard lock(mutex_);
        report_ = std::move(r);
    }
    void setFirstPoll(std::vector<UsageEvent> events) {
        std::lock_guard lock(mutex_);
        firstPoll_ = std::move(events);
    }
    // Atomic because the coordinator increments it while the test reads it.
    std::atomic<int> reportCalls{0};

private:
    const AgentType agent_;
    Journal& journal_;
    std::mutex mutex_;
    EventCallback callback_;
    std::optional<ProviderBudgetReport> report_;
    std::vector<UsageEvent> firstPoll_;
};

// The id is built from the turn, so two events for the same turn carry the same id; delivering one
// twice lets the store keep one copy. With the defaults, "t1" gives id "id-t1" and 10 input
// tokens.
UsageEvent usageEvent(AgentType agent, const std::string& turn, int64_t input = 10) {
    return UsageEvent({.id = "id-" + turn,
                       .agentType = agent,
                       .sessionId = "s1",
                       .turnId = turn,
                       .modelId = std::string("gpt-4o"),
                       .tokens = {.inputTokens = input},
                       .timestamp = kNow,
                       .source = "test"});
}

// Always a 1000-token context window with confidence 1.0 and no quota. For example, consumed 900
// leaves 100 tokens, 10 %, which the main-thread test expects to be critical.
ProviderBudgetReport readerReport(AgentType agent, int64_t consumed, const std::string& source) {
    return ProviderBudgetReport(agent, std::string("s1"), std::string("gpt-4o"),
                                BudgetMetric<ContextBudget>::known(ContextBudget(1000, consumed), 1.0, source),
                                BudgetMetric<AccountQuotaBudget>::unavailable("Quota unavailable"),
                                UsageMetrics{.recordedAt = kNow}, std::nullopt, std::nullopt, kNow, source);
}

// Every hook uses session "hook-session", so a gemini hook's report id is "gemini_hook-session".
// Input, output, model and cached tokens may each be missing.
HookEvent hook(AgentType agent, std::optional<int64_t> input, std::optional<int64_t> output,
               std::optional<std::string> model, std::optional<int64_t> cached = std::nullopt) {
    return HookEvent({.agent = agent,
                      .sessionId = std::string("hook-session"),
                      .state = AgentState::working,
                      .timestamp = kNow,
                      .tokens = {.inputTokens = input, .outputTokens = output, .cachedTokens = cached},
                      .model = std::move(model)});
}

// Runs the main thread's queue until the condition holds.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Signals queued from the worker reach main-thread slots only while events are processed, so
    // polling alone would never see them.
    return test::pollUntil(condition, timeout, test::Pump::events);
}

// Pointers to the readers are taken before ownership moves into the coordinator; they stay valid
// as long as the coordinator lives. The store's one-hour interval keeps it from saving on its own
// during a test.
class UsageCoordinatorTest : public testing::Test {
protected:
    UsageCoordinatorTest()
        : clock(std::make_shared<ManualClock>(kNow)),
          store(std::make_unique<UsageStore>(dir.file("usage_store.json"), clock, std::chrono::hours(1))) {
        UsageCoordinator::Readers readers;
        auto c = std::make_unique<FakeReader>(AgentType::codex, journal);
        auto o = std::make_unique<FakeReader>(AgentType::opencode, journal);
        auto l = std::make_unique<FakeReader>(AgentType::claude, journal);
        codex = c.get();
        opencode = o.get();
        claude = l.get();
        readers.codex = std::move(c);
        readers.opencode = std::move(o);
        readers.claude = std::move(l);
        coordinator = std::make_unique<UsageCoordinator>(*store, std::move(readers), clock);
    }
    // Lets the coordinator's worker and then the main queue finish.
    void settle() {
        // Waiting and pumping twice lets work that one side schedules for the other, such as a
        // publication queued by the worker, also finish before a test asserts.
        ASSERT_TRUE(coordinator->waitForBackgroundWork(std::chrono::seconds(10)));
        QCoreApplication::processEvents();
        ASSERT_TRUE(coordinator->waitForBackgroundWork(std::chrono::seconds(10)));
        QCoreApplication::processEvents();
    }

    // Declaration order matters: dir precedes store, which takes its file path, and coordinator is
    // declared last, so it is destroyed first, before the store, journal and clock it uses.
    TempDir dir{"qvu"};
    Journal journal;
    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<UsageStore> store;
    FakeReader* codex = nullptr;
    FakeReader* opencode = nullptr;
    FakeReader* claude = nullptr;
    std::unique_ptr<UsageCoordinator> coordinator;
};

} // namespace

// The second start() is ignored: each reader starts once, in codex, opencode, claude order, and
// the start message is logged once. stop() is synchronous, so its journal entries are there
// without settling.
TEST_F(UsageCoordinatorTest, StartsTheReadersOnceInOrderAndAgainAfterStop) {
    LogCapture logs;
    coordinator->start();
    coordinator->start();
    settle();
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"start codex", "start opencode", "start claude"}));
    EXPECT_EQ(logs.count("com.quorvel.app.usage.coordinator", "Starting UsageCoordinator and telemetry providers..."), 1);
    EXPECT_TRUE(coordinator->isRunning());

    coordinator->stop();
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"stop codex", "stop opencode", "stop claude"}));
    coordinator->start();
    settle();
    EXPECT_EQ(journal.take(), (std::vector<std::string>{"start codex", "start opencode", "start claude"}));
}

TEST_F(UsageCoordinatorTest, ReaderEventsAreRecordedAndPublishedOnTheMainThread) {
    // 900 of 1000 tokens consumed leaves 10 %, which is critical.
    claude->setReport(readerReport(AgentType::claude, 900, "claude"));  // 10 % left: critical
    int reportSignals = 0, summarySignals = 0;
    QObject::connect(coordinator.get(), &UsageCoordinator::latestBudgetReportsChanged, [&] {
        // The coordinator records from a reader thread, but its slots must run on the
        // application's thread.
        EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
        ++reportSignals;
    });
    QObject::connect(coordinator.get(), &UsageCoordinator::todaySummaryChanged, [&] { ++summarySignals; });
    coordinator->start();
    settle();
    // Delivers from a thread other than the main one, then again from the main thread with the
    // same id; only one event is stored.
    std::thread reader([&] { claude->deliver(usageEvent(AgentType::claude, "t1", 42)); });
    reader.join();
    // A known event changes nothing.
    claude->deliver(usageEvent(AgentType::claude, "t1", 42));
    // Publication is queued to the main thread, so the summary changes only once the queue is
    // pumped.
    ASSERT_TRUE(pumpUntil([&] { return coordinator->todaySummary().inputTokens == 42; }));
    settle();
    EXPECT_EQ(store->allEvents().size(), 1u);
    ASSERT_EQ(coordinator->recentSessions().size(), 1u);
    ASSERT_EQ(coordinator->latestBudgetReports().count(AgentType::claude), 1u);
    EXPECT_EQ(coordinator->lowBudgetAlerts().at(AgentType::claude).level, LowBudgetLevel::critical);
    EXPECT_EQ(coordinator->budgetReport(AgentType::claude)->source, "claude");
    // gemini has neither a reader nor a hook here, so there is no report.
    EXPECT_FALSE(coordinator->budgetReport(AgentType::gemini));
    EXPECT_GE(reportSignals, 1);
    EXPECT_GE(summarySignals, 1);
}

// All 500 events are delivered inside startMonitoring, and each one could ask for a refresh. The
// bound on reportCalls shows that these requests collapse into at most one extra refresh.
TEST_F(UsageCoordinatorTest, RefreshesRequestedWhileOneWaitsRunOnce) {
    std::vector<UsageEvent> many;
    for (int i = 0; i < 500; ++i) many.push_back(usageEvent(AgentType::codex, "t" + std::to_string(i)));
    codex->setFirstPoll(many);
    coordinator->start();
    settle();
    EXPECT_EQ(store->allEvents().size(), 500u);
    EXPECT_EQ(coordinator->todaySummary().turnCount, 500);
    // One refresh queued while the readers started, plus the start's own.
    EXPECT_LE(codex->reportCalls.load(), 2);
}

// The cases run in order on one coordinator, so earlier cases' reports stay published; each check
// looks only at its own agent. Traces: 1000 input without a model gives a 1,000,000 window; an
// unknown model gives 128,000; 150,000 + 10,000 of 200,000 leaves 20 %, a warning, with an
// estimated cost of 0.6; a model with no tokens gives 0 consumed and 0 cost; cached tokens alone
// with no model give no report.
TEST_F(UsageCoordinatorTest, HookEventTable) {
    struct Case {
        const char* name;
        HookEvent event;
        std::function<void(const std::optional<ProviderBudgetReport>&, const LowBudgetAlertMap&)> check;
    };
    const std::vector<Case> cases = {
        {"gemini without a model: a million-token window",
         hook(AgentType::gemini, 1000, std::nullopt, std::nullopt),
         [](auto& r, auto&) {
             ASSERT_TRUE(r);
             EXPECT_EQ(r->context.value()->contextWindow, 1'000'000);
             EXPECT_EQ(r->context.value()->tokensConsumed, 1000);
             EXPECT_EQ(r->context.confidence(), 0.9);
             EXPECT_EQ(r->context.source(), "relay-hook");
             EXPECT_EQ(r->quota.unavailableReason(), "Quota unavailable");
             EXPECT_FALSE(r->cost);
             EXPECT_EQ(r->source, "relay-hook");
             EXPECT_EQ(r->id(), "gemini_hook-session");
         }},
        {"cursor with an unknown model", hook(AgentType::cursor, std::nullopt, 1000, "mystery-model"),
         [](auto& r, auto&) {
             EXPECT_EQ(r->context.value()->contextWindow, 128'000);
             EXPECT_FALSE(r->cost);
         }},
        {"claude near its window: a warning", hook(AgentType::claude, 150'000, 10'000, "claude-3-5-sonnet"),
         [](auto& r, auto& alerts) {
             EXPECT_EQ(r->context.value()->contextWindow, 200'000);
             EXPECT_EQ(r->context.value()->tokensConsumed, 160'000);
             EXPECT_DOUBLE_EQ(r->context.value()->percentageRemaining, 20.0);
             ASSERT_TRUE(r->cost);
             EXPECT_DOUBLE_EQ(r->cost->amountUSD, 0.6);
             EXPECT_TRUE(r->cost->isEstimated);
             ASSERT_EQ(alerts.count(AgentType::claude), 1u);
             EXPECT_EQ(alerts.at(AgentType::claude).level, LowBudgetLevel::warning);
         }},
        {"a model and no tokens", hook(AgentType::codex, std::nullopt, std::nullopt, "gpt-4o"),
         [](auto& r, auto&) {
             EXPECT_EQ(r->context.value()->tokensConsumed, 0);
             EXPECT_EQ(r->cost->amountUSD, 0.0);
         }},
        {"cached tokens only, no model: no report", hook(AgentType::aider, std::nullopt, std::nullopt, std::nullopt, 500),
         [](auto& r, auto&) { EXPECT_FALSE(r); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coordinator->handleHookEvent(c.event);
        settle();
        // A missing entry becomes an empty optional, which the last case expects.
        auto it = coordinator->latestBudgetReports().find(c.event.agent);
        std::optional<ProviderBudgetReport> published;
        if (it != coordinator->latestBudgetReports().end()) published = it->second;
        c.check(published, coordinator->lowBudgetAlerts());
    }
    // The hook's tokens are recorded as usage.
    EXPECT_EQ(store->allEvents().front().source, "relay-hook");

    // A later report without an alert removes the agent's alert.
    coordinator->handleHookEvent(hook(AgentType::claude, 10, 10, "claude-3-5-sonnet"));
    settle();
    EXPECT_EQ(coordinator->lowBudgetAlerts().count(AgentType::claude), 0u);
}

TEST_F(UsageCoordinatorTest, RefreshKeepsEntriesWithoutANewReport) {
    // 999,000 of a 1,000,000 window leaves 0.1 %, which is exhausted.
    coordinator->handleHookEvent(hook(AgentType::gemini, 999'000, std::nullopt, std::nullopt));  // exhausted
    coordinator->handleHookEvent(hook(AgentType::claude, 5, 5, std::nullopt));
    settle();
    claude->setReport(readerReport(AgentType::claude, 100, "claude"));
    // A refresh asks the readers: claude now has a report, codex and opencode have none.
    coordinator->refreshBudgetReports();
    settle();
    const auto& reports = coordinator->latestBudgetReports();
    EXPECT_EQ(reports.at(AgentType::gemini).source, "relay-hook");  // no reader for gemini
    EXPECT_EQ(reports.at(AgentType::claude).source, "claude");     // the reader's report replaces the hook's
    EXPECT_EQ(reports.count(AgentType::codex), 0u);                 // no report, no entry
    EXPECT_EQ(coordinator->lowBudgetAlerts().at(AgentType::gemini).level, LowBudgetLevel::exhausted);
}

// Six threads each send 50 hooks for their own agent while another thread refreshes 50 times. The
// last hook per agent has i = 49, so 149 input + 1 output = 150 consumed, which shows the newest
// hook wins. Nine reports are the six hook agents plus the three readers.
TEST_F(UsageCoordinatorTest, ConcurrentHookEventsAndRefreshesLoseNothing) {
    codex->setReport(readerReport(AgentType::codex, 1, "codex"));
    opencode->setReport(readerReport(AgentType::opencode, 1, "opencode-db"));
    claude->setReport(readerReport(AgentType::claude, 1, "claude"));
    const AgentType hookAgents[] = {AgentType::gemini, AgentType::antigravity, AgentType::cursor,
                                    AgentType::windsurf, AgentType::aider, AgentType::custom};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (AgentType agent : hookAgents)
        threads.emplace_back([&, agent] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) coordinator->handleHookEvent(hook(agent, 100 + i, 1, std::nullopt));
        });
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) coordinator->refreshBudgetReports();
    });
    go = true;
    // The main thread publishes meanwhile.
    pumpUntil([&] { return false; }, std::chrono::milliseconds(100));
    for (auto& t : threads) t.join();
    settle();
    EXPECT_EQ(coordinator->latestBudgetReports().size(), 9u);
    for (AgentType agent : hookAgents)
        EXPECT_EQ(coordinator->latestBudgetReports().at(agent).context.value()->tokensConsumed, 150) << rawValue(agent);
}

TEST_F(UsageCoordinatorTest, ResetEmptiesStoreReportsAndAlerts) {
    coordinator->handleHookEvent(hook(AgentType::gemini, 999'000, std::nullopt, std::nullopt));
    settle();
    ASSERT_FALSE(coordinator->lowBudgetAlerts().empty());
    ASSERT_EQ(coordinator->todaySummary().inputTokens, 999'000);
    LogCapture logs;
    int emitted = 0;
    // A direct connection runs in the emitting thread, inside resetUsageData, so the slot sees the
    // state at the moment of emission: gemini's report is already gone.
    QObject::connect(coordinator.get(), &UsageCoordinator::latestBudgetReportsChanged, [&] {
        // An observer connected directly may read and call back without deadlock.
        EXPECT_FALSE(coordinator->budgetReport(AgentType::gemini));
        ++emitted;
    });
    coordinator->resetUsageData();
    // Reports and alerts are cleared and signalled before resetUsageData returns; the store and
    // summary are emptied in the background and checked after settle().
    EXPECT_EQ(emitted, 1);
    EXPECT_TRUE(coordinator->latestBudgetReports().empty());
    EXPECT_TRUE(coordinator->lowBudgetAlerts().empty());
    settle();
    EXPECT_EQ(coordinator->todaySummary().inputTokens, 0);
    EXPECT_TRUE(coordinator->recentSessions().empty());
    EXPECT_TRUE(store->allEvents().empty());
    EXPECT_EQ(logs.count("com.quorvel.app.usage.coordinator", "UsageCoordinator telemetry data reset."), 1);
}

TEST_F(UsageCoordinatorTest, StopSavesWhatIsNotSavedYet) {
    // No settle between start and stop: stop() records the first poll's two events and writes
    // them, since the store's one-hour interval would not save them in this test.
    codex->setFirstPoll({usageEvent(AgentType::codex, "t1"), usageEvent(AgentType::codex, "t2")});
    coordinator->start();
    coordinator->stop();  // the store's own save would come an hour later
    // A second store on the same file sees only what was written to disk.
    UsageStore reloaded(dir.file("usage_store.json"), clock);
    EXPECT_EQ(reloaded.allEvents().size(), 2u);
}

namespace {

// A real reader whose delivered events are counted.
class CountingReader : public UsageMetricsProvider {
public:
    // Wraps a real provider so a test can count how many events it delivered per run.
    explicit CountingReader(std::unique_ptr<UsageMetricsProvider> inner) : inner_(std::move(inner)) {}
    AgentType agentType() const override { return inner_->agentType(); }
    void startMonitoring(EventCallback onEvent) override {
        // Captures this, so the counts land on this wrapper; every delivered event is counted
        // before it is passed on.
        inner_->startMonitoring([this, onEvent](const UsageEvent& e) {
            ++delivered;
            onEvent(e);
        });
    }
    void stopMonitoring() override { inner_->stopMonitoring(); }
    std::vector<UsageEvent> pollLatestEvents() override { return inner_->pollLatestEvents(); }
    std::optional<ProviderBudgetReport> latestBudgetReport() override { return inner_->latestBudgetReport(); }
    // Forwarding each virtual lets the wrapped provider's interrupt and position saving work as
    // they would unwrapped; otherwise the base class versions would run.
    void interrupt() override { inner_->interrupt(); }
    Json savedPositions() override { return inner_->savedPositions(); }
    void restorePositions(const Json& p) override { inner_->restorePositions(p); }
    uint64_t positionsRevision() const override { return inner_->positionsRevision(); }
    void setRecordedSessionLookup(RecordedSession lookup) override {
        inner_->setRecordedSessionLookup(std::move(lookup));
    }

    std::atomic<int> delivered{0};

private:
    std::unique_ptr<UsageMetricsProvider> inner_;
};

// One complete assistant line: the message id keeps messages apart, with 5 input tokens and the
// given output. The trailing newline ends the line, so a reader treats it as complete.
std::string claudeLine(const std::string& id, int64_t output) {
    return dumpJson(Json{{"type", "assistant"},
                         {"sessionId", "s"},
                         {"timestamp", "2026-12-14T11:00:00Z"},
                         {"message",
                          {{"id", id}, {"model", "claude-sonnet-4-5"}, {"usage", {{"input_tokens", 5}, {"output_tokens", output}}}}}}) +
           "\n";
}

// One token_count line with cumulative totals and the last turn's usage; for example
// codexLine(100, 100) then codexLine(150, 50) are two turns of 100 and 50.
std::string codexLine(int64_t cumulative, int64_t last) {
    return dumpJson(Json{{"timestamp", "2026-12-14T11:00:00Z"},
                         {"type", "event_msg"},
                         {"payload",
                          {{"type", "token_count"},
                           {"info",
                            {{"total_token_usage", {{"input_tokens", cumulative}, {"total_tokens", cumulative}}},
                             {"last_token_usage", {{"input_tokens", last}, {"total_tokens", last}}}}}}}}) +
           "\n";
}

} // namespace

// The claude log holds two complete messages and a partial line without a newline, which is not
// read as an event, and the rollout holds two turns, so the first run delivers 2 + 2 = 4.
TEST(UsageCoordinatorRestart, ARestartReadsOnlyWhatWasAppendedSinceAndAFreshStoreReadsEverything) {
    TempDir home("qvh");
    TempDir data("qvd");
    const std::string claudeLog = home.path() + "/.claude/projects/p/s.jsonl";
    const std::string rollout = home.path() + "/.codex/sessions/2026/12/14/rollout-2026-12-14T10-00-00-a.jsonl";
    writeFile(claudeLog, claudeLine("m1", 10) + claudeLine("m2", 20) + "{\"type\":\"assistant\",");
    writeFile(rollout, codexLine(100, 100) + codexLine(150, 50));
    auto clock = std::make_shared<ManualClock>(kNow);

    // One run of the app: started, left to read, stopped. Returns how many
    // events the readers delivered, and how many the store holds.
    auto run = [&](const std::function<void(UsageStore&)>& whileRunning = {}) {
        // Each run builds a new store, readers and coordinator on the same home and data
        // directories, so only files carry state between runs.
        UsageStore store(data.file("usage_store.json"), clock);
        UsageCoordinator::Readers readers;
        auto claude = std::make_unique<CountingReader>(std::make_unique<ClaudeUsageProvider>(home.path(), clock));
        auto codex = std::make_unique<CountingReader>(std::make_unique<CodexUsageProvider>(home.path(), clock));
        // Taken before the readers move into the coordinator, which keeps them alive until the
        // lambda returns.
        CountingReader* counted[] = {claude.get(), codex.get()};
        readers.claude = std::move(claude);
        readers.codex = std::move(codex);
        UsageCoordinator coordinator(store, std::move(readers), clock);
        coordinator.start();
        EXPECT_TRUE(coordinator.waitForBackgroundWork(std::chrono::seconds(10)));
        if (whileRunning) whileRunning(store);
        coordinator.stop();
        return std::make_pair(counted[0]->delivered.load() + counted[1]->delivered.load(), store.eventCount());
    };

    EXPECT_EQ(run(), std::make_pair(4, size_t(4)));
    // Reader positions are saved beside the store, which lets the next run skip what was read.
    EXPECT_TRUE(fileExists(data.file("usage_positions.json")));

    // Nothing new: nothing read again.
    EXPECT_EQ(run(), std::make_pair(0, size_t(4)));

    // Lines appended while it runs are read, and only they: the half line
    // ended, a message after it, a count written again and a new turn.
    EXPECT_EQ(run([&](UsageStore& store) {
                  // The leading newline ends the earlier partial line, which gives no event; only
                  // m3 counts.
                  appendFile(claudeLog, "\n" + claudeLine("m3", 30));
                  // The repeated 150/50 count is not a new turn; the 180/30 one is, so the two
                  // files add 1 + 1 = 2 events, reaching 6.
                  appendFile(rollout, codexLine(150, 50) + codexLine(180, 30));
                  EXPECT_TRUE(waitUntil([&] { return store.eventCount() == 6; }));
              }),
              std::make_pair(2, size_t(6)));
    // Appended while it was not running: read at the next start.
    appendFile(claudeLog, claudeLine("m4", 40));
    // m4 was appended between runs, so the next start delivers just it: 7 in the store.
    EXPECT_EQ(run(), std::make_pair(1, size_t(7)));

    // A store started afresh (its file gone) reads the logs from their start.
    std::filesystem::remove(data.file("usage_store.json"));
    std::filesystem::remove(data.file("usage_store.json.journal"));
    EXPECT_EQ(run(), std::make_pair(7, size_t(7)));
}

TEST(UsageCoordinatorStop, AStopWhileTheStoreReadsALongJournalBackEndsTheReadAndKeepsTheJournal) {
    // Sixteen gigabytes of NULs (sparse: quick to make, many seconds to read),
    // then one event. The coordinator's first refresh waits for the read.
    TempDir dir{"qvl"};
    const std::string path = dir.file("usage_store.json");
    const std::string line = dumpJson(usageEvent(AgentType::codex, "old").toJson()) + "\n";
    // 16 << 30 is 17,179,869,184 bytes.
    const off_t holes = off_t{16} << 30;
    {
        std::FILE* f = std::fopen((path + ".journal").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        // ftruncate grows the file to that size without writing data; the seek to the end makes
        // fputs append the newline and the event after the hole.
        ASSERT_EQ(::ftruncate(::fileno(f), holes), 0);
        ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
        std::fputs(("\n" + line).c_str(), f);
        std::fclose(f);
    }
    auto clock = std::make_shared<ManualClock>(kNow);
    UsageStore store(path, clock, std::chrono::hours(1));
    // No readers: the only background work is the store reading its journal back and the event
    // handed in.
    UsageCoordinator coordinator(store, UsageCoordinator::Readers{}, clock);
    coordinator.handleUsageEvent(usageEvent(AgentType::codex, "meanwhile"));
    LogCapture logs;
    // stop() must end the journal read early: no timeout is logged, and the store logs the
    // interrupted read.
    coordinator.stop();
    EXPECT_EQ(logs.count("com.quorvel.app.usage.coordinator", "Usage readers did not stop in time"), 0);
    EXPECT_EQ(logs.count("com.quorvel.app.usage.store", "Stopped reading the usage journal back"), 1);
    // Kept whole for the next start, with what came meanwhile after it.
    const std::string meanwhile = dumpJson(usageEvent(AgentType::codex, "meanwhile").toJson()) + "\n";
    // The size is the hole, the newline, the original line and the appended event, so the journal
    // was neither truncated nor rewritten, only appended to.
    EXPECT_EQ(std::filesystem::file_size(path + ".journal"), static_cast<uintmax_t>(holes) + 1 + line.size() + meanwhile.size());
}

TEST(UsageCoordinatorRestart, StopEndsAReadInsideAHugeLogWithoutLineEnds) {
    // 8 GiB without a line end (a hole: made at once): reading it all would
    // take seconds; the newest log, so the first read and every report begin there.
    TempDir home("qvh");
    TempDir data("qvd");
    const std::string huge = home.path() + "/.claude/projects/p/huge.jsonl";
    // 8 << 30 is 8,589,934,592 bytes, with no line end anywhere.
    const uint64_t size = uint64_t(8) << 30;
    writeFile(huge, "");
    // truncate extends the empty file to the full size without writing data.
    ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(size)), 0);
    auto clock = std::make_shared<ManualClock>(kNow);
    UsageStore store(data.file("usage_store.json"), clock);
    // Recording and flushing an event first gives the store a history, which the comment ties to
    // positions being kept.
    store.record(usageEvent(AgentType::claude, "earlier"));  // a store with a history: positions are kept
    store.flush();
    LogCapture logs;
    UsageCoordinator::Readers readers;
    readers.claude = std::make_unique<ClaudeUsageProvider>(home.path(), clock);
    UsageCoordinator coordinator(store, std::move(readers), clock);
    // Bytes this process has read so far; the wait below measures only what the reader reads after
    // start.
    const uint64_t before = bytesReadByThisProcess();
    coordinator.start();
    // Inside the file (a loaded machine hands out the file's zeros slowly).
    ASSERT_TRUE(waitUntil([&] { return bytesReadByThisProcess() - before > (uint64_t(256) << 20); },
                          std::chrono::seconds(60)));
    coordinator.stop();
    EXPECT_EQ(logs.count("com.quorvel.app.usage.coordinator", "Usage readers did not stop in time"), 0);
    EXPECT_FALSE(coordinator.isRunning());
    // What the reader saved says it stopped before the file's end.
    const Json positions = Json::parse(readFile(data.file("usage_positions.json")));
    ASSERT_TRUE(positions.contains("claude"));
    // Offset plus partialLength below the file size shows the saved position lies before the end,
    // so the read was cut short.
    for (const Json& entry : positions["claude"]) {
        EXPECT_EQ(entry["path"], huge);
        EXPECT_LT(entry["offset"].get<uint64_t>() + entry["partialLength"].get<uint64_t>(), size);
    }
}

namespace {

// A Codex turn as the previous version recorded it: its id a hash of the
// line's info and rate-limit blocks (no session in it), the session that of
// the rollout the line was read from first.
UsageEvent formerCodexEvent(const std::string& rollout, int lineNumber, const std::string& recordedAs) {
    std::ifstream in(rollout);
    std::string line;
    for (int i = 0; i < lineNumber; ++i) std::getline(in, line);
    simdjson::dom::parser parser;
    simdjson::dom::element payload = parser.parse(line)["payload"];
    std::string content = simdjson::minify(payload["info"]);
    simdjson::dom::element limits;
    if (payload["rate_limits"].get(limits) == simdjson::SUCCESS) content += simdjson::minify(limits);
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : content) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char hex[17];
    // 17 bytes hold 16 zero-padded hex digits and the terminating NUL.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    // The token counts come from the line's last_token_usage total, as the reader would see that
    // turn.
    const int64_t total = int64_t(payload["info"]["last_token_usage"]["total_tokens"]);
    return UsageEvent(UsageEvent::Fields{.id = "former-" + std::to_string(lineNumber) + "-" + recordedAs,
                                         .agentType = AgentType::codex,
                                         .sessionId = recordedAs,
                                         .turnId = std::string("tc_") + hex,
                                         .modelId = "gpt-5-codex",
                                         .tokens = {.inputTokens = total, .totalTokens = total},
                                         .timestamp = kNow,
                                         .source = "codex-session-rollout"});
}

} // namespace

// The first start after Codex turns were renamed reads the rollouts from
// their start (no positions yet): a turn the store holds under its former id
// is not recorded again, by the session it was recorded from or by a fork
// that copied it from there; any other turn is, equal counts in another
// session included.
TEST(UsageCoordinatorRestart, AFirstReadPassesOverCodexTurnsRecordedUnderTheirFormerIds) {
    struct Former {
        const char* rollout;  // a unique part of the fixture's name
        int line;             // the turn's line in it
        const char* recordedAs;
    };
    struct Case {
        const char* name;
        const char* folder;
        std::vector<const char*> rollouts;
        std::vector<Former> recorded;
        std::vector<std::string> expectedNew;  // sessions of the events the read adds
    };
    // Full rollout file names, whose session part is what formerCodexEvent records as the session.
    const std::string parent = "rollout-2026-12-14T17-55-00-01a275b1-90e4-7642-898a-0eea15453849";
    const std::string sameCounts = "rollout-2026-12-14T17-55-08-01a275b1-ae48-7641-aa02-87c0380c760d";
    const std::string fork = "rollout-2026-12-14T17-55-08-01a275b1-ace9-7b61-8321-634b680ff49b";
    const std::string copiedFrom = "rollout-2025-10-01T10-00-00-0199a1b2-0000-7000-8000-00000000p001";
    const std::string copying = "rollout-2025-10-02T11-00-00-0199a1b2-0000-7000-8000-00000000f002";
    // In the first case, the parent's second turn and the other session's two turns are expected
    // as new, even though the latter share counts with the parent's turns. The two fork cases
    // expect nothing new, whichever session the copies were recorded under. The empty store
    // expects every turn once: two from the parent and one from the fork.
    const std::vector<Case> cases = {
        // The parent's first turn and the fork's turn were recorded; the
        // parent's second turn was not, nor the other session's two turns
        // (their counts and former ids equal the parent's).
        {"equal counts in another session", "codex-real", {"90e4", "ae48", "ace9"},
         {{"90e4", 13, parent.c_str()}, {"ace9", 11, fork.c_str()}},
         {parent, sameCounts, sameCounts}},
        // A fork that copies its parent's turns, read first: they were
        // recorded as the fork's. Its parent's rollout has them still.
        {"copies recorded from the fork", "codex-forked", {"p001", "f002"},
         {{"p001", 3, copying.c_str()}, {"p001", 5, copying.c_str()}, {"f002", 9, copying.c_str()}},
         {}},
        {"copies recorded from the parent", "codex-forked", {"p001", "f002"},
         {{"p001", 3, copiedFrom.c_str()}, {"p001", 5, copiedFrom.c_str()}, {"f002", 9, copying.c_str()}},
         {}},
        // Nothing recorded before: every turn, once, under its session.
        {"an empty store", "codex-forked", {"p001", "f002"}, {}, {copiedFrom, copiedFrom, copying}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home("qvh");
        TempDir data("qvd");
        std::map<std::string, std::string> paths;
        // Each copied rollout gets a distinct age, one less than the rollout before it.
        int age = 600;
        for (const char* rollout : c.rollouts)
            paths[rollout] = copyRollout(home.path(), c.folder, rollout, age--, "2026/12/14");
        auto clock = std::make_shared<ManualClock>(kNow);
        std::set<std::string> formerIds;
        {
            UsageStore before(data.file("usage_store.json"), clock);
            for (const Former& f : c.recorded) {
                const UsageEvent event = formerCodexEvent(paths[f.rollout], f.line, f.recordedAs);
                formerIds.insert(event.id);
                ASSERT_TRUE(before.record(event));
            }
        }
        ASSERT_FALSE(fileExists(data.file("usage_positions.json")));

        UsageStore store(data.file("usage_store.json"), clock);
        UsageCoordinator::Readers readers;
        readers.codex = std::make_unique<CodexUsageProvider>(home.path(), clock);
        UsageCoordinator coordinator(store, std::move(readers), clock);
        coordinator.start();
        EXPECT_TRUE(coordinator.waitForBackgroundWork(std::chrono::seconds(10)));
        coordinator.stop();

        std::multiset<std::string> added;
        for (const UsageEvent& e : store.allEvents()) {
            // Former events are skipped, so only what the read added is counted by session.
            if (formerIds.count(e.id)) continue;
            added.insert(e.sessionId);
            // Recorded from now on under the id that names the session.
            EXPECT_EQ(e.turnId->rfind(e.sessionId + ":tc_", 0), 0u) << *e.turnId;
        }
        EXPECT_EQ(added, std::multiset<std::string>(c.expectedNew.begin(), c.expectedNew.end()));
        // The total equals former plus expected new, so no former turn was recorded a second time
        // under its new id.
        EXPECT_EQ(store.eventCount(), c.recorded.size() + c.expectedNew.size());
    }
}
