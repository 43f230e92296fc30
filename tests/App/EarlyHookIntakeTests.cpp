// The hook socket served before the application's services exist: events are
// answered at once, held in order, and reach the session table when it takes
// them over; later ones go straight on.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Paths.h"
#include "Hooks/HookSpool.h"
#include "Hooks/HookTestSupport.h"
#include "Hooks/QuorvelSocketClient.h"
#include "Usage/UsageStore.h"
#include "app/EarlyHookIntake.h"
#include "app/FrontHookServer.h"
#include "app/SingleInstance.h"
#include "support/UnixSocket.h"
#include "support/TestSupport.h"
#include "support/Waiting.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

std::string event(const std::string& session, const char* state) {
    return R"({"agent":"claude","state":")" + std::string(state) + R"(","session_id":")" + session + R"("})";
}

// An event with usage, numbered in its turn id.
std::string usageEvent(const std::string& session, int number) {
    return R"({"agent":"claude","state":"working","session_id":")" + session + R"(","turn_id":"t)" +
           std::to_string(number) + R"(","input_tokens":10,"model":"claude-sonnet-4"})";
}

// The spool's complete lines as "<session>:<turn>", read as any reader would.
std::vector<std::string> spooled(const std::string& spoolPath) {
    std::vector<std::string> out;
    const std::string bytes = test::fileExists(spoolPath) ? test::readFile(spoolPath) : "";
    for (size_t at = 0, end; (end = bytes.find('\n', at)) != std::string::npos; at = end + 1) {
        const HookEvent e = HookEvent::parse(std::string_view(bytes).substr(at, end - at), Date());
        out.push_back(e.sessionId + ":" + e.turnId.value_or("-"));
    }
    return out;
}

std::vector<std::string> sessionsAndStates(const std::vector<HookEvent>& events) {
    std::vector<std::string> out;
    for (const HookEvent& e : events) out.push_back(e.sessionId + ":" + std::string(rawValue(e.state)));
    return out;
}

} // namespace

TEST(EarlyHookIntake, AnswersAtOnceAndHandsTheEventsOverInTheirOrder) {
    TempDir dir("qve");
    const std::string path = dir.file("run/quorvel.sock");
    std::unique_ptr<EarlyHookIntake> intake = EarlyHookIntake::start(-1, path);
    ASSERT_TRUE(intake);

    QuorvelSocketClient client(path);
    // Answered while nothing takes the events yet.
    ASSERT_TRUE(client.send(event("a", "working"), 1000));
    ASSERT_TRUE(client.send(event("b", "working"), 1000));
    ASSERT_TRUE(client.send(event("a", "idle"), 1000));

    auto table = std::make_shared<HookEventCollector>();
    std::shared_ptr<HookEventReceiver> receiver = intake->handOver(table);
    ASSERT_TRUE(receiver);
    EXPECT_TRUE(receiver->isRunning());
    EXPECT_EQ(receiver->socketPath(), path);
    // (Each is handed on just after its answer, so the last may still be on its way.)
    ASSERT_TRUE(waitUntil([&] { return table->count() == 3; }));
    EXPECT_EQ(sessionsAndStates(table->take()), (std::vector<std::string>{"a:working", "b:working", "a:idle"}));

    ASSERT_TRUE(client.send(event("c", "waiting"), 1000));
    ASSERT_TRUE(waitUntil([&] { return table->count() == 1; }));
    EXPECT_EQ(sessionsAndStates(table->take()), std::vector<std::string>{"c:waiting"});
    receiver->stop();
}

TEST(EarlyHookIntake, NothingWhenTheSocketCannotBeServed) {
    TempDir dir("qve");
    // Another server answers at the path already.
    const std::string path = dir.file("run/quorvel.sock");
    std::unique_ptr<EarlyHookIntake> first = EarlyHookIntake::start(-1, path);
    ASSERT_TRUE(first);
    EXPECT_FALSE(EarlyHookIntake::start(-1, path));
    first->handOver(std::make_shared<HookEventCollector>())->stop();
}

