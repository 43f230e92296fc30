#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <future>
#include <sys/resource.h>
#include <fcntl.h>

#include "Foundation/Json.h"
#include "Foundation/Paths.h"
#include "Hooks/HookEventReceiver.h"
#include "Hooks/HookTestSupport.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

constexpr char kValidEvent[] = R"({"agent":"claude","state":"working","session_id":"s1","pid":4242})";

class RecordingDelegate : public HookEventReceiverDelegate {
public:
    void didReceiveHookEvent(const HookEvent& event) override {
        if (onEvent) onEvent(event);
        std::lock_guard lock(mutex);
        events.push_back(event);
        threads.push_back(std::this_thread::get_id());
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    std::function<void(const HookEvent&)> onEvent;
    std::mutex mutex;
    std::vector<HookEvent> events;
    std::vector<std::thread::id> threads;
};

struct ReceiverFixture : ::testing::Test {
    TempDir dir{"qvr"};
    std::string path = dir.path() + "/run/quorvel.sock";
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::unique_ptr<HookEventReceiver> receiver;

    void SetUp() override {
        receiver = std::make_unique<HookEventReceiver>(path, clock);
        receiver->setDelegate(delegate);
    }

    // Sends a message and returns everything the server answered before closing.
    std::string exchange(const std::string& message) {
        int fd = connectUnix(path);
        if (fd < 0) return "<no connection>";
        sendAll(fd, message);
        std::string reply = readAll(fd);
        ::close(fd);
        return reply;
    }

    // Events reach the delegate one by one in the order they were served: once
    // a marker sent now has arrived, nothing sent before it is still on its
    // way, so exactly `count` events came before it.
    void expectNoMoreEventsThan(size_t count) {
        ASSERT_EQ(exchange(R"({"agent":"claude","state":"idle","session_id":"marker"})"), "{\"ok\":true}\n");
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(delegate->mutex);
            return !delegate->events.empty() && delegate->events.back().sessionId == "marker";
        }));
        std::lock_guard lock(delegate->mutex);
        EXPECT_EQ(delegate->events.size(), count + 1);
        delegate->events.pop_back();
        delegate->threads.pop_back();
    }
};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace

TEST_F(ReceiverFixture, ValidEventGetsTheOkReplyThenReachesTheDelegateOnItsThread) {
    receiver->start();
    ASSERT_TRUE(receiver->isRunning());
    // The delegate waits for the client to have its reply: were the reply sent
    // after the call, the client would never see it.
    std::atomic<bool> replied{false};
    delegate->onEvent = [&](const HookEvent&) { waitUntil([&] { return replied.load(); }); };
    int fd = connectUnix(path);
    ASSERT_GE(fd, 0);
    sendAll(fd, kValidEvent);
    char reply[64] = {};
    ssize_t n = ::recv(fd, reply, sizeof reply, MSG_WAITALL);
    replied = true;
    ::close(fd);
    EXPECT_EQ(std::string(reply, n > 0 ? static_cast<size_t>(n) : 0), "{\"ok\":true}\n");
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 1; }));
    expectNoMoreEventsThan(1);
    std::lock_guard lock(delegate->mutex);
    ASSERT_EQ(delegate->events.size(), 1u);
    EXPECT_EQ(delegate->events[0].agent, AgentType::claude);
    EXPECT_EQ(delegate->events[0].sessionId, "s1");
    EXPECT_EQ(delegate->events[0].pid, 4242);
    EXPECT_EQ(delegate->events[0].timestamp, clock->now());
    EXPECT_NE(delegate->threads[0], std::this_thread::get_id());
}

