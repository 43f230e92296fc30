#include "Foundation/Paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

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

} // namespace quorvel::paths
