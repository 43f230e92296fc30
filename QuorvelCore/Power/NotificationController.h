#pragma once
// Tells the user when sleep protection starts and why it ends, as desktop
// notices followed by a short chime, as the settings allow.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Platform/NotificationService.h"

namespace quorvel {

class SettingsStore;

namespace notification_texts {
inline constexpr const char* startedIdentifier = "quorvel.started";
inline constexpr const char* startedTitle = "Quorvel is protecting this computer";
inline constexpr const char* batteryIdentifier = "quorvel.battery";
inline constexpr const char* batteryTitle = "Battery limit reached";
inline constexpr const char* thermalIdentifier = "quorvel.thermal";
inline constexpr const char* thermalTitle = "Thermal safety cutoff";
inline constexpr const char* thermalBody = "Quorvel released sleep protection so the system can cool down normally.";
inline constexpr const char* finishedIdentifier = "quorvel.finished";
inline constexpr const char* finishedTitle = "Coding agents finished";
inline constexpr const char* finishedBody = "Normal sleep behavior has been restored.";
// "1 coding agent session working." / "3 coding agent sessions working."
std::string protectionStartedBody(int64_t agentCount);
// "Quorvel released sleep protection at 15%."
std::string batteryCutoffBody(int64_t percent);
// A hold needs the lid and the helper did not grant it.
inline constexpr const char* lidHoldIdentifier = "quorvel.lidhold";
inline constexpr const char* lidHoldUnavailableTitle = "Lid hold unavailable";
inline constexpr const char* lidHoldRefusedTitle = "Lid hold refused";
// A hold is wanted and the desktop did not grant it in time (posted under the
// started identifier, so that a later grant's notice replaces it).
inline constexpr const char* holdFailedTitle = "Quorvel cannot keep this computer awake";
// "1 coding agent session working, but the desktop did not grant the sleep inhibitor: <why>."
std::string holdFailedBody(int64_t agentCount, const std::string& why);
} // namespace notification_texts

class NotificationController {
public:
    // center may be null: then nothing is requested or posted.
    NotificationController(std::shared_ptr<platform::NotificationService> center,
                           std::shared_ptr<platform::SoundPlayer> sound, std::shared_ptr<platform::Beeper> beeper,
                           SettingsStore* settings);

    void setBeeper(std::shared_ptr<platform::Beeper> beeper);

    void requestAuthorization();
    // A second line (the lid's state, when it is not held) goes under the count.
    void notifyProtectionStarted(int64_t agentCount, const std::string& secondLine = {});
    void notifyBatteryCutoff(int64_t percent);
    void notifyThermalCutoff();
    void notifyProtectionFinished();
    // Posts at once; does not look at the settings (callers do).
    void postNotification(const std::string& id, const std::string& title, const std::string& body);
    // When sounds are enabled, plays the chime (or beeps, on the main thread,
    // when it cannot); returns before the sound plays, without loading or
    // decoding anything on the calling thread.
    void playChime();

    static constexpr const char* kChimeEventId = "complete";

private:
    void notify(const std::string& id, const std::string& title, const std::string& body);

    std::shared_ptr<platform::NotificationService> center_;
    std::shared_ptr<platform::SoundPlayer> sound_;
    std::mutex beeperMutex_;
    std::shared_ptr<platform::Beeper> beeper_;
    SettingsStore* settings_;
};

} // namespace quorvel