TEST_F(ReceiverFixture, InvalidMessagesGetAnErrorReplyAndNoEvent) {
    receiver->start();
    const std::string cases[] = {
        "{not json",
        "[1,2,3]",
        R"({"agent":"claude"})",
        R"({"agent":"claude","state":7})",
        "{\"agent\":\"cl\xff\",\"state\":\"idle\"}",
        std::string(65536, 'x'),
        "{\"agent\":\"claude\",\"state\":\"idle\",\"cwd\":\"" + std::string(70000, 'a') + "\"}",   // cut off at 64 KiB
        // A NUL ends the JSON reader's view early; the message is still malformed.
        std::string(kValidEvent) + std::string("\0garbage", 8),
        std::string(kValidEvent) + std::string(1, '\0'),
        "{\"agent\":\"claude\",\"state\":\"idle\",\"session_id\":\"a" + std::string(1, '\0') + "b\"}",
    };
    for (const auto& message : cases) {
        SCOPED_TRACE(message.substr(0, 40));
        std::string reply = exchange(message);
        ASSERT_FALSE(reply.empty());
        EXPECT_EQ(reply.back(), '\n');
        auto json = parseJson(reply);
        ASSERT_TRUE(json.has_value()) << reply;
        EXPECT_EQ((*json)["ok"], false);
        std::string error = (*json)["error"];
        EXPECT_NE(error.find("The data couldn\u2019t be read"), std::string::npos) << error;
    }
    EXPECT_EQ(exchange(R"({"agent":"claude"})"),
              "{\"ok\":false,\"error\":\"The data couldn\u2019t be read because it is missing.\"}\n");
    // Huge numbers are absorbed by the lenient reader.
    EXPECT_EQ(exchange(R"({"agent":"x","state":"y","timestamp":1e300,"pid":1e300,"input_tokens":9223372036854775807,)"
                       R"("output_tokens":99999999999999999999999})"),
              "{\"ok\":true}\n");
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 1; }));
    std::lock_guard lock(delegate->mutex);
    EXPECT_EQ(delegate->events[0].inputTokens, INT64_MAX);
    EXPECT_EQ(delegate->events[0].outputTokens, std::nullopt);
    EXPECT_EQ(delegate->events[0].pid, std::nullopt);
}

