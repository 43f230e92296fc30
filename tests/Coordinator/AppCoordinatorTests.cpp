/*
 * Drives AppCoordinator through a harness of fakes: hook events into the session table, settings
 * changes, battery, thermal and deep-sleep helper answers feed evaluate(), and each test checks
 * the resulting decision, the acquire and release calls the idle and deep fakes record, posted
 * notices, played sounds and emitted signals. Evaluations triggered by sources and the notices an
 * evaluation posts go through the main event queue, so most checks run drainMainQueue first. The
 * harness clears the fakes' call logs after construction, so each test sees only the calls its own
 * steps cause. The tests cover hold transitions, battery hysteresis, reuse of published snapshots,
 * coalescing of queued evaluations, stop, lid-hold notices and how often the settings file is
 * read.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <thread>

#include "Coordinator/AppCoordinator.h"
#include "Coordinator/CoordinatorFakes.h"
#include "Foundation/Paths.h"
#include "Policy/SettingsStore.h"
#include "Power/BatteryMonitor.h"
#include "Power/DeepSleepController.h"
#include "Power/IdleWakeAssertionController.h"
#include "Power/LidMonitor.h"
#include "Power/NotificationController.h"
#include "Power/PowerFakes.h"
#include "Power/ThermalMonitor.h"
#include "Sessions/AgentStateCoordinator.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"

using namespace quorvel;

namespace {

// Five passes, so work that one pass queues also runs in a later pass; work needing more turns
// than that still needs another call, as the chime check after the start notice shows.
void drainMainQueue() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Budget reports the test sets.
class FakeReports final : public BudgetReportSource {
public:
    // Returned as is by latestBudgetReports; tests edit it between evaluations. subscribe, start
    // and stop do nothing, so an edit reaches the coordinator only when an evaluation reads it.
    BudgetReportMap reports;
    BudgetReportMap latestBudgetReports() const override { return reports; }
    void subscribe(QObject*, std::function<void()>) override {}
    void start() override {}
    void stop() override {}
};

// Gives short names to the fakes shared with the base harness, and optionally replaces its usage
// service with the test's own.
struct Harness : test::CoordinatorHarness {
    std::shared_ptr<test::FakeBattery> battery = fakes.battery;
    std::shared_ptr<test::FakeThermal> thermal = fakes.thermal;
    std::shared_ptr<test::FakeIdle> idle = fakes.idle;
    std::shared_ptr<test::FakeDeep> deep = fakes.deep;

    // The lambda runs while the base harness builds the services and moves usage into them; with a
    // null argument the base harness's usage service is kept.
    explicit Harness(std::shared_ptr<BudgetReportSource> usage = nullptr)
        : CoordinatorHarness([&](AppCoordinator::Services& s) {
              if (usage) s.usage = std::move(usage);
          }) {
        // Lets the evaluations queued during construction run, then empties the idle and deep logs
        // so a test's expectations start from nothing.
        drainMainQueue();
        idle->calls.clear();
        deep->calls.clear();
    }

    // Each notice becomes "id|title|body", so whole notices compare as strings.
    std::vector<std::string> posted() const {
        std::vector<std::string> out;
        for (const auto& p : center->posted) out.push_back(p.id + "|" + p.title + "|" + p.body);
        return out;
    }
};

} // namespace

TEST(AppCoordinator, EnteringAHoldAcquiresAndAnnounces) {
    Harness h;
    h.hook("s1", AgentType::claude, AgentState::working);
    h.coordinator->evaluate();
    // A single working session gives a reason naming the agent and a count of 1, and the start
    // time is the evaluation's time.
    EXPECT_EQ(h.coordinator->currentDecision(), WakeDecision::hold("Claude Code working", 1, true));
    EXPECT_EQ(h.coordinator->protectionStartedAt(), h.clock->now());
    EXPECT_EQ(h.idle->calls, (std::vector<std::string>{"acquire:Claude Code working"}));
    // With lid protection left on by default, entering the hold also asks the deep fake to
    // acquire.
    EXPECT_EQ(h.deep->calls, (std::vector<std::string>{"acquire:60"}));
    // The notice says what was granted: it waits for the helper's answer about the lid.
    EXPECT_TRUE(h.posted().empty());
    // One pass of the queue posts the start notice.
    drainMainQueue();
    EXPECT_EQ(h.posted(), (std::vector<std::string>{
                              "quorvel.started|Quorvel is protecting this computer|1 coding agent session working."}));
    // The chime needs a further pass after the notice.
    drainMainQueue();
    EXPECT_EQ(h.sound->played, (std::vector<std::string>{"complete"}));

    // Hold to hold: a new reason is acquired, nothing announced, start time kept.
    Date started = *h.coordinator->protectionStartedAt();
    // Five seconds pass before the second session, so the elapsed time below is measured from the
    // kept start: 5.0.
    h.clock->advance(5);
    h.hook("s2", AgentType::codex, AgentState::working);
    h.coordinator->evaluate();
    ASSERT_TRUE(h.coordinator->currentDecision().asHold());
    // Reasons of several sessions are joined in the order their sessions arrived.
    EXPECT_EQ(h.coordinator->currentDecision().asHold()->reason, "Claude Code, Codex CLI working");
    EXPECT_EQ(h.idle->calls.back(), "acquire:Claude Code, Codex CLI working");
    EXPECT_EQ(h.center->posted.size(), 1u);
    EXPECT_EQ(h.coordinator->protectionStartedAt(), started);
    EXPECT_DOUBLE_EQ(h.coordinator->elapsedProtectionSeconds(), 5.0);
}

TEST(AppCoordinator, ManualHoldWithoutSessionsAnnouncesOneSession) {
    Harness h;
    // A manual hold with no session still counts as one session in the notice body.
    h.settings.setManualHoldEnabled(true);
    // Lid protection off: the deep fake is never asked to acquire, yet the end of the hold still
    // sends it a release.
    h.settings.setDeepLidProtectionEnabled(false);
    h.coordinator->evaluate();
    EXPECT_EQ(h.coordinator->currentDecision(), WakeDecision::hold("Manual hold requested", 0, false));
    EXPECT_TRUE(h.deep->calls.empty());
    ASSERT_EQ(h.center->posted.size(), 1u);
    EXPECT_EQ(h.center->posted[0].body, "1 coding agent session working.");
    // Its end still releases the deep hold.
    h.settings.setManualHoldEnabled(false);
    h.coordinator->evaluate();
    EXPECT_EQ(h.deep->calls, (std::vector<std::string>{"release"}));
}

// One way out of a hold: the change applied to a holding harness, the notices it must post, and
// whether any sound plays.
struct LeaveCase {
    const char* name;
    std::function<void(Harness&)> change;
    std::vector<std::string> notices;
    bool chime;
};

TEST(AppCoordinator, LeavingAHoldReleasesAndTellsWhy) {
    const LeaveCase cases[] = {
        {"release after the debounce",
         [](Harness& h) {
             // Idle, then 31 seconds: one past the 30 second release debounce, so the release
             // happens in this evaluation.
             h.hook("s1", AgentType::claude, AgentState::idle);
             h.clock->advance(31);
         },
         {"quorvel.finished|Coding agents finished|Normal sleep behavior has been restored."}, true},
        {"thermal cutoff", [](Harness& h) { h.thermal->state = SystemThermalState::critical; },
         {"quorvel.thermal|Thermal safety cutoff|Quorvel released sleep protection so the system can cool down normally."},
         true},
        {"battery floor with a percent",
         [](Harness& h) { h.battery->snapshot = PowerSourceSnapshot{15, false, false, false, std::nullopt}; },
         {"quorvel.battery|Battery limit reached|Quorvel released sleep protection at 15%."}, true},
        {"master switch off", [](Harness& h) { h.settings.setMasterEnabled(false); }, {}, false},
        {"paused", [](Harness& h) { h.settings.pause(1800); }, {}, false},
        {"AC only", [](Harness& h) {
             // Only-on-AC with the machine on battery at 80%: a block that posts nothing.
             h.settings.setOnlyOnAC(true);
             h.battery->snapshot = PowerSourceSnapshot{80, false, false, false, std::nullopt};
         }, {}, false},
        {"notifications off",
         [](Harness& h) {
             // Notifications off silences the thermal notice and its chime while the release still
             // happens.
             h.settings.setNotificationsEnabled(false);
             h.thermal->state = SystemThermalState::critical;
         },
         {}, false},
    };
    // Each case gets a fresh harness in a hold, with its logs cleared after the hold was entered
    // and announced.
    for (const auto& c : cases) {
        Harness h;
        h.hook("s1", AgentType::claude, AgentState::working);
        h.coordinator->evaluate();
        drainMainQueue();
        h.center->posted.clear();
        h.sound->played.clear();
        h.idle->calls.clear();
        h.deep->calls.clear();

        c.change(h);
        h.coordinator->evaluate();
        drainMainQueue();
        EXPECT_FALSE(h.coordinator->currentDecision().isHolding()) << c.name;
        EXPECT_FALSE(h.coordinator->protectionStartedAt()) << c.name;
        EXPECT_EQ(h.coordinator->elapsedProtectionSeconds(), 0.0) << c.name;
        EXPECT_EQ(h.idle->calls, (std::vector<std::string>{"release"})) << c.name;
        EXPECT_EQ(h.deep->calls, (std::vector<std::string>{"release"})) << c.name;
        EXPECT_EQ(h.posted(), c.notices) << c.name;
        EXPECT_EQ(!h.sound->played.empty(), c.chime) << c.name;

        // Not hold to not hold does nothing at all.
        h.coordinator->evaluate();
        drainMainQueue();
        // Still the one release from the leave; no second release.
        EXPECT_EQ(h.idle->calls.size(), 1u) << c.name;
        EXPECT_EQ(h.posted(), c.notices) << c.name;
    }
}

// Each step sets the battery and checks both the blocked decision and the coordinator's blocked
// flag. Traced: 40% passes; 15% blocks and sets the flag; 17% stays blocked because the flag is
// set; 18% clears both; on AC at 15% clears both at once.
TEST(AppCoordinator, BatteryBlockedFlagKeepsTheHysteresis) {
    Harness h;
    h.hook("s1", AgentType::claude, AgentState::working);
    struct Step { std::optional<int64_t> percent; bool onAC; bool charging; bool blocked; bool flag; };
    const Step steps[] = {
        {40, false, false, false, false}, {15, false, false, true, true},  {17, false, false, true, true},
        {17, false, true, false, true},   // charging passes the rule but does not clear the flag
        {17, false, false, true, true},   {18, false, false, false, false}, {15, false, false, true, true},
        {15, true, false, false, false},  // plugged in: cleared at once
    };
    for (const auto& s : steps) {
        // The snapshot takes charging before onAC, the reverse of the Step's field order.
        h.battery->snapshot = PowerSourceSnapshot{s.percent, s.charging, s.onAC, false, std::nullopt};
        h.coordinator->evaluate();
        // Every step has a percent, so dereferencing it for the message is fine here.
        EXPECT_EQ(h.coordinator->currentDecision().isBlocked(), s.blocked) << *s.percent;
        EXPECT_EQ(h.coordinator->isBatteryBlocked(), s.flag) << *s.percent;
    }
}

TEST(AppCoordinator, PublishesSessionsNewestFirstAndInOrder) {
    Harness h;
    // Three idle sessions stamped at offsets 0, 300 and 120 seconds from the same base.
    for (auto [id, offset] : {std::pair{"a", 0.0}, std::pair{"b", 300.0}, std::pair{"c", 120.0}}) {
        h.clock->set(Date::fromSecondsSince1970(1'800'000'000.0 + offset));
        h.hook(id, AgentType::claude, AgentState::idle);
    }
    std::vector<std::string> order;
    QObject::connect(h.coordinator.get(), &AppCoordinator::activeSessionsListChanged, [&] { order.push_back("sessions"); });
    QObject::connect(h.coordinator.get(), &AppCoordinator::agentFamiliesChanged, [&] { order.push_back("families"); });
    QObject::connect(h.coordinator.get(), &AppCoordinator::dominantVisualStateChanged, [&] { order.push_back("visual"); });
    QObject::connect(h.coordinator.get(), &AppCoordinator::currentDecisionChanged, [&] { order.push_back("decision"); });
    QObject::connect(h.coordinator.get(), &AppCoordinator::protectionStartedAtChanged, [&] { order.push_back("started"); });
    h.coordinator->evaluate();
    // The start time signal is absent here because idle sessions give no hold.
    EXPECT_EQ(order, (std::vector<std::string>{"sessions", "families", "visual", "decision"}));
    const auto& list = h.coordinator->activeSessionsList();
    ASSERT_EQ(list.size(), 3u);
    // Newest first by stamp: b (300), c (120), a (0).
    EXPECT_EQ(list[0]->id, "b");
    EXPECT_EQ(list[1]->id, "c");
    EXPECT_EQ(list[2]->id, "a");
    ASSERT_EQ(h.coordinator->agentFamilies().size(), 1u);
    EXPECT_EQ(h.coordinator->agentFamilies()[0].sessionCount, 3);

    order.clear();
    // b turning working starts a hold, so the start time signal now follows the decision.
    h.hook("b", AgentType::claude, AgentState::working);
    h.coordinator->evaluate();
    EXPECT_EQ(order, (std::vector<std::string>{"sessions", "families", "visual", "decision", "started"}));
    EXPECT_EQ(h.coordinator->dominantVisualState(), QuorvelVisualState::working);
}

TEST(AppCoordinator, PublishedStateIsRebuiltOnlyWhenItsInputsChanged) {
    auto usage = std::make_shared<FakeReports>();
    Harness h(usage);
    h.hook("a", AgentType::claude, AgentState::idle);
    h.hook("b", AgentType::claude, AgentState::idle);
    h.coordinator->evaluate();
    // Shared pointers, compared by identity below to tell a rebuilt snapshot from a reused one.
    auto list = h.coordinator->sharedSessionsList();
    auto families = h.coordinator->sharedAgentFamilies();
    const uint64_t built = h.coordinator->familiesBuilt();
    ASSERT_EQ(list->size(), 2u);

    // At rest every evaluation announces every value, but shares what it published before.
    QSignalSpy sessionsSpy(h.coordinator.get(), &AppCoordinator::activeSessionsListChanged);
    QSignalSpy familiesSpy(h.coordinator.get(), &AppCoordinator::agentFamiliesChanged);
    // Only the clock moves, so every evaluation reuses the same list and families and builds
    // nothing, yet still emits both signals: three evaluations, three emissions each.
    for (int i = 0; i < 3; ++i) {
        h.clock->advance(1);
        h.coordinator->evaluate();
        EXPECT_EQ(h.coordinator->sharedSessionsList(), list);
        EXPECT_EQ(h.coordinator->sharedAgentFamilies(), families);
        EXPECT_EQ(h.coordinator->familiesBuilt(), built);
    }
    EXPECT_EQ(sessionsSpy.count(), 3);
    EXPECT_EQ(familiesSpy.count(), 3);

    // A hook event: a new list and new families; the ones handed out before stay as they were.
    h.hook("a", AgentType::claude, AgentState::working);
    h.coordinator->evaluate();
    EXPECT_NE(h.coordinator->sharedSessionsList(), list);
    EXPECT_EQ(h.coordinator->familiesBuilt(), built + 1);
    EXPECT_TRUE(h.coordinator->activeSessionsList()[0]->state == AgentState::working ||
                h.coordinator->activeSessionsList()[1]->state == AgentState::working);
    // The list taken before the event still shows both sessions idle: a published snapshot is
    // replaced, never changed in place.
    EXPECT_EQ((*list)[0]->state, AgentState::idle);
    EXPECT_EQ((*list)[1]->state, AgentState::idle);
    list = h.coordinator->sharedSessionsList();

    // A budget report of an agent without sessions: new families, the same list.
    usage->reports.emplace(AgentType::codex,
                           ProviderBudgetReport(AgentType::codex, std::nullopt, std::nullopt,
                                                BudgetMetric<ContextBudget>::known(ContextBudget(200000, 50000), 1.0, "t"),
                                                BudgetMetric<AccountQuotaBudget>::unavailable("none"),
                                                UsageMetrics{.recordedAt = h.clock->now()}, std::nullopt, std::nullopt,
                                                h.clock->now(), "t"));
    // A report for codex, which has no session, adds a second family and one build, while the
    // session list stays the same object.
    h.coordinator->evaluate();
    EXPECT_EQ(h.coordinator->sharedSessionsList(), list);
    EXPECT_EQ(h.coordinator->familiesBuilt(), built + 2);
    ASSERT_EQ(h.coordinator->agentFamilies().size(), 2u);
    // The same report again builds nothing.
    h.coordinator->evaluate();
    EXPECT_EQ(h.coordinator->familiesBuilt(), built + 2);

    // The report's hour ends: its family goes, with nothing else changed.
    h.table->setStaleSessionTTL(1e9);
    // The report was stamped at the clock's time when added; one second short of
    // kReportOnlyFamilySeconds its family stays, and at exactly that age it goes with one more
    // build.
    h.clock->advance(AgentFamilyPresentation::kReportOnlyFamilySeconds - 1);
    h.coordinator->evaluate();
    EXPECT_EQ(h.coordinator->agentFamilies().size(), 2u);
    EXPECT_EQ(h.coordinator->familiesBuilt(), built + 2);
    h.clock->advance(1);
    h.coordinator->evaluate();
    EXPECT_EQ(h.coordinator->sharedSessionsList(), list);
    EXPECT_EQ(h.coordinator->familiesBuilt(), built + 3);
    ASSERT_EQ(h.coordinator->agentFamilies().size(), 1u);
    EXPECT_EQ(h.coordinator->agentFamilies()[0].agentType, AgentType::claude);
}

TEST(AppCoordinator, ChangesReachTheEvaluationThroughTheMainQueue) {
    Harness h;
    // Hooks, settings announcements and monitor callbacks each queue an evaluation instead of
    // running it on the caller.
    QSignalSpy spy(h.coordinator.get(), &AppCoordinator::currentDecisionChanged);
    h.hook("s1", AgentType::gemini, AgentState::working);  // session table delegate
    EXPECT_EQ(spy.count(), 0);                            // nothing runs on the caller's thread
    drainMainQueue();
    EXPECT_GE(spy.count(), 1);
    EXPECT_TRUE(h.coordinator->currentDecision().isHolding());
    spy.clear();
    h.settings.setMasterEnabled(false);  // settings announcement
    drainMainQueue();
    EXPECT_GE(spy.count(), 1);
    EXPECT_EQ(h.coordinator->currentDecision(), WakeDecision::blocked(SafetyBlock::masterDisabled));
    spy.clear();
    // Master back on and drained, so the next decision is blocked by thermal alone.
    h.settings.setMasterEnabled(true);
    drainMainQueue();
    h.thermal->state = SystemThermalState::critical;
    h.thermal->onThermalStateChanged(SystemThermalState::critical);  // monitor callback
    drainMainQueue();
    EXPECT_EQ(h.coordinator->currentDecision(), WakeDecision::blocked(SafetyBlock::thermalCritical));
}

TEST(AppCoordinator, StaleSessionsAreSweptAtEveryEvaluation) {
    Harness h;
    h.hook("s1", AgentType::claude, AgentState::working);
    h.coordinator->evaluate();
    ASSERT_TRUE(h.coordinator->currentDecision().isHolding());
    // 900.5 seconds without an event is enough for the sweep to mark the session stale.
    h.clock->advance(900.5);
    h.coordinator->evaluate();
    // The sweep marked the session stale with this evaluation's time, so the
    // debounce runs from it and the decision is stable.
    EXPECT_EQ(h.table->sessions().at("s1").state, AgentState::stale);
    EXPECT_EQ(h.coordinator->currentDecision(), WakeDecision::hold("Release debounce (30s)", 0, true));
    // After a queue pass and another evaluation at the same time the decision is unchanged,
    // because the debounce started at the sweep.
    drainMainQueue();
    h.coordinator->evaluate();
    EXPECT_EQ(h.coordinator->currentDecision(), WakeDecision::hold("Release debounce (30s)", 0, true));
}

TEST(AppCoordinator, TurningLidProtectionOffDuringAHoldReleasesTheLidLock) {
    Harness h;
    h.hook("s1", AgentType::claude, AgentState::working);
    h.coordinator->evaluate();
    ASSERT_EQ(h.deep->calls, (std::vector<std::string>{"acquire:60"}));
    // Turning lid protection off mid-hold releases the deep hold once, while the idle hold goes
    // on.
    h.settings.setDeepLidProtectionEnabled(false);
    h.coordinator->evaluate();
    EXPECT_EQ(h.deep->calls, (std::vector<std::string>{"acquire:60", "release"}));
    h.coordinator->evaluate();
    EXPECT_EQ(h.deep->calls.size(), 2u);  // once is enough
    EXPECT_TRUE(h.coordinator->currentDecision().isHolding());
}

TEST(AppCoordinator, StopReleasesEverythingAndKeepsThePublishedState) {
    Harness h;
    // start connects the sources, so the hook and a queue pass reach a hold with no explicit
    // evaluate.
    h.coordinator->start();
    h.hook("s1", AgentType::claude, AgentState::working);
    drainMainQueue();
    ASSERT_TRUE(h.coordinator->currentDecision().isHolding());
    h.idle->calls.clear();
    h.deep->calls.clear();
    // stop releases both holds but leaves the last published decision readable.
    h.coordinator->stop();
    EXPECT_EQ(h.idle->calls, (std::vector<std::string>{"release"}));
    EXPECT_EQ(h.deep->calls, (std::vector<std::string>{"release"}));
    EXPECT_TRUE(h.coordinator->currentDecision().isHolding());
}

TEST(AppCoordinator, NoticesWhileOneEvaluationIsQueuedYieldOneEvaluation) {
    Harness h;
    QSignalSpy spy(h.coordinator.get(), &AppCoordinator::currentDecisionChanged);
    // Hook events from the receiver's thread, and the other sources, all before
    // the main thread turns to its queue.
    std::thread receiver([&] {
        for (int i = 0; i < 2000; ++i)
            h.hook("s" + std::to_string(i % 300), AgentType::claude, i % 2 ? AgentState::idle : AgentState::working);
    });
    receiver.join();
    h.settings.setMasterEnabled(true);
    h.thermal->onThermalStateChanged(SystemThermalState::nominal);
    h.battery->onPowerSourceChanged(h.battery->snapshot);
    h.coordinator->requestEvaluation();
    // Nothing has evaluated yet; all the notices above collapse into a single queued evaluation.
    EXPECT_EQ(spy.count(), 0);
    // (A burst of notices may wait out the spacing between evaluations.)
    ASSERT_TRUE(test::processEventsUntil([&] { return spy.count() >= 1; }));
    drainMainQueue();
    // Exactly one evaluation for the whole burst.
    EXPECT_EQ(spy.count(), 1);
    EXPECT_TRUE(h.coordinator->currentDecision().isHolding());

    // The next notice after that evaluation queues the next one.
    h.hook("late", AgentType::codex, AgentState::working);
    // A notice after that evaluation queues a second one.
    ASSERT_TRUE(test::processEventsUntil([&] { return spy.count() >= 2; }));
    drainMainQueue();
    EXPECT_EQ(spy.count(), 2);
}

// A hook event that comes while an evaluation runs, after it read the
// sessions, finds no evaluation queued: its notice queues the next one, which
// sees the change (no timer here would make up for a lost notice).
TEST(AppCoordinator, AChangeWhileAnEvaluationRunsIsEvaluatedAfterIt) {
    Harness h;
    h.hook("s1", AgentType::claude, AgentState::working);
    bool sent = false;
    // Runs while the evaluation reads the battery; std::exchange makes it act on the first read
    // only, and join makes the hook land before that evaluation finishes.
    h.battery->onRead = [&] {
        if (std::exchange(sent, true)) return;
        std::thread([&] { h.hook("s2", AgentType::codex, AgentState::working); }).join();
    };
    // Passes only if a later evaluation sees both sessions, which needs the hook's notice to have
    // queued one.
    ASSERT_TRUE(test::processEventsUntil([&] {
        const auto* hold = h.coordinator->currentDecision().asHold();
        return hold && hold->reason == "Claude Code, Codex CLI working";
    }));
}

TEST(AppCoordinator, NothingEvaluatesOrTakesTheAssertionOnceStopBegins) {
    Harness h;
    h.coordinator->start();
    // A large table: stop must not depend on its size.
    for (int i = 0; i < 20000; ++i) h.hook("s" + std::to_string(i), AgentType::claude, AgentState::idle);
    h.hook("busy", AgentType::claude, AgentState::working);
    drainMainQueue();
    ASSERT_TRUE(h.coordinator->currentDecision().isHolding());
    h.idle->calls.clear();
    h.deep->calls.clear();
    QSignalSpy spy(h.coordinator.get(), &AppCoordinator::currentDecisionChanged);

    h.hook("queued-before-stop", AgentType::gemini, AgentState::working);  // its evaluation is queued, not run
    h.coordinator->stop();
    EXPECT_TRUE(h.coordinator->isStopped());
    // Every way in after stop: queued work, new notices, direct calls.
    h.hook("after-stop", AgentType::codex, AgentState::working);
    h.settings.setMasterEnabled(true);
    h.thermal->onThermalStateChanged(SystemThermalState::nominal);
    h.coordinator->requestEvaluation();
    h.coordinator->evaluate();
    drainMainQueue();
    EXPECT_EQ(spy.count(), 0);
    // Only the releases from stop itself; neither the queued evaluation nor anything sent after
    // stop acquired again.
    EXPECT_EQ(h.idle->calls, (std::vector<std::string>{"release"}));
    EXPECT_EQ(h.deep->calls, (std::vector<std::string>{"release"}));
    EXPECT_FALSE(h.idle->active);
}

// What is held leads: the start notice carries the lid's state as its second
// line; a lid failure after it gets one notice of its own per episode.
TEST(AppCoordinator, TheLidCountsAsHeldOnlyWhenTheHelperGrantedItAndAFailureIsAnnouncedOnce) {
    using State = DeepHoldGrant::State;
    Harness h;
    // The helper answers unavailable to every attempt in the first part.
    h.deep->answer = {State::unavailable, {}, std::nullopt};
    h.hook("s1", AgentType::claude, AgentState::working);
    for (int i = 0; i < 5; ++i) {  // the evaluation asks again every second
        h.coordinator->evaluate();
        drainMainQueue();
        h.clock->advance(1);
    }
    EXPECT_EQ(h.coordinator->lidHold().state, State::unavailable);
    // Appended after a newline to the start notice, as its second line.
    const std::string unavailableLine =
        "The Quorvel helper is not running, so closing the lid lets this computer sleep. Start it with: sudo "
        "systemctl enable --now quorvel-helper";
    const std::string started =
        "quorvel.started|Quorvel is protecting this computer|1 coding agent session working.\n" + unavailableLine;
    // Keeps the posted notices whose id starts with the given prefix; rfind at position 0 checks
    // only the start.
    auto notices = [&](const char* id) {
        std::vector<std::string> out;
        for (const auto& p : h.posted())
            if (p.rfind(id, 0) == 0) out.push_back(p);
        return out;
    };
    auto lidNotices = [&] { return notices("quorvel.lidhold"); };
    EXPECT_EQ(notices("quorvel.started"), std::vector<std::string>{started});
    EXPECT_TRUE(lidNotices().empty());
    // The export answers through a callback; this waits for it and returns an empty string if none
    // came.
    auto diagnostics = [&] {
        std::optional<std::string> exported;
        QObject asker;
        h.coordinator->exportDiagnosticsJSON(&asker, [&](std::string text) { exported = std::move(text); });
        EXPECT_TRUE(quorvel::test::processEventsUntil([&] { return exported.has_value(); }));
        return exported.value_or("");
    };
    const std::string json = diagnostics();
    EXPECT_NE(json.find("\"lidHoldStatus\": \"Lid hold unavailable \u2014 helper not running\""), std::string::npos)
        << json;

    // The hold ends and another begins with the helper still away: no second notice.
    h.table->didReceiveHookEvent(HookEvent([&] {
        HookEvent::Fields f;
        f.agent = AgentType::claude;
        f.sessionId = "s1";
        f.state = AgentState::completed;
        f.timestamp = h.clock->now();
        return f;
    }()));
    h.clock->advance(100);
    h.coordinator->evaluate();
    drainMainQueue();
    ASSERT_FALSE(h.coordinator->currentDecision().isHolding());
    EXPECT_EQ(h.coordinator->lidHold().state, State::unavailable);  // still known after the release
    // Idle, the helper's socket there: the failure is the last attempt's; gone: the lid would not be held now.
    EXPECT_EQ(h.coordinator->lidHoldView().state, LidHoldView::State::on);
    EXPECT_NE(diagnostics().find("\"lidHoldStatus\": \"not requested; last attempt: Lid hold unavailable"),
              std::string::npos);
    // With the helper reported as not installed the view turns unavailable, and the diagnostics
    // drop the last-attempt wording.
    h.deep->installed = false;
    EXPECT_EQ(h.coordinator->lidHoldView(), (LidHoldView{LidHoldView::State::unavailable, {}, false}));
    EXPECT_NE(diagnostics().find("\"lidHoldStatus\": \"not requested; Lid hold unavailable \u2014 helper not running\""),
              std::string::npos);
    h.deep->installed = true;
    // A new hold with the helper still unavailable: same episode, so no lid notice, but its start
    // notice again carries the lid line.
    h.hook("s2", AgentType::codex, AgentState::working);
    h.coordinator->evaluate();
    drainMainQueue();
    EXPECT_TRUE(lidNotices().empty());
    EXPECT_EQ(notices("quorvel.started").size(), 2u);  // each start says what the lid does

    // The helper grants: held; then it refuses (another user's session): one notice with its text.
    h.deep->answer = {State::held, {}, std::nullopt};
    h.coordinator->evaluate();
    drainMainQueue();
    EXPECT_EQ(h.coordinator->lidHold().state, State::held);
    h.deep->answer = {State::refused, "Permission denied", std::nullopt};
    for (int i = 0; i < 3; ++i) {
        h.coordinator->evaluate();
        drainMainQueue();
    }
    EXPECT_EQ(h.coordinator->lidHold().error, "Permission denied");
    EXPECT_EQ(lidNotices(), (std::vector<std::string>{"quorvel.lidhold|Lid hold refused|The Quorvel helper refused to "
                                                      "keep this computer awake with the lid closed: Permission denied."}));
}

TEST(AppCoordinator, TheHelpersStatusIsItsLatestAnswerAndRenewalsAreNoNews) {
    using State = DeepHoldGrant::State;
    Harness h;
    QSignalSpy spy(h.coordinator.get(), &AppCoordinator::lidHoldChanged);
    h.hook("s1", AgentType::claude, AgentState::working);
    auto answer = [&](State state, std::optional<double> expiresAt) {
        std::optional<DeepSleepStatus> status;
        if (expiresAt) {
            status = DeepSleepStatus{};
            // A status the helper would send while holding: all three flags set and lease L1 with
            // the given expiry.
            status->isHelperInstalled = status->isDeepHoldActive = status->currentSystemSleepDisabled = true;
            status->activeLeaseId = "L1";
            status->leaseExpiresAt = Date::fromSecondsSince1970(*expiresAt);
        }
        h.deep->answer = {state, {}, status};
        h.coordinator->evaluate();
        drainMainQueue();
    };
    // Three held answers differing only in expiry count as one change, yet the stored status keeps
    // the latest expiry, 1002.
    answer(State::held, 1000);
    answer(State::held, 1001);  // a renewal: a new expiry, the same answer
    answer(State::held, 1002);
    EXPECT_EQ(spy.count(), 1);
    ASSERT_TRUE(h.coordinator->helperStatus());
    EXPECT_EQ(h.coordinator->helperStatus()->leaseExpiresAt, Date::fromSecondsSince1970(1002));
    // The helper goes away: nothing of its last "holding" is reported any more.
    answer(State::unavailable, std::nullopt);
    EXPECT_EQ(spy.count(), 2);
    EXPECT_FALSE(h.coordinator->helperStatus());
}

TEST(AppCoordinator, UserActionsStoreTheSettingThenEvaluateAtOnce) {
    Harness h;
    h.hook("s1", AgentType::claude, AgentState::working);
    h.coordinator->evaluate();
    ASSERT_TRUE(h.coordinator->currentDecision().isHolding());
    struct Step {
        const char* what;
        std::function<void(AppCoordinator&)> act;
        std::optional<SafetyBlock> block;  // none: holding again
        std::optional<double> pausedFor;
    };
    const Step steps[] = {
        {"pause 30 minutes", [](AppCoordinator& c) { c.actions().pauseFor(kPauseShortSeconds); }, SafetyBlock::paused, 1800.0},
        {"resume", [](AppCoordinator& c) { c.actions().resume(); }, std::nullopt, std::nullopt},
        {"pause 1 hour", [](AppCoordinator& c) { c.actions().pauseFor(kPauseLongSeconds); }, SafetyBlock::paused, 3600.0},
        {"resume", [](AppCoordinator& c) { c.actions().resume(); }, std::nullopt, std::nullopt},
        {"master off", [](AppCoordinator& c) { c.actions().setMasterEnabled(false); }, SafetyBlock::masterDisabled, std::nullopt},
        {"master on", [](AppCoordinator& c) { c.actions().setMasterEnabled(true); }, std::nullopt, std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act(*h.coordinator);
        // No turn of the main queue: the decision follows at once.
        if (step.block)
            EXPECT_TRUE(h.coordinator->currentDecision().isBlockedBy(*step.block));
        else
            EXPECT_TRUE(h.coordinator->currentDecision().isHolding());
        if (step.pausedFor)
            EXPECT_EQ(h.settings.pauseUntil(), h.clock->now() + *step.pausedFor);
        else
            EXPECT_EQ(h.settings.pauseUntil(), std::nullopt);
    }
    EXPECT_TRUE(h.settings.masterEnabled());
}

// An evaluation reads the settings many times, and so do the surfaces its
// announcements redraw and the notices it posts: the settings file is looked
// at once for all of them, and an edit by another program is seen by the next
// evaluation.
TEST(AppCoordinator, AnEvaluationLooksAtTheSettingsFileOnce) {
    // Built by hand rather than with the harness, so the settings use a JSON file backend that
    // counts how often it reads the file.
    auto clock = std::make_shared<ManualClock>(Date::fromSecondsSince1970(1'800'000'000.0));
    auto backend = std::make_shared<JsonFileSettingsBackend>(paths::settingsFilePath(), clock);
    SettingsStore settings(backend, clock);
    // Lid protection off, so evaluation involves no deep hold.
    settings.setDeepLidProtectionEnabled(false);
    test::FakeCoordinatorServices fakes;
    auto center = std::make_shared<test::FakeNotificationService>();
    auto sound = std::make_shared<test::FakeSoundPlayer>();
    NotificationController notifications(center, sound, nullptr, &settings);
    auto table = std::make_shared<AgentStateCoordinator>(clock);
    AppCoordinator coordinator(fakes.services(settings, table, notifications, clock));
    // Lets the work queued by construction run before counting.
    drainMainQueue();
    // What a surface reads when the coordinator announces.
    std::vector<bool> seen;
    // Reads settings from the changed signal the way a redrawn surface would; these reads must not
    // add file looks.
    QObject::connect(&coordinator, &AppCoordinator::changed, [&] {
        seen.push_back(settings.masterEnabled());
        settings.pauseUntil();
        settings.preventDisplaySleep();
    });
    HookEvent::Fields f;
    f.agent = AgentType::claude;
    f.sessionId = "s1";
    f.state = AgentState::working;
    f.timestamp = clock->now();
    table->didReceiveHookEvent(HookEvent(f));
    // Baseline after the hook event, so only the evaluations below are counted.
    const uint64_t looks = backend->fileLooks();
    coordinator.evaluate();
    ASSERT_TRUE(coordinator.currentDecision().isHolding());
    EXPECT_EQ(center->posted.size(), 1u);
    // One look for the evaluation, the notice it posted and the reads in the slot.
    EXPECT_EQ(backend->fileLooks(), looks + 1);
    // Another program's edit: the next evaluation reads it once, blocks on master off, and the
    // slot sees true then false.
    test::writeFile(paths::settingsFilePath(), R"({"masterEnabled": false})");
    coordinator.evaluate();
    EXPECT_TRUE(coordinator.currentDecision().isBlockedBy(SafetyBlock::masterDisabled));
    EXPECT_EQ(backend->fileLooks(), looks + 2);
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    // Stops the coordinator before the test's locals are destroyed.
    coordinator.stop();
}
