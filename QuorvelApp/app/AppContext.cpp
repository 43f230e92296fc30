#include "app/AppContext.h"

#include <QPointer>
#include <unistd.h>

#include "Foundation/Paths.h"
#include "Hooks/AgentRegistry.h"
#include "Hooks/HookEventReceiver.h"
#include "Hooks/ProcessMonitor.h"
#include "Hooks/SetupSnippet.h"
#include "Platform/GlobalKeyGrabber.h"
#include "Platform/LinuxNotificationService.h"
#include "Policy/SettingsStore.h"
#include "Power/BatteryMonitor.h"
#include "Power/DeepSleepController.h"
#include "Power/GlobalShortcutController.h"
#include "Power/IdleWakeAssertionController.h"
#include "Power/LaunchAtLoginController.h"
#include "Power/LidMonitor.h"
#include "Power/NotificationController.h"
#include "Power/ThermalMonitor.h"
#include "Sessions/AgentStateCoordinator.h"
#include "Usage/UsageCoordinator.h"
#include "Usage/UsageStore.h"
#include "app/ApplicationBeep.h"
#include "app/ApplicationKeyMonitor.h"
#include "app/CoordinatorSources.h"
#include "onboarding/OnboardingView.h"
#include "popover/MenuBarContentView.h"
#include "window/QuorvelAppShellView.h"
#include "window/SettingsView.h"
#include "window/panes/BudgetPane.h"
#include "window/panes/SettingsPane.h"

