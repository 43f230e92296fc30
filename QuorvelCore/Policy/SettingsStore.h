#pragma once
// The user's twelve persisted settings. Nothing is cached: every read goes to
// the backing store (so edits by other programs are seen at the next read, or
// the next read batch) and
// every write is stored, then announced once through changed().
#include <QObject>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "Foundation/Clock.h"
#include "Foundation/Date.h"
#include "Foundation/Json.h"
#include "Foundation/OutsideFile.h"
#include "Policy/WakePolicyEngine.h"

namespace quorvel {

// A stored value that is none of the typed forms (an array, an object, null).
struct OtherSettingValue {
    std::string json;
    bool operator==(const OtherSettingValue&) const = default;
};
using SettingValue = std::variant<bool, int64_t, double, std::string, Date, OtherSettingValue>;

// The reads of one moment on one thread (an evaluation and what its
// announcements redraw): while one is open, a store that looks at a file for
// every read looks at it for the first read of the batch only, and again for
// the first read after it. Batches nest; one thread's batch never shortens
// another thread's reads.
class SettingsReadBatch {
public:
    SettingsReadBatch();
    ~SettingsReadBatch();
    SettingsReadBatch(const SettingsReadBatch&) = delete;
    SettingsReadBatch& operator=(const SettingsReadBatch&) = delete;
    // The batch open on this thread, 0 when none.
    static uint64_t current();
};

// A per-application key-value store with typed values and key removal.
class SettingsBackend {
public:
    virtual ~SettingsBackend() = default;
    virtual std::optional<SettingValue> value(const std::string& key) = 0;
    virtual void setValue(const std::string& key, const SettingValue& value) = 0;
    virtual void remove(const std::string& key) = 0;
    // Every stored value at once (one read of the store).
    virtual std::map<std::string, SettingValue> values() = 0;
};

class InMemorySettingsBackend final : public SettingsBackend {
public:
    std::optional<SettingValue> value(const std::string& key) override;
    void setValue(const std::string& key, const SettingValue& value) override;
    void remove(const std::string& key) override;
    std::map<std::string, SettingValue> values() override;

private:
    std::mutex mutex_;
    std::map<std::string, SettingValue> values_;
};

// One flat JSON object file ($XDG_CONFIG_HOME/Quorvel/Quorvel.json) keeping value
// types; a date is {"$date": seconds since 1970}. Keys it does not know are kept.
// The file is read again only when it changed. Contents that do not parse (a
// bad hand edit, a file caught mid-rewrite) leave the last contents that parsed
// in force, and are set aside before a write replaces them. A file that exists
// but cannot be read (permissions, a FIFO) is never replaced: writes then live
// in memory only.
class JsonFileSettingsBackend final : public SettingsBackend {
public:
    // `clock` tells how recent a version of the file is (see refresh()).
    explicit JsonFileSettingsBackend(std::string path, std::shared_ptr<Clock> clock = Clock::system());
    std::optional<SettingValue> value(const std::string& key) override;
    void setValue(const std::string& key, const SettingValue& value) override;
    void remove(const std::string& key) override;
    std::map<std::string, SettingValue> values() override;
    const std::string& path() const { return path_; }
    // How many times the file was opened and parsed (for the benchmark).
    uint64_t fileReads() const;
    // How many times reads looked whether the file changed.
    uint64_t fileLooks() const;

private:
    enum class FileState { absent, parsed, blank, unparsable, unreadable };
    void refresh();
    // refresh() unless this thread's read batch already did.
    void refreshForRead();
    void adopt(Json contents);
    void rebuildValues();
    void markUnreadable(const FileStamp& stamp, OutsideFileError error);
    void store();

