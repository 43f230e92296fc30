/*
 * Builds the notice texts and sends notices and chimes through the injected notification service,
 * sound player and beeper. Each notify method fills in its identifier, title and body and goes
 * through notify. notify posts only when a settings store is present and allows notifications,
 * then plays the chime, which checks the sound setting on its own. The beeper can be replaced at
 * any time, so it is guarded by its own mutex and copied before use.
 */
#include "Power/NotificationController.h"

#include "Foundation/Log.h"
#include "Foundation/MainQueue.h"
#include "Platform/LinuxNotificationService.h"
#include "Policy/SettingsStore.h"

namespace quorvel {

namespace notification_texts {

std::string protectionStartedBody(int64_t agentCount) {
    // A count of one takes the singular and any other count, zero included, the plural: 0 gives "0
    // coding agent sessions working."
    return std::to_string(agentCount) + " coding agent session" + (agentCount == 1 ? "" : "s") + " working.";
}

std::string holdFailedBody(int64_t agentCount, const std::string& why) {
    return std::to_string(agentCount) + " coding agent session" + (agentCount == 1 ? "" : "s") +
           " working, but the desktop did not grant the sleep inhibitor: " + why + ".";
}

std::string batteryCutoffBody(int64_t percent) {
    return "Quorvel released sleep protection at " + std::to_string(percent) + "%.";
}

} // namespace notification_texts

NotificationController::NotificationController(std::shared_ptr<platform::NotificationService> center,
                                               std::shared_ptr<platform::SoundPlayer> sound,
                                               std::shared_ptr<platform::Beeper> beeper, SettingsStore* settings)
    : center_(std::move(center)), sound_(std::move(sound)), beeper_(std::move(beeper)), settings_(settings) {}

void NotificationController::setBeeper(std::shared_ptr<platform::Beeper> beeper) {
    std::lock_guard lock(beeperMutex_);
    beeper_ = std::move(beeper);
}

void NotificationController::requestAuthorization() {
    if (!center_) return;
    // The answer is only logged, and an error is logged in place of the granted flag.
    center_->requestAuthorization([](bool granted, std::optional<std::string> error) {
        if (error) {
            qCCritical(log::notifications()).noquote()
                << QStringLiteral("Notification permission error: %1").arg(log::q(log::escaped(*error)));
            return;
        }
        qCInfo(log::notifications()).noquote()
            << QStringLiteral("Notification permission granted: %1").arg(granted ? "true" : "false");
    });
}

void NotificationController::notify(const std::string& id, const std::string& title, const std::string& body) {
    if (!settings_ || !settings_->notificationsEnabled()) return;
    postNotification(id, title, body);
    playChime();
}

void NotificationController::notifyProtectionStarted(int64_t agentCount, const std::string& secondLine) {
    std::string body = notification_texts::protectionStartedBody(agentCount);
    // Without a second line, the body is the count sentence alone, with no trailing line break.
    if (!secondLine.empty()) body += "\n" + secondLine;
    notify(notification_texts::startedIdentifier, notification_texts::startedTitle, body);
}

void NotificationController::notifyBatteryCutoff(int64_t percent) {
    notify(notification_texts::batteryIdentifier, notification_texts::batteryTitle,
           notification_texts::batteryCutoffBody(percent));
}

void NotificationController::notifyThermalCutoff() {
    notify(notification_texts::thermalIdentifier, notification_texts::thermalTitle, notification_texts::thermalBody);
}

void NotificationController::notifyProtectionFinished() {
    notify(notification_texts::finishedIdentifier, notification_texts::finishedTitle,
           notification_texts::finishedBody);
}

void NotificationController::postNotification(const std::string& id, const std::string& title,
                                              const std::string& body) {
    if (!center_) return;
    // A failed post is only logged; nothing retries it.
    center_->post(id, title, body, [](std::optional<std::string> error) {
        if (error)
            qCCritical(log::notifications()).noquote()
                << QStringLiteral("Failed to post notification: %1").arg(log::q(log::escaped(*error)));
    });
}

void NotificationController::playChime() {
    if (!settings_ || !settings_->soundEnabled()) return;
    // Copied under the lock, so a concurrent setBeeper cannot change the pointer while the beep
    // closure captures it.
    std::shared_ptr<platform::Beeper> beeper;
    {
        std::lock_guard lock(beeperMutex_);
        beeper = beeper_;
    }
    // The toolkit's beep belongs on the main thread; the sound goes wherever
    // the player plays it.
    auto beep = [beeper] {
        // Wherever the closure runs, the beep itself is queued to the main thread; a null beeper
        // then does nothing.
        MainQueue::post([beeper] {
            if (beeper) beeper->beep();
        });
    };
    if (!sound_) {
        beep();
        return;
    }
    // The beep closure is handed to the player with the event id; without a player, it runs at
    // once above.
    sound_->playEventSound(kChimeEventId, beep);
}

} // namespace quorvel
