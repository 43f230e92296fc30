// The global shortcut on a Wayland session, through the desktop portal's
// GlobalShortcuts (our portal mock on a private session bus), and the choice
// of grabber by session type.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "Platform/GlobalKeyGrabber.h"
#include "Platform/PortalGlobalShortcutGrabber.h"
#include "Power/GlobalShortcutController.h"
#include "support/LogCapture.h"
#include "support/PrivateBuses.h"

using namespace quorvel;
using quorvel::test::BusType;
using quorvel::test::MockTemplate;
using quorvel::test::PrivateBuses;

namespace {

// An upper bound for each wait. waitFor returns as soon as its condition holds.
constexpr int kWaitMs = 30000;

// (id, preferred trigger) of every shortcut bound at the mock.
std::vector<std::pair<std::string, std::string>> boundShortcuts() {
    // An error reply yields an empty list, the same result as nothing being bound.
    QDBusMessage r = PrivateBuses::call(BusType::session, "org.freedesktop.portal.Desktop",
                                        "/org/freedesktop/portal/desktop", "org.freedesktop.DBus.Mock",
                                        "ListBoundShortcuts");
    std::vector<std::pair<std::string, std::string>> out;
    if (r.type() != QDBusMessage::ReplyMessage) return out;
    // The reply is an array of (session path, id, trigger) structures, and the session path is
    // read and dropped.
    const QDBusArgument arg = r.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusObjectPath session;
        QString id, trigger;
        arg.beginStructure();
        arg >> session >> id >> trigger;
        arg.endStructure();
        out.emplace_back(id.toStdString(), trigger.toStdString());
    }
    arg.endArray();
    return out;
}

// Asks the mock to activate the shortcut with this id. Its reply is ignored.
void activate(const QString& id) {
    PrivateBuses::call(BusType::session, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                       "org.freedesktop.DBus.Mock", "Activate", {id});
}

// Sets or clears an environment variable for one test.
class ScopedEnv {
public:
    // Saves any previous value before changing it, and a null value unsets the variable. Only the
    // name pointer is kept, so it must outlive the object, as string literals do.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Puts the saved value back, or unsets the variable if it had none.
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

// XDG_SESSION_TYPE decides when it is "wayland" or "x11". Otherwise, for example when it is unset
// or "tty", a non-empty WAYLAND_DISPLAY means Wayland, an empty one counts as absent, and DISPLAY
// never decides.
TEST(WaylandSession, JudgedBySessionTypeThenWaylandDisplayNeverByDisplayAlone) {
    struct Case {
        const char* sessionType;
        const char* waylandDisplay;
        const char* display;
        bool wayland;
    };
    const Case cases[] = {
        {"wayland", nullptr, ":0", true},      // XWayland's DISPLAY does not make it X11
        {"wayland", "wayland-0", ":0", true},
        {"x11", "wayland-0", ":0", false},     // the session type wins
        {"x11", nullptr, ":0", false},
        {nullptr, "wayland-0", ":0", true},
        {"tty", "wayland-0", nullptr, true},
        {nullptr, nullptr, ":0", false},
        {nullptr, "", nullptr, false},
    };
    for (const auto& c : cases) {
        // The three guards are restored at the end of each pass, so no case sees the previous
        // case's variables.
        ScopedEnv type("XDG_SESSION_TYPE", c.sessionType);
        ScopedEnv wayland("WAYLAND_DISPLAY", c.waylandDisplay);
        ScopedEnv display("DISPLAY", c.display);
        EXPECT_EQ(isWaylandSession(), c.wayland)
            << (c.sessionType ? c.sessionType : "-") << " / " << (c.waylandDisplay ? c.waylandDisplay : "-");
    }
}

// The second callback of start reports whether the portal session opened. Binding the shortcut is
// a later step, checked separately with isBound.
TEST(PortalGlobalShortcut, BindsAltSuperLAndFiresOnActivation) {
    PrivateBuses buses(std::vector<MockTemplate>{{"portal.py", R"({"global_shortcuts": true})"}});
    ASSERT_TRUE(buses.ok()) << buses.error();
    quorvel::test::LogCapture logs;
    platform::PortalGlobalShortcutGrabber grabber;
    int presses = 0;
    std::optional<bool> started;
    grabber.start([&] { ++presses; }, [&](bool active) { started = active; });
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return started.has_value(); }, kWaitMs));
    ASSERT_TRUE(*started) << grabber.error();
    EXPECT_TRUE(grabber.isActive());
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return grabber.isBound(); }, kWaitMs));
    // The portal is asked for Alt+Super+L under the id "toggle-protection".
    EXPECT_EQ(boundShortcuts(), (std::vector<std::pair<std::string, std::string>>{{"toggle-protection", "ALT+LOGO+l"}}));
    EXPECT_EQ(logs.count("bound through the desktop portal"), 1u);

    activate("toggle-protection");
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return presses == 1; }, kWaitMs));
    // An activation of any other id is ignored, so only the second "toggle-protection" raises the
    // count to 2.
    activate("something-else");
    activate("toggle-protection");
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return presses == 2; }, kWaitMs));

    // stop closes the portal session, which removes its binding at the mock.
    grabber.stop();
    EXPECT_FALSE(grabber.isActive());
    EXPECT_TRUE(PrivateBuses::waitFor([] { return boundShortcuts().empty(); }, kWaitMs)) << "session closed";
    activate("toggle-protection");
    // The flush makes sure the mock has handled the Activate call before checking that no press
    // came through.
    ASSERT_TRUE(PrivateBuses::flush(BusType::session, "org.freedesktop.portal.Desktop"));
    EXPECT_EQ(presses, 2);
}

