#pragma once
// The machine's power situation at one moment.
#include <cstdint>
#include <optional>
#include <string_view>

#include "Foundation/Json.h"

namespace quorvel {

struct PowerSourceSnapshot {
    std::optional<int64_t> batteryPercent;
    bool isCharging = false;
    bool isOnAC = true;
    bool isLowPowerMode = false;
    std::optional<int64_t> timeRemainingMinutes;

    // A machine without a readable battery.
    static PowerSourceSnapshot desktopDefault() { return PowerSourceSnapshot{}; }

    bool operator==(const PowerSourceSnapshot&) const = default;
    Json toJson() const;
    static PowerSourceSnapshot fromJson(const Json& json);
};

// Thermal pressure, ordered nominal < fair < serious < critical.
enum class SystemThermalState { nominal, fair, serious, critical };

std::string_view rawValue(SystemThermalState state);
std::optional<SystemThermalState> thermalStateFromRaw(std::string_view raw);
// 0..3 select that state; any other value (negative included) is nominal.
SystemThermalState thermalStateFromProcessInfoState(int64_t value);
SystemThermalState thermalStateFromJson(const Json& value);

} // namespace quorvel
