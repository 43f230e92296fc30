// A first run under a real X server and window manager (Xvfb + openbox): the
// onboarding sheet is in front of its window and has the focus, and the
// window behind it takes no click while the sheet is open. The server and the
// manager are started before the application, which then runs on X11.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "FakeStatusSource.h"
#include "FakeViewServices.h"
#include "onboarding/OnboardingView.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"
#include "tray/StatusBarController.h"
#include "window/MainWindowViewModel.h"
#include "window/QuorvelAppShellView.h"

using namespace quorvel;

namespace {

// ---------------------------------------------------------------------------
// The X server and the window manager, started once for the whole executable

std::string findProgram(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"})
        if (std::filesystem::exists(std::string(dir) + name)) return std::string(dir) + name;
    return {};
}

pid_t spawn(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) ::dup2(null, 1), ::dup2(null, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

struct Desktop {
    std::string display;
    std::string skipReason;  // empty when the desktop runs
    std::vector<pid_t> pids;

    ~Desktop() {
        // The manager first, then the server; each by its own pid.
        for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
            ::kill(*it, SIGTERM);
            ::waitpid(*it, nullptr, 0);
        }
    }

    static bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

    void start() {
        const std::string xvfb = findProgram("Xvfb");
        const std::string openbox = findProgram("openbox");
        if (xvfb.empty() || openbox.empty() || findProgram("xdotool").empty()) {
            skipReason = "Xvfb, openbox or xdotool is not installed (scripts/bootstrap installs them)";
            return;
        }
        // A free display number: QUORVEL_TEST_DISPLAY, else one derived from the pid.
        const char* first = std::getenv("QUORVEL_TEST_DISPLAY");
        int n = first ? std::atoi(first) : 100 + ::getpid() % 400;
        for (int tries = 0; tries < 20; ++tries, ++n) {
            if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
            const pid_t server = spawn({xvfb, ":" + std::to_string(n), "-nolisten", "tcp", "-noreset", "-screen", "0",
                                        "1366x768x24"});
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            test::waitUntil([&] { return std::filesystem::exists(socket) || !alive(server); },
                            std::chrono::seconds(20));
            if (alive(server) && std::filesystem::exists(socket)) {
                pids.push_back(server);
                display = ":" + std::to_string(n);
                break;
            }
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        if (display.empty()) {
            skipReason = "no X display could be started";
            return;
        }
        ::setenv("DISPLAY", display.c_str(), 1);
        pids.push_back(spawn({openbox, "--sm-disable"}));
        // The manager is up once it has announced itself on the root window.
        if (!test::waitUntil([this] { return managerRunning(); }, std::chrono::seconds(30))) {
            skipReason.clear();
            display.clear();
            return;
        }
    }

    bool managerRunning() const;
};

Desktop& desktop() {
    static Desktop d;
    return d;
}

// ---------------------------------------------------------------------------
// Reading the manager's view of the windows over our own connection

class X {
public:
    X() : c_(xcb_connect(nullptr, nullptr)) {}
    ~X() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }

    std::vector<xcb_window_t> windows(const char* property) const {
        std::vector<xcb_window_t> out;
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, root(), atom(property), XCB_ATOM_WINDOW, 0, 4096), nullptr);
        if (!reply) return out;
        const auto* data = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
        out.assign(data, data + xcb_get_property_value_length(reply) / 4);
        free(reply);
        return out;
    }
    // Bottom to top.
    std::vector<xcb_window_t> stacking() const { return windows("_NET_CLIENT_LIST_STACKING"); }
    std::optional<xcb_window_t> active() const {
        const auto w = windows("_NET_ACTIVE_WINDOW");
        return w.empty() ? std::nullopt : std::optional<xcb_window_t>(w.front());
    }
    bool hasManager() const { return !windows("_NET_SUPPORTING_WM_CHECK").empty(); }
    std::vector<xcb_window_t> clients() const { return windows("_NET_CLIENT_LIST"); }
    std::optional<uint32_t> pidOf(xcb_window_t window) const {
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
        std::optional<uint32_t> out;
        if (reply && xcb_get_property_value_length(reply) == 4)
            out = *static_cast<const uint32_t*>(xcb_get_property_value(reply));
        free(reply);
        return out;
    }
    bool viewable(xcb_window_t window) const {
        auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        const bool out = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        free(reply);
        return out;
    }

private:
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }
    xcb_atom_t atom(const char* name) const {
        auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return a;
    }
    xcb_connection_t* c_;
};

bool Desktop::managerRunning() const {
    X x;
    return x.ok() && x.hasManager();
}

// A real click through the X server; the application keeps running meanwhile, as it does for a user.
void click(QPoint global) {
    QProcess xdotool;
    // The server takes the move before the click; no --sync (it waits for ever
    // when the pointer is already there).
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()),
                                              QStringLiteral("click"), QStringLiteral("1")});
    ASSERT_TRUE(test::processEventsUntil([&] { return xdotool.state() == QProcess::NotRunning; }, 30000));
    ASSERT_EQ(xdotool.exitCode(), 0);
}

