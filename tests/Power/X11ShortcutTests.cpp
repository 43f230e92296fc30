// The system-wide grab against a real X server (Xvfb), pressed with xdotool.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <filesystem>
#include <optional>

#include "Platform/GlobalKeyGrabber.h"
#include "support/Waiting.h"

using namespace quorvel;

namespace {

// Starts a private Xvfb server per test and points DISPLAY at it; the test is skipped when Xvfb or
// xdotool is not in the searched directories.
class XvfbTest : public testing::Test {
protected:
    void SetUp() override {
        if (QStandardPathsFind("Xvfb").isEmpty() || QStandardPathsFind("xdotool").isEmpty())
            GTEST_SKIP() << "Xvfb or xdotool missing (scripts/bootstrap installs them)";
        // Starting at 90 plus the process id modulo 400 spreads parallel test processes over
        // different displays; the loop steps up past any number whose X lock file exists.
        for (int n = 90 + (::getpid() % 400);; ++n) {
            std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            if (!std::filesystem::exists(lock)) {
                display_ = ":" + std::to_string(n);
                break;
            }
        }
        xvfb_.start("Xvfb", {QString::fromStdString(display_), "-nolisten", "tcp", "-noreset", "-screen", "0", "320x240x24"});
        ASSERT_TRUE(xvfb_.waitForStarted(5000));
        std::string socket = "/tmp/.X11-unix/X" + display_.substr(1);
        // waitForStarted only says the process launched, so the test also waits for the server's
        // socket before clients connect.
        ASSERT_TRUE(test::waitUntil([&] { return std::filesystem::exists(socket); }));
        ::setenv("DISPLAY", display_.c_str(), 1);
    }
    void TearDown() override {
        if (xvfb_.state() != QProcess::NotRunning) {
            xvfb_.terminate();
            xvfb_.waitForFinished(5000);
        }
        ::unsetenv("DISPLAY");
    }
    // Looks only in these three directories, not along PATH.
    static QString QStandardPathsFind(const char* name) {
        for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
            if (std::filesystem::exists(std::string(dir) + name)) return QString(dir) + name;
        return {};
    }
    void press(const QString& keys) {
        QProcess p;
        p.start("xdotool", {"key", keys});
        ASSERT_TRUE(p.waitForFinished(5000));
    }
    // The counter is read by reference, so the wait sees increments the grab handler makes while
    // events are processed, for up to 5 seconds.
    bool waitFor(const int& counter, int expected) {
        return test::processEventsUntil([&] { return counter >= expected; }, 5000);
    }

    std::string display_;
    QProcess xvfb_;
};

} // namespace

namespace {
// The X11 grabber knows at once: its answer, given before start returns.
bool startNow(GlobalKeyGrabber& grabber, std::function<void()> onPressed) {
    // Filled by the completion; an answer that has not come by the time start returns fails the
    // expectation and counts as not active.
    std::optional<bool> active;
    grabber.start(std::move(onPressed), [&](bool ok) { active = ok; });
    EXPECT_TRUE(active.has_value()) << "answered before start returned";
    return active.value_or(false);
}
} // namespace

// Extra Shift still counts as the shortcut while Ctrl+L and Alt+L do not; the last wait only
// checks at least 3 presses, so the final equality catches any extra count.
TEST_F(XvfbTest, GrabsAltSuperLWhateverTheExtraModifiers) {
    auto grabber = makeX11GlobalKeyGrabber();
    int presses = 0;
    ASSERT_TRUE(startNow(*grabber, [&] { ++presses; })) << grabber->error();
    press("super+alt+l");
    ASSERT_TRUE(waitFor(presses, 1));
    press("shift+super+alt+l");
    ASSERT_TRUE(waitFor(presses, 2));
    press("ctrl+l");
    press("alt+l");
    press("super+alt+l");
    ASSERT_TRUE(waitFor(presses, 3));
    EXPECT_EQ(presses, 3);  // the other combinations did not count

    // A second program cannot take the same grab.
    auto second = makeX11GlobalKeyGrabber();
    EXPECT_FALSE(startNow(*second, [] {}));
    EXPECT_FALSE(second->error().empty());

    // After the first grabber stops, the second one can take the same grab.
    grabber->stop();
    EXPECT_FALSE(grabber->isActive());
    EXPECT_TRUE(startNow(*second, [] {})) << second->error();
}

// With DISPLAY unset, start answers false at once and error() names the missing display.
TEST(X11GlobalKeyGrabber, WithoutADisplayItIsUnavailable) {
    ::unsetenv("DISPLAY");
    auto grabber = makeX11GlobalKeyGrabber();
    EXPECT_FALSE(startNow(*grabber, [] {}));
    EXPECT_EQ(grabber->error(), "no X11 display");
    EXPECT_FALSE(grabber->isActive());
}
