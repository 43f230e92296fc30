// The hook channel end to end, against the real application and, in the same
// run, against a bare C receiver (the anchor):
//
//   hook_flood startup --app <Quorvel> --bare <bare_receiver> [--runs 15] [--platform offscreen|xcb]
//       time from starting the program to its hook socket accepting a
//       connection; for Quorvel also to the first event being answered (an
//       event sent at once waits in the socket's queue while the application
//       behind the front program loads)
//   hook_flood flood --app <Quorvel> --bare <bare_receiver>
//                    [--connections 1000] [--events 20000] [--sessions 10,1000,10000,20000] [--rounds 3]
//       throughput: one client process keeps that many connections in flight
//       (non-blocking, one event each, a new one as soon as one is answered)
//       until that many events have been answered; the application already
//       holds 10, 1,000, 10,000 and 20,000 sessions and the flood updates those
//       same sessions, so the per-event cost must not grow with the table; the
//       receiver's CPU per event (all its threads, from the scheduler's
//       counts, including what it finishes after the last reply) is printed
//       beside the rate, each with its ratio to the anchor's; the anchor and
//       the application take turns, each table size over --rounds rounds, and
//       their medians are compared, so a load that changes meanwhile weighs on
//       both alike
//   hook_flood relays --app <Quorvel> --bare <bare_receiver> --relay <quorvel-relay>
//                    [--relays 1000]
//       that many relay processes started at once: every event must arrive
//       (the rate here is the cost of starting processes, not of the receiver)
//   hook_flood stale --app <Quorvel> [--sessions 10000,20000,50000,100000] [--platform offscreen|xcb]
//       that many idle sessions whose last events carry one time turn stale
//       in the same second: the main thread's CPU for the sweep and what
//       follows it, beside the same thread at rest (the anchor)
//   hook_flood memory --app <Quorvel> [--sessions 50000] [--events 333000] [--rounds 4]
//                     [--toggles 333] [--opens 167] [--popovers 0] [--platform offscreen|xcb]
//       the application's resident memory after each identical round of hook
//       events over the same sessions, master-switch toggles, second starts
//       and popover opens (a click on the tray icon to open it, another to
//       close it, through xdotool: needs a tray host on the display;
//       bench/memory_rounds.sh starts one)
//
// In the flood an event counts when its {"ok":true} reply arrives (the
// application replies, then hands the event to the session table on the same
// thread before it serves the next, so the rate includes that work). For the
// relays, arrivals are counted from the receivers' own output: the
// application's "Received event" debug line, the bare receiver's "received"
// line. bench/hook_flood.sh runs it on private buses.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BenchSupport.h"
#include "Hooks/QuorvelSocketClient.h"

extern char** environ;

namespace {

using quorvel::bench::loadAverage;
using quorvel::bench::processCpuSeconds;

using Clock = std::chrono::steady_clock;

// The Qt platform the application runs on: offscreen (no tray, so its main
// window opens), or xcb on the DISPLAY of the environment.
std::string gPlatform = "offscreen";

double secondsBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

bool canConnect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void writeText(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

void makeDirs(const std::string& path) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        ::mkdir(path.substr(0, pos).c_str(), 0700);
    }
}

// One receiver process (the application or the bare one) with its output
// read line by line on a thread that counts the arrival lines.
class Receiver {
public:
    enum class Kind { app, bare };

