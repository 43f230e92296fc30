#include "app/AppStartup.h"

#include <unistd.h>

#include "Coordinator/AppCoordinator.h"
#include "Hooks/HookEventReceiver.h"
#include "app/ApplicationKeyMonitor.h"
#include "tray/StatusBarController.h"

namespace quorvel {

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
    StatusBarController::shared().setup();
}

void AppStartup::applicationWillTerminate() { AppCoordinator::shared().stop(); }

} // namespace quorvel
