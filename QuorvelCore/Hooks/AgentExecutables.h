#pragma once
// What the adapters read of the machine: the PATH, the home directory, the
// agents' executables (and their "--version" answer), the XDG application
// folders and the running applications. Gathered in one value so tests can
// point detection at a fixture home and fake PATH directories.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Agents/AgentModel.h"
#include "Foundation/Date.h"

namespace quorvel {

struct AgentEnvironment {
    // The PATH variable; nullopt when the environment has none.
    std::optional<std::string> path;
    // The user's home directory, without a trailing slash.
    std::string homeDirectory;
    // How long an agent's "--version" may run before it is killed.
    std::chrono::milliseconds versionProbeTimeout{5000};
    // Where programs installed for all users outside the package manager live.
    std::string localBinDirectory = "/usr/local/bin";
    // Folders that hold installed programs by name ("/opt", "/usr/share").
    std::vector<std::string> programDirectories;
    // The XDG "applications" folders, most important first.
    std::vector<std::string> applicationDirectories;
    // Names of the applications running in the user's session (an
    // application without a name gives the empty text).
    std::function<std::vector<std::string>()> runningApplicationNames;
    // The environment variables the agents see (the application's own by
    // default); agents that expand $NAME in their settings read them.
    std::function<std::optional<std::string>(const std::string&)> variables;
    // When the application last had an event from the agent's relay (none:
    // never, as far as it knows). A configuration counts as active only once
    // it has delivered since it last changed; without this, nothing has.
    std::function<std::optional<Date>(AgentType)> lastDelivery;

    // The variable's value through `variables`, else from this process's environment.
    std::optional<std::string> variable(const std::string& name) const;

    // The running process's view: $PATH, the home directory, $XDG_DATA_HOME
    // and $XDG_DATA_DIRS, and the system's running applications.
    static AgentEnvironment current();
};

using AgentEnvironmentProvider = std::function<AgentEnvironment()>;

// XDG data folders, most important first: $XDG_DATA_HOME (default
// ~/.local/share), then $XDG_DATA_DIRS (default /usr/local/share:/usr/share).
// Relative entries are skipped.
std::vector<std::string> xdgDataDirectories(const std::string& homeDirectory);

// A regular file the current user may execute (symbolic links followed).
bool isExecutableFile(const std::string& path);
// Whether something exists at the path (file or directory, links followed).
bool pathExists(const std::string& path);

// First "<entry>/<name>" in PATH order that is an executable regular file.
// Empty and relative entries are skipped (a relative entry would resolve
// against whatever directory the application happens to run in).
std::optional<std::string> findExecutableOnPath(const std::optional<std::string>& pathVariable,
                                                std::string_view name);

// Runs "<executable> --version" with stdin from the null device and returns its
// trimmed standard output when it exits 0 with valid UTF-8 output. A child that
// has not finished within the timeout, or writes more than a version answer
// could need, is killed and gives nothing.
std::optional<std::string> probeVersion(const std::string& executable, std::chrono::milliseconds timeout);

// What an agent's configuration does with the relay: never names it, names a
// relay command that cannot run here, or runs one that can.
enum class RelayReference { none, notRunnable, runnable };

// Looks at every "quorvel-relay" in the text. A mention runs when it is a
// whole command word that is either the bare name, found by the PATH lookup,
// or an absolute path to an executable file; the best mention counts.
RelayReference relayReferenceIn(std::string_view text, const std::optional<std::string>& pathVariable);
// The same over words as a program receives them (a notify array, a spawn
// call's program): each is one word, whatever blanks or quotes it holds.
RelayReference relayReferenceInWords(const std::vector<std::string>& words,
                                     const std::optional<std::string>& pathVariable);
// The same over a shell command line as /bin/sh runs it: only a word the
// shell runs as a program counts (an argument of echo does not).
RelayReference relayReferenceInCommand(std::string_view command, const std::optional<std::string>& pathVariable);

// What a command runs of the relay, and whether its exit status is the
// relay's when the relay cannot run.
struct RelayCommandUse {
    RelayReference reference = RelayReference::none;
    // The command runs the relay and nothing after it makes its status 0
    // ("|| true"): a relay that is missing makes the command fail.
    bool failsWithRelay = false;
};
// A shell command line: each simple command's program, seen through the
// wrappers that run their arguments (exec, command, env, nohup, setsid, nice,
// timeout) and the shells that run a -c script.
RelayCommandUse relayUseInCommand(std::string_view command, const std::optional<std::string>& pathVariable);
// A program and its arguments as exec receives them (Codex's notify list).
RelayCommandUse relayUseInArgv(const std::vector<std::string>& argv, const std::optional<std::string>& pathVariable);

// When the file was last changed; none when it cannot be looked at.
std::optional<Date> fileModificationTime(const std::string& path);

// What detection found of an agent's configuration for the relay.
struct RelaySetup {
    RelayReference relay = RelayReference::none;
    // When the files it was read from last changed.
    std::optional<Date> changedAt;
    // A form earlier builds of Quorvel gave (or one that acts like it), and
    // what it does wrong: the user is asked to paste the snippet again.
    std::optional<std::string> outdatedForm;
};

// "Configured \u2014 no event from <agent> yet"
std::string awaitingFirstEventMessage(AgentType agent);
// "Update the snippet \u2014 <what the form does wrong>"
std::string outdatedSnippetMessage(std::string_view problem);
inline constexpr const char* kOutdatedSnippetPrefix = "Update the snippet \u2014 ";
inline constexpr const char* kAwaitingFirstEventPrefix = "Configured \u2014 no event from ";

// The status of a hook or plug-in agent from what detection found: active
// ("Hook active", "Plugin active") only when the configuration runs a relay
// that can run here, is not in an outdated form, and the relay has delivered
// since the configuration last changed (env.lastDelivery).
IntegrationStatus relaySetupStatus(AgentType agent, IntegrationType integration, bool installed,
                                   std::optional<std::string> version, const RelaySetup& setup,
                                   const AgentEnvironment& env, const char* activeMessage,
                                   const char* notConfiguredMessage);

// The status message of an installed agent whose configuration names a relay
// that cannot run here.
inline constexpr const char* kRelayNotFoundMessage = "Installed (quorvel-relay not found)";

inline constexpr std::size_t kMaxAgentConfigBytes = 64u * 1024u * 1024u;

// Reads a whole regular file of at most maxBytes; nullopt for anything else
// (missing, unreadable, a directory, a FIFO, larger than the limit). Never
// blocks on special files.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes = kMaxAgentConfigBytes);

// An adapter that reads the machine through an environment provider: the
// running process's own by default, a fixture's in tests.
class EnvironmentBoundAdapter : public AgentAdapter {
public:
    explicit EnvironmentBoundAdapter(AgentEnvironmentProvider provider = {})
        : provider_(provider ? std::move(provider) : AgentEnvironmentProvider(&AgentEnvironment::current)) {}

protected:
    AgentEnvironment environment() const { return provider_(); }

private:
    AgentEnvironmentProvider provider_;
};

} // namespace quorvel
