/*
 * Persists settings as key/value pairs and reads them back as typed values.
 * InMemorySettingsBackend keeps a locked map. JsonFileSettingsBackend keeps the parsed JSON object
 * and reads the file again only when its stamp changed or was too recent. It refuses to write a
 * file it could not read, sets aside one that did not parse, and rewrites the whole object
 * atomically on each change. SettingsReadBatch lets the reads of one thread share one look at the
 * file. SettingsStore converts stored values leniently, reads unusable ones as defaults and emits
 * changed after each write.
 */
#include "Policy/SettingsStore.h"

#include <QString>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <sys/stat.h>

#include "Foundation/Json.h"
#include "Foundation/Log.h"
#include "Foundation/Numbers.h"
#include "Foundation/OutsideFile.h"
#include "Foundation/Paths.h"
#include "Foundation/TemporaryFiles.h"

namespace quorvel {

// ---- in-memory backend ----

std::optional<SettingValue> InMemorySettingsBackend::value(const std::string& key) {
    // Each call takes mutex_, so the map can be used from several threads; values() hands out a
    // copy.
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

std::map<std::string, SettingValue> InMemorySettingsBackend::values() {
    std::lock_guard lock(mutex_);
    return values_;
}

// ---- JSON file backend ----
//
// The parsed contents are kept and the file is read again only when it changed:
// another inode, size, or modification/change time (to the nanosecond). A
// version whose time stamp is within kRacyWindowNs of the moment it was read is
// read again at the next read too, since an edit in the same clock tick could
// leave every one of those unchanged.

namespace {

const char* kDateKey = "$date";
// 4 << 20 bytes is 4 MiB; a larger file is reported as too large, and the last parsed contents are
// kept.
constexpr std::size_t kMaxSettingsFileBytes = 4u << 20;
// 100 ms, in nanoseconds.
constexpr int64_t kRacyWindowNs = 100'000'000;

SettingValue settingFromJson(const Json& v) {
    switch (v.type()) {
    case Json::value_t::boolean:
        return v.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        // An integer that json::asInt64 accepts stays an int64_t; any other integer becomes a
        // double.
        if (auto i = json::asInt64(v)) return *i;
        return v.get<double>();
    case Json::value_t::number_float:
        return v.get<double>();
    case Json::value_t::string:
        return v.get<std::string>();
    case Json::value_t::object:
        // Only an object with exactly one numeric "$date" member is a Date, such as {"$date":
        // 1.5}. Any other object, or an array or null, is kept as its JSON text.
        if (v.size() == 1 && v.contains(kDateKey) && v[kDateKey].is_number())
            return Date::fromSecondsSince1970(v[kDateKey].get<double>());
        [[fallthrough]];
    default:
        return OtherSettingValue{dumpJson(v)};
    }
}

Json settingToJson(const SettingValue& value) {
    return std::visit(
        [](const auto& x) -> Json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Date>) {
                Json o = Json::object();
                // A non-finite date or double is written as 0, since JSON has no NaN or infinity.
                o[kDateKey] = std::isfinite(x.secondsSince1970()) ? x.secondsSince1970() : 0.0;
                return o;
            } else if constexpr (std::is_same_v<T, OtherSettingValue>) {
                // The kept text is parsed back; text that no longer parses becomes JSON null.
                return parseJson(x.json).value_or(Json());
            } else if constexpr (std::is_same_v<T, double>) {
                return std::isfinite(x) ? Json(x) : Json(0.0);
            } else {
                return Json(x);
            }
        },
        value);
}

// Logs each stored setting whose value is of a type the setting cannot use
// (it reads as its default); defined with the readers below.
void reportIgnoredValues(const std::string& path, const std::map<std::string, SettingValue>& values);

bool isBlank(const std::string& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

} // namespace

namespace {
// Per-thread nesting depth and the id of the outermost open batch; 0 means no batch is open.
thread_local int batchDepth = 0;
thread_local uint64_t openBatch = 0;
std::atomic<uint64_t> nextBatch{1};
} // namespace

SettingsReadBatch::SettingsReadBatch() {
    // Only the outermost batch takes a new id. The shared counter starts at 1, so ids are never 0
    // and differ between threads.
    if (batchDepth++ == 0) openBatch = nextBatch.fetch_add(1, std::memory_order_relaxed);
}

SettingsReadBatch::~SettingsReadBatch() {
    if (--batchDepth == 0) openBatch = 0;
}

uint64_t SettingsReadBatch::current() { return openBatch; }

JsonFileSettingsBackend::JsonFileSettingsBackend(std::string path, std::shared_ptr<Clock> clock)
    : path_(std::move(path)), clock_(std::move(clock)) {
    // A write killed midway leaves its temporary behind.
    removeStaleTemporaries(path_);
}

void JsonFileSettingsBackend::adopt(Json contents) {
    contents_ = std::move(contents);
    rebuildValues();
}

void JsonFileSettingsBackend::rebuildValues() {
    values_.clear();
    // Every member is converted, including values of the wrong type; the store's readers judge
    // those later.
    for (const auto& [key, value] : contents_.items()) values_.emplace(key, settingFromJson(value));
}

void JsonFileSettingsBackend::refresh() {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        // ENOENT or ENOTDIR means the file is absent. The contents reset to an empty object only
        // on the change into that state.
        if (errno == ENOENT || errno == ENOTDIR) {
            // No file: every setting reads its default.
            if (state_ != FileState::absent) adopt(Json::object());
            state_ = FileState::absent;
            known_ = false;
            return;
        }
        // The path cannot even be looked at: keep what we have, touch nothing.
        markUnreadable(FileStamp{}, OutsideFileError::unreadable);
        known_ = false;
        return;
    }
    // The permission bits are kept so that a rewrite can reuse them.
    mode_ = st.st_mode & 07777;
    // Skips the read when the last stamp still matches and it was not taken too close to the
    // file's own change.
    if (known_ && FileStamp::of(st) == stamp_ && !racy_) return;

