/*
 * Reads the kernel's thermal zones under a root directory, rates each enabled zone's temperature
 * against its own trip points, and reports the worst rating. LinuxThermalSource rereads the zones
 * on a QTimer and calls the stored callback only when that rating differs from the previous read.
 * startNotifications takes a baseline before the timer runs. The mutex guards only the callback,
 * so the callback is always invoked outside the lock.
 */
#include "Platform/LinuxThermalSource.h"

#include <algorithm>
#include <filesystem>

#include "Foundation/Numbers.h"
#include "Foundation/OutsideFile.h"

namespace fs = std::filesystem;

namespace quorvel::platform {

namespace {

// Keeps only the first line and strips trailing spaces, tabs and CRs, so "disabled\n" compares
// equal to "disabled"; absent when the file cannot be read.
std::optional<std::string> readLine(const fs::path& file) {
    auto read = readKernelFile(file.string(), 256);
    if (!read) return std::nullopt;
    std::string& text = *read;
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
    return text;
}

bool reached(int64_t t, std::optional<int64_t> threshold) { return threshold && t >= *threshold; }

} // namespace

// Levels are checked from highest to lowest, so the first match wins. Example: a critical trip at
// 100000 with no other trips gives critical from 95000, serious from 85000 and fair from 75000
// millidegrees.
SystemThermalState classifyThermalZone(int64_t t, const std::vector<ThermalTrip>& trips) {
    // Several trips of one type reduce to the smallest positive one; absent when there is none.
    auto lowest = [&](const char* type) {
        std::optional<int64_t> low;
        for (const auto& trip : trips)
            // Firmware marks unused trips with 0 or a negative temperature.
            if (trip.type == type && trip.millidegrees > 0 && (!low || trip.millidegrees < *low))
                low = trip.millidegrees;
        return low;
    };
    const auto hot = lowest("hot"), passive = lowest("passive"), active = lowest("active");
    const auto critical = lowest("critical");
    // Without a critical trip this is absent, so reached() is false and only the named trips
    // count.
    auto below = [&](int64_t degrees) -> std::optional<int64_t> {
        if (!critical) return std::nullopt;
        return *critical - degrees * 1000;
    };
    if (reached(t, hot) || reached(t, below(5))) return SystemThermalState::critical;
    if (reached(t, passive) || reached(t, below(15))) return SystemThermalState::serious;
    if (reached(t, active) || reached(t, below(25))) return SystemThermalState::fair;
    return SystemThermalState::nominal;
}

SystemThermalState readThermalZones(const std::string& root) {
    SystemThermalState state = SystemThermalState::nominal;
    std::error_code ec;
    // Uses the error_code overloads, so a missing or unreadable root ends the loop instead of
    // throwing and yields nominal.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path zone = it->path();
        if (zone.filename().string().rfind("thermal_zone", 0) != 0) continue;
        // A zone without a mode file is treated as enabled.
        if (auto mode = readLine(zone / "mode"); mode && *mode == "disabled") continue;
        auto tempText = readLine(zone / "temp");
        if (!tempText) continue;
        auto temp = parseInt64(*tempText);
        if (!temp) continue;
        std::vector<ThermalTrip> trips;
        // A missing type file ends the list. A trip whose temperature is unreadable or unparsable
        // is skipped, but later indices are still read, up to 64.
        for (int i = 0; i < 64; ++i) {
            const std::string prefix = "trip_point_" + std::to_string(i) + "_";
            auto type = readLine(zone / (prefix + "type"));
            if (!type) break;
            auto tripTemp = readLine(zone / (prefix + "temp"));
            if (!tripTemp) continue;
            if (auto value = parseInt64(*tripTemp)) trips.push_back({*type, *value});
        }
        // std::max keeps the higher of the two enum values.
        state = std::max(state, classifyThermalZone(*temp, trips));
    }
    return state;
}

LinuxThermalSource::LinuxThermalSource(std::string root, std::chrono::milliseconds pollInterval)
    : root_(std::move(root)), interval_(pollInterval) {}

LinuxThermalSource::~LinuxThermalSource() { stopNotifications(); }

SystemThermalState LinuxThermalSource::currentState() { return readThermalZones(root_); }

void LinuxThermalSource::startNotifications(std::function<void()> onChange) {
    // Clears any earlier timer and callback first, so a second start replaces the first instead of
    // leaving two timers running.
    stopNotifications();
    {
        std::lock_guard lock(mutex_);
        onChange_ = std::move(onChange);
    }
    // The baseline is read before the timer starts, so the first tick reports only a change since
    // this call.
    last_ = readThermalZones(root_);
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(static_cast<int>(interval_.count()));
    QObject::connect(timer_.get(), &QTimer::timeout, this, &LinuxThermalSource::poll);
    timer_->start();
}

void LinuxThermalSource::stopNotifications() {
    // The timer is destroyed before the callback is cleared, so no further timeout can fire poll.
    // The destructor relies on this.
    timer_.reset();
    std::lock_guard lock(mutex_);
    onChange_ = nullptr;
}

void LinuxThermalSource::poll() {
    const SystemThermalState now = readThermalZones(root_);
    if (now == last_) return;
    last_ = now;
    // The callback is copied under the lock and run after releasing it, so it may call stop or
    // start without deadlocking on the non-recursive mutex.
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        fn = onChange_;
    }
    if (fn) fn();
}

} // namespace quorvel::platform