    // quiet: no line per event (the flood counts replies instead).
    // settings: the application's settings file.
    Receiver(Kind kind, const std::string& program, bool quiet = false,
             const std::string& settings = "{\"deepLidProtectionEnabled\": false}\n")
        : kind_(kind) {
        char tmpl[] = "/tmp/qvf-XXXXXX";
        home_ = ::mkdtemp(tmpl);
        if (kind == Kind::app) {
            socket_ = home_ + "/.local/share/Quorvel/run/quorvel.sock";
            makeDirs(home_ + "/.config/Quorvel");
            writeText(home_ + "/.config/Quorvel/Quorvel.json", settings);
        } else {
            socket_ = home_ + "/bare.sock";
        }
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            for (const char* drop : {"HOME=", "XDG_", "QT_LOGGING_RULES=", "QT_QPA_PLATFORM="})
                if (v.rfind(drop, 0) == 0) v.clear();
            if (!v.empty()) env.push_back(v);
        }
        for (const std::string& v :
             {"HOME=" + home_, "XDG_CONFIG_HOME=" + home_ + "/.config", "XDG_DATA_HOME=" + home_ + "/.local/share",
              "XDG_STATE_HOME=" + home_ + "/.local/state", "QT_QPA_PLATFORM=" + gPlatform,
              std::string("QT_LOGGING_RULES=com.quorvel.app.hooks.debug=") + (quiet ? "false" : "true")})
            env.push_back(v);
        env_ = env;
        program_ = program;
        std::vector<char*> envp;
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {program};
        if (kind == Kind::bare) args.push_back(socket_);
        if (kind == Kind::bare && quiet) args.push_back("--quiet");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        started_ = Clock::now();
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
            std::fprintf(stderr, "cannot start %s\n", program.c_str());
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        readFd_ = pipeFds[0];
        reader_ = std::thread([this] { readOutput(); });
    }

    ~Receiver() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        reader_.join();
        ::close(readFd_);
        std::string cmd = "rm -rf '" + home_ + "'";
        (void)!std::system(cmd.c_str());
    }

    const std::string& socketPath() const { return socket_; }
    const std::string& home() const { return home_; }
    pid_t pid() const { return pid_; }

    // The program started again in the same environment (for the application:
    // a second start, which asks the running copy to show its window); its
    // exit status, or -1.
    int startAgain() {
        std::vector<char*> envp;
        for (auto& v : env_) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::string program = program_;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return -1;
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Seconds from the spawn to the socket accepting a connection; < 0 if it never did.
    double waitUntilAccepting(double limitSeconds = 30) {
        while (!canConnect(socket_)) {
            if (secondsBetween(started_, Clock::now()) > limitSeconds) return -1;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return secondsBetween(started_, Clock::now());
    }

    // Seconds from the spawn to an event sent at once being answered (for
    // Quorvel: the front has bound the socket, the application loaded and
    // served what queued meanwhile); < 0 if it never was.
    double waitUntilAnswered(double limitSeconds = 30) {
        for (;;) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                timeval tv{static_cast<time_t>(limitSeconds), 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                static const char event[] = R"({"agent":"claude","state":"working","session_id":"first"})";
                char reply[64];
                ssize_t n = ::send(fd, event, sizeof event - 1, MSG_NOSIGNAL) > 0 ? ::recv(fd, reply, sizeof reply, MSG_WAITALL) : -1;
                ::close(fd);
                if (n > 0) return secondsBetween(started_, Clock::now());
                return -1;
            }
            ::close(fd);
            if (secondsBetween(started_, Clock::now()) > limitSeconds) return -1;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    long arrivals() const { return arrivals_.load(); }
    Clock::time_point lastArrival() {
        std::lock_guard lock(mutex_);
        return last_;
    }
    bool waitForArrivals(long count, double limitSeconds) {
        auto start = Clock::now();
        while (arrivals_.load() < count) {
            if (secondsBetween(start, Clock::now()) > limitSeconds) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    std::string tail() {
        std::lock_guard lock(mutex_);
        return output_.size() > 2000 ? output_.substr(output_.size() - 2000) : output_;
    }

private:
    void readOutput() {
        const std::string marker = kind_ == Kind::app ? "Received event: " : "received";
        std::string pending;
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(readFd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, static_cast<size_t>(n));
            size_t start = 0;
            long found = 0;
            for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
                std::string_view line(pending.data() + start, nl - start);
                if (line.find(marker) != std::string_view::npos)
                    ++found;
                else {
                    std::lock_guard lock(mutex_);
                    if (output_.size() < 1'000'000) output_.append(line).append("\n");
                }
            }
            pending.erase(0, start);
            if (found) {
                std::lock_guard lock(mutex_);
                last_ = Clock::now();
                arrivals_ += found;
            }
        }
    }

    Kind kind_;
    std::string program_;
    std::vector<std::string> env_;
    std::string home_;
    std::string socket_;
    pid_t pid_ = -1;
    int readFd_ = -1;
    Clock::time_point started_;
    std::thread reader_;
    std::atomic<long> arrivals_{0};
    std::mutex mutex_;
    Clock::time_point last_{};
    std::string output_;
};

std::map<std::string, std::string> options(int argc, char** argv, int first) {
    std::map<std::string, std::string> o;
    for (int i = first; i + 1 < argc; i += 2) o[argv[i]] = argv[i + 1];
    return o;
}

std::string required(std::map<std::string, std::string>& o, const std::string& key) {
    if (!o.count(key) || o[key].empty()) {
        std::fprintf(stderr, "missing %s\n", key.c_str());
        std::exit(2);
    }
    return o[key];
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

int startup(std::map<std::string, std::string> o) {
    const std::string app = required(o, "--app"), bare = required(o, "--bare");
    const int runs = o.count("--runs") ? std::atoi(o["--runs"].c_str()) : 15;
    if (o.count("--platform")) gPlatform = o["--platform"];
    std::printf("start-up to the hook socket accepting (%d runs each, platform %s, load average %s)\n", runs,
                gPlatform.c_str(), loadAverage().c_str());
    std::vector<double> appTimes, bareTimes, answerTimes, bareAnswerTimes;
    for (int i = 0; i < runs; ++i) {
        // Interleaved, so both see the same machine.
        {
            Receiver r(Receiver::Kind::bare, bare);
            bareTimes.push_back(r.waitUntilAccepting());
        }
        {
            Receiver r(Receiver::Kind::bare, bare);
            bareAnswerTimes.push_back(r.waitUntilAnswered());
        }
        {
            Receiver r(Receiver::Kind::app, app);
            double t = r.waitUntilAccepting();
            if (t < 0) {
                std::printf("the application never accepted:\n%s\n", r.tail().c_str());
                return 1;
            }
            appTimes.push_back(t);
        }
        {
            Receiver r(Receiver::Kind::app, app);
            double t = r.waitUntilAnswered();
            if (t < 0) {
                std::printf("the application never answered:\n%s\n", r.tail().c_str());
                return 1;
            }
            answerTimes.push_back(t);
        }
    }
    auto show = [](const char* name, const std::vector<double>& v) {
        std::printf("  %-22s median %7.1f ms   min %7.1f ms   max %7.1f ms\n", name, median(v) * 1000,
                    *std::min_element(v.begin(), v.end()) * 1000, *std::max_element(v.begin(), v.end()) * 1000);
    };
    show("bare C receiver", bareTimes);
    show("Quorvel", appTimes);
    show("  (first event answered)", answerTimes);
    show("bare (first event answered)", bareAnswerTimes);
    const long under200 = std::count_if(answerTimes.begin(), answerTimes.end(), [](double t) { return t < 0.2; });
    std::printf("  ratio of medians (Quorvel / bare): %.1f   goal: Quorvel <= 100 ms\n",
                median(appTimes) / median(bareTimes));
    std::printf("  launch to the first event answered: %.1f x the bare receiver (goal <= 3 x), %ld of %d under 200 ms"
                "   load average after: %s\n",
                median(answerTimes) / median(bareAnswerTimes), under200, runs, loadAverage().c_str());
    return 0;
}

// Sends `count` events straight to the socket from a few threads, so that the
// application holds that many sessions before the flood.
void preload(const std::string& socket, long count) {
    std::atomic<long> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            quorvel::QuorvelSocketClient client(socket);
            for (long i; (i = next++) < count;) {
                std::string msg = R"({"agent":"claude","state":"working","session_id":"preload-)" + std::to_string(i) +
                                  R"(","pid":)" + std::to_string(100000 + i) + "}";
                while (!client.send(msg, 1000)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    for (auto& t : threads) t.join();
}

struct FloodResult {
    long delivered = 0;
    long exitedZero = 0;
    double seconds = 0;
};

// `relays` relay processes started back to back, as fast as they can be spawned.
FloodResult flood(Receiver& receiver, const std::string& relay, int relays, const std::string& tag) {
    const long before = receiver.arrivals();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<pid_t> pids;
    pids.reserve(relays);
    const auto t0 = Clock::now();
    for (int i = 0; i < relays; ++i) {
        std::vector<std::string> args = {relay,          "--agent",        "claude",
                                         "--state",      "working",        "--session-id",
                                         tag + "-" + std::to_string(i),    "--pid",
                                         std::to_string(200000 + i),       "--socket",
                                         receiver.socketPath()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawn(&pid, relay.c_str(), &actions, nullptr, argv.data(), environ) == 0) pids.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    FloodResult r;
    receiver.waitForArrivals(before + relays, 30);
    for (pid_t pid : pids) {
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++r.exitedZero;
    }
    // Late arrivals, if any, after every relay has ended.
    receiver.waitForArrivals(before + relays, 2);
    r.delivered = receiver.arrivals() - before;
    r.seconds = secondsBetween(t0, receiver.lastArrival());
    return r;
}

int relaysMain(std::map<std::string, std::string> o) {
    const std::string app = required(o, "--app"), bare = required(o, "--bare"), relay = required(o, "--relay");
    const int relays = o.count("--relays") ? std::atoi(o["--relays"].c_str()) : 1000;
    std::vector<long> sessions;
    {
        std::string list = o.count("--sessions") ? o["--sessions"] : "10";
        for (size_t pos = 0; pos <= list.size();) {
            size_t comma = list.find(',', pos);
            if (comma == std::string::npos) comma = list.size();
            sessions.push_back(std::atol(list.substr(pos, comma - pos).c_str()));
            pos = comma + 1;
        }
    }
    std::printf("hook throughput: %d relays started at once (load average %s)\n", relays, loadAverage().c_str());
    auto show = [&](const std::string& name, const FloodResult& r) {
        std::printf("  %-34s delivered %5ld / %d   relays exit 0: %5ld   %8.0f events/s   %6.1f us/event\n",
                    name.c_str(), r.delivered, relays, r.exitedZero, r.delivered / r.seconds,
                    r.seconds / std::max(1L, r.delivered) * 1e6);
    };
    int failures = 0;
    {
        Receiver r(Receiver::Kind::bare, bare);
        if (r.waitUntilAccepting() < 0) return 1;
        show("bare C receiver (anchor)", flood(r, relay, relays, "anchor"));
    }
    for (long count : sessions) {
        Receiver r(Receiver::Kind::app, app);
        if (r.waitUntilAccepting() < 0) {
            std::printf("the application never accepted:\n%s\n", r.tail().c_str());
            return 1;
        }
        preload(r.socketPath(), count);
        if (!r.waitForArrivals(count, 120)) {
            std::printf("the application took only %ld of %ld preloaded events:\n%s\n", r.arrivals(), count,
                        r.tail().c_str());
            return 1;
        }
        FloodResult result = flood(r, relay, relays, "flood");
        show("Quorvel holding " + std::to_string(count) + " sessions", result);
        if (result.delivered != relays) ++failures;
    }
    std::printf("  goal: every event arrives (the rate is that of starting processes)   load average after: %s\n",
                loadAverage().c_str());
    return failures ? 1 : 0;
}


// The flood client: `connections` non-blocking connections in flight at once,
// each sending one event and waiting for its reply, a new one opened as soon
// as one ends, until `events` have been answered. Returns answered events/s.
struct ClientResult {
    long answered = 0;
    long failed = 0;
    double seconds = 0;
    double receiverCpu = 0;   // the receiver's CPU seconds over the flood (all its threads)
};

// floodClient measured with the receiver's CPU over the same window.
ClientResult measuredFlood(const std::string& socket, pid_t receiver, int connections, long events, long sessions);

ClientResult floodClient(const std::string& socket, int connections, long events, long sessions) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    struct Conn {
        std::string message;
        size_t sent = 0;
        std::string reply;
        Clock::time_point opened;
    };
    std::vector<Conn> conns(65536);
    long started = 0, open = 0;
    ClientResult r;
    auto message = [&](long i) {
        const long s = i % sessions;
        return R"({"agent":"claude","state":"working","session_id":"preload-)" + std::to_string(s) + R"(","pid":)" +
               std::to_string(100000 + s) + "}";
    };
    auto finish = [&](int fd, bool ok) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        --open;
        if (ok)
            ++r.answered;
        else
            ++r.failed;
    };
    // Opens connections until `connections` are in flight; a full backlog
    // (EAGAIN) is retried on the next round.
    auto fill = [&]() {
        while (open < connections && started < events) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0 || fd >= static_cast<int>(conns.size())) {
                if (fd >= 0) ::close(fd);
                return;
            }
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);
                if (errno == EAGAIN) return;
                ++r.failed;
                ++started;
                continue;
            }
            Conn& c = conns[fd];
            c.message = message(started++);
            c.sent = 0;
            c.reply.clear();
            c.opened = Clock::now();
            ssize_t n = ::send(fd, c.message.data(), c.message.size(), MSG_NOSIGNAL);
            if (n > 0) c.sent = static_cast<size_t>(n);
            epoll_event ev{};
            ev.events = EPOLLIN | (c.sent < c.message.size() ? static_cast<uint32_t>(EPOLLOUT) : 0u);
            ev.data.fd = fd;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            ++open;
        }
    };
    const auto t0 = Clock::now();
    epoll_event evs[256];
    fill();
    while (open > 0 || started < events) {
        int n = ::epoll_wait(ep, evs, 256, open < connections && started < events ? 1 : 1000);
        for (int i = 0; i < n; ++i) {
            const int fd = evs[i].data.fd;
            Conn& c = conns[fd];
            if ((evs[i].events & EPOLLOUT) && c.sent < c.message.size()) {
                ssize_t k = ::send(fd, c.message.data() + c.sent, c.message.size() - c.sent, MSG_NOSIGNAL);
                if (k > 0) c.sent += static_cast<size_t>(k);
                if (c.sent == c.message.size()) {
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.fd = fd;
                    ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
                }
            }
            if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                char buf[256];
                ssize_t k = ::recv(fd, buf, sizeof buf, 0);
                if (k > 0) {
                    c.reply.append(buf, static_cast<size_t>(k));
                    if (c.reply.find('\n') == std::string::npos) continue;
                    finish(fd, c.reply == "{\"ok\":true}\n");
                } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
                    finish(fd, false);
                }
            }
        }
        if (secondsBetween(t0, Clock::now()) > 120) break;
        fill();
    }
    r.seconds = secondsBetween(t0, Clock::now());
    ::close(ep);
    return r;
}

