#pragma once
// Quorvel writes only inside its own directories and never into an agent's
// configuration. The verdict and the backup lister are plain C++; mayWrite()
// and assertCanWrite(), which log, live in QuorvelCore.
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

class QuorvelWriteSecurityError : public std::exception {
public:
    static QuorvelWriteSecurityError writeDisallowed(std::string path, std::string reason);

    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }
    // "Quorvel write security violation: Cannot write to '<path>'. Reason: <reason>"
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const QuorvelWriteSecurityError& other) const {
        return path_ == other.path_ && reason_ == other.reason_;
    }

private:
    QuorvelWriteSecurityError(std::string path, std::string reason);
    std::string path_;
    std::string reason_;
    std::string description_;
};

class QuorvelWritePolicy {
public:
    QuorvelWritePolicy() = delete;

    static constexpr const char* kOutsideReason =
        "Path is outside Quorvel-owned directories. Third-party configuration modification is prohibited.";

    struct Verdict {
        enum class Kind { allowed, prohibited, notWhitelisted };
        Kind kind = Kind::notWhitelisted;
        // The candidate after removing "." and ".." and resolving symbolic links.
        std::string resolvedPath;
        bool allowed() const { return kind == Kind::allowed; }
    };

    // The agents' configuration files and folders, relative to the home
    // folder (".claude", ".config/opencode"): refused like the shells'
    // start-up files. The agents' own table gives them
    // (agentConfigurationEntries()); this folder knows no agent.
    using AgentEntries = std::span<const std::string_view>;

    // The decision without logging (plain C++).
    static Verdict evaluate(const std::string& path, AgentEntries agentEntries);

    // True when Quorvel may write the file; logs every refusal (QuorvelCore).
    static bool mayWrite(const std::string& path, AgentEntries agentEntries);
    // Throws QuorvelWriteSecurityError when mayWrite() refuses (QuorvelCore).
    static void assertCanWrite(const std::string& path, AgentEntries agentEntries);

    // Resolves symbolic links the way the kernel would when opening the path,
    // after making it absolute; components that do not exist are kept as
    // written (so a file about to be created resolves through its folder).
    // No trailing "/" except for the root itself.
    static std::string resolvePath(const std::string& path);
};

// Lists what lies in one folder of Quorvel's backup directory.
class HookInstaller {
public:
    HookInstaller() = default;
    static HookInstaller& shared();

    // <data>/Backups, computed on each access.
    std::string backupDirectory() const;
    // The entries of <backupDirectory>/<name> (unsorted, hidden ones included);
    // empty when the folder does not exist or cannot be listed.
    std::vector<std::string> listBackups(const std::string& name) const;
};

} // namespace quorvel
