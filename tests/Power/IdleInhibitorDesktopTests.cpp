// Which inhibitor each desktop gets, on private buses with mocks of logind,
// gnome-session, the freedesktop power manager, the screen saver and the
// portal: while held, after release, after the holder is killed, and across a
// restart of the service that granted it.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <ostream>

#include "Foundation/TimerSource.h"
#include "Platform/DBusSupport.h"
#include "Platform/LinuxPowerAssertionService.h"
#include "Platform/LogindInhibitors.h"
#include "Power/DesktopMocks.h"
#include "Power/IdleWakeAssertionController.h"
#include "support/LogCapture.h"
#include "support/PrivateBuses.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"

using namespace quorvel;
using quorvel::test::BusType;
using quorvel::test::MockTemplate;
using quorvel::test::PrivateBuses;
using platform::AssertionState;
using platform::AssertionType;
using platform::LinuxPowerAssertionService;
using std::chrono::milliseconds;

namespace {

// Generous: the machine may be busy with many builds and test runs at once.
constexpr int kWaitMs = 30000;

// The service's timers, as a test that moves its time on sees them.
constexpr milliseconds kDeadline{platform::kDBusTimeoutMs};
constexpr milliseconds kRetry = std::chrono::duration_cast<milliseconds>(LinuxPowerAssertionService::kRetryInterval);
// Past every timer the service sets: a deadline, the quick retries, the retry,
// the grace of a power manager without a route of its own.
constexpr milliseconds kEveryTimer =
    std::chrono::duration_cast<milliseconds>(LinuxPowerAssertionService::kNoRouteGrace) + kRetry;

// A service on the process's buses whose time moves only when the test says.
std::shared_ptr<LinuxPowerAssertionService> serviceOn(const std::shared_ptr<ManualTimerSource>& timers) {
    return std::make_shared<LinuxPowerAssertionService>(timers);
}

// The names the mocks claim, on their bus.
const std::vector<std::pair<BusType, QString>> kMockNames = {
    {BusType::system, "org.freedesktop.login1"},
    {BusType::session, "org.gnome.SessionManager"},
    {BusType::session, "org.freedesktop.PowerManagement"},
    {BusType::session, "org.freedesktop.ScreenSaver"},
    {BusType::session, "org.freedesktop.portal.Desktop"},
    {BusType::session, "org.kde.Solid.PowerManagement"},
    {BusType::session, "org.kde.Solid.PowerManagement.PolicyAgent"},
    {BusType::session, "org.gnome.SettingsDaemon.Power"},
    {BusType::session, "org.xfce.PowerManager"},
    {BusType::session, "org.mate.PowerManager"},
    {BusType::session, "org.cinnamon.SettingsDaemon.Power"},
};

// Returns once everything the buses (a name's owner changing) and the mocks on
// them sent this process before now has been handled, and what that set off
// too (twice round). A mock that is stopped or busy would not answer: `except`.
bool delivered(const QStringList& except = {}) {
    bool ok = true;
    for (int round = 0; round < 2; ++round) {
        for (BusType bus : {BusType::system, BusType::session})
            ok = PrivateBuses::flush(bus, "org.freedesktop.DBus") && ok;
        for (const auto& [bus, name] : kMockNames)
            if (!except.contains(name) && PrivateBuses::bus(bus).interface()->isServiceRegistered(name))
                ok = PrivateBuses::flush(bus, name) && ok;
    }
    return ok;
}

// What every mocked service holds for us right now.
struct Seen {
    std::vector<uint> gnomeFlags;    // org.gnome.SessionManager, by flags
    size_t powerManagement = 0;      // org.freedesktop.PowerManagement.Inhibit
    size_t screenSaver = 0;          // org.freedesktop.ScreenSaver
    std::vector<uint> portalFlags;   // org.freedesktop.portal.Inhibit, by flags
    size_t logindIdle = 0;           // logind "idle" block inhibitors
    // Every mock on the buses answered: a look that missed one equals no
    // expectation, not even that nothing is held.
    bool told = true;
    bool operator==(const Seen&) const = default;
    bool empty() const { return *this == Seen{}; }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << "{gnome:";
    for (uint f : s.gnomeFlags) os << " " << f;
    os << "; pm: " << s.powerManagement << "; screensaver: " << s.screenSaver << "; portal:";
    for (uint f : s.portalFlags) os << " " << f;
    return os << "; logind idle: " << s.logindIdle << (s.told ? "}" : "; a mock did not answer}");
}

Seen seen() {
    Seen s;
    for (const auto& [app, flags] : test::gnomeInhibitions(&s.told)) {
        EXPECT_EQ(app, "quorvel");
        s.gnomeFlags.push_back(flags);
    }
    s.powerManagement =
        test::cookieInhibitions("org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit", &s.told)
            .size();
    s.screenSaver =
        test::cookieInhibitions("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", &s.told).size();
    for (const auto& [flags, reason] : test::portalInhibitions(&s.told)) s.portalFlags.push_back(flags);
    const LogindInhibitors logind = listLogindInhibitors(test::kMockAnswerMs);
    if (!logind && PrivateBuses::bus(BusType::system).interface()->isServiceRegistered("org.freedesktop.login1"))
        s.told = false;
    for (const auto& i : logind.value_or(std::vector<LogindInhibitor>{}))
        s.logindIdle += i.what == "idle" && i.who == "Quorvel";
    std::sort(s.gnomeFlags.begin(), s.gnomeFlags.end());
    std::sort(s.portalFlags.begin(), s.portalFlags.end());
    return s;
}

bool waitForSeen(const Seen& expected) {
    return PrivateBuses::waitFor([&] { return seen() == expected; }, kWaitMs);
}

// Starts the mocks one by one, so that each can be stopped alone: their pids in
// order, up to the first that failed to start.
std::vector<pid_t> startEach(PrivateBuses& buses, const std::vector<MockTemplate>& mocks) {
    std::vector<pid_t> pids;
    for (const auto& m : mocks) {
        const pid_t pid = buses.startTemplate(m);
        if (pid <= 0) break;
        pids.push_back(pid);
    }
    return pids;
}

struct Desktop {
    const char* name;
    std::vector<MockTemplate> mocks;
    size_t restartIndex;  // the mock that grants the system inhibitor, restarted mid-hold
    Seen system;          // held without the display
    Seen withDisplay;     // held with the display
    // While the restarted service is away: what the rest of the desktop offers
    // is used meanwhile (logind's idle inhibitor once no desktop power manager
    // is left); nothing at all means the assertion reports not-held.
    Seen awaySystem;
    Seen awayWithDisplay;
};

const Desktop kDesktops[] = {
    {"GNOME",
     {"logind", "gnome_session.py", "portal.py"},
     1,
     {.gnomeFlags = {4}},
     {.gnomeFlags = {4, 8}},
     // The portal's gtk backend has nothing to pass a request to while gnome-session is away: unused.
     {.logindIdle = 1},
     {.logindIdle = 1}},
    {"KDE_like",
     {"logind", "power_management.py", "screensaver.py", "portal.py"},
     1,
     {.powerManagement = 1},
     {.powerManagement = 1, .screenSaver = 1},
     {.logindIdle = 1},
     {.screenSaver = 1, .logindIdle = 1}},
    {"XFCE_like",
     {"logind", "power_management.py", "screensaver.py"},
     1,
     {.powerManagement = 1},
     {.powerManagement = 1, .screenSaver = 1},
     {.logindIdle = 1},
     {.screenSaver = 1, .logindIdle = 1}},
    // No screen-saver service: the display cannot be kept on, the system still is.
    {"bare_logind", {"logind"}, 0, {.logindIdle = 1}, {.logindIdle = 1}, {}, {}},
    // The portal with PowerDevil behind it (its KDE backend), restarted mid-hold; its
    // display flag is not a display hold (PowerDevil gets it as a suspend inhibition).
    {"portal_with_PowerDevil_behind", {"powerdevil.py", "portal.py"}, 1, {.portalFlags = {4}}, {.portalFlags = {4}}, {}, {}},
};

struct Row {
    const Desktop* desktop;
    bool display;
};

std::vector<Row> rows() {
    std::vector<Row> out;
    for (const auto& d : kDesktops)
        for (bool display : {false, true}) out.push_back({&d, display});
    return out;
}

class IdleInhibitorsPerDesktop : public ::testing::TestWithParam<Row> {};

} // namespace

