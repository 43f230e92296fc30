#include "app/AppContext.h"

#include "Coordinator/AppCoordinator.h"
#include "Usage/UsageCoordinator.h"
#include "app/AppCoordinatorStatusSource.h"
#include "app/ApplicationKeyMonitor.h"
#include "popover/MenuBarContentView.h"
#include "tray/StatusBarController.h"
#include "window/QuorvelAppShellView.h"

namespace quorvel {

AppContext::AppContext(AppCoordinator& coordinator, UsageCoordinator& usage)
    : coordinator_(coordinator), usage_(usage) {
    statusSource_ = std::make_unique<AppCoordinatorStatusSource>(coordinator_);
    // The popover's footer reaches the controller made below; both live as long as this.
    popoverSource_ = std::make_unique<AppMenuBarContentSource>(
        coordinator_, usage_,
        AppMenuBarContentSource::Actions{[this] { statusBar_->openAppShell(); },
                                         [this] { statusBar_->openSettings(); },
                                         [this] { statusBar_->contextQuit(); }});
    StatusBarController::Environment env;
    env.bindLocalShortcut = [] { bindApplicationKeyMonitor(); };
    env.makePopoverContent = [this]() -> QWidget* { return new MenuBarContentView(*popoverSource_); };
    env.shellServices = [] { return AppShellServices::shared(); };
    statusBar_ = std::make_unique<StatusBarController>(*statusSource_, std::move(env));
}

AppContext::~AppContext() = default;

} // namespace quorvel
