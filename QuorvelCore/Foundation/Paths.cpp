#include "Foundation/Paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Foundation/LogText.h"

namespace quorvel::paths {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string xdg(const char* name, const char* fallbackUnderHome) {
    std::string v = env(name);
    if (!v.empty() && v[0] == '/') return v;
    return homeDirectory() + fallbackUnderHome;
}

} // namespace

std::string homeDirectory() {
    std::string home = env("HOME");
    if (!home.empty()) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return "/";
}

std::string dataDirectory() { return xdg("XDG_DATA_HOME", "/.local/share") + "/Quorvel"; }
std::string runDirectory() { return dataDirectory() + "/run"; }
std::string hookSocketPath() { return runDirectory() + "/quorvel.sock"; }
std::string helperUserSocketPath() { return runDirectory() + "/quorvel-helper.sock"; }

std::optional<std::string> helperSocketFromEnvironment() {
    const char* path = std::getenv(kHelperSocketVariable);
    if (!path || path[0] != '/') return std::nullopt;
    return std::string(path);
}
namespace {
// The socket's path without its ".sock".
std::string_view helperBase(std::string_view socketPath) {
    constexpr std::string_view suffix = ".sock";
    if (socketPath.size() > suffix.size() && socketPath.ends_with(suffix))
        socketPath.remove_suffix(suffix.size());
    return socketPath;
}
} // namespace

std::string helperLockPath(std::string_view socketPath) { return std::string(helperBase(socketPath)) + ".lock"; }
std::string helperPrivateSocketDirectory(std::string_view socketPath) {
    return std::string(helperBase(socketPath)) + "-users";
}
std::string helperPrivateSocketPath(std::string_view socketPath, unsigned uid) {
    return helperPrivateSocketDirectory(socketPath) + "/" + std::to_string(uid) + ".sock";
}

std::string usageStorePath() { return dataDirectory() + "/usage_store.json"; }
std::string backupDirectory() { return dataDirectory() + "/Backups"; }
std::string stateDirectory() { return xdg("XDG_STATE_HOME", "/.local/state") + "/Quorvel"; }
std::string configHome() { return xdg("XDG_CONFIG_HOME", "/.config"); }
std::string configDirectory() { return configHome() + "/Quorvel"; }
std::string settingsFilePath() { return configDirectory() + "/Quorvel.json"; }

std::string temporaryDirectory() {
    std::string t = env("TMPDIR");
    if (!t.empty() && t[0] == '/') {
        while (t.size() > 1 && t.back() == '/') t.pop_back();
        return t;
    }
    return "/tmp";
}

std::string programPath() {
    std::string front = env(kFrontProgramVariable);
    if (!front.empty() && front[0] == '/') return front;
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
    return std::string(buf.data(), static_cast<size_t>(n));
}

PrivateDirectory preparePrivateDirectory(const std::string& dir) {
    auto failure = [](PrivateDirectory::Status status, int code, std::string message) {
        return PrivateDirectory{status, code, std::move(message)};
    };
    using log::errnoText;
    size_t pos = 0;
    while (pos != std::string::npos) {
        size_t next = dir.find('/', pos + 1);
        std::string partial = dir.substr(0, next);
        pos = next;
        if (partial.empty() || partial == "/") continue;
        if (::mkdir(partial.c_str(), 0700) == 0) {
            ::chmod(partial.c_str(), 0700);
        } else if (errno != EEXIST) {
            int code = errno;
            return failure(PrivateDirectory::Status::cannotCreate, code,
                           "Could not create the directory " + partial + ": " + errnoText(code));
        }
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        int code = errno;
        return failure(PrivateDirectory::Status::cannotCreate, code,
                       "Could not create the directory " + dir + ": " + errnoText(code));
    }
    const char* problem = nullptr;
    if (S_ISLNK(st.st_mode))
        problem = "is a symbolic link";
    else if (!S_ISDIR(st.st_mode))
        problem = "is not a directory";
    else if (st.st_uid != ::geteuid())
        problem = "is not owned by this user";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        problem = "is writable by group or others";
    if (problem) return failure(PrivateDirectory::Status::insecure, 0, "The directory " + dir + " " + problem);
    return {};
}

std::string directoryOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string_view baseName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace quorvel::paths
