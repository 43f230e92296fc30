#pragma once
// Adapters of the agents that run the relay from their own hooks or notify
// command: Claude Code, Codex CLI and Gemini CLI. They read the agents'
// files and run the agents' "--version"; they never write anything.
#include <string>
#include <string_view>

#include "Hooks/AgentExecutables.h"

namespace quorvel {

// The template with every "{relayBinaryPath}" replaced by the argument, verbatim.
std::string fillRelayTemplate(std::string_view text, const std::string& relayBinaryPath);

class ClaudeCodeAdapter : public EnvironmentBoundAdapter {
public:
    using EnvironmentBoundAdapter::EnvironmentBoundAdapter;
    AgentType agentType() const override { return AgentType::claude; }
    IntegrationType integrationType() const override { return IntegrationType::lifecycleHook; }
    std::optional<std::string> targetConfigPath() const override { return "~/.claude/settings.json"; }
    IntegrationStatus detect() override;
    std::optional<std::string> manualSetupSnippet(const std::string& relayBinaryPath) const override;
    std::optional<std::string> manualSetupInstructions() const override;

    // The settings file in the home directory whose "hooks" object is searched.
    std::string configPath() const;
    // Whether the "hooks" object of that file's text mentions the relay.
    static bool hooksMentionRelay(std::string_view settingsText);
    // What the "hooks" object does with the relay, judged with the given PATH.
    static RelayReference hooksRelayReference(std::string_view settingsText,
                                              const std::optional<std::string>& pathVariable);
};

class CodexAdapter : public EnvironmentBoundAdapter {
public:
    using EnvironmentBoundAdapter::EnvironmentBoundAdapter;
    AgentType agentType() const override { return AgentType::codex; }
    IntegrationType integrationType() const override { return IntegrationType::lifecycleHook; }
    std::optional<std::string> targetConfigPath() const override { return "~/.codex/config.toml"; }
    IntegrationStatus detect() override;
    std::optional<std::string> manualSetupSnippet(const std::string& relayBinaryPath) const override;
    std::optional<std::string> manualSetupInstructions() const override;

    std::string configPath() const;
};

class GeminiAdapter : public EnvironmentBoundAdapter {
public:
    using EnvironmentBoundAdapter::EnvironmentBoundAdapter;
    AgentType agentType() const override { return AgentType::gemini; }
    IntegrationType integrationType() const override { return IntegrationType::lifecycleHook; }
    std::optional<std::string> targetConfigPath() const override { return "~/.gemini/settings.json"; }
    IntegrationStatus detect() override;
    std::optional<std::string> manualSetupSnippet(const std::string& relayBinaryPath) const override;
    std::optional<std::string> manualSetupInstructions() const override;

    std::string configPath() const;
};

// How a configuration names the relay: in JSON strings that are shell
// commands (Gemini CLI's settings), or as a quoted program path of TOML
// (Codex's notify array) or JavaScript (OpenCode's plug-in).
enum class RelayConfigFormat { jsonHookCommands, toml, javaScript };

// What a configuration's text does with the relay.
RelayReference relayReferenceInConfig(std::string_view text, RelayConfigFormat format,
                                      const std::optional<std::string>& pathVariable);
// The same for a UTF-8 text file (none when unreadable or not UTF-8).
RelayReference utf8FileRelayReference(const std::string& path, RelayConfigFormat format,
                                      const std::optional<std::string>& pathVariable);

} // namespace quorvel
