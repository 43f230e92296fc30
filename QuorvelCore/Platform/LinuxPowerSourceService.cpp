/*
 * Describes the machine's first power source and its low-power mode on Linux. While UPower owns
 * its bus name and has answered for both the display device and the manager's OnBattery, readings
 * come from those answers, kept current by PropertiesChanged; otherwise the sysfs power_supply
 * directory is read, and polled while notifications are started. The power-profiles daemon,
 * followed under two bus names, tells the active profile, and "power-saver" means low-power mode.
 * Each owner change bumps an epoch, so an answer asked of an earlier owner is dropped. State is
 * kept under mutex_, and the change callback runs without it.
 */
#include "Platform/LinuxPowerSourceService.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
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

// Compared with the display device's State; any other value reads as not charging.
constexpr uint32_t kUPowerStateCharging = 1;

// A small sysfs attribute: its first line without surrounding white space;
// absent when unreadable. Reads at most 4 KiB (sysfs files are tiny).
std::optional<std::string> readAttribute(const fs::path& file) {
    // Unreadable or missing files yield absent, which every caller treats as "attribute not
    // there".
    auto read = readKernelFile(file.string(), 4096);
    if (!read) return std::nullopt;
    std::string& text = *read;
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    const auto first = text.find_first_not_of(" \t\r");
    // A line of only white space is present but empty, not absent.
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t\r");
    // For example "  Charging \r\nrest" becomes "Charging".
    return text.substr(first, last - first + 1);
}

std::optional<int64_t> readInteger(const fs::path& file) {
    auto text = readAttribute(file);
    if (!text) return std::nullopt;
    return parseInt64(*text);
}

// now / rate in hours, as whole minutes; absent unless both are positive.
std::optional<int64_t> minutesLeft(std::optional<int64_t> amount, std::optional<int64_t> rate) {
    // For example amount 45 and rate 20 give 45 / 20 * 60 = 135 minutes; the fraction is
    // truncated. The 9e18 bound keeps the cast within int64.
    if (!amount || !rate || *amount <= 0 || *rate <= 0) return std::nullopt;
    const double minutes = static_cast<double>(*amount) / static_cast<double>(*rate) * 60.0;
    if (!std::isfinite(minutes) || minutes >= 9.0e18) return std::nullopt;
    return static_cast<int64_t>(minutes);
}

} // namespace

std::optional<PowerSourceDescription> readSysfsPowerSupply(const std::string& root) {
    std::error_code ec;
    std::vector<fs::path> entries;
    // Listing stops at the first error, so a missing root gives no entries and the result is
    // absent.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    // Sorted so the same battery is chosen each time: BAT0 before BAT1.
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
            // Only the first system battery in sorted order is described; later ones are ignored.
            if (!battery) battery = entry;
        } else if (*type == "Mains" || type->rfind("USB", 0) == 0) {
            sawExternalSupply = true;
            // One online external supply among several is enough for AC.
            if (readInteger(entry / "online").value_or(0) == 1) externalOnline = true;
        }
    }
    // Mains without any battery still gives absent.
    if (!battery) return std::nullopt;

    PowerSourceDescription d;
    const auto status = readAttribute(*battery / "status");
    if (status) d.isCharging = (*status == "Charging");
    // Without a mains entry, a battery that is not discharging is on external power.
    const bool onAC = sawExternalSupply ? externalOnline : (status && *status != "Discharging");
    d.powerSourceState = onAC ? kACPowerState : kBatteryPowerState;

    // A percentage is preferred; otherwise the energy pair, then the charge pair. A "now" without
    // its "full" leaves both capacities absent.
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

    // Time to empty is given only while discharging.
    if (status && *status == "Discharging") {
        // The kernel's estimate in seconds is preferred: 5400 becomes 90 minutes; a value of zero
        // or less falls through to the computed estimates.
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

// The order of profiles_ decides which daemon isLowPowerModeEnabled asks first.
LinuxPowerSourceService::LinuxPowerSourceService(Options options) : options_(std::move(options)) {
    // power-profiles-daemon under its historic name, then under UPower's.
    profiles_.push_back({QStringLiteral("net.hadess.PowerProfiles"), QStringLiteral("/net/hadess/PowerProfiles")});
    profiles_.push_back({QStringLiteral("org.freedesktop.UPower.PowerProfiles"),
                         QStringLiteral("/org/freedesktop/UPower/PowerProfiles")});
    QDBusConnection bus = options_.systemBus;
    // Without a system bus upowerOwner_ stays empty, so every reading comes from sysfs.
    if (!bus.isConnected()) return;  // no UPower: sysfs
    QStringList names{kUPower};
    for (const auto& p : profiles_) names << p.service;
    // Watch first, then ask: a change after the answer comes as a signal after it.
    auto* watcher = new QDBusServiceWatcher(QString(), bus, QDBusServiceWatcher::WatchForOwnerChange, this);
    watcher->setWatchedServices(names);
    QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this,
                     [this](const QString& name, const QString&, const QString& owner) { ownerChanged(name, owner); });
    const QString changed = QStringLiteral("PropertiesChanged");
    const char* slot = SLOT(propertiesChanged(QDBusMessage));
    // PropertiesChanged of the display device, the UPower manager and each profile daemon all land
    // in propertiesChanged.
    bus.connect(kUPower, kDisplayDevicePath, kProperties, changed, this, slot);
    bus.connect(kUPower, kUPowerPath, kProperties, changed, this, slot);
    for (const auto& p : profiles_) bus.connect(p.service, p.path, kProperties, changed, this, slot);
    // The initial owner takes the same path as a later owner change, so both cases are handled in
    // ownerChanged alone.
    for (const QString& name : names)
        askNameOwner(bus, name, this, [this, name](const QString& owner) { ownerChanged(name, owner); });
}

