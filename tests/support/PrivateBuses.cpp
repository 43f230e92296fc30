/*
 * Runs private dbus-daemon buses and python-dbusmock services as child processes for tests.
 * BusPair, a process-wide singleton, spawns one system and one session bus on first need, reads
 * each address from the daemon's fd 3 and exports both in the environment; a failure is kept, so
 * later attempts report it again. PrivateBuses objects reuse that pair, read each template for the
 * names it claims, spawn dbusmock, and spin the Qt event loop until those names are owned. Every
 * child gets a parent-death signal and is stopped by pid, SIGTERM first and SIGKILL after 5 s.
 */
#include "support/PrivateBuses.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusVariant>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "support/TestSupport.h"
#include "support/Waiting.h"

// Lets execve hand each child this process's environment, including the bus addresses
// ensureStarted exports.
extern char** environ;

namespace quorvel::test {
namespace {

constexpr const char* kPython = "/usr/bin/python3";
// Template names with neither a slash nor a .py suffix resolve to a .py file in this folder.
constexpr const char* kBuiltinTemplates = "/usr/lib/python3/dist-packages/dbusmock/templates";

// Starts argv as a child that dies with us; stdout/stderr go to the given files
// (empty = inherit). Answers the pid or -1. extraFd, when >= 0, becomes fd 3.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err, int extraFd = -1) {
    // The argv array is built before fork, so the child needs no allocation before execve.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Taken before fork so the child can tell whether its parent died before prctl took effect.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Child: only async-signal-safe calls until exec.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // PR_SET_PDEATHSIG only covers a parent that dies after the call; a child already reparented
    // sees another parent pid and quits with 127.
    if (::getppid() != parent) ::_exit(127);
    // stdin is /dev/null whenever it can be opened, otherwise inherited.
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (!out.empty()) {
        // Append mode keeps earlier output in a reused log; a file that fails to open leaves the
        // inherited descriptor in place.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) ::dup2(fd, 1);
    }
    if (!err.empty()) {
        int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) ::dup2(fd, 2);
    }
    // dup2 clears close-on-exec on fd 3, so the O_CLOEXEC pipe end survives execve while the
    // original descriptor closes.
    if (extraFd >= 0) ::dup2(extraFd, 3);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
}

// pid <= 0 is ignored because kill would then signal a process group or every process; a failed
// spawn yields -1.
void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    const bool gone = waitUntil(
        [pid] {
            const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
            // ECHILD means the child was already reaped, for example by exited(), so it counts as
            // gone.
            return r == pid || (r < 0 && errno == ECHILD);
        },
        std::chrono::seconds(5));
    if (gone) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Non-blocking; it reaps a child that has exited, after which later waitpid calls see ECHILD,
