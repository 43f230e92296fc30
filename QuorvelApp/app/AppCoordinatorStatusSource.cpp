#include "app/AppCoordinatorStatusSource.h"

#include "Coordinator/AppCoordinator.h"
#include "Sessions/AgentStateCoordinator.h"
#include "Usage/UsageCoordinator.h"
#include "app/ApplicationKeyMonitor.h"
#include "popover/MenuBarContentView.h"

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

void AppCoordinatorStatusSource::subscribe(QObject* context, std::function<void()> onChange) {
    QObject::connect(&coordinator_, &AppCoordinator::currentDecisionChanged, context, onChange);
    QObject::connect(&coordinator_, &AppCoordinator::dominantVisualStateChanged, context, onChange);
    QObject::connect(&coordinator_, &AppCoordinator::lidHoldChanged, context, onChange);
}

DeepHoldGrant AppCoordinatorStatusSource::lidHold() const { return coordinator_.lidHold(); }

StatusBarController& StatusBarController::shared() {
    static AppCoordinatorStatusSource* source = new AppCoordinatorStatusSource(AppCoordinator::shared());
    static StatusBarController* controller = [] {
        Environment env;
        env.bindLocalShortcut = [] { bindApplicationKeyMonitor(); };
        env.makePopoverContent = []() -> QWidget* {
            static AppMenuBarContentSource* content =
                new AppMenuBarContentSource(AppCoordinator::shared(), UsageCoordinator::shared());
            return new MenuBarContentView(*content);
        };
        return new StatusBarController(*source, env);
    }();
    return *controller;
}

} // namespace quorvel
