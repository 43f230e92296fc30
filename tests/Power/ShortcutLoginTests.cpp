/*
 * Tests of the global toggle shortcut controller and the launch-at-login controller, driven by
 * fakes. FakeGrabber and FakeLocal stand in for the system-wide grab and the in-window key
 * monitor: they count their starts, stops and installs and keep the handlers the controller gives
 * them, so a test presses the shortcut by calling a stored handler. The shortcut tests cover the
 * key match table, repeated start and stop, which log lines appear when the grab succeeds, is
 * asked of a portal or fails, and answers that arrive late or after stop. The launch-at-login
 * tests cover Exec quoting, creating and removing an autostart entry under the config home,
 * entries edited elsewhere, and refusing paths with control characters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <utility>

#include "Foundation/Paths.h"
#include "Power/GlobalShortcutController.h"
#include "Power/LaunchAtLoginController.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace quorvel;
using quorvel::test::readFile;
using quorvel::test::writeFile;

namespace {

// Answers at once, or, with answerLater, when the test calls answer() (as the
// desktop portal answers later).
class FakeGrabber : public GlobalKeyGrabber {
public:
    // Decides both whether start keeps the press handler and what answer() reports; when false,
    // error() returns "no X11 display".
    bool available = true;
    // With this set, isBound stays false even while the grab is active, modelling a grab in force
    // whose binding the desktop has not yet confirmed.
    bool bindsLater = false;  // asks the desktop, as the portal does
    bool answerLater = false;
    int starts = 0, stops = 0;
    bool active = false;
    std::function<void()> handler;
    // The completion from start, held until answer() or stop() empties it.
    std::function<void(bool)> result;
    // The completion is stored before answer() can run, so with answerLater false the answer
    // reaches it before start returns; an unavailable grabber never keeps the press handler, so
    // there is nothing for a test to call.
    void start(std::function<void()> onPressed, std::function<void(bool)> done) override {
        ++starts;
        result = std::move(done);
        if (available) handler = std::move(onPressed);
        if (!answerLater) answer();
    }
    void answer() {
        active = available;
        // std::exchange empties result before the call, so a second answer(), or one after stop(),
        // delivers nothing.
        if (auto done = std::exchange(result, nullptr)) done(available);
    }
    void stop() override {
        ++stops;
        active = false;
        handler = nullptr;
        // Clearing result here is why the stopped-before-answer case copies result before
        // stopping, to deliver an answer that was already under way.
        result = nullptr;
    }
    bool isActive() const override { return active; }
    bool isBound() const override { return active && !bindsLater; }
    std::string error() const override { return available ? "" : "no X11 display"; }
};

// installed goes up on install and down on remove, so an extra install or an extra remove shows as
// 2 or -1 instead of staying hidden.
class FakeLocal : public LocalKeyMonitor {
public:
    int installed = 0;
    std::function<void()> handler;
    bool install(std::function<void()> onMatch) override {
        ++installed;
        handler = std::move(onMatch);
        return true;
    }
    void remove() override {
        --installed;
        handler = nullptr;
    }
};

// Writes an executable shell script at the path and returns that path, so the launch-at-login
// controller finds a real program there.
std::string makeProgram(const std::string& path) {
    writeFile(path, "#!/bin/sh\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

} // namespace

// Scan code 46 matches whatever isL says and 40 never does; either modifier missing fails; with
// scan code 0 the result follows isL.
TEST(GlobalShortcut, MatchesAltSuperLByPosition) {
    struct Case { uint32_t scan; bool isL, alt, super, match; };
    const Case cases[] = {
        {46, true, true, true, true},    {46, false, true, true, true},  // by position, whatever the layout's letter
        {40, true, true, true, false},   {46, true, false, true, false}, {46, true, true, false, false},
        {0, true, true, true, true},     {0, false, true, true, false},
    };
    // The streamed fields name the failing case in the failure message.
    for (const auto& c : cases)
        EXPECT_EQ(isToggleShortcut(c.scan, c.isL, c.alt, c.super), c.match) << c.scan << c.isL << c.alt << c.super;
}

// Two starts must leave one grab and one local install, with both stored handlers reaching the
// toggle callback; two stops must leave installed at 0, not -1.
TEST(GlobalShortcut, StartTwiceKeepsOneOfEachAndStopClears) {
    auto grabber = std::make_unique<FakeGrabber>();
    FakeGrabber* g = grabber.get();
    auto local = std::make_shared<FakeLocal>();
    GlobalShortcutController controller(std::move(grabber));
    controller.setLocalMonitor(local);
    int toggles = 0;
    controller.setOnToggleRequested([&] { ++toggles; });
    controller.start();
    controller.start();
    EXPECT_TRUE(g->active);
    EXPECT_EQ(local->installed, 1);
    EXPECT_TRUE(controller.isMonitoring());
    g->handler();
    local->handler();
    EXPECT_EQ(toggles, 2);
    controller.stop();
    // A second stop must not remove the local monitor again, which FakeLocal would show as -1.
    controller.stop();
    EXPECT_FALSE(controller.isMonitoring());
    EXPECT_EQ(local->installed, 0);
    EXPECT_FALSE(g->active);
}

// With no grab possible the controller still counts as monitoring through the local monitor, and
// the test expects a toggle callback set after start to be the one a press reaches.
TEST(GlobalShortcut, WithoutX11TheInAppShortcutStillWorks) {
    auto grabber = std::make_unique<FakeGrabber>();
    grabber->available = false;
    auto local = std::make_shared<FakeLocal>();
    GlobalShortcutController controller(std::move(grabber));
    controller.setLocalMonitor(local);
    controller.start();
    EXPECT_TRUE(controller.isMonitoring());
    int toggles = 0;
    controller.setOnToggleRequested([&] { ++toggles; });
    local->handler();
    EXPECT_EQ(toggles, 1);
}

// Per case: the count of "registered" lines, "unavailable" lines and the focus-only notice
// expected after start.
TEST(GlobalShortcut, TheLogSaysOnlyWhatIsInForce) {
    struct Case {
        const char* what;
        bool available, bindsLater;
        size_t registered, unavailable, localOnly;
    };
    const Case cases[] = {
        {"grabbed", true, false, 1, 0, 0},
        // The portal logs its own answer when it comes.
        {"asked of the portal", true, true, 0, 0, 0},
        {"no way to grab", false, false, 0, 1, 1},
    };
    for (const auto& c : cases) {
        // A fresh capture per case, so counts from one case cannot leak into the next.
        quorvel::test::LogCapture logs;
        auto grabber = std::make_unique<FakeGrabber>();
        grabber->available = c.available;
        grabber->bindsLater = c.bindsLater;
        GlobalShortcutController controller(std::move(grabber));
        controller.setLocalMonitor(std::make_shared<FakeLocal>());
        controller.start();
        EXPECT_EQ(logs.count("Global shortcut monitor registered for Alt+Super+L"), c.registered) << c.what;
        EXPECT_EQ(logs.count("Global shortcut unavailable"), c.unavailable) << c.what;
        EXPECT_EQ(logs.count("Alt+Super+L works only while a Quorvel window has the focus"), c.localOnly) << c.what;
    }
}

TEST(GlobalShortcut, AGrabberThatAnswersLaterIsLoggedWhenItAnswersAndNotAfterStop) {
    struct Case {
        const char* what;
        bool available;
        bool stopFirst;  // stopped before the grabber answered
        std::vector<std::string> logged;
        bool monitoring;
    };
    const std::vector<Case> cases = {
        {"granted later", true, false, {"Global shortcut monitor registered for Alt+Super+L"}, true},
        {"refused later", false, false,
         {"Global shortcut unavailable:"}, false},
        {"stopped before the answer", true, true, {}, false},
    };
    for (const auto& c : cases) {
        auto grabber = std::make_unique<FakeGrabber>();
        FakeGrabber* g = grabber.get();
        g->available = c.available;
        g->answerLater = true;
        GlobalShortcutController controller(std::move(grabber));
        // The capture begins after the controller is built, so only what start and the later
        // answer log is seen.
        quorvel::test::LogCapture logs;
        controller.start();
        EXPECT_TRUE(logs.entries().empty()) << c.what;  // nothing is known yet
        EXPECT_FALSE(controller.isMonitoring()) << c.what;
        if (c.stopFirst) {
            // Copied before stop() clears it; calling it with true afterwards models an answer in
            // flight, which must log nothing and leave monitoring off.
            auto pending = g->result;  // an answer already on its way
            controller.stop();
            EXPECT_EQ(g->stops, 1) << c.what;  // the grabber stops asking
            if (pending) pending(true);
        } else {
            g->answer();
        }
        // Each captured message is cut to the length of the line expected at its position, so
        // "Global shortcut unavailable:" matches a message that goes on with the error; lines
        // beyond the expected ones are kept whole and make the comparison fail.
        std::vector<std::string> logged;  // each line cut to the length of the one expected there
        const auto entries = logs.entries();
        for (size_t i = 0; i < entries.size(); ++i)
            logged.push_back(entries[i].message.substr(0, i < c.logged.size() ? c.logged[i].size() : std::string::npos));
        EXPECT_EQ(logged, c.logged) << c.what;
        if (!c.available) {
            // The grabber's error text must appear in the log exactly once when the grab is
            // refused.
            EXPECT_EQ(logs.count("no X11 display"), 1u) << c.what;
        }
        EXPECT_EQ(controller.isMonitoring(), c.monitoring) << c.what;
    }
}

// A plain path is written bare; a space or tab forces quotes; inside quotes a double quote, dollar
// sign or backslash gets a backslash that is itself doubled in the file; percent doubles without
// quoting; newline, carriage return, other control bytes and DEL give no value at all.
TEST(LaunchAtLogin, ExecQuotingFollowsTheDesktopEntryFormat) {
    struct Case { const char* path; std::optional<std::string> exec; };
    const Case cases[] = {
        {"/usr/bin/quorvel", "/usr/bin/quorvel"},
        {"/opt/My Apps/Quorvel", "\"/opt/My Apps/Quorvel\""},
        {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
        {"/opt/$HOME/x", "\"/opt/\\\\$HOME/x\""},
        {"/opt/100%/q", "/opt/100%%/q"},
        {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
        {"/opt/a\nb", std::nullopt},
        {"/opt/a\rb", std::nullopt},
        {"/opt/a\x01" "b", std::nullopt},
        {"/opt/a\x1b[31mb", std::nullopt},
        {"/opt/a\x7f", std::nullopt},
        {"/opt/a\tb", "\"/opt/a\\tb\""}, // quoted for the tab, written as the \t escape
    };
    for (const auto& c : cases) EXPECT_EQ(desktopEntryExecValue(c.path), c.exec) << c.path;
}

// The program path contains a space, so the Exec line is expected in its quoted form; disabling
// when no entry exists succeeds without creating one, enabling twice succeeds, and disabling
// removes the file.
TEST(LaunchAtLogin, RegistersAndUnregistersThroughAnAutostartEntry) {
    std::string program = makeProgram(test::testHome() + "/My Apps/Quorvel");
    std::string entry = paths::configHome() + "/autostart/quorvel.desktop";
    LaunchAtLoginController controller(entry, program);
    EXPECT_EQ(controller.statusDescription(), "Not Registered");
    EXPECT_TRUE(controller.setEnabled(false));  // nothing to change
    EXPECT_FALSE(test::fileExists(entry));
    EXPECT_TRUE(controller.setEnabled(true));
    EXPECT_TRUE(controller.isEnabled());
    EXPECT_EQ(controller.statusDescription(), "Enabled");
    EXPECT_NE(readFile(entry).find("Exec=\"" + program + "\"\n"), std::string::npos);
    EXPECT_TRUE(controller.setEnabled(true));
    EXPECT_TRUE(controller.setEnabled(false));
    EXPECT_FALSE(test::fileExists(entry));
}

// An entry written elsewhere with X-GNOME-Autostart-enabled=false reads as "Not Registered" and
// enabling rewrites it; an entry whose Exec names another, nonexistent program reads as "App Not
// Found" and not enabled.
TEST(LaunchAtLogin, StatusOfEntriesChangedElsewhere) {
    std::string program = makeProgram(test::testHome() + "/quorvel");
    std::string entry = paths::configHome() + "/autostart/quorvel.desktop";
    LaunchAtLoginController controller(entry, program);
    writeFile(entry, "[Desktop Entry]\nExec=" + program + "\nX-GNOME-Autostart-enabled=false\n");
    EXPECT_EQ(controller.statusDescription(), "Not Registered");
    EXPECT_TRUE(controller.setEnabled(true));  // turned back on
    EXPECT_EQ(controller.statusDescription(), "Enabled");
    writeFile(entry, "[Desktop Entry]\nExec=/nowhere/quorvel\n");
    EXPECT_EQ(controller.statusDescription(), "App Not Found");
    EXPECT_FALSE(controller.isEnabled());
}

TEST(LaunchAtLogin, APathWithALineBreakIsRefused) {
    std::string entry = paths::configHome() + "/autostart/quorvel.desktop";
    // The newline would otherwise start a second Exec line in the entry, so enabling must fail and
    // write nothing.
    LaunchAtLoginController controller(entry, "/opt/a\nExec=/bin/evil");
    EXPECT_FALSE(controller.setEnabled(true));
    EXPECT_FALSE(test::fileExists(entry));
}

TEST(LaunchAtLogin, ControlCharactersAreEscapedOrRefusedWithAClearLine) {
    std::string entry = paths::configHome() + "/autostart/quorvel.desktop";
    {
        quorvel::test::LogCapture logs;
        // Escape and bell bytes are refused with one log line naming a control character, and no
        // entry is written.
        LaunchAtLoginController controller(entry, "/opt/a\x1b]0;x\x07/quorvel");
        EXPECT_FALSE(controller.setEnabled(true));
        EXPECT_FALSE(test::fileExists(entry));
        EXPECT_EQ(logs.count("control character"), 1u);
    }
    // A tab is written as its escape and read back as the same program.
    std::string program = makeProgram(test::testHome() + "/tab\tdir/quorvel");
    LaunchAtLoginController controller(entry, program);
    EXPECT_TRUE(controller.setEnabled(true));
    const std::string text = readFile(entry);
    // The tab must not appear raw in the file, only as its escape, and the entry must still read
    // back as this program.
    EXPECT_EQ(text.find('\t'), std::string::npos);
    EXPECT_NE(text.find("tab\\tdir"), std::string::npos);
    EXPECT_EQ(controller.statusDescription(), "Enabled");
}
