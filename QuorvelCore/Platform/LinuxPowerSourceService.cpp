#include "Platform/LinuxPowerSourceService.h"

#include <QDBusArgument>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <vector>

#include "Foundation/Numbers.h"
#include "Foundation/OutsideFile.h"
#include "Platform/DBusSupport.h"

namespace fs = std::filesystem;

namespace quorvel::platform {

namespace {

const QString kUPower = QStringLiteral("org.freedesktop.UPower");
const QString kUPowerPath = QStringLiteral("/org/freedesktop/UPower");
const QString kUPowerDevice = QStringLiteral("org.freedesktop.UPower.Device");
const QString kDisplayDevicePath = QStringLiteral("/org/freedesktop/UPower/devices/DisplayDevice");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

constexpr uint32_t kUPowerStateCharging = 1;

// A small sysfs attribute: its first line without surrounding white space;
// absent when unreadable. Reads at most 4 KiB (sysfs files are tiny).
std::optional<std::string> readAttribute(const fs::path& file) {
    auto read = readKernelFile(file.string(), 4096);
    if (!read) return std::nullopt;
    std::string& text = *read;
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::optional<int64_t> readInteger(const fs::path& file) {
    auto text = readAttribute(file);
    if (!text) return std::nullopt;
    return parseInt64(*text);
}

// now / rate in hours, as whole minutes; absent unless both are positive.
std::optional<int64_t> minutesLeft(std::optional<int64_t> amount, std::optional<int64_t> rate) {
    if (!amount || !rate || *amount <= 0 || *rate <= 0) return std::nullopt;
    const double minutes = static_cast<double>(*amount) / static_cast<double>(*rate) * 60.0;
    if (!std::isfinite(minutes) || minutes >= 9.0e18) return std::nullopt;
    return static_cast<int64_t>(minutes);
}

} // namespace

std::optional<PowerSourceDescription> readSysfsPowerSupply(const std::string& root) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());

    std::optional<fs::path> battery;
    bool sawExternalSupply = false;
    bool externalOnline = false;
    for (const auto& entry : entries) {
        const auto type = readAttribute(entry / "type");
        if (!type) continue;
        if (*type == "Battery") {
            // Batteries of mice and keyboards have the scope "Device".
            if (readAttribute(entry / "scope").value_or("") == "Device") continue;
            if (!battery) battery = entry;
        } else if (*type == "Mains" || type->rfind("USB", 0) == 0) {
            sawExternalSupply = true;
            if (readInteger(entry / "online").value_or(0) == 1) externalOnline = true;
        }
    }
    if (!battery) return std::nullopt;

    PowerSourceDescription d;
    const auto status = readAttribute(*battery / "status");
    if (status) d.isCharging = (*status == "Charging");
    // Without a mains entry, a battery that is not discharging is on external power.
    const bool onAC = sawExternalSupply ? externalOnline : (status && *status != "Discharging");
    d.powerSourceState = onAC ? kACPowerState : kBatteryPowerState;

    if (auto capacity = readInteger(*battery / "capacity")) {
        d.currentCapacity = capacity;
        d.maxCapacity = 100;
    } else if (auto energy = readInteger(*battery / "energy_now")) {
        d.currentCapacity = energy;
        d.maxCapacity = readInteger(*battery / "energy_full");
        if (!d.maxCapacity) d.currentCapacity.reset();
    } else if (auto charge = readInteger(*battery / "charge_now")) {
        d.currentCapacity = charge;
        d.maxCapacity = readInteger(*battery / "charge_full");
        if (!d.maxCapacity) d.currentCapacity.reset();
    }

    if (status && *status == "Discharging") {
        if (auto seconds = readInteger(*battery / "time_to_empty_now"); seconds && *seconds > 0)
            d.timeToEmptyMinutes = *seconds / 60;
        else if (auto m = minutesLeft(readInteger(*battery / "energy_now"), readInteger(*battery / "power_now")))
            d.timeToEmptyMinutes = m;
        else if (auto m2 = minutesLeft(readInteger(*battery / "charge_now"), readInteger(*battery / "current_now")))
            d.timeToEmptyMinutes = m2;
    }
    return d;
}

LinuxPowerSourceService::LinuxPowerSourceService() : LinuxPowerSourceService(Options{}) {}

LinuxPowerSourceService::LinuxPowerSourceService(Options options) : options_(std::move(options)) {}

LinuxPowerSourceService::~LinuxPowerSourceService() { stopNotifications(); }

bool LinuxPowerSourceService::upowerPresent() { return hasOwner(options_.systemBus, kUPower); }

