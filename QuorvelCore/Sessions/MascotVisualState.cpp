/*
 * Gives each mascot visual state its raw name, display label, animation flag and default frame
 * duration from one table indexed by the enum's value. It also maps a single agent state to a
 * visual state and folds many sessions into one state by a fixed priority. The sessions can come
 * as a span, a shared list or a census of counts. The raw names are what JSON encodes and decodes.
 */
#include "Sessions/MascotVisualState.h"

namespace quorvel {

namespace {

struct VisualInfo {
    std::string_view raw, label;
    bool animated;
    double frameDuration;
};

// Rows must stay in the enum's order, since info() indexes by the enum's value; the assert below
// checks only the row count.
constexpr VisualInfo kVisual[] = {
    {"idle", "Idle", false, 1.0},
    {"working", "Working", true, 0.22},
    {"waiting", "Waiting", true, 0.45},
    {"completed", "Completed", true, 0.35},
    {"error", "Error", false, 1.0},
};
static_assert(std::size(kVisual) == kEnumCount<QuorvelVisualState>);

const VisualInfo& info(QuorvelVisualState s) { return kVisual[static_cast<int>(s)]; }

} // namespace

std::string_view rawValue(QuorvelVisualState s) { return info(s).raw; }
std::string_view displayLabel(QuorvelVisualState s) { return info(s).label; }
bool isAnimated(QuorvelVisualState s) { return info(s).animated; }
double defaultFrameDuration(QuorvelVisualState s) { return info(s).frameDuration; }

// A linear search over every state; a raw name that matches no row yields nullopt.
std::optional<QuorvelVisualState> visualStateFromRaw(std::string_view raw) {
    for (QuorvelVisualState s : kAllVisualStates)
        if (info(s).raw == raw) return s;
    return std::nullopt;
}

// unknown, idle and stale have no visual of their own and all show as idle.
QuorvelVisualState visualStateFrom(AgentState state) {
    switch (state) {
    case AgentState::working: return QuorvelVisualState::working;
    case AgentState::waiting: return QuorvelVisualState::waiting;
    case AgentState::completed: return QuorvelVisualState::completed;
    case AgentState::error: return QuorvelVisualState::error;
    case AgentState::unknown:
    case AgentState::idle:
    case AgentState::stale: break;
    }
    return QuorvelVisualState::idle;
}

namespace {

// Which states the sessions are in, in the order they win.
QuorvelVisualState aggregate(bool working, bool waiting, bool error, bool completed, const WakeDecision& decision) {
    // A blocked wake decision outranks every session; a working session under a blocked decision
    // still shows error. After that, working beats waiting, then error, then completed.
    if (decision.isBlocked()) return QuorvelVisualState::error;
    if (working) return QuorvelVisualState::working;
    if (waiting) return QuorvelVisualState::waiting;
    if (error) return QuorvelVisualState::error;
    if (completed) return QuorvelVisualState::completed;
    return QuorvelVisualState::idle;
}

// get turns each element into a session, so one loop serves both plain sessions and shared
// pointers to them.
template <class Sessions, class Get>
QuorvelVisualState aggregate(const Sessions& sessions, const WakeDecision& decision, Get get) {
    bool working = false, waiting = false, error = false, completed = false;
    for (const auto& item : sessions) {
        const AgentSession& s = get(item);
        switch (s.state) {
        case AgentState::working: working = true; break;
        case AgentState::waiting: waiting = true; break;
        case AgentState::error: error = true; break;
        case AgentState::completed: completed = true; break;
        default: break;
        }
    }
    return aggregate(working, waiting, error, completed, decision);
}

} // namespace

QuorvelVisualState aggregateVisualState(std::span<const AgentSession> sessions, const WakeDecision& decision) {
    return aggregate(sessions, decision, [](const AgentSession& s) -> const AgentSession& { return s; });
}

QuorvelVisualState aggregateVisualState(const SessionList& sessions, const WakeDecision& decision) {
    return aggregate(sessions, decision, [](const SharedSession& s) -> const AgentSession& { return *s; });
}

// Uses the census's per-state counts alone, so no session is walked.
QuorvelVisualState aggregateVisualState(const SessionCensus& census, const WakeDecision& decision) {
    return aggregate(census.inState(AgentState::working) > 0, census.inState(AgentState::waiting) > 0,
                     census.inState(AgentState::error) > 0, census.inState(AgentState::completed) > 0, decision);
}

Json toJson(QuorvelVisualState state) { return Json(std::string(rawValue(state))); }

QuorvelVisualState visualStateFromJson(const Json& value) {
    if (value.is_string()) {
        if (auto s = visualStateFromRaw(value.get_ref<const std::string&>())) return *s;
    }
    // Both a non-string value and an unknown name end here.
    throw JsonDecodeError("Cannot initialize QuorvelVisualState from invalid value");
}

} // namespace quorvel
