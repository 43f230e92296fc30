/*
 * Converts power snapshots to and from JSON and maps thermal states between the enum, its raw
 * strings and integer readings. The two optional snapshot numbers go through the optional JSON
 * helpers; the three flags go through requireBool. All thermal conversions share one string table
 * indexed by enum value, whose size is checked against the enum count at compile time.
 */
#include "Platform/PowerSourceSnapshot.h"

#include "Foundation/EnumCount.h"

namespace quorvel {

Json PowerSourceSnapshot::toJson() const {
    Json j = Json::object();
    json::putOptional(j, "batteryPercent", batteryPercent);
    j["isCharging"] = isCharging;
    j["isOnAC"] = isOnAC;
    j["isLowPowerMode"] = isLowPowerMode;
    json::putOptional(j, "timeRemainingMinutes", timeRemainingMinutes);
    return j;
}

PowerSourceSnapshot PowerSourceSnapshot::fromJson(const Json& j) {
    PowerSourceSnapshot s;
    s.batteryPercent = json::optionalInt64(j, "batteryPercent");
    s.isCharging = json::requireBool(j, "isCharging");
    s.isOnAC = json::requireBool(j, "isOnAC");
    s.isLowPowerMode = json::requireBool(j, "isLowPowerMode");
    s.timeRemainingMinutes = json::optionalInt64(j, "timeRemainingMinutes");
    return s;
}

namespace {
constexpr std::string_view kThermalRaw[] = {"nominal", "fair", "serious", "critical"};
static_assert(std::size(kThermalRaw) == kEnumCount<SystemThermalState>);
} // namespace

std::string_view rawValue(SystemThermalState s) { return kThermalRaw[static_cast<int>(s)]; }

std::optional<SystemThermalState> thermalStateFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < std::size(kThermalRaw); ++i)
        if (kThermalRaw[i] == raw) return static_cast<SystemThermalState>(i);
    return std::nullopt;
}

SystemThermalState thermalStateFromProcessInfoState(int64_t value) {
    // As unsigned, a negative value becomes huge and fails the bound: -1 gives nominal, 2 gives
    // serious.
    auto u = static_cast<uint64_t>(value);
    return u < std::size(kThermalRaw) ? static_cast<SystemThermalState>(u) : SystemThermalState::nominal;
}

SystemThermalState thermalStateFromJson(const Json& v) {
    if (v.is_string())
        if (auto s = thermalStateFromRaw(v.get_ref<const std::string&>())) return *s;
    // Reached by a non-string or an unknown string.
    throw JsonDecodeError("Cannot initialize SystemThermalState from invalid value");
}

} // namespace quorvel
