#include "Coordinator/AppCoordinator.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "Coordinator/DiagnosticsExporter.h"
#include "Foundation/Log.h"
#include "Foundation/MainQueue.h"
#include "Foundation/Numbers.h"
#include "Hooks/HookEventReceiver.h"
#include "Hooks/ProcessMonitor.h"
#include "Policy/SettingsStore.h"
#include "Power/BatteryMonitor.h"
#include "Power/DeepSleepController.h"
#include "Power/GlobalShortcutController.h"
#include "Power/IdleWakeAssertionController.h"
#include "Power/LidMonitor.h"
#include "Power/NotificationController.h"
#include "Power/ThermalMonitor.h"
#include "Sessions/AgentStateCoordinator.h"

namespace quorvel {

// Whether an evaluation is queued, and whether stop has begun. Change notices
// come from any thread; what they queue runs on the main thread.
//
// A change that comes while an evaluation is still queued means changes come
// faster than evaluations (a flood of hook events): the next queued one then
// waits until kBurstSpacing, or kBurstCostFactor times what the last
// evaluation took if that is longer, has passed since the last, folding in
// whatever comes meanwhile. So a flood costs the main thread a bounded share
// of its time whatever its rate and however large the table. A lone change
// is evaluated at once.
struct EvaluationGate {
    static constexpr std::chrono::milliseconds kBurstSpacing{20};
    static constexpr int kBurstCostFactor = 20;

    std::atomic<bool> queued{false};
    std::atomic<bool> burst{false};
    std::atomic<bool> stopped{false};
    QPointer<AppCoordinator> target;
    std::chrono::steady_clock::time_point lastRun{};   // main thread only
    std::chrono::steady_clock::duration lastCost{};    // main thread only

    void request(const std::shared_ptr<EvaluationGate>& self) {
        if (stopped.load()) return;
        // In a flood an evaluation is nearly always queued and the burst
        // already marked: reading first, such a notice writes nothing (the
        // hook receiver's thread makes one per event).
        if (queued.load() || queued.exchange(true)) {
            if (!burst.load()) burst.store(true);
            return;
        }
        QPointer<AppCoordinator> coordinator = target;
        MainQueue::post([self, coordinator] {
            if (!coordinator) return;
            const auto since = std::chrono::steady_clock::now() - self->lastRun;
            const std::chrono::steady_clock::duration spacing =
                std::max<std::chrono::steady_clock::duration>(kBurstSpacing, self->lastCost * kBurstCostFactor);
            if (self->burst.exchange(false) && since < spacing) {
                QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(spacing - since) +
                                       std::chrono::milliseconds(1),
                                   coordinator, [self, coordinator] { run(self, coordinator); });
                return;
            }
            run(self, coordinator);
        });
    }

    static void run(const std::shared_ptr<EvaluationGate>& self, const QPointer<AppCoordinator>& coordinator) {
        self->queued.store(false);
        self->lastRun = std::chrono::steady_clock::now();
        if (coordinator && !self->stopped.load()) coordinator->evaluate();
        self->lastCost = std::chrono::steady_clock::now() - self->lastRun;
    }
};

// The session table holds its delegate weakly; this small object is what it
// holds, and it reaches the coordinator only through the main queue.
class AppCoordinatorDelegateProxy final : public AgentStateCoordinatorDelegate {
public:
    explicit AppCoordinatorDelegateProxy(std::shared_ptr<EvaluationGate> gate) : gate_(std::move(gate)) {}
    void agentSessionsDidChange(const SessionTableNotice&) override { gate_->request(gate_); }

private:
    std::shared_ptr<EvaluationGate> gate_;
};

namespace {

class NoBudgetReports final : public BudgetReportSource {
public:
    BudgetReportMap latestBudgetReports() const override { return {}; }
    void subscribe(QObject*, std::function<void()>) override {}
    void start() override {}
    void stop() override {}
};

} // namespace

std::shared_ptr<BudgetReportSource> BudgetReportSource::none() { return std::make_shared<NoBudgetReports>(); }

