// The Quorvel tray application. Installed as libexec/quorvel/Quorvel and
// started by the front program (bin/Quorvel, QuorvelFront/), which takes the
// single-instance lock and listens on the hook socket before this program's
// libraries are even loaded; started directly, it does both itself.
#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Foundation/Log.h"
#include "widgets/Kit.h"
#include "app/AppStartup.h"
#include "app/EarlyHookIntake.h"
#include "app/ApplicationIcon.h"
#include "app/CommandLine.h"
#include "app/WindowRequestServer.h"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

} // namespace

int main(int argc, char** argv) {
    // Answered before any window system is touched (QApplication aborts without a display).
    std::vector<std::string> arguments(argv, argv + argc);
    if (auto response = quorvel::commandLineResponse(arguments)) {
        std::fwrite(response->data(), 1, response->size(), stdout);
        return 0;
    }

    quorvel::FrontHandOver handOver = quorvel::takeFrontHandOver();
    quorvel::prepareHeadlessPlatformIfNeeded();
    // On X11 the tray icon is redrawn several times a second while agents
    // work. Through shared memory every redraw first waits for the X server to
    // let go of the last image (a round trip that wakes two threads); images
    // this small cost less sent inline. The variable, when set, is the user's.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");

    std::unique_ptr<quorvel::SingleInstanceLock> instance = std::move(handOver.lock);
    int windowFd = handOver.windowFd;
    if (!instance) {
        std::string refusal;
        bool another = false;
        instance = quorvel::acquireSingleInstanceLock(refusal, &another);
        if (!instance) {
            if (handOver.socketFd >= 0) ::close(handOver.socketFd);
            // The running copy shows its window instead (see the front program).
            const bool shown = another && quorvel::askRunningCopyToShowWindow();
            std::fputs(refusal.c_str(), stderr);
            return shown ? 0 : 1;
        }
    }
    if (windowFd < 0) windowFd = quorvel::listenForWindowRequests();
    // Agents' events are answered from here on, while Qt and the services
    // load; the session table takes them over once it exists.
    std::unique_ptr<quorvel::EarlyHookIntake> earlyHooks = quorvel::EarlyHookIntake::start(handOver.socketFd);
    if (earlyHooks) handOver.socketFd = -1;

    // Nothing here installs a message handler or sets a pattern: the lines
    // of every hook event may be written as Qt's own handler writes them.
    quorvel::log::writeLinesDirectly();

    QApplication app(argc, argv);
    app.setApplicationName("Quorvel");
    // Windows carry the application icon; Wayland compositors find it through the desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("quorvel"));
    quorvel::kit::installAccessibility();
    QApplication::setWindowIcon(quorvel::applicationIcon());
    app.setQuitOnLastWindowClosed(false);

    // SIGTERM and SIGINT end the application through its normal shutdown.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
        struct sigaction sa {};
        sa.sa_handler = onTerminationSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &sa, nullptr);
        ::sigaction(SIGINT, &sa, nullptr);
    }

    quorvel::AppStartup startup;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&startup] { startup.applicationWillTerminate(); });
    startup.applicationDidFinishLaunching(handOver.socketFd, std::move(earlyHooks));
    // Served from the event loop on: a request queued while we loaded is answered once the window can be shown.
    quorvel::WindowRequestServer windowRequests(windowFd, quorvel::windowRequestSocketPath(),
                                                [&startup] { startup.showMainWindow(); });
    return app.exec();
}