// which stopProcess also treats as gone.
bool exited(pid_t pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

// Searches three fixed folders rather than PATH; empty when none holds an executable of that name.
std::string findProgram(const char* name) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::string p = std::string(dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// The process's two buses; stopped (by pid) when the process exits.
class BusPair {
public:
    // A function-local static: built on first use and destroyed at process exit, which is when the
    // buses stop.
    static BusPair& instance() {
        static BusPair pair;
        return pair;
    }
    ~BusPair() {
        for (pid_t pid : pids_) stopProcess(pid);
    }

    // Under the mutex, both buses start once; a stored error is returned to every later caller
    // without a retry.
    bool ensureStarted(std::string& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) return true;
        if (!error_.empty()) { error = error_; return false; }
        dir_ = std::make_unique<TempDir>("qvbus");
        // End-to-end tests run the programs as another user when the tests run as root.
        ::chmod(dir_->path().c_str(), 0755);
        // System first, then session; the environment is changed only after both answered with an
        // address.
        for (BusType type : {BusType::system, BusType::session}) {
            std::string address;
            if (!startBus(type, address)) { error = error_; return false; }
            (type == BusType::system ? system_ : session_) = address;
        }
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", session_.c_str(), 1);
        ::unsetenv("DBUS_STARTER_ADDRESS");
        ::unsetenv("DBUS_STARTER_BUS_TYPE");
        started_ = true;
        return true;
    }

    // Empty until ensureStarted succeeds; systemAddress and sessionAddress read them directly.
    std::string system_, session_;
    // Falls back to /tmp before the temporary directory exists.
    std::string logDir() const { return dir_ ? dir_->path() : "/tmp"; }

private:
    // Writes a config that listens on a socket in the temporary directory and lets any user
    // connect, own any name and eavesdrop, then asks the daemon to print its address on fd 3.
    bool startBus(BusType type, std::string& address) {
        const std::string name = type == BusType::system ? "system" : "session";
        const std::string conf = dir_->file(name + ".conf");
        writeFile(conf,
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n  <type>" + name + "</type>\n  <keep_umask/>\n"
                  "  <listen>unix:dir=" + dir_->path() + "</listen>\n  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow user=\"*\"/>\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
        const std::string daemon = findProgram("dbus-daemon");
        if (daemon.empty()) { error_ = "dbus-daemon not found (run scripts/bootstrap)"; return false; }
        // Close-on-exec keeps the read end out of the daemon; only the write end reaches it, as fd
        // 3.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) { error_ = "pipe failed"; return false; }
        // The parent closes its write end right after, so read reports end-of-file once the
        // daemon's copy closes instead of blocking.
        pid_t pid = spawn({daemon, "--config-file=" + conf, "--nofork", "--nopidfile", "--print-address=3"},
                          "", dir_->file(name + "-bus.log"), fds[1]);
        ::close(fds[1]);
        if (pid < 0) { ::close(fds[0]); error_ = "fork failed"; return false; }
        // Recorded before the address is read, so a daemon that never prints one is still stopped
        // at exit.
        pids_.push_back(pid);
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // Reads in 100 ms polls until a newline arrives or 15 s pass; end-of-file or a read error
        // stops early.
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        auto nl = line.find('\n');
        // No newline means a timeout or an early exit; the daemon's stderr log says which.
        if (nl == std::string::npos) {
            error_ = "the private " + name + " bus did not start; see " + dir_->file(name + "-bus.log");
            return false;
        }
        address = line.substr(0, nl);
        return true;
    }

    std::mutex mutex_;
    bool started_ = false;
    std::string error_;
    std::unique_ptr<TempDir> dir_;
    std::vector<pid_t> pids_;
};

struct TemplateInfo {
    std::string path;
    std::vector<std::string> busNames;  // BUS_NAME, then ALSO_OWNS (claimed when the template loads)
    bool systemBus = false;
};

// A name with a slash is used as a path, "portal.py" resolves into dbusmockTemplatesDir(), and
// "logind" becomes kBuiltinTemplates plus "/logind.py".
bool readTemplate(const std::string& name, TemplateInfo& info, std::string& error) {
    if (name.find('/') != std::string::npos) info.path = name;
    else if (name.size() > 3 && name.ends_with(".py")) info.path = PrivateBuses::dbusmockTemplatesDir() + "/" + name;
    else info.path = std::string(kBuiltinTemplates) + "/" + name + ".py";
    std::ifstream in(info.path);
    if (!in) { error = "no dbusmock template at " + info.path; return false; }
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::smatch m;
    // Each pattern needs a newline before the name, so an assignment on the file's first line or
    // indented is not found; single or double quotes both match.
    if (!std::regex_search(text, m, std::regex(R"(\nBUS_NAME\s*=\s*['"]([^'"]+)['"])"))) {
        error = "template " + info.path + " names no BUS_NAME";
        return false;
    }
    info.busNames = {m[1]};
    // Only the first ALSO_OWNS is taken.
    if (std::regex_search(text, m, std::regex(R"(\nALSO_OWNS\s*=\s*['"]([^'"]+)['"])"))) info.busNames.push_back(m[1]);
    // Without SYSTEM_BUS = True the mock goes on the session bus.
    info.systemBus = std::regex_search(text, std::regex(R"(\nSYSTEM_BUS\s*=\s*True)"));
    return true;
}

} // namespace

// Stops at the first template that fails; error_ holds the reason and mocks already started stay
// in pids_ for the destructor.
PrivateBuses::PrivateBuses(const std::vector<MockTemplate>& templates) {
    if (!BusPair::instance().ensureStarted(error_)) return;
    for (const auto& t : templates)
        if (startTemplate(t) < 0) return;
}

PrivateBuses::~PrivateBuses() {
    // Mocks stop in the reverse order of their start.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stopProcess(*it);
}

std::string PrivateBuses::systemAddress() { return BusPair::instance().system_; }
std::string PrivateBuses::sessionAddress() { return BusPair::instance().session_; }

// Built from the QUORVEL_SOURCE_DIR macro at compile time.
std::string PrivateBuses::dbusmockTemplatesDir() { return std::string(QUORVEL_SOURCE_DIR) + "/tests/support/dbusmock"; }

pid_t PrivateBuses::startTemplate(const MockTemplate& t) {
    // Returns the stored bus error when the buses failed earlier, without retrying.
    if (!BusPair::instance().ensureStarted(error_)) return -1;
    TemplateInfo info;
    std::string err;
    if (!readTemplate(t.name, info, err)) {
        error_ = err;
        return -1;
    }
    std::vector<std::string> args{kPython, "-m", "dbusmock", info.systemBus ? "--system" : "--session",
                                  "--template", info.path};
    // The parameters option is passed only when some JSON was given.
    if (!t.parametersJson.empty()) {
        args.push_back("--parameters");
        args.push_back(t.parametersJson);
    }
    return launchMock(args, info.systemBus ? BusType::system : BusType::session, info.busNames);
}

pid_t PrivateBuses::startObject(BusType bus, const std::string& busName, const std::string& path,
                                const std::string& interface) {
    if (!BusPair::instance().ensureStarted(error_)) return -1;
    // Only busName is awaited, since a bare object claims nothing else.
    return launchMock({kPython, "-m", "dbusmock", bus == BusType::system ? "--system" : "--session", busName, path,
                       interface},
                      bus, {busName});
}

pid_t PrivateBuses::launchMock(const std::vector<std::string>& args, BusType type,
                               const std::vector<std::string>& busNames) {
    // Checked up front so a missing interpreter gives a clear error instead of a child exiting
    // with 127.
    if (::access(kPython, X_OK) != 0) {
        error_ = "/usr/bin/python3 not found (run scripts/bootstrap)";
        return -1;
    }
    // stdout is discarded while stderr is inherited, so a mock's errors reach the test output.
    const pid_t pid = spawn(args, "/dev/null", "");
    if (pid < 0) {
        error_ = "fork failed";
        return -1;
    }
    pids_.push_back(pid);
    // These default connections reach the private buses only because the addresses were exported
    // before Qt first connected.
    QDBusConnection conn = bus(type);
    const bool up = waitFor(
        [&] {
            // An exit ends the wait early so a crashing mock does not cost the full 15 s; the
            // check below tells the two cases apart.
            if (exited(pid)) return true;
            if (!conn.isConnected()) return false;
            return std::all_of(busNames.begin(), busNames.end(), [&](const std::string& name) {
                return conn.interface()->isServiceRegistered(QString::fromStdString(name)).value();
            });
        },
        15000);
    if (!up || exited(pid)) {
        error_ = "dbusmock for " + busNames.front() + " did not start";
        return -1;
    }
    return pid;
}

// Only pids this object started are stopped; an unknown pid is ignored.
void PrivateBuses::stop(pid_t pid) {
    for (auto it = pids_.begin(); it != pids_.end(); ++it) {
        if (*it == pid) {
            stopProcess(pid);
            pids_.erase(it);
            return;
        }
    }
}

QDBusConnection PrivateBuses::bus(BusType type) {
    return type == BusType::system ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
}

QDBusMessage PrivateBuses::call(BusType type, const QString& service, const QString& path, const QString& interface,
                                const QString& method, const QVariantList& args, int timeoutMs) {
    QDBusMessage msg = QDBusMessage::createMethodCall(service, path, interface, method);
    msg.setArguments(args);
    // QDBus::Block waits for the reply without running the event loop; a timeout comes back as an
    // error message.
    return bus(type).call(msg, QDBus::Block, timeoutMs);
}

bool PrivateBuses::setMockProperty(BusType type, const QString& service, const QString& path,
                                   const QString& interface, const QString& name, const QVariant& value) {
    // Set succeeds only where the property already exists; any error reply falls back to the
    // mock's AddProperty.
    QDBusMessage r = call(type, service, path, "org.freedesktop.DBus.Properties", "Set",
                          {interface, name, QVariant::fromValue(QDBusVariant(value))});
    if (r.type() == QDBusMessage::ReplyMessage) return true;
    r = call(type, service, path, "org.freedesktop.DBus.Mock", "AddProperty",
             {interface, name, QVariant::fromValue(QDBusVariant(value))});
    return r.type() == QDBusMessage::ReplyMessage;
}

bool PrivateBuses::waitFor(const std::function<bool()>& fn, int timeoutMs) {
    return processEventsUntil(fn, timeoutMs);
}

bool PrivateBuses::flush(BusType type, const QString& service) {
    // Peer.Ping on "/" works for a mock or for the bus itself.
    const QDBusMessage pong = call(type, service, "/", "org.freedesktop.DBus.Peer", "Ping");
    // Twice: a delivery may post work of its own to the loop.
    for (int i = 0; i < 2; ++i) QCoreApplication::processEvents();
    return pong.type() == QDBusMessage::ReplyMessage;
}

} // namespace quorvel::test
