#include "app/AppStartup.h"

#include <unistd.h>

#include "Coordinator/AppCoordinator.h"
#include "Hooks/HookEventReceiver.h"
#include "Usage/UsageCoordinator.h"
#include "app/AppContext.h"
#include "app/ApplicationKeyMonitor.h"
#include "tray/StatusBarController.h"

namespace quorvel {

AppStartup::AppStartup() = default;
AppStartup::~AppStartup() = default;

void AppStartup::applicationDidFinishLaunching(int hookSocketFd) {
    // The shortcut's in-application monitor must be bound before the coordinator starts the shortcut.
    bindApplicationKeyMonitor();
    AppCoordinator& coordinator = AppCoordinator::shared();
    // Connections queued on the front's socket while we loaded are served from it.
    if (hookSocketFd >= 0) {
        if (coordinator.services().hookReceiver)
            coordinator.services().hookReceiver->adoptListeningSocket(hookSocketFd);
        else
            ::close(hookSocketFd);
    }
    coordinator.start();
    context_ = std::make_unique<AppContext>(coordinator, UsageCoordinator::shared());
    context_->statusBar().setup();
}

void AppStartup::applicationWillTerminate() { AppCoordinator::shared().stop(); }

} // namespace quorvel