QPoint centreOf(QWidget* w) { return w->mapToGlobal(w->rect().center()); }

QPoint sidebarRow(QuorvelAppShellView& shell, QuorvelSidebarSection section) {
    QListWidget* sidebar = shell.sidebar();
    const QRect r = sidebar->visualItemRect(sidebar->item(static_cast<int>(section)));
    return sidebar->viewport()->mapToGlobal(QPoint(r.left() + 30, r.center().y()));
}

// A main window for a first run, its onboarding counting the health checks it runs.
struct FirstRun {
    test::FakeStatusSource source;
    test::FakeViewServices fakes;
    const std::vector<HookEvent>& healthChecks = fakes.intake.delivered;
    std::unique_ptr<QWidget> window;
    QuorvelAppShellView* shell = nullptr;

    FirstRun() {
        // Detection that never answers, as it is while the sheet opens.
        fakes.detection.onDetectAll = [](QObject*, std::function<void(DetectionResults)>) {};
        window = std::make_unique<QWidget>(nullptr, Qt::Window);
        window->setWindowTitle(QStringLiteral("Quorvel"));
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        shell = new QuorvelAppShellView(QuorvelSidebarSection::overview, source, fakes.views(/*offersOnboarding=*/true),
                                        window.get());
        layout->addWidget(shell);
        window->resize(kMainWindowSize);
    }
    QDialog* sheet() const { return shell->findChild<QDialog*>(QStringLiteral("onboardingSheet")); }
};

// Where the sheet stands for the manager: above its window and active. A
// description of what was seen otherwise.
std::string sheetPlace(const X& x, QWidget* window, QDialog* sheet) {
    if (!sheet || !sheet->isVisible()) return "no sheet shown";
    const auto stack = x.stacking();
    const auto w = std::find(stack.begin(), stack.end(), static_cast<xcb_window_t>(window->winId()));
    const auto s = std::find(stack.begin(), stack.end(), static_cast<xcb_window_t>(sheet->winId()));
    if (w == stack.end() || s == stack.end()) return "not both managed";
    if (s < w) return "sheet below its window";
    if (x.active() != static_cast<xcb_window_t>(sheet->winId())) return "the manager's active window is not the sheet";
    if (QApplication::activeWindow() != sheet) return "the application's active window is not the sheet";
    return {};
}

// The manager announces itself before it is ready, and a window mapped in
// between may be missed: a first window, shown again until it is managed,
// tells when it is.
void waitUntilTheManagerManages(const X& x) {
    QWidget probe;
    const auto managed = [&] {
        const auto stack = x.stacking();
        return probe.windowHandle() && probe.windowHandle()->isExposed() &&
               std::find(stack.begin(), stack.end(), probe.winId()) != stack.end();
    };
    for (int attempt = 0; attempt < 10 && !managed(); ++attempt) {
        probe.hide();
        probe.show();
        test::processEventsUntil(managed, 3000);
    }
    ASSERT_TRUE(managed()) << "the window manager manages no window";
}

// Keys typed on the X server (to whichever window has the focus), as a user types them.
void typeKeys(const char* keys) {
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(keys)});
    ASSERT_TRUE(test::processEventsUntil([&] { return xdotool.state() == QProcess::NotRunning; }, 30000));
    ASSERT_EQ(xdotool.exitCode(), 0);
}

} // namespace

std::unique_ptr<QCoreApplication> quorvelCreateTestApplication(int& argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::strstr(argv[i], "gtest_list_tests");
    if (!listing) desktop().start();
    if (!desktop().display.empty()) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // No session bus: Qt would otherwise start one (and portals) for the display.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    }
    return std::make_unique<QApplication>(argc, argv);
}

