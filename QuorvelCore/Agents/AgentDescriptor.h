#pragma once
// One row per agent: everything about an agent that is data lives in its row
// (AgentDescriptor.cpp), and the rest of the program reads it from there. The
// row's size is checked against AgentType at build time, so a new case of
// AgentType does not build without its row.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "Agents/AgentModel.h"

namespace quorvel {

struct AgentDescriptor {
    AgentType type;
    // The wire name (AgentType's raw value) and the name shown to the user.
    std::string_view raw;
    std::string_view displayName;
    // The agent's symbol in the model's vocabulary (iconName).
    std::string_view iconName;
    IntegrationType defaultIntegration;
    // The host application of a session that names none.
    std::string_view hostApplication;
    // The symbol the icon resolver falls back to (one of the bundled icons).
    std::string_view familySymbol;
    // The agent's own desktop application, whose icon the agent's family
    // shows when it is installed; empty when it has none.
    std::string_view application;
    // The agent's configuration, relative to the home folder: files and
    // folders Quorvel never writes.
    std::span<const std::string_view> configuration;
    // The program the process scan knows the agent by (argv[0], or the script
    // an interpreter runs, without its ending); empty when the scan does not
    // look for it on command lines.
    std::string_view program;
    // A desktop application whose name or identifier contains this word (any
    // letter case) is the agent running; empty when none is looked for so.
    std::string_view applicationWord;
    // The context window of a hook's usage report whose model is unknown.
    int64_t defaultContextWindow;
};

const AgentDescriptor& agentDescriptor(AgentType type);
// Every row, in AgentType's order.
std::span<const AgentDescriptor> agentDescriptors();
// Every agent's configuration entries (relative to the home folder), for the write policy.
std::span<const std::string_view> agentConfigurationEntries();
// The agent whose program has this name.
std::optional<AgentType> agentRunningProgram(std::string_view programName);

} // namespace quorvel
