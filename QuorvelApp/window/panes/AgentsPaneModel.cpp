#include "window/panes/AgentsPaneModel.h"

#include "Hooks/AgentExecutables.h"

namespace quorvel {

std::vector<AgentType> agentsPaneAgents() {
    std::vector<AgentType> agents;
    for (AgentType type : kAllAgentTypes)
        if (type != AgentType::custom) agents.push_back(type);
    return agents;
}

std::string agentStatusLine(const std::optional<IntegrationStatus>& status) {
    if (!status) return "Checking\u2026";
    std::string line = status->statusMessage + " ";
    if (status->agentVersion) line += "(v" + *status->agentVersion + ")";
    return line;
}

namespace {

AgentSetupStatusModel setupStatusModel(const std::optional<IntegrationStatus>& status,
                                       const std::optional<SetupSnippet>& snippet, IntegrationType integration) {
    AgentSetupStatusModel m;
    m.text = agentStatusLine(status);
    if (!status) return m;
    if (status->isIntegrationActive && status->isInstalled) {
        m.color = PaletteColor::green;
        return m;
    }
    // Only an installed agent with a snippet to paste can be set right from here.
    if (!status->isInstalled || !snippet) return m;
    m.color = PaletteColor::orange;
    const std::string paste = integration == IntegrationType::plugin ? "Copy Snippet and save it as " + snippet->caption
                                                                     : "Copy Snippet and paste it into " + snippet->caption;
    if (status->statusMessage == kRelayNotFoundMessage)
        m.fix = "The quorvel-relay it names cannot run here. " + paste +
                (integration == IntegrationType::plugin ? "." : " in place of the old entries.");
    else
        m.fix = paste + ".";
    return m;
}

} // namespace

AgentCardModel agentCardModel(AgentType agent, const std::vector<AgentSession>& sessions,
                              const std::optional<ProviderBudgetReport>& report, const AgentAdapter* adapter,
                              std::optional<AgentType> expandedAgent, const std::string& relayCommand,
                              const std::optional<IntegrationStatus>& status) {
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

    std::optional<SetupSnippet> snippet;
    if (adapter) {
        snippet = copyableSetupSnippet(*adapter, relayCommand);
        if (snippet) {
            m.snippet = snippet->body;
            m.snippetCaption = snippet->caption;
        }
        m.instructions = adapter->manualSetupInstructions();
    }
    m.showsSetupButton = m.snippet.has_value() || m.instructions.has_value();
    const bool isExpanded = expandedAgent && *expandedAgent == agent;
    // Without any text there is no button, so nothing to open either.
    m.showsSetupSection = isExpanded && m.showsSetupButton;
    if (m.showsSetupSection) m.setupStatus = setupStatusModel(status, snippet, adapter->integrationType());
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
