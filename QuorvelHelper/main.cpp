// quorvel-helper: the root daemon that serves lid-closed protection leases.
#include <QCoreApplication>

#include <csignal>
#include <pthread.h>

#include "Foundation/Paths.h"
#include "Power/HelperDaemon.h"

int main(int argc, char** argv) {
    // Termination signals are read by the daemon's loop; block them before any
    // thread (the D-Bus connection's) exists so none of them takes the signal.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // The system bus connection needs an application object; its event loop never runs.
    QCoreApplication app(argc, argv);

    quorvel::HelperDaemon::Options options;
    options.handleTerminationSignals = true;
    // Lets tests run their own helper without touching the machine's socket.
    options.socketPath = quorvel::paths::helperSocketFromEnvironment();
    quorvel::HelperDaemon daemon(std::move(options));
    return daemon.run();
}