// A relay that keeps sending while the table takes the events over: within
// each session the table must see them in the order they were answered. An
// "idle" that overtook a "working" would keep the machine awake until the
// session went stale.
TEST(EarlyHookIntake, EachSessionsOrderHoldsWhileARelayKeepsSendingThroughTheHandOver) {
    TempDir dir("qve");
    const std::string path = dir.file("run/quorvel.sock");
    std::unique_ptr<EarlyHookIntake> intake = EarlyHookIntake::start(-1, path, dir.file("run/hooks.spool"));
    ASSERT_TRUE(intake);

    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::thread relay([&] {
        QuorvelSocketClient client(path);
        // Sessions a, b and c in turn, each event numbered in the order sent.
        for (int n = 0; !stop.load(); ++n) {
            const std::string session(1, static_cast<char>('a' + n % 3));
            const std::string message = R"({"agent":"claude","state":")" + std::string(n % 2 ? "idle" : "working") +
                                        R"(","session_id":")" + session + R"(","cwd":")" + std::to_string(n) + R"("})";
            if (client.send(message, 5000)) answered.store(n + 1);
        }
    });

    // The table: its first event (one held, handed over under the intake's
    // lock) waits until the relay has had the answer to one more, which must
    // still reach the table after every held one. (That answer may have come
    // just before: the receiver then already waits to hand its event on, and
    // no other answer can come until the held ones are through; the wait
    // ends after a while then.)
    struct Table final : HookEventReceiverDelegate {
        std::atomic<int>* answered;
        std::atomic<bool> first{true};
        std::mutex mutex;
        std::vector<HookEvent> events;
        void didReceiveHookEvent(const HookEvent& event) override {
            if (first.exchange(false)) {
                const int at = answered->load();
                waitUntil([&] { return answered->load() > at; }, std::chrono::milliseconds(500));
            }
            std::lock_guard lock(mutex);
            events.push_back(event);
        }
        size_t count() {
            std::lock_guard lock(mutex);
            return events.size();
        }
    };
    auto table = std::make_shared<Table>();
    table->answered = &answered;

    ASSERT_TRUE(waitUntil([&] { return answered.load() >= 30; }));
    std::shared_ptr<HookEventReceiver> receiver = intake->handOver(table);
    const int atHandOver = answered.load();
    ASSERT_TRUE(waitUntil([&] { return static_cast<int>(table->count()) >= atHandOver + 30; }));
    stop = true;
    relay.join();
    ASSERT_TRUE(waitUntil([&] { return static_cast<int>(table->count()) >= answered.load(); }));
    receiver->stop();

    std::lock_guard lock(table->mutex);
    std::map<std::string, int> last;
    std::vector<bool> seen(static_cast<size_t>(answered.load()) + 1, false);
    for (const HookEvent& event : table->events) {
        const int n = std::stoi(event.cwd.value_or("-1"));
        ASSERT_GE(n, 0);
        auto [it, added] = last.try_emplace(event.sessionId, n);
        if (!added) {
            EXPECT_GT(n, it->second) << "session " << event.sessionId << ": event " << n << " after event " << it->second;
            it->second = n;
        }
        if (static_cast<size_t>(n) < seen.size()) seen[static_cast<size_t>(n)] = true;
    }
    for (int n = 0; n < answered.load(); ++n) EXPECT_TRUE(seen[static_cast<size_t>(n)]) << "answered event " << n << " lost";
}

