// quorvel-relay: one hook event from an agent to the application, then exit 0.
#include <csignal>

#include "Hooks/RelayCommand.h"

int main(int argc, char** argv) {
    // A vanished application must never end the relay with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return quorvel::relay::run(argc, argv);
    } catch (...) {
        return 0;
    }
}