ClientResult measuredFlood(const std::string& socket, pid_t receiver, int connections, long events, long sessions) {
    const double before = processCpuSeconds(receiver);
    ClientResult r = floodClient(socket, connections, events, sessions);
    // Work the receiver queued during the flood (the main thread, other
    // threads) counts too: wait until it is quiet again (under 2 ms of CPU in
    // 100 ms, at most 10 s).
    double last = processCpuSeconds(receiver);
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double now = processCpuSeconds(receiver);
        if (now - last < 0.002) break;
        last = now;
    }
    r.receiverCpu = last - before;
    return r;
}

int floodMain(std::map<std::string, std::string> o) {
    const std::string app = required(o, "--app"), bare = required(o, "--bare");
    const int connections = o.count("--connections") ? std::atoi(o["--connections"].c_str()) : 1000;
    const long events = o.count("--events") ? std::atol(o["--events"].c_str()) : 20000;
    // Anchor and application take turns, this many rounds per table size, so
    // both meet the same machine; the medians are compared.
    const int rounds = std::max(1, o.count("--rounds") ? std::atoi(o["--rounds"].c_str()) : 3);
    std::vector<long> sessions;
    {
        std::string list = o.count("--sessions") ? o["--sessions"] : "10,1000,10000,20000";
        for (size_t pos = 0; pos <= list.size();) {
            size_t comma = list.find(',', pos);
            if (comma == std::string::npos) comma = list.size();
            sessions.push_back(std::atol(list.substr(pos, comma - pos).c_str()));
            pos = comma + 1;
        }
    }
    std::printf("hook throughput: %ld events, %d connections in flight from one client, anchor and application"
                " in turn over %d rounds, medians (load average %s)\n",
                events, connections, rounds, loadAverage().c_str());
    auto rateOf = [](const ClientResult& r) { return r.answered / r.seconds; };
    auto cpuOf = [](const ClientResult& r) { return r.receiverCpu / std::max(1L, r.answered) * 1e6; };
    int failures = 0;
    Receiver anchor(Receiver::Kind::bare, bare);
    if (anchor.waitUntilAccepting() < 0) return 1;
    floodClient(anchor.socketPath(), connections, std::min(events / 10, 2000L), 10);   // warm-up
    for (long count : sessions) {
        std::vector<double> anchorRates, anchorCpus, appRates, appCpus;
        for (int round = 0; round < rounds; ++round) {
            // The bare receiver writes a line per event, as the application logs
            // one ("Updated session ...") whatever its debug settings.
            ClientResult a = measuredFlood(anchor.socketPath(), anchor.pid(), connections, events, 10);
            anchorRates.push_back(rateOf(a));
            anchorCpus.push_back(cpuOf(a));
            Receiver r(Receiver::Kind::app, app, true);
            if (r.waitUntilAccepting() < 0) {
                std::printf("the application never accepted:\n%s\n", r.tail().c_str());
                return 1;
            }
            // The table filled with `count` sessions (answered = taken).
            ClientResult pre = floodClient(r.socketPath(), std::min<long>(connections, count), count, count);
            if (pre.answered != count) {
                std::printf("the application took only %ld of %ld preloaded events:\n%s\n", pre.answered, count,
                            r.tail().c_str());
                return 1;
            }
            // Warmed up as the anchor was.
            floodClient(r.socketPath(), connections, std::min(events / 10, 2000L), count);
            ClientResult result = measuredFlood(r.socketPath(), r.pid(), connections, events, count);
            if (result.answered != events) ++failures;
            appRates.push_back(rateOf(result));
            appCpus.push_back(cpuOf(result));
        }
        const double ar = median(anchorRates), ac = median(anchorCpus), qr = median(appRates), qc = median(appCpus);
        std::printf("  %6ld sessions: bare C receiver (anchor) %8.0f events/s %6.1f us CPU/event;   Quorvel %8.0f events/s"
                    " %6.1f us CPU/event;   %.2f x anchor rate, %.2f x anchor CPU   (load %s)\n",
                    count, ar, ac, qr, qc, qr / ar, qc / ac, loadAverage().c_str());
        std::fflush(stdout);
    }
    std::printf("  goal: >= 0.9 x the anchor's rate, flat across table sizes   load average after: %s\n",
                loadAverage().c_str());
    return failures ? 1 : 0;
}

