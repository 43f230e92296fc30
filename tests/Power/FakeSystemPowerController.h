/*
 * A fake sleep-setting controller and the FakePowerState it shares through a shared_ptr, so a test
 * can read or flip the setting while the code under test owns the controller. Every read and write
 * takes the state's mutex. Writes are recorded even when failWrites makes them fail, and only
 * successful writes change sleepDisabled.
 */
#pragma once
// A sleep-setting controller for tests: remembers the setting and every write.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/SystemPowerControl.h"

namespace quorvel::test {

struct FakePowerState {
    std::mutex mutex;
    bool sleepDisabled = false;
    bool failWrites = false;
    int reads = 0;
    std::vector<bool> writes;

    bool disabled() {
        std::lock_guard lock(mutex);
        return sleepDisabled;
    }
    std::vector<bool> writesSoFar() {
        std::lock_guard lock(mutex);
        return writes;
    }
};

class FakeSystemPowerController final : public SystemPowerControlling {
public:
    explicit FakeSystemPowerController(std::shared_ptr<FakePowerState> state) : state_(std::move(state)) {}
    bool readSleepDisabled() override {
        std::lock_guard lock(state_->mutex);
        ++state_->reads;
        return state_->sleepDisabled;
    }
    bool writeSleepDisabled(bool disabled) override {
        std::lock_guard lock(state_->mutex);
        state_->writes.push_back(disabled);
        if (state_->failWrites) return false;
        state_->sleepDisabled = disabled;
        return true;
    }

private:
    std::shared_ptr<FakePowerState> state_;
};

} // namespace quorvel::test
