#include "window/panes/AgentsPaneModel.h"

namespace quorvel {

std::vector<AgentType> agentsPaneAgents() {
    std::vector<AgentType> agents;
    for (AgentType type : kAllAgentTypes)
        if (type != AgentType::custom) agents.push_back(type);
    return agents;
}

AgentCardModel agentCardModel(AgentType agent, const std::vector<AgentSession>& sessions,
                              const std::optional<ProviderBudgetReport>& report, const AgentAdapter* adapter,
                              std::optional<AgentType> expandedAgent, const std::string& relayCommand) {
    AgentCardModel m;
    m.agentType = agent;
    m.id = std::string(rawValue(agent));
    m.displayName = std::string(displayName(agent));
    m.integrationLabel = std::string(displayName(defaultIntegrationType(agent)));

    size_t sessionCount = 0;
    for (const AgentSession& session : sessions) {
        if (session.agentType != agent) continue;
        ++sessionCount;
        if (session.state == AgentState::working || session.state == AgentState::waiting) m.isActive = true;
    }

    if (adapter) {
        if (auto snippet = copyableSetupSnippet(*adapter, relayCommand)) {
            m.snippet = std::move(snippet->body);
            m.snippetCaption = std::move(snippet->caption);
        }
        m.instructions = adapter->manualSetupInstructions();
    }
    m.showsSetupButton = m.snippet.has_value() || m.instructions.has_value();
    const bool isExpanded = expandedAgent && *expandedAgent == agent;
    // Without any text there is no button, so nothing to open either.
    m.showsSetupSection = isExpanded && m.showsSetupButton;
    m.setupSymbol = isExpanded ? "chevron.up" : "gearshape";

    if (report) {
        m.subtitle = m.isActive ? report->actionableSummaryLine() : report->idleSummaryLine();
        m.subtitleColor = PaletteColor::secondary;
    } else if (sessionCount > 0) {
        m.subtitle = std::to_string(sessionCount) + " session(s) active";
        m.subtitleColor = PaletteColor::primary;
    } else {
        m.subtitle = "Idle \u00B7 Ready for sessions";
        m.subtitleColor = PaletteColor::secondary;
    }

    if (m.isActive)
        m.badge = {"Working", PaletteColor::green, 1.0, true};
    else if (sessionCount > 0)
        m.badge = {"Idle", PaletteColor::secondary, 1.0, false};
    else
        m.badge = {"Listening", PaletteColor::secondary, 0.7, false};
    return m;
}

std::optional<AgentType> toggledSetupAgent(std::optional<AgentType> expandedAgent, AgentType agent) {
    if (expandedAgent && *expandedAgent == agent) return std::nullopt;
    return agent;
}

const std::vector<StatePreviewModel>& appearanceStatePreviews() {
    static const std::vector<StatePreviewModel> previews = {
        {QuorvelVisualState::idle, "Idle", "Static resting"},
        {QuorvelVisualState::working, "Working", "Typing 4.5 FPS"},
        {QuorvelVisualState::waiting, "Waiting", "Thinking 2.2 FPS"},
        {QuorvelVisualState::completed, "Complete", "Celebrate 2.8 FPS"},
        {QuorvelVisualState::error, "Error", "Caution alert"},
    };
    return previews;
}

} // namespace quorvel