AppCoordinator::AppCoordinator(Services services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      actions_(*services_.settings, [this] { evaluate(); }),
      gate_(std::make_shared<EvaluationGate>()) {
    gate_->target = this;
    delegateProxy_ = std::make_shared<AppCoordinatorDelegateProxy>(gate_);
    services_.hookReceiver->setDelegate(services_.agentCoordinator);
    services_.agentCoordinator->setDelegate(delegateProxy_);

    QPointer<AppCoordinator> self(this);
    auto queued = [gate = gate_] { gate->request(gate); };
    services_.batteryMonitor->onPowerSourceChanged = [queued](const PowerSourceSnapshot&) { queued(); };
    services_.thermalMonitor->onThermalStateChanged = [queued](SystemThermalState) { queued(); };
    services_.lidMonitor->onLidStateChanged = [queued](bool) { queued(); };
    services_.processMonitor->setOnProcessesUpdated([self](const std::vector<ProcessMatch>& matches) {
        MainQueue::post([self, matches] {
            if (!self) return;
            self->scanDeliveryPending_ = false;
            if (self->isStopped()) return;
            self->agentCoordinator().syncProcessSessions(matches);
            self->evaluate();
        });
    });
    connect(services_.settings, &SettingsStore::changed, this, [queued] { queued(); }, Qt::DirectConnection);
    // The desktop's answers about the idle hold come later: what it granted is
    // read (and told) at the evaluation they queue.
    services_.idleAssertionController->setOnChange(queued);
    // The usage side announces its current reports at once, so creating the
    // coordinator already queues one evaluation.
    services_.usage->subscribe(this, queued);
    queued();
}

AppCoordinator::~AppCoordinator() {
    services_.idleAssertionController->setOnChange(nullptr);
    services_.agentCoordinator->setDelegate({});
    services_.processMonitor->setOnProcessesUpdated(nullptr);
}

void AppCoordinator::start() {
    qCInfo(log::coordinator()) << "Starting Quorvel AppCoordinator...";
    services_.notifications->requestAuthorization();
    services_.batteryMonitor->start();
    services_.thermalMonitor->start();
    services_.lidMonitor->start();
    // The process scan runs on this coordinator's one-second tick (below), the
    // first one at once on the monitor's thread.
    scanDeliveryPending_ = true;
    services_.processMonitor->requestScan();
    try {
        services_.hookReceiver->start();
    } catch (const std::exception& e) {
        qCCritical(log::coordinator()).noquote() << "Failed to start hook receiver:" << log::q(log::escaped(e.what()));
    }
    {
        QPointer<AppCoordinator> self(this);
        services_.shortcutController->setOnToggleRequested([self] {
            MainQueue::post([self] {
                if (self && !self->isStopped()) self->actions_.toggleMasterEnabled();
            });
        });
        services_.shortcutController->start();
    }
    if (!evalTimer_) {
        evalTimer_ = new QTimer(this);
        evalTimer_->setTimerType(Qt::PreciseTimer);
        evalTimer_->setInterval(1000);
        connect(evalTimer_, &QTimer::timeout, this, [this] { tick(); });
    }
    evalTimer_->start();
    services_.usage->start();
    evaluate();
}

void AppCoordinator::tick() {
    if (isStopped()) return;
    // The scan and the evaluation share this one wake a second. A steady
    // process list is scanned right here; when a process is new, the scan (it
    // reads the process's command line, which can block) goes to the monitor's
    // thread, and its delivery syncs and evaluates. While a delivery is still
    // on its way, the tick evaluates without a scan of its own.
    if (!scanDeliveryPending_) {
        if (auto matches = services_.processMonitor->scanIfQuick()) {
            agentCoordinator().syncProcessSessions(*matches);
        } else {
            scanDeliveryPending_ = true;
            services_.processMonitor->requestScan();
            return;
        }
    }
    // evaluate() sweeps stale sessions itself.
    evaluate();
}

bool AppCoordinator::isStopped() const { return gate_->stopped.load(); }

void AppCoordinator::requestEvaluation() { gate_->request(gate_); }

void AppCoordinator::stop() {
    // First of all: an evaluation queued or requested from now on would take
    // the assertion again after it has been released below.
    gate_->stopped.store(true);
    if (evalTimer_) {
        evalTimer_->stop();
        delete evalTimer_;
        evalTimer_ = nullptr;
    }
    services_.usage->stop();
    services_.hookReceiver->stop();
    services_.batteryMonitor->stop();
    services_.thermalMonitor->stop();
    services_.processMonitor->stop();
    services_.shortcutController->stop();
    services_.idleAssertionController->release();
    services_.deepSleepController->release();
}

double AppCoordinator::elapsedProtectionSeconds() const {
    if (!protectionStartedAt_) return 0.0;
    return services_.clock->now() - *protectionStartedAt_;
}

void AppCoordinator::evaluate() {
    if (isStopped()) return;
    // The settings are read many times below and by what the announcements
    // redraw: the file is looked at once for all of them.
    const SettingsReadBatch reads;
    SettingsStore& s = settings();
    // Every evaluation sweeps first, with its own time: otherwise an evaluation
    // between two timer ticks sees a session the sweep would have marked stale,
    // and hold and release alternate.
    const Date now = services_.clock->now();
    agentCoordinator().sweepStaleSessions(now);
    PolicyEvaluationContext context;
    context.config = s.policyConfig();
    const AgentStateCoordinator::Counted counted = agentCoordinator().counted();
    // The policy looks only at working and waiting sessions: the table keeps
    // those apart, so an evaluation does not walk every idle one; and while
    // none of them is older than the stale time (the sweep just now saw to
    // that) their tally is enough. A list of thousands of shared sessions,
    // made under the table's lock at every evaluation of a flood, held up
    // the hook receiver's thread.
    context.activeTally = agentCoordinator().activeTally(now, context.config.staleSessionTTLSeconds);
    if (!context.activeTally) context.activeSessions = agentCoordinator().sharedActiveSessions();
    const PowerSourceSnapshot power = services_.batteryMonitor->currentSnapshot();
    context.powerSource = power;
    context.thermalState = services_.thermalMonitor->currentThermalState();
    context.now = now;
    context.pauseUntil = s.pauseUntil();
    context.lastActiveAgentStoppedAt = agentCoordinator().lastActiveAgentStoppedAt();
    context.isCurrentlyBatteryBlocked = isBatteryBlocked_;

    WakeDecision decision = policyEngine_.evaluate(context);

    if (decision.isBlockedBy(SafetyBlock::batteryBelowFloor)) {
        isBatteryBlocked_ = true;
    } else if (power.isOnAC) {
        isBatteryBlocked_ = false;
    } else if (power.batteryPercent.value_or(0) >= context.config.batteryResumePercent()) {
        isBatteryBlocked_ = false;
    }

    // What is published is rebuilt only from a changed table: at rest, with
    // however many sessions, an evaluation copies none of them. Every value is
    // still announced at every evaluation.
    // What is published is made again only from a changed table, and the
    // lists of sessions only when someone reads them: at rest, or with only
    // the tray to show, an evaluation walks none of the sessions, however
    // many there are. Every value is still announced at every evaluation.
    const bool listChanged = counted.revision != publishedRevision_;
    if (listChanged) {
        publishedRevision_ = counted.revision;
        activeSessionsList_.reset();
        agentFamilies_.reset();
    }
    emit activeSessionsListChanged();

    BudgetReportMap reports = services_.usage->latestBudgetReports();
    // An agent without sessions has a family while its report is under an
    // hour old, so the families also change when such an hour ends.
    const bool censusChanged = !(counted.census == familiesCensus_);
    if (censusChanged || reports != familiesReports_ || !(context.now < familiesValidUntil_)) {
        familySummaries_ = std::make_shared<const std::vector<AgentFamilyPresentation>>(
            AgentFamilyPresentation::summarize(counted.census, reports, context.now));
        agentFamilies_.reset();
        familiesValidUntil_ = Date::fromSecondsSince1970(std::numeric_limits<double>::infinity());
        for (const auto& [agent, report] : reports) {
            const Date end = report.lastUpdated + AgentFamilyPresentation::kReportOnlyFamilySeconds;
            if (context.now < end && end < familiesValidUntil_) familiesValidUntil_ = end;
        }
        familiesCensus_ = counted.census;
        familiesReports_ = std::move(reports);
        familiesNow_ = context.now;
        ++familiesBuilt_;
    }
    emit agentFamiliesChanged();

    if (censusChanged || !(decision == currentDecision_)) {
        dominantVisualState_ = aggregateVisualState(counted.census, decision);
    }
    emit dominantVisualStateChanged();

    currentDecision_ = decision;
    emit currentDecisionChanged();

    handleDecisionTransition(previousDecision_, decision);
    previousDecision_ = decision;
    followHoldGrant();
    emit changed();
}

const SessionList& AppCoordinator::activeSessionsList() const { return *sharedSessionsList(); }

std::shared_ptr<const SessionList> AppCoordinator::sharedSessionsList() const {
    if (!activeSessionsList_) activeSessionsList_ = agentCoordinator().sharedNewestFirst();
    return activeSessionsList_;
}

const std::vector<AgentFamilyPresentation>& AppCoordinator::agentFamilies() const { return *sharedAgentFamilies(); }

std::shared_ptr<const std::vector<AgentFamilyPresentation>> AppCoordinator::sharedAgentFamilies() const {
    if (!agentFamilies_)
        agentFamilies_ = std::make_shared<const std::vector<AgentFamilyPresentation>>(
            AgentFamilyPresentation::buildFamilies(activeSessionsList(), familiesReports_, familiesNow_));
    return agentFamilies_;
}

void AppCoordinator::followHoldGrant() {
    const IdleHoldState hold = services_.idleAssertionController->holdState();
    if (!(hold == idleHold_)) {
        idleHold_ = hold;
        emit idleHoldChanged();
    }
    const WakeDecision::Hold* wanted = currentDecision_.asHold();
    if (!wanted || isStopped()) return;
    const int64_t count = std::max<int64_t>(wanted->activeAgentCount, 1);
    if (hold.state == IdleHoldState::State::held) {
        holdFailureTold_ = false;
        if (!startNoticeDue_) return;
        // The lid's state goes into the same notice, as its second line: wait
        // for the helper's first answer (it comes within about 2 s), not longer.
        if (wanted->requiresDeepHold && !lidAnsweredThisHold_) {
            const Date now = services_.clock->now();
            if (!lidWaitSince_) lidWaitSince_ = now;
            if (now - *lidWaitSince_ < kLidAnswerWaitSeconds && now >= *lidWaitSince_) return;
        }
        startNoticeDue_ = false;
        startNoticePosted_ = true;
        std::string lidLine;
        if (wanted->requiresDeepHold)
            if (auto line = lidHoldNoticeLine(lidHold_)) lidLine = *line;
        // What the notice told of the lid is not told again by a notice of its own.
        if (!lidLine.empty()) lidFailureTold_ = true;
        services_.notifications->notifyProtectionStarted(count, lidLine);
        return;
    }
    if (hold.state == IdleHoldState::State::refused && !holdFailureTold_) {
        // One notice per episode: the next only after a grant.
        holdFailureTold_ = true;
        if (settings().notificationsEnabled())
            services_.notifications->postNotification(
                notification_texts::startedIdentifier, notification_texts::holdFailedTitle,
                notification_texts::holdFailedBody(
                    count, hold.failure.empty() ? std::string("no inhibitor service answered") : hold.failure));
    }
}

void AppCoordinator::handleDecisionTransition(const WakeDecision& from, const WakeDecision& to) {
    SettingsStore& s = settings();
    if (const WakeDecision::Hold* hold = to.asHold()) {
        if (!from.isHolding()) {
            protectionStartedAt_ = services_.clock->now();
            emit protectionStartedAtChanged();
            // The start notice waits for the desktop's grant (followHoldGrant).
            startNoticeDue_ = true;
            startNoticePosted_ = false;
            lidAnsweredThisHold_ = false;
            lidWaitSince_.reset();
        }
        services_.idleAssertionController->acquire(hold->reason, s.preventDisplaySleep());
        if (hold->requiresDeepHold) {
            services_.deepSleepController->acquire(60.0, [answered = lidHoldAnsweredOnMain()](bool) { answered(); });
        } else if (const WakeDecision::Hold* was = from.asHold(); was && was->requiresDeepHold) {
            // Lid protection was turned off during the hold: let the lid lock go now.
            releaseDeepHold();
        }
        return;
    }
    if (!from.isHolding()) return;
    // Nothing was told of this hold when the desktop never granted it.
    const bool told = startNoticePosted_;
    startNoticeDue_ = false;
    startNoticePosted_ = false;

    protectionStartedAt_.reset();
    emit protectionStartedAtChanged();
    services_.idleAssertionController->release();
    releaseDeepHold();
    if (to.isRelease()) {
        if (told)
            finishedNotice(notification_texts::finishedIdentifier, notification_texts::finishedTitle,
                           notification_texts::finishedBody);
    } else if (to.isBlockedBy(SafetyBlock::thermalCritical)) {
        finishedNotice(notification_texts::thermalIdentifier, notification_texts::thermalTitle,
                       notification_texts::thermalBody);
    } else if (to.isBlockedBy(SafetyBlock::batteryBelowFloor)) {
        if (auto percent = services_.batteryMonitor->currentSnapshot().batteryPercent)
            services_.notifications->notifyBatteryCutoff(*percent);
    }
}

void AppCoordinator::releaseDeepHold() { services_.deepSleepController->release(lidHoldAnsweredOnMain()); }

std::function<void()> AppCoordinator::lidHoldAnsweredOnMain() {
    // The helper answers on the client's thread, maybe after this coordinator is gone.
    return [self = QPointer<AppCoordinator>(this)] {
        MainQueue::post([self] {
            if (self) self->lidHoldAnswered();
        });
    };
}

void AppCoordinator::lidHoldAnswered() {
    const DeepHoldGrant grant = services_.deepSleepController->grant();
    const bool firstThisHold = !lidAnsweredThisHold_ && currentDecision_.requiresDeepHold() && grant.state != DeepHoldGrant::State::none;
    if (firstThisHold) lidAnsweredThisHold_ = true;
    // Every renewal carries a new expiry; only a change of the answer is news.
    if (grant.state == lidHold_.state && grant.error == lidHold_.error) {
        lidHold_ = grant;
        if (firstThisHold) followHoldGrant();  // a start notice may have waited for it
        return;
    }
    lidHold_ = grant;
    if (grant.state == DeepHoldGrant::State::held) lidFailureTold_ = false;
    // The start notice carries the lid's state as its second line; a failure
    // that comes after it gets one notice of its own, not one per retry: the
    // next comes only after the helper has granted a lease again.
    if (firstThisHold || startNoticeDue_) followHoldGrant();
    if (grant.isFailure() && !lidFailureTold_ && startNoticePosted_ && !isStopped() &&
        settings().notificationsEnabled()) {
        lidFailureTold_ = true;
        const bool refused = grant.state == DeepHoldGrant::State::refused;
        services_.notifications->postNotification(
            notification_texts::lidHoldIdentifier,
            refused ? notification_texts::lidHoldRefusedTitle : notification_texts::lidHoldUnavailableTitle,
            lidHoldNoticeLine(grant).value_or(""));
    }
    emit lidHoldChanged();
    emit changed();
}

bool AppCoordinator::displayHoldAvailable() const {
    return services_.idleAssertionController->displayHoldAvailable();
}

LidHoldView AppCoordinator::lidHoldView() const {
    // The socket is looked for only while the setting asks for the lid.
    const bool enabled = settings().deepLidProtectionEnabled();
    return quorvel::lidHoldView(enabled, currentDecision_.requiresDeepHold(), lidHold_,
                                enabled && services_.deepSleepController->isHelperInstalled());
}

void AppCoordinator::finishedNotice(const char* id, const char* title, const char* body) {
    if (!settings().notificationsEnabled()) return;
    services_.notifications->postNotification(id, title, body);
    services_.notifications->playChime();
}

namespace {

std::vector<AgentSession> sessionCopies(const SessionList& sessions) {
    std::vector<AgentSession> out;
    out.reserve(sessions.size());
    for (const SharedSession& s : sessions) out.push_back(*s);
    return out;
}

} // namespace

void AppCoordinator::exportDiagnosticsJSON(QObject* context, std::function<void(std::string)> done) const {
    // What Quorvel holds, as it is now: the report is of this moment.
    std::string assertionStatus = services_.idleAssertionController->statusDescription();
    std::string lidHoldStatus = lidHoldDiagnosticsText(lidHoldView(), lidHold_);
    services_.diagnostics->generateReport(
        currentDecision_, services_.batteryMonitor->currentSnapshot(), services_.thermalMonitor->currentThermalState(),
        sessionCopies(activeSessionsList()), lidHold_.helperStatus, context,
        [assertionStatus = std::move(assertionStatus), lidHoldStatus = std::move(lidHoldStatus),
         exporter = services_.diagnostics, done = std::move(done)](DiagnosticsReport report) {
            report.assertionStatus = assertionStatus;
            report.lidHoldStatus = lidHoldStatus;
            done(exporter->exportJSON(report));
        });
}

} // namespace quorvel