// The error line on the wire, byte for byte: the compact object, key order
// ok then error, a line feed; control characters escaped, UTF-8 as it is.
TEST(HookErrorReply, WritesTheDescriptionAsAJsonStringOnOneLine) {
    struct Case { std::string description; std::string reply; };
    const Case cases[] = {
        {"The data couldn\u2019t be read because it is missing.",
         "{\"ok\":false,\"error\":\"The data couldn\u2019t be read because it is missing.\"}\n"},
        {"The data couldn\u2019t be read because it isn\u2019t in the correct format.",
         "{\"ok\":false,\"error\":\"The data couldn\u2019t be read because it isn\u2019t in the correct format.\"}\n"},
        {"", "{\"ok\":false,\"error\":\"\"}\n"},
        {"say \"hi\" \\ back/slash", "{\"ok\":false,\"error\":\"say \\\"hi\\\" \\\\ back/slash\"}\n"},
        {"a\nb\rc\td", "{\"ok\":false,\"error\":\"a\\nb\\rc\\td\"}\n"},
        {std::string("nul\0one\x01unit\x1f", 13), "{\"ok\":false,\"error\":\"nul\\u0000one\\u0001unit\\u001f\"}\n"},
        {"del\x7f caf\u00e9 \xF0\x9F\x98\x80", "{\"ok\":false,\"error\":\"del\x7f caf\u00e9 \xF0\x9F\x98\x80\"}\n"},
        // Backspace and form feed take JSON's short forms.
        {"\b\f", "{\"ok\":false,\"error\":\"\\b\\f\"}\n"},
        // Bytes that are not UTF-8 would make the line unreadable JSON.
        {"bad \xff end", "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD end\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        const std::string reply = hookErrorReply(c.description);
        EXPECT_EQ(reply, c.reply);
        auto json = parseJson(std::string_view(reply).substr(0, reply.size() - 1));
        ASSERT_TRUE(json.has_value());
        EXPECT_EQ((*json)["ok"], false);
    }
}

TEST_F(ReceiverFixture, SilentEarlyClosingAndLateClientsAreHandled) {
    auto elapsed = std::make_shared<ManualMonotonicClock>();
    receiver->setTuning({.readDeadline = 1s, .clock = elapsed});
    receiver->start();
    // A connection that ends without sending anything (a probe of the socket,
    // a relay killed before it wrote) is no message: no reply, no event, and
    // nothing above a debug line in the log, however it ends.
    {
        LogCapture logs;
        struct Ending {
            const char* name;
            bool waitUntilAccepted;  // held open first, so it ends while the loop watches it
            bool halfClose;          // shuts down its sending side and reads what comes back
        };
        const Ending endings[] = {
            {"closed at once", false, false},
            {"half-closed at once", false, true},
            {"closed after waiting", true, false},
            {"half-closed after waiting", true, true},
        };
        for (const Ending& ending : endings) {
            SCOPED_TRACE(ending.name);
            int fd = connectUnix(path, 5s);
            ASSERT_GE(fd, 0);
            if (ending.waitUntilAccepted) ASSERT_TRUE(waitUntil([&] { return receiver->scheduledDeadlines() == 1; }));
            if (ending.halfClose) {
                ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
                EXPECT_EQ(readAll(fd), "") << "no reply";
            }
            ::close(fd);
            ASSERT_TRUE(waitUntil([&] { return receiver->scheduledDeadlines() == 0; }));
        }
        expectNoMoreEventsThan(0);
        for (const LogCapture::Entry& entry : logs.entries())
            EXPECT_EQ(entry.type, QtDebugMsg) << entry.category << ": " << entry.message;
        std::lock_guard lock(delegate->mutex);
        delegate->events.clear();
    }
    // Sends, then closes before reading the reply: the event still arrives.
    int rude = connectUnix(path);
    sendAll(rude, kValidEvent);
    ::close(rude);
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 1; }));
    // One sends nothing, one sends late; both wait with their deadlines.
    int silent = connectUnix(path);
    int late = connectUnix(path);
    ASSERT_GE(silent, 0);
    ASSERT_GE(late, 0);
    ASSERT_TRUE(waitUntil([&] { return receiver->scheduledDeadlines() == 2; }));
    // Half the deadline later is still in time.
    elapsed->advance(500ms);
    sendAll(late, kValidEvent);
    EXPECT_EQ(readAll(late), "{\"ok\":true}\n");
    ::close(late);
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 2; }));
    char c;
    EXPECT_EQ(::recv(silent, &c, 1, MSG_DONTWAIT), -1) << "the silent one still waits within its deadline";
    // Past the deadline it is closed without a reply when the loop next comes round.
    elapsed->advance(600ms);
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
    EXPECT_EQ(readAll(silent), "");
    ::close(silent);
}

TEST_F(ReceiverFixture, AClientDescheduledForMoreThanASecondBeforeSendingIsStillServed) {
    // On a loaded machine a relay can lose the processor between connect and
    // send; its connection must still be open when it comes back.
    auto elapsed = std::make_shared<ManualMonotonicClock>();
    receiver->setTuning({.clock = elapsed});
    receiver->start();
    int slow = connectUnix(path);
    ASSERT_GE(slow, 0);
    ASSERT_TRUE(waitUntil([&] { return receiver->scheduledDeadlines() == 1; }));
    elapsed->advance(1500ms);
    // Another client's exchange brings the loop round to the deadlines meanwhile.
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
    sendAll(slow, kValidEvent);
    EXPECT_EQ(readAll(slow), "{\"ok\":true}\n");
    ::close(slow);
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 2; }));
}

