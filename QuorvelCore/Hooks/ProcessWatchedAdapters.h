#pragma once
// Agents seen only by the process scan (Antigravity, Cursor, Windsurf, Aider):
// their adapters report whether the agent is installed and running and need
// no setup. They start no child process.
#include <string>
#include <vector>

#include "Hooks/AgentExecutables.h"

namespace quorvel {

// Antigravity, Cursor and Windsurf: installed when one of the usual install
// places exists, running when a running application's name contains the
// agent's name in any letter case.
class ProcessWatchedAppAdapter : public EnvironmentBoundAdapter {
public:
    IntegrationType integrationType() const override { return IntegrationType::process; }
    std::optional<std::string> targetConfigPath() const override { return std::nullopt; }
    IntegrationStatus detect() override;
    std::optional<std::string> manualSetupSnippet(const std::string&) const override { return std::nullopt; }

    // The places tested, in order: the executable on PATH, /opt/<name>,
    // /usr/share/<name>, <name>.desktop in the application folders, then the
    // home-folder entries.
    std::vector<std::string> installLocations(const AgentEnvironment& env) const;

protected:
    ProcessWatchedAppAdapter(AgentEnvironmentProvider provider, std::string programName,
                             std::vector<std::string> homeEntries, std::string runningName)
        : EnvironmentBoundAdapter(std::move(provider)), programName_(std::move(programName)),
          homeEntries_(std::move(homeEntries)), runningName_(std::move(runningName)) {}

private:
    std::string programName_;
    std::vector<std::string> homeEntries_;
    std::string runningName_;
};

class AntigravityAdapter : public ProcessWatchedAppAdapter {
public:
    explicit AntigravityAdapter(AgentEnvironmentProvider provider = {})
        : ProcessWatchedAppAdapter(std::move(provider), "antigravity", {"/.gemini/antigravity"}, "Antigravity") {}
    AgentType agentType() const override { return AgentType::antigravity; }
    std::optional<std::string> manualSetupInstructions() const override;
};

class CursorAdapter : public ProcessWatchedAppAdapter {
public:
    explicit CursorAdapter(AgentEnvironmentProvider provider = {})
        : ProcessWatchedAppAdapter(std::move(provider), "cursor", {"/.cursor"}, "Cursor") {}
    AgentType agentType() const override { return AgentType::cursor; }
    std::optional<std::string> manualSetupInstructions() const override;
};

class WindsurfAdapter : public ProcessWatchedAppAdapter {
public:
    explicit WindsurfAdapter(AgentEnvironmentProvider provider = {})
        : ProcessWatchedAppAdapter(std::move(provider), "windsurf", {"/.windsurf"}, "Windsurf") {}
    AgentType agentType() const override { return AgentType::windsurf; }
    std::optional<std::string> manualSetupInstructions() const override;
};

// Aider: installed when "aider" is on PATH; its activity is seen only by the
// process scan, so its integration is never active.
class AiderAdapter : public EnvironmentBoundAdapter {
public:
    using EnvironmentBoundAdapter::EnvironmentBoundAdapter;
    AgentType agentType() const override { return AgentType::aider; }
    IntegrationType integrationType() const override { return IntegrationType::process; }
    std::optional<std::string> targetConfigPath() const override { return std::nullopt; }
    IntegrationStatus detect() override;
    std::optional<std::string> manualSetupSnippet(const std::string&) const override { return std::nullopt; }
    std::optional<std::string> manualSetupInstructions() const override;
};

} // namespace quorvel