// Clears the callback and stops the poll timer before the members go.
LinuxPowerSourceService::~LinuxPowerSourceService() { stopNotifications(); }

void LinuxPowerSourceService::ownerChanged(const QString& name, const QString& owner) {
    if (name == kUPower) {
        {
            std::lock_guard lock(mutex_);
            // The epoch check lets the first report through even when its owner is empty; later
            // duplicates, such as askNameOwner's answer after the watcher's signal, change
            // nothing.
            if (owner == upowerOwner_ && upowerEpoch_ > 0) return;  // the same owner, told twice
            upowerOwner_ = owner;
            // The new epoch turns in-flight answers from the former owner into no-ops.
            ++upowerEpoch_;
            // Until both answers arrive again, firstPowerSource reads sysfs and updatePolling
            // restarts polling if notifications are started.
            deviceAnswered_ = managerAnswered_ = false;
            device_.reset();
            onBattery_.reset();
        }
        if (!owner.isEmpty()) readUPower();
        updatePolling();
        notify();
        return;
    }
    for (size_t i = 0; i < profiles_.size(); ++i) {
        if (profiles_[i].service != name) continue;
        {
            std::lock_guard lock(mutex_);
            ProfileDaemon& p = profiles_[i];
            if (owner == p.owner && p.epoch > 0) return;
            p.owner = owner;
            ++p.epoch;
            p.activeProfile.reset();
        }
        // A lost daemon is announced at once; a new one only after its profile was read.
        if (!owner.isEmpty()) readProfile(i);
        else notify();
    }
}

void LinuxPowerSourceService::readUPower() {
    uint64_t epoch;
    {
        std::lock_guard lock(mutex_);
        epoch = upowerEpoch_;
    }
    // Nobody waits for these: they count whenever they come, from the owner that was asked.
    askAllProperties(
        options_.systemBus, kUPower, kDisplayDevicePath, kUPowerDevice, this,
        [this, epoch](std::optional<QVariantMap> device) {
            {
                std::lock_guard lock(mutex_);
                // A stale epoch means the owner changed after the question was sent.
                if (epoch != upowerEpoch_) return;
                // A failed read stores absent but still counts as answered, so firstPowerSource
                // then reports no power source rather than reading sysfs.
                device_ = std::move(device);
                deviceAnswered_ = true;
            }
            updatePolling();
            notify();
        },
        kDBusNoTimeLimit);
    askAllProperties(
        options_.systemBus, kUPower, kUPowerPath, kUPower, this,
        [this, epoch](std::optional<QVariantMap> manager) {
            {
                std::lock_guard lock(mutex_);
                if (epoch != upowerEpoch_) return;
                const QVariant onBattery = manager ? manager->value(QStringLiteral("OnBattery")) : QVariant();
                // A non-bool OnBattery leaves the earlier value, which is unset right after an
                // owner change.
                if (onBattery.typeId() == QMetaType::Bool) onBattery_ = onBattery.toBool();
                managerAnswered_ = true;
            }
            updatePolling();
            notify();
        },
        kDBusNoTimeLimit);
}