TEST_F(ReceiverFixture, SomethingInTheWayAtTheSocketPathIsWaitedOutAndTheSocketBoundOnceItIsGone) {
    makeDirs(dir.path() + "/run");
    ::chmod((dir.path() + "/run").c_str(), 0700);
    HookEventReceiver::Tuning tuning;
    tuning.recheckInterval = 50ms;
    receiver->setTuning(tuning);
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"a directory", [&] { makeDirs(path); }},
        {"a directory with a file in it", [&] { makeDirs(path); writeFile(path + "/x", "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        c.make();
        LogCapture logs;
        ASSERT_NO_THROW(receiver->start());
        EXPECT_FALSE(receiver->isRunning()) << "stopped while nothing listens";
        // Tried again several times meanwhile, said once.
        const uint64_t woken = receiver->wakeups();
        ASSERT_TRUE(waitUntil([&] { return receiver->wakeups() >= woken + 4; }));
        EXPECT_FALSE(receiver->isRunning());
        EXPECT_EQ(logs.count("com.quorvel.app.hooks", "Failed to bind UNIX domain socket at " + path +
                                                          ": Address already in use; trying again until it works"),
                  1);
        EXPECT_EQ(logs.count("com.quorvel.app.hooks", "Cannot re-create the hook socket"), 0);
        EXPECT_TRUE(std::filesystem::is_directory(path)) << "what is at the path is left alone";

        // The path is freed: the receiver listens there again.
        std::filesystem::remove_all(path);
        ASSERT_TRUE(waitUntil([&] { return exchange(kValidEvent) == "{\"ok\":true}\n"; }));
        EXPECT_TRUE(receiver->isRunning());
        EXPECT_TRUE(waitUntil([&] { return delegate->count() >= 1; }));
        receiver->stop();
        EXPECT_FALSE(fileExists(path));
    }
}

TEST_F(ReceiverFixture, ALoopEndedByAWaitErrorSaysItIsStoppedAndStartsAgain) {
    auto eventPolls = [] {
        std::set<int> fds;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[eventpoll]")
                fds.insert(std::stoi(entry.path().filename().string()));
        }
        return fds;
    };
    const std::set<int> before = eventPolls();
    receiver->start();
    std::vector<int> ours;
    for (int fd : eventPolls())
        if (!before.contains(fd)) ours.push_back(fd);
    ASSERT_EQ(ours.size(), 1u);
    // The loop's descriptor no longer an epoll: its next wait fails.
    LogCapture logs;
    const int other = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(::dup2(other, ours[0]), 0);
    ::close(other);
    ::close(connectUnix(path));  // wakes the loop
    ASSERT_TRUE(waitUntil([&] { return !receiver->isRunning(); }));
    EXPECT_EQ(logs.count("com.quorvel.app.hooks", "Hook receiver stopped waiting: Invalid argument"), 1);
    EXPECT_FALSE(std::filesystem::exists(path)) << "no socket that nobody answers";
    receiver->start();
    EXPECT_TRUE(receiver->isRunning());
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 1; }));
}

TEST_F(ReceiverFixture, WithoutDelegateTheReplyIsStillSent) {
    receiver->start();
    delegate.reset();
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
}

TEST_F(ReceiverFixture, StartAndStopAreIdempotentAndRestartable) {
    receiver->start();
    receiver->start();
    EXPECT_TRUE(receiver->isRunning());
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
    receiver->stop();
    receiver->stop();
    EXPECT_FALSE(receiver->isRunning());
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(connectUnix(path), -1);
    receiver->start();
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 2; }));
    receiver.reset();   // destruction stops
    EXPECT_FALSE(fileExists(path));
}

TEST_F(ReceiverFixture, StopWhileAClientIsSilentDoesNotWaitForIt) {
    receiver->start();
    int silent = connectUnix(path);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(waitUntil([&] { return receiver->scheduledDeadlines() == 1; }));
    receiver->stop();
    EXPECT_FALSE(receiver->isRunning());
    ::close(silent);
}

TEST_F(ReceiverFixture, DelegateMayStopTheReceiver) {
    receiver->start();
    delegate->onEvent = [&](const HookEvent&) { receiver->stop(); };
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
    ASSERT_TRUE(waitUntil([&] { return !receiver->isRunning(); }));
    EXPECT_FALSE(fileExists(path));
    delegate->onEvent = nullptr;
    receiver->start();
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
}

TEST_F(ReceiverFixture, ModesOfSocketAndCreatedDirectories) {
    std::string deep = dir.path() + "/a/b/quorvel.sock";
    HookEventReceiver r(deep);
    r.start();
    EXPECT_EQ(modeOf(deep), 0600u);
    EXPECT_TRUE(S_ISSOCK(([&] { struct stat st {}; ::lstat(deep.c_str(), &st); return st.st_mode; })()));
    EXPECT_EQ(modeOf(dir.path() + "/a"), 0700u);
    EXPECT_EQ(modeOf(dir.path() + "/a/b"), 0700u);
}

