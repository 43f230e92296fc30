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
    // What the command hooks of that file's text do with the relay, judged
    // with the given PATH (and whether one is in a form that fails with it).
    static RelaySetup hooksRelaySetup(std::string_view settingsText, const std::optional<std::string>& pathVariable);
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
    // What the root-level "notify" of config.toml's text does with the relay.
    static RelaySetup notifyRelaySetup(std::string_view configText, const std::optional<std::string>& pathVariable);
    static RelayReference notifyRelayReference(std::string_view configText,
                                               const std::optional<std::string>& pathVariable);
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
    // What the command hooks of settings.json's text do with the relay, read
    // as Gemini CLI reads them (its $NAME expansion with env's variables).
    static RelaySetup hooksRelaySetup(std::string_view settingsText, const AgentEnvironment& env);
    static RelayReference hooksRelayReference(std::string_view settingsText, const AgentEnvironment& env);
};

// What a JavaScript source (OpenCode's plug-in) does with the relay: a quoted
// program path is one word whatever it holds.
RelayReference javaScriptRelayReference(std::string_view text, const std::optional<std::string>& pathVariable);

} // namespace quorvel
