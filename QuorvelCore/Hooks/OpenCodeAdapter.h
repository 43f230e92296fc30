#pragma once
// OpenCode reports through a plug-in file the user saves into its plug-in
// folder; the adapter reads the plug-ins OpenCode would load.
#include <string_view>
#include <vector>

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
    // The plug-in files OpenCode loads from the user's configuration folder,
    // in name order.
    static std::vector<std::string> pluginFiles(const std::string& homeDirectory);
    // What one plug-in's source does with the relay.
    static RelaySetup pluginRelaySetup(std::string_view source, const std::optional<std::string>& pathVariable);
};

} // namespace quorvel
