#include "app/AppStartup.h"

#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

std::unique_ptr<SingleInstanceLock> acquireSingleInstanceLock(std::string& refusal) {
    const std::string run = paths::runDirectory();
    auto cannot = [&](const std::string& why) {
        refusal = "Quorvel cannot make sure that only one copy runs for this user (" + log::escaped(why) +
                  "); it exits rather than run a second copy.\n";
        return nullptr;
    };
    // The directory must be ours before the lock file is created in it.
    paths::PrivateDirectory dir = paths::preparePrivateDirectory(run);
    if (!dir.ok()) return cannot(dir.message);
    const std::string path = run + "/quorvel.lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return cannot("cannot open " + path + ": " + ::strerrordesc_np(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return cannot(path + " is not a regular file");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        if (code == EWOULDBLOCK) {
            refusal = "Quorvel is already running for this user; this second copy exits.\n";
            return nullptr;
        }
        return cannot("cannot lock " + path + ": " + ::strerrordesc_np(code));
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