    OutsideFileRead file = readOutsideFile(path_, kMaxSettingsFileBytes);
    ++fileReads_;
    if (file.error == OutsideFileError::missing) {
        if (state_ != FileState::absent) adopt(Json::object());
        state_ = FileState::absent;
        known_ = false;
        return;
    }
    // The stamp comes from the read itself when the read got that far, otherwise from the stat
    // above.
    stamp_ = file.error == OutsideFileError::none || file.error == OutsideFileError::tooLarge ? file.stamp
                                                                                              : FileStamp::of(st);
    known_ = true;
    const auto now = static_cast<int64_t>(std::llround(clock_->now().secondsSince1970() * 1e9));
    // A file modified 30 ms before now is racy and is read again next time even with an unchanged
    // stamp; at 150 ms its stamp is trusted.
    racy_ = std::llabs(now - stamp_.modifiedNs) < kRacyWindowNs || std::llabs(now - stamp_.changedNs) < kRacyWindowNs;
    // Anything that is not a regular file, or cannot be read, keeps the previous values and blocks
    // writes.
    if (file.error == OutsideFileError::notRegular || file.error == OutsideFileError::unreadable) {
        markUnreadable(stamp_, file.error);
        return;
    }
    std::optional<Json> parsed;
    // Only a complete read is parsed; anything else goes to the branch below.
    if (file.ok()) parsed = parseJson(file.bytes);
    if (parsed && parsed->is_object()) {
        adopt(std::move(*parsed));
        state_ = FileState::parsed;
        // Said once per version of the file.
        if (!(loggedStamp_ && *loggedStamp_ == stamp_)) {
            loggedStamp_ = stamp_;
            reportIgnoredValues(path_, values_);
        }
        return;
    }
    // Caught mid-rewrite (empty), or not a JSON object: keep the last contents
    // that parsed, and say so once per version of the file.
    const bool blank = file.ok() && isBlank(file.bytes);
    // Blank means only whitespace, as in a file caught truncated mid-rewrite. Either state keeps
    // the previous values.
    state_ = blank ? FileState::blank : FileState::unparsable;
    if (!(loggedStamp_ && *loggedStamp_ == stamp_)) {
        loggedStamp_ = stamp_;
        const QString why = blank ? QStringLiteral("is empty")
                            : file.error == OutsideFileError::tooLarge
                                ? QStringLiteral("is too large (over %1 bytes)").arg(kMaxSettingsFileBytes)
                                : QStringLiteral("does not hold a JSON object");
        qCWarning(log::coordinator()).noquote()
            << QStringLiteral("Settings file %1 %2; keeping the settings last read").arg(QString::fromStdString(path_), why);
    }
}

