#pragma once
// The application's one coordinator: holds the core services (the
// application's context makes the real ones), evaluates the wake policy once a second and after
// every change, publishes the result for the interface and carries out each
// change of decision.
//
// Everything here runs on the main thread. Other threads reach evaluate() only
// through the main queue. Published values are announced with Qt signals
// emitted after the value is stored.
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Agents/AgentModel.h"
#include "Coordinator/DiagnosticsExporter.h"
#include "Coordinator/UserActions.h"
#include "Foundation/Clock.h"
#include "Hooks/HookEventReceiver.h"
#include "Hooks/ProcessMonitor.h"
#include "Policy/WakePolicyEngine.h"
#include "Power/DeepHoldProtocol.h"
#include "Power/DeepSleepController.h"
#include "Power/GlobalShortcutController.h"
#include "Power/IdleWakeAssertionController.h"
#include "Sessions/AgentFamilyPresentation.h"
#include "Sessions/MascotVisualState.h"

namespace quorvel {

class SettingsStore;
class AgentStateCoordinator;
class IdleWakeControlling;
class DeepSleepControlling;
class BatteryMonitoring;
class ThermalMonitoring;
class LidMonitoring;
class HookEventReceiver;
class ProcessMonitor;
class NotificationController;
class GlobalShortcutController;

// Where the latest budget reports come from (the usage coordinator).
class BudgetReportSource {
public:
    virtual ~BudgetReportSource() = default;
    virtual BudgetReportMap latestBudgetReports() const = 0;
    // Calls onChange (on the main thread) whenever the reports were reassigned.
    virtual void subscribe(QObject* context, std::function<void()> onChange) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // No usage tracking: no reports, never a change.
    static std::shared_ptr<BudgetReportSource> none();
};

class AppCoordinator : public QObject {
    Q_OBJECT
public:
    struct Services {
        SettingsStore* settings = nullptr;
        std::shared_ptr<AgentStateCoordinator> agentCoordinator;
        std::shared_ptr<IdleWakeControlling> idleAssertionController;
        std::shared_ptr<DeepSleepControlling> deepSleepController;
        std::shared_ptr<BatteryMonitoring> batteryMonitor;
        std::shared_ptr<ThermalMonitoring> thermalMonitor;
        std::shared_ptr<LidMonitoring> lidMonitor;
        NotificationController* notifications = nullptr;
        // Each of these is none until set (tests leave them out).
        std::shared_ptr<HookSocketService> hookReceiver = HookSocketService::none();
        std::shared_ptr<ProcessScanning> processMonitor = ProcessScanning::none();
        std::shared_ptr<ShortcutService> shortcutController = ShortcutService::none();
        std::shared_ptr<BudgetReportSource> usage = BudgetReportSource::none();
        std::shared_ptr<Clock> clock = Clock::system();
        // The diagnostics report's maker, over this system.
        std::shared_ptr<const DiagnosticsExporter> diagnostics = DiagnosticsExporter::forThisSystem();
    };

    explicit AppCoordinator(Services services, QObject* parent = nullptr);
    ~AppCoordinator() override;

    void start();
    // Stops the services and gives up the assertion and the deep hold. From the
    // moment it begins nothing evaluates any more, so nothing can take an
    // inhibitor again afterwards.
    void stop();
    bool isStopped() const;
    void evaluate();
    // Queues one evaluation on the main queue; callable from any thread. Any
    // number of requests made while one is queued are served by that one.
    void requestEvaluation();

    // The user's actions, for the tray, the popover, the main window and the
    // shortcut alike: each stores the setting, then evaluates at once.
    UserActions& actions() { return actions_; }

