#pragma once
// A coordinator stand-in for the tray, the main window and its panes: the test
// sets what it shows and calls publish(), as the coordinator does after an
// evaluation.
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "Foundation/Clock.h"
#include "App/FakeViewServices.h"
#include "Platform/ReduceMotion.h"
#include "Policy/SettingsStore.h"
#include "tray/StatusBarController.h"

namespace quorvel::test {

// The desktop's reduce-motion setting, as the test sets it.
struct FixedReduceMotion final : ReduceMotionSetting {
    bool value = false;
    bool reduceMotion() const override { return value; }
};

class FakeStatusSource : public StatusBarSource {
public:
    explicit FakeStatusSource(std::shared_ptr<Clock> clock = Clock::system())
        : store(std::make_shared<InMemorySettingsBackend>(), std::move(clock)) {}

    WakeDecision decision = WakeDecision::release("No active agents");
    QuorvelVisualState state = QuorvelVisualState::idle;
    std::vector<AgentFamilyPresentation> families;
    int64_t working = 0;
    // The helper's latest answer, and whether its socket is there.
    DeepHoldGrant lid;
    bool helperInstalled = true;
    IdleHoldState idle{IdleHoldState::State::held, {}};
    int evaluations = 0;
    // Runs at every evaluate(), after it was counted.
    std::function<void()> onEvaluate;
    mutable SettingsStore store;

    const WakeDecision& currentDecision() const override { return decision; }
    QuorvelVisualState dominantVisualState() const override { return state; }
    const std::vector<AgentFamilyPresentation>& agentFamilies() const override { return families; }
    int64_t activeWorkingCount() const override { return working; }
    LidHoldView lidHoldView() const override {
        return quorvel::lidHoldView(store.deepLidProtectionEnabled(), decision.requiresDeepHold(), lid, helperInstalled);
    }
    IdleHoldState idleHold() const override { return idle; }
    SettingsStore& settings() const override { return store; }
    // The user's actions over the store, each counted as one evaluation.
    UserActions userActions{store, [this] { evaluate(); }};
    UserActions& actions() override { return userActions; }
    void evaluate() {
        ++evaluations;
        if (onEvaluate) onEvaluate();
    }
    void subscribe(QObject* context, std::function<void()> onChange) override {
        feed_.subscribe(context, std::move(onChange));
    }
    // Calls every subscriber whose context still lives, in the order they subscribed.
    void publish() { feed_.publish(); }

private:
    FakeFeed feed_;
};

} // namespace quorvel::test
