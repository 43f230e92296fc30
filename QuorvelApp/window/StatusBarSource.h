#pragma once
// What the tray and the main window read of the application coordinator, and
// the calls they make.
#include <QObject>
#include <cstdint>
#include <functional>
#include <vector>

#include "Coordinator/UserActions.h"
#include "Policy/SettingsStore.h"
#include "Policy/WakePolicyEngine.h"
#include "Power/DeepSleepController.h"
#include "Power/IdleWakeAssertionController.h"
#include "Sessions/AgentFamilyPresentation.h"
#include "Sessions/MascotVisualState.h"

namespace quorvel {

// What the tray's and the popover's sources share: the settings they show and
// the user's actions on them (the coordinator's own).
class ActionSource {
public:
    virtual ~ActionSource() = default;
    virtual SettingsStore& settings() const = 0;
    virtual UserActions& actions() = 0;
};

class StatusBarSource : public ActionSource {
public:
    virtual const WakeDecision& currentDecision() const = 0;
    virtual QuorvelVisualState dominantVisualState() const = 0;
    virtual const std::vector<AgentFamilyPresentation>& agentFamilies() const = 0;
    // Sessions working or waiting in the session table right now.
    virtual int64_t activeWorkingCount() const = 0;
    // Calls onChange on the main thread after the decision or the visual state
    // was assigned, for as long as context lives.
    virtual void subscribe(QObject* context, std::function<void()> onChange) = 0;
    // The lid hold as every surface tells it (see lidHoldView).
    virtual LidHoldView lidHoldView() const { return {}; }
    // What the desktop made of the idle hold: "awake" only once it granted it.
    virtual IdleHoldState idleHold() const { return {}; }
};

} // namespace quorvel