TEST_P(IdleInhibitorsPerDesktop, HeldReleasedKilledAndRetakenAfterARestart) {
    const Desktop& desktop = *GetParam().desktop;
    const bool display = GetParam().display;
    const Seen expected = display ? desktop.withDisplay : desktop.system;
    PrivateBuses buses(std::vector<MockTemplate>{});
    ASSERT_TRUE(buses.ok()) << buses.error();
    const std::vector<pid_t> pids = startEach(buses, desktop.mocks);
    ASSERT_EQ(pids.size(), desktop.mocks.size()) << buses.error();

    {
        IdleWakeAssertionController controller;
        controller.acquire("Claude Code working", display);
        // Held at once, or once the portal granted it.
        ASSERT_TRUE(PrivateBuses::waitFor([&] { return controller.isActive(); }, kWaitMs));
        EXPECT_TRUE(waitForSeen(expected)) << "held: " << seen() << " expected " << expected;

        // The service that granted the system inhibitor restarts: while it is away the
        // assertion is held through what is left, or reports not-held; on its return it is
        // taken there again and the stand-ins are given back.
        const MockTemplate restarted = desktop.mocks[desktop.restartIndex];
        const Seen away = display ? desktop.awayWithDisplay : desktop.awaySystem;
        const bool activeWhileAway = !desktop.awaySystem.empty();
        buses.stop(pids[desktop.restartIndex]);
        EXPECT_TRUE(PrivateBuses::waitFor([&] { return controller.isActive() == activeWhileAway && seen() == away; },
                                          kWaitMs))
            << "while away: " << seen() << " expected " << away;
        ASSERT_GT(buses.startTemplate(restarted), 0) << buses.error();
        EXPECT_TRUE(PrivateBuses::waitFor([&] { return controller.isActive() && seen() == expected; }, kWaitMs))
            << "after restart: " << seen() << " expected " << expected;
        EXPECT_TRUE(controller.acquire("Claude Code working", display)); // the keep rule holds on to it

        controller.release();
        EXPECT_FALSE(controller.isActive());
        EXPECT_TRUE(waitForSeen(Seen{})) << "after release: " << seen();
    }

    // A holder killed outright leaves nothing behind.
    QProcess probe;
    QStringList args{"Codex CLI working"};
    if (display) args << "display";
    probe.start(QString::fromStdString(quorvel::test::binaryDir() + "/tests/quorvel-inhibit-probe"), args);
    ASSERT_TRUE(probe.waitForStarted(kWaitMs));
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return probe.canReadLine(); }, kWaitMs));
    EXPECT_EQ(probe.readLine().trimmed().toStdString(), "ready");
    EXPECT_TRUE(waitForSeen(expected)) << "probe: " << seen() << " expected " << expected;
    ::kill(static_cast<pid_t>(probe.processId()), SIGKILL);
    ASSERT_TRUE(probe.waitForFinished(kWaitMs));
    EXPECT_TRUE(waitForSeen(Seen{})) << "after SIGKILL: " << seen();
}

INSTANTIATE_TEST_SUITE_P(Desktops, IdleInhibitorsPerDesktop, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.desktop->name) +
                                    (info.param.display ? "_system_and_display" : "_system");
                         });

TEST(IdleInhibitorFailures, NothingAcceptedIsAFailureThatNamesTheInterface) {
    struct Case {
        const char* what;
        std::vector<MockTemplate> mocks;
        std::string named;  // in the log line that says why
    };
    const std::vector<Case> cases = {
        {"gnome-session refuses", {"logind", {"gnome_session.py", R"({"fail_flags": 4})"}}, "org.gnome.SessionManager"},
        {"power manager refuses", {"logind", {"power_management.py", R"({"fail": true})"}},
         "org.freedesktop.PowerManagement"},
        {"portal refuses", {"powerdevil.py", {"portal.py", R"({"fail": true})"}}, "org.freedesktop.portal.Inhibit"},
        {"portal with nothing behind it", {"portal.py"}, "no idle inhibitor on the buses"},
        {"nothing on the buses", {}, "no idle inhibitor on the buses"},
    };
    for (const auto& c : cases) {
        PrivateBuses buses(c.mocks);
        ASSERT_TRUE(buses.ok()) << buses.error();
        quorvel::test::LogCapture logs;
        auto timers = std::make_shared<ManualTimerSource>();
        IdleWakeAssertionController controller(serviceOn(timers));
        EXPECT_FALSE(controller.acquire("Aider working", false)) << c.what;
        // The refusal comes as an answer: wait for it, then for anything that might
        // follow it, the retry included.
        EXPECT_TRUE(PrivateBuses::waitFor(
            [&] { return logs.count("Failed to acquire PreventUserIdleSystemSleep assertion: 2") > 0; }, kWaitMs))
            << c.what;
        ASSERT_TRUE(delivered()) << c.what;
        timers->advance(kRetry);
        ASSERT_TRUE(delivered()) << c.what;
        EXPECT_FALSE(controller.isActive()) << c.what;
        EXPECT_EQ(logs.count("Failed to acquire PreventUserIdleSystemSleep assertion: 2"), 1u) << c.what;
        EXPECT_EQ(logs.count(c.named), 1u) << c.what;
        // Never logind's "idle" beside a desktop power manager, even when that refuses.
        EXPECT_TRUE(seen().empty()) << c.what << ": " << seen();
    }
}

namespace {
size_t inhibitCalls(const QString& service, const QString& path) {
    return test::mockMethodCalls(service, path, "Inhibit").size();
}
} // namespace

TEST(IdleInhibitorFailures, NoChurnWhenTheDisplayCannotBeKeptOn) {
    struct Case {
        const char* what;
        std::vector<MockTemplate> mocks;
        QString service, path;
        Seen held;
    };
    const std::vector<Case> cases = {
        {"power manager without a screen saver",
         {"logind", "power_management.py"},
         "org.freedesktop.PowerManagement",
         "/org/freedesktop/PowerManagement/Inhibit",
         {.powerManagement = 1}},
        {"gnome-session refusing the display flag",
         {"logind", {"gnome_session.py", R"({"fail_flags": 8})"}},
         "org.gnome.SessionManager",
         "/org/gnome/SessionManager",
         {.gnomeFlags = {4}}},
    };
    for (const auto& c : cases) {
        PrivateBuses buses(c.mocks);
        ASSERT_TRUE(buses.ok()) << buses.error();
        quorvel::test::LogCapture logs;
        auto timers = std::make_shared<ManualTimerSource>();
        IdleWakeAssertionController controller(serviceOn(timers));
        const auto start = timers->now();
        controller.acquire("OpenCode working", true);
        ASSERT_TRUE(PrivateBuses::waitFor([&] { return controller.isActive(); }, kWaitMs)) << c.what;
        // The evaluation loop asks every second; ask ten times as often for a few
        // seconds of the service's time, each answer handled before time moves on.
        for (int i = 0; i < 30; ++i) {
            EXPECT_TRUE(controller.acquire("OpenCode working", true)) << c.what;
            timers->advance(milliseconds(100));
            ASSERT_TRUE(delivered()) << c.what;
        }
        const double seconds = std::chrono::duration<double>(timers->now() - start).count();
        EXPECT_EQ(seen(), c.held) << c.what;
        // One system inhibit, plus the display asked for again at most every retry interval.
        const size_t displayTries =
            static_cast<size_t>(seconds / std::chrono::duration<double>(
                                              platform::LinuxPowerAssertionService::kRetryInterval).count()) + 1;
        EXPECT_LE(inhibitCalls(c.service, c.path), 1 + (c.service.contains("gnome") ? displayTries : 0)) << c.what;
        EXPECT_EQ(logs.count("Acquired PreventUserIdleSystemSleep"), 1u) << c.what;
        EXPECT_EQ(logs.count("Released PreventUserIdleSystemSleep"), 0u) << c.what;
        EXPECT_EQ(logs.count("Failed to acquire PreventUserIdleDisplaySleep assertion"), 1u) << c.what;
    }
}

TEST(IdleInhibitorsPerDesktopHold, TheDisplayTurnedOffThenOnDuringAHoldIsHeldAgain) {
    for (const Desktop& desktop : kDesktops) {
        if (desktop.withDisplay == desktop.system) continue;  // nothing there keeps the display on
        PrivateBuses buses(desktop.mocks);
        ASSERT_TRUE(buses.ok()) << buses.error();
        IdleWakeAssertionController controller;
        controller.acquire("Claude Code working", true);
        EXPECT_TRUE(waitForSeen(desktop.withDisplay)) << desktop.name << " held: " << seen();
        // The display option, as the evaluation loop passes it every second.
        for (bool display : {false, true, false, true}) {
            controller.acquire("Claude Code working", display);
            const Seen expected = display ? desktop.withDisplay : desktop.system;
            EXPECT_TRUE(PrivateBuses::waitFor([&] { return controller.isActive() && seen() == expected; }, kWaitMs))
                << desktop.name << " display " << display << ": " << seen() << " expected " << expected;
        }
        controller.release();
        EXPECT_TRUE(waitForSeen(Seen{})) << desktop.name << " after release: " << seen();
    }
}