// What was answered before the table takes it is in the spool on disk at
// once, in order; at the hand-over its usage goes to the usage store (with
// what a run that ended before its hand-over left in the spool, whose
// sessions are over), and the spool goes once the store has saved it all.
TEST(EarlyHookIntake, AnsweredEventsAreKeptOnDiskUntilTheUsageStoreHasSavedThem) {
    TempDir dir("qve");
    const std::string path = dir.file("run/quorvel.sock");
    const std::string spoolPath = dir.file("run/hooks.spool");
    std::filesystem::create_directories(dir.file("run"));
    {
        // An earlier run's: two complete lines and a torn one.
        std::string error;
        auto earlier = HookSpool::open(spoolPath, error);
        ASSERT_TRUE(earlier) << error;
        for (int n : {1, 2}) ASSERT_TRUE(earlier->append(HookEvent::parse(usageEvent("old", n), Date()), error)) << error;
    }
    {
        std::ofstream torn(spoolPath, std::ios::app);
        torn << R"({"agent":"claude","state":"work)";
    }

    std::unique_ptr<EarlyHookIntake> intake = EarlyHookIntake::start(-1, path, spoolPath);
    ASSERT_TRUE(intake);
    QuorvelSocketClient client(path);
    for (int n = 0; n < 5; ++n) ASSERT_TRUE(client.send(usageEvent("new", n), 1000));
    ASSERT_TRUE(client.send(event("new", "idle"), 1000));
    // On disk as they are answered (each a moment after its answer), the torn line gone.
    ASSERT_TRUE(waitUntil([&] { return spooled(spoolPath).size() == 8; }));
    EXPECT_EQ(spooled(spoolPath), (std::vector<std::string>{"old:t1", "old:t2", "new:t0", "new:t1", "new:t2", "new:t3", "new:t4", "new:-"}));

    auto table = std::make_shared<HookEventCollector>();
    {
        UsageStore store(dir.file("usage_store.json"), Clock::system(), std::chrono::milliseconds(5));
        std::shared_ptr<HookEventReceiver> receiver = intake->handOver(table, &store);
        ASSERT_TRUE(waitUntil([&] { return table->count() == 6; }));
        EXPECT_EQ(sessionsAndStates(table->take()),
                  (std::vector<std::string>{"new:working", "new:working", "new:working", "new:working", "new:working", "new:idle"}));
        EXPECT_EQ(store.eventCount(), 7u);
        ASSERT_TRUE(waitUntil([&] { return intake->releaseSpoolOnceSaved(store); }));
        EXPECT_FALSE(test::fileExists(spoolPath));
        // Later events are not spooled: the table has them.
        ASSERT_TRUE(client.send(usageEvent("new", 9), 1000));
        ASSERT_TRUE(waitUntil([&] { return table->count() == 1; }));
        EXPECT_FALSE(test::fileExists(spoolPath));
        receiver->stop();
    }
    UsageStore reread(dir.file("usage_store.json"));
    EXPECT_EQ(reread.eventCount(), 7u) << "the usage of every answered event, each once";
}

// Asked to end while the application loads: the socket file goes, and what
// was answered is in the usage store.
TEST(EarlyHookIntake, AStopBeforeTheApplicationSavesWhatWasAnswered) {
    TempDir dir("qve");
    const std::string path = dir.file("run/quorvel.sock");
    const std::string spoolPath = dir.file("run/hooks.spool");
    std::unique_ptr<EarlyHookIntake> intake = EarlyHookIntake::start(-1, path, spoolPath);
    ASSERT_TRUE(intake);
    QuorvelSocketClient client(path);
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(client.send(usageEvent("s", n), 1000));
    ASSERT_TRUE(waitUntil([&] { return spooled(spoolPath).size() == 4; }));
    EXPECT_EQ(intake->stopBeforeTheApplication(dir.file("usage_store.json")), 4u);
    EXPECT_FALSE(test::fileExists(path));
    EXPECT_FALSE(test::fileExists(spoolPath));
    UsageStore reread(dir.file("usage_store.json"));
    EXPECT_EQ(reread.eventCount(), 4u);
}