TEST_F(ReceiverFixture, PathLengthLimit) {
    // /tmp/qvrXXXXXX/ plus a name: fill up to 102 and 103 characters.
    std::string base = dir.path() + "/";
    std::string ok = base + std::string(102 - base.size(), 's');
    std::string tooLong = base + std::string(103 - base.size(), 't');
    ASSERT_EQ(ok.size(), 102u);
    HookEventReceiver accepted(ok);
    accepted.start();
    EXPECT_TRUE(accepted.isRunning());
    accepted.stop();

    HookEventReceiver refused(tooLong);
    try {
        refused.start();
        FAIL() << "a 103-character path was accepted";
    } catch (const HookEventReceiverError& e) {
        EXPECT_EQ(e.kind(), HookEventReceiverError::Kind::payloadTooLarge);
    }
    EXPECT_FALSE(refused.isRunning());
    EXPECT_FALSE(fileExists(tooLong));
}

TEST_F(ReceiverFixture, StaleSocketIsReplacedButALiveOneIsNot) {
    makeDirs(dir.path() + "/run");
    ::chmod((dir.path() + "/run").c_str(), 0700);
    {
        ScriptedServer crashed(path, ScriptedServer::Behaviour::replyOk);
        crashed.closeListener();   // the file stays behind, nobody listens
        receiver->start();
        EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
        receiver->stop();
    }
    receiver->start();
    HookEventReceiver second(path);
    try {
        second.start();
        FAIL() << "a second server took over a live socket";
    } catch (const HookEventReceiverError& e) {
        EXPECT_EQ(e.kind(), HookEventReceiverError::Kind::alreadyRunning);
        EXPECT_STREQ(e.what(), "already running");
    }
    EXPECT_FALSE(second.isRunning());
    // The first keeps serving.
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
}

TEST_F(ReceiverFixture, RefusesADirectoryOthersCouldTamperWith) {
    std::string real = dir.path() + "/real";
    makeDirs(real);
    ::chmod(real.c_str(), 0700);
    std::string link = dir.path() + "/link";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    std::string shared = dir.path() + "/shared";
    makeDirs(shared);
    ::chmod(shared.c_str(), 0777);
    std::string groupWritable = dir.path() + "/group";
    makeDirs(groupWritable);
    ::chmod(groupWritable.c_str(), 0770);
    for (const auto& d : {link, shared, groupWritable}) {
        HookEventReceiver r(d + "/quorvel.sock");
        try {
            r.start();
            ADD_FAILURE() << d;
        } catch (const HookEventReceiverError& e) {
            EXPECT_EQ(e.kind(), HookEventReceiverError::Kind::insecureDirectory) << d;
        }
        EXPECT_FALSE(r.isRunning());
        EXPECT_FALSE(fileExists(d + "/quorvel.sock"));
    }
    // A directory of ours that others may only enter is fine.
    ::chmod(real.c_str(), 0755);
    HookEventReceiver r(real + "/quorvel.sock");
    EXPECT_NO_THROW(r.start());
}

TEST_F(ReceiverFixture, ConnectionsFromAnotherUserAreClosedWithoutReply) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    makeDirs(dir.path() + "/run");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod((dir.path() + "/run").c_str(), 0711);
    receiver->start();
    ::chmod(path.c_str(), 0666);   // let the other user reach the socket at all
    // A copy of the (static) relay that the other user may run wherever the build lives.
    const std::string relay = dir.file("relay");
    std::filesystem::copy_file(relayPath(), relay);
    ::chmod(relay.c_str(), 0755);
    // The relay, run as nobody, sends a valid event from its standard input; a
    // plain server beside ours shows that the other user does reach it.
    {
        ScriptedServer plain(dir.path() + "/run/plain.sock", ScriptedServer::Behaviour::replyOk);
        ::chmod(plain.path().c_str(), 0666);
        ProcessResult reached = runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                            relay, "--socket", plain.path()},
                                           {.stdinData = std::string(kValidEvent)});
        ASSERT_EQ(reached.exitStatus, 0) << reached.err;
        ASSERT_TRUE(plain.waitForMessages(1));
        EXPECT_EQ(plain.messages()[0], kValidEvent);
    }
    ProcessResult r = runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  relay, "--socket", path},
                                 {.stdinData = std::string(kValidEvent)});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    // Our own user is still served, and only its event arrives.
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 1; }));
    expectNoMoreEventsThan(1);
}

