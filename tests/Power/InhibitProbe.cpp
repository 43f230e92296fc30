// Takes the idle-sleep assertions with the reason given as its argument,
// prints "ready" and waits to be killed: lets a test watch logind drop the
// inhibitor of a process that dies without releasing it.
#include <QCoreApplication>
#include <cstdio>

#include "Power/IdleWakeAssertionController.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const std::string reason = argc > 1 ? argv[1] : "probe";
    quorvel::IdleWakeAssertionController controller;
    if (!controller.acquire(reason, false)) {
        std::puts("failed");
        return 1;
    }
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}