void JsonFileSettingsBackend::markUnreadable(const FileStamp& stamp, OutsideFileError error) {
    state_ = FileState::unreadable;
    // Logged once per stamp, and the stamp is shared with refresh's other messages.
    if (loggedStamp_ && *loggedStamp_ == stamp) return;
    loggedStamp_ = stamp;
    qCWarning(log::coordinator()).noquote()
        << QStringLiteral("Settings file %1 is %2; keeping the settings last read and leaving the file untouched")
               .arg(QString::fromStdString(path_), QString::fromUtf8(describe(error)));
}

void JsonFileSettingsBackend::store() {
    if (state_ == FileState::unreadable) {
        // Never replace a file we could not read: the change lives in memory only.
        qCWarning(log::coordinator()).noquote()
            << QStringLiteral("Settings change not saved: %1 could not be read").arg(QString::fromStdString(path_));
        // values_ is rebuilt from contents_, which already holds the caller's change. Reads in
        // this process see that change until a later refresh adopts the file's contents.
        rebuildValues();
        return;
    }
    std::error_code ec;
    // A settings file that is a symbolic link (kept by a dotfiles manager) is
    // written where it points: replacing the link would leave its target stale.
    std::string writePath = path_;
    // When the link cannot be resolved, the link path itself is written.
    if (std::filesystem::is_symlink(path_, ec)) {
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(path_, ec);
        if (!ec) writePath = resolved.string();
    }
    const std::filesystem::path target(writePath);
    // Missing parent directories are created; an error here shows up as a failed write below.
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
    if (state_ == FileState::unparsable) {
        // A hand edit gone wrong is set aside, not lost.
        const std::string aside = writePath + ".unreadable-" + std::to_string(static_cast<long long>(::time(nullptr)));
        if (::rename(writePath.c_str(), aside.c_str()) == 0)
            qCWarning(log::coordinator()).noquote()
                << QStringLiteral("Settings file was not a JSON object; set aside as %1").arg(QString::fromStdString(aside));
    }
    // An existing file's permission bits are passed on; -1 is passed for a file that was absent.
    const int mode = state_ == FileState::absent ? -1 : static_cast<int>(mode_);
    const std::string text = dumpJson(contents_, 2) + "\n";
    // Rebuilt before the write, so a failed write still leaves the change visible in memory.
    rebuildValues();
    if (!writeFileAtomically(writePath, text, mode)) {
        qCWarning(log::coordinator()) << "Could not write settings file" << QString::fromStdString(writePath);
        return;
    }
    // Read our own file back at the next read (cheap, and it keeps one rule).
    known_ = false;
    state_ = FileState::parsed;
}

void JsonFileSettingsBackend::refreshForRead() {
    const uint64_t batch = SettingsReadBatch::current();
    // Inside a batch, only the first read on this backend looks at the file; outside a batch (id
    // 0) every read does. Two reads in one batch raise fileLooks by 1.
    if (batch != 0 && batch == refreshedInBatch_) return;
    ++fileLooks_;
    refresh();
    refreshedInBatch_ = batch;
}

