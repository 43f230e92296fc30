#include "app/AppStartup.h"

#include "Coordinator/AppCoordinator.h"
#include "Usage/UsageCoordinator.h"
#include "app/AppContext.h"

namespace quorvel {

AppStartup::AppStartup() = default;
AppStartup::~AppStartup() = default;

void AppStartup::applicationDidFinishLaunching(int hookSocketFd) {
    UsageCoordinator& usage = UsageCoordinator::shared();
    context_ = std::make_unique<AppContext>(AppCoordinator::defaultServices(usage), usage);
    context_->start(hookSocketFd);
}

void AppStartup::showMainWindow() {
    if (context_) context_->statusBar().openAppShell();
}

void AppStartup::applicationWillTerminate() {
    if (context_) context_->stop();
}

} // namespace quorvel