void LinuxPowerSourceService::readProfile(size_t index) {
    uint64_t epoch;
    QString service, path;
    {
        std::lock_guard lock(mutex_);
        epoch = profiles_[index].epoch;
        service = profiles_[index].service;
        path = profiles_[index].path;
    }
    askProperty(
        options_.systemBus, service, path, service, QStringLiteral("ActiveProfile"), this,
        [this, index, epoch](std::optional<QVariant> profile) {
            {
                std::lock_guard lock(mutex_);
                ProfileDaemon& p = profiles_[index];
                // A failed read leaves activeProfile unset, so this daemon is skipped by
                // isLowPowerModeEnabled.
                if (epoch != p.epoch || !profile) return;
                p.activeProfile = profile->toString();
            }
            notify();
        },
        kDBusNoTimeLimit);
}

bool LinuxPowerSourceService::upowerAnsweredLocked() const {
    // All three are needed; one missing answer keeps the sysfs path.
    return !upowerOwner_.isEmpty() && deviceAnswered_ && managerAnswered_;
}

bool LinuxPowerSourceService::readsUPower() const {
    std::lock_guard lock(mutex_);
    return upowerAnsweredLocked();
}

std::optional<PowerSourceDescription> LinuxPowerSourceService::upowerDescriptionLocked() const {
    // The display device is present only when the machine has a battery.
    if (!device_ || !device_->value(QStringLiteral("IsPresent")).toBool()) return std::nullopt;
    PowerSourceDescription d;
    // With OnBattery unknown the description keeps its default state.
    if (onBattery_) d.powerSourceState = *onBattery_ ? kBatteryPowerState : kACPowerState;
    const QVariant state = device_->value(QStringLiteral("State"));
    if (state.isValid()) d.isCharging = state.toUInt() == kUPowerStateCharging;
    const QVariant percentage = device_->value(QStringLiteral("Percentage"));
    bool ok = false;
    const double pct = percentage.toDouble(&ok);
    // Truncated, so 87.6 percent becomes 87.
    if (ok && std::isfinite(pct) && std::fabs(pct) < 9.0e18) {
        d.currentCapacity = static_cast<int64_t>(pct);
        d.maxCapacity = 100;
    }
    const QVariant tte = device_->value(QStringLiteral("TimeToEmpty"));
    // Seconds to minutes: 3660 becomes 61; zero stays 0 minutes, unlike the sysfs path, which
    // skips it.
    if (tte.isValid()) d.timeToEmptyMinutes = tte.toLongLong() / 60;
    return d;
}

std::optional<PowerSourceDescription> LinuxPowerSourceService::firstPowerSource() {
    {
        std::lock_guard lock(mutex_);
        // Once UPower has answered, its result stands even when absent.
        if (upowerAnsweredLocked()) return upowerDescriptionLocked();
    }
    return readSysfsPowerSupply(options_.powerSupplyRoot);
}

bool LinuxPowerSourceService::isLowPowerModeEnabled() {
    std::lock_guard lock(mutex_);
    // The first daemon on the bus that has told its profile.
    for (const auto& p : profiles_)
        if (!p.owner.isEmpty() && p.activeProfile) return *p.activeProfile == QStringLiteral("power-saver");
    return false;
}

bool LinuxPowerSourceService::startNotifications(std::function<void()> onChange) {
    // Stopping first drops any running timer, so the poll baseline is read afresh.
    stopNotifications();
    {
        std::lock_guard lock(mutex_);
        onChange_ = std::move(onChange);
        started_ = true;
    }
    updatePolling();
    // Always succeeds; UPower signals arrive whether or not notifications are started.
    return true;
}

