#include "app/AppStartup.h"

#include <QCoreApplication>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Agents/AppCoordinator.h"
#include "app/ApplicationKeyMonitor.h"
#include "Foundation/Log.h"
#include "Foundation/Paths.h"
#include "tray/StatusBarController.h"

namespace quorvel {

SingleInstanceLock::~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<SingleInstanceLock> acquireSingleInstanceLock() {
    std::string run = paths::runDirectory();
    // Our own folders are private; folders above them are left as the system makes them.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(paths::dataDirectory()).parent_path(), ec);
    ::mkdir(paths::dataDirectory().c_str(), 0700);
    ::mkdir(run.c_str(), 0700);
    std::string path = run + "/quorvel.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::make_unique<SingleInstanceLock>(-1); // cannot tell: let the socket decide
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<SingleInstanceLock>(fd);
}

void prepareHeadlessPlatformIfNeeded() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    if (set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY")) return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::fputs("Quorvel: no display found; running headless (offscreen).\n", stderr);
}

void AppStartup::applicationDidFinishLaunching() {
    // The shortcut's in-application monitor must be bound before the coordinator starts the shortcut.
    bindApplicationKeyMonitor();
    AppCoordinator::shared().start();
    StatusBarController::shared().setup();
}

void AppStartup::applicationWillTerminate() { AppCoordinator::shared().stop(); }

} // namespace quorvel
