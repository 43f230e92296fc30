#pragma once
// What the tray and the main window read of the application coordinator, and
// the one call they make.
#include <QObject>
#include <cstdint>
#include <functional>
#include <vector>

#include "Policy/WakePolicyEngine.h"
#include "Power/DeepSleepController.h"
#include "Sessions/AgentFamilyPresentation.h"
#include "Sessions/MascotVisualState.h"

namespace quorvel {

class SettingsStore;

class StatusBarSource {
public:
    virtual ~StatusBarSource() = default;
    virtual const WakeDecision& currentDecision() const = 0;
    virtual QuorvelVisualState dominantVisualState() const = 0;
    virtual const std::vector<AgentFamilyPresentation>& agentFamilies() const = 0;
    // Sessions working or waiting in the session table right now.
    virtual int64_t activeWorkingCount() const = 0;
    virtual SettingsStore& settings() const = 0;
    virtual void evaluate() = 0;
    // The user's actions: the setting is stored, then evaluated at once.
    virtual void setMasterEnabled(bool enabled) = 0;
    virtual void pauseFor(double seconds) = 0;
    virtual void resume() = 0;
    // Calls onChange on the main thread after the decision or the visual state
    // was assigned, for as long as context lives.
    virtual void subscribe(QObject* context, std::function<void()> onChange) = 0;
    // What the helper made of the lid hold.
    virtual DeepHoldGrant lidHold() const { return {}; }
};

} // namespace quorvel
