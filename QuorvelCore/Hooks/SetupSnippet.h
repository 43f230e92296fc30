#pragma once
// What the user interface shows and copies for an agent's manual setup. The
// adapters' snippets start with a comment naming the target file; that line is
// not valid in every target (Claude Code refuses a settings file with a
// comment), so the copyable body leaves it out and the file is shown as a
// caption instead.
#include <optional>
#include <string>

#include "Agents/AgentModel.h"

namespace quorvel {

struct SetupSnippet {
    // The file the body goes into, as the adapter names it ("~/.claude/settings.json").
    std::string caption;
    // Exactly what a Copy button puts on the clipboard: valid in that file as it stands.
    std::string body;

    bool operator==(const SetupSnippet&) const = default;
};

// The adapter's snippet for the relay command, split into caption and body;
// nothing when the adapter has no snippet. JSON targets get a whole object
// ({"hooks": ...}), so the body parses as JSON and can be merged or pasted
// into an empty file.
std::optional<SetupSnippet> copyableSetupSnippet(const AgentAdapter& adapter, const std::string& relayCommand);

inline constexpr const char* kRelayCommandName = "quorvel-relay";

// The relay command the snippets name: the absolute path of the relay
// installed beside executablePath (or, in a build tree, in its QuorvelRelay
// folder), else of the runnable one PATH finds; the bare name when there is
// neither.
std::string snippetRelayCommand(const std::optional<std::string>& pathVariable, const std::string& executablePath);
// The same for the running program ($PATH, the Quorvel program).
std::string snippetRelayCommand();

} // namespace quorvel
