// The Quorvel tray application. Installed as libexec/quorvel/Quorvel and
// started by the front program (bin/Quorvel, QuorvelFront/), which takes the
// single-instance lock and listens on the hook socket before this program's
// libraries are even loaded; started directly, it does both itself.
#include <QApplication>
#include <QDBusConnection>
#include <QPalette>
#include <QSocketNotifier>
#include <algorithm>
#include <csignal>
#include <ctime>
#include <cerrno>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Foundation/Log.h"
#include "Foundation/Paths.h"
#include "Platform/ColorScheme.h"
#include "widgets/Kit.h"
#include "widgets/Theme.h"
#include "app/AppStartup.h"
#include "app/EarlyHookIntake.h"
#include "app/ApplicationIcon.h"
#include "app/CommandLine.h"
#include "app/WindowRequestServer.h"

namespace {

int signalPipe[2] = {-1, -1};
volatile sig_atomic_t terminationRequested = 0;

void onTerminationSignal(int) {
    terminationRequested = 1;
    char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

// SIGTERM and SIGINT end the application through its normal shutdown: asked
// for before the event loop runs, the loop ends as soon as it starts, or the
// start stops at its next step. Taken from the first moment, and the front
// program blocks both until then, so that none is lost while we load.
void handleTerminationSignals() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGTERM);
    sigaddset(&both, SIGINT);
    ::sigprocmask(SIG_UNBLOCK, &both, nullptr);
}

// Tests slow the start down on purpose, to meet it as a loaded machine does
// (read only when the variable is set; at most a minute).
void delayStartForTests() {
    const char* value = std::getenv("QUORVEL_TEST_START_DELAY_MS");
    if (!value) return;
    const long ms = std::clamp(std::strtol(value, nullptr, 10), 0L, 60'000L);
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1'000'000;
    if (until.tv_nsec >= 1'000'000'000) {
        ++until.tv_sec;
        until.tv_nsec -= 1'000'000'000;
    }
    // Signals do not cut it short: a slow start does not end early either.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
}

} // namespace

int main(int argc, char** argv) {
    // Answered before any window system is touched (QApplication aborts without a display).
    std::vector<std::string> arguments(argv, argv + argc);
    if (auto response = quorvel::commandLineResponse(arguments)) {
        std::fwrite(response->data(), 1, response->size(), stdout);
        return 0;
    }

    handleTerminationSignals();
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
    std::unique_ptr<quorvel::EarlyHookIntake> earlyHooks =
        handOver.servingFd >= 0 ? quorvel::EarlyHookIntake::takeOverFromFront(handOver.socketFd, handOver.servingFd,
                                                                             handOver.servingPid, handOver.spoolStart)
                                : quorvel::EarlyHookIntake::start(handOver.socketFd);
    if (earlyHooks) handOver.socketFd = -1;
    delayStartForTests();
    // Asked to end before the services exist: what was answered is saved,
    // the sockets go, and that is a clean end.
    auto endBeforeTheApplication = [&] {
        if (earlyHooks) {
            const size_t answered = earlyHooks->stopBeforeTheApplication(quorvel::paths::usageStorePath());
            qCInfo(quorvel::log::hooks(), "Stopped while starting; the %ld hook events answered meanwhile are saved",
                   static_cast<long>(answered));
        } else if (handOver.socketFd >= 0) {
            ::close(handOver.socketFd);
            ::unlink(quorvel::paths::hookSocketPath().c_str());
        }
        if (windowFd >= 0) {
            ::close(windowFd);
            ::unlink(quorvel::windowRequestSocketPath().c_str());
        }
        return 0;
    };
    if (terminationRequested) return endBeforeTheApplication();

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
    // The desktop's light or dark choice as GNOME and KDE announce it through
    // the settings portal, followed while the application runs.
    const QPalette platformPalette = QApplication::palette();
    auto* colorScheme = new quorvel::PortalColorScheme(QDBusConnection::sessionBus(), &app);
    QObject::connect(colorScheme, &quorvel::PortalColorScheme::changed, &app,
                     [platformPalette](quorvel::ColorSchemePreference preference) {
                         quorvel::theme::applyColorScheme(preference, platformPalette);
                     });

    if (signalPipe[0] >= 0) {
        auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    }
    if (terminationRequested) return endBeforeTheApplication();

    quorvel::AppStartup startup;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&startup] { startup.applicationWillTerminate(); });
    startup.applicationDidFinishLaunching(handOver.socketFd, std::move(earlyHooks));
    // Served from the event loop on: a request queued while we loaded is answered once the window can be shown.
    quorvel::WindowRequestServer windowRequests(windowFd, quorvel::windowRequestSocketPath(),
                                                [&startup] { startup.showMainWindow(); });
    return app.exec();
}
