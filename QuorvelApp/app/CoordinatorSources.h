#pragma once
// The tray's and the popover's views of the application coordinator. Both
// read its settings and act through its actions (CoordinatorControls).
#include <functional>

#include "popover/MenuBarContentView.h"
#include "window/StatusBarSource.h"

namespace quorvel {

class AppCoordinator;
class UsageCoordinator;

// The settings and the actions of a source, the coordinator's.
template <class Source>
class CoordinatorControls : public Source {
public:
    explicit CoordinatorControls(AppCoordinator& coordinator) : coordinator_(coordinator) {}

    SettingsStore& settings() const override;
    QuorvelVisualState dominantVisualState() const override;
    UserActions& actions() override;

protected:
    AppCoordinator& coordinator_;
};

class AppCoordinatorStatusSource final : public CoordinatorControls<StatusBarSource> {
public:
    using CoordinatorControls::CoordinatorControls;

    const WakeDecision& currentDecision() const override;
    const std::vector<AgentFamilyPresentation>& agentFamilies() const override;
    int64_t activeWorkingCount() const override;
    void subscribe(QObject* context, std::function<void()> onChange) override;
    LidHoldView lidHoldView() const override;
    IdleHoldState idleHold() const override;
};

// The popover over the coordinators; the footer's buttons call the actions given.
class AppMenuBarContentSource final : public CoordinatorControls<MenuBarContentSource> {
public:
    struct Actions {
        std::function<void()> openAppShell;
        std::function<void()> openSettings;
        std::function<void()> quit;
    };
    AppMenuBarContentSource(AppCoordinator& coordinator, UsageCoordinator& usage, Actions actions);

    PopoverInputs inputs() const override;
    void subscribe(QObject* context, std::function<void()> onChange) override;
    void openAppShell() override;
    void openSettings() override;
    void quit() override;

private:
    UsageCoordinator& usage_;
    Actions actions_;
};

} // namespace quorvel