    // Published values.
    const WakeDecision& currentDecision() const { return currentDecision_; }
    std::optional<Date> protectionStartedAt() const { return protectionStartedAt_; }
    // The sessions and the families (with their sessions) are made when first
    // read after the table changed, then kept until it changes again.
    const SessionList& activeSessionsList() const;
    const std::vector<AgentFamilyPresentation>& agentFamilies() const;
    // The same lists, shared: a holder keeps the value it took, unchanged,
    // without a copy; a new pointer means a new value.
    std::shared_ptr<const SessionList> sharedSessionsList() const;
    std::shared_ptr<const std::vector<AgentFamilyPresentation>> sharedAgentFamilies() const;
    // The families' counts, states, hosts and reports without their session
    // lists (what the tray shows), made at the evaluation from the table's
    // counts.
    const std::vector<AgentFamilyPresentation>& agentFamilySummaries() const { return *familySummaries_; }
    // How many times the families were made (again only when the sessions'
    // counts, the budget reports or a report's hour changed).
    uint64_t familiesBuilt() const { return familiesBuilt_; }
    QuorvelVisualState dominantVisualState() const { return dominantVisualState_; }
    // The helper's status goes with its latest answer: none once it cannot be
    // reached or the lease was given back, never an older "holding".
    std::optional<DeepSleepStatus> helperStatus() const { return lidHold_.helperStatus; }
    // What the helper made of the lid hold: held only once it granted the lease.
    const DeepHoldGrant& lidHold() const { return lidHold_; }
    // The lid hold as the surfaces tell it: the setting, the helper's answer
    // while a hold needs the lid, else whether a helper's socket is there.
    LidHoldView lidHoldView() const;
    // What the desktop made of the idle hold: "protected" only once it granted it.
    const IdleHoldState& idleHold() const { return idleHold_; }
    // Whether anything on this desktop can keep the display on.
    bool displayHoldAvailable() const;
    double elapsedProtectionSeconds() const;
    bool isBatteryBlocked() const { return isBatteryBlocked_; }

    // The diagnostics report of the state as it is now, as JSON text, handed
    // to done on context's thread once the system's assertions came (within
    // ~2 s; nothing waits meanwhile), never once context is gone.
    void exportDiagnosticsJSON(QObject* context, std::function<void(std::string)> done) const;

    const Services& services() const { return services_; }
    SettingsStore& settings() const { return *services_.settings; }
    AgentStateCoordinator& agentCoordinator() const { return *services_.agentCoordinator; }

signals:
    void activeSessionsListChanged();
    void agentFamiliesChanged();
    void dominantVisualStateChanged();
    void currentDecisionChanged();
    void protectionStartedAtChanged();
    void lidHoldChanged();
    void idleHoldChanged();
    // After any of the above.
    void changed();

private:
    // The one-second tick: the process scan, the sweep and the evaluation.
    void tick();
    void handleDecisionTransition(const WakeDecision& from, const WakeDecision& to);
    void finishedNotice(const char* id, const char* title, const char* body);
    void lidHoldAnswered();
    std::function<void()> lidHoldAnsweredOnMain();
    void releaseDeepHold();
    // Reads what the desktop granted and posts what it calls for: the start
    // notice once the hold is granted (with the lid's state, once the helper
    // answered), one notice per failure episode when it is not.
    void followHoldGrant();

    Services services_;
    UserActions actions_;
    WakePolicyEngine policyEngine_;
    std::shared_ptr<class AppCoordinatorDelegateProxy> delegateProxy_;
    // Shared with the session table's delegate, which may outlive this object
    // for the length of a notice on another thread.
    std::shared_ptr<struct EvaluationGate> gate_;

    WakeDecision currentDecision_ = WakeDecision::initial();
    std::optional<Date> protectionStartedAt_;
    // Made when first read (null: not yet, since the table last changed).
    mutable std::shared_ptr<const SessionList> activeSessionsList_;
    mutable std::shared_ptr<const std::vector<AgentFamilyPresentation>> agentFamilies_;
    uint64_t publishedRevision_ = 0;
    std::shared_ptr<const std::vector<AgentFamilyPresentation>> familySummaries_ =
        std::make_shared<const std::vector<AgentFamilyPresentation>>();
    QuorvelVisualState dominantVisualState_ = QuorvelVisualState::idle;
    // What the published families were made from.
    SessionCensus familiesCensus_;
    Date familiesNow_;
    BudgetReportMap familiesReports_;
    Date familiesValidUntil_;
    uint64_t familiesBuilt_ = 0;
    DeepHoldGrant lidHold_;
    IdleHoldState idleHold_;
    // The start notice of this hold is still to come (it waits for the grant).
    bool startNoticeDue_ = false;
    // The lid's answer since this hold began, and how long the start notice has waited for it.
    bool lidAnsweredThisHold_ = false;
    std::optional<Date> lidWaitSince_;
    // A refusal was told, and not yet followed by a grant.
    bool holdFailureTold_ = false;
    bool startNoticePosted_ = false;  // during this hold
    // The lid's failure was told (in the start notice or its own), until the helper grants again.
    bool lidFailureTold_ = false;
    static constexpr double kLidAnswerWaitSeconds = 3.0;
    WakeDecision previousDecision_ = WakeDecision::initial();
    bool isBatteryBlocked_ = false;
    QTimer* evalTimer_ = nullptr;
    // A scan was handed to the process monitor's thread and its result has not reached the main thread yet.
    bool scanDeliveryPending_ = false;
};

} // namespace quorvel