void LinuxPowerSourceService::stopNotifications() {
    {
        std::lock_guard lock(mutex_);
        onChange_ = nullptr;
        started_ = false;
    }
    updatePolling();
}

void LinuxPowerSourceService::updatePolling() {
    bool poll;
    {
        std::lock_guard lock(mutex_);
        // sysfs is polled while readings come from it.
        poll = started_ && !upowerAnsweredLocked();
    }
    if (!poll) {
        timer_.reset();
        return;
    }
    // A running timer keeps its baseline; only a new timer reads one.
    if (timer_) return;
    // The baseline makes the first tick notify only if the reading actually changed.
    lastPolled_ = readSysfsPowerSupply(options_.powerSupplyRoot);
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(static_cast<int>(options_.pollInterval.count()));
    QObject::connect(timer_.get(), &QTimer::timeout, this, &LinuxPowerSourceService::poll);
    timer_->start();
}

void LinuxPowerSourceService::propertiesChanged(const QDBusMessage& message) {
    // PropertiesChanged(s interface, a{sv} changed, as invalidated)
    const QVariantList args = message.arguments();
    if (args.size() < 3) return;
    const QString interface = args.at(0).toString();
    // unwrapProperties turns the D-Bus wrapped values into plain variants before they are merged.
    const QVariantMap changed = unwrapProperties(qdbus_cast<QVariantMap>(args.at(1)));
    const QStringList invalidated = qdbus_cast<QStringList>(args.at(2));
    const QString path = message.path();
    if (path == kDisplayDevicePath || path == kUPowerPath) {
        bool reread = false;
        {
            std::lock_guard lock(mutex_);
            if (path == kDisplayDevicePath && interface == kUPowerDevice) {
                // Before the first answer the payload is part of what that answer brings.
                if (device_)
                    for (auto it = changed.begin(); it != changed.end(); ++it) device_->insert(it.key(), it.value());
                // A device that could not be read when asked is there now: read it whole.
                reread = (device_.has_value() && !invalidated.isEmpty()) || (deviceAnswered_ && !device_);
            } else if (path == kUPowerPath && interface == kUPower) {
                const QVariant onBattery = changed.value(QStringLiteral("OnBattery"));
                const bool toldOnBattery =
                    onBattery.typeId() == QMetaType::Bool || invalidated.contains(QStringLiteral("OnBattery"));
                // Before the manager's answer the value is left to that answer.
                if (managerAnswered_ && onBattery.typeId() == QMetaType::Bool) onBattery_ = onBattery.toBool();
                reread = managerAnswered_ && invalidated.contains(QStringLiteral("OnBattery"));
                // The power source changed while the display device could not be
                // read: it may be there now (the battery floor needs it), and
                // UPower may tell only the manager's OnBattery.
                reread = reread || (toldOnBattery && deviceAnswered_ && !device_);
            }
        }
        // A property said changed without its value: read afresh (UPower sends values).
        if (reread) readUPower();
        notify();  // every PropertiesChanged of UPower is a change notification
        return;
    }
    for (size_t i = 0; i < profiles_.size(); ++i) {
        bool reread = false;
        {
            std::lock_guard lock(mutex_);
            ProfileDaemon& p = profiles_[i];
            if (path != p.path || interface != p.service) continue;
            const QString key = QStringLiteral("ActiveProfile");
            // A daemon's signal that mentions neither a new nor an invalidated ActiveProfile
            // returns without notifying.
            if (changed.contains(key)) p.activeProfile = changed.value(key).toString();
            else if (invalidated.contains(key)) reread = true;
            else return;
        }
        if (reread) readProfile(i);
        else notify();
        return;
    }
}

void LinuxPowerSourceService::poll() {
    auto reading = readSysfsPowerSupply(options_.powerSupplyRoot);
    // Relies on PowerSourceDescription equality: an unchanged reading stays silent.
    if (reading == lastPolled_) return;
    lastPolled_ = reading;
    notify();
}

void LinuxPowerSourceService::notify() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called outside it, so the callback may call the service's
        // queries, which take the same lock.
        fn = onChange_;
    }
    if (fn) fn();
}

} // namespace quorvel::platform
