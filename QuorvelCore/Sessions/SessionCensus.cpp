/*
 * Applies one session's weight, plus or minus one, to its agent's totals, self-reported count,
 * state slot and host count. countSame tells a caller when removing the old session and adding the
 * new one would cancel out, so both steps can be skipped.
 */
#include "Sessions/SessionCensus.h"

#include "Agents/AgentDescriptor.h"

namespace quorvel {

std::string hostNameOf(const AgentSession& s) {
    if (s.hostAppName) return *s.hostAppName;
    return std::string(agentDescriptor(s.agentType).hostApplication);
}

namespace {

bool reportsItself(const AgentSession& s) {
    return s.integrationType == IntegrationType::lifecycleHook || s.integrationType == IntegrationType::plugin;
}

} // namespace

void SessionCensus::count(const AgentSession& session, int delta) {
    AgentCensus& c = agents[static_cast<size_t>(session.agentType)];
    c.sessions += delta;
    if (reportsItself(session)) c.selfReported += delta;
    c.states[static_cast<size_t>(session.state)] += delta;
    const std::string host = hostNameOf(session);
    auto it = c.hosts.try_emplace(host, 0).first;
    it->second += delta;
    // A host whose count reaches zero is dropped, so two censuses holding the same sessions
    // compare equal whatever hosts came and went.
    if (it->second == 0) c.hosts.erase(it);
}

bool SessionCensus::countSame(const AgentSession& a, const AgentSession& b) {
    return a.agentType == b.agentType && a.state == b.state && reportsItself(a) == reportsItself(b) &&
           a.hostAppName == b.hostAppName;
}

int64_t SessionCensus::inState(AgentState state) const {
    int64_t n = 0;
    for (const AgentCensus& c : agents) n += c.inState(state);
    return n;
}

} // namespace quorvel
