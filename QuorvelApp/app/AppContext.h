#pragma once
// The one place the application is put together. It builds the real services
// (defaultServices) and owns the process-wide objects they stand on (the
// settings store, the notices, the shortcut, the usage store and coordinator),
// or takes the services it is given (tests); it builds the
// application's coordinator over them and owns it; over that coordinator and the usage
// coordinator it builds the tray, the popover's and the windows' sources and
// the services the windows, their panes and the onboarding sheet use
// (services/ViewServices.h), and hands each what it uses through its constructor. Nothing it builds reaches
// a process-wide coordinator. It lives as long as the application runs; what
// it built goes before the coordinator does.
#include <memory>

#include "Coordinator/AppCoordinator.h"
#include "Power/LaunchAtLoginController.h"
#include "services/ViewServices.h"
#include "tray/StatusBarController.h"

class QTimer;

namespace quorvel {

class UsageCoordinator;
class EarlyHookIntake;
class AppCoordinatorStatusSource;
class AppMenuBarContentSource;
struct ContextViewServices;

class AppContext {
public:
    // The real application: every service and process-wide object made here;
    // earlyHooks: the hook socket served since the process began, whose
    // receiver then serves the application.
    explicit AppContext(StatusBarController::Environment tray = {}, EarlyHookIntake* earlyHooks = nullptr);
    // tray: the tray's surroundings (clock, tray host, quit...); its popover
    // content and its windows' services are the context's own.
    AppContext(AppCoordinator::Services services, UsageCoordinator& usage, StatusBarController::Environment tray = {});
    // Stops a coordinator it started and not stopped yet, after the tray and
    // the windows are gone.
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    // Gives the chime the desktop's beep and the shortcut its in-application
    // monitor, starts the coordinator (serving the connections of the
    // listening hook socket hookSocketFd when given, else binding its own),
    // then sets up the tray.
    void start(int hookSocketFd = -1);
    // Stops the coordinator; the tray and the windows stay until the context goes.
    void stop();

    AppCoordinator& coordinator() const { return *coordinator_; }
    UsageCoordinator& usage() const { return usage_; }
    StatusBarController& statusBar() const { return *statusBar_; }

    // What the views use, each over this context's coordinators; they live as long as the context.
    ViewServices viewServices() const;

private:
    struct ProcessObjects;
    AppContext(ProcessObjects* owned, StatusBarController::Environment tray, EarlyHookIntake* earlyHooks);
    AppContext(AppCoordinator::Services services, UsageCoordinator& usage, StatusBarController::Environment tray,
               ProcessObjects* owned);
    // The real services, created in this order, each before the next, over
    // the process-wide objects; usage tracking is the usage coordinator, which
    // also takes every hook event after the session table.
    static AppCoordinator::Services defaultServices(ProcessObjects& objects, EarlyHookIntake* earlyHooks);

    // Declared first: it outlives everything below, which uses it.
    std::unique_ptr<ProcessObjects> owned_;
    UsageCoordinator& usage_;
    std::unique_ptr<AppCoordinator> coordinator_;
    std::unique_ptr<AppCoordinatorStatusSource> statusSource_;
    std::unique_ptr<AppMenuBarContentSource> popoverSource_;
    LaunchAtLoginController loginItem_;
    std::unique_ptr<ContextViewServices> viewServices_;
    std::unique_ptr<StatusBarController> statusBar_;
    bool started_ = false;
    // The early intake whose events this context took over: its spool goes
    // once the usage store has saved them (checked by spoolRelease_).
    EarlyHookIntake* earlyHooks_ = nullptr;
    std::unique_ptr<QTimer> spoolRelease_;
};

} // namespace quorvel