std::optional<PowerSourceDescription> LinuxPowerSourceService::readUPower() {
    auto device = getAllProperties(options_.systemBus, kUPower, kDisplayDevicePath, kUPowerDevice);
    if (!device) return std::nullopt;
    // The display device is present only when the machine has a battery.
    if (!device->value(QStringLiteral("IsPresent")).toBool()) return std::nullopt;
    PowerSourceDescription d;
    auto onBattery = getProperty(options_.systemBus, kUPower, kUPowerPath, kUPower, QStringLiteral("OnBattery"));
    if (onBattery && onBattery->typeId() == QMetaType::Bool)
        d.powerSourceState = onBattery->toBool() ? kBatteryPowerState : kACPowerState;
    const QVariant state = device->value(QStringLiteral("State"));
    if (state.isValid()) d.isCharging = state.toUInt() == kUPowerStateCharging;
    const QVariant percentage = device->value(QStringLiteral("Percentage"));
    bool ok = false;
    const double pct = percentage.toDouble(&ok);
    if (ok && std::isfinite(pct) && std::fabs(pct) < 9.0e18) {
        d.currentCapacity = static_cast<int64_t>(pct);
        d.maxCapacity = 100;
    }
    const QVariant tte = device->value(QStringLiteral("TimeToEmpty"));
    if (tte.isValid()) d.timeToEmptyMinutes = tte.toLongLong() / 60;
    return d;
}

std::optional<PowerSourceDescription> LinuxPowerSourceService::firstPowerSource() {
    if (upowerPresent()) return readUPower();
    return readSysfsPowerSupply(options_.powerSupplyRoot);
}

namespace {
// power-profiles-daemon under its historic name, then under UPower's.
const std::pair<QString, QString> kProfileServices[] = {
    {QStringLiteral("net.hadess.PowerProfiles"), QStringLiteral("/net/hadess/PowerProfiles")},
    {QStringLiteral("org.freedesktop.UPower.PowerProfiles"), QStringLiteral("/org/freedesktop/UPower/PowerProfiles")},
};
} // namespace

bool LinuxPowerSourceService::isLowPowerModeEnabled() {
    for (const auto& [service, path] : kProfileServices) {
        if (!hasOwner(options_.systemBus, service)) continue;
        auto profile = getProperty(options_.systemBus, service, path, service, QStringLiteral("ActiveProfile"));
        if (profile) return profile->toString() == QStringLiteral("power-saver");
    }
    return false;
}

bool LinuxPowerSourceService::startNotifications(std::function<void()> onChange) {
    stopNotifications();
    {
        std::lock_guard lock(mutex_);
        onChange_ = std::move(onChange);
    }
    if (upowerPresent()) {
        QDBusConnection bus = options_.systemBus;
        bool a = bus.connect(kUPower, kDisplayDevicePath, kProperties, QStringLiteral("PropertiesChanged"), this,
                             SLOT(upowerPropertiesChanged(QString, QVariantMap, QStringList)));
        bool b = bus.connect(kUPower, kUPowerPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                             SLOT(upowerPropertiesChanged(QString, QVariantMap, QStringList)));
        if (a || b) {
            watchingUPower_ = true;
            // The profile daemon changes low-power mode without UPower noticing: follow it too.
            for (const auto& [service, path] : kProfileServices)
                bus.connect(service, path, kProperties, QStringLiteral("PropertiesChanged"), this,
                            SLOT(profilePropertiesChanged(QString, QVariantMap, QStringList)));
            return true;
        }
    }
    lastPolled_ = readSysfsPowerSupply(options_.powerSupplyRoot);
    lastLowPower_ = isLowPowerModeEnabled();
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(static_cast<int>(options_.pollInterval.count()));
    QObject::connect(timer_.get(), &QTimer::timeout, this, &LinuxPowerSourceService::poll);
    timer_->start();
    return true;
}

void LinuxPowerSourceService::stopNotifications() {
    if (watchingUPower_) {
        QDBusConnection bus = options_.systemBus;
        bus.disconnect(kUPower, kDisplayDevicePath, kProperties, QStringLiteral("PropertiesChanged"), this,
                       SLOT(upowerPropertiesChanged(QString, QVariantMap, QStringList)));
        bus.disconnect(kUPower, kUPowerPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                       SLOT(upowerPropertiesChanged(QString, QVariantMap, QStringList)));
        for (const auto& [service, path] : kProfileServices)
            bus.disconnect(service, path, kProperties, QStringLiteral("PropertiesChanged"), this,
                           SLOT(profilePropertiesChanged(QString, QVariantMap, QStringList)));
        watchingUPower_ = false;
    }
    timer_.reset();
    std::lock_guard lock(mutex_);
    onChange_ = nullptr;
}

void LinuxPowerSourceService::upowerPropertiesChanged(const QString&, const QVariantMap&, const QStringList&) {
    notify();
}

void LinuxPowerSourceService::profilePropertiesChanged(const QString&, const QVariantMap& changed,
                                                       const QStringList& invalidated) {
    if (changed.contains(QStringLiteral("ActiveProfile")) || invalidated.contains(QStringLiteral("ActiveProfile")))
        notify();
}

void LinuxPowerSourceService::poll() {
    auto reading = readSysfsPowerSupply(options_.powerSupplyRoot);
    const bool lowPower = isLowPowerModeEnabled();
    if (reading == lastPolled_ && lowPower == lastLowPower_) return;
    lastPolled_ = reading;
    lastLowPower_ = lowPower;
    notify();
}

void LinuxPowerSourceService::notify() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        fn = onChange_;
    }
    if (fn) fn();
}

} // namespace quorvel::platform