    mutable std::mutex mutex_;
    std::string path_;
    std::shared_ptr<Clock> clock_;
    Json contents_ = Json::object();                 // last contents that parsed, with our writes
    std::map<std::string, SettingValue> values_;     // contents_ as typed values
    FileState state_ = FileState::absent;
    bool known_ = false;                             // stamp_ describes the version in contents_
    bool racy_ = false;                              // stamp_ too recent to trust
    FileStamp stamp_;
    std::optional<FileStamp> loggedStamp_;           // the bad version last logged
    unsigned mode_ = 0600;
    uint64_t fileReads_ = 0;
    uint64_t fileLooks_ = 0;
    uint64_t refreshedInBatch_ = 0;                  // the read batch that last looked at the file
};

namespace settings_keys {
inline constexpr const char* masterEnabled = "masterEnabled";
inline constexpr const char* manualHoldEnabled = "manualHoldEnabled";
inline constexpr const char* releaseDelaySeconds = "releaseDelaySeconds";
inline constexpr const char* batteryFloorPercent = "batteryFloorPercent";
inline constexpr const char* onlyOnAC = "onlyOnAC";
inline constexpr const char* deepLidProtectionEnabled = "deepLidProtectionEnabled";
inline constexpr const char* preventDisplaySleep = "preventDisplaySleep";
inline constexpr const char* launchAtLogin = "launchAtLogin";
inline constexpr const char* notificationsEnabled = "notificationsEnabled";
inline constexpr const char* soundEnabled = "soundEnabled";
inline constexpr const char* hasCompletedOnboarding = "hasCompletedOnboarding";
inline constexpr const char* pauseUntil = "pauseUntil";
} // namespace settings_keys

// What a setting reads as while it is not stored (or stored as something
// unusable), and what resetToDefaults() writes. pauseUntil has none: absent.
namespace settings_defaults {
inline constexpr bool masterEnabled = true;
inline constexpr bool manualHoldEnabled = false;
inline constexpr double releaseDelaySeconds = 30.0;
inline constexpr int64_t batteryFloorPercent = 15;
inline constexpr bool onlyOnAC = false;
inline constexpr bool deepLidProtectionEnabled = true;
inline constexpr bool preventDisplaySleep = false;
inline constexpr bool launchAtLogin = false;
inline constexpr bool notificationsEnabled = true;
inline constexpr bool soundEnabled = true;
inline constexpr bool hasCompletedOnboarding = false;
} // namespace settings_defaults

class SettingsStore : public QObject {
    Q_OBJECT
public:
    explicit SettingsStore(std::shared_ptr<SettingsBackend> backend,
                           std::shared_ptr<Clock> clock = Clock::system(), QObject* parent = nullptr);

    bool masterEnabled() const;
    void setMasterEnabled(bool value);
    bool manualHoldEnabled() const;
    void setManualHoldEnabled(bool value);
    double releaseDelaySeconds() const;
    void setReleaseDelaySeconds(double value);
    int64_t batteryFloorPercent() const;
    void setBatteryFloorPercent(int64_t value); // clamped to 5…50 before storing
    bool onlyOnAC() const;
    void setOnlyOnAC(bool value);
    bool deepLidProtectionEnabled() const;
    void setDeepLidProtectionEnabled(bool value);
    bool preventDisplaySleep() const;
    void setPreventDisplaySleep(bool value);
    bool launchAtLogin() const;
    void setLaunchAtLogin(bool value);
    bool notificationsEnabled() const;
    void setNotificationsEnabled(bool value);
    bool soundEnabled() const;
    void setSoundEnabled(bool value);
    bool hasCompletedOnboarding() const;
    void setHasCompletedOnboarding(bool value);
    std::optional<Date> pauseUntil() const;
    void setPauseUntil(std::optional<Date> value); // absent removes the key

    PolicyConfiguration policyConfig() const;
    void pause(double durationSeconds);
    void resume();
    void resetToDefaults();

    SettingsBackend& backend() const { return *backend_; }

signals:
    // Emitted once after every write, on the writing thread.
    void changed();

private:
    bool readBool(const char* key, bool fallback) const;
    void writeValue(const char* key, const SettingValue& value);

    std::shared_ptr<SettingsBackend> backend_;
    std::shared_ptr<Clock> clock_;
};

} // namespace quorvel