TEST(FirstRunUnderAWindowManager, OnboardingSheetIsInFrontAndTheWindowBehindTakesNoClick) {
    if (desktop().display.empty())
        GTEST_SKIP() << (desktop().skipReason.empty() ? "the window manager did not start" : desktop().skipReason);
    X x;
    ASSERT_TRUE(x.ok());
    ASSERT_NO_FATAL_FAILURE(waitUntilTheManagerManages(x));
    struct Case {
        const char* name;
        std::function<void(QWidget*)> open;
    };
    // Both ways in bring the window to the front the same way; what differs is
    // the moment: a start without a tray opens the process's first window,
    // while the tray's "Open Quorvel…" comes after the manager has already
    // handled a window and the clicks on it (the first case's).
    const std::vector<Case> cases = {
        {"first window of the process (a start without a tray)", [](QWidget* w) { StatusBarController::bringToFront(w); }},
        {"a later opening (the tray's Open Quorvel…)", [](QWidget* w) { StatusBarController::bringToFront(w); }},
        // Shown without being raised.
        {"shown", [](QWidget* w) { w->show(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FirstRun run;
        c.open(run.window.get());
        std::string place;
        ASSERT_TRUE(test::processEventsUntil(
            [&] { return (place = sheetPlace(x, run.window.get(), run.sheet())).empty(); }, 30000))
            << place;
        EXPECT_FALSE(run.sheet()->windowTitle().isEmpty());

        // A click on the sidebar behind the sheet, then one on the sheet's own
        // button: once the second has arrived, the first has been handled too.
        const QPoint agents = sidebarRow(*run.shell, QuorvelSidebarSection::agents);
        ASSERT_FALSE(run.sheet()->frameGeometry().contains(agents));
        click(agents);
        auto* verify = run.sheet()->findChild<OnboardingView*>()->verifyButton();
        run.sheet()->findChild<QScrollArea*>()->ensureWidgetVisible(verify);
        QCoreApplication::processEvents();
        click(centreOf(verify));
        ASSERT_TRUE(test::processEventsUntil([&] { return run.healthChecks.size() == 1u; }, 30000));
        EXPECT_EQ(run.shell->selectedSection(), QuorvelSidebarSection::overview);
        EXPECT_TRUE(test::processEventsUntil(
            [&] { return (place = sheetPlace(x, run.window.get(), run.sheet())).empty(); }, 30000))
            << place;

        // Get Started closes the sheet; the same click now reaches the sidebar.
        click(centreOf(run.sheet()->findChild<OnboardingView*>()->getStartedButton()));
        ASSERT_TRUE(test::processEventsUntil([&] { return !run.sheet(); }, 30000));
        click(agents);
        EXPECT_TRUE(test::processEventsUntil(
            [&] { return run.shell->selectedSection() == QuorvelSidebarSection::agents; }, 30000));
    }
}

namespace {

// The installed program as users start it (the front, which becomes the
// application), on this test's display, with its own files and no buses.
QProcessEnvironment quorvelEnvironment() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    return env;
}

QString frontProgram() { return QString::fromStdString(test::binaryDir() + "/QuorvelApp/Quorvel"); }

// The main window of the Quorvel process pid as the manager sees it: mapped
// and active, or what is not so.
std::string windowPlace(const X& x, qint64 pid, xcb_window_t* found = nullptr) {
    for (xcb_window_t w : x.clients()) {
        if (x.pidOf(w) != static_cast<uint32_t>(pid)) continue;
        if (found) *found = w;
        if (!x.viewable(w)) return "its window is not mapped";
        if (x.active() != w) return "its window is not the active one";
        return {};
    }
    return "no window of it is managed";
}

} // namespace

TEST(SecondStartUnderAWindowManager, ShowsTheRunningCopysWindowMappedAndActive) {
    if (desktop().display.empty())
        GTEST_SKIP() << (desktop().skipReason.empty() ? "the window manager did not start" : desktop().skipReason);
    X x;
    ASSERT_TRUE(x.ok());
    ASSERT_NO_FATAL_FAILURE(waitUntilTheManagerManages(x));
    test::writeFile(test::testHome() + "/.config/Quorvel/Quorvel.json", R"({"hasCompletedOnboarding": true})");

    // No tray on this desktop: the first start opens the window.
    QProcess first;
    first.setProcessEnvironment(quorvelEnvironment());
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(frontProgram(), {});
    ASSERT_TRUE(first.waitForStarted());
    const qint64 pid = first.processId();
    std::string place;
    ASSERT_TRUE(test::processEventsUntil([&] { return (place = windowPlace(x, pid)).empty(); }, 60000))
        << place << "\n" << first.readAll().toStdString();

    // Another application's window in front of it.
    QWidget other;
    other.setWindowTitle(QStringLiteral("Another application"));
    other.resize(500, 400);
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    const std::vector<Case> cases = {
        {"closed with Ctrl+W (no tray to bring it back)",
         [&] {
             xcb_window_t w = 0;
             windowPlace(x, pid, &w);
             ASSERT_NO_FATAL_FAILURE(typeKeys("ctrl+w"));
             ASSERT_TRUE(test::processEventsUntil([&] { return !x.viewable(w); }, 30000));
         }},
        {"behind another application's active window",
         [&] {
             StatusBarController::bringToFront(&other);
             ASSERT_TRUE(test::processEventsUntil(
                 [&] { return x.active() == static_cast<xcb_window_t>(other.winId()); }, 30000));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.leave());
        QProcess second;
        second.setProcessEnvironment(quorvelEnvironment());
        second.start(frontProgram(), {});
        ASSERT_TRUE(test::processEventsUntil([&] { return second.state() == QProcess::NotRunning; }, 30000));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_EQ(second.readAllStandardError().toStdString(),
                  "Quorvel is already running for this user; this second copy exits.\n");
        EXPECT_TRUE(test::processEventsUntil([&] { return (place = windowPlace(x, pid)).empty(); }, 30000)) << place;
        EXPECT_EQ(first.state(), QProcess::Running);
    }

    // Ctrl+Q in the window quits the application.
    ASSERT_NO_FATAL_FAILURE(typeKeys("ctrl+q"));
    ASSERT_TRUE(test::processEventsUntil([&] { return first.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0) << first.readAll().toStdString();
}
