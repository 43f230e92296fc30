#pragma once
// Who keeps the computer from sleeping with its lid closed while the helper
// holds a lease: an interface the lease store calls, and its implementations.
#include <memory>
#include <string>

#include "Foundation/Log.h"

namespace quorvel {

class SystemPowerControlling {
public:
    virtual ~SystemPowerControlling() = default;
    // Whether system sleep is disabled right now.
    virtual bool readSleepDisabled() = 0;
    // true disables sleep, false enables it again; answers whether that worked.
    virtual bool writeSleepDisabled(bool disabled) = 0;
    // Called now and then while sleep is to stay disabled: puts back what was
    // lost behind our back (a restarted logind forgot our inhibitor).
    virtual void maintain() {}
};

// The system-wide setting through pmset, where pmset exists.
class DefaultSystemPowerController final : public SystemPowerControlling {
public:
    static constexpr const char* kDefaultPmsetPath = "/usr/bin/pmset";
    explicit DefaultSystemPowerController(std::string pmsetPath = kDefaultPmsetPath);

    bool readSleepDisabled() override;
    bool writeSleepDisabled(bool disabled) override;

    // True when some "disablesleep" line of `pmset -g custom` output reads 1.
    static bool parseSleepDisabled(const std::string& output);

private:
    std::string pmsetPath_;
};

// Linux: a block inhibitor "sleep:handle-lid-switch" taken from logind on the
// system bus and held as a file descriptor. Closing it (or the process ending)
// gives it back. Reading the setting answers whether we hold our own inhibitor,
// never logind's global state: desktops hold the lid switch themselves. An
// inhibitor nobody reads any more (logind went away) is not held; maintain()
// takes it again once logind is back.
class LogindLidSwitchController final : public SystemPowerControlling {
public:
    LogindLidSwitchController();
    ~LogindLidSwitchController() override;
    LogindLidSwitchController(const LogindLidSwitchController&) = delete;
    LogindLidSwitchController& operator=(const LogindLidSwitchController&) = delete;

    bool readSleepDisabled() override;
    bool writeSleepDisabled(bool disabled) override;
    void maintain() override;

private:
    bool takeInhibitor();
    void dropIfLost();
    int fd_ = -1;
    bool wanted_ = false;
    log::RateLimiter failureLog_;
};

// pmset's controller when `pmsetPath` exists, else logind's.
std::unique_ptr<SystemPowerControlling> makeSystemPowerController(
    const std::string& pmsetPath = DefaultSystemPowerController::kDefaultPmsetPath);

} // namespace quorvel