TEST(IdleInhibitorsPerDesktopHold, NoLogindIdleInhibitorBesideADesktopPowerManager) {
    // logind's "idle" means something else to a desktop's power manager (Plasma
    // keeps the screen on) or nothing (GNOME): never taken while one is on the
    // session bus, even one that offers no inhibitor of its own.
    struct Case {
        const char* what;
        std::vector<MockTemplate> mocks;
        std::vector<std::array<const char*, 3>> objects;  // (name, path, interface) of bare services
        Seen held;
    };
    const std::vector<Case> cases = {
        {"GNOME's settings daemon", {"logind"},
         {{"org.gnome.SettingsDaemon.Power", "/org/gnome/SettingsDaemon/Power", "org.gnome.SettingsDaemon.Power"}}, {}},
        {"xfce4-power-manager's own name", {"logind"},
         {{"org.xfce.PowerManager", "/org/xfce/PowerManager", "org.xfce.Power.Manager"}}, {}},
        {"MATE", {"logind"}, {{"org.mate.PowerManager", "/org/mate/PowerManager", "org.mate.PowerManager"}}, {}},
        {"Cinnamon", {"logind"},
         {{"org.cinnamon.SettingsDaemon.Power", "/org/cinnamon/SettingsDaemon/Power", "org.cinnamon.SettingsDaemon.Power"}},
         {}},
        {"PowerDevil alone", {"logind", "powerdevil.py"}, {}, {}},
        {"PowerDevil behind the portal", {"logind", "powerdevil.py", "portal.py"}, {}, {.portalFlags = {4}}},
    };
    for (const auto& c : cases) {
        PrivateBuses buses(c.mocks);
        ASSERT_TRUE(buses.ok()) << buses.error();
        for (const auto& [name, path, interface] : c.objects)
            ASSERT_GT(buses.startObject(BusType::session, name, path, interface), 0) << c.what << ": " << buses.error();
        quorvel::test::LogCapture logs;
        IdleWakeAssertionController controller;
        controller.acquire("Codex CLI working", false);
        const bool held = !c.held.empty();
        // Held through what the desktop offers, or failed for want of it.
        ASSERT_TRUE(PrivateBuses::waitFor([&] {
            return held ? controller.isActive()
                        : logs.count("Failed to acquire PreventUserIdleSystemSleep assertion") > 0;
        }, kWaitMs)) << c.what << ": " << controller.statusDescription();
        EXPECT_TRUE(waitForSeen(c.held)) << c.what << ": " << seen();
        EXPECT_EQ(seen().logindIdle, 0u) << c.what;
        controller.release();
    }

    // A power manager that comes while logind's inhibitor holds (a bare window
    // manager, then the desktop's daemon starts): logind's is given back.
    PrivateBuses buses({"logind"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    IdleWakeAssertionController controller;
    controller.acquire("Aider working", false);
    ASSERT_TRUE(waitForSeen({.logindIdle = 1})) << seen();
    ASSERT_GT(buses.startObject(BusType::session, "org.mate.PowerManager", "/org/mate/PowerManager",
                                "org.mate.PowerManager"),
              0)
        << buses.error();
    EXPECT_TRUE(waitForSeen(Seen{})) << "after the power manager came: " << seen();
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return !controller.isActive(); }, kWaitMs));
    // Nothing there will grant: the hold says so rather than awaiting an answer.
    const IdleHoldState state = controller.holdState();
    EXPECT_EQ(state.state, IdleHoldState::State::refused);
    EXPECT_NE(state.failure.find("no idle inhibitor on the buses"), std::string::npos) << state.failure;
    controller.release();
}

TEST(PortalInhibitAnswers, OnlyAGrantCountsAndARefusalIsAFailureNamingTheRoute) {
    struct Case {
        const char* what;
        std::vector<MockTemplate> mocks;
        bool held;                   // what the portal (and the rest) granted
        size_t portalAsked;
        std::vector<std::string> routes;
        std::vector<const char*> logged;
    };
    const std::vector<Case> cases = {
        {"granted", {"powerdevil.py", {"portal.py", R"({"responses": {"4": 0}})"}}, true, 1,
         {"org.freedesktop.portal.Inhibit(flags 4)"}, {"Acquired PreventUserIdleSystemSleep assertion ID"}},
        {"cancelled", {"powerdevil.py", {"portal.py", R"({"responses": {"4": 1}})"}}, false, 1, {},
         {"Failed to acquire PreventUserIdleSystemSleep assertion: 2", "org.freedesktop.portal.Inhibit: refused (response 1)"}},
        {"other failure", {"powerdevil.py", {"portal.py", R"({"responses": {"4": 2}})"}}, false, 1, {},
         {"Failed to acquire PreventUserIdleSystemSleep assertion: 2", "org.freedesktop.portal.Inhibit: refused (response 2)"}},
        // A bare window manager with the gtk backend, which refuses flag 4 without gnome-session:
        // the portal is not asked, logind's "idle" holds.
        {"nothing behind the portal, logind idle is the route", {"logind", {"portal.py", R"({"responses": {"4": 2}})"}},
         true, 0, {"org.freedesktop.login1"}, {"Acquired PreventUserIdleSystemSleep assertion ID"}},
    };
    for (const auto& c : cases) {
        PrivateBuses buses(c.mocks);
        ASSERT_TRUE(buses.ok()) << buses.error();
        quorvel::test::LogCapture logs;
        IdleWakeAssertionController controller;
        controller.acquire("Gemini CLI working", false);
        // Wait for the portal's answer to have come and been acted on: held
        // through the expected route, or failed with what it logs.
        ASSERT_TRUE(PrivateBuses::waitFor([&] {
            if (test::mockMethodCalls("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "Inhibit")
                        .size() != c.portalAsked ||
                controller.statusDescription().find("awaiting") != std::string::npos)
                return false;
            if (c.held && controller.statusDescription().find("held through " + c.routes.front()) == std::string::npos)
                return false;
            return std::all_of(c.logged.begin(), c.logged.end(), [&](const char* line) { return logs.count(line) > 0; });
        }, kWaitMs)) << c.what << ": " << controller.statusDescription();
        EXPECT_EQ(controller.isActive(), c.held) << c.what << ": " << controller.statusDescription();
        for (const char* line : c.logged) EXPECT_EQ(logs.count(line), 1u) << c.what << ": " << line;
        if (!c.held) {
            EXPECT_EQ(logs.count("Acquired"), 0u) << c.what;
            EXPECT_EQ(logs.count("held through"), 0u) << c.what;
            EXPECT_TRUE(test::portalInhibitions().empty()) << c.what;
            EXPECT_NE(controller.statusDescription().find("not in force"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(logs.count("Acquired PreventUserIdleSystemSleep"), 1u) << c.what;
            EXPECT_NE(controller.statusDescription().find("held through " + c.routes.front()), std::string::npos)
                << c.what << ": " << controller.statusDescription();
        }
        controller.release();
        if (!c.held) {
            EXPECT_EQ(logs.count("Released"), 0u) << c.what;
        }
    }
}

TEST(PortalInhibitAnswers, ALateGrantCountsFromWhenItComesAndALateAnswerAfterReleaseChangesNothing) {
    PrivateBuses buses(std::vector<MockTemplate>{"powerdevil.py", {"portal.py", R"({"response_delay_ms": 1500})"}});
    ASSERT_TRUE(buses.ok()) << buses.error();
    {
        quorvel::test::LogCapture logs;
        IdleWakeAssertionController controller;
        EXPECT_FALSE(controller.acquire("Cursor working", false));
        EXPECT_FALSE(controller.acquire("Cursor working", false));  // asked once, still awaited
        EXPECT_FALSE(controller.isActive());
        EXPECT_EQ(logs.count("Acquired"), 0u);
        ASSERT_TRUE(PrivateBuses::waitFor([&] { return controller.isActive(); }, kWaitMs));
        EXPECT_EQ(logs.count("Acquired PreventUserIdleSystemSleep assertion ID"), 1u);
        EXPECT_EQ(test::mockMethodCalls("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "Inhibit")
                      .size(),
                  1u);
        controller.release();
        EXPECT_TRUE(PrivateBuses::waitFor([] { return test::portalInhibitions().empty(); }, kWaitMs));
    }
    // Released before the answer: the request is closed and its answer ignored.
    // Asked once the service knows who owns what (else nothing would be asked
    // before the release); once the portal has nothing more to send (the request
    // closed, or answered if it was not) and the call's deadline has passed too,
    // nothing is held.
    quorvel::test::LogCapture logs;
    auto timers = std::make_shared<ManualTimerSource>();
    IdleWakeAssertionController controller(serviceOn(timers));
    ASSERT_TRUE(delivered());
    controller.acquire("Cursor working", false);
    controller.release();
    EXPECT_TRUE(PrivateBuses::waitFor([] {
        return test::mockMethodCalls("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "Inhibit")
                       .size() == 2 &&
               test::portalRequestsOpen() == 0;
    }, kWaitMs));
    ASSERT_TRUE(delivered());
    timers->advance(kDeadline);
    ASSERT_TRUE(delivered());
    EXPECT_FALSE(controller.isActive());
    EXPECT_TRUE(test::portalInhibitions().empty());
    EXPECT_EQ(logs.count("Acquired"), 0u);
    EXPECT_EQ(logs.count("Released"), 0u);
}

TEST(KdeDisplayHold, TakenAgainWhenPowerDevilRestartsWhileTheScreenSaverStays) {
    PrivateBuses buses({"logind", "power_management.py", "screensaver.py"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    auto startPowerDevil = [&] {
        return buses.startTemplate({"powerdevil.py"});
    };
    pid_t powerDevil = startPowerDevil();
    ASSERT_GT(powerDevil, 0) << buses.error();
    const QString ss = "org.freedesktop.ScreenSaver", ssPath = "/org/freedesktop/ScreenSaver";
    auto timers = std::make_shared<ManualTimerSource>();
    // Nothing more is asked once all is held, whatever time passes.
    auto settled = [&] {
        EXPECT_TRUE(delivered());
        timers->advance(kEveryTimer);
        EXPECT_TRUE(delivered());
    };
    // The display alone: PowerDevil here is a bare name, which lists no system hold.
    auto service = serviceOn(timers);
    const auto kDisplay = AssertionType::preventUserIdleDisplaySleep;
    auto held = [&] { return service->status(kDisplay).state == AssertionState::held; };
    service->want(kDisplay, "Quorvel: Claude Code working");
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return held() && inhibitCalls(ss, ssPath) == 1; }, kWaitMs));
    settled();
    EXPECT_EQ(inhibitCalls(ss, ssPath), 1u);

    // PowerDevil goes: what ksmserver handed it is gone, so the hold is taken
    // anew for whatever comes next; it comes back: taken anew again, for it,
    // once its policy agent (what ksmserver hands it to) is there.
    buses.stop(powerDevil);
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return inhibitCalls(ss, ssPath) == 2; }, kWaitMs));
    // Back in two steps, as PowerDevil starts: its name first, its policy agent a moment later.
    const pid_t name = buses.startObject(BusType::session, "org.kde.Solid.PowerManagement",
                                         "/org/kde/Solid/PowerManagement", "org.kde.Solid.PowerManagement");
    ASSERT_GT(name, 0) << buses.error();
    settled();
    EXPECT_EQ(inhibitCalls(ss, ssPath), 2u);  // nothing to hand it to yet
    ASSERT_GT(buses.startObject(BusType::session, "org.kde.Solid.PowerManagement.PolicyAgent",
                                "/org/kde/Solid/PowerManagement/PolicyAgent", "org.kde.Solid.PowerManagement.PolicyAgent"),
              0)
        << buses.error();
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return inhibitCalls(ss, ssPath) == 3; }, kWaitMs));
    settled();
    EXPECT_EQ(inhibitCalls(ss, ssPath), 3u);  // no churn once it is back
    EXPECT_EQ(test::cookieInhibitions(ss, ssPath).size(), 1u);  // one live inhibition, the new one
    EXPECT_TRUE(held());
    EXPECT_EQ(service->status(kDisplay).routes, std::vector<std::string>{"org.freedesktop.ScreenSaver"});
}

