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

struct OnboardingServices {
    SettingsStore* settings = nullptr;
    // Detects the agents off the main thread; completion runs on context's thread unless it is gone.
    std::function<void(QObject* context, std::function<void(DetectionResults)> completion)> detectAll;
    std::function<void(const HookEvent&)> deliverHookEvent;
};

class OnboardingView : public QWidget {
    Q_OBJECT
public:
    explicit OnboardingView(std::function<void()> onDismiss, OnboardingServices services,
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
    OnboardingServices services_;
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
