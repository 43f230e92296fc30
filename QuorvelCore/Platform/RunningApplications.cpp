/*
 * Turns one snapshot of the process table into a list of applications. It keeps each process owned
 * by uid_ that has a known executable, drops a process whose parent runs that same executable, and
 * names each kept one by its executable's base name. The snapshot comes from a shared
 * ProcProcessTable, which may hand back a recent listing within reuse_.
 */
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

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::shared_ptr<RunningApplicationsProvider> RunningApplicationsProvider::system() {
    // One provider for the whole process, built on the first call over the shared system table
    // with the table's shared reuse interval.
    static const std::shared_ptr<RunningApplicationsProvider> provider =
        std::make_shared<ProcRunningApplications>(ProcProcessTable::system(), ::geteuid(), ProcProcessTable::kSharedReuse);
    return provider;
}

ProcRunningApplications::ProcRunningApplications(std::string procRoot)
    : ProcRunningApplications(std::move(procRoot), ::geteuid()) {}

ProcRunningApplications::ProcRunningApplications(std::string procRoot, uid_t uid)
    : table_(std::make_shared<ProcProcessTable>(std::move(procRoot))), uid_(uid) {}

ProcRunningApplications::ProcRunningApplications(std::shared_ptr<ProcProcessTable> table, uid_t uid,
                                                 std::chrono::milliseconds reuse)
    : table_(std::move(table)), uid_(uid), reuse_(reuse) {}

std::vector<RunningApplication> ProcRunningApplications::runningApplications() const {
    std::vector<RunningApplication> apps;
    auto processes = table_->processes(reuse_);
    // No snapshot at all gives an empty list rather than an error.
    if (!processes) return apps;
    // Ascending pid order, so a parent is found by binary search.
    auto executableOf = [&](int32_t pid) -> const std::optional<std::string>* {
        auto it = std::lower_bound(processes->begin(), processes->end(), pid,
                                   [](const ProcProcess& p, int32_t value) { return p.pid < value; });
        // Returns null when the parent pid is not in this snapshot, and such a process is kept as
        // an application.
        return it != processes->end() && it->pid == pid ? &it->executable : nullptr;
    };
    for (const auto& p : *processes) {
        if (p.uid != uid_ || !p.executable) continue; // another user's, or a kernel thread, a zombie
        if (p.parentPid > 0) {
            const auto* parentExe = executableOf(p.parentPid);
            if (parentExe && *parentExe && **parentExe == *p.executable) continue; // a helper process of the same program
        }
        const std::string& exe = *p.executable;
        size_t slash = exe.rfind('/');
        // The base name is taken after the last slash: "/usr/lib/firefox/firefox" gives "firefox",
        // and a path ending in '/' gives an empty name, which is skipped below.
        std::string name = slash == std::string::npos ? exe : exe.substr(slash + 1);
        if (name.empty()) continue;
        apps.push_back(RunningApplication{std::move(name), std::string(), p.pid});
    }
    return apps;
}

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
    if (needle.empty()) return true;
    if (needle.size() > text.size()) return false;
    // Both sides are folded byte by byte before comparing, so "Firefox" contains "FIRE". The size
    // check above returns early when the needle cannot fit.
    auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                          [](char a, char b) { return foldAscii(a) == foldAscii(b); });
    return it != text.end();
}

} // namespace quorvel