TEST_F(ReceiverFixture, DelegateMayAskAndRestartWhileStopWaitsForIt) {
    receiver->start();
    std::promise<void> entered;
    std::atomic<bool> sawStopped{false};
    std::atomic<bool> first{true};
    delegate->onEvent = [&](const HookEvent&) {
        if (!first.exchange(false)) return;
        entered.set_value();
        // stop() is now waiting for this thread; asking must not hang.
        sawStopped = waitUntil([&] { return !receiver->isRunning(); });
        receiver->start();
    };
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
    entered.get_future().wait();
    auto stopped = std::async(std::launch::async, [&] { receiver->stop(); });
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "stop() and the delegate wait for each other";
    EXPECT_TRUE(sawStopped);
    // The delegate's start() took effect: a new listening period serves.
    EXPECT_TRUE(receiver->isRunning());
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 2; }));
}

TEST_F(ReceiverFixture, SilentClientsNeverDelayAnother) {
    // A long read deadline: were connections served one after another, the
    // real client would wait behind the silent ones for minutes.
    receiver->setTuning({.readDeadline = 120s});
    receiver->start();
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) {
        int fd = connectUnix(path);
        ASSERT_GE(fd, 0);
        silent.push_back(fd);
    }
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 1; }));
    // The silent ones are still open and are served when they do speak.
    sendAll(silent[7], kValidEvent);
    EXPECT_EQ(readAll(silent[7]), "{\"ok\":true}\n");
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 2; }));
    for (int fd : silent) ::close(fd);
    // Closed without sending: nothing more arrives.
    expectNoMoreEventsThan(2);
}

TEST_F(ReceiverFixture, AConnectionsDeadlineGoesWithItHoweverItEnds) {
    // A long read deadline: a deadline kept for a connection already gone
    // would wake the loop for nothing long after it, so none may outlive it.
    receiver->setTuning({.readDeadline = 120s});
    receiver->start();
    struct Ending {
        const char* name;
        std::function<void(int)> end;
    };
    const std::vector<Ending> endings = {
        {"served", [](int fd) { sendAll(fd, kValidEvent); EXPECT_EQ(readAll(fd), "{\"ok\":true}\n"); }},
        {"refused", [](int fd) { sendAll(fd, "not json"); EXPECT_NE(readAll(fd).find("\"ok\":false"), std::string::npos); }},
        {"sent and left", [](int fd) { sendAll(fd, kValidEvent); }},
        {"left without sending", [](int) {}},
    };
    // Accepted while still silent, so each one waits on its deadline; the
    // first one stays open throughout, ahead of the others in the queue.
    constexpr size_t kEach = 5;
    const size_t total = 1 + endings.size() * kEach;
    std::vector<int> fds;
    for (size_t i = 0; i < total; ++i) {
        int fd = connectUnix(path);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    ASSERT_TRUE(waitUntil([&] { return receiver->scheduledDeadlines() == total; }))
        << receiver->scheduledDeadlines() << " of " << total;
    size_t next = 1;
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        for (size_t i = 0; i < kEach; ++i, ++next) {
            ending.end(fds[next]);
            ::close(fds[next]);
        }
        EXPECT_TRUE(waitUntil([&] { return receiver->scheduledDeadlines() == total - next + 1; }))
            << receiver->scheduledDeadlines() << " deadlines for " << total - next + 1 << " open connections";
    }
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 2 * kEach; }));
    // The last one goes: nothing is left to wait for.
    ::close(fds[0]);
    EXPECT_TRUE(waitUntil([&] { return receiver->scheduledDeadlines() == 0; })) << receiver->scheduledDeadlines();
}

