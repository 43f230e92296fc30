/*
 * Exercises the notification controller against fakes and then against real platform pieces. A Rig
 * builds fake notification centre, sound player and beeper, plus settings kept in memory, and
 * hands them all to one controller. The tests check that two settings decide whether a notice is
 * posted and whether a chime plays, the exact notice texts, and the chime falling back to a beep
 * run from the main queue. They also check logging of failures, a Linux service with no bus
 * failing before it returns, and the libcanberra player failing off the calling thread while its
 * beep still comes on the main thread.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <mutex>
#include <thread>

#include "Platform/DBusSupport.h"
#include "Platform/LinuxNotificationService.h"
#include "Policy/SettingsStore.h"
#include "Power/NotificationController.h"
#include "Power/PowerFakes.h"
#include "support/LogCapture.h"
#include "support/Waiting.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Members are built in declaration order, so the fakes and settings exist before the controller
// that is given them. The controller keeps a pointer to settings, which is declared earlier and so
// is destroyed after it.
struct Rig {
    std::shared_ptr<FakeNotificationService> center = std::make_shared<FakeNotificationService>();
    std::shared_ptr<FakeSoundPlayer> sound = std::make_shared<FakeSoundPlayer>();
    std::shared_ptr<FakeBeeper> beeper = std::make_shared<FakeBeeper>();
    SettingsStore settings{std::make_shared<InMemorySettingsBackend>()};
    NotificationController controller{center, sound, beeper, &settings};
};

// Each pass runs the events queued so far. Repeating it lets queued work that itself queues more
// work, such as a failed chime queuing its beep, run before the checks.
void drainMainQueue() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

} // namespace

// Only a count of exactly 1 takes the singular: 0 and 3 both get "sessions".
TEST(NotificationTexts, Bodies) {
    EXPECT_EQ(notification_texts::protectionStartedBody(1), "1 coding agent session working.");
    EXPECT_EQ(notification_texts::protectionStartedBody(0), "0 coding agent sessions working.");
    EXPECT_EQ(notification_texts::protectionStartedBody(3), "3 coding agent sessions working.");
    EXPECT_EQ(notification_texts::batteryCutoffBody(15), "Quorvel released sleep protection at 15%.");
}

TEST(NotificationController, SettingsDecideNoticeAndChime) {
    struct Case {
        bool notifications, sound;
        bool posted, chimed;
    };
    // A notice is posted only when notifications are on, and a chime needs both settings on. For
    // example, {false, true} posts nothing and plays nothing, so sound alone never chimes.
    const Case cases[] = {
        {true, true, true, true},
        {true, false, true, false},
        {false, true, false, false},
        {false, false, false, false},
    };
    using Notice = std::function<void(NotificationController&)>;
    // Each notice is paired with the identifier it must be posted under.
    const std::vector<std::pair<std::string, Notice>> notices = {
        {"quorvel.started", [](NotificationController& c) { c.notifyProtectionStarted(2); }},
        {"quorvel.battery", [](NotificationController& c) { c.notifyBatteryCutoff(15); }},
        {"quorvel.thermal", [](NotificationController& c) { c.notifyThermalCutoff(); }},
        {"quorvel.finished", [](NotificationController& c) { c.notifyProtectionFinished(); }},
    };
    for (const auto& c : cases) {
        for (const auto& [id, notice] : notices) {
            // A fresh rig for every combination, so the posted and played counts start at zero.
            Rig rig;
            rig.settings.setNotificationsEnabled(c.notifications);
            rig.settings.setSoundEnabled(c.sound);
            notice(rig.controller);
            // The chime is queued rather than played at once, so the queue is run before counting.
            drainMainQueue();
            EXPECT_EQ(rig.center->posted.size(), c.posted ? 1u : 0u) << id << c.notifications << c.sound;
            if (c.posted) { EXPECT_EQ(rig.center->posted[0].id, id); }
            EXPECT_EQ(rig.sound->played.size(), c.chimed ? 1u : 0u) << id << c.notifications << c.sound;
            if (c.chimed) { EXPECT_EQ(rig.sound->played[0], "complete"); }
            // With the fake player available, the beep is never used as a fallback.
            EXPECT_EQ(rig.beeper->beeps, 0);
        }
    }
}

// Default settings post all four notices, and they are counted without running the queue.
TEST(NotificationController, NoticeTexts) {
    Rig rig;
    rig.controller.notifyProtectionStarted(1);
    rig.controller.notifyBatteryCutoff(15);
    rig.controller.notifyThermalCutoff();
    rig.controller.notifyProtectionFinished();
    ASSERT_EQ(rig.center->posted.size(), 4u);
    EXPECT_EQ(rig.center->posted[0].title, "Quorvel is protecting this computer");
    EXPECT_EQ(rig.center->posted[0].body, "1 coding agent session working.");
    EXPECT_EQ(rig.center->posted[1].title, "Battery limit reached");
    EXPECT_EQ(rig.center->posted[1].body, "Quorvel released sleep protection at 15%.");
    EXPECT_EQ(rig.center->posted[2].title, "Thermal safety cutoff");
    EXPECT_EQ(rig.center->posted[2].body, "Quorvel released sleep protection so the system can cool down normally.");
    EXPECT_EQ(rig.center->posted[3].title, "Coding agents finished");
    EXPECT_EQ(rig.center->posted[3].body, "Normal sleep behavior has been restored.");
}

// The unavailable player still records the attempt, and its failure turns into a beep only once
// the main queue runs.
TEST(NotificationController, ChimeFallsBackToTheBeepOnTheMainQueue) {
    Rig rig;
    rig.sound->available = false;
    rig.controller.playChime();
    EXPECT_EQ(rig.beeper->beeps, 0); // asynchronous
    drainMainQueue();
    EXPECT_EQ(rig.sound->played.size(), 1u);
    EXPECT_EQ(rig.beeper->beeps, 1);

    // With sound off, neither the player nor the beeper is reached, so the count stays at 1.
    rig.settings.setSoundEnabled(false);
    rig.controller.playChime();
    drainMainQueue();
    EXPECT_EQ(rig.beeper->beeps, 1);

    // A beeper bound later (by the application) is the one used.
    rig.settings.setSoundEnabled(true);
    // setBeeper replaces the beeper given at construction.
    auto other = std::make_shared<FakeBeeper>();
    rig.controller.setBeeper(other);
    rig.controller.playChime();
    drainMainQueue();
    EXPECT_EQ(other->beeps, 1);
}

// With a null centre and a null beeper, asking for authorization and notifying log nothing. The
// chime still plays because sound is on by default.
TEST(NotificationController, WithoutCentreNothingIsPostedButTheChimeFollowsTheSetting) {
    auto sound = std::make_shared<FakeSoundPlayer>();
    SettingsStore settings{std::make_shared<InMemorySettingsBackend>()};
    NotificationController controller(nullptr, sound, nullptr, &settings);
    LogCapture logs;
    controller.requestAuthorization();
    controller.notifyProtectionStarted(1);
    drainMainQueue();
    EXPECT_TRUE(logs.entries().empty());
    EXPECT_EQ(sound->played.size(), 1u);
}

// LogCapture counts only messages logged after it was created, matched by the exact text.
TEST(NotificationController, LogsAuthorizationAndPostFailures) {
    Rig rig;
    LogCapture logs;
    rig.controller.requestAuthorization();
    EXPECT_EQ(logs.count("Notification permission granted: true"), 1u);
    rig.center->authorizationError = "no server";
    rig.controller.requestAuthorization();
    EXPECT_EQ(logs.count("Notification permission error: no server"), 1u);
    // The service's error text is logged exactly as given.
    rig.center->postError = "org.freedesktop.DBus.Error.ServiceUnknown: gone";
    rig.controller.postNotification("quorvel.finished", "t", "b");
    EXPECT_EQ(logs.count("Failed to post notification: org.freedesktop.DBus.Error.ServiceUnknown: gone"), 1u);
}

// With a disconnected bus, both callbacks run before their calls return, so they are checked right
// away without running any queue.
TEST(LinuxNotifications, WithoutBusFailAtOnce) {
    platform::LinuxNotificationService service(platform::disconnectedBus());
    std::optional<std::string> postError;
    service.post("quorvel.started", "t", "b", [&](std::optional<std::string> error) { postError = error; });
    EXPECT_EQ(postError, std::optional<std::string>("org.freedesktop.DBus.Error.Disconnected: No D-Bus connection"));
    std::optional<bool> granted;
    service.requestAuthorization([&](bool g, std::optional<std::string> error) {
        granted = g;
        EXPECT_TRUE(error.has_value());
    });
    EXPECT_EQ(granted, false);
}

TEST(CanberraChime, PlaysOffTheCallingThreadAndBeepsOnTheMainThreadWhenItCannot) {
    // A sound no theme has: libcanberra fails (as it does with no audio output
    // at all), on the sound's own thread, and the beep that stands in for it
    // comes on the main thread. Twice: the second goes through the context
    // the first made.
    const std::thread::id mainThread = std::this_thread::get_id();
    // Records the thread of each beep instead of making a sound.
    struct Beeps : platform::Beeper {
        std::vector<std::thread::id> on;
        void beep() override { on.push_back(std::this_thread::get_id()); }
    };
    auto beeper = std::make_shared<Beeps>();
    auto player = std::make_shared<platform::CanberraSoundPlayer>();
    // The failure callbacks run on the player's own thread, so the list they fill is guarded.
    std::mutex mutex;
    std::vector<std::thread::id> failedOn;
    for (int i = 0; i < 2; ++i)
        player->playEventSound("quorvel-test-no-such-sound", [&] {
            std::lock_guard lock(mutex);
            failedOn.push_back(std::this_thread::get_id());
        });
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(mutex);
        return failedOn.size() == 2;
    }));
    // Neither failure, including the second one made through the reused context, ran on the
    // calling thread.
    for (const std::thread::id& on : failedOn) EXPECT_NE(on, mainThread);

    SettingsStore settings{std::make_shared<InMemorySettingsBackend>()};
    // The same real player, now behind the controller, with sound on by default.
    NotificationController controller(nullptr, player, beeper, &settings);
    controller.playChime();
    // The beep arrives through the main queue, so events are run while waiting. The Beeps list is
    // read here without a lock because only this thread writes it.
    ASSERT_TRUE(test::processEventsUntil([&] { return !beeper->on.empty(); }));
    EXPECT_EQ(beeper->on, std::vector<std::thread::id>{mainThread});
}
