#pragma once
// The user's actions, whatever the surface (tray menu, popover, main window,
// the global shortcut): each stores the setting, then has the policy
// evaluated at once, so the surfaces show the outcome without waiting for
// the next tick.
#include <functional>

#include "Policy/SettingsStore.h"

namespace quorvel {

// The two pauses the user can choose.
inline constexpr double kPauseShortSeconds = 1800.0;
inline constexpr double kPauseLongSeconds = 3600.0;

class UserActions {
public:
    UserActions(SettingsStore& settings, std::function<void()> evaluate)
        : settings_(settings), evaluate_(std::move(evaluate)) {}

    void setMasterEnabled(bool enabled) {
        settings_.setMasterEnabled(enabled);
        evaluate_();
    }
    void toggleMasterEnabled() { setMasterEnabled(!settings_.masterEnabled()); }
    void pauseFor(double seconds) {
        settings_.pause(seconds);
        evaluate_();
    }
    void resume() {
        settings_.resume();
        evaluate_();
    }

private:
    SettingsStore& settings_;
    std::function<void()> evaluate_;
};

} // namespace quorvel
