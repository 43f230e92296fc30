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

// Records every assertion as "create <type> <name> -> id" / "release <id>".
// A result of kAssertionPending leaves the assertion awaited until the test
// answers it (as a desktop service answers later).
class FakePowerAssertionService : public platform::PowerAssertionService {
public:
    int systemResult = platform::kAssertionSuccess;
    int displayResult = platform::kAssertionSuccess;
    std::vector<std::string> calls;
    std::map<uint32_t, std::pair<platform::AssertionType, std::string>> live;
    std::map<uint32_t, std::pair<platform::AssertionType, std::string>> awaited;
    std::set<uint32_t> refused;
    uint32_t nextId = 100;
    std::function<void(uint32_t)> onDecided;

    int create(platform::AssertionType type, const std::string& name, uint32_t& id) override {
        const int rc =
            type == platform::AssertionType::preventUserIdleSystemSleep ? systemResult : displayResult;
        calls.push_back(std::string("create ") + platform::assertionTypeName(type) + " " + name);
        if (rc != platform::kAssertionSuccess && rc != platform::kAssertionPending) return rc;
        id = nextId++;
        (rc == platform::kAssertionPending ? awaited : live)[id] = {type, name};
        return rc;
    }
    void release(uint32_t id) override {
        calls.push_back("release " + std::to_string(id));
        live.erase(id);
        awaited.erase(id);
        refused.erase(id);
    }
    // The service's answer to an awaited assertion; an id no longer awaited (released) changes nothing.
    void answer(uint32_t id, bool grant) {
        auto it = awaited.find(id);
        if (it != awaited.end()) {
            if (grant) live[id] = it->second;
            else refused.insert(id);
            awaited.erase(it);
        }
        if (onDecided) onDecided(id);
    }
    std::set<uint32_t> lost;  // ids whose granting service is away
    bool isHeld(uint32_t id) const override { return live.count(id) && !lost.count(id); }
    bool isPending(uint32_t id) const override { return awaited.count(id) > 0; }
    std::string failureOf(uint32_t id) const override { return refused.count(id) ? "refused by the fake" : ""; }
    void setOnDecided(std::function<void(uint32_t)> fn) override { onDecided = std::move(fn); }
    size_t liveOf(platform::AssertionType type) const {
        size_t n = 0;
        for (const auto& [id, v] : live) n += v.first == type;
        return n;
    }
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
    bool playEventSound(const std::string& eventId) override {
        played.push_back(eventId);
        return available;
    }
};

class FakeBeeper : public platform::Beeper {
public:
    int beeps = 0;
    void beep() override { ++beeps; }
};

} // namespace quorvel::test
