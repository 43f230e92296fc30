#include "Foundation/TemporaryFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "Foundation/Paths.h"

namespace quorvel {

namespace {

constexpr std::string_view kInfix = ".tmp-";

std::pair<std::string, std::string> splitPath(const std::string& target) {
    return {paths::directoryOf(target), std::string(paths::baseName(target))};
}

bool processRuns(long pid) {
    if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// For a name "<base>.tmp-<rest>": whether it is a temporary whose writer is gone.
// "<pid>-XXXXXX" names its writer; the older "XXXXXX" form carries no pid and
// is a leftover of a process that was killed before this one started.
bool isStaleTemporaryName(std::string_view name, std::string_view base) {
    if (name.size() <= base.size() + kInfix.size() || name.substr(0, base.size()) != base ||
        name.substr(base.size(), kInfix.size()) != kInfix)
        return false;
    const std::string_view rest = name.substr(base.size() + kInfix.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return rest.size() == 6;
    long pid = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (ec != std::errc() || end != rest.data() + dash || rest.size() - dash - 1 != 6) return false;
    return !processRuns(pid);
}

} // namespace

int createTemporaryBeside(const std::string& target, std::string* path) {
    std::string name = target + std::string(kInfix) + std::to_string(::getpid()) + "-XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0 && path) *path = std::move(name);
    return fd;
}

std::size_t removeStaleTemporaries(const std::string& target) {
    const auto [directory, base] = splitPath(target);
    if (base.empty()) return 0;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return 0;
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (!isStaleTemporaryName(name, base)) continue;
        struct stat st {};
        // Only regular files we own; unlink never follows a symbolic link.
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(dir);
    return removed;
}

bool writeFileAtomically(const std::string& target, std::string_view contents, int mode) {
    std::string temp;
    const int fd = createTemporaryBeside(target, &temp);
    if (fd < 0) return false;
    std::size_t done = 0;
    int error = 0;
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!error && mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode) & 07777) != 0) error = errno;
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temp.c_str());
        errno = error;
        return false;
    }
    return true;
}

} // namespace quorvel
