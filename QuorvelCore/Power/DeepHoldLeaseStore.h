#pragma once
// The helper's one lease on system sleep: it remembers the setting from before
// the lease, disables sleep while the lease lives and puts the setting back when
// the lease is released or expires. Its state file is written when what it
// holds changes: the start and the end of a lease at once, other changes at
// most once a second (the last of a burst when the second is over, see flushPending()).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Foundation/Clock.h"
#include "Foundation/Json.h"
#include "Platform/SystemPowerControl.h"
#include "Power/DeepHoldProtocol.h"
#include "Power/RequestLogBudget.h"

namespace quorvel {

// The content of the state file "quorvel-helper-state.json".
struct DeepHoldStateRecord {
    bool isHolding = false;
    std::optional<std::string> activeLeaseId;
    std::optional<Date> expiresAt;
    bool originalSleepDisabled = false;
    // Who took the lease; only that user (or root) may renew, hand over or release it.
    std::optional<uint32_t> ownerUid;

    bool operator==(const DeepHoldStateRecord&) const = default;
    Json toJson() const;
    static DeepHoldStateRecord fromJson(const Json& json);  // throws JsonDecodeError
};

class DeepHoldLeaseStore {
public:
    static constexpr double kMinimumTtlSeconds = 10.0;
    static constexpr double kMaximumTtlSeconds = 3600.0;
    static constexpr const char* kStateFileName = "quorvel-helper-state.json";
    static constexpr double kStateWriteSpacingSeconds = 1.0;

    // Reads the state file when there is one; a lease still in force after a
    // restart disables sleep again (the previous process's hold ended with it).
    DeepHoldLeaseStore(std::unique_ptr<SystemPowerControlling> powerController,
                       std::optional<std::string> stateFilePath,
                       std::shared_ptr<Clock> clock = Clock::system());

    DeepSleepStatus status();
    // Starts a lease, or hands the running one to `leaseId` with a new expiry.
    // False when sleep could not be disabled; nothing is recorded then.
    // The uid of each request is whose log budget its lines count against.
    bool acquire(const std::string& leaseId, double ttlSeconds, uint32_t ownerUid = 0);
    // Extends the running lease (under the given id); false without one.
    bool renew(const std::string& leaseId, double ttlSeconds, uint32_t uid = 0);
    // Ends the lease unless it belongs to another id; true when nothing is held.
    bool release(const std::optional<std::string>& leaseId, uint32_t uid = 0);
    // Releases a lease whose expiry has come; answers whether it did. While a
    // lease is in force it has the power controller put back a lost setting.
    bool checkWatchdog();

    DeepHoldStateRecord state() const;

    // Writes a state-file change held back by the spacing once it is due, and
    // logs the per-user summaries that are due; `all` does both at once (at exit).
    void flushPending(bool all = false);
    // Seconds until flushPending() has something to do; absent when nothing waits.
    std::optional<double> secondsUntilPendingWork() const;

    // The time-to-live a lease gets: at least 10 s (NaN and -inf included), at most an hour.
    static double effectiveTtl(double ttlSeconds);

private:
    void saveState();
    void writeState(Date now);
    // Whether the spacing since the last write has passed.
    bool writeDue(Date now) const;
    // Whether the file lags behind the state (a change held back, or a write that failed).
    bool savePending() const;
    void internalRelease(bool verbose);

    mutable std::mutex lock_;
    DeepHoldStateRecord state_;
    // What the file holds as far as known (absent: unknown, the next save writes).
    std::optional<DeepHoldStateRecord> saved_;
    std::optional<Date> lastWriteAt_;
    int lastSaveError_ = 0;
    RequestLogBudget logBudget_;
    std::unique_ptr<SystemPowerControlling> powerController_;
    std::shared_ptr<Clock> clock_;
    std::optional<std::string> stateFilePath_;
};

// The default text form of a date in log lines: "2001-01-01 00:00:00 +0000".
std::string defaultDateText(Date date);

} // namespace quorvel
