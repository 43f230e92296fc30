#pragma once
// The mood the mascot shows: one state folded from every session and the
// current decision, drawn and animated by every mascot surface.
#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "Agents/AgentModel.h"
#include "Foundation/Json.h"
#include "Policy/WakePolicyEngine.h"
#include "Sessions/SessionCensus.h"

namespace quorvel {

enum class QuorvelVisualState { idle, working, waiting, completed, error };

inline constexpr auto kAllVisualStates = allCases<QuorvelVisualState>();

std::string_view rawValue(QuorvelVisualState state);
std::optional<QuorvelVisualState> visualStateFromRaw(std::string_view raw);
std::string_view displayLabel(QuorvelVisualState state);
bool isAnimated(QuorvelVisualState state);
// Seconds per frame; a mascot provider keeps its own pace.
double defaultFrameDuration(QuorvelVisualState state);

// Unknown, idle and stale sessions show idle; the rest show themselves.
QuorvelVisualState visualStateFrom(AgentState state);

// A block always shows error; otherwise working > waiting > error > completed
// > idle over the sessions' stored states. Order of the list is irrelevant.
QuorvelVisualState aggregateVisualState(std::span<const AgentSession> sessions, const WakeDecision& decision);
QuorvelVisualState aggregateVisualState(const SessionList& sessions, const WakeDecision& decision);
// The same from the sessions' counts.
QuorvelVisualState aggregateVisualState(const SessionCensus& census, const WakeDecision& decision);

Json toJson(QuorvelVisualState state);
// Throws JsonDecodeError for anything but one of the five raw texts.
QuorvelVisualState visualStateFromJson(const Json& value);

} // namespace quorvel