std::optional<SettingValue> JsonFileSettingsBackend::value(const std::string& key) {
    std::lock_guard lock(mutex_);
    refreshForRead();
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::map<std::string, SettingValue> JsonFileSettingsBackend::values() {
    std::lock_guard lock(mutex_);
    refreshForRead();
    return values_;
}

void JsonFileSettingsBackend::setValue(const std::string& key, const SettingValue& value) {
    std::lock_guard lock(mutex_);
    // Refreshed first, so the write starts from the file's latest contents and keeps keys changed
    // by another writer.
    refresh();
    contents_[key] = settingToJson(value);
    store();
}

void JsonFileSettingsBackend::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    refresh();
    // Removing a key that is not there writes nothing.
    if (!contents_.contains(key)) return;
    contents_.erase(key);
    store();
}

// fileReads counts actual reads of the file's bytes. fileLooks counts the calls from
// refreshForRead that a batch did not skip.
uint64_t JsonFileSettingsBackend::fileReads() const {
    std::lock_guard lock(mutex_);
    return fileReads_;
}

uint64_t JsonFileSettingsBackend::fileLooks() const {
    std::lock_guard lock(mutex_);
    return fileLooks_;
}

// ---- the store ----

namespace keys = settings_keys;
namespace defaults = settings_defaults;

namespace {

std::optional<bool> asBool(const std::optional<SettingValue>& v) {
    if (!v) return std::nullopt;
    if (auto b = std::get_if<bool>(&*v)) return *b;
    // Accepts true and false and the numbers 0 and 1. 1 gives true; 2 gives nothing, so the
    // setting reads as its default.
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
        // 9223372036854775808.0 is 2^63. INT64_MAX rounds up to it and is rejected, and 2^53 + 1
        // fails the round trip.
        if (d < 9223372036854775808.0 && static_cast<int64_t>(d) == *i) return d;
    }
    return std::nullopt;
}

std::optional<int64_t> asInt(const std::optional<SettingValue>& v) {
    if (!v) return std::nullopt;
    if (auto i = std::get_if<int64_t>(&*v)) return *i;
    // A double counts only when exactInt64 accepts it.
    if (auto d = std::get_if<double>(&*v)) return exactInt64(*d);
    return std::nullopt;
}

bool isDate(const std::optional<SettingValue>& v) { return v && std::holds_alternative<Date>(*v); }

// What each setting takes, and whether a stored value is one.
struct SettingKind {
    const char* key;
    const char* expected;
    bool (*usable)(const std::optional<SettingValue>&);
};
// One entry for each key checked when a file is read; the getters' own readers decide whether a
// value is usable.
constexpr SettingKind kSettingKinds[] = {
    {keys::masterEnabled, "true or false", [](const std::optional<SettingValue>& v) { return asBool(v).has_value(); }},
    {keys::manualHoldEnabled, "true or false", [](const std::optional<SettingValue>& v) { return asBool(v).has_value(); }},
    {keys::releaseDelaySeconds, "a number", [](const std::optional<SettingValue>& v) { return asDouble(v).has_value(); }},
    {keys::batteryFloorPercent, "a whole number", [](const std::optional<SettingValue>& v) { return asInt(v).has_value(); }},
    {keys::onlyOnAC, "true or false", [](const std::optional<SettingValue>& v) { return asBool(v).has_value(); }},
    {keys::deepLidProtectionEnabled, "true or false", [](const std::optional<SettingValue>& v) { return asBool(v).has_value(); }},
    {keys::preventDisplaySleep, "true or false", [](const std::optional<SettingValue>& v) { return asBool(v).has_value(); }},
    {keys::launchAtLogin, "true or false", [](const std::optional<SettingValue>& v) { return asBool(v).has_value(); }},
    {keys::notificationsEnabled, "true or false", [](const std::optional<SettingValue>& v) { return asBool(v).has_value(); }},
    {keys::soundEnabled, "true or false", [](const std::optional<SettingValue>& v) { return asBool(v).has_value(); }},
    {keys::hasCompletedOnboarding, "true or false", [](const std::optional<SettingValue>& v) { return asBool(v).has_value(); }},
    {keys::pauseUntil, "a date ({\"$date\": seconds since 1970})", isDate},
};

