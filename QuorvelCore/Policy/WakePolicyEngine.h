#pragma once
// The decision core: settings, sessions, power and thermal readings in; hold,
// release or blocked out. Safety rules always win over agent activity.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "Agents/AgentModel.h"
#include "Foundation/Date.h"
#include "Foundation/Json.h"
#include "Platform/PowerSourceSnapshot.h"

namespace quorvel {

enum class SafetyBlock { masterDisabled, paused, batteryBelowFloor, acDisconnected, thermalCritical, manualSleepRequested };

std::string_view rawValue(SafetyBlock block);
std::optional<SafetyBlock> safetyBlockFromRaw(std::string_view raw);
bool isCriticalSafety(SafetyBlock block);

// Each kind carries only its own payload: a hold says why and for how many
// agents, a release why, a block which safety rule.
class WakeDecision {
public:
    struct Hold {
        std::string reason;
        int64_t activeAgentCount = 0;
        bool requiresDeepHold = false;
        bool operator==(const Hold&) const = default;
    };
    struct Release {
        std::string reason;
        bool operator==(const Release&) const = default;
    };
    struct Blocked {
        SafetyBlock block = SafetyBlock::masterDisabled;
        bool operator==(const Blocked&) const = default;
    };
    using Payload = std::variant<Hold, Release, Blocked>;

    WakeDecision() : payload_(Release{}) {}
    WakeDecision(Hold hold) : payload_(std::move(hold)) {}
    WakeDecision(Release release) : payload_(std::move(release)) {}
    WakeDecision(Blocked blocked) : payload_(blocked) {}

    static WakeDecision hold(std::string reason, int64_t activeAgentCount, bool requiresDeepHold) {
        return Hold{std::move(reason), activeAgentCount, requiresDeepHold};
    }
    static WakeDecision release(std::string reason) { return Release{std::move(reason)}; }
    static WakeDecision blocked(SafetyBlock block) { return Blocked{block}; }
    // The coordinator's value before its first evaluation.
    static WakeDecision initial() { return release("Initializing"); }

    bool isHolding() const { return std::holds_alternative<Hold>(payload_); }
    bool isBlocked() const { return std::holds_alternative<Blocked>(payload_); }
    bool isRelease() const { return std::holds_alternative<Release>(payload_); }
    // A hold that needs the lid held as well (the helper's lease).
    bool requiresDeepHold() const {
        const Hold* hold = asHold();
        return hold && hold->requiresDeepHold;
    }
    // The payload of the kind asked for, or null when the decision is another kind.
    const Hold* asHold() const { return std::get_if<Hold>(&payload_); }
    const Release* asRelease() const { return std::get_if<Release>(&payload_); }
    const Blocked* asBlocked() const { return std::get_if<Blocked>(&payload_); }
    // True when blocked by exactly this rule.
    bool isBlockedBy(SafetyBlock block) const {
        const Blocked* b = asBlocked();
        return b && b->block == block;
    }
    const Payload& payload() const { return payload_; }

    // Calls the one function that matches the kind with its payload; all three
    // must return the same type.
    template <class OnHold, class OnRelease, class OnBlocked>
    decltype(auto) match(OnHold&& onHold, OnRelease&& onRelease, OnBlocked&& onBlocked) const {
        struct Visitor : OnHold, OnRelease, OnBlocked {
            using OnHold::operator(), OnRelease::operator(), OnBlocked::operator();
        };
        return std::visit(Visitor{std::forward<OnHold>(onHold), std::forward<OnRelease>(onRelease),
                                  std::forward<OnBlocked>(onBlocked)},
                          payload_);
    }

    std::string statusDescription() const;

    bool operator==(const WakeDecision&) const = default;

    Json toJson() const;
    // Throws JsonDecodeError ("Invalid number of keys found, expected one." when
    // the object does not carry exactly one case).
    static WakeDecision fromJson(const Json& json);

private:
    Payload payload_;
};

struct PolicyConfiguration {
    bool masterEnabled = true;
    bool manualHoldEnabled = false;
    int64_t batteryFloorPercent = 15;
    int64_t batteryHysteresisPercent = 3;
    // The percent a battery block lifts at: the floor plus the hysteresis.
    int64_t batteryResumePercent() const;
    bool onlyOnAC = false;
    double releaseDebounceSeconds = 30.0;
    double staleSessionTTLSeconds = 900.0;
    bool deepLidProtectionEnabled = true;

    // Clamps as it stores: floor 5…50, hysteresis 1…10, debounce ≥ 0 (NaN 0),
    // stale time ≥ 60 (NaN 60). Plain assignment afterwards does not clamp.
    static PolicyConfiguration make(bool masterEnabled, bool manualHoldEnabled, int64_t batteryFloorPercent,
                                    int64_t batteryHysteresisPercent, bool onlyOnAC, double releaseDebounceSeconds,
                                    double staleSessionTTLSeconds, bool deepLidProtectionEnabled);

    bool operator==(const PolicyConfiguration&) const = default;
    Json toJson() const;
    static PolicyConfiguration fromJson(const Json& json);
};

using SessionMap = std::map<std::string, AgentSession>;

// Whether a pause set to end at `pauseUntil` still holds at `now`: up to its
// end, not at it. The engine, the tray and the popover all ask this.
constexpr bool isPauseActive(const std::optional<Date>& pauseUntil, Date now) {
    return pauseUntil && now < *pauseUntil;
}

// The working and waiting sessions counted by agent, for a table where every
// one of them is known to count (none silent beyond the stale time, none
// without a time): what the engine would find walking them.
struct ActiveTally {
    int64_t active = 0;
    std::array<int64_t, kAllAgentTypes.size()> byAgent{};
    bool operator==(const ActiveTally&) const = default;
};

struct PolicyEvaluationContext {
    PolicyConfiguration config;
    SessionMap sessions;
    // Or the working and waiting sessions as the table's shared list (the
    // engine looks at no others); used in place of `sessions` when set.
    std::shared_ptr<const SessionList> activeSessions;
    // Or their tally; used in place of every list when set.
    std::optional<ActiveTally> activeTally;
    PowerSourceSnapshot powerSource;
    SystemThermalState thermalState = SystemThermalState::nominal;
    std::optional<Date> pauseUntil;
    std::optional<Date> lastActiveAgentStoppedAt;
    bool isCurrentlyBatteryBlocked = false;
    Date now;
};

class WakePolicyEngine {
public:
    // Pure: reads only its argument.
    WakeDecision evaluate(const PolicyEvaluationContext& context) const;
};

} // namespace quorvel
