/*
 * Builds the plain values that the Agents and Appearance panes display. For each agent,
 * agentCardModel counts that agent's sessions, picks a subtitle and badge, and takes the snippet
 * and instructions from the adapter. Only while the card's setup section is open does it ask
 * setupStatusModel for a coloured status line and a fix step. versionNumber and agentStatusLine
 * turn a detection result into that status text. toggledSetupAgent keeps at most one section open,
 * and the caller passes its result back as expandedAgent on the next build.
 */
#include "window/panes/AgentsPaneModel.h"

#include <algorithm>
#include <cctype>

#include "Hooks/AgentExecutables.h"

namespace quorvel {

// Keeps the order of kAllAgentTypes and drops only custom.
std::vector<AgentType> agentsPaneAgents() {
    std::vector<AgentType> agents;
    for (AgentType type : kAllAgentTypes)
        if (type != AgentType::custom) agents.push_back(type);
    return agents;
}

std::optional<std::string> versionNumber(const std::string& versionAnswer) {
    // The first word that is a dotted number ("2.1.346 (Claude Code)", "codex-cli 0.177.3", "v1.2"), else the first
    // that starts with a digit.
    std::optional<std::string> firstNumeric;
    size_t pos = 0;
    while (pos < versionAnswer.size()) {
        // find_first_of gives npos after the last separator, so min clamps the end to size and the
        // last word runs to the end of the string. pos then passes size and the loop stops. Two
        // separators in a row give an empty word, which is skipped below.
        const size_t end = std::min(versionAnswer.find_first_of(" \t\n", pos), versionAnswer.size());
        std::string word = versionAnswer.substr(pos, end - pos);
        pos = end + 1;
        // A leading v or V is dropped only before a digit, so "v1.2" becomes "1.2", while
        // "version" keeps its v and is skipped.
        if (word.size() > 1 && (word[0] == 'v' || word[0] == 'V') && word[1] >= '0' && word[1] <= '9') word.erase(0, 1);
        while (!word.empty() && !std::isalnum(static_cast<unsigned char>(word.back()))) word.pop_back();
        if (word.empty() || word[0] < '0' || word[0] > '9') continue;
        // Any dot counts, and it wins over an earlier plain number: for "codex-cli 0.177.3",
        // "codex-cli" starts with a letter and is skipped, and "0.177.3" is returned.
        if (word.find('.') != std::string::npos) return word;
        // Only the first digit-led word without a dot is kept, as the fallback for when no dotted
        // word follows.
        if (!firstNumeric) firstNumeric = word;
    }
    return firstNumeric;
}

std::string agentStatusLine(const std::optional<IntegrationStatus>& status) {
    if (!status) return "Checking\u2026";
    std::string line = status->statusMessage + " ";
    // The version alone, not the agent's whole answer ("2.1.346 (Claude Code)");
    // an answer without a number ("Detected") as it stands.
    if (status->agentVersion) line += "(v" + versionNumber(*status->agentVersion).value_or(*status->agentVersion) + ")";
    return line;
}

namespace {

AgentSetupStatusModel setupStatusModel(AgentType agent, const std::optional<IntegrationStatus>& status,
                                       const std::optional<SetupSnippet>& snippet, IntegrationType integration,
                                       bool relayRuns) {
    AgentSetupStatusModel m;
    m.text = agentStatusLine(status);
    // While detection runs there is only the Checking text, in the default secondary colour and
    // with no fix.
    if (!status) return m;
    // A working integration needs no step: green, with no fix and no copy button.
    if (status->isIntegrationActive && status->isInstalled) {
        m.color = PaletteColor::green;
        return m;
    }
    // Only an installed agent with a snippet to paste can be set right from here.
    if (!status->isInstalled || !snippet) return m;
    m.color = PaletteColor::orange;
    const bool plugin = integration == IntegrationType::plugin;
    const std::string paste = plugin ? "Copy Snippet and save it as " + snippet->caption
                                     : "Copy Snippet and paste it into " + snippet->caption;
    // rfind with position 0 tests only for the prefix at the start of the message.
    const bool outdated = status->statusMessage.rfind(kOutdatedSnippetPrefix, 0) == 0;
    const bool awaiting = status->statusMessage.rfind(kAwaitingFirstEventPrefix, 0) == 0;
    // Each of these states means an old entry is already configured, so a pasted (non-plugin)
    // snippet must replace it. A plugin snippet is saved as a whole file, so it gets no such
    // clause.
    const bool replaces = status->statusMessage == kRelayNotFoundMessage || outdated || awaiting;
    const std::string step = paste + (replaces && !plugin ? " in place of the old entries." : ".");
    if (awaiting && relayRuns) {
        // Right as far as reading the file tells; only an event shows that the
        // agent runs it (its PATH, its own way of loading the file).
        m.color = PaletteColor::secondary;
        const std::string name(displayName(agent));
        const std::string start = plugin ? "Restart " + name + " and start a session"
                                  : agent == AgentType::codex ? "Start a new " + name + " session and let one turn finish"
                                                              : "Start a new " + name + " session";
        const std::string active = plugin ? "Plugin active" : "Hook active";
        m.fix = start + ": its first event turns this to " + active + ". No event once it runs? " + step;
        return m;
    }
    // The status line itself says what an outdated form does wrong.
    m.offersCopy = outdated;
    // A missing relay outranks every other state, because the step would otherwise point at a
    // command that cannot run.
    if (!relayRuns) {
        // The snippet itself would name a relay that is not there: it has to come back first.
        m.fix = "quorvel-relay is missing: no runnable copy is on PATH or beside Quorvel. Reinstall Quorvel "
                "(scripts/install, or its package), then " + step;
    } else if (outdated) {
        m.fix = step;
    } else if (replaces) {
        m.fix = "The quorvel-relay it names cannot run here. " + step;
    } else {
        m.fix = step;
    }
    return m;
}

} // namespace

AgentCardModel agentCardModel(AgentType agent, const SessionList& sessions,
                              const std::optional<ProviderBudgetReport>& report, const AgentAdapter* adapter,
                              std::optional<AgentType> expandedAgent, const std::string& relayCommand,
                              const std::optional<IntegrationStatus>& status, bool relayRuns) {
    AgentCardModel m;
    m.agentType = agent;
    m.id = std::string(rawValue(agent));
    m.displayName = std::string(displayName(agent));
    m.integrationLabel = std::string(displayName(defaultIntegrationType(agent)));

    size_t sessionCount = 0;
    for (const SharedSession& session : sessions) {
        if (session->agentType != agent) continue;
        ++sessionCount;
        if (session->state == AgentState::working || session->state == AgentState::waiting) m.isActive = true;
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
    // adapter is non-null here: showsSetupSection needs showsSetupButton, which needs a snippet or
    // instructions, and both come only from the adapter.
    if (m.showsSetupSection) m.setupStatus = setupStatusModel(agent, status, snippet, adapter->integrationType(), relayRuns);
    m.setupSymbol = isExpanded ? "chevron.up" : "gearshape";

    // A budget report takes precedence over the session count; the summary shown depends on
    // whether any of this agent's sessions is working or waiting.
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

    // Working needs a working or waiting session; Idle means sessions exist but none is busy;
    // Listening means there are none.
    if (m.isActive)
        m.badge = {"Working", PaletteColor::green, 1.0, true};
    else if (sessionCount > 0)
        m.badge = {"Idle", PaletteColor::secondary, 1.0, false};
    else
        m.badge = {"Listening", PaletteColor::secondary, 0.7, false};
    return m;
}

std::optional<AgentType> toggledSetupAgent(std::optional<AgentType> expandedAgent, AgentType agent) {
    // Pressing the open card's button closes it; pressing any other card's button opens that card
    // and closes the previous one.
    if (expandedAgent && *expandedAgent == agent) return std::nullopt;
    return agent;
}

const std::vector<StatePreviewModel>& appearanceStatePreviews() {
    // Built once on first call, so the returned reference stays valid for the rest of the program.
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