void reportIgnoredValues(const std::string& path, const std::map<std::string, SettingValue>& values) {
    for (const auto& kind : kSettingKinds) {
        auto it = values.find(kind.key);
        // Absent keys pass. Only a present but unusable value is logged, such as 2 for onlyOnAC,
        // which is not true or false.
        if (it == values.end() || kind.usable(it->second)) continue;
        qCWarning(log::coordinator()).noquote()
            << QStringLiteral("Settings file %1: ignored the value of \"%2\" (%3 is not %4); it reads as its default")
                   .arg(QString::fromStdString(path), QString::fromUtf8(kind.key),
                        QString::fromStdString(dumpJson(settingToJson(it->second))), QString::fromUtf8(kind.expected));
    }
}

} // namespace

SettingsStore::SettingsStore(std::shared_ptr<SettingsBackend> backend, std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), backend_(std::move(backend)), clock_(std::move(clock)) {}

bool SettingsStore::readBool(const char* key, bool fallback) const {
    return asBool(backend_->value(key)).value_or(fallback);
}

void SettingsStore::writeValue(const char* key, const SettingValue& value) {
    backend_->setValue(key, value);
    // Every setter goes through here, so each write saves the file and emits changed once.
    emit changed();
}

bool SettingsStore::masterEnabled() const { return readBool(keys::masterEnabled, defaults::masterEnabled); }
void SettingsStore::setMasterEnabled(bool v) { writeValue(keys::masterEnabled, v); }
bool SettingsStore::manualHoldEnabled() const { return readBool(keys::manualHoldEnabled, defaults::manualHoldEnabled); }
void SettingsStore::setManualHoldEnabled(bool v) { writeValue(keys::manualHoldEnabled, v); }
double SettingsStore::releaseDelaySeconds() const {
    return asDouble(backend_->value(keys::releaseDelaySeconds)).value_or(defaults::releaseDelaySeconds);
}
void SettingsStore::setReleaseDelaySeconds(double v) {
    // JSON cannot hold NaN or infinities: store the nearest finite meaning.
    if (std::isnan(v)) v = 0.0;
    if (std::isinf(v)) v = v > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    writeValue(keys::releaseDelaySeconds, v);
}
int64_t SettingsStore::batteryFloorPercent() const {
    return asInt(backend_->value(keys::batteryFloorPercent)).value_or(defaults::batteryFloorPercent);
}
void SettingsStore::setBatteryFloorPercent(int64_t v) {
    // Clamped to 5...50, so 70 is stored as 50 and 0 as 5.
    writeValue(keys::batteryFloorPercent, std::clamp<int64_t>(v, 5, 50));
}
bool SettingsStore::onlyOnAC() const { return readBool(keys::onlyOnAC, defaults::onlyOnAC); }
void SettingsStore::setOnlyOnAC(bool v) { writeValue(keys::onlyOnAC, v); }
bool SettingsStore::deepLidProtectionEnabled() const { return readBool(keys::deepLidProtectionEnabled, defaults::deepLidProtectionEnabled); }
void SettingsStore::setDeepLidProtectionEnabled(bool v) { writeValue(keys::deepLidProtectionEnabled, v); }
bool SettingsStore::preventDisplaySleep() const { return readBool(keys::preventDisplaySleep, defaults::preventDisplaySleep); }
void SettingsStore::setPreventDisplaySleep(bool v) { writeValue(keys::preventDisplaySleep, v); }
bool SettingsStore::launchAtLogin() const { return readBool(keys::launchAtLogin, defaults::launchAtLogin); }
void SettingsStore::setLaunchAtLogin(bool v) { writeValue(keys::launchAtLogin, v); }
bool SettingsStore::notificationsEnabled() const { return readBool(keys::notificationsEnabled, defaults::notificationsEnabled); }
void SettingsStore::setNotificationsEnabled(bool v) { writeValue(keys::notificationsEnabled, v); }
bool SettingsStore::soundEnabled() const { return readBool(keys::soundEnabled, defaults::soundEnabled); }
void SettingsStore::setSoundEnabled(bool v) { writeValue(keys::soundEnabled, v); }
bool SettingsStore::hasCompletedOnboarding() const { return readBool(keys::hasCompletedOnboarding, defaults::hasCompletedOnboarding); }
void SettingsStore::setHasCompletedOnboarding(bool v) { writeValue(keys::hasCompletedOnboarding, v); }

