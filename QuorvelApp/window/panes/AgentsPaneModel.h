#pragma once
// The Agents and Appearance panes as plain values: texts, colours, order and
// what is visible. The widgets only copy these out.
#include <optional>
#include <string>
#include <vector>

#include "Agents/AgentModel.h"
#include "Hooks/SetupSnippet.h"
#include "Sessions/MascotVisualState.h"
#include "Usage/BudgetModel.h"
#include "window/MainWindowViewModel.h"

namespace quorvel {

// Agents ----------------------------------------------------------------------

inline constexpr const char* kAgentsPaneTitle = "Monitored Agent Integrations";
inline constexpr const char* kAgentsPaneIntro =
    "Quorvel automatically discovers coding agents via native lifecycle socket hooks and system process "
    "monitoring, calculating read-only budget metrics.";
inline constexpr const char* kAgentSetupHelp = "View Manual Setup Instructions";
inline constexpr const char* kAgentSnippetHeading = "Configuration Snippet:";
inline constexpr const char* kAgentCopySnippet = "Copy Snippet";

// Every agent type but custom, in declaration order.
std::vector<AgentType> agentsPaneAgents();

struct AgentBadgeModel {
    std::string text;
    PaletteColor color = PaletteColor::secondary;
    double opacity = 1.0;  // of the text colour
    bool filled = false;   // a capsule of the colour at 0.15 behind it

    bool operator==(const AgentBadgeModel&) const = default;
};

// The version number in an agent's "--version" answer ("0.177.3" of
// "codex-cli 0.177.3"); none when it holds no number.
std::optional<std::string> versionNumber(const std::string& versionAnswer);

// The detection line of one agent: "<message> (v<version number>)", "<message> "
// without a version, "Checking…" without a result.
std::string agentStatusLine(const std::optional<IntegrationStatus>& status);

// What the setup section says of the agent's integration as detection found it.
struct AgentSetupStatusModel {
    std::string text;  // agentStatusLine()
    PaletteColor color = PaletteColor::secondary;
    // The one step that makes the hook work, when the agent is there but its
    // configuration does not (yet) run a relay that works.
    std::optional<std::string> fix;
    // A Copy Snippet button beside the status (the configuration is in a form
    // earlier builds gave, and the fix is to paste the snippet again).
    bool offersCopy = false;

    bool operator==(const AgentSetupStatusModel&) const = default;
};

struct AgentCardModel {
    AgentType agentType = AgentType::custom;
    std::string id;
    std::string displayName;
    std::string integrationLabel;
    std::string subtitle;
    PaletteColor subtitleColor = PaletteColor::secondary;
    AgentBadgeModel badge;
    bool isActive = false;
    bool showsSetupButton = false;
    std::string setupSymbol;  // "chevron.up" while open, else "gearshape"
    bool showsSetupSection = false;
    std::optional<std::string> instructions;
    // What "Copy Snippet" copies and the code box shows: valid in the target file.
    std::optional<std::string> snippet;
    // The target file, shown above the snippet.
    std::optional<std::string> snippetCaption;
    // Shown at the top of the setup section while it is open.
    std::optional<AgentSetupStatusModel> setupStatus;

    bool operator==(const AgentCardModel&) const = default;
};

// One card from the current inputs; sessions are every tracked session, newest
// first; relayCommand is what the snippet runs (snippetRelayCommand()) and
// relayRuns whether that can run here; status is the agent's latest detection
// result (none while it runs).
AgentCardModel agentCardModel(AgentType agent, const SessionList& sessions,
                              const std::optional<ProviderBudgetReport>& report, const AgentAdapter* adapter,
                              std::optional<AgentType> expandedAgent,
                              const std::string& relayCommand = kRelayCommandName,
                              const std::optional<IntegrationStatus>& status = std::nullopt, bool relayRuns = true);

// The expanded agent after the setup button of agent was pressed: at most one stays open.
std::optional<AgentType> toggledSetupAgent(std::optional<AgentType> expandedAgent, AgentType agent);

// Appearance ------------------------------------------------------------------

inline constexpr const char* kAppearanceTitle = "Pixel Mascot & Appearance";
inline constexpr const char* kAppearanceIntro = "Personalize your tray companion and live sprite animations.";
inline constexpr const char* kMascotCardTitle = "The Quorvel Blob";
inline constexpr const char* kMascotCardSubtitle = "Canonical Mascot \u00B7 Minimalist, cute, responsive pixel companion";
inline constexpr const char* kPreviewsHeading = "Live Sprite State Previews";

struct StatePreviewModel {
    QuorvelVisualState state = QuorvelVisualState::idle;
    std::string label;
    std::string subtitle;

    bool operator==(const StatePreviewModel&) const = default;
};

// The five previews in the order they are shown; fixed texts.
const std::vector<StatePreviewModel>& appearanceStatePreviews();

} // namespace quorvel
