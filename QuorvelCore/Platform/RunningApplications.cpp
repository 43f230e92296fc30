#include "Platform/RunningApplications.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace quorvel {

namespace {

std::optional<int32_t> parsePid(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value <= 0) return std::nullopt;
    return value;
}

std::optional<std::string> readLink(const std::string& path) {
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        if (buffer.size() >= 65536) return std::nullopt;
        buffer.resize(buffer.size() * 4);
    }
}

// The executable a process runs; a replaced executable still names the same program.
std::optional<std::string> executableOf(const std::string& procRoot, int32_t pid) {
    auto target = readLink(procRoot + "/" + std::to_string(pid) + "/exe");
    if (!target || target->empty()) return std::nullopt;
    constexpr std::string_view deleted = " (deleted)";
    if (target->size() > deleted.size() && target->ends_with(deleted)) target->resize(target->size() - deleted.size());
    return target;
}

std::optional<std::string> readSmallFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > 65536) break;
    }
    ::close(fd);
    return out;
}

// Field 4 of /proc/<pid>/stat; the command name in field 2 may hold spaces and
// parentheses, so parsing starts after the last ')'.
std::optional<int32_t> parentOf(const std::string& procRoot, int32_t pid) {
    auto stat = readSmallFile(procRoot + "/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest(*stat);
    rest.remove_prefix(close + 1);
    // " S ppid ..."
    auto skipSpaces = [&] { while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1); };
    skipSpaces();
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(sp);
    skipSpaces();
    size_t end = rest.find(' ');
    std::string_view field = rest.substr(0, end);
    int32_t ppid = 0;
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), ppid);
    if (ec != std::errc() || ptr != field.data() + field.size() || ppid < 0) return std::nullopt;
    return ppid;
}

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::shared_ptr<RunningApplicationsProvider> RunningApplicationsProvider::system() {
    static const std::shared_ptr<RunningApplicationsProvider> provider = std::make_shared<ProcRunningApplications>();
    return provider;
}

ProcRunningApplications::ProcRunningApplications(std::string procRoot)
    : ProcRunningApplications(std::move(procRoot), ::geteuid()) {}

ProcRunningApplications::ProcRunningApplications(std::string procRoot, uid_t uid)
    : procRoot_(std::move(procRoot)), uid_(uid) {}

std::vector<RunningApplication> ProcRunningApplications::runningApplications() const {
    std::vector<int32_t> pids;
    if (DIR* dir = ::opendir(procRoot_.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (auto pid = parsePid(entry->d_name)) pids.push_back(*pid);
        }
        ::closedir(dir);
    }
    std::sort(pids.begin(), pids.end());

    std::unordered_map<int32_t, std::optional<std::string>> executables;
    auto executable = [&](int32_t pid) -> const std::optional<std::string>& {
        auto it = executables.find(pid);
        if (it == executables.end()) it = executables.emplace(pid, executableOf(procRoot_, pid)).first;
        return it->second;
    };

    std::vector<RunningApplication> apps;
    for (int32_t pid : pids) {
        struct stat st {};
        if (::stat((procRoot_ + "/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != uid_) continue;
        const auto& exe = executable(pid);
        if (!exe) continue; // kernel thread, zombie, or gone meanwhile
        auto ppid = parentOf(procRoot_, pid);
        if (!ppid) continue;
        if (*ppid > 0) {
            const auto& parentExe = executable(*ppid);
            if (parentExe && *parentExe == *exe) continue; // a helper process of the same program
        }
        size_t slash = exe->rfind('/');
        std::string name = slash == std::string::npos ? *exe : exe->substr(slash + 1);
        if (name.empty()) continue;
        apps.push_back(RunningApplication{std::move(name), std::string(), pid});
    }
    return apps;
}

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > text.size()) return false;
    auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return foldAscii(a) == foldAscii(b); });
    return it != text.end();
}

} // namespace quorvel
