#pragma once
// What the application does when it has launched (builds the context over
// the real services and starts it) and when it terminates (stops it).
#include <memory>

#include "app/EarlyHookIntake.h"
#include "app/SingleInstance.h"

namespace quorvel {

class AppContext;

class AppStartup {
public:
    AppStartup();
    ~AppStartup();
    // hookSocketFd: the listening hook socket the front bound, or -1 to bind
    // it here; early: the hook socket already served since the process began
    // (its receiver then serves the application).
    void applicationDidFinishLaunching(int hookSocketFd = -1, std::unique_ptr<EarlyHookIntake> early = nullptr);
    void applicationWillTerminate();
    // A second start asked for the main window: shown, raised and active.
    void showMainWindow();

private:
    // Kept while the application runs: its receiver answers to it until the
    // coordinator has made the session table the receiver's delegate.
    std::unique_ptr<EarlyHookIntake> early_;
    std::unique_ptr<AppContext> context_;
};

} // namespace quorvel
