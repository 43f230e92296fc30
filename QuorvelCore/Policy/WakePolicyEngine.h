#pragma once
// The decision core: settings, sessions, power and thermal readings in; hold,
// release or blocked out. Safety rules always win over agent activity.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "Agents/AgentModel.h"
#include "Foundation/Date.h"
#include "Foundation/Json.h"
#include "Platform/PowerSourceSnapshot.h"

namespace quorvel {

enum class SafetyBlock { masterDisabled, paused, batteryBelowFloor, acDisconnected, thermalCritical, manualSleepRequested };

std::string_view rawValue(SafetyBlock block);
std::optional<SafetyBlock> safetyBlockFromRaw(std::string_view raw);
bool isCriticalSafety(SafetyBlock block);

class WakeDecision {
public:
    enum class Kind { hold, release, blocked };

    static WakeDecision hold(std::string reason, int64_t activeAgentCount, bool requiresDeepHold);
    static WakeDecision release(std::string reason);
    static WakeDecision blocked(SafetyBlock block);
    // The coordinator's value before its first evaluation.
    static WakeDecision initial() { return release("Initializing"); }

    Kind kind() const { return kind_; }
    bool isHolding() const { return kind_ == Kind::hold; }
    bool isBlocked() const { return kind_ == Kind::blocked; }
    bool isRelease() const { return kind_ == Kind::release; }
    // hold and release carry a reason; empty otherwise.
    const std::string& reason() const { return reason_; }
    int64_t activeAgentCount() const { return activeAgentCount_; }
    bool requiresDeepHold() const { return requiresDeepHold_; }
    // Meaningful for blocked only.
    SafetyBlock block() const { return block_; }

    std::string statusDescription() const;
    std::string description() const { return statusDescription(); }

    bool operator==(const WakeDecision& other) const;

    Json toJson() const;
    // Throws JsonDecodeError ("Invalid number of keys found, expected one." when
    // the object does not carry exactly one case).
    static WakeDecision fromJson(const Json& json);

private:
    Kind kind_ = Kind::release;
    std::string reason_;
    int64_t activeAgentCount_ = 0;
    bool requiresDeepHold_ = false;
    SafetyBlock block_ = SafetyBlock::masterDisabled;
};

struct PolicyConfiguration {
    bool masterEnabled = true;
    bool manualHoldEnabled = false;
    int64_t batteryFloorPercent = 15;
    int64_t batteryHysteresisPercent = 3;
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

struct PolicyEvaluationContext {
    PolicyConfiguration config;
    SessionMap sessions;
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
