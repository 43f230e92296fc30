/*
 * Stores settings through an exchangeable backend and exposes them as typed properties. The
 * in-memory backend keeps values in a container guarded by a mutex. The file backend opens
 * QSettings with a custom JSON format on every call and syncs around each read or write, so edits
 * other programs make to the file are seen. It maps values between JSON, QVariant and
 * SettingValue, tagging dates with a "$date" object and other unrepresentable values with a
 * "$json" text. SettingsStore reads each key through lenient conversions with a default, and
 * writes through writeValue, which emits changed; some setters clamp or sanitise the value first.
 */
#include "Agents/SettingsStore.h"

#include <QIODevice>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <algorithm>
#include <cmath>
#include <limits>

#include "Foundation/Json.h"
#include "Foundation/Paths.h"

namespace quorvel {

// ---- in-memory backend ----

std::optional<SettingValue> InMemorySettingsBackend::value(const std::string& key) {
    // The lock keeps reads and writes from different threads from racing on values_.
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void InMemorySettingsBackend::setValue(const std::string& key, const SettingValue& value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
}

void InMemorySettingsBackend::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    values_.erase(key);
}

// ---- JSON file backend over QSettings ----

namespace {

// These are the keys of single-entry marker objects: one holds a date as seconds since 1970, the
// other holds any other JSON value as text.
const char* kDateKey = "$date";
const char* kJsonKey = "$json";

QVariant jsonToVariant(const Json& v) {
    switch (v.type()) {
    case Json::value_t::boolean:
        return QVariant(v.get<bool>());
    case Json::value_t::number_integer:
        return QVariant(static_cast<qlonglong>(v.get<int64_t>()));
    // An unsigned number that fits in int64 stays an integer; a larger one, e.g. 2^63, becomes a
    // double and may lose exactness.
    case Json::value_t::number_unsigned: {
        auto i = json::asInt64(v);
        if (i) return QVariant(static_cast<qlonglong>(*i));
        return QVariant(v.get<double>());
    }
    case Json::value_t::number_float:
        return QVariant(v.get<double>());
    case Json::value_t::string:
        return QVariant(QString::fromStdString(v.get<std::string>()));
    case Json::value_t::object:
        // Only an object whose one key is $date, holding a number, counts as a date;
        // {"$date":"x"}, or a $date object with a second key, falls through to the verbatim case.
        if (v.size() == 1 && v.contains(kDateKey) && v[kDateKey].is_number()) {
            QVariantMap m;
            m.insert(kDateKey, v[kDateKey].get<double>());
            return m;
        }
        [[fallthrough]];
    default: {
        // Kept verbatim so that a value another program stored survives our writes.
        QVariantMap m;
        // Arrays, null and every other object are kept as their JSON text.
        m.insert(kJsonKey, QString::fromStdString(dumpJson(v)));
        return m;
    }
    }
}

std::optional<Json> variantToJson(const QVariant& v) {
    // The inverse mapping, used on write; nullopt means the value has no JSON form, and
    // writeJsonSettings then leaves that key out of the file.
    switch (v.typeId()) {
    case QMetaType::Bool:
        return Json(v.toBool());
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
        return Json(static_cast<int64_t>(v.toLongLong()));
    case QMetaType::Double: {
        double d = v.toDouble();
        // A non-finite double is dropped because JSON cannot hold it, so its key disappears from
        // the written file.
        if (!std::isfinite(d)) return std::nullopt;
        return Json(d);
    }
    case QMetaType::QString:
        return Json(v.toString().toStdString());
    case QMetaType::QVariantMap: {
        QVariantMap m = v.toMap();
        if (m.contains(kDateKey)) {
            double d = m.value(kDateKey).toDouble();
            if (!std::isfinite(d)) return std::nullopt;
            Json o = Json::object();
            o[kDateKey] = d;
            return o;
        }
        // The kept text is parsed back so that it is written as real JSON instead of a string; if
        // parsing fails, the key is dropped.
        if (m.contains(kJsonKey)) return parseJson(m.value(kJsonKey).toString().toStdString());
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

bool readJsonSettings(QIODevice& device, QSettings::SettingsMap& map) {
    QByteArray bytes = device.readAll();
    // Text that is only whitespace also counts as empty.
    if (bytes.trimmed().isEmpty()) return true; // an empty file is an empty store
    auto parsed = parseJson(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    // Unparsable text or a top-level non-object fails the read, and QSettings reports that as a
    // format error.
    if (!parsed || !parsed->is_object()) return false;
    for (const auto& [key, value] : parsed->items()) map.insert(QString::fromStdString(key), jsonToVariant(value));
    return true;
}

bool writeJsonSettings(QIODevice& device, const QSettings::SettingsMap& map) {
    Json out = Json::object();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (auto j = variantToJson(it.value())) out[it.key().toStdString()] = *j;
    }
    std::string text = dumpJson(out, 2) + "\n";
    // The write counts as successful only when every byte was written.
    return device.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size());
}

QSettings::Format jsonFormat() {
    // The format is registered once per process, on the first call, and the static keeps the
    // returned format for every later QSettings instance.
    static const QSettings::Format format =
        QSettings::registerFormat("json", readJsonSettings, writeJsonSettings, Qt::CaseSensitive);
    return format;
}

} // namespace

// Calling jsonFormat here registers the format before any value or setValue call needs it.
JsonFileSettingsBackend::JsonFileSettingsBackend(std::string path) : path_(std::move(path)) { jsonFormat(); }

std::optional<SettingValue> JsonFileSettingsBackend::value(const std::string& key) {
    std::lock_guard lock(mutex_);
    // A fresh QSettings object on every call, under mutex_, so each operation works on the file as
    // it currently is.
    QSettings settings(QString::fromStdString(path_), jsonFormat());
    settings.sync(); // picks up edits other programs made to the file
    QVariant v = settings.value(QString::fromStdString(key));
    // An invalid variant means the key is absent.
    if (!v.isValid()) return std::nullopt;
    switch (v.typeId()) {
    case QMetaType::Bool:
        return SettingValue(v.toBool());
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
        return SettingValue(static_cast<int64_t>(v.toLongLong()));
    case QMetaType::Double:
        return SettingValue(v.toDouble());
    case QMetaType::QString:
        return SettingValue(v.toString().toStdString());
    case QMetaType::QVariantMap: {
        QVariantMap m = v.toMap();
        // A $date map becomes a Date; any other map is kept opaque as an OtherSettingValue holding
        // its $json text.
        if (m.contains(kDateKey)) return SettingValue(Date::fromSecondsSince1970(m.value(kDateKey).toDouble()));
        return SettingValue(OtherSettingValue{m.value(kJsonKey).toString().toStdString()});
    }
    default:
        // Any other variant type is kept as an opaque value, so the store's readers see it as no
        // usable value.
        return SettingValue(OtherSettingValue{});
    }
}

void JsonFileSettingsBackend::setValue(const std::string& key, const SettingValue& value) {
    std::lock_guard lock(mutex_);
    QSettings settings(QString::fromStdString(path_), jsonFormat());
    // Syncing before the set merges keys another program wrote in the meantime instead of
    // overwriting them with a stale copy; the sync after it flushes the change at once.
    settings.sync();
    QVariant v = std::visit(
        [](const auto& x) -> QVariant {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, bool>) return QVariant(x);
            else if constexpr (std::is_same_v<T, int64_t>) return QVariant(static_cast<qlonglong>(x));
            else if constexpr (std::is_same_v<T, double>) return QVariant(x);
            else if constexpr (std::is_same_v<T, std::string>) return QVariant(QString::fromStdString(x));
            else if constexpr (std::is_same_v<T, Date>) {
                QVariantMap m;
                // A Date is stored as seconds since 1970 under $date, the form value reads back.
                m.insert(kDateKey, x.secondsSince1970());
                return m;
            } else {
                QVariantMap m;
                // An opaque value keeps its JSON text under $json, so it round-trips unchanged.
                m.insert(kJsonKey, QString::fromStdString(x.json));
                return m;
            }
        },
        value);
    settings.setValue(QString::fromStdString(key), v);
    settings.sync();
}

void JsonFileSettingsBackend::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    QSettings settings(QString::fromStdString(path_), jsonFormat());
    settings.sync();
    settings.remove(QString::fromStdString(key));
    settings.sync();
}

// ---- the store ----

namespace keys = settings_keys;

namespace {

std::optional<bool> asBool(const std::optional<SettingValue>& v) {
    if (!v) return std::nullopt;
    if (auto b = std::get_if<bool>(&*v)) return *b;
    if (auto i = std::get_if<int64_t>(&*v)) {
        if (*i == 0 || *i == 1) return *i == 1;
    }
    if (auto d = std::get_if<double>(&*v)) {
        if (*d == 0.0 || *d == 1.0) return *d == 1.0;
    }
    return std::nullopt;
}

std::optional<double> asDouble(const std::optional<SettingValue>& v) {
    if (!v) return std::nullopt;
    if (auto d = std::get_if<double>(&*v)) return *d;
    if (auto i = std::get_if<int64_t>(&*v)) {
        // Only a whole number that a double holds exactly.
        double d = static_cast<double>(*i);
        // The bound is checked first because casting 2^63 or more to int64_t is undefined; the
        // round trip then rejects integers the double rounded, e.g. 9007199254740993 (2^53+1).
        if (d < 9223372036854775808.0 && static_cast<int64_t>(d) == *i) return d;
    }
    return std::nullopt;
}

std::optional<int64_t> asInt(const std::optional<SettingValue>& v) {
    if (!v) return std::nullopt;
    if (auto i = std::get_if<int64_t>(&*v)) return *i;
    if (auto d = std::get_if<double>(&*v)) {
        // Only finite whole doubles in [-2^63, 2^63) convert; 2.5 or 1e19 give nullopt.
        if (std::isfinite(*d) && *d == std::trunc(*d) && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
            return static_cast<int64_t>(*d);
    }
    return std::nullopt;
}

} // namespace

SettingsStore& SettingsStore::shared() {
    // The store is heap-allocated and never deleted, so it stays valid during static destruction;
    // its backend is the JSON file at the settings path.
    static SettingsStore* store =
        new SettingsStore(std::make_shared<JsonFileSettingsBackend>(paths::settingsFilePath()));
    return *store;
}

SettingsStore::SettingsStore(std::shared_ptr<SettingsBackend> backend, std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), backend_(std::move(backend)), clock_(std::move(clock)) {}

bool SettingsStore::readBool(const char* key, bool fallback) const {
    // A missing key, or a value asBool cannot read, gives the fallback.
    return asBool(backend_->value(key)).value_or(fallback);
}

void SettingsStore::writeValue(const char* key, const SettingValue& value) {
    backend_->setValue(key, value);
    // changed is emitted after every write, even when the new value equals the stored one.
    emit changed();
}

// Each getter carries its own default; resetToDefaults below writes the same values, so the two
// lists must change together.
bool SettingsStore::masterEnabled() const { return readBool(keys::masterEnabled, true); }
void SettingsStore::setMasterEnabled(bool v) { writeValue(keys::masterEnabled, v); }
bool SettingsStore::manualHoldEnabled() const { return readBool(keys::manualHoldEnabled, false); }
void SettingsStore::setManualHoldEnabled(bool v) { writeValue(keys::manualHoldEnabled, v); }
double SettingsStore::releaseDelaySeconds() const {
    return asDouble(backend_->value(keys::releaseDelaySeconds)).value_or(30.0);
}
void SettingsStore::setReleaseDelaySeconds(double v) {
    // JSON cannot hold NaN or infinities: store the nearest finite meaning.
    if (std::isnan(v)) v = 0.0;
    // E.g. +inf is stored as the largest finite double and -inf as the lowest.
    if (std::isinf(v)) v = v > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    writeValue(keys::releaseDelaySeconds, v);
}
int64_t SettingsStore::batteryFloorPercent() const {
    return asInt(backend_->value(keys::batteryFloorPercent)).value_or(15);
}
void SettingsStore::setBatteryFloorPercent(int64_t v) {
    // The value is stored clamped to 5..50, so 80 becomes 50; the getter does not clamp, so a file
    // edited by hand to 3 reads back as 3.
    writeValue(keys::batteryFloorPercent, std::clamp<int64_t>(v, 5, 50));
}
bool SettingsStore::onlyOnAC() const { return readBool(keys::onlyOnAC, false); }
void SettingsStore::setOnlyOnAC(bool v) { writeValue(keys::onlyOnAC, v); }
bool SettingsStore::deepLidProtectionEnabled() const { return readBool(keys::deepLidProtectionEnabled, true); }
void SettingsStore::setDeepLidProtectionEnabled(bool v) { writeValue(keys::deepLidProtectionEnabled, v); }
bool SettingsStore::preventDisplaySleep() const { return readBool(keys::preventDisplaySleep, false); }
void SettingsStore::setPreventDisplaySleep(bool v) { writeValue(keys::preventDisplaySleep, v); }
bool SettingsStore::launchAtLogin() const { return readBool(keys::launchAtLogin, false); }
void SettingsStore::setLaunchAtLogin(bool v) { writeValue(keys::launchAtLogin, v); }
bool SettingsStore::notificationsEnabled() const { return readBool(keys::notificationsEnabled, true); }
void SettingsStore::setNotificationsEnabled(bool v) { writeValue(keys::notificationsEnabled, v); }
bool SettingsStore::soundEnabled() const { return readBool(keys::soundEnabled, true); }
void SettingsStore::setSoundEnabled(bool v) { writeValue(keys::soundEnabled, v); }
bool SettingsStore::hasCompletedOnboarding() const { return readBool(keys::hasCompletedOnboarding, false); }
void SettingsStore::setHasCompletedOnboarding(bool v) { writeValue(keys::hasCompletedOnboarding, v); }

std::optional<Date> SettingsStore::pauseUntil() const {
    auto v = backend_->value(keys::pauseUntil);
    if (!v) return std::nullopt;
    // Only a stored Date counts; a value of any other type reads as not paused.
    if (auto d = std::get_if<Date>(&*v)) return *d;
    return std::nullopt;
}

void SettingsStore::setPauseUntil(std::optional<Date> v) {
    if (v) {
        writeValue(keys::pauseUntil, *v);
    } else {
        // Clearing removes the key instead of writing a value, and since writeValue is bypassed,
        // changed is emitted here.
        backend_->remove(keys::pauseUntil);
        emit changed();
    }
}

PolicyConfiguration SettingsStore::policyConfig() const {
    bool master = masterEnabled();
    bool manual = manualHoldEnabled();
    int64_t floor = batteryFloorPercent();
    bool ac = onlyOnAC();
    double delay = releaseDelaySeconds();
    bool deep = deepLidProtectionEnabled();
    // Two of the arguments are fixed constants here and are not read from the store.
    return PolicyConfiguration::make(master, manual, floor, 3, ac, delay, 900.0, deep);
}

void SettingsStore::pause(double durationSeconds) {
    // The deadline is now plus the duration in seconds since 1970, e.g. now 1000 with a 600-second
    // pause gives a deadline of 1600.
    double deadline = clock_->now().secondsSince1970() + durationSeconds;
    // A deadline must stay a storable number: NaN pauses nothing, infinities clamp.
    if (std::isnan(deadline)) deadline = clock_->now().secondsSince1970();
    if (std::isinf(deadline))
        deadline = deadline > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    setPauseUntil(Date::fromSecondsSince1970(deadline));
}

void SettingsStore::resume() { setPauseUntil(std::nullopt); }

void SettingsStore::resetToDefaults() {
    // Each key goes through its setter, so changed is emitted eleven times, once per key;
    // launchAtLogin is not among them and keeps its value.
    setMasterEnabled(true);
    setManualHoldEnabled(false);
    setReleaseDelaySeconds(30.0);
    setBatteryFloorPercent(15);
    setOnlyOnAC(false);
    setDeepLidProtectionEnabled(true);
    setPreventDisplaySleep(false);
    setNotificationsEnabled(true);
    setSoundEnabled(true);
    setPauseUntil(std::nullopt);
    setHasCompletedOnboarding(false);
}

} // namespace quorvel
