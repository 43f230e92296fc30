#pragma once
// The first-run welcome sheet: what the product promises, which agents are
// found on this machine, a health check of the hook intake and "Get Started".
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Agents/AgentModel.h"
#include "Hooks/AgentRegistry.h"
#include "Hooks/HookEvent.h"
#include "services/ViewServices.h"

class QLabel;
class QPushButton;
class QGridLayout;

namespace quorvel {

class SettingsStore;

struct OnboardingTileModel {
    AgentType agentType = AgentType::custom;
    std::string displayName;
    bool installed = false;
    std::string statusText;  // "Detected on disk" / "Ready / Process fallback"
    double backgroundOpacity = 0.03;

    bool operator==(const OnboardingTileModel&) const = default;
};
// One tile per agent type but custom, in the agents' own order.
std::vector<OnboardingTileModel> onboardingTiles(const DetectionResults& statuses);
// The synthetic event the health check hands to the session table.
HookEvent onboardingTestEvent(Date now, int32_t pid);
// The footer's line: where settings and snippets are found later; without a
// tray, the window (a second start of Quorvel brings it back).
const char* onboardingFooterText(bool hasTray);

class OnboardingView : public QWidget {
    Q_OBJECT
public:
    // Detects the agents and runs the health check through services; "Get
    // Started" stores that onboarding is completed in settings, then dismisses.
    OnboardingView(std::function<void()> onDismiss, SettingsStore& settings, ViewServices services,
                   QWidget* parent = nullptr);

    void verifySocketConnection();

    const DetectionResults& agentStatuses() const { return agentStatuses_; }
    bool isVerifyingSocket() const { return isVerifyingSocket_; }
    std::optional<bool> socketVerificationSuccess() const { return socketVerificationSuccess_; }
    QPushButton* verifyButton() const { return verify_; }
    QPushButton* getStartedButton() const { return getStarted_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void applyTiles();
    void applyHealthCheck();

    std::function<void()> onDismiss_;
    SettingsStore& settings_;
    ViewServices services_;
    DetectionResults agentStatuses_;
    bool isVerifyingSocket_ = false;
    std::optional<bool> socketVerificationSuccess_;

    QGridLayout* grid_ = nullptr;
    std::vector<QWidget*> tiles_;
    QPushButton* verify_ = nullptr;
    QWidget* busy_ = nullptr;
    QWidget* verifiedRow_ = nullptr;
    QPushButton* getStarted_ = nullptr;
};

} // namespace quorvel
