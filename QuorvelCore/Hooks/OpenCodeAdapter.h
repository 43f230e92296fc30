#pragma once
// OpenCode reports through a plug-in file the user saves into its plug-in
// folder; the adapter only tests whether that file exists.
#include "Hooks/AgentExecutables.h"

namespace quorvel {

class OpenCodeAdapter : public EnvironmentBoundAdapter {
public:
    using EnvironmentBoundAdapter::EnvironmentBoundAdapter;
    AgentType agentType() const override { return AgentType::opencode; }
    IntegrationType integrationType() const override { return IntegrationType::plugin; }
    std::optional<std::string> targetConfigPath() const override { return "~/.config/opencode/plugins/quorvel.js"; }
    IntegrationStatus detect() override;
    std::optional<std::string> manualSetupSnippet(const std::string& relayBinaryPath) const override;
    std::optional<std::string> manualSetupInstructions() const override;

    std::string pluginPath() const;
};

} // namespace quorvel