// CPU seconds of one thread of a process (the main thread: tid = pid).
double threadCpuSeconds(pid_t pid, pid_t tid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat").c_str(), "r");
    if (!f) return -1;
    unsigned long long ns = 0;
    const int n = std::fscanf(f, "%llu", &ns);
    std::fclose(f);
    return n == 1 ? double(ns) / 1e9 : -1;
}

// Waits until the process's CPU moves less than 2 ms in 100 ms (at most
// `limitSeconds`); its CPU then.
double waitUntilQuiet(pid_t pid, double limitSeconds) {
    double last = processCpuSeconds(pid);
    for (int i = 0; i < limitSeconds * 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double now = processCpuSeconds(pid);
        if (now - last < 0.002) return now;
        last = now;
    }
    return last;
}

// N idle sessions whose last events carry the same time, so that they all
// turn stale in the same second (the table's stale time is 900 s): the main
// thread's CPU for that sweep and what follows it (the evaluation, the
// published lists, the window), less the same thread's CPU at rest over as
// long a time (the anchor).
int staleMain(std::map<std::string, std::string> o) {
    const std::string app = required(o, "--app");
    std::vector<long> sessions;
    {
        std::string list = o.count("--sessions") ? o["--sessions"] : "10000,20000,50000,100000";
        for (size_t pos = 0; pos <= list.size();) {
            size_t comma = list.find(',', pos);
            if (comma == std::string::npos) comma = list.size();
            sessions.push_back(std::atol(list.substr(pos, comma - pos).c_str()));
            pos = comma + 1;
        }
    }
    if (o.count("--platform")) gPlatform = o["--platform"];
    constexpr double kStaleTTL = 900;
    std::printf("idle sessions turning stale together (platform %s, load average %s)\n", gPlatform.c_str(),
                loadAverage().c_str());
    int failures = 0;
    for (long count : sessions) {
        Receiver r(Receiver::Kind::app, app, true);
        if (r.waitUntilAccepting() < 0) {
            std::printf("the application never accepted:\n%s\n", r.tail().c_str());
            return 1;
        }
        // They turn stale `lead` seconds from now: time enough to send them all.
        const double lead = 8 + double(count) / 4000;
        const double wallNow =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        const double staleAt = wallNow + lead;
        const std::string stamp = quorvel::bench::fixed(staleAt - kStaleTTL, 3);
        const auto staleMoment = Clock::now() + std::chrono::milliseconds(static_cast<long>(lead * 1000));
        std::atomic<long> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                quorvel::QuorvelSocketClient client(r.socketPath());
                for (long i; (i = next++) < count;) {
                    std::string msg = R"({"agent":"claude","state":"idle","session_id":"stale-)" + std::to_string(i) +
                                      R"(","pid":)" + std::to_string(100000 + i % 100000) + R"(,"cwd":"/home/dev/project-)" +
                                      std::to_string(i % 50) + R"(","timestamp":)" + stamp + "}";
                    while (!client.send(msg, 1000)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        for (auto& t : threads) t.join();
        waitUntilQuiet(r.pid(), 30);
        const auto sent = Clock::now();
        if (sent + std::chrono::milliseconds(1500) > staleMoment) {
            std::printf("  %6ld sessions: sending took too long (%.1f s); the storm was not measured apart\n", count,
                        lead - secondsBetween(sent, staleMoment));
            ++failures;
            continue;
        }
        // The anchor: the main thread at rest, for 1 s just before.
        std::this_thread::sleep_until(staleMoment - std::chrono::milliseconds(1300));
        const double rest0 = threadCpuSeconds(r.pid(), r.pid());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double rest1 = threadCpuSeconds(r.pid(), r.pid());
        const double process0 = processCpuSeconds(r.pid());
        const auto t0 = Clock::now();
        // The storm: from just before the moment until the process is quiet again.
        std::this_thread::sleep_until(staleMoment + std::chrono::milliseconds(1100));
        const double process1 = waitUntilQuiet(r.pid(), 120);
        const double main1 = threadCpuSeconds(r.pid(), r.pid());
        const double seconds = secondsBetween(t0, Clock::now());
        const double restRate = rest1 - rest0;   // per second
        const double mainCost = (main1 - rest1) - restRate * seconds;
        std::printf("  %6ld sessions: main thread %7.3f s CPU for the sweep and what follows (whole process %7.3f s),"
                    " over %.1f s;   anchor: the main thread at rest %.2f ms/s;   load %s\n",
                    count, mainCost, process1 - process0 - restRate * seconds, seconds, restRate * 1000,
                    loadAverage().c_str());
        std::fflush(stdout);
    }
    std::printf("  goal: <= 0.5 s at 100,000 sessions, in proportion to what turned stale\n");
    return failures ? 1 : 0;
}