TEST(KdeDisplayHold, AskedAgainWhenPowerDevilRestartsWhileTheScreenSaverIsStillAsked) {
    // ksmserver hands an inhibitor to the PowerDevil there when it grants; one
    // granted across a PowerDevil restart went to the one that left, so the
    // answer to a request sent before the restart cannot count.
    PrivateBuses buses(std::vector<MockTemplate>{});
    ASSERT_TRUE(buses.ok()) << buses.error();
    const std::vector<pid_t> pids = startEach(buses, {"logind", "power_management.py", "screensaver.py"});
    ASSERT_EQ(pids.size(), 3u) << buses.error();
    pid_t powerDevil = buses.startTemplate({"powerdevil.py"});
    ASSERT_GT(powerDevil, 0) << buses.error();
    const QString ss = "org.freedesktop.ScreenSaver", ssPath = "/org/freedesktop/ScreenSaver";
    auto service = std::make_shared<platform::LinuxPowerAssertionService>();
    const auto kDisplay = AssertionType::preventUserIdleDisplaySleep;
    // The owners are read before anything is asked: the buses have answered who owns what.
    ASSERT_TRUE(delivered());
    ::kill(pids[2], SIGSTOP);
    service->want(kDisplay, "Quorvel: x");
    ASSERT_EQ(service->status(kDisplay).state, AssertionState::pending);
    buses.stop(powerDevil);
    powerDevil = buses.startTemplate({"powerdevil.py"});
    ASSERT_GT(powerDevil, 0) << buses.error();
    ::kill(pids[2], SIGCONT);
    // Asked again for the PowerDevil there now; what was granted before is given back.
    EXPECT_TRUE(PrivateBuses::waitFor([&] {
        return service->status(kDisplay).state == AssertionState::held && inhibitCalls(ss, ssPath) >= 2 &&
               test::cookieInhibitions(ss, ssPath).size() == 1;
    }, kWaitMs)) << inhibitCalls(ss, ssPath) << " asked, " << test::cookieInhibitions(ss, ssPath).size() << " live";
    service->unwant(kDisplay);
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return test::cookieInhibitions(ss, ssPath).empty(); }, kWaitMs));
}

TEST(PortalInhibitAnswers, APortalThatRefusedIsNotAskedAgainUntilTheDesktopChanges) {
    PrivateBuses buses({"powerdevil.py"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    pid_t portal = buses.startTemplate({"portal.py"});
    ASSERT_GT(portal, 0) << buses.error();
    quorvel::test::LogCapture logs;
    auto timers = std::make_shared<ManualTimerSource>();
    IdleWakeAssertionController controller(serviceOn(timers));
    controller.acquire("Claude Code working", false);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return controller.isActive(); }, kWaitMs));
    // The portal comes back refusing: asked once when it appears, then not again while
    // the retry runs (every few seconds, as long as nothing is held).
    buses.stop(portal);
    portal = buses.startTemplate({"portal.py", R"({"responses": {"4": 2}})"});
    ASSERT_GT(portal, 0) << buses.error();
    auto asked = [] {
        return test::mockMethodCalls("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "Inhibit").size();
    };
    // Its refusal came (nothing more to send), then three retries' worth of time passes.
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return asked() == 1 && test::portalRequestsOpen() == 0; }, kWaitMs));
    for (int retry = 0; retry < 3; ++retry) {
        ASSERT_TRUE(delivered());
        timers->advance(kRetry);
    }
    ASSERT_TRUE(delivered());
    EXPECT_EQ(asked(), 1u);
    EXPECT_FALSE(controller.isActive());
    EXPECT_EQ(logs.count("Acquired PreventUserIdleSystemSleep"), 1u);  // the first portal's grant only
    EXPECT_EQ(logs.count("held through"), 0u);
    EXPECT_NE(controller.statusDescription().find("refused (response 2)"), std::string::npos)
        << controller.statusDescription();
}


// --- slow and stuck desktop daemons ---------------------------------------------

namespace {
// A daemon busy for a second with each Inhibit: by the time it answers, the
// test has moved the service's time past the deadline (kDBusTimeoutMs).
const std::string kSlow = R"({"delay_ms": 1000})";
// Slow enough for a waiting thread to stand still, yet well within the time a route is given.
const std::string kSlowInTime = R"({"delay_ms": 700})";
// What a route that did not answer in time failed with (as a blocking call's timeout).
const std::string kNoReply = ": org.freedesktop.DBus.Error.NoReply: Did not receive a reply.";

// Counts turns of this thread's event loop (the thread that asks, as the GUI thread does).
struct Ticker {
    QTimer timer;
    int ticks = 0;
    Ticker() {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] { ++ticks; });
        timer.start();
    }
};

size_t callsOf(const QString& service, const QString& path, const QString& method) {
    return test::mockMethodCalls(service, path, method).size();
}
} // namespace