TEST_F(ReceiverFixture, ManyClientsAtOnceAreAllServed) {
    receiver->start();
    constexpr int kClients = 300;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        int fd = connectUnix(path);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    for (int i = 0; i < kClients; ++i)
        sendAll(fds[i], R"({"agent":"codex","state":"working","session_id":"burst-)" + std::to_string(i) + "\"}");
    for (int fd : fds) {
        EXPECT_EQ(readAll(fd), "{\"ok\":true}\n");
        ::close(fd);
    }
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == kClients; }));
    std::set<std::string> ids;
    std::lock_guard lock(delegate->mutex);
    for (const auto& e : delegate->events) ids.insert(e.sessionId);
    EXPECT_EQ(ids.size(), static_cast<size_t>(kClients));
}

TEST_F(ReceiverFixture, OutOfDescriptorsPausesInsteadOfSpinningAndRecovers) {
    auto elapsed = std::make_shared<ManualMonotonicClock>();
    receiver->setTuning({.acceptPause = 100ms, .clock = elapsed});
    LogCapture logs;
    receiver->start();
    // A client whose message waits in the queue while the process has no
    // descriptor left to accept it with: its socket is made now, it connects
    // once every descriptor is taken.
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // A little above the highest descriptor in use, then filled up.
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> filler;
    for (;;) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        filler.push_back(fd);
    }
    ASSERT_FALSE(filler.empty());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    sendAll(client, kValidEvent);
    ASSERT_TRUE(waitUntil([&] {
        return logs.count("com.quorvel.app.hooks", "Cannot accept hook connections: Too many open files") == 1;
    }));
    const uint64_t before = receiver->wakeups();
    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // With descriptors back, the pause ends on time and the waiting client is
    // served: the loop kept trying.
    elapsed->advance(100ms);
    EXPECT_EQ(readAll(client), "{\"ok\":true}\n");
    // Meanwhile a paused loop woke about once per 100 ms of real time (it
    // waits for the pause's end); a spinning one would have woken thousands
    // of times.
    EXPECT_LT(receiver->wakeups() - before, 200u);
    EXPECT_EQ(logs.count("com.quorvel.app.hooks", "Cannot accept hook connections: Too many open files"), 1);
    ::close(client);
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 1; }));
}

TEST_F(ReceiverFixture, ASocketFileRemovedOrReplacedWhileRunningIsRecreated) {
    receiver->start();
    const std::string runDir = dir.path() + "/run";
    const std::string plainFile = dir.path() + "/plain";
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"removed", [&] { ::unlink(path.c_str()); }},
        {"replaced by a plain file", [&] {
             writeFile(plainFile, "x");
             ::rename(plainFile.c_str(), path.c_str());
         }},
        {"replaced by a dead socket", [&] {
             ScriptedServer other(dir.path() + "/other.sock", ScriptedServer::Behaviour::replyOk);
             other.closeListener();
             ::rename(other.path().c_str(), path.c_str());
         }},
        {"its directory moved away", [&] { ::rename(runDir.c_str(), (dir.path() + "/run.old").c_str()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.act();
        ASSERT_TRUE(waitUntil([&] { return exchange(kValidEvent) == "{\"ok\":true}\n"; }));
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    EXPECT_EQ(modeOf(runDir), 0700u);
    receiver->stop();
    EXPECT_FALSE(fileExists(path));
}

TEST_F(ReceiverFixture, ALiveServerThatTookThePathIsLeftAlone) {
    receiver->start();
    const std::string elsewhere = dir.path() + "/other.sock";
    ScriptedServer other(elsewhere, ScriptedServer::Behaviour::replyOk);
    ASSERT_EQ(::rename(elsewhere.c_str(), path.c_str()), 0);
    int fd = connectUnix(path);
    sendAll(fd, kValidEvent);
    ::close(fd);
    ASSERT_TRUE(other.waitForMessages(1));
    // stop() removes only a socket file of its own.
    receiver->stop();
    EXPECT_TRUE(fileExists(path));
}

TEST_F(ReceiverFixture, SessionIdsAreEscapedInTheLog) {
    QLoggingCategory::setFilterRules("com.quorvel.app.hooks.debug=true");
    LogCapture logs;
    receiver->start();
    EXPECT_EQ(exchange(R"({"agent":"claude","state":"idle","session_id":"s\nFAKE: line\u0007"})"), "{\"ok\":true}\n");
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 1; }));
    QLoggingCategory::setFilterRules("");
    EXPECT_EQ(logs.count("com.quorvel.app.hooks", "session=s\\nFAKE: line\\x07"), 1);
    for (const auto& e : logs.entries()) EXPECT_EQ(e.message.find('\n'), std::string::npos) << e.message;
}

