/*
 * Declares the value a status display would receive and an abstract surface interface, with three
 * final surfaces built on it. A surface has a fixed identifier and a render call that takes a
 * QuorvelDisplayState. Each of the three render methods ignores its argument.
 */
#pragma once
// Places that could show the application's status, and the record of what
// such a place would show. The tray and its popover read the coordinator
// directly; these surfaces are declared for later use and draw nothing yet.
#include <cstdint>
#include <optional>
#include <string>

#include "Policy/WakePolicyEngine.h"
#include "Sessions/MascotVisualState.h"

namespace quorvel {

// The display state is a plain record of visual state, agent counts, the policy decision, power
// and pause details, and the lid hold.
struct QuorvelDisplayState {
    // The constructor takes every member in declaration order, so none can be left unset. The
    // decision is moved in; the other members are copied.
    QuorvelDisplayState(QuorvelVisualState visualState, int64_t activeWorkingAgentCount,
                        int64_t totalActiveSessionsCount, WakeDecision decision, std::optional<int64_t> batteryPercent,
                        bool isCharging, bool isOnAC, bool isPaused, std::optional<double> pauseRemainingSeconds,
                        bool lidHoldActive, double elapsedProtectionSeconds)
        : visualState(visualState),
          activeWorkingAgentCount(activeWorkingAgentCount),
          totalActiveSessionsCount(totalActiveSessionsCount),
          decision(std::move(decision)),
          batteryPercent(batteryPercent),
          isCharging(isCharging),
          isOnAC(isOnAC),
          isPaused(isPaused),
          pauseRemainingSeconds(pauseRemainingSeconds),
          lidHoldActive(lidHoldActive),
          elapsedProtectionSeconds(elapsedProtectionSeconds) {}

    QuorvelVisualState visualState;
    int64_t activeWorkingAgentCount;
    int64_t totalActiveSessionsCount;
    WakeDecision decision;
    std::optional<int64_t> batteryPercent;
    bool isCharging;
    bool isOnAC;
    bool isPaused;
    std::optional<double> pauseRemainingSeconds;
    bool lidHoldActive;
    double elapsedProtectionSeconds;

    // Defaulted equality compares all eleven members, so WakeDecision and QuorvelVisualState must
    // be comparable with ==.
    bool operator==(const QuorvelDisplayState&) const = default;
};

// Deleting through a StatusSurface pointer runs the derived destructor because the destructor is
// virtual.
class StatusSurface {
public:
    virtual ~StatusSurface() = default;
    virtual std::string surfaceIdentifier() const = 0;
    virtual void render(const QuorvelDisplayState& state) = 0;
};

class MenuBarStatusSurface final : public StatusSurface {
public:
    // Each surface class returns its own constant dotted identifier, distinct among the three
    // shown.
    std::string surfaceIdentifier() const override { return "com.quorvel.surface.menubar"; }
    void render(const QuorvelDisplayState&) override {}
};

class PopoverStatusSurface final : public StatusSurface {
public:
    std::string surfaceIdentifier() const override { return "com.quorvel.surface.popover"; }
    void render(const QuorvelDisplayState&) override {}
};

class NotchStatusSurface final : public StatusSurface {
public:
    std::string surfaceIdentifier() const override { return "com.quorvel.surface.notch"; }
    void render(const QuorvelDisplayState&) override {}
};

} // namespace quorvel
