#pragma once
// Holds at most one idle-sleep assertion of each type, named after the hold's
// reason, so that a hold decision keeps the machine (and optionally the display) awake.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Foundation/Log.h"
#include "Platform/PowerAssertionService.h"

namespace quorvel {

class IdleWakeControlling {
public:
    virtual ~IdleWakeControlling() = default;
    virtual bool isActive() const = 0;
    virtual bool acquire(const std::string& reason, bool preventDisplaySleep) = 0;
    virtual void release() = 0;
};

class IdleWakeAssertionController final : public IdleWakeControlling {
public:
    explicit IdleWakeAssertionController(std::shared_ptr<platform::PowerAssertionService> service);
    // The Linux inhibitors of this machine.
    IdleWakeAssertionController();
    ~IdleWakeAssertionController() override;

    // True while a system assertion is held (the display one does not count).
    bool isActive() const override;
    // Keeps what is held when the display choice is unchanged; otherwise
    // releases and creates anew under "Quorvel: <reason>". False only when the
    // system assertion could not be created.
    bool acquire(const std::string& reason, bool preventDisplaySleep) override;
    void release() override;

private:
    void releaseLocked();

    std::shared_ptr<platform::PowerAssertionService> service_;
    mutable std::mutex lock_;
    uint32_t systemAssertionID_ = 0;
    uint32_t displayAssertionID_ = 0;
    // Failures repeat at every evaluation: logged when they start, then once a minute.
    log::RateLimiter systemFailureLog_;
    log::RateLimiter displayFailureLog_;
};

} // namespace quorvel