TEST(SlowDesktopDaemons, TheAskingThreadKeepsServingAndWhatIsReportedIsWhatWasGranted) {
    struct Case {
        const char* what;
        std::vector<MockTemplate> mocks;
        Seen granted;
        const char* heldThrough;
    };
    const std::vector<Case> cases = {
        {"gnome-session", {"logind", {"gnome_session.py", kSlowInTime}}, {.gnomeFlags = {4, 8}}, "org.gnome.SessionManager"},
        {"power manager and screen saver",
         {"logind", {"power_management.py", kSlowInTime}, {"screensaver.py", kSlowInTime}},
         {.powerManagement = 1, .screenSaver = 1},
         "org.freedesktop.PowerManagement"},
    };
    for (const auto& c : cases) {
        PrivateBuses buses(c.mocks);
        ASSERT_TRUE(buses.ok()) << buses.error();
        quorvel::test::LogCapture logs;
        IdleWakeAssertionController controller;
        Ticker ticker;
        // Nothing granted yet, and nothing waited for.
        EXPECT_FALSE(controller.acquire("Claude Code working", true)) << c.what;
        EXPECT_NE(controller.statusDescription().find("awaiting the desktop's answer"), std::string::npos)
            << c.what << ": " << controller.statusDescription();
        int ticksWhileAwaited = 0;
        ASSERT_TRUE(PrivateBuses::waitFor([&] {
            if (!controller.isActive()) ticksWhileAwaited = ticker.ticks;
            return controller.isActive() && logs.count("Acquired PreventUserIdleDisplaySleep") == 1;
        }, kWaitMs)) << c.what << ": " << controller.statusDescription();
        // The loop went on turning while the daemon was busy (a waiting call would have stopped it).
        EXPECT_GT(ticksWhileAwaited, 10) << c.what;
        EXPECT_TRUE(controller.acquire("Claude Code working", true)) << c.what;  // kept
        EXPECT_TRUE(waitForSeen(c.granted)) << c.what << ": " << seen();
        EXPECT_EQ(logs.count("Acquired PreventUserIdleSystemSleep assertion ID"), 1u) << c.what;
        EXPECT_NE(controller.statusDescription().find(std::string("held through ") + c.heldThrough), std::string::npos)
            << c.what << ": " << controller.statusDescription();
        controller.release();
        EXPECT_TRUE(waitForSeen(Seen{})) << c.what << ": " << seen();
    }
}

