#pragma once
// How many sessions there are of each agent, in each state and in each host
// application: all that the families' counts and states and the mascot's
// state are made of. The session table keeps one in step with every change,
// so what the tray shows is had without walking the sessions.
#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "Agents/AgentModel.h"

namespace quorvel {

// The host a session runs in; sessions without one fall back by agent.
std::string hostNameOf(const AgentSession& session);

struct AgentCensus {
    int64_t sessions = 0;
    // Sessions that report on their own (lifecycle hook or plug-in).
    int64_t selfReported = 0;
    std::array<int64_t, kAllAgentStates.size()> states{};
    // Host name -> its sessions; only hosts with sessions.
    std::map<std::string, int64_t> hosts;

    int64_t inState(AgentState state) const { return states[static_cast<size_t>(state)]; }
    bool operator==(const AgentCensus&) const = default;
};

struct SessionCensus {
    std::array<AgentCensus, kAllAgentTypes.size()> agents;

    // Counts the session in (delta 1) or out (delta -1).
    void count(const AgentSession& session, int delta);
    // Whether the two sessions count the same (same agent, state, kind and host).
    static bool countSame(const AgentSession& a, const AgentSession& b);
    const AgentCensus& of(AgentType agent) const { return agents[static_cast<size_t>(agent)]; }
    // Over every agent.
    int64_t inState(AgentState state) const;
    bool operator==(const SessionCensus&) const = default;
};

} // namespace quorvel
