#include "app/AppContext.h"

#include <QTimer>
#include <unistd.h>

#include "Foundation/Paths.h"
#include "Hooks/HookDeliveryLog.h"
#include "Hooks/HookEventReceiver.h"
#include "Hooks/ProcessMonitor.h"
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
#include "app/EarlyHookIntake.h"
#include "app/ApplicationKeyMonitor.h"
#include "app/ContextServices.h"
#include "app/CoordinatorSources.h"
#include "popover/MenuBarContentView.h"

namespace quorvel {

// The objects of which the process has one, in the order they are made: each
// may use those before it, and goes after those behind it.
struct AppContext::ProcessObjects {
    SettingsStore settings{std::make_shared<JsonFileSettingsBackend>(paths::settingsFilePath())};
    NotificationController notifications{platform::LinuxNotificationService::onOwnThread(),
                                         std::make_shared<platform::CanberraSoundPlayer>(), nullptr, &settings};
    std::shared_ptr<GlobalShortcutController> shortcut = std::make_shared<GlobalShortcutController>(makeGlobalKeyGrabber());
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

// Every hook event the session table takes goes on to the usage side, and
// is the evidence that its agent's relay delivers (the Agents pane's status).
class UsageCoordinatorSink final : public UsageHookSink {
public:
    explicit UsageCoordinatorSink(UsageCoordinator& usage) : usage_(usage) {}
    void handleHookEvent(const HookEvent& event) override {
        HookDeliveryLog::shared().noteDelivery(event.agent);
        usage_.handleHookEvent(event);
    }

private:
    UsageCoordinator& usage_;
};

} // namespace

AppCoordinator::Services AppContext::defaultServices(ProcessObjects& objects, EarlyHookIntake* earlyHooks) {
    AppCoordinator::Services s;
    s.settings = &objects.settings;
    s.agentCoordinator = std::make_shared<AgentStateCoordinator>();
    s.idleAssertionController = std::make_shared<IdleWakeAssertionController>();
    s.deepSleepController = std::make_shared<DeepSleepController>();
    s.batteryMonitor = std::make_shared<BatteryMonitor>();
    s.thermalMonitor = std::make_shared<ThermalMonitor>();
    s.lidMonitor = std::make_shared<LidMonitor>();
    if (!earlyHooks) s.hookReceiver = std::make_shared<HookEventReceiver>(HookEventReceiver::defaultSocketPath());
    s.processMonitor = std::make_shared<ProcessMonitor>();
    s.notifications = &objects.notifications;
    s.shortcutController = objects.shortcut;
    s.usage = std::make_shared<UsageCoordinatorReports>(objects.usage);
    s.agentCoordinator->setUsageSink(std::make_shared<UsageCoordinatorSink>(objects.usage));
    // The events answered while the application loaded go to the table now
    // (its usage side in place), before any that come later.
    if (earlyHooks) s.hookReceiver = earlyHooks->handOver(s.agentCoordinator, &objects.usageStore);
    return s;
}

// What the views use, over this context's coordinators.
struct ContextViewServices {
    ContextViewServices(AppCoordinator& app, UsageCoordinator& usage, LaunchAtLoginController& login)
        : power(app), sessions(app), usage(usage), intake(app), status(app), loginItem(login) {}
    CoordinatorPowerReadings power;
    CoordinatorSessionActivity sessions;
    UsageCoordinatorFigures usage;
    RegistryAgentDetection detection;
    CoordinatorHookIntake intake;
    CoordinatorStatus status;
    AutostartLoginItem loginItem;
};

AppContext::AppContext(StatusBarController::Environment tray, EarlyHookIntake* earlyHooks)
    : AppContext(new ProcessObjects, std::move(tray), earlyHooks) {}

AppContext::AppContext(ProcessObjects* owned, StatusBarController::Environment tray, EarlyHookIntake* earlyHooks)
    : AppContext(defaultServices(*owned, earlyHooks), owned->usage, std::move(tray), owned) {
    earlyHooks_ = earlyHooks;
}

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
    viewServices_ = std::make_unique<ContextViewServices>(*coordinator_, usage_, loginItem_);
    tray.windowServices = viewServices();
    statusBar_ = std::make_unique<StatusBarController>(*statusSource_, std::move(tray));
}

AppContext::~AppContext() {
    statusBar_.reset();
    if (started_ && !coordinator_->isStopped()) coordinator_->stop();
    if (started_) HookDeliveryLog::shared().flush();
}

void AppContext::start(int hookSocketFd) {
    const AppCoordinator::Services& services = coordinator_->services();
    // The chime falls back to the desktop's beep.
    installApplicationBeep(*services.notifications);
    // Bound before the coordinator starts the shortcut.
    bindApplicationKeyMonitor(*services.shortcutController);
    // Connections queued on the front's socket while we loaded are served from it.
    if (hookSocketFd >= 0) services.hookReceiver->adoptListeningSocket(hookSocketFd);
    started_ = true;
    coordinator_->start();
    statusBar_->setup();
    // The events answered while the application loaded are in the spool
    // until the usage store has saved them.
    if (earlyHooks_ && owned_ && !earlyHooks_->releaseSpoolOnceSaved(owned_->usageStore)) {
        spoolRelease_ = std::make_unique<QTimer>();
        spoolRelease_->setInterval(UsageStore::kSaveInterval);
        QObject::connect(spoolRelease_.get(), &QTimer::timeout, [this] {
            if (earlyHooks_->releaseSpoolOnceSaved(owned_->usageStore)) spoolRelease_->stop();
        });
        spoolRelease_->start();
    }
}

void AppContext::stop() {
    coordinator_->stop();
    if (spoolRelease_) spoolRelease_->stop();
    // Saved by the stop (else it stays for the next start).
    if (earlyHooks_ && owned_) earlyHooks_->releaseSpoolOnceSaved(owned_->usageStore);
    HookDeliveryLog::shared().flush();
}

ViewServices AppContext::viewServices() const {
    ViewServices s;
    s.power = &viewServices_->power;
    s.sessions = &viewServices_->sessions;
    s.usage = &viewServices_->usage;
    s.detection = &viewServices_->detection;
    s.intake = &viewServices_->intake;
    s.status = &viewServices_->status;
    s.loginItem = &viewServices_->loginItem;
    s.offersOnboarding = true;
    return s;
}

} // namespace quorvel
