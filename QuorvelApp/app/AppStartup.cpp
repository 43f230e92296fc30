#include "app/AppStartup.h"

#include "app/AppContext.h"

namespace quorvel {

AppStartup::AppStartup() = default;
AppStartup::~AppStartup() = default;

void AppStartup::applicationDidFinishLaunching(int hookSocketFd) {
    context_ = std::make_unique<AppContext>();
    context_->start(hookSocketFd);
}

void AppStartup::showMainWindow() {
    if (context_) context_->statusBar().openAppShell();
}

void AppStartup::applicationWillTerminate() {
    if (context_) context_->stop();
}

} // namespace quorvel
