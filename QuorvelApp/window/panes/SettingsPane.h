#pragma once
// The Settings pane of the main window: general and notification toggles, the
// hook-intake self-test, maintenance actions and a collapsible diagnostics
// block. Texts and conditions come from the pure functions below.
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Foundation/Date.h"
#include "Hooks/HookEvent.h"
#include "services/ViewServices.h"

class QLabel;
class QPushButton;
class QToolButton;

namespace quorvel {

class SettingsStore;
}  // namespace quorvel
#include "widgets/Kit.h"
namespace quorvel {

inline constexpr const char* kSettingsPingSessionId = "quorvel-settings-ping";

// "Socket: quorvel.sock (Listening)" — the last path component and the receiver's state.
std::string settingsSocketLine(const std::string& socketPath, bool isRunning);
// "Active Raw Sessions: 3".
std::string activeRawSessionsLine(size_t sessionCount);
// The synthetic event the self-test hands to the session table.
HookEvent settingsPingEvent(Date now, int32_t pid);

class SettingsPane : public QWidget {
    Q_OBJECT
public:
    // Reads the hook intake, the coordinator's status and the login item of services.
    SettingsPane(SettingsStore& settings, ViewServices services, std::function<void()> showOnboarding,
                 QWidget* parent = nullptr);

    void refresh();

    bool isVerifyingSocket() const { return isVerifyingSocket_; }
    std::optional<bool> socketVerificationSuccess() const { return socketVerificationSuccess_; }

    ToggleSwitch* launchAtLoginSwitch() const { return launchAtLogin_; }
    ToggleSwitch* preventDisplaySleepSwitch() const { return preventDisplaySleep_; }
    QLabel* displayUnavailableLabel() const { return displayUnavailable_; }
    ToggleSwitch* notificationsSwitch() const { return notifications_; }
    ToggleSwitch* soundSwitch() const { return sound_; }
    QPushButton* testSocketButton() const { return testSocket_; }
    QWidget* verifiedRow() const { return verifiedRow_; }
    QPushButton* onboardingButton() const { return onboarding_; }
    QPushButton* resetButton() const { return reset_; }
    QToolButton* diagnosticsDisclosure() const { return disclosure_; }
    QWidget* diagnosticsContent() const { return diagnostics_; }
    QLabel* socketLabel() const { return socketLabel_; }
    QLabel* sessionsLabel() const { return sessionsLabel_; }
    QPushButton* exportButton() const { return export_; }

private:
    void startSelfTest();

    SettingsStore& settings_;
    ViewServices services_;
    std::function<void()> showOnboarding_;
    bool isVerifyingSocket_ = false;
    std::optional<bool> socketVerificationSuccess_;

    ToggleSwitch* launchAtLogin_ = nullptr;
    ToggleSwitch* preventDisplaySleep_ = nullptr;
    QLabel* displayUnavailable_ = nullptr;
    ToggleSwitch* notifications_ = nullptr;
    ToggleSwitch* sound_ = nullptr;
    QPushButton* testSocket_ = nullptr;
    QWidget* verifiedRow_ = nullptr;
    QPushButton* onboarding_ = nullptr;
    QPushButton* reset_ = nullptr;
    QToolButton* disclosure_ = nullptr;
    QWidget* diagnostics_ = nullptr;
    QLabel* socketLabel_ = nullptr;
    QLabel* sessionsLabel_ = nullptr;
    QPushButton* export_ = nullptr;
};

} // namespace quorvel