TEST(HookEventReceiverPath, DefaultPathIsTheSharedDataDirectorySocket) {
    const std::string& path = HookEventReceiver::defaultSocketPath();
    EXPECT_EQ(path.front(), '/');
    EXPECT_TRUE(path.ends_with("/Quorvel/run/quorvel.sock")) << path;
    EXPECT_EQ(&path, &HookEventReceiver::defaultSocketPath());
}

namespace {

// A listening socket at the path, as the front program leaves it for the
// application: blocking and close-on-exec cleared, as after an exec.
int listenLikeTheFront(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

} // namespace

TEST_F(ReceiverFixture, AnAdoptedSocketServesWhatQueuedBeforeTheFirstAccept) {
    const int fd = listenLikeTheFront(path);
    ASSERT_GE(fd, 0);
    // Agents' events sent while the application is still loading: connected
    // and sent, nobody accepting yet.
    std::vector<int> early;
    for (int i = 0; i < 3; ++i) {
        int client = connectUnix(path);
        ASSERT_GE(client, 0);
        sendAll(client, R"({"agent":"claude","state":"working","session_id":"early-)" + std::to_string(i) + "\"}");
        early.push_back(client);
    }
    EXPECT_EQ(delegate->count(), 0u);

    receiver->adoptListeningSocket(fd);
    receiver->start();
    for (int client : early) {
        EXPECT_EQ(readAll(client), "{\"ok\":true}\n");
        ::close(client);
    }
    ASSERT_TRUE(waitUntil([&] { return delegate->count() == 3; }));
    // The adopted socket is the receiver's own from now on: new clients,
    // re-creation when the file goes, and removal at stop.
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    ::unlink(path.c_str());
    ASSERT_TRUE(waitUntil([&] { return exchange(kValidEvent) == "{\"ok\":true}\n"; }));
    receiver->stop();
    EXPECT_FALSE(fileExists(path));
    EXPECT_FALSE(isOpen(fd));
    // Started again, it binds on its own.
    receiver->start();
    EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
}

TEST_F(ReceiverFixture, AStartThatFailsClosesTheAdoptedSocket) {
    const int fd = listenLikeTheFront(path);
    ASSERT_GE(fd, 0);
    const std::string runDir = std::filesystem::path(path).parent_path();
    ::chmod(runDir.c_str(), 0777);   // a directory others may write: the start is refused
    receiver->adoptListeningSocket(fd);
    EXPECT_THROW(receiver->start(), HookEventReceiverError);
    // Relays are refused at once instead of queuing where nobody accepts.
    EXPECT_LT(connectUnix(path), 0);
    ::chmod(runDir.c_str(), 0700);
    ::unlink(path.c_str());
}

TEST_F(ReceiverFixture, ASocketThatDoesNotListenAtThePathIsNotAdopted) {
    struct Case {
        const char* what;
        std::function<int()> make;
    };
    const Case cases[] = {
        {"listening elsewhere", [&] { return listenLikeTheFront(dir.path() + "/elsewhere.sock"); }},
        {"bound but not listening", [&] {
             int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
             std::filesystem::create_directories(dir.path() + "/run");
             ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
             return fd;
         }},
        {"a datagram socket", [&] { return ::socket(AF_UNIX, SOCK_DGRAM, 0); }},
        {"a plain file", [&] { return ::open("/dev/null", O_RDONLY); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = c.make();
        ASSERT_GE(fd, 0);
        receiver->adoptListeningSocket(fd);
        receiver->start();
        EXPECT_EQ(exchange(kValidEvent), "{\"ok\":true}\n");
        receiver->stop();
        ::unlink((dir.path() + "/elsewhere.sock").c_str());
    }
}