namespace {
// Why nothing waits for a hold any more.
enum class GivenUp {
    released,
    destroyed,  // the service went (the application quits)
    deadline,   // the route did not answer in time
};

constexpr size_t kNotStopped = static_cast<size_t>(-1);

// One slow or stopped daemon, and how the hold it was asked for is given up.
struct LateCase {
    const char* what;
    std::vector<MockTemplate> mocks;
    size_t stopped;  // the mock held with SIGSTOP until the hold is given up; else its answer is slow
    AssertionType type;
    const char* route;  // the interface the answer is awaited from
    GivenUp givenUp;
    // The mock whose cookie must come back (empty: logind's descriptor, the portal's request).
    QString service, path, releaseMethod;
};

std::vector<LateCase> lateCases() {
    const QString gnome = "org.gnome.SessionManager", gnomePath = "/org/gnome/SessionManager";
    const QString pm = "org.freedesktop.PowerManagement", pmPath = "/org/freedesktop/PowerManagement/Inhibit";
    const QString ss = "org.freedesktop.ScreenSaver", ssPath = "/org/freedesktop/ScreenSaver";
    const auto kSys = AssertionType::preventUserIdleSystemSleep;
    const auto kDisp = AssertionType::preventUserIdleDisplaySleep;
    const auto kReleased = GivenUp::released, kDestroyed = GivenUp::destroyed, kTimedOut = GivenUp::deadline;
    return {
        {"gnome-session, slow", {"logind", {"gnome_session.py", kSlow}}, kNotStopped, kSys, "org.gnome.SessionManager",
         kReleased, gnome, gnomePath, "Uninhibit"},
        {"gnome-session, stopped, service destroyed", {"logind", "gnome_session.py"}, 1, kDisp,
         "org.gnome.SessionManager", kDestroyed, gnome, gnomePath, "Uninhibit"},
        {"gnome-session, stopped past the deadline", {"logind", "gnome_session.py"}, 1, kSys, "org.gnome.SessionManager",
         kTimedOut, gnome, gnomePath, "Uninhibit"},
        {"power manager, stopped", {"logind", "power_management.py"}, 1, kSys, "org.freedesktop.PowerManagement",
         kReleased, pm, pmPath, "UnInhibit"},
        {"power manager, slower than the deadline", {"logind", {"power_management.py", kSlow}}, kNotStopped, kSys,
         "org.freedesktop.PowerManagement", kTimedOut, pm, pmPath, "UnInhibit"},
        {"screen saver, slow", {"logind", "power_management.py", {"screensaver.py", kSlow}}, kNotStopped, kDisp,
         "org.freedesktop.ScreenSaver", kReleased, ss, ssPath, "UnInhibit"},
        {"screen saver, stopped past the deadline", {"logind", "power_management.py", "screensaver.py"}, 2, kDisp,
         "org.freedesktop.ScreenSaver", kTimedOut, ss, ssPath, "UnInhibit"},
        {"logind, stopped", {"logind"}, 0, kSys, "org.freedesktop.login1", kReleased, {}, {}, {}},
        {"logind, stopped, service destroyed", {"logind"}, 0, kSys, "org.freedesktop.login1", kDestroyed, {}, {}, {}},
        {"logind, stopped past the deadline", {"logind"}, 0, kSys, "org.freedesktop.login1", kTimedOut, {}, {}, {}},
        {"portal, stopped", {"powerdevil.py", "portal.py"}, 1, kSys, "org.freedesktop.portal.Inhibit", kReleased, {}, {},
         {}},
        {"portal, stopped past the deadline", {"powerdevil.py", "portal.py"}, 1, kSys, "org.freedesktop.portal.Inhibit",
         kTimedOut, {}, {}, {}},
        // The Inhibit is answered at once, its Response (the grant) comes too late:
        // after the test has seen the reply and moved past the deadline.
        {"portal, granting later than the deadline", {"powerdevil.py", {"portal.py", R"({"response_delay_ms": 3000})"}},
         kNotStopped, kSys, "org.freedesktop.portal.Inhibit", kTimedOut, {}, {}, {}},
    };
}

// The daemon granted what it was asked, and has it back.
void expectTheDaemonHasItBack(const LateCase& c) {
    if (!c.service.isEmpty()) {
        EXPECT_TRUE(PrivateBuses::waitFor([&] {
            return callsOf(c.service, c.path, "Inhibit") == 1 && callsOf(c.service, c.path, c.releaseMethod) == 1;
        }, kWaitMs)) << c.what;
        const auto released = test::mockMethodCalls(c.service, c.path, c.releaseMethod);
        ASSERT_EQ(released.size(), 1u) << c.what;
        EXPECT_EQ(released[0].value(0).toUInt(), 1u) << c.what;  // the cookie the daemon granted
    } else if (std::string(c.route) == "org.freedesktop.login1") {
        EXPECT_TRUE(PrivateBuses::waitFor([&] {
            return test::mockMethodCalls("org.freedesktop.login1", "/org/freedesktop/login1", "Inhibit",
                                         BusType::system)
                       .size() == 1;
        }, kWaitMs)) << c.what;
    } else {
        EXPECT_TRUE(PrivateBuses::waitFor([&] {
            return callsOf("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "Inhibit") == 1;
        }, kWaitMs)) << c.what;
    }
}

} // namespace

// Late and unwanted (released, or the service gone): given back to the daemon
// that granted it. Late but still wanted (past the deadline, which failed the
// route for its round): kept, and given back only at the release.
TEST(SlowDesktopDaemons, WhatArrivesLateIsKeptWhileWantedAndGivenBackOtherwise) {
    for (const LateCase& c : lateCases()) {
        PrivateBuses buses(std::vector<MockTemplate>{});
        ASSERT_TRUE(buses.ok()) << buses.error();
        const std::vector<pid_t> pids = startEach(buses, c.mocks);
        ASSERT_EQ(pids.size(), c.mocks.size()) << buses.error();
        const pid_t stopped = c.stopped == kNotStopped ? 0 : pids[c.stopped];
        if (stopped) ::kill(stopped, SIGSTOP);
        quorvel::test::LogCapture logs;
        std::vector<AssertionState> changes;  // each state the service told of
        auto timers = std::make_shared<ManualTimerSource>();
        auto service = serviceOn(timers);
        service->setOnChange([&](AssertionType type) { changes.push_back(service->status(type).state); });
        auto state = [&] { return service->status(c.type).state; };
        auto failure = [&] { return service->status(c.type).failure; };
        service->want(c.type, "Quorvel: Aider working");
        EXPECT_EQ(state(), AssertionState::pending) << c.what;
        // Asked: the answer is on its way.
        const std::string awaited = std::string(c.route) + ": no answer yet";
        const bool asked = PrivateBuses::waitFor([&] { return failure().find(awaited) != std::string::npos; },
                                                 kWaitMs);
        EXPECT_TRUE(asked) << c.what << ": " << failure();
        EXPECT_EQ(state(), AssertionState::pending) << c.what;
        EXPECT_NE(state(), AssertionState::held) << c.what;
        const bool portal = std::string(c.route) == "org.freedesktop.portal.Inhibit";
        if (c.givenUp == GivenUp::deadline) {
            // A portal that runs answers the Inhibit at once and grants later: the
            // deadline that passes is then the one its grant was given.
            if (portal && !stopped) {
                ASSERT_TRUE(PrivateBuses::flush(BusType::session, "org.freedesktop.portal.Desktop")) << c.what;
            }
            timers->advance(kDeadline);
            // The route failed, as a blocking call's timeout did, and that decided the request.
            const std::string failed = std::string(c.route) + kNoReply;
            EXPECT_TRUE(PrivateBuses::waitFor([&] {
                return !changes.empty() && state() == AssertionState::refused &&
                       failure().find(failed) != std::string::npos;
            }, kWaitMs)) << c.what << ": " << failure();
            EXPECT_EQ(changes, std::vector<AssertionState>{AssertionState::refused}) << c.what;
            EXPECT_NE(state(), AssertionState::held) << c.what;
        } else if (c.givenUp == GivenUp::destroyed) {
            service.reset();
        } else {
            service->unwant(c.type);
        }
        // A slow daemon answers after the deadline: it passes first, with nothing waiting any more.
        if (!stopped && c.givenUp != GivenUp::deadline) timers->advance(kDeadline);
        if (stopped) ::kill(stopped, SIGCONT);
        if (!asked) continue;

        if (c.givenUp == GivenUp::deadline) {
            // Still wanted: the grant that comes late is what holds now.
            EXPECT_TRUE(PrivateBuses::waitFor([&] { return state() == AssertionState::held; }, kWaitMs))
                << c.what << ": " << failure();
            EXPECT_FALSE(seen().empty()) << c.what;
            EXPECT_EQ(failure(), "") << c.what;
            // The failure, then the grant.
            EXPECT_EQ(changes, (std::vector<AssertionState>{AssertionState::refused, AssertionState::held})) << c.what;
            service->unwant(c.type);
        }

        // The daemon granted what it was asked, and has it back at once (or at the release).
        expectTheDaemonHasItBack(c);
        // Once the daemons have sent all they had to (the portal its grant too) and
        // the service's timers have run out, nothing is (or stays) held.
        if (portal) {
            EXPECT_TRUE(PrivateBuses::waitFor([] { return test::portalRequestsOpen() == 0; }, kWaitMs)) << c.what;
        }
        ASSERT_TRUE(delivered()) << c.what;
        timers->advance(kEveryTimer);
        ASSERT_TRUE(delivered()) << c.what;
        EXPECT_TRUE(waitForSeen(Seen{})) << c.what << ": " << seen();
        EXPECT_EQ(logs.count("Acquired"), 0u) << c.what;
    }
}

TEST(SlowDesktopDaemons, ADaemonThatDiesWhileAskedIsFollowedByWhatComesNext) {
    PrivateBuses buses(std::vector<MockTemplate>{"logind"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    const pid_t gnome = buses.startTemplate({"gnome_session.py"});
    ASSERT_GT(gnome, 0) << buses.error();
    ::kill(gnome, SIGSTOP);
    quorvel::test::LogCapture logs;
    auto timers = std::make_shared<ManualTimerSource>();
    IdleWakeAssertionController controller(serviceOn(timers));
    controller.acquire("Codex CLI working", false);
    // Nothing stands in while it is asked, up to the moment its deadline passes.
    ASSERT_TRUE(delivered({"org.gnome.SessionManager"}));
    timers->advance(kDeadline - milliseconds(1));
    ASSERT_TRUE(delivered({"org.gnome.SessionManager"}));
    EXPECT_FALSE(controller.isActive());
    // It dies without answering: logind stands in while no desktop power manager is
    // left (at once, or at the next try when its death came as the answer); a new
    // gnome-session takes over again. The evaluation loop asks all along.
    ::kill(gnome, SIGKILL);
    buses.stop(gnome);
    ASSERT_TRUE(PrivateBuses::waitFor([] {
        return !PrivateBuses::bus(BusType::session).interface()->isServiceRegistered("org.gnome.SessionManager");
    }, kWaitMs));
    ASSERT_TRUE(delivered());
    timers->advance(kRetry);
    auto holding = [&](const Seen& expected) {
        return PrivateBuses::waitFor([&] {
            controller.acquire("Codex CLI working", false);
            return controller.isActive() && seen() == expected;
        }, kWaitMs);
    };
    EXPECT_TRUE(holding(Seen{.logindIdle = 1})) << seen() << " " << controller.statusDescription();
    ASSERT_GT(buses.startTemplate({"gnome_session.py"}), 0) << buses.error();
    EXPECT_TRUE(holding(Seen{.gnomeFlags = {4}})) << seen() << " " << controller.statusDescription();
    EXPECT_EQ(logs.count("Acquired PreventUserIdleSystemSleep assertion ID"), 1u);
    EXPECT_EQ(logs.count("PreventUserIdleSystemSleep assertion held through org.gnome.SessionManager"), 1u);
    controller.release();
    EXPECT_TRUE(waitForSeen(Seen{})) << seen();
}

TEST(SlowDesktopDaemons, ADaemonThatDoesNotAnswerInTimeIsAFailureAndItsLateGrantIsKept) {
    struct Case {
        const char* what;
        std::vector<MockTemplate> mocks;
        size_t stopped;     // the mock that stops answering
        const char* route;  // what the failure names
        Seen held;          // once it answers again
    };
    const std::vector<Case> cases = {
        // logind stays unused beside gnome-session: GNOME does not read it.
        {"gnome-session beside logind", {"logind", "gnome_session.py"}, 1, "org.gnome.SessionManager",
         {.gnomeFlags = {4}}},
        {"logind alone", {"logind"}, 0, "org.freedesktop.login1", {.logindIdle = 1}},
    };
    for (const auto& c : cases) {
        PrivateBuses buses(std::vector<MockTemplate>{});
        ASSERT_TRUE(buses.ok()) << buses.error();
        const std::vector<pid_t> pids = startEach(buses, c.mocks);
        ASSERT_EQ(pids.size(), c.mocks.size()) << buses.error();
        const QString stoppedName = c.route;
        ::kill(pids[c.stopped], SIGSTOP);
        quorvel::test::LogCapture logs;
        auto timers = std::make_shared<ManualTimerSource>();
        IdleWakeAssertionController controller(serviceOn(timers));
        EXPECT_FALSE(controller.acquire("Claude Code working", false)) << c.what;
        // Asked once the buses have told who owns what; reported as the failure it
        // is once its deadline has passed, not awaited for ever.
        ASSERT_TRUE(delivered({stoppedName})) << c.what;
        timers->advance(kDeadline);
        const std::string failed = std::string(c.route) + kNoReply;
        const bool failedInTime = PrivateBuses::waitFor([&] {
            return logs.count("Failed to acquire PreventUserIdleSystemSleep assertion: 2") == 1 && logs.count(failed) == 1;
        }, kWaitMs);
        EXPECT_TRUE(failedInTime) << c.what << ": " << controller.statusDescription();
        EXPECT_FALSE(controller.isActive()) << c.what;
        EXPECT_EQ(controller.statusDescription().find("awaiting"), std::string::npos)
            << c.what << ": " << controller.statusDescription();
        EXPECT_EQ(controller.holdState().state, IdleHoldState::State::refused) << c.what;
        // Asked once: a daemon that has not answered is not asked again meanwhile,
        // however many retries' worth of time pass.
        for (int i = 0; i < 5; ++i) {
            controller.acquire("Claude Code working", false);
            ASSERT_TRUE(delivered({stoppedName})) << c.what;
            timers->advance(kRetry);
        }
        ASSERT_TRUE(delivered({stoppedName})) << c.what;
        // It answers at last, while the hold is still wanted: that grant is kept.
        ::kill(pids[c.stopped], SIGCONT);
        if (!failedInTime) continue;
        EXPECT_TRUE(PrivateBuses::waitFor([&] {
            controller.acquire("Claude Code working", false);
            return controller.isActive() && seen() == c.held;
        }, kWaitMs)) << c.what << ": " << seen() << " " << controller.statusDescription();
        EXPECT_EQ(controller.holdState().state, IdleHoldState::State::held) << c.what;
        if (std::string(c.route) != "org.freedesktop.login1") {
            EXPECT_EQ(inhibitCalls("org.gnome.SessionManager", "/org/gnome/SessionManager"), 1u) << c.what;
        } else {
            EXPECT_EQ(test::mockMethodCalls("org.freedesktop.login1", "/org/freedesktop/login1", "Inhibit", BusType::system)
                          .size(),
                      1u)
                << c.what;
        }
        EXPECT_NE(controller.statusDescription().find(std::string("held through ") + c.route), std::string::npos)
            << c.what << ": " << controller.statusDescription();
        EXPECT_EQ(logs.count("Acquired PreventUserIdleSystemSleep assertion ID"), 1u) << c.what;
        EXPECT_EQ(logs.count("Failed to acquire PreventUserIdleSystemSleep assertion"), 1u) << c.what;
        controller.release();
        EXPECT_TRUE(waitForSeen(Seen{})) << c.what << ": " << seen();
    }
}

TEST(PowerManagerRestart, ItsOwnNameComingBeforeItsInhibitorKeepsTheStandInUntilThatGrants) {
    // xfce4-power-manager claims org.xfce.PowerManager a moment before
    // org.freedesktop.PowerManagement: in between it looks like a power
    // manager without an inhibitor, but logind's stays, and the hold with it.
    PrivateBuses buses({"logind"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    quorvel::test::LogCapture logs;
    IdleWakeAssertionController controller;
    std::vector<IdleHoldState::State> states;
    controller.setOnChange([&] { states.push_back(controller.holdState().state); });
    controller.acquire("Claude Code working", false);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return controller.isActive() && seen() == Seen{.logindIdle = 1}; }, kWaitMs))
        << seen();
    ASSERT_GT(buses.startObject(BusType::session, "org.xfce.PowerManager", "/org/xfce/PowerManager",
                                "org.xfce.Power.Manager"),
              0)
        << buses.error();
    ASSERT_GT(buses.startTemplate({"power_management.py"}), 0) << buses.error();
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return controller.isActive() && seen() == Seen{.powerManagement = 1}; },
                                      kWaitMs))
        << seen();
    EXPECT_EQ(states, std::vector<IdleHoldState::State>{IdleHoldState::State::held});
    EXPECT_EQ(logs.count("not in force"), 0u);
    EXPECT_EQ(logs.count("not granted"), 0u);
    controller.release();
}

