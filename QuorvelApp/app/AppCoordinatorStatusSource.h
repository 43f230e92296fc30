/*
 * Adapts the application coordinator to the tray's StatusBarSource interface, holding only a
 * reference, so the coordinator must outlive this source.
 */
#pragma once
// The tray's view of the application coordinator.
#include "tray/StatusBarController.h"

namespace quorvel {

class AppCoordinator;

class AppCoordinatorStatusSource final : public StatusBarSource {
public:
    explicit AppCoordinatorStatusSource(AppCoordinator& coordinator) : coordinator_(coordinator) {}

    const WakeDecision& currentDecision() const override;
    QuorvelVisualState dominantVisualState() const override;
    const std::vector<AgentFamilyPresentation>& agentFamilies() const override;
    int64_t activeWorkingCount() const override;
    SettingsStore& settings() const override;
    void evaluate() override;
    void setMasterEnabled(bool enabled) override;
    // seconds goes to the coordinator's pause unchanged.
    void pauseFor(double seconds) override;
    void resume() override;
    void subscribe(QObject* context, std::function<void()> onChange) override;
    DeepHoldGrant lidHold() const override;

private:
    // Held by reference: every read and command from the tray lands on this one coordinator.
    AppCoordinator& coordinator_;
};

} // namespace quorvel
