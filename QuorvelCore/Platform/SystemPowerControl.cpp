/*
 * Keeps the machine from sleeping with its lid closed, by one of two means picked by
 * makeSystemPowerController. One runs pmset in a child process with a bounded wait: runChild
 * collects its stdout until EOF or a five-second deadline, reaps it and kills it on timeout. The
 * other holds a logind lid-switch inhibitor as a file descriptor. That controller remembers the
 * request in wanted_ and uses poll to notice when logind dropped its end; maintain() then takes
 * the inhibitor again over a named system-bus connection.
 */
#include "Platform/SystemPowerControl.h"

#include "Foundation/TextMatching.h"

#include <QDBusConnection>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The parent's environment, passed unchanged to posix_spawn.
extern char** environ;

namespace quorvel {

namespace {

// pmset runs with the lease store's lock held, so it must never block the helper.
constexpr auto kChildTimeout = std::chrono::seconds(5);
// Upper bound on the blocking Inhibit call to logind.
constexpr int kDbusTimeoutMs = 2000;

struct ChildResult {
    std::optional<int> exitStatus;  // absent when it could not run or was killed
    std::string output;
};

// Runs a program with stdin from the null device, its stdout captured and
// stderr inherited; kills it when it outlives the timeout.
ChildResult runChild(const std::string& program, const std::vector<std::string>& args) {
    ChildResult result;
    int out[2];
    // Both pipe ends close on exec. adddup2 below gives the child a descriptor 1 without that
    // flag, so only the child's stdout keeps the write end open.
    if (::pipe2(out, O_CLOEXEC) != 0) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

    // The helper blocks the termination signals it reads itself; the child must not inherit that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &empty);
    // An empty mask unblocks every signal in the child. The three listed signals also go back to
    // their default action instead of an inherited ignore.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    // The parent has already closed its write end, so the read loop sees EOF once the child closes
    // its stdout. A failed spawn also closes the read end.
    if (rc != 0) {
        ::close(out[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + kChildTimeout;
    bool timedOut = false;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        // One millisecond is added so that a remainder under a millisecond is not truncated to a
        // zero timeout that spins. An interrupted or empty poll goes round again and rechecks the
        // deadline.
        int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // read returns 0 at EOF, when the child has closed its stdout or exited; that, or a read
        // error, ends collection.
        if (got <= 0) break;
        result.output.append(buf, static_cast<size_t>(got));
    }
    ::close(out[0]);

    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    for (;;) {
        // WNOHANG lets the loop check the deadline every 5 ms instead of blocking on a child that
        // closed its output but kept running.
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return result;
        // Output closed but the child lingers: give it the rest of the deadline.
        if (!timedOut && std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            ::kill(pid, SIGKILL);
        }
        ::usleep(5'000);
    }
    // exitStatus is set only for a normal exit before the deadline. pmset exiting 0 gives 0; a
    // child killed at five seconds, or ended by a signal, gives none.
    if (!timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

// Strips only spaces and tabs from both ends: "\t disablesleep 1 " becomes "disablesleep 1".
std::string_view trimSpacesAndTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
// A fixed name for the helper's own system-bus connection. Qt returns the existing connection for
// a name already in use, so each takeInhibitor reuses one connection until it is disconnected.
const QString kBusName = QStringLiteral("quorvel-helper-system-bus");

} // namespace

// MARK: pmset

DefaultSystemPowerController::DefaultSystemPowerController(std::string pmsetPath) : pmsetPath_(std::move(pmsetPath)) {}

bool DefaultSystemPowerController::parseSleepDisabled(const std::string& output) {
    // pmset's output that is not UTF-8 counts as empty.
    if (!text::isValidUtf8(output)) return false;
    std::string_view rest(output);
    for (;;) {
        size_t nl = rest.find('\n');
        std::string_view line = trimSpacesAndTabs(rest.substr(0, nl));
        // Any line starting with disablesleep is split on whitespace and its second field checked.
        // " disablesleep    1" gives ["disablesleep", "1"] and true, while "disablesleep 0" or a
        // one-field line lets the search go on.
        if (line.starts_with("disablesleep")) {
            std::vector<std::string_view> pieces;
            size_t i = 0;
            while (i < line.size()) {
                while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
                size_t start = i;
                while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
                if (i > start) pieces.push_back(line.substr(start, i - start));
            }
            if (pieces.size() >= 2 && pieces[1] == "1") return true;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return false;
}

bool DefaultSystemPowerController::readSleepDisabled() {
    ChildResult r = runChild(pmsetPath_, {"-g", "custom"});
    // The exit status is not looked at here: a pmset that failed or could not run leaves empty
    // output, which reads as not disabled.
    return parseSleepDisabled(r.output);
}

bool DefaultSystemPowerController::writeSleepDisabled(bool disabled) {
    const int value = disabled ? 1 : 0;
    ChildResult r = runChild(pmsetPath_, {"-a", "disablesleep", disabled ? "1" : "0"});
    if (r.exitStatus && *r.exitStatus == 0) {
        qCInfo(log::helperPower()).noquote() << QStringLiteral("Executed pmset -a disablesleep %1").arg(value);
        return true;
    }
    // A program that could not start or was killed has no status; -1 stands for it.
    qCCritical(log::helperPower()).noquote()
        << QStringLiteral("Failed to execute pmset -a disablesleep %1, status: %2").arg(value).arg(r.exitStatus.value_or(-1));
    return false;
}

// MARK: logind

LogindLidSwitchController::LogindLidSwitchController() = default;

LogindLidSwitchController::~LogindLidSwitchController() {
    if (fd_ >= 0) ::close(fd_);
}

void LogindLidSwitchController::dropIfLost() {
    if (fd_ < 0) return;
    // Our end of logind's pipe: with no reader left, the inhibitor is gone.
    pollfd p{fd_, POLLOUT, 0};
    // A zero timeout only checks the state. A healthy descriptor is writable with no error bits
    // and is kept. POLLERR, POLLHUP or POLLNVAL makes it close here, so maintain() can take a new
    // one.
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLERR | POLLHUP | POLLNVAL))) return;
    ::close(fd_);
    fd_ = -1;
    qCCritical(log::helperPower()) << "The lid-switch inhibitor was lost (logind went away)";
}

bool LogindLidSwitchController::readSleepDisabled() {
    dropIfLost();
    // Answers only whether this process holds its own descriptor, after dropping one that logind
    // no longer reads.
    return fd_ >= 0;
}

void LogindLidSwitchController::maintain() {
    dropIfLost();
    // Nothing is done unless sleep is wanted off and no inhibitor is held; a failed retake is
    // tried again at the next call.
    if (!wanted_ || fd_ >= 0) return;
    if (takeInhibitor()) qCInfo(log::helperPower()) << "Took the lid-switch inhibitor again";
}

bool LogindLidSwitchController::writeSleepDisabled(bool disabled) {
    // Recorded before any other work, so a take that fails now is retried by maintain().
    wanted_ = disabled;
    dropIfLost();
    if (!disabled) {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
            // The lease store logs the end of each lease, within its per-user bound.
            qCDebug(log::helperPower()) << "Released the lid-switch inhibitor";
        }
        return true;
    }
    if (fd_ >= 0) return true;
    return takeInhibitor();
}

bool LogindLidSwitchController::takeInhibitor() {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SystemBus, kBusName);
    if (!bus.isConnected()) {
        if (failureLog_.shouldLog())
            qCCritical(log::helperPower()).noquote()
                << QStringLiteral("Failed to connect to the system bus: %1").arg(log::q(log::escaped(bus.lastError().message())));
        // Drop the dead connection so the next attempt connects afresh.
        QDBusConnection::disconnectFromBus(kBusName);
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
    // logind's Inhibit takes what, who, why and mode; "block" keeps lid-switch handling off until
    // the descriptor is closed.
    call << QStringLiteral("sleep:handle-lid-switch") << QStringLiteral("quorvel-helper")
         << QStringLiteral("Lid-closed protection") << QStringLiteral("block");
    QDBusMessage reply = bus.call(call, QDBus::Block, kDbusTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        if (failureLog_.shouldLog())
            qCCritical(log::helperPower()).noquote()
                << QStringLiteral("Failed to take the lid-switch inhibitor from logind: %1").arg(log::q(log::escaped(reply.errorMessage())));
        // The connection is dropped only if it died, so a plain error reply keeps it for the next
        // attempt.
        if (!bus.isConnected()) QDBusConnection::disconnectFromBus(kBusName);
        return false;
    }
    auto fd = reply.arguments().constFirst().value<QDBusUnixFileDescriptor>();
    // The descriptor is duplicated, close-on-exec and numbered 3 or above, because the
    // QDBusUnixFileDescriptor closes its own copy when it goes out of scope. An invalid one yields
    // -1.
    int own = fd.isValid() ? ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 3) : -1;
    if (own < 0) {
        if (failureLog_.shouldLog())
            qCCritical(log::helperPower()) << "Failed to take the lid-switch inhibitor from logind: no file descriptor";
        return false;
    }
    fd_ = own;
    failureLog_.reset();
    // The lease store logs the start of each lease, within its per-user bound.
    qCDebug(log::helperPower()) << "Took the lid-switch inhibitor from logind";
    return true;
}

std::unique_ptr<SystemPowerControlling> makeSystemPowerController(const std::string& pmsetPath) {
    struct stat st {};
    // Any path that stat can see selects pmset, whether or not it can run. A Linux system without
    // /usr/bin/pmset gets the logind controller.
    if (::stat(pmsetPath.c_str(), &st) == 0) return std::make_unique<DefaultSystemPowerController>(pmsetPath);
    return std::make_unique<LogindLidSwitchController>();
}

} // namespace quorvel
