#pragma once
// What the application does when it has launched and when it terminates.
#include "app/SingleInstance.h"

namespace quorvel {

class AppStartup {
public:
    // hookSocketFd: the listening hook socket the front bound, or -1 to bind it here.
    void applicationDidFinishLaunching(int hookSocketFd = -1);
    void applicationWillTerminate();
};

} // namespace quorvel
