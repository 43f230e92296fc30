#pragma once
// What the application does when it has launched (builds the context over
// the real services and starts it) and when it terminates (stops it).
#include <memory>

#include "app/SingleInstance.h"

namespace quorvel {

class AppContext;

class AppStartup {
public:
    AppStartup();
    ~AppStartup();
    // hookSocketFd: the listening hook socket the front bound, or -1 to bind it here.
    void applicationDidFinishLaunching(int hookSocketFd = -1);
    void applicationWillTerminate();
    // A second start asked for the main window: shown, raised and active.
    void showMainWindow();

private:
    std::unique_ptr<AppContext> context_;
};

} // namespace quorvel