// The front program's child, which answers while the application loads: the
// same reply bytes as the application's receiver, each event in the spool
// before its answer, in order; asked to end, it stops accepting, gives a
// connection still open a moment to speak, and returns.
TEST(FrontHookServer, AnswersAsTheApplicationDoesKeepsEachEventAndEndsWhenAsked) {
    TempDir dir("qvf");
    std::filesystem::create_directories(dir.file("run"));
    ::chmod(dir.file("run").c_str(), 0700);
    const std::string path = dir.file("run/quorvel.sock");
    const int listenFd = listenOnHookSocket(path);
    ASSERT_GE(listenFd, 0);
    std::string error;
    std::unique_ptr<HookSpool> spool = HookSpool::open(dir.file("run/hooks.spool"), error);
    ASSERT_TRUE(spool) << error;
    int control[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
    // The application's copy of the socket, which it keeps when the server closes its own.
    const int appsCopy = ::dup(listenFd);
    std::thread server([&] { FrontHookServer::serve(listenFd, control[1], *spool, 300); });

    // The application's receiver, for the replies it gives.
    const std::string appPath = dir.file("app/quorvel.sock");
    HookEventReceiver app(appPath);
    app.setDelegate(std::make_shared<HookEventCollector>());
    app.start();
    auto exchange = [](const std::string& at, const std::string& message, bool send = true) {
        const int fd = connectUnix(at, std::chrono::seconds(5));
        if (fd < 0) return std::string("<no connection>");
        if (send) sendAll(fd, message);
        ::shutdown(fd, SHUT_WR);
        std::string reply = readAll(fd);
        ::close(fd);
        return reply;
    };
    const std::vector<std::string> messages = {
        usageEvent("a", 1), "not json", R"({"agent":"claude"})", event("b", "working"), usageEvent("a", 2),
        R"({"agent":"x","state":"y","timestamp":1e300})", "",
    };
    for (const std::string& message : messages) {
        SCOPED_TRACE(message);
        const std::string reply = exchange(path, message, !message.empty());
        EXPECT_EQ(reply, exchange(appPath, message, !message.empty()));
        EXPECT_EQ(reply.empty(), message.empty());
    }
    app.stop();
    EXPECT_EQ(spooled(dir.file("run/hooks.spool")), (std::vector<std::string>{"a:t1", "b:-", "a:t2", "custom-default:-"}));

    // Open when it is asked to end: one speaks in time, one never does.
    const int late = connectUnix(path, std::chrono::seconds(5));
    const int silent = connectUnix(path, std::chrono::seconds(5));
    ASSERT_GE(late, 0);
    ASSERT_GE(silent, 0);
    // Accepted (the server has read nothing yet): seen once another exchange is through.
    EXPECT_EQ(exchange(path, event("c", "idle")), "{\"ok\":true}\n");
    ASSERT_EQ(::write(control[0], "x", 1), 1);
    sendAll(late, event("d", "idle"));
    ::shutdown(late, SHUT_WR);
    EXPECT_EQ(readAll(late), "{\"ok\":true}\n");
    EXPECT_EQ(readAll(silent), "") << "closed without a reply once its moment has passed";
    server.join();
    ::close(late);
    ::close(silent);
    EXPECT_EQ(spooled(dir.file("run/hooks.spool")),
              (std::vector<std::string>{"a:t1", "b:-", "a:t2", "custom-default:-", "c:-", "d:-"}));
    // No longer accepting: a new connection waits in the queue for the application.
    const int queued = connectUnix(path, std::chrono::seconds(1));
    ASSERT_GE(queued, 0);
    sendAll(queued, event("e", "idle"));
    char c;
    EXPECT_EQ(::recv(queued, &c, 1, MSG_DONTWAIT), -1);
    ::close(queued);
    ::close(control[0]);
    ::close(control[1]);
    ::close(appsCopy);
}

// The application killed while the child serves: the child answers nothing
// more and ends at once (the next start waits for it before it writes the
// spool), closing what it still had open without a reply.
TEST(FrontHookServer, WhenTheApplicationIsGoneItEndsAtOnceAndAnswersNothingMore) {
    TempDir dir("qvf");
    std::filesystem::create_directories(dir.file("run"));
    ::chmod(dir.file("run").c_str(), 0700);
    const std::string path = dir.file("run/quorvel.sock");
    const int listenFd = listenOnHookSocket(path);
    ASSERT_GE(listenFd, 0);
    std::string error;
    std::unique_ptr<HookSpool> spool = HookSpool::open(dir.file("run/hooks.spool"), error);
    ASSERT_TRUE(spool) << error;
    int control[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
    // A minute for the connections still open, were it taking over.
    auto server = std::async(std::launch::async, [&] { FrontHookServer::serve(listenFd, control[1], *spool, 60'000); });
    const int silent = connectUnix(path, std::chrono::seconds(5));
    ASSERT_GE(silent, 0);
    const int answered = connectUnix(path, std::chrono::seconds(5));
    sendAll(answered, usageEvent("a", 1));
    ::shutdown(answered, SHUT_WR);
    EXPECT_EQ(readAll(answered), "{\"ok\":true}\n");
    ::close(answered);
    ::close(control[0]);   // the application is gone
    ASSERT_EQ(server.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "still serving";
    EXPECT_EQ(readAll(silent), "") << "closed without a reply";
    ::close(silent);
    ::close(control[1]);
    EXPECT_EQ(spooled(dir.file("run/hooks.spool")), (std::vector<std::string>{"a:t1"}));
}

// When the spool takes no more (its size bound, or a write the disk refuses),
// the front's child answers nothing it could not keep: the event in hand gets
// no answer (its sender may try again), later ones wait in the socket's queue
// and the application answers them once it takes over. Everything that was
// answered reaches the session table, in order, and no torn line is left.
TEST(FrontHookServer, WhatItCannotKeepIsNotAnsweredAndLaterEventsWaitForTheApplication) {
    struct Case {
        const char* name;
        bool fillToTheBound;       // an earlier run's lines up to just below the size bound
        bool limitTheFileSize;     // the child may not grow the file past a few more lines
    };
    for (const Case& c : {Case{"size bound", true, false}, Case{"refused write", false, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir("qvf");
        std::filesystem::create_directories(dir.file("run"));
        ::chmod(dir.file("run").c_str(), 0700);
        const std::string path = dir.file("run/quorvel.sock");
        const std::string spoolPath = dir.file("run/hooks.spool");
        const std::string oneLine = HookEvent::parse(usageEvent("old", 0), Date()).toJsonData() + "\n";
        if (c.fillToTheBound) {
            std::ofstream earlier(spoolPath);
            for (uint64_t at = 0; at + oneLine.size() <= HookSpool::kMaxBytes - 3 * oneLine.size(); at += oneLine.size())
                earlier << oneLine;
        }
        const int listenFd = listenOnHookSocket(path);
        ASSERT_GE(listenFd, 0);
        const int appsCopy = ::dup(listenFd);
        std::string error;
        std::unique_ptr<HookSpool> spool = HookSpool::open(spoolPath, error);
        ASSERT_TRUE(spool) << error;
        const uint64_t spoolStart = spool->startBytes();
        int control[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
        const std::string childLog = dir.file("child.log");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // As in the front: a process of its own, its log on standard error.
            ::close(control[0]);
            ::close(appsCopy);
            const int logFd = ::open(childLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(logFd, STDERR_FILENO);
            if (c.limitTheFileSize) {
                ::signal(SIGXFSZ, SIG_IGN);
                // Three and a half lines: the fourth is written in part, then refused.
                const rlim_t bound = spoolStart + 3 * oneLine.size() + oneLine.size() / 2;
                const rlimit limit{bound, bound};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            FrontHookServer::serve(listenFd, control[1], *spool);
            spool.reset();
            ::_exit(0);
        }
        ::close(control[1]);
        ::close(listenFd);
        spool.reset();   // the child's from here on

        // Sent one after the other until one is not answered; those after it
        // are sent and wait.
        std::vector<int> answeredByTheChild;
        int refused = -1;
        int n = 0;
        for (; n < 20 && refused < 0; ++n) {
            const int fd = connectUnix(path, std::chrono::seconds(5));
            ASSERT_GE(fd, 0);
            sendAll(fd, usageEvent("new", n));
            ::shutdown(fd, SHUT_WR);
            const std::string reply = readAll(fd);
            ::close(fd);
            if (reply == "{\"ok\":true}\n")
                answeredByTheChild.push_back(n);
            else
                refused = n;
            EXPECT_TRUE(reply.empty() || reply == "{\"ok\":true}\n") << reply;
        }
        ASSERT_GE(refused, 1) << "some fit, then one did not";
        std::vector<int> waiting;
        for (int i = 0; i < 3; ++i) {
            const int fd = connectUnix(path, std::chrono::seconds(5));
            ASSERT_GE(fd, 0);
            sendAll(fd, usageEvent("new", n + i));
            ::shutdown(fd, SHUT_WR);
            waiting.push_back(fd);
        }
        char c1;
        for (int fd : waiting) EXPECT_EQ(::recv(fd, &c1, 1, MSG_DONTWAIT), -1) << "not answered by the child";

        // The application takes over: the child's events first, then the queue's.
        std::unique_ptr<EarlyHookIntake> intake =
            EarlyHookIntake::takeOverFromFront(appsCopy, control[0], child, spoolStart, path, spoolPath);
        auto table = std::make_shared<HookEventCollector>();
        std::shared_ptr<HookEventReceiver> receiver = intake->handOver(table);
        for (int fd : waiting) {
            EXPECT_EQ(readAll(fd), "{\"ok\":true}\n");
            ::close(fd);
        }
        const size_t expected = answeredByTheChild.size() + waiting.size();
        ASSERT_TRUE(waitUntil([&] { return table->count() == expected; }));
        std::vector<std::string> turns;
        for (const HookEvent& e : table->take()) turns.push_back(e.turnId.value_or("-"));
        std::vector<std::string> wanted;
        for (int i : answeredByTheChild) wanted.push_back("t" + std::to_string(i));
        for (int i = 0; i < 3; ++i) wanted.push_back("t" + std::to_string(n + i));
        EXPECT_EQ(turns, wanted);
        // The spool: the earlier lines, then exactly those answered, no part of the refused one.
        const std::string bytes = readFile(spoolPath);
        EXPECT_EQ(bytes.back(), '\n');
        std::vector<std::string> tail = spooled(spoolPath);
        ASSERT_GE(tail.size(), answeredByTheChild.size());
        tail.erase(tail.begin(), tail.end() - static_cast<long>(answeredByTheChild.size()));
        std::vector<std::string> kept;
        for (int i : answeredByTheChild) kept.push_back("new:t" + std::to_string(i));
        EXPECT_EQ(tail, kept);
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'),
                  std::count(bytes.begin(), bytes.begin() + static_cast<long>(spoolStart), '\n') +
                      static_cast<long>(answeredByTheChild.size()));
        EXPECT_NE(readFile(childLog).find("one was not answered, and the next wait for the application"),
                  std::string::npos)
            << readFile(childLog);
        receiver->stop();
    }
}

// Only our own user (or root) may report agent activity, before the
// application loads too: another user's event is closed without an answer
// and kept nowhere, while ours is answered and kept.
TEST(FrontHookServer, ConnectionsFromAnotherUserAreClosedWithoutReply) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TempDir dir("qvf");
    ::chmod(dir.path().c_str(), 0755);
    std::filesystem::create_directories(dir.file("run"));
    ::chmod(dir.file("run").c_str(), 0700);
    const std::string path = dir.file("run/quorvel.sock");
    const int listenFd = listenOnHookSocket(path);
    ASSERT_GE(listenFd, 0);
    ::chmod(dir.file("run").c_str(), 0711);
    ::chmod(path.c_str(), 0666);   // let the other user reach the socket at all
    std::string error;
    std::unique_ptr<HookSpool> spool = HookSpool::open(dir.file("run/hooks.spool"), error);
    ASSERT_TRUE(spool) << error;
    int control[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control), 0);
    std::thread server([&] { FrontHookServer::serve(listenFd, control[1], *spool, 300); });
    // A copy of the (static) relay that the other user may run wherever the build lives.
    const std::string relay = dir.file("relay");
    std::filesystem::copy_file(relayPath(), relay);
    ::chmod(relay.c_str(), 0755);

    const ProcessResult other = runProcess(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", relay, "--socket", path},
        {.stdinData = usageEvent("other", 1)});
    EXPECT_EQ(other.exitStatus, 0) << other.err;   // the relay never fails its agent
    const int fd = connectUnix(path, std::chrono::seconds(5));
    ASSERT_GE(fd, 0);
    sendAll(fd, usageEvent("own", 2));
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(readAll(fd), "{\"ok\":true}\n");
    ::close(fd);
    ASSERT_EQ(::write(control[0], "x", 1), 1);
    server.join();
    ::close(control[0]);
    ::close(control[1]);
    EXPECT_EQ(spooled(dir.file("run/hooks.spool")), (std::vector<std::string>{"own:t2"}));
}

// One writer at a time: a run's front child still answering after its
// application was killed keeps the spool until it ends, and the next run's
// opening waits for it, then starts after its last line instead of writing
// over it; one that waits too long is refused.
TEST(HookSpool, AnOpeningWaitsForTheWriterBeforeAndStartsAfterItsLines) {
    TempDir dir("qvs");
    const std::string spoolPath = dir.file("hooks.spool");
    // How many of this process's descriptors name the spool (an opening
    // that waits for the writer before has one).
    auto openings = [&] {
        int count = 0;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(fd.path(), ec) == spoolPath) ++count;
        }
        return count;
    };
    std::string error;
    std::unique_ptr<HookSpool> first = HookSpool::open(spoolPath, error);
    ASSERT_TRUE(first) << error;
    ASSERT_TRUE(first->append(HookEvent::parse(usageEvent("first", 1), Date()), error)) << error;
    EXPECT_FALSE(HookSpool::open(spoolPath, error, 50)) << "opened beside a writer";
    EXPECT_NE(error.find("still in use"), std::string::npos) << error;

    std::atomic<bool> opened{false};
    std::unique_ptr<HookSpool> next;
    std::thread opener([&] {
        std::string e;
        next = HookSpool::open(spoolPath, e);
        opened = true;
    });
    ASSERT_TRUE(waitUntil([&] { return openings() == 2; }));
    // Still writing while the next one waits.
    for (int n = 2; n <= 4; ++n) ASSERT_TRUE(first->append(HookEvent::parse(usageEvent("first", n), Date()), error)) << error;
    EXPECT_FALSE(opened) << "opened while the writer before still wrote";
    first.reset();
    opener.join();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->startBytes(), std::filesystem::file_size(spoolPath));
    ASSERT_TRUE(next->append(HookEvent::parse(usageEvent("next", 1), Date()), error)) << error;
    EXPECT_EQ(spooled(spoolPath),
              (std::vector<std::string>{"first:t1", "first:t2", "first:t3", "first:t4", "next:t1"}));

    // One that removed the file (all it held saved) leaves the next a new one.
    std::unique_ptr<HookSpool> third;
    std::thread opener2([&] {
        std::string e;
        third = HookSpool::open(spoolPath, e);
    });
    ASSERT_TRUE(waitUntil([&] { return openings() == 2; }));
    next->remove();
    next.reset();
    opener2.join();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->startBytes(), 0u);
    ASSERT_TRUE(third->append(HookEvent::parse(usageEvent("third", 1), Date()), error)) << error;
    EXPECT_EQ(spooled(spoolPath), (std::vector<std::string>{"third:t1"}));
}