// The two failures are told apart in the logged reason: a portal without the GlobalShortcuts
// interface, or no portal at all.
TEST(PortalGlobalShortcut, UnavailableWhenThePortalOffersNoGlobalShortcuts) {
    struct Case {
        const char* what;
        std::vector<MockTemplate> mocks;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"portal without the interface", {"portal.py"}, "Wayland session and the desktop portal offers no GlobalShortcuts"},
        {"no portal", {}, "Wayland session and the desktop portal is not running"},
    };
    for (const auto& c : cases) {
        PrivateBuses buses(c.mocks);
        ASSERT_TRUE(buses.ok()) << buses.error();
        ScopedEnv type("XDG_SESSION_TYPE", "wayland");
        ScopedEnv display("DISPLAY", ":0");  // XWayland's: never used for a grab on Wayland
        quorvel::test::LogCapture logs;
        // makeGlobalKeyGrabber picks the portal grabber here because the session type is set to
        // wayland.
        GlobalShortcutController controller(makeGlobalKeyGrabber());
        controller.start();
        // Known once the portal (or the bus) has answered, and logged then.
        ASSERT_TRUE(PrivateBuses::waitFor([&] { return logs.count(c.error) == 1; }, kWaitMs)) << c.what;
        EXPECT_FALSE(controller.isMonitoring()) << c.what;
        EXPECT_EQ(logs.count(c.error), 1u) << c.what;
        controller.stop();
    }
}

// The session opens, so start reports true, yet nothing is bound and the reason is kept in
// error().
TEST(PortalGlobalShortcut, AnAnswerThatBindsNothingIsNotABinding) {
    // The KDE backend on weston answers 0 with an empty "shortcuts" list.
    PrivateBuses buses(std::vector<MockTemplate>{{"portal.py", R"({"global_shortcuts": true, "bind_nothing": true})"}});
    ASSERT_TRUE(buses.ok()) << buses.error();
    quorvel::test::LogCapture logs;
    platform::PortalGlobalShortcutGrabber grabber;
    std::optional<bool> started;
    grabber.start([] {}, [&](bool active) { started = active; });
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return logs.count("Global shortcut unavailable") == 1; }, kWaitMs));
    EXPECT_EQ(started, true);  // the session was opened; the binding is what failed
    EXPECT_FALSE(grabber.isBound());
    EXPECT_EQ(logs.count("bound through the desktop portal"), 0u);
    EXPECT_EQ(grabber.error(), "the desktop portal answered without binding the shortcut");
    EXPECT_TRUE(boundShortcuts().empty());
}

