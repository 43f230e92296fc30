#pragma once
// The vocabulary of agents and sessions every other part speaks.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Agents/UsageMetrics.h"
#include "Foundation/Date.h"
#include "Foundation/EnumCount.h"
#include "Foundation/Json.h"

namespace quorvel {

enum class IntegrationType { lifecycleHook, plugin, process, fallback };

// Each agent's data is its row in AgentDescriptor.cpp; a case added here does
// not build without one.
enum class AgentType { claude, codex, gemini, opencode, antigravity, cursor, windsurf, aider, custom };

enum class AgentState { unknown, idle, working, waiting, completed, error, stale };

inline constexpr auto kAllAgentTypes = allCases<AgentType>();
inline constexpr auto kAllAgentStates = allCases<AgentState>();

// Raw values (wire texts) and exact, case-sensitive conversions back.
std::string_view rawValue(AgentType type);
std::string_view rawValue(IntegrationType type);
std::string_view rawValue(AgentState state);
std::optional<AgentType> agentTypeFromRaw(std::string_view raw);
std::optional<IntegrationType> integrationTypeFromRaw(std::string_view raw);
std::optional<AgentState> agentStateFromRaw(std::string_view raw);

std::string_view displayName(AgentType type);
std::string_view iconName(AgentType type);
IntegrationType defaultIntegrationType(AgentType type);
std::string_view displayName(IntegrationType type);
std::string_view displayLabel(AgentState state);
// Only working and waiting count as actively working.
constexpr bool isActivelyWorking(AgentState s) { return s == AgentState::working || s == AgentState::waiting; }

// JSON readers that fail the enclosing record on an unknown text.
AgentType agentTypeFromJson(const Json& value);
IntegrationType integrationTypeFromJson(const Json& value);
AgentState agentStateFromJson(const Json& value);

// The result of one adapter's detection.
struct IntegrationStatus {
    bool isInstalled = false;
    std::optional<std::string> agentVersion;
    IntegrationType integrationType = IntegrationType::process;
    bool isIntegrationActive = false;
    std::optional<std::string> backupPath;
    std::string statusMessage;

    bool operator==(const IntegrationStatus&) const = default;
    Json toJson() const;
    static IntegrationStatus fromJson(const Json& json);
};

// One agent integration. detect() blocks (it may run the agent's executable);
// callers run it off the main thread.
class AgentAdapter {
public:
    virtual ~AgentAdapter() = default;
    virtual AgentType agentType() const = 0;
    virtual IntegrationType integrationType() const = 0;
    virtual std::optional<std::string> targetConfigPath() const = 0;
    virtual IntegrationStatus detect() = 0;
    virtual std::optional<std::string> manualSetupSnippet(const std::string& relayBinaryPath) const = 0;
    virtual std::optional<std::string> manualSetupInstructions() const = 0;
};

// One tracked agent session.
struct AgentSession {
    std::string id;
    AgentType agentType = AgentType::custom;
    AgentState state = AgentState::unknown;
    Date startedAt;
    Date lastEventAt;
    std::optional<int32_t> pid;
    std::optional<std::string> cwd;
    std::optional<std::string> hostAppName;
    std::optional<std::string> lastEventDescription;
    std::optional<UsageMetrics> usageMetrics;
    IntegrationType integrationType = IntegrationType::process;
    double confidence = 0.0;

    bool isWorking() const { return isActivelyWorking(state); }
    bool operator==(const AgentSession&) const = default;

    Json toJson(DateEncoding dates = DateEncoding::secondsSince2001) const;
    static AgentSession fromJson(const Json& json, DateEncoding dates = DateEncoding::secondsSince2001);
};

// A session as the table held it at one moment: never changed once made (a
// change makes a new one), so lists of sessions share them instead of
// copying each session.
using SharedSession = std::shared_ptr<const AgentSession>;
using SessionList = std::vector<SharedSession>;
// Two lists of the same sessions, told by content (the same snapshot, or equal ones).
bool sameSessions(const SessionList& a, const SessionList& b);
// Shared snapshots of copies of the sessions, in their order.
SessionList sharedCopies(const std::vector<AgentSession>& sessions);

} // namespace quorvel