TEST(PowerManagerRestart, TheStandInStaysUntilTheNewOwnerGrantsAndItsMissingObjectIsAskedAgainSoon) {
    // xfce4-power-manager owns its name a moment before it exports its object:
    // its first Inhibit fails. logind's inhibitor, taken while it was away,
    // stays until the power manager has granted, and the daemon's own error is logged.
    PrivateBuses buses({"logind"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    pid_t pm = buses.startTemplate({"power_management.py"});
    ASSERT_GT(pm, 0) << buses.error();
    quorvel::test::LogCapture logs;
    IdleWakeAssertionController controller;
    controller.acquire("Claude Code working", false);
    ASSERT_TRUE(waitForSeen(Seen{.powerManagement = 1})) << seen();
    buses.stop(pm);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return controller.isActive() && seen() == Seen{.logindIdle = 1}; }, kWaitMs))
        << seen();

    pm = buses.startTemplate({"power_management.py", R"({"export_delay_ms": 1500})"});
    ASSERT_GT(pm, 0) << buses.error();
    const std::string refused =
        "PreventUserIdleSystemSleep not granted: org.freedesktop.PowerManagement: org.freedesktop.DBus.Error.Unknown";
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return logs.count(refused) >= 1; }, kWaitMs)) << seen();
    EXPECT_TRUE(controller.isActive());
    EXPECT_EQ(seen(), Seen{.logindIdle = 1});
    EXPECT_EQ(controller.holdState().state, IdleHoldState::State::held);
    // Exported: taken there (asked again within a fraction of a second, not
    // at the next regular retry), and the stand-in given back.
    EXPECT_TRUE(PrivateBuses::waitFor([&] { return controller.isActive() && seen() == Seen{.powerManagement = 1}; },
                                      kWaitMs))
        << seen();
    EXPECT_EQ(logs.count("PreventUserIdleSystemSleep assertion held through org.freedesktop.PowerManagement"), 1u);
    controller.release();
    EXPECT_TRUE(waitForSeen(Seen{})) << seen();
}

// --- KDE: held means listed ------------------------------------------------------
// PowerDevil answers the cookie at once and applies the inhibition about five
// seconds later; the mock applies when the test says those seconds are over.

namespace {
const auto kSystem = AssertionType::preventUserIdleSystemSleep;
const std::string kKdeReason = "Quorvel: Claude Code working";

// PowerDevil lists our hold as in force.
bool powerDevilListsIt() {
    const auto listed = test::powerDevilListed();
    return std::count(listed.begin(), listed.end(), std::make_pair(std::string("Quorvel"), kKdeReason)) == 1;
}

size_t powerDevilInhibits() {
    return callsOf("org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit", "Inhibit");
}
} // namespace

TEST(KdePowerDevil, PendingUntilPowerDevilListsTheHold) {
    struct Case {
        const char* what;
        MockTemplate powerDevil;
        bool signal;  // PowerDevil tells of it; else only a look finds it
    };
    const std::vector<Case> cases = {
        {"told by InhibitionsChanged", {"powerdevil_kde.py"}, true},
        {"without the signal: looked at every second", {"powerdevil_kde.py", R"({"signal": false})"}, false},
    };
    for (const auto& c : cases) {
        PrivateBuses buses({"logind", c.powerDevil, "screensaver.py"});
        ASSERT_TRUE(buses.ok()) << buses.error();
        auto timers = std::make_shared<ManualTimerSource>();
        auto service = serviceOn(timers);
        std::vector<AssertionState> changes;
        service->setOnChange([&](AssertionType type) { changes.push_back(service->status(type).state); });
        auto state = [&] { return service->status(kSystem).state; };
        ASSERT_TRUE(delivered()) << c.what;
        service->want(kSystem, kKdeReason);
        // The cookie came: still pending, nothing stands in (logind "idle" would keep
        // Plasma's screen on), and PowerDevil lists nothing, for the five seconds.
        ASSERT_TRUE(PrivateBuses::waitFor([&] { return powerDevilInhibits() == 1; }, kWaitMs)) << c.what;
        for (int second = 0; second < 5; ++second) {
            ASSERT_TRUE(delivered()) << c.what;
            timers->advance(milliseconds(1000));
        }
        ASSERT_TRUE(delivered()) << c.what;
        EXPECT_EQ(state(), AssertionState::pending) << c.what;
        EXPECT_NE(service->status(kSystem).failure.find(
                      "org.freedesktop.PowerManagement: granted, not yet listed by PowerDevil"),
                  std::string::npos)
            << c.what << ": " << service->status(kSystem).failure;
        EXPECT_EQ(seen(), Seen{.powerManagement = 1}) << c.what << ": " << seen();
        EXPECT_FALSE(powerDevilListsIt()) << c.what;
        EXPECT_TRUE(changes.empty()) << c.what;

        // Applied: held as soon as PowerDevil says so (no time passes), or at the next look.
        ASSERT_TRUE(test::powerDevilApplies()) << c.what;
        EXPECT_TRUE(PrivateBuses::waitFor([&] {
            if (state() == AssertionState::held) return true;
            if (!c.signal && delivered()) timers->advance(milliseconds(1000));
            return false;
        }, kWaitMs)) << c.what << ": " << service->status(kSystem).failure;
        EXPECT_TRUE(powerDevilListsIt()) << c.what;
        EXPECT_EQ(service->status(kSystem).routes, std::vector<std::string>{"org.freedesktop.PowerManagement"}) << c.what;
        EXPECT_EQ(changes, std::vector<AssertionState>{AssertionState::held}) << c.what;
        EXPECT_EQ(powerDevilInhibits(), 1u) << c.what;  // asked once, whatever the looks
        service->unwant(kSystem);
        EXPECT_TRUE(waitForSeen(Seen{})) << c.what << ": " << seen();
        EXPECT_TRUE(PrivateBuses::waitFor([] { return test::powerDevilListed().empty(); }, kWaitMs)) << c.what;
    }
}