// A portal offering GlobalShortcuts, stopped (SIGSTOP) before the controller
// starts, and let go by thaw() or at the end.
class FrozenPortalShortcut : public ::testing::Test {
protected:
    // Stopping the portal's process (the first mock started) leaves every call to it unanswered
    // until SIGCONT. The flag makes thaw send that signal once, and TearDown makes sure the mock
    // is never left stopped.
    void SetUp() override {
        ASSERT_TRUE(buses.ok()) << buses.error();
        ASSERT_EQ(::kill(buses.pids().at(0), SIGSTOP), 0);
        frozen = true;
    }
    void TearDown() override { thaw(); }
    void thaw() {
        if (frozen) ::kill(buses.pids().at(0), SIGCONT);
        frozen = false;
    }

    // Members are built in order: the session type is set before makeGlobalKeyGrabber runs, so the
    // controller gets the portal grabber.
    PrivateBuses buses{std::vector<MockTemplate>{{"portal.py", R"({"global_shortcuts": true})"}}};
    ScopedEnv type{"XDG_SESSION_TYPE", "wayland"};
    quorvel::test::LogCapture logs;
    GlobalShortcutController controller{makeGlobalKeyGrabber()};
    bool frozen = false;
};

// The deadline is the grabber's own; kWaitMs only bounds how long the check waits. The portal is
// thawed before the assertions, so a failed assertion does not leave it stopped.
TEST_F(FrozenPortalShortcut, PastTheDeadlineItIsSaidNotToAnswerRatherThanToLackShortcuts) {
    controller.start();
    const bool failed = PrivateBuses::waitFor([&] { return logs.count("Global shortcut unavailable") >= 1; }, kWaitMs);
    thaw();
    ASSERT_TRUE(failed);
    EXPECT_EQ(logs.count("the desktop portal did not answer"), 1u);
    EXPECT_EQ(logs.count("offers no GlobalShortcuts"), 0u);
    controller.stop();
}

TEST_F(FrozenPortalShortcut, NotWaitedForAndItsAnswersCountWhenTheyCome) {
    int toggles = 0;
    controller.setOnToggleRequested([&] { ++toggles; });

    // start() asks and returns without the frozen portal's answer.
    controller.start();
    // "Global shortcut" matches both outcome messages, so a count of 0 means neither was logged
    // yet.
    EXPECT_EQ(logs.count("Global shortcut"), 0u);  // no outcome yet
    EXPECT_FALSE(controller.isMonitoring());
    // Started again before the portal answered: what the first start asked is
    // dropped when it comes (it comes first, so it would be counted first).
    controller.stop();
    controller.start();
    thaw();
    // After waiting, exactly one "bound" message shows that the first start's late answer was
    // dropped rather than counted.
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return logs.count("bound through the desktop portal") >= 1; }, kWaitMs));
    EXPECT_EQ(logs.count("bound through the desktop portal"), 1u);
    EXPECT_TRUE(controller.isMonitoring());
    EXPECT_EQ(logs.count("Global shortcut unavailable"), 0u);
    activate("toggle-protection");
    ASSERT_TRUE(PrivateBuses::waitFor([&] { return toggles == 1; }, kWaitMs));
    controller.stop();
    // Stopping closes the session that the second start opened.
    EXPECT_TRUE(PrivateBuses::waitFor([] { return boundShortcuts().empty(); }, kWaitMs)) << "session closed";
}
