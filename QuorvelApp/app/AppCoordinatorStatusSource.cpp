/*
 * Answers the tray's questions by passing each one straight to the application coordinator this
 * source was built over. The working count is read from that coordinator's agent coordinator. The
 * tray's commands (evaluate, enable, pause and resume) are forwarded in the same way, and nothing
 * is kept here between calls.
 */
#include "app/AppCoordinatorStatusSource.h"

#include "Coordinator/AppCoordinator.h"
#include "Sessions/AgentStateCoordinator.h"
#include "Usage/UsageCoordinator.h"

namespace quorvel {

const WakeDecision& AppCoordinatorStatusSource::currentDecision() const { return coordinator_.currentDecision(); }

QuorvelVisualState AppCoordinatorStatusSource::dominantVisualState() const {
    return coordinator_.dominantVisualState();
}

const std::vector<AgentFamilyPresentation>& AppCoordinatorStatusSource::agentFamilies() const {
    return coordinator_.agentFamilies();
}

int64_t AppCoordinatorStatusSource::activeWorkingCount() const {
    return coordinator_.agentCoordinator().activeWorkingCount();
}

SettingsStore& AppCoordinatorStatusSource::settings() const { return coordinator_.settings(); }

void AppCoordinatorStatusSource::evaluate() { coordinator_.evaluate(); }
void AppCoordinatorStatusSource::setMasterEnabled(bool enabled) { coordinator_.setMasterEnabled(enabled); }
void AppCoordinatorStatusSource::pauseFor(double seconds) { coordinator_.pauseFor(seconds); }
void AppCoordinatorStatusSource::resume() { coordinator_.resume(); }

// Three signals feed one callback, so a single change that moves both the decision and the visual
// state calls onChange twice. Each connection ends when context is destroyed.
void AppCoordinatorStatusSource::subscribe(QObject* context, std::function<void()> onChange) {
    QObject::connect(&coordinator_, &AppCoordinator::currentDecisionChanged, context, onChange);
    QObject::connect(&coordinator_, &AppCoordinator::dominantVisualStateChanged, context, onChange);
    QObject::connect(&coordinator_, &AppCoordinator::lidHoldChanged, context, onChange);
}

DeepHoldGrant AppCoordinatorStatusSource::lidHold() const { return coordinator_.lidHold(); }

} // namespace quorvel