// The application's resident memory after each of several identical rounds:
// `events` hook events over the same `sessions` sessions, `toggles` flips of
// the master switch in the settings file and `opens` second starts (each asks
// the running copy to show its window). The first round makes the sessions;
// from the second on, nothing new is kept, so the rounds should leave the
// memory flat. The anchor is the application's memory at rest before the
// first round.
long rssKiB(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
    std::fclose(f);
    return kib;
}

// A command's standard output (for xdotool).
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::vector<std::string> visibleWindows(pid_t pid) {
    std::vector<std::string> ids;
    const std::string out = commandOutput("xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null");
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
        if (nl > pos) ids.push_back(out.substr(pos, nl - pos));
    return ids;
}

// The application's tray icon: the smallest of its visible windows, the one
// a tray host embeds; empty when there is none.
std::string trayIconWindow(pid_t pid) {
    for (const std::string& id : visibleWindows(pid)) {
        const std::string geometry = commandOutput("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
        const size_t w = geometry.find("WIDTH="), h = geometry.find("HEIGHT=");
        if (w != std::string::npos && h != std::string::npos && std::atoi(geometry.c_str() + w + 6) <= 64 &&
            std::atoi(geometry.c_str() + h + 7) <= 64)
            return id;
    }
    return {};
}

// Waits until the application shows `count` visible windows (at most 5 s).
bool waitForVisibleWindows(pid_t pid, size_t count) {
    for (int i = 0; i < 100; ++i) {
        if (visibleWindows(pid).size() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// One click on the tray icon opens the popover, the next closes it; false
// when the popover did not appear or did not go.
bool openAndClosePopover(pid_t pid, const std::string& icon) {
    const size_t before = visibleWindows(pid).size();
    const std::string click = "xdotool mousemove --window " + icon + " 8 8 click 1 >/dev/null 2>&1";
    (void)!std::system(click.c_str());
    if (!waitForVisibleWindows(pid, before + 1)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));   // shown a moment, as a user glances at it
    (void)!std::system(click.c_str());
    const bool closed = waitForVisibleWindows(pid, before);
    // A click right after the popover closed counts as the closing click.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return closed;
}

int memoryMain(std::map<std::string, std::string> o) {
    const std::string app = required(o, "--app");
    const long sessions = o.count("--sessions") ? std::atol(o["--sessions"].c_str()) : 50000;
    const long events = o.count("--events") ? std::atol(o["--events"].c_str()) : 333000;
    const int rounds = o.count("--rounds") ? std::atoi(o["--rounds"].c_str()) : 4;
    const int toggles = o.count("--toggles") ? std::atoi(o["--toggles"].c_str()) : 333;
    const int opens = o.count("--opens") ? std::atoi(o["--opens"].c_str()) : 167;
    const int popovers = o.count("--popovers") ? std::atoi(o["--popovers"].c_str()) : 0;
    if (o.count("--platform")) gPlatform = o["--platform"];
    std::printf("memory over identical rounds: %ld events over %ld sessions, %d master-switch toggles, %d second"
                " starts, %d popover opens a round (platform %s, load average %s)\n",
                events, sessions, toggles, opens, popovers, gPlatform.c_str(), loadAverage().c_str());
    // A user who has been through the welcome sheet: its window would
    // stand in front of the popover.
    auto settingsText = [](const char* master) {
        return std::string("{\"deepLidProtectionEnabled\": false, \"hasCompletedOnboarding\": true, \"masterEnabled\": ") +
               master + "}\n";
    };
    Receiver r(Receiver::Kind::app, app, true, settingsText("true"));
    if (r.waitUntilAccepting() < 0) {
        std::printf("the application never accepted:\n%s\n", r.tail().c_str());
        return 1;
    }
    waitUntilQuiet(r.pid(), 30);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::string icon;
    if (popovers > 0) {
        for (int i = 0; i < 100 && icon.empty(); ++i) {
            icon = trayIconWindow(r.pid());
            if (icon.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (icon.empty()) {
            std::printf("no tray icon on the display: popover opens need a tray host (bench/memory_rounds.sh tray)\n");
            return 1;
        }
    }
    std::printf("  at rest before the first round: %.1f MiB\n", rssKiB(r.pid()) / 1024.0);
    const std::string settings = r.home() + "/.config/Quorvel/Quorvel.json";
    std::vector<long> after;
    for (int round = 0; round < rounds; ++round) {
        floodClient(r.socketPath(), 1000, events, sessions);
        for (int t = 0; t < toggles; ++t) {
            writeText(settings, settingsText(t % 2 ? "true" : "false"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        writeText(settings, settingsText("true"));
        int refused = 0;
        for (int i = 0; i < opens; ++i) refused += r.startAgain() != 0;
        int missed = 0;
        for (int i = 0; i < popovers; ++i) missed += !openAndClosePopover(r.pid(), icon);
        waitUntilQuiet(r.pid(), 60);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        after.push_back(rssKiB(r.pid()));
        std::printf("  after round %d: %.1f MiB", round + 1, after.back() / 1024.0);
        if (round > 0) std::printf(" (%+.2f MiB on the round before)", (after[round] - after[round - 1]) / 1024.0);
        if (refused) std::printf(", %d second starts did not exit 0", refused);
        if (missed) std::printf(", %d popovers did not open and close", missed);
        std::printf(";   load %s\n", loadAverage().c_str());
        std::fflush(stdout);
    }
    if (after.size() >= 3)
        std::printf("  rounds 2..%zu: %+.2f MiB in all; goal: within 1 MiB of each other\n", after.size(),
                    (after.back() - after[1]) / 1024.0);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // A thousand connections in flight need more than the default 1,024 descriptors.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (argc >= 2 && std::strcmp(argv[1], "startup") == 0) return startup(options(argc, argv, 2));
    if (argc >= 2 && std::strcmp(argv[1], "flood") == 0) return floodMain(options(argc, argv, 2));
    if (argc >= 2 && std::strcmp(argv[1], "relays") == 0) return relaysMain(options(argc, argv, 2));
    if (argc >= 2 && std::strcmp(argv[1], "stale") == 0) return staleMain(options(argc, argv, 2));
    if (argc >= 2 && std::strcmp(argv[1], "memory") == 0) return memoryMain(options(argc, argv, 2));
    std::fprintf(stderr, "usage: hook_flood startup|flood|relays|stale|memory --app <Quorvel> --bare <bare_receiver> [--relay <relay>] "
                         "[--runs N] [--connections N] [--events N] [--relays N] [--sessions 10,1000,10000,20000]\n");
    return 2;
}