TEST(KdePowerDevil, AfterEachRestartTheStandInHoldsUntilPowerDevilListsTheNewHold) {
    PrivateBuses buses({"logind", "screensaver.py"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    pid_t powerDevil = buses.startTemplate({"powerdevil_kde.py"});
    ASSERT_GT(powerDevil, 0) << buses.error();
    quorvel::test::LogCapture logs;
    auto timers = std::make_shared<ManualTimerSource>();
    auto service = serviceOn(timers);
    std::vector<AssertionState> changes;
    service->setOnChange([&](AssertionType type) { changes.push_back(service->status(type).state); });
    ASSERT_TRUE(delivered());
    service->want(kSystem, kKdeReason);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return powerDevilInhibits() == 1; }, kWaitMs));
    ASSERT_TRUE(test::powerDevilApplies());
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return service->status(kSystem).state == AssertionState::held; }, kWaitMs));
    // Something holds: PowerDevil's listed hold or logind's stand-in.
    auto somethingHolds = [&] { return powerDevilListsIt() || seen().logindIdle == 1; };
    auto routes = [&] { return service->status(kSystem).routes; };

    auto state = [&] { return service->status(kSystem).state; };

    // Two restarts in a row, as Plasma's session restarts PowerDevil.
    for (int restart = 0; restart < 2; ++restart) {
        // PowerDevil's inhibitions die with it: logind's stands in.
        buses.stop(powerDevil);
        EXPECT_TRUE(PrivateBuses::waitFor([&] { return seen() == Seen{.logindIdle = 1} && state() == AssertionState::held; },
                                          kWaitMs))
            << restart << ": " << seen();
        EXPECT_EQ(routes(), std::vector<std::string>{"org.freedesktop.login1"}) << restart;
        changes.clear();
        powerDevil = buses.startTemplate({"powerdevil_kde.py"});
        ASSERT_GT(powerDevil, 0) << buses.error();
        // Its cookie came, nothing listed yet: the stand-in stays whatever time passes.
        ASSERT_TRUE(PrivateBuses::waitFor([&] { return powerDevilInhibits() == 1; }, kWaitMs)) << restart;
        for (int second = 0; second < 8; ++second) {
            ASSERT_TRUE(delivered()) << restart;
            EXPECT_TRUE(somethingHolds()) << restart << " at " << second << " s: " << seen();
            EXPECT_EQ(state(), AssertionState::held) << restart << " at " << second << " s";
            timers->advance(milliseconds(1000));
        }
        ASSERT_TRUE(delivered()) << restart;
        EXPECT_EQ(seen(), (Seen{.powerManagement = 1, .logindIdle = 1})) << restart << ": " << seen();
        EXPECT_EQ(routes(), std::vector<std::string>{"org.freedesktop.login1"}) << restart;
        // Listed: the stand-in is given back, and only then.
        ASSERT_TRUE(test::powerDevilApplies()) << restart;
        EXPECT_TRUE(PrivateBuses::waitFor([&] { return seen() == Seen{.powerManagement = 1}; }, kWaitMs))
            << restart << ": " << seen();
        EXPECT_TRUE(powerDevilListsIt()) << restart;
        EXPECT_EQ(routes(), std::vector<std::string>{"org.freedesktop.PowerManagement"}) << restart;
        // Held all along since the stand-in came.
        EXPECT_TRUE(changes.empty()) << restart;
    }
    EXPECT_EQ(logs.count("PreventUserIdleSystemSleep assertion held through org.freedesktop.PowerManagement"), 2u);
    service->unwant(kSystem);
    EXPECT_TRUE(waitForSeen(Seen{})) << seen();
}

TEST(KdePowerDevil, NotListedInTimeIsAFailureAndALaterListingCounts) {
    PrivateBuses buses({"logind", {"powerdevil_kde.py", R"({"signal": false})"}});
    ASSERT_TRUE(buses.ok()) << buses.error();
    auto timers = std::make_shared<ManualTimerSource>();
    auto service = serviceOn(timers);
    std::vector<AssertionState> changes;
    service->setOnChange([&](AssertionType type) { changes.push_back(service->status(type).state); });
    ASSERT_TRUE(delivered());
    service->want(kSystem, kKdeReason);
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return powerDevilInhibits() == 1; }, kWaitMs));
    for (int second = 0; second < 16; ++second) {
        ASSERT_TRUE(delivered());
        timers->advance(milliseconds(1000));
    }
    ASSERT_TRUE(delivered());
    EXPECT_EQ(service->status(kSystem).state, AssertionState::refused);
    EXPECT_NE(service->status(kSystem).failure.find(
                  "org.freedesktop.PowerManagement: granted, but not listed by PowerDevil within 15 s"),
              std::string::npos)
        << service->status(kSystem).failure;
    EXPECT_EQ(powerDevilInhibits(), 1u);  // its cookie is kept, not asked for again
    ASSERT_TRUE(test::powerDevilApplies());
    EXPECT_TRUE(PrivateBuses::waitFor([&] {
        if (service->status(kSystem).state == AssertionState::held) return true;
        if (delivered()) timers->advance(milliseconds(1000));
        return false;
    }, kWaitMs)) << service->status(kSystem).failure;
    EXPECT_EQ(changes, (std::vector<AssertionState>{AssertionState::refused, AssertionState::held}));
    EXPECT_EQ(service->status(kSystem).failure, "");
    service->unwant(kSystem);
    EXPECT_TRUE(waitForSeen(Seen{})) << seen();
}

// A service on its own thread asks and hears the desktop there: the thread
// that wants a hold runs no event loop meanwhile, yet the hold is granted,
// told from the service's thread, and given back when it is no longer wanted
// or the service goes.
TEST(InhibitorsOnTheirOwnThread, TheWantingThreadIsNotNeededForTheAnswers) {
    PrivateBuses buses({"logind", "gnome_session.py"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    const auto kSystem = AssertionType::preventUserIdleSystemSleep;
    const auto kDisplay = AssertionType::preventUserIdleDisplaySleep;
    std::mutex mutex;
    std::vector<std::string> toldOn;
    auto service = LinuxPowerAssertionService::onOwnThread();
    service->setOnChange([&](AssertionType) {
        std::lock_guard lock(mutex);
        toldOn.push_back(QThread::currentThread() == QCoreApplication::instance()->thread()
                             ? "main"
                             : QThread::currentThread()->objectName().toStdString());
    });
    auto told = [&] {
        std::lock_guard lock(mutex);
        return toldOn;
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        service->want(kSystem, "Quorvel: Claude Code working");
        service->want(kDisplay, "Quorvel: Claude Code working");
        // Polled without running this thread's event loop.
        EXPECT_TRUE(test::waitUntil([&] {
            return service->status(kSystem).state == AssertionState::held &&
                   service->status(kDisplay).state == AssertionState::held;
        }, milliseconds(kWaitMs)));
        EXPECT_TRUE(test::waitUntil([&] { return seen() == Seen{.gnomeFlags = {4, 8}}; }, milliseconds(kWaitMs)))
            << seen();
        if (round == 0) {
            service->unwant(kSystem);
            service->unwant(kDisplay);
            EXPECT_EQ(service->status(kSystem).state, AssertionState::none);
            EXPECT_TRUE(test::waitUntil([&] { return seen().empty(); }, milliseconds(kWaitMs))) << seen();
        }
    }
    EXPECT_FALSE(told().empty());
    for (const std::string& thread : told()) EXPECT_EQ(thread, "quorvel-inhibit");
    // The service goes while holding: its thread stops, and what it held is given back.
    service.reset();
    EXPECT_TRUE(test::waitUntil([&] { return seen().empty(); }, milliseconds(kWaitMs))) << seen();
}

// A grant that comes after a service on its own thread is gone is given back,
// as one on the creating thread gives it back: the answer's watcher goes on
// listening on the thread that ended the service.
TEST(InhibitorsOnTheirOwnThread, AGrantThatComesAfterTheServiceIsGivenBack) {
    PrivateBuses buses(std::vector<MockTemplate>{"logind"});
    ASSERT_TRUE(buses.ok()) << buses.error();
    const pid_t gnome = buses.startTemplate({"gnome_session.py"});
    ASSERT_GT(gnome, 0) << buses.error();
    const auto kSystem = AssertionType::preventUserIdleSystemSleep;
    auto service = LinuxPowerAssertionService::onOwnThread();
    // Held and given back once, so the service knows the buses.
    service->want(kSystem, "Quorvel: Claude Code working");
    ASSERT_TRUE(test::waitUntil([&] { return service->status(kSystem).state == AssertionState::held; },
                                milliseconds(kWaitMs)));
    service->unwant(kSystem);
    ASSERT_TRUE(test::waitUntil([&] { return seen().empty(); }, milliseconds(kWaitMs))) << seen();
    // Asked while gnome-session cannot answer; the service goes before it does.
    ::kill(gnome, SIGSTOP);
    service->want(kSystem, "Quorvel: Codex CLI working");
    ASSERT_TRUE(test::waitUntil([&] {
        return service->status(kSystem).failure.find("org.gnome.SessionManager") != std::string::npos;
    }, milliseconds(kWaitMs))) << service->status(kSystem).failure;
    service.reset();
    ::kill(gnome, SIGCONT);
    EXPECT_TRUE(test::processEventsUntil([&] { return seen().empty(); }, kWaitMs)) << seen();
}
