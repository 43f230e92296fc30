#pragma once
// Fakes of the power platform layers: scripted readings, recorded calls, and
// notifications fired by the test.
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ClamshellSource.h"
#include "Platform/NotificationService.h"
#include "Platform/PowerAssertionService.h"
#include "Platform/PowerSourceService.h"
#include "Platform/ThermalSource.h"

namespace quorvel::test {

class FakePowerSourceService : public platform::PowerSourceService {
public:
    std::optional<platform::PowerSourceDescription> source;
    bool lowPowerMode = false;
    bool canNotify = true;
    int startCalls = 0, stopCalls = 0, queries = 0;
    std::function<void()> onChange;

    std::optional<platform::PowerSourceDescription> firstPowerSource() override {
        ++queries;
        return source;
    }
    bool isLowPowerModeEnabled() override { return lowPowerMode; }
    bool startNotifications(std::function<void()> fn) override {
        ++startCalls;
        if (!canNotify) return false;
        onChange = std::move(fn);
        return true;
    }
    void stopNotifications() override {
        ++stopCalls;
        onChange = nullptr;
    }
    // What the platform does when the power source changes.
    void fire() {
        if (onChange) onChange();
    }
};

class FakeThermalSource : public platform::ThermalSource {
public:
    SystemThermalState state = SystemThermalState::nominal;
    int startCalls = 0, stopCalls = 0;
    std::function<void()> onChange;

    SystemThermalState currentState() override { return state; }
    void startNotifications(std::function<void()> fn) override {
        ++startCalls;
        onChange = std::move(fn);
    }
    void stopNotifications() override {
        ++stopCalls;
        onChange = nullptr;
    }
    void fire() {
        if (onChange) onChange();
    }
};

// Answers at once, or, with answerLater, when the test calls answer() (as
// logind answers later).
class FakeClamshellSource : public platform::ClamshellSource {
public:
    bool closed = false;
    bool answerLater = false;
    int reads = 0;
    std::vector<std::function<void(bool)>> waiting;
    void readLidClosed(std::function<void(bool)> done) override {
        ++reads;
        if (answerLater) waiting.push_back(std::move(done));
        else done(closed);
    }
    // Answers every waiting read with the lid as it is now.
    void answer() {
        auto answers = std::move(waiting);
        waiting.clear();
        for (auto& done : answers) done(closed);
    }
};

// Records what is wanted as "create <type> <name>" and what no longer is as
// "release <id>". A wanted assertion is pending, as the real service's always
// is, until the test answers it (granted, refused, lost, taken again); with
// noBus it is refused at once, as where no bus connection exists.
class FakePowerAssertionService : public platform::PowerAssertionService {
public:
    bool noBus = false;
    std::vector<std::string> calls;
    std::map<platform::AssertionType, platform::AssertionStatus> wanted;
    uint32_t nextId = 100;
    std::function<void(platform::AssertionType)> onChange;

    void want(platform::AssertionType type, const std::string& name) override {
        if (wanted.count(type)) return;
        calls.push_back(std::string("create ") + platform::assertionTypeName(type) + " " + name);
        platform::AssertionStatus status;
        status.id = nextId++;
        status.state = noBus ? platform::AssertionState::refused : platform::AssertionState::pending;
        status.noBus = noBus;
        if (noBus) status.failure = "no D-Bus connection";
        wanted[type] = status;
    }
    void unwant(platform::AssertionType type) override {
        auto it = wanted.find(type);
        if (it == wanted.end()) return;
        calls.push_back("release " + std::to_string(it->second.id));
        wanted.erase(it);
    }
    platform::AssertionStatus status(platform::AssertionType type) const override {
        auto it = wanted.find(type);
        return it == wanted.end() ? platform::AssertionStatus{} : it->second;
    }
    void setOnChange(std::function<void(platform::AssertionType)> fn) override { onChange = std::move(fn); }

    // The desktop's answer for a wanted assertion (an unwanted one changes
    // nothing): held, or refused (lost, when it was held before).
    void answer(platform::AssertionType type, bool grant) {
        auto it = wanted.find(type);
        if (it == wanted.end()) return;
        platform::AssertionStatus& s = it->second;
        s.state = grant ? platform::AssertionState::held : platform::AssertionState::refused;
        s.everHeld = s.everHeld || grant;
        s.failure = grant ? "" : "refused by the fake";
        s.routes = grant ? std::vector<std::string>{"fake"} : std::vector<std::string>{};
        if (onChange) onChange(type);
    }
    // Grants everything awaited, as a desktop that says yes.
    void grantAwaited() {
        for (auto type : {platform::AssertionType::preventUserIdleSystemSleep,
                          platform::AssertionType::preventUserIdleDisplaySleep})
            if (status(type).state == platform::AssertionState::pending) answer(type, true);
    }
    bool holds(platform::AssertionType type) const { return status(type).state == platform::AssertionState::held; }
};

class FakeNotificationService : public platform::NotificationService {
public:
    struct Posted {
        std::string id, title, body;
    };
    std::vector<Posted> posted;
    std::optional<std::string> postError;
    int authorizationRequests = 0;
    bool granted = true;
    std::optional<std::string> authorizationError;

    void requestAuthorization(std::function<void(bool, std::optional<std::string>)> done) override {
        ++authorizationRequests;
        done(granted, authorizationError);
    }
    void post(const std::string& id, const std::string& title, const std::string& body,
              std::function<void(std::optional<std::string>)> done) override {
        posted.push_back({id, title, body});
        if (done) done(postError);
    }
};

class FakeSoundPlayer : public platform::SoundPlayer {
public:
    bool available = true;
    std::vector<std::string> played;
    void playEventSound(const std::string& eventId, std::function<void()> failed) override {
        played.push_back(eventId);
        if (!available && failed) failed();
    }
};

class FakeBeeper : public platform::Beeper {
public:
    int beeps = 0;
    void beep() override { ++beeps; }
};

} // namespace quorvel::test
