#include "Foundation/QuorvelWritePolicy.h"

#include <climits>
#include <deque>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Paths.h"

namespace quorvel {

QuorvelWriteSecurityError::QuorvelWriteSecurityError(std::string path, std::string reason)
    : path_(std::move(path)), reason_(std::move(reason)) {
    description_ = "Quorvel write security violation: Cannot write to '" + path_ + "'. Reason: " + reason_;
}

QuorvelWriteSecurityError QuorvelWriteSecurityError::writeDisallowed(std::string path, std::string reason) {
    return QuorvelWriteSecurityError(std::move(path), std::move(reason));
}

namespace {

std::deque<std::string> splitComponents(const std::string& path) {
    std::deque<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) parts.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

std::string parentOf(const std::string& p) {
    size_t slash = p.rfind('/');
    if (slash == 0 || slash == std::string::npos) return "/";
    return p.substr(0, slash);
}

bool hasPrefix(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Equal to the entry, or inside it.
bool isWithin(const std::string& candidate, const std::string& entry) {
    return candidate == entry || hasPrefix(candidate, entry + "/");
}

} // namespace

std::string QuorvelWritePolicy::resolvePath(const std::string& input) {
    if (input.empty()) return {};
    std::string start = input;
    if (start[0] != '/') {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec) return {};
        start = cwd.string() + "/" + start;
    }
    std::deque<std::string> pending = splitComponents(start);
    std::string resolved = "/";
    int linksFollowed = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            // `resolved` holds no links, so its parent is the real parent.
            resolved = parentOf(resolved);
            continue;
        }
        std::string next = resolved == "/" ? "/" + part : resolved + "/" + part;
        struct stat st {};
        if (linksFollowed < 40 && ::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            char buf[PATH_MAX];
            ssize_t n = ::readlink(next.c_str(), buf, sizeof buf);
            if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
                ++linksFollowed;
                std::string target(buf, static_cast<size_t>(n));
                auto targetParts = splitComponents(target);
                pending.insert(pending.begin(), targetParts.begin(), targetParts.end());
                if (target[0] == '/') resolved.assign(1, '/');
                continue;
            }
        }
        resolved = std::move(next);
    }
    return resolved;
}

QuorvelWritePolicy::Verdict QuorvelWritePolicy::evaluate(const std::string& path, AgentEntries agentEntries) {
    Verdict verdict;
    verdict.resolvedPath = resolvePath(path);
    const std::string& candidate = verdict.resolvedPath;
    if (candidate.empty()) {
        verdict.kind = Verdict::Kind::notWhitelisted;
        return verdict;
    }

    std::string home = resolvePath(paths::homeDirectory());
    if (home == "/") home.clear();
    for (std::string_view entry : agentEntries) {
        if (!entry.empty() && isWithin(candidate, home + "/" + std::string(entry))) {
            verdict.kind = Verdict::Kind::prohibited;
            return verdict;
        }
    }
    const std::string prohibited[] = {
        home + "/.zshrc",  home + "/.bashrc", home + "/.bash_profile", home + "/.profile",
        home + "/.gitconfig", home + "/.ssh", "/etc", "/usr", "/bin", "/sbin",
    };
    for (const auto& entry : prohibited) {
        if (isWithin(candidate, entry)) {
            verdict.kind = Verdict::Kind::prohibited;
            return verdict;
        }
    }

    // Roots are resolved like the candidate, so a symlinked home or data
    // folder still matches; they stay plain text prefixes.
    const std::string roots[] = {
        resolvePath(paths::dataDirectory()),
        resolvePath(paths::stateDirectory()),
        resolvePath("/tmp/quorvel"),
        resolvePath("/var/run/quorvel"),
    };
    for (const auto& root : roots) {
        if (!root.empty() && hasPrefix(candidate, root)) {
            verdict.kind = Verdict::Kind::allowed;
            return verdict;
        }
    }
    // The temporary directory only with a "/" after it ("/tmpfoo" is not in "/tmp").
    const std::string tmp = resolvePath(paths::temporaryDirectory());
    if (!tmp.empty() && tmp != "/" && hasPrefix(candidate, tmp + "/")) {
        verdict.kind = Verdict::Kind::allowed;
        return verdict;
    }
    // Quorvel's own settings folder.
    const std::string config = resolvePath(paths::configDirectory());
    if (!config.empty() && hasPrefix(candidate, config + "/")) {
        verdict.kind = Verdict::Kind::allowed;
        return verdict;
    }
    verdict.kind = Verdict::Kind::notWhitelisted;
    return verdict;
}

HookInstaller& HookInstaller::shared() {
    static HookInstaller instance;
    return instance;
}

std::string HookInstaller::backupDirectory() const { return paths::backupDirectory(); }

std::vector<std::string> HookInstaller::listBackups(const std::string& name) const {
    namespace fs = std::filesystem;
    std::vector<std::string> entries;
    const fs::path folder = fs::path(backupDirectory()) / name;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return {};
        entries.push_back(it->path().string());
    }
    if (ec) return {};
    return entries;
}

} // namespace quorvel
