/*
 * Builds the application context at launch and starts it, then routes the main-window request and
 * the termination stop to it, once it exists.
 */
#include "app/AppStartup.h"

#include "app/AppContext.h"

namespace quorvel {

AppStartup::AppStartup() = default;
AppStartup::~AppStartup() = default;

void AppStartup::applicationDidFinishLaunching(int hookSocketFd, std::unique_ptr<EarlyHookIntake> early) {
    // Stored before the context is built, because the context keeps only the raw pointer.
    early_ = std::move(early);
    context_ = std::make_unique<AppContext>(StatusBarController::Environment{}, early_.get());
    context_->start(hookSocketFd);
}

void AppStartup::showMainWindow() {
    if (context_) context_->statusBar().openAppShellAtUsersRequest();
}

void AppStartup::applicationWillTerminate() {
    if (context_) context_->stop();
}

} // namespace quorvel