namespace quorvel {

// The objects of which the process has one, in the order they are made: each
// may use those before it, and goes after those behind it.
struct AppContext::ProcessObjects {
    SettingsStore settings{std::make_shared<JsonFileSettingsBackend>(paths::settingsFilePath())};
    NotificationController notifications{std::make_shared<platform::LinuxNotificationService>(),
                                         std::make_shared<platform::CanberraSoundPlayer>(), nullptr, &settings};
    GlobalShortcutController shortcut{makeGlobalKeyGrabber()};
    UsageStore usageStore{paths::usageStorePath()};
    UsageCoordinator usage{usageStore, UsageCoordinator::defaultReaders()};
};

namespace {

// The usage coordinator as the source of budget reports.
class UsageCoordinatorReports final : public BudgetReportSource {
public:
    explicit UsageCoordinatorReports(UsageCoordinator& usage) : usage_(usage) {}
    BudgetReportMap latestBudgetReports() const override { return usage_.latestBudgetReports(); }
    void subscribe(QObject* context, std::function<void()> onChange) override {
        QObject::connect(&usage_, &UsageCoordinator::latestBudgetReportsChanged, context, std::move(onChange));
    }
    void start() override { usage_.start(); }
    void stop() override { usage_.stop(); }

private:
    UsageCoordinator& usage_;
};

// Every hook event the session table takes goes on to the usage side.
class UsageCoordinatorSink final : public UsageHookSink {
public:
    explicit UsageCoordinatorSink(UsageCoordinator& usage) : usage_(usage) {}
    void handleHookEvent(const HookEvent& event) override { usage_.handleHookEvent(event); }

private:
    UsageCoordinator& usage_;
};

} // namespace

AppCoordinator::Services AppContext::defaultServices(ProcessObjects& objects) {
    AppCoordinator::Services s;
    s.settings = &objects.settings;
    s.agentCoordinator = std::make_shared<AgentStateCoordinator>();
    s.idleAssertionController = std::make_shared<IdleWakeAssertionController>();
    s.deepSleepController = std::make_shared<DeepSleepController>();
    s.batteryMonitor = std::make_shared<BatteryMonitor>();
    s.thermalMonitor = std::make_shared<ThermalMonitor>();
    s.lidMonitor = std::make_shared<LidMonitor>();
    s.hookReceiver = std::make_shared<HookEventReceiver>(HookEventReceiver::defaultSocketPath());
    s.processMonitor = std::make_shared<ProcessMonitor>();
    s.notifications = &objects.notifications;
    s.shortcutController = &objects.shortcut;
    s.usage = std::make_shared<UsageCoordinatorReports>(objects.usage);
    s.agentCoordinator->setUsageSink(std::make_shared<UsageCoordinatorSink>(objects.usage));
    return s;
}

AppContext::AppContext(StatusBarController::Environment tray) : AppContext(new ProcessObjects, std::move(tray)) {}

AppContext::AppContext(ProcessObjects* owned, StatusBarController::Environment tray)
    : AppContext(defaultServices(*owned), owned->usage, std::move(tray), owned) {}

AppContext::AppContext(AppCoordinator::Services services, UsageCoordinator& usage,
                       StatusBarController::Environment tray)
    : AppContext(std::move(services), usage, std::move(tray), nullptr) {}

AppContext::AppContext(AppCoordinator::Services services, UsageCoordinator& usage,
                       StatusBarController::Environment tray, ProcessObjects* owned)
    : owned_(owned),
      usage_(usage),
      coordinator_(std::make_unique<AppCoordinator>(std::move(services))),
      loginItem_(paths::configHome() + "/autostart/quorvel.desktop", paths::programPath()) {
    statusSource_ = std::make_unique<AppCoordinatorStatusSource>(*coordinator_);
    // The popover's footer reaches the controller made below; both live as long as this.
    popoverSource_ = std::make_unique<AppMenuBarContentSource>(
        *coordinator_, usage_,
        AppMenuBarContentSource::Actions{[this] { statusBar_->openAppShell(); },
                                         [this] { statusBar_->openSettings(); },
                                         [this] { statusBar_->contextQuit(); }});
    tray.makePopoverContent = [this]() -> QWidget* { return new MenuBarContentView(*popoverSource_); };
    tray.shellServices = [this] { return shellServices(); };
    statusBar_ = std::make_unique<StatusBarController>(*statusSource_, std::move(tray));
}

AppContext::~AppContext() {
    statusBar_.reset();
    if (started_ && !coordinator_->isStopped()) coordinator_->stop();
}

void AppContext::start(int hookSocketFd) {
    const AppCoordinator::Services& services = coordinator_->services();
    // The chime falls back to the desktop's beep.
    if (services.notifications) installApplicationBeep(*services.notifications);
    // Bound before the coordinator starts the shortcut.
    if (services.shortcutController) bindApplicationKeyMonitor(*services.shortcutController);
    // Connections queued on the front's socket while we loaded are served from it.
    if (hookSocketFd >= 0) {
        if (services.hookReceiver)
            services.hookReceiver->adoptListeningSocket(hookSocketFd);
        else
            ::close(hookSocketFd);
    }
    started_ = true;
    coordinator_->start();
    statusBar_->setup();
}

void AppContext::stop() { coordinator_->stop(); }

AppShellServices AppContext::shellServices() {
    AppCoordinator& app = *coordinator_;
    UsageCoordinator& usage = usage_;
    AppShellServices s;
    s.powerSnapshot = [&app] {
        const auto& monitor = app.services().batteryMonitor;
        return monitor ? monitor->currentSnapshot() : PowerSourceSnapshot::desktopDefault();
    };
    s.exportUsageJSON = [&usage] { return usage.exportUsageJSON(); };
    s.resetUsageData = [&usage] { usage.resetUsageData(); };
    s.subscribe = [&app, &usage](QObject* context, std::function<void()> onChange) {
        QObject::connect(&app, &AppCoordinator::agentFamiliesChanged, context, onChange);
        QObject::connect(&app, &AppCoordinator::activeSessionsListChanged, context, onChange);
        QObject::connect(&usage, &UsageCoordinator::todaySummaryChanged, context, onChange);
        QObject::connect(&usage, &UsageCoordinator::recentSessionsChanged, context, onChange);
        QObject::connect(&usage, &UsageCoordinator::latestBudgetReportsChanged, context, onChange);
    };
    s.sessions = [&app] { return app.activeSessionsList(); };
    s.budgetReport = [&usage](AgentType agent) { return usage.budgetReport(agent); };
    s.detectAgent = [](QObject* context, AgentType agent, std::function<void(std::optional<IntegrationStatus>)> done) {
        AgentRegistry::shared().detect(agent, context, [agent, done = std::move(done)](DetectionResults results) {
            auto it = results.find(agent);
            done(it == results.end() ? std::nullopt : std::optional<IntegrationStatus>(std::move(it->second)));
        });
    };
    // The windows that use these go before the context does.
    s.settingsPane = [this] { return settingsPaneServices(); };
    s.budgetPane = [this] { return budgetPaneSource(); };
    s.onboarding = [this](std::function<void()> onDismiss) -> QWidget* {
        return new OnboardingView(std::move(onDismiss), onboardingServices());
    };
    return s;
}

namespace {

// The self-tests post their event to run a moment later; by then the context
// (and its coordinator) may be gone, so the event is dropped rather than
// delivered to a freed coordinator.
std::function<void(const HookEvent&)> deliverToSessionTable(AppCoordinator& app) {
    return [app = QPointer<AppCoordinator>(&app)](const HookEvent& event) {
        if (app) app->agentCoordinator().didReceiveHookEvent(event);
    };
}

} // namespace

SettingsPaneServices AppContext::settingsPaneServices() {
    AppCoordinator& app = *coordinator_;
    SettingsPaneServices s;
    s.socketPath = [&app] {
        const auto& receiver = app.services().hookReceiver;
        return receiver ? receiver->socketPath() : HookEventReceiver::defaultSocketPath();
    };
    s.socketIsRunning = [&app] {
        const auto& receiver = app.services().hookReceiver;
        return receiver && receiver->isRunning();
    };
    s.sessionCount = [&app] { return app.activeSessionsList().size(); };
    s.deliverHookEvent = deliverToSessionTable(app);
    s.exportDiagnosticsJSON = [&app](QObject* context, std::function<void(std::string)> done) {
        app.exportDiagnosticsJSON(context, std::move(done));
    };
    s.setLaunchAtLogin = [this](bool on) { return loginItem_.setEnabled(on); };
    s.displayHoldAvailable = [&app] { return app.displayHoldAvailable(); };
    s.subscribe = [&app](QObject* context, std::function<void()> onChange) {
        QObject::connect(&app, &AppCoordinator::changed, context, std::move(onChange));
    };
    return s;
}

BudgetPaneSource AppContext::budgetPaneSource() {
    UsageCoordinator& usage = usage_;
    BudgetPaneSource s;
    s.inputs = [&usage] {
        return BudgetPaneInputs{usage.todaySummary(), usage.recentSessions(), usage.latestBudgetReports()};
    };
    // Both run in order on the coordinator's one worker, so the summaries follow the reports.
    s.refresh = [&usage] {
        usage.refreshBudgetReports();
        usage.refreshSummaries();
    };
    return s;
}

OnboardingServices AppContext::onboardingServices() {
    AppCoordinator& app = *coordinator_;
    OnboardingServices s;
    s.settings = &app.settings();
    s.detectAll = [](QObject* context, std::function<void(DetectionResults)> completion) {
        AgentRegistry::shared().detectAll(context, std::move(completion));
    };
    s.deliverHookEvent = deliverToSessionTable(app);
    return s;
}

SettingsViewServices AppContext::settingsViewServices() {
    AppCoordinator& app = *coordinator_;
    // What both settings surfaces read the same way comes from the pane's services.
    SettingsPaneServices pane = settingsPaneServices();
    SettingsViewServices s;
    s.loginItemEnabled = [this] { return loginItem_.isEnabled(); };
    s.setLoginItemEnabled = std::move(pane.setLaunchAtLogin);
    s.policyStatus = [&app] { return app.currentDecision().statusDescription(); };
    s.sessionTableCount = [&app] { return app.agentCoordinator().sessions().size(); };
    s.hookSocketPath = std::move(pane.socketPath);
    // The coordinator's report: it also says what is held and what the helper granted.
    s.diagnosticsJSON = std::move(pane.exportDiagnosticsJSON);
    s.displayHoldAvailable = std::move(pane.displayHoldAvailable);
    s.subscribe = std::move(pane.subscribe);
    s.testNotification = [&app] {
        if (NotificationController* notifications = app.services().notifications) notifications->notifyProtectionStarted(1);
    };
    s.detectAgents = [](QObject* context, std::function<void(DetectionResults)> done) {
        AgentRegistry::shared().detectAll(context, std::move(done));
    };
    s.setupSnippet = [](AgentType type) -> std::optional<std::string> {
        auto adapter = AgentRegistry::shared().adapter(type);
        if (!adapter) return std::nullopt;
        auto snippet = copyableSetupSnippet(*adapter, snippetRelayCommand());
        if (!snippet) return std::nullopt;
        return std::move(snippet->body);
    };
    return s;
}

} // namespace quorvel
