// Takes the idle-sleep assertions with the reason given as its first argument
// (and the display one when the second is "display"), prints "ready" and waits
// to be killed: lets a test watch every inhibitor of a process that dies
// without releasing it go away.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <cstring>

#include "Power/IdleWakeAssertionController.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string reason = argc > 1 ? argv[1] : "probe";
    const bool display = argc > 2 && std::strcmp(argv[2], "display") == 0;
    quorvel::IdleWakeAssertionController controller;
    controller.acquire(reason, display);
    // The portal grants later: wait (up to 10 s) for the answer.
    QElapsedTimer waited;
    waited.start();
    while (!controller.isActive() && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!controller.isActive()) {
        std::puts("failed");
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}