std::optional<Date> SettingsStore::pauseUntil() const {
    auto v = backend_->value(keys::pauseUntil);
    if (!v) return std::nullopt;
    // Anything stored under the key that is not a Date reads as no pause.
    if (auto d = std::get_if<Date>(&*v)) return *d;
    return std::nullopt;
}

void SettingsStore::setPauseUntil(std::optional<Date> v) {
    if (v) {
        writeValue(keys::pauseUntil, *v);
    } else {
        // Clearing removes the key instead of storing a value, and changed is emitted either way.
        backend_->remove(keys::pauseUntil);
        emit changed();
    }
}

PolicyConfiguration SettingsStore::policyConfig() const {
    // One read of the store for the whole snapshot: it is taken at every evaluation.
    const auto all = backend_->values();
    // Looks keys up in that one copy, so every field comes from the same version of the file.
    auto stored = [&](const char* key) -> std::optional<SettingValue> {
        auto it = all.find(key);
        if (it == all.end()) return std::nullopt;
        return it->second;
    };
    bool master = asBool(stored(keys::masterEnabled)).value_or(defaults::masterEnabled);
    bool manual = asBool(stored(keys::manualHoldEnabled)).value_or(defaults::manualHoldEnabled);
    int64_t floor = asInt(stored(keys::batteryFloorPercent)).value_or(defaults::batteryFloorPercent);
    bool ac = asBool(stored(keys::onlyOnAC)).value_or(defaults::onlyOnAC);
    double delay = asDouble(stored(keys::releaseDelaySeconds)).value_or(defaults::releaseDelaySeconds);
    bool deep = asBool(stored(keys::deepLidProtectionEnabled)).value_or(defaults::deepLidProtectionEnabled);
    return PolicyConfiguration::make(master, manual, floor, 3, ac, delay, 900.0, deep);
}

void SettingsStore::pause(double durationSeconds) {
    double deadline = clock_->now().secondsSince1970() + durationSeconds;
    // A deadline must stay a storable number: NaN pauses nothing, infinities clamp.
    if (std::isnan(deadline)) deadline = clock_->now().secondsSince1970();
    if (std::isinf(deadline))
        deadline = deadline > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    setPauseUntil(Date::fromSecondsSince1970(deadline));
}

// Resuming removes the stored deadline.
void SettingsStore::resume() { setPauseUntil(std::nullopt); }

// Each setter writes and signals on its own, so a reset emits changed eleven times and writes the
// file up to eleven times.
void SettingsStore::resetToDefaults() {
    // Launch at login is left as it is.
    setMasterEnabled(defaults::masterEnabled);
    setManualHoldEnabled(defaults::manualHoldEnabled);
    setReleaseDelaySeconds(defaults::releaseDelaySeconds);
    setBatteryFloorPercent(defaults::batteryFloorPercent);
    setOnlyOnAC(defaults::onlyOnAC);
    setDeepLidProtectionEnabled(defaults::deepLidProtectionEnabled);
    setPreventDisplaySleep(defaults::preventDisplaySleep);
    setNotificationsEnabled(defaults::notificationsEnabled);
    setSoundEnabled(defaults::soundEnabled);
    setPauseUntil(std::nullopt);
    setHasCompletedOnboarding(defaults::hasCompletedOnboarding);
}

} // namespace quorvel
