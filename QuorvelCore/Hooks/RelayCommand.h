#pragma once
// The relay command: its command line, the event it builds and the process it reports.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Hooks/HookEvent.h"

namespace quorvel::relay {

inline constexpr std::string_view kUsageLine =
    "Usage: quorvel-relay --agent <name> --state <state> [--session-id <id>] [--input-tokens <n>] "
    "[--output-tokens <n>] [--cached-tokens <n>] [--reasoning-tokens <n>] [--model <model>]";

inline constexpr int kTimeoutMs = 100;
inline constexpr size_t kMaxInputBytes = 65536;

struct Options {
    bool help = false;
    std::optional<std::string> agent{};
    std::optional<std::string> state{};
    std::optional<std::string> sessionId{};
    std::optional<int32_t> pid{};
    std::optional<std::string> cwd{};
    TokenCounts tokens{};
    std::optional<std::string> model{};
    std::optional<std::string> turnId{};
    std::optional<std::string> socket{};

    bool operator==(const Options&) const = default;
};

// Scans the arguments after the program name (argv[1...]). A text option takes
// the next argument whatever it is; an integer option only a whole decimal
// integer in range; --help/-h ends the scan; anything else is skipped.
Options parseArguments(int argc, const char* const* argv);

// The event for a command line that names agent and state.
HookEvent buildEvent(const Options& options, Date now, int32_t defaultPid, std::optional<std::string> defaultCwd);

// One process as the ancestor walk sees it.
struct ProcessInfo {
    int32_t parentPid = 0;
    std::string name;         // the command name (comm)
    std::string executable;   // the executable's path, empty when unreadable
};
using ProcessReader = std::function<std::optional<ProcessInfo>(int32_t pid)>;

// Reads /proc/<pid>.
std::optional<ProcessInfo> readProcess(int32_t pid);
bool isShell(const ProcessInfo& process);
// The agent behind the relay: starting at the parent, the nearest ancestor that
// is not a shell, going at most three steps past shells (a hook usually runs
// the relay through "sh -c", which stays between the agent and us).
int32_t agentProcessId(int32_t parentPid, const ProcessReader& read = readProcess);

// The whole command: prints only the usage line, sends at most one message, returns 0.
int run(int argc, const char* const* argv);

} // namespace quorvel::relay
