#pragma once
// The machine's power sources as the battery monitor reads them: the first
// source's description (each key optional, as a platform may omit or mistype
// any of them), the low-power flag and a change notification.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::platform {

struct PowerSourceDescription {
    std::optional<std::string> powerSourceState; // "AC Power" while on external power
    std::optional<bool> isCharging;
    std::optional<int64_t> currentCapacity;
    std::optional<int64_t> maxCapacity;
    std::optional<int64_t> timeToEmptyMinutes;

    bool operator==(const PowerSourceDescription&) const = default;
};

inline constexpr const char* kACPowerState = "AC Power";
inline constexpr const char* kBatteryPowerState = "Battery Power";

class PowerSourceService {
public:
    virtual ~PowerSourceService() = default;
    // The first power source, or absent when the machine reports none.
    virtual std::optional<PowerSourceDescription> firstPowerSource() = 0;
    virtual bool isLowPowerModeEnabled() = 0;
    // Starts change notifications, delivered on the thread that called this;
    // false when no notification source could be created.
    virtual bool startNotifications(std::function<void()> onChange) = 0;
    virtual void stopNotifications() = 0;
};

} // namespace quorvel::platform
