/*
 * Tests the helper daemon both over its Unix socket and by calling handleRequest directly. The
 * fixture runs a HelperDaemon on a thread with a fake power controller, a manual clock and a
 * session authority whose answers the test can hold back. Tests that act as other uids run only as
 * root and skip otherwise. The tests cover request decoding, stale and refused requests, per-user
 * private sockets, floods of silent clients, lease expiry, uninstall and stop, and startup when
 * something already sits at the socket path.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <future>
#include <ostream>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "Foundation/Clock.h"
#include "Foundation/Paths.h"
#include "Power/DeepSleepController.h"
#include "Power/FakeSystemPowerController.h"
#include "Power/HelperDaemon.h"
#include "Power/OtherUserClient.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/UnixSocket.h"
#include "support/Waiting.h"

using namespace quorvel;
using namespace std::chrono_literals;
using quorvel::test::FakePowerState;
using quorvel::test::FakeSystemPowerController;

namespace {

// Gives up after five seconds; a negative result means no connection, and callers check for it
// before use.
int connectTo(const std::string& path) { return test::connectUnix(path, std::chrono::seconds(5)); }

// One exchange; the raw reply ("" when the helper closed without one).
std::string talkTo(const std::string& path, const std::string& request) {
    // One send and a single recv of up to 8192 bytes, so the whole reply must arrive in one read;
    // MSG_NOSIGNAL stops a peer that already closed from raising SIGPIPE in the test process.
    int fd = connectTo(path);
    if (fd < 0) return "(no connection)";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply(8192, '\0');
    ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    ::close(fd);
    // A recv error (negative) and an orderly close (zero) both shrink the buffer to an empty
    // string.
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return reply;
}

// On bytes that do not decode this records a non-fatal failure that shows them, and the caller
// gets a default HelperResponse so the test can keep going.
HelperResponse decodeReply(const std::string& bytes) {
    auto d = decodeHelperResponse(bytes);
    EXPECT_TRUE(d) << bytes;
    return d.value.value_or(HelperResponse{});
}

// Ten seconds by default; tests that wait on the daemon's periodic checks pass 12s instead.
bool pollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
    return test::waitUntil(condition, timeout);
}

// logind as a test drives it: answers only once the gate opens.
struct SessionGate {
    std::mutex mutex;
    std::condition_variable opened;
    // While open is false every hasActiveLocalSession call blocks; once the gate opens, hasSession
    // is the answer each call returns.
    bool open = true;
    bool hasSession = true;
    // questions counts session checks and lists counts list requests, so a test can tell whether
    // the daemon asked logind at all.
    int questions = 0;
    int lists = 0;
    // Who logind lists as sitting at the computer (absent: the list cannot be had).
    std::optional<std::vector<uint32_t>> activeUsers;

    // Both values change under the lock and waiters are woken after it is released, so every
    // blocked check returns with the new answer.
    void set(bool isOpen, bool session) {
        {
            std::lock_guard lock(mutex);
            open = isOpen;
            hasSession = session;
        }
        opened.notify_all();
    }
    int asked() {
        std::lock_guard lock(mutex);
        return questions;
    }
    int listed() {
        std::lock_guard lock(mutex);
        return lists;
    }
    void setActiveUsers(std::optional<std::vector<uint32_t>> users) {
        std::lock_guard lock(mutex);
        activeUsers = std::move(users);
    }
};

// Answers the daemon's session questions from a shared SessionGate, so the test keeps control
// after the daemon has taken ownership of this object.
class GatedSessions final : public LocalSessionAuthority {
public:
    explicit GatedSessions(std::shared_ptr<SessionGate> gate) : gate_(std::move(gate)) {}
    // The question is counted before the wait, so a test can see it was asked while the gate is
    // still shut. The uid and timeout are ignored, and the answer always holds a value, never
    // nullopt.
    std::optional<bool> hasActiveLocalSession(uint32_t, std::chrono::milliseconds) override {
        std::unique_lock lock(gate_->mutex);
        ++gate_->questions;
        gate_->opened.wait(lock, [&] { return gate_->open; });
        return gate_->hasSession;
    }
    // Never waits on the gate; it returns whatever list setActiveUsers last set.
    std::optional<std::vector<uint32_t>> activeLocalUsers(std::chrono::milliseconds) override {
        std::lock_guard lock(gate_->mutex);
        ++gate_->lists;
        return gate_->activeUsers;
    }

private:
    std::shared_ptr<SessionGate> gate_;
};

// A daemon's options with a fake lid lock; logind is the system's unless given.
HelperDaemon::Options daemonOptions(std::string path, std::shared_ptr<FakePowerState> power,
                                    std::shared_ptr<Clock> clock = std::make_shared<ManualClock>(),
                                    std::unique_ptr<LocalSessionAuthority> sessions = nullptr) {
    // Each call makes its own ManualClock unless one is passed, so tests that advance time must
    // pass the fixture's clock.
    HelperDaemon::Options o;
    o.socketPath = std::move(path);
    o.powerController = std::make_unique<FakeSystemPowerController>(std::move(power));
    o.clock = std::move(clock);
    o.sessions = std::move(sessions);
    return o;
}

// Two users other than the one running the helper (and the test).
struct OtherUsers {
    uint32_t a;
    uint32_t b;
};
// Picks two uids that differ from each other and from the effective uid. For example, own 40001
// gives a=40003 and b=40002, own 40002 gives a=40001 and b=40004, and any other uid gives 40001
// and 40002.
OtherUsers otherUsers() {
    const uint32_t own = ::geteuid();
    return {own == 40001 ? 40003u : 40001u, own == 40002 ? 40004u : 40002u};
}

// A daemon that is never run: the test hands it requests directly.
struct DirectDaemon {
    test::TempDir dir{"qvhd"};
    std::shared_ptr<FakePowerState> power = std::make_shared<FakePowerState>();
    // Declared after dir and power because its initializer uses both.
    HelperDaemon daemon{daemonOptions(dir.file("h.sock"), power)};
};

class HelperDaemonTest : public testing::Test {
protected:
    // Opening the gate comes first so that a check still blocked in GatedSessions can return;
    // without it, stop could not finish and join would hang.
    ~HelperDaemonTest() override {
        sessions->set(true, false);  // a failed test may leave a question waiting
        if (daemon) daemon->stop();
        if (thread.joinable()) thread.join();
    }

    std::unique_ptr<HelperDaemon> makeDaemon(std::string path,
                                             std::shared_ptr<FakePowerState> lidLock = nullptr) {
        // Uses the fixture's clock and gated sessions. A test may pass its own power state so that
        // a second daemon's writes can be told apart from the first one's.
        return std::make_unique<HelperDaemon>(daemonOptions(std::move(path), lidLock ? lidLock : power, clock,
                                                            std::make_unique<GatedSessions>(sessions)));
    }

    void start() {
        // The daemon is run on a thread, and start waits until a connection succeeds, which shows
        // the socket is bound and listening; the probe connection is closed without a request.
        daemon = makeDaemon(socketPath);
        thread = std::thread([this] { exitStatus = daemon->run(); });
        ASSERT_TRUE(pollUntil([&] {
            int fd = connectTo(socketPath);
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        }));
    }

    HelperResponse request(const std::string& json) { return decodeReply(talkTo(socketPath, json)); }

    test::TempDir dir{"qvhd"};
    std::string socketPath = dir.file("h.sock");
    std::shared_ptr<FakePowerState> power = std::make_shared<FakePowerState>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<SessionGate> sessions = std::make_shared<SessionGate>();
    std::unique_ptr<HelperDaemon> daemon;
    std::thread thread;
    // Stays -1 until run returns, so a still-running daemon can be told from one that exited with
    // 0.
    std::atomic<int> exitStatus{-1};
};

} // namespace

TEST_F(HelperDaemonTest, UndecodableRequestsGetAnInvalidCommandReply) {
    // The file written at the socket path beforehand must not stop the daemon from starting.
    test::writeFile(socketPath, "stale");  // a leftover file at the path is replaced
    start();
    const std::string requests[] = {
        "{}",
        "not json",
        R"({"command":"Status"})",
        R"({"command":"acquire","ttlSeconds":"60"})",
        R"({"command":"status","pad":")" + std::string(9000, 'x') + "\"}",  // cut at 8,192 bytes
        R"({"command":)",
        // The application's ids are 36-character UUIDs; a long one would swell every status reply.
        R"({"command":"acquire","leaseId":")" + std::string(kMaxLeaseIdBytes + 1, 'a') + "\"}",
        R"({"command":"release","leaseId":")" + std::string(8000, 'a') + "\"}",
    };
    // Every malformed request gets an invalid-command error with neither ok nor a status. These
    // include an oversized one and lease ids longer than kMaxLeaseIdBytes.
    for (const auto& r : requests) {
        const std::string raw = talkTo(socketPath, r);
        HelperResponse reply = decodeReply(raw);
        EXPECT_FALSE(reply.ok) << r.substr(0, 40);
        EXPECT_FALSE(reply.status) << r.substr(0, 40);
        ASSERT_TRUE(reply.error) << r.substr(0, 40);
        // rfind from position 0 matches only at the start, so this checks that the error begins
        // with the prefix.
        EXPECT_EQ(reply.error->rfind(kInvalidHelperCommandPrefix, 0), 0u) << *reply.error;
    }
    EXPECT_TRUE(request(R"({"command":"status"})").ok) << "the daemon still serves";
    // An id of exactly kMaxLeaseIdBytes is the largest accepted, and it comes back unchanged in
    // the status.
    const std::string longest(kMaxLeaseIdBytes, 'b');
    HelperResponse held = request(R"({"command":"acquire","leaseId":")" + longest + "\"}");
    EXPECT_TRUE(held.ok);
    EXPECT_EQ(held.status.value_or(DeepSleepStatus{}).activeLeaseId, longest);
}

TEST_F(HelperDaemonTest, StaleRequestsDoNotTakeOrExtendAHoldButAStaleReleaseStillReleases) {
    struct Case {
        const char* what;
        bool holdingBefore;
        std::string request;
        bool ok;
        bool holdingAfter;
    };
    const std::vector<Case> cases = {
        {"stale acquire", false, R"({"command":"acquire","leaseId":"L","ttlSeconds":60})", false, false},
        {"stale acquire over a held lease", true, R"({"command":"acquire","leaseId":"M","ttlSeconds":60})", false, true},
        {"stale renew", true, R"({"command":"renew","leaseId":"L","ttlSeconds":3600})", false, true},
        {"stale release", true, R"({"command":"release","leaseId":"L"})", true, false},
        {"stale status", false, R"({"command":"status"})", true, false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh daemon on the same path and the same power state, optionally
        // holding lease L for 60 seconds first.
        auto d = makeDaemon(socketPath);
        bool uninstall = false;
        if (c.holdingBefore) {
            // Requests are made as uid 0, so permission checks do not enter into the outcome.
            ASSERT_TRUE(d->handleRequest(R"({"command":"acquire","leaseId":"L","ttlSeconds":60})", {0}, uninstall).ok);
        }
        // The whole lease state is compared, so a stale request that changed the expiry or the id
        // is caught, not just a change of isHolding.
        const auto before = d->leaseStore().state();
        HelperResponse reply = d->handleRequest(c.request, {0}, uninstall, /*stale=*/true);
        EXPECT_EQ(reply.ok, c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(reply.error, std::string(HelperDaemon::kStaleRequestError)) << c.what;
        }
        const auto after = d->leaseStore().state();
        EXPECT_EQ(after.isHolding, c.holdingAfter) << c.what;
        if (c.holdingAfter) {
            EXPECT_EQ(after, before) << c.what << ": nothing extended or handed over";
        }
        // Releasing with no id clears any hold, so the next case's daemon, on the same path and
        // power state, starts with nothing held.
        d->leaseStore().release(std::nullopt);
    }
}

TEST_F(HelperDaemonTest, AnotherUsersSessionCheckHoldsUpNobodyAndItsOutcomeIsFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uint32_t kNobody = 65534;
    ::chmod(dir.path().c_str(), 0755);
    test::LogCapture logs;
    start();
    const std::string acquire = encodeHelperRequest({HelperCommand::acquire, "N", 60.0});
    // The child abandons the exchange once giveUpWhenReadable is readable, so writing to the
    // pipe's other end makes it give up; -1 means it never does.
    auto acquireAsNobody = [&](int giveUpWhenReadable = -1) {
        auto replies = test::exchangeAsUser(kNobody, socketPath, {{acquire, giveUpWhenReadable}});
        return replies.size() == 1 ? replies[0] : std::string("(child failed)");
    };

    // logind is slow: the client gives up before the answer, and the root user is served meanwhile.
    sessions->set(false, true);
    int giveUp[2];
    ASSERT_EQ(::pipe2(giveUp, O_CLOEXEC), 0);
    auto gaveUp = std::async(std::launch::async, [&] { return acquireAsNobody(giveUp[0]); });
    // Waits until that check is pending, so the status request below is known to run while the
    // check is held up.
    ASSERT_TRUE(pollUntil([&] { return sessions->asked() == 1; }));
    HelperResponse st = request(R"({"command":"status"})");
    EXPECT_TRUE(st.ok) << "served while another user's check waits";
    ASSERT_EQ(::write(giveUp[1], "x", 1), 1);
    // An empty reply means the child gave up before any answer came.
    EXPECT_EQ(gaveUp.get(), "");
    ::close(giveUp[0]);
    ::close(giveUp[1]);
    // Once the gate opens the check finishes. The daemon must then find its client gone, log the
    // drop, and neither take the lease nor write the sleep setting.
    sessions->set(true, true);
    ASSERT_TRUE(pollUntil([&] { return logs.count("Dropped a stale \"acquire\" request") == 1; }));
    EXPECT_FALSE(daemon->leaseStore().state().isHolding) << "not carried out after its client gave up";
    EXPECT_TRUE(power->writesSoFar().empty());

    // An active local session: granted, and owned by that user.
    HelperResponse granted = decodeReply(acquireAsNobody());
    ASSERT_TRUE(granted.ok) << granted.error.value_or("");
    EXPECT_EQ(daemon->leaseStore().state().ownerUid, kNobody);
    EXPECT_TRUE(power->disabled());

    // The session ends: the next watchdog check releases the lease, and a new acquire is refused.
    sessions->set(true, false);
    // 12s leaves room for the watchdog's next periodic check to see that the session has ended.
    EXPECT_TRUE(pollUntil([&] { return !power->disabled(); }, 12s));
    EXPECT_EQ(logs.count("Releasing lease N: its owner, uid 65534, has no active local session any more"), 1u);
    HelperResponse refused = decodeReply(acquireAsNobody());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Permission denied: no active local session");
    EXPECT_FALSE(daemon->leaseStore().state().isHolding);
}

namespace {

// Compares the file type, the owner and the permission bits including the special ones; streaming
// prints the mode in octal, so a failure reads as, for example, mode 600.
struct FileMode {
    bool isSocket = false;
    bool isDirectory = false;
    uint32_t owner = 0;
    unsigned permissions = 0;
    bool operator==(const FileMode&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const FileMode& m) {
        return out << (m.isSocket ? "socket" : m.isDirectory ? "directory" : "file") << " of uid " << m.owner
                   << ", mode " << std::oct << m.permissions << std::dec;
    }
};

std::optional<FileMode> modeOf(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a link at the path is reported as itself; nullopt means
    // nothing is there.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
    return FileMode{S_ISSOCK(st.st_mode), S_ISDIR(st.st_mode), static_cast<uint32_t>(st.st_uid), st.st_mode & 07777u};
}

} // namespace

TEST_F(HelperDaemonTest, EachUserAtTheComputerHasASocketNoOtherUserCanReachForAsLongAsTheirSession) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    constexpr uint32_t kDesktopUser = 65533;
    constexpr uint32_t kOther = 65534;
    ::chmod(dir.path().c_str(), 0755);
    // Before start, logind's list names only the desktop user, so that user should get a private
    // socket.
    sessions->setActiveUsers(std::vector<uint32_t>{kDesktopUser});
    start();
    const std::string usersDir = paths::helperPrivateSocketDirectory(socketPath);
    const std::string desktop = paths::helperPrivateSocketPath(socketPath, kDesktopUser);
    const std::string root = paths::helperPrivateSocketPath(socketPath, 0);
    // Private sockets sit in an h-users directory beside h.sock, one per uid, named after that
    // uid.
    EXPECT_EQ(desktop, dir.file("h-users/65533.sock"));
    ASSERT_TRUE(pollUntil([&] { return modeOf(desktop).has_value(); }));
    EXPECT_EQ(modeOf(desktop), (FileMode{true, false, kDesktopUser, 0600}));
    EXPECT_EQ(modeOf(root), (FileMode{true, false, 0, 0600})) << "the helper's own user has one too";
    EXPECT_EQ(modeOf(usersDir), (FileMode{false, true, 0, 0711})) << "others may enter, not list, and write nothing";
    EXPECT_FALSE(modeOf(paths::helperPrivateSocketPath(socketPath, kOther))) << "no session, no socket";

    // Another user cannot connect to either; the desktop user can, and to the shared socket like everyone.
    EXPECT_EQ(test::connectErrorAsUser(kOther, desktop), EACCES);
    EXPECT_EQ(test::connectErrorAsUser(kOther, root), EACCES);
    EXPECT_EQ(test::connectErrorAsUser(kDesktopUser, desktop), 0);
    EXPECT_EQ(test::connectErrorAsUser(kOther, socketPath), 0);

    // The desktop user's requests there need no question to logind of their
    // own (logind's list said they are at the computer): served while logind hangs.
    // So are they when logind was too slow to give the latest list (the one before still vouches).
    const int asked = sessions->asked();
    // Makes the next list unanswerable and waits until the daemon has asked for it, so the
    // exchange runs after a failed list and not before one.
    sessions->setActiveUsers(std::nullopt);
    const int listed = sessions->listed();
    ASSERT_TRUE(pollUntil([&] { return sessions->listed() > listed; }, 12s));
    // With the gate shut, any session check would stall the exchange; the unchanged count below
    // shows that none was made.
    sessions->set(false, true);
    const std::string acquire = encodeHelperRequest({HelperCommand::acquire, "DESK", 60.0});
    const std::string renew = encodeHelperRequest({HelperCommand::renew, "DESK", 60.0});
    const auto replies = test::exchangeAsUser(kDesktopUser, desktop, {{acquire}, {renew}, {renew}});
    EXPECT_EQ(sessions->asked(), asked);
    sessions->set(true, true);
    ASSERT_EQ(replies.size(), 3u);
    for (const auto& r : replies) EXPECT_TRUE(decodeReply(r).ok) << r;
    EXPECT_TRUE(modeOf(desktop)) << "an unanswered list removes no socket";
    EXPECT_EQ(daemon->leaseStore().state().ownerUid, kDesktopUser);

    // The session ends: at the next check the socket goes, and the lease with it.
    sessions->setActiveUsers(std::vector<uint32_t>{});
    sessions->set(true, false);
    EXPECT_TRUE(pollUntil([&] { return !modeOf(desktop) && !power->disabled(); }, 12s));
    EXPECT_TRUE(modeOf(root)) << "the helper's own user keeps its socket";

    // A new session brings a new socket.
    sessions->setActiveUsers(std::vector<uint32_t>{kOther});
    EXPECT_TRUE(pollUntil([&] { return modeOf(paths::helperPrivateSocketPath(socketPath, kOther)).has_value(); }, 12s));

    // At exit, every socket the helper made goes, and their directory.
    daemon->stop();
    thread.join();
    EXPECT_FALSE(modeOf(root));
    EXPECT_FALSE(modeOf(paths::helperPrivateSocketPath(socketPath, kOther)));
    EXPECT_FALSE(modeOf(usersDir));
}

TEST_F(HelperDaemonTest, ServesLeasesAndSavesStateBesideTheSocket) {
    start();
    // An acquire with no id and no ttl gets a generated 36-character id and a lease ending 60
    // seconds after the manual clock's now.
    HelperResponse acquired = request(R"({"command":"acquire"})");
    ASSERT_TRUE(acquired.ok);
    ASSERT_TRUE(acquired.status && acquired.status->activeLeaseId);
    const std::string id = *acquired.status->activeLeaseId;
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(acquired.status->leaseExpiresAt, clock->now() + 60);
    EXPECT_TRUE(acquired.status->currentSystemSleepDisabled);
    // The state file is written in the socket's directory.
    EXPECT_TRUE(test::fileExists(dir.file("quorvel-helper-state.json")));

    // After the id-less renew, the status shows an empty lease id. So releasing with the generated
    // id is then refused without an error, while releasing with the empty id succeeds.
    HelperResponse renewed = request(R"({"command":"renew"})");
    EXPECT_TRUE(renewed.ok);
    EXPECT_EQ(renewed.status->activeLeaseId, "");
    HelperResponse refused = request(R"({"command":"release","leaseId":")" + id + "\"}");
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.status->isDeepHoldActive);
    EXPECT_FALSE(refused.error);
    HelperResponse released = request(R"({"command":"release","leaseId":""})");
    EXPECT_TRUE(released.ok);
    EXPECT_FALSE(released.status->isDeepHoldActive);
    EXPECT_FALSE(released.status->activeLeaseId);
    EXPECT_FALSE(power->disabled());
    EXPECT_FALSE(request(R"({"command":"renew","leaseId":"X"})").ok) << "nothing to renew";
}

TEST_F(HelperDaemonTest, ALeaseThatExpiredWhileTheHelperWasDownIsOverBeforeTheFirstRequest) {
    // The previous helper's hold ended with its process; its record still says holding.
    test::writeFile(dir.file("quorvel-helper-state.json"),
                    dumpJson(DeepHoldStateRecord{true, "OLD", clock->now() - 1, false, uint32_t(::geteuid())}.toJson()));
    start();
    HelperResponse reply = request(R"({"command":"acquire","leaseId":"NEW","ttlSeconds":60})");
    ASSERT_TRUE(reply.ok);
    // The new lease must really disable sleep on the fake, not rely on the holding flag in the old
    // record.
    EXPECT_TRUE(power->disabled()) << "a lease answered as held must hold";
    EXPECT_TRUE(reply.status->currentSystemSleepDisabled);
    EXPECT_EQ(reply.status->activeLeaseId, "NEW");
}

TEST_F(HelperDaemonTest, SilentClientsAreDroppedWithoutDelayingOthers) {
    start();
    int silent = connectTo(socketPath);
    ASSERT_GE(silent, 0);
    EXPECT_TRUE(request(R"({"command":"status"})").ok);
    char c;
    // With MSG_DONTWAIT, recv returns -1 at once while neither a reply nor a close has come, which
    // proves the other client was served first.
    EXPECT_EQ(::recv(silent, &c, 1, MSG_DONTWAIT), -1) << "served while the silent client still waits";
    // A blocking recv returning 0 means the daemon closed the connection and sent nothing.
    EXPECT_EQ(::recv(silent, &c, 1, 0), 0) << "dropped without a reply after its deadline";
    ::close(silent);
}

TEST_F(HelperDaemonTest, WatchdogRunsOnTimeDuringAFloodOfSilentClients) {
    start();
    // Holds a 60-second lease, floods the daemon with silent connections, then moves the clock
    // past the expiry. The watchdog must still release the lease within 12 seconds, and a normal
    // request must still get through.
    ASSERT_TRUE(request(R"({"command":"acquire","leaseId":"L","ttlSeconds":60})").ok);
    ASSERT_TRUE(power->disabled());

    // More silent clients than the daemon serves at once, reconnecting as soon as dropped:
    // another user's where the test can act as one (a user's own flood may take all its slots).
    pid_t otherUsersFlood = -1;
    // As root, a child process running as another uid keeps 80 connections going. Otherwise 80
    // threads of this user reconnect each time one is dropped.
    if (::geteuid() == 0) {
        ::chmod(dir.path().c_str(), 0755);
        otherUsersFlood = test::floodSilentlyAsUser(65534, socketPath, 80);
        ASSERT_GT(otherUsersFlood, 0);
    }
    std::atomic<bool> flooding{true};
    std::atomic<int> dropped{0};
    std::vector<std::thread> flood;
    // The loop makes no threads when the child process is doing the flooding.
    for (int i = 0; otherUsersFlood < 0 && i < 80; ++i)
        flood.emplace_back([&] {
            while (flooding) {
                int fd = connectTo(socketPath);
                if (fd < 0) {
                    std::this_thread::sleep_for(10ms);
                    continue;
                }
                char c;
                ::recv(fd, &c, 1, 0);
                ::close(fd);
                // Counts connections the daemon closed, whether after their deadline or by turning
                // them away.
                ++dropped;
            }
        });
    // Under way: the daemon has turned away more connections than it has slots.
    if (otherUsersFlood < 0) {
        // More drops than kMaxConnections shows the flood has gone past the daemon's slots before
        // time is moved on.
        EXPECT_TRUE(pollUntil([&] { return dropped.load() > int(HelperDaemon::kMaxConnections); }));
    }

    // 61 seconds passes the 60-second ttl by one second.
    clock->advance(61);
    EXPECT_TRUE(pollUntil([&] { return !power->disabled(); }, 12s)) << "the expired lease was not released in time";
    HelperResponse st = request(R"({"command":"status"})");
    EXPECT_TRUE(st.ok) << "an honest client still gets through";
    EXPECT_FALSE(st.status && st.status->isDeepHoldActive);

    flooding = false;
    if (otherUsersFlood > 0) {
        ::kill(otherUsersFlood, SIGKILL);
        ::waitpid(otherUsersFlood, nullptr, 0);
    }
    // Threads still blocked in recv finish once their connection closes, and flooding being false
    // ends their loops, so they can be joined.
    daemon->stop();
    for (auto& t : flood) t.join();
}

TEST_F(HelperDaemonTest, OneUsersFloodOfSilentConnectionsDoesNotShutOutAnotherUsersRenewals) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
    constexpr uint32_t kFlooder = 65534;  // no session
    constexpr uint32_t kDesktopUser = 65533;  // logind says: an active local session
    ::chmod(dir.path().c_str(), 0755);
    start();
    // Far more silent connections than the daemon has slots, renewed as fast as they are dropped.
    const pid_t flood = test::floodSilentlyAsUser(kFlooder, socketPath, 4 * HelperDaemon::kMaxConnections);
    ASSERT_GT(flood, 0);

    const std::string acquire = encodeHelperRequest({HelperCommand::acquire, "DESK", 60.0});
    const std::string renew = encodeHelperRequest({HelperCommand::renew, "DESK", 60.0});
    std::vector<test::OtherUserRequest> requests{{acquire}};
    constexpr int kRenewals = 40;
    // One acquire of lease DESK followed by 40 renewals, all sent as the desktop user.
    for (int i = 0; i < kRenewals; ++i) requests.push_back({renew});
    const auto replies = test::exchangeAsUser(kDesktopUser, socketPath, requests);
    // Root's status request is made while the flood is still running, before it is killed.
    HelperResponse st = request(R"({"command":"status"})");
    ::kill(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);

    ASSERT_EQ(replies.size(), requests.size());
    int granted = 0;
    // An empty reply counts as not granted; the expected total is the acquire plus all 40
    // renewals.
    for (const auto& r : replies) granted += !r.empty() && decodeReply(r).ok;
    EXPECT_EQ(granted, kRenewals + 1) << "every acquire and renewal of the desktop user got through";
    EXPECT_TRUE(st.ok) << "and root's requests too";
    EXPECT_EQ(daemon->leaseStore().state().ownerUid, kDesktopUser);
}

TEST_F(HelperDaemonTest, AnAcquireThatCannotDisableSleepSaysWhy) {
    start();
    // Set after start, so only the acquire's write of the sleep setting fails; the fake still
    // records that write.
    power->failWrites = true;
    const std::string raw = talkTo(socketPath, R"({"command":"acquire","leaseId":"L"})");
    EXPECT_NE(raw.find(R"("error":"Sleep could not be disabled")"), std::string::npos) << raw;
    HelperResponse refused = decodeReply(raw);
    EXPECT_FALSE(refused.ok);
    ASSERT_TRUE(refused.status);
    EXPECT_FALSE(refused.status->isDeepHoldActive);
    EXPECT_FALSE(refused.status->currentSystemSleepDisabled);
    // What the application makes of it.
    DeepHoldGrant grant;
    // Builds the refusal the application side would hold for this reply, to check the text it
    // shows.
    grant.state = DeepHoldGrant::State::refused;
    grant.error = refused.error.value_or("");
    EXPECT_EQ(lidHoldProblemText(grant), "Lid hold refused: Sleep could not be disabled");

    // Refusals that are not about sleep keep their own reply.
    EXPECT_FALSE(request(R"({"command":"renew","leaseId":"L"})").error) << "nothing to renew";
    power->failWrites = false;
    HelperResponse held = request(R"({"command":"acquire","leaseId":"L"})");
    EXPECT_TRUE(held.ok);
    EXPECT_FALSE(held.error);
}

TEST_F(HelperDaemonTest, UninstallReleasesRepliesAndEndsTheDaemon) {
    start();
    ASSERT_TRUE(request(R"({"command":"acquire","leaseId":"L"})").ok);
    HelperResponse reply = request(R"({"command":"uninstall"})");
    EXPECT_TRUE(reply.ok);
    EXPECT_FALSE(reply.status->isDeepHoldActive);
    EXPECT_FALSE(power->disabled());
    // run returns 0 on its own after answering the uninstall, and the socket file is gone by then.
    ASSERT_TRUE(pollUntil([&] { return exitStatus.load() == 0; }));
    EXPECT_FALSE(test::fileExists(socketPath));
}

TEST_F(HelperDaemonTest, StoppingReleasesTheLease) {
    start();
    ASSERT_TRUE(request(R"({"command":"acquire","leaseId":"L"})").ok);
    daemon->stop();
    thread.join();
    EXPECT_EQ(exitStatus.load(), 0);
    EXPECT_FALSE(power->disabled());
    EXPECT_FALSE(test::fileExists(socketPath));
    // The state saved at stop records the lease as no longer held.
    auto saved = parseJson(test::readFile(dir.file("quorvel-helper-state.json")));
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["isHolding"], false);
}

TEST_F(HelperDaemonTest, ASocketThatCannotBeBoundEndsWithStatusOneAndLogsItsErrno) {
    struct Case {
        std::string path;
        std::string logLine;
    };
    // 120 characters after the directory are longer than a Unix socket path may be, so bind fails
    // with ENAMETOOLONG.
    const std::string tooLong = dir.path() + "/" + std::string(120, 'x');
    const Case cases[] = {
        // Nothing can be made there, not even the lock beside the socket.
        {"/proc/quorvel-no-such-dir/h.sock",
         "Helper failed to open its lock /proc/quorvel-no-such-dir/h.lock: " + std::to_string(ENOENT)},
        {tooLong, "Helper failed to bind socket at " + tooLong + ": " + std::to_string(ENAMETOOLONG)},
    };
    for (const auto& c : cases) {
        test::LogCapture logs;
        auto d = makeDaemon(c.path);
        // run is called on this thread and returns 1, since neither case gets as far as serving.
        EXPECT_EQ(d->run(), 1) << c.path;
        EXPECT_EQ(logs.count(c.logLine), 1u) << c.path;
    }
}

namespace {

// Whether something is at the path, its type and its inode, so a test can tell whether the same
// object is still there after a daemon has run.
struct PathIdentity {
    bool exists = false;
    bool isSocket = false;
    bool isDirectory = false;
    ino_t inode = 0;
};

PathIdentity identityOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {true, S_ISSOCK(st.st_mode), S_ISDIR(st.st_mode), st.st_ino};
}

// A socket file nobody listens on: what a helper killed with SIGKILL leaves.
void leaveStaleSocket(const std::string& path) {
    // Binding creates the socket file; closing without listening leaves a file with nobody
    // accepting on it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than sun_path keeps the zeroed last byte as the terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

} // namespace

TEST_F(HelperDaemonTest, AHelperStartsOnlyWhereNoOtherAnswersAndRemovesOnlyItsOwnSocket) {
    enum class AtPath { nothing, staleSocket, liveHelper, directory, plainFile };
    struct Case {
        const char* what;
        AtPath atPath;
        bool starts;
        const char* logLine;  // what the start says (besides "active on")
    };
    const Case cases[] = {
        {"no socket", AtPath::nothing, true, nullptr},
        {"a stale socket", AtPath::staleSocket, true, ": nothing answers there"},
        {"a live helper", AtPath::liveHelper, false, "Another helper is already running on "},
        {"a directory", AtPath::directory, false, "a directory is in the way (left as it is)"},
        {"a plain file", AtPath::plainFile, true, ": nothing answers there"},
    };
    // The fixture's daemon holds lease FIRST, so any disturbance caused by the second daemons
    // shows in its state file, its status or the sleep setting.
    start();  // the live helper of the third case, on socketPath
    ASSERT_TRUE(request(R"({"command":"acquire","leaseId":"FIRST","ttlSeconds":60})").ok);
    const std::string firstState = test::readFile(dir.file("quorvel-helper-state.json"));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh directory; only the live-helper case reuses socketPath.
        test::TempDir other{"qvhs"};
        std::string path = other.file("h.sock");
        switch (c.atPath) {
        case AtPath::nothing: break;
        case AtPath::staleSocket: leaveStaleSocket(path); break;
        case AtPath::liveHelper: path = socketPath; break;
        case AtPath::directory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
        case AtPath::plainFile: test::writeFile(path, "x"); break;
        }
        const PathIdentity before = identityOf(path);
        // A separate power state shows whether the second daemon ever wrote the sleep setting.
        auto power2 = std::make_shared<FakePowerState>();
        auto d2 = makeDaemon(path, power2);
        test::LogCapture logs;
        std::atomic<int> status{-1};
        std::thread t([&] { status = d2->run(); });
        if (c.starts) {
            // Waits for the startup log line rather than a connection, because in the stale-socket
            // and plain-file cases something is already at the path before the daemon replaces it.
            ASSERT_TRUE(pollUntil([&] { return logs.count("Quorvel Helper Daemon active on " + path) == 1; }));
            EXPECT_TRUE(decodeReply(talkTo(path, R"({"command":"status"})")).ok);
            EXPECT_TRUE(identityOf(path).isSocket);
            d2->stop();
            t.join();
            EXPECT_EQ(status, 0);
            EXPECT_FALSE(identityOf(path).exists) << "its own socket removed at exit";
        } else {
            // A daemon that refuses to start returns from run by itself, so it is joined without
            // stop.
            t.join();
            EXPECT_EQ(status, 1) << "refuses to start";
            EXPECT_EQ(logs.count("Quorvel Helper Daemon active on"), 0u);
            const PathIdentity after = identityOf(path);
            // The same inode shows that the live helper's socket, or the directory, was not
            // replaced.
            EXPECT_TRUE(after.exists && after.inode == before.inode) << "what was at the path is left there";
            EXPECT_TRUE(power2->writesSoFar().empty()) << "the lid lock is not touched";
        }
        if (c.logLine) {
            EXPECT_EQ(logs.count(c.logLine), 1u) << c.logLine;
        }
        if (c.atPath == AtPath::directory) {
            EXPECT_TRUE(identityOf(path).isDirectory);
        }
    }

    // The first helper kept its socket, its state file and its lease, and still serves.
    EXPECT_EQ(test::readFile(dir.file("quorvel-helper-state.json")), firstState);
    HelperResponse st = request(R"({"command":"status"})");
    ASSERT_TRUE(st.ok);
    EXPECT_EQ(st.status->activeLeaseId, "FIRST");
    EXPECT_TRUE(power->disabled());

    // A socket that took the place of the first one's survives its exit.
    ASSERT_EQ(::unlink(socketPath.c_str()), 0);
    leaveStaleSocket(socketPath);
    const PathIdentity replacement = identityOf(socketPath);
    daemon->stop();
    thread.join();
    EXPECT_EQ(identityOf(socketPath).inode, replacement.inode);
}

TEST(HelperDaemonPermissions, ALeaseIsForRootTheHelpersUserOrAnActiveLocalSessionAndBelongsToWhoTookIt) {
    DirectDaemon direct;
    // Every step runs in order on one daemon, so each outcome depends on what earlier steps left
    // held; the peer is given as its uid and the session answer.
    HelperDaemon& daemon = direct.daemon;
    const uint32_t own = ::geteuid();
    const auto [a, b] = otherUsers();
    constexpr std::optional<bool> kSession = true, kNoSession = false, kUnknown = std::nullopt;
    struct Step {
        uint32_t uid;
        std::optional<bool> session;  // the peer's user has an active local session (absent: logind not answering)
        const char* request;
        bool ok;
        bool denied;
        bool asksLogind;  // served only once logind said whether the user has a session
    };
    const Step steps[] = {
        {b, kNoSession, R"({"command":"acquire","leaseId":"X"})", false, true, true},
        {b, kNoSession, R"({"command":"status"})", true, false, false},
        {b, kSession, R"({"command":"release","leaseId":"Z"})", true, false, false},  // nothing held
        {b, kSession, R"({"command":"release"})", false, true, false},                // id-less: root only
        {a, kSession, R"({"command":"acquire","leaseId":"A"})", true, false, true},
        {b, kSession, R"({"command":"status"})", true, false, false},
        {b, kSession, R"({"command":"renew","leaseId":"A"})", false, true, true},
        {b, kSession, R"({"command":"acquire","leaseId":"B"})", false, true, true},
        {b, kSession, R"({"command":"release","leaseId":"A"})", false, true, false},
        {b, kSession, R"({"command":"uninstall"})", false, true, false},
        {a, kSession, R"({"command":"uninstall"})", false, true, false},
        {a, kSession, R"({"command":"release"})", false, true, false},
        {a, kSession, R"({"command":"renew","leaseId":"A"})", true, false, true},
        {a, kNoSession, R"({"command":"renew","leaseId":"A"})", false, true, true},  // session gone
        {a, kNoSession, R"({"command":"acquire","leaseId":"A"})", false, true, true},
        {a, kUnknown, R"({"command":"renew","leaseId":"A"})", false, true, true},  // unconfirmed
        {a, kUnknown, R"({"command":"acquire","leaseId":"A"})", false, true, true},
        {a, kUnknown, R"({"command":"status"})", true, false, false},
        {a, kSession, R"({"command":"acquire","leaseId":"A2"})", true, false, true},
        {0, kNoSession, R"({"command":"renew","leaseId":"A2"})", true, false, false},
        {0, kNoSession, R"({"command":"acquire","leaseId":"R"})", true, false, false},  // root takes it over
        {a, kSession, R"({"command":"release","leaseId":"R"})", false, true, false},
        {0, kNoSession, R"({"command":"release"})", true, false, false},
        {b, kSession, R"({"command":"acquire","leaseId":"C"})", true, false, true},
        {b, kNoSession, R"({"command":"release","leaseId":"C"})", true, false, false},  // giving back needs no session
        {b, kSession, R"({"command":"acquire","leaseId":"D"})", true, false, true},
        {b, kUnknown, R"({"command":"release","leaseId":"D"})", true, false, false},
        {own, kNoSession, R"({"command":"acquire","leaseId":"O"})", true, false, false},
        {own, kNoSession, R"({"command":"renew","leaseId":"O"})", true, false, false},
        {own, kNoSession, R"({"command":"release","leaseId":"O"})", true, false, false},
    };
    for (const auto& s : steps) {
        bool uninstall = false;
        HelperResponse r = daemon.handleRequest(s.request, {s.uid, s.session}, uninstall);
        // Prints -1 for an unanswered session, so failure messages tell it apart from false.
        const int session = s.session ? int(*s.session) : -1;
        EXPECT_EQ(r.ok, s.ok) << s.uid << " " << session << " " << s.request;
        EXPECT_EQ(r.error.value_or("").starts_with("Permission denied"), s.denied)
            << s.uid << " " << session << " " << s.request;
        // Every reply, refused or not, carries a status.
        EXPECT_TRUE(r.status) << s.uid << " " << s.request;
        EXPECT_FALSE(uninstall);
        auto decoded = decodeHelperRequest(s.request);
        ASSERT_TRUE(decoded) << s.request;
        // In these steps, only acquires and renews by users other than root and the helper's own
        // user ask logind.
        EXPECT_EQ(daemon.needsSessionCheck(*decoded.value, s.uid), s.asksLogind) << s.uid << " " << s.request;
    }
    // The last step releases O, so nothing is left held.
    EXPECT_FALSE(daemon.leaseStore().state().isHolding);
}

TEST(HelperDaemonPermissions, ARefusalSaysWhyAndAnUnansweredSessionQuestionIsNotANo) {
    const auto [a, b] = otherUsers();
    struct Case {
        std::optional<bool> session;  // what logind said of b's sessions (absent: it could not be asked)
        const char* request;          // b's, while a holds lease "A" when holdingA
        bool holdingA;
        const char* logged;
        const char* answered;  // the error the client reads
    };
    const Case cases[] = {
        {false, R"({"command":"acquire","leaseId":"B"})", false,
         "Refused \"acquire\" from uid %1: the user has no active local session",
         "Permission denied: no active local session"},
        {std::nullopt, R"({"command":"acquire","leaseId":"B"})", false,
         "Refused \"acquire\" from uid %1: could not confirm an active local session",
         "Permission denied: could not confirm an active local session"},
        {std::nullopt, R"({"command":"renew","leaseId":"A"})", true,
         "Refused \"renew\" from uid %1: could not confirm an active local session",
         "Permission denied: could not confirm an active local session"},
        {true, R"({"command":"renew","leaseId":"A"})", true,
         "Refused \"renew\" from uid %1: the lease belongs to another user", "Permission denied"},
        {true, R"({"command":"release","leaseId":"A"})", true,
         "Refused \"release\" from uid %1: the lease belongs to another user", "Permission denied"},
        // b's own lease: only root may do these.
        {true, R"({"command":"uninstall"})", false, "Refused \"uninstall\" from uid %1: only root may uninstall the helper",
         "Permission denied"},
        {true, R"({"command":"release"})", false,
         "Refused \"release\" from uid %1: only root may release without a lease id", "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // A fresh daemon for each case, so no lease or refusal budget carries over.
        DirectDaemon direct;
        HelperDaemon& daemon = direct.daemon;
        bool uninstall = false;
        if (c.holdingA) {
            ASSERT_TRUE(daemon.handleRequest(R"({"command":"acquire","leaseId":"A"})", {a, true}, uninstall).ok);
        }
        // For the requests without a lease id, b first takes lease B, so the refusal comes from
        // the root-only rule and not from there being nothing to act on.
        const bool ownsOne = !c.holdingA && c.session == std::optional<bool>(true) &&
                             std::string_view(c.request).find("\"leaseId\"") == std::string_view::npos;
        if (ownsOne) {
            ASSERT_TRUE(daemon.handleRequest(R"({"command":"acquire","leaseId":"B"})", {b, true}, uninstall).ok);
        }
        test::LogCapture logs;
        const HelperResponse r = daemon.handleRequest(c.request, {b, c.session}, uninstall);
        EXPECT_FALSE(r.ok) << c.request;
        EXPECT_FALSE(uninstall);
        EXPECT_EQ(r.error, std::optional<std::string>(c.answered)) << c.request;
        // QString::arg puts b's uid in place of %1.
        const std::string line = QString::fromUtf8(c.logged).arg(b).toStdString();
        EXPECT_EQ(logs.count("com.quorvel.helper.daemon", line), 1) << line;
        // A refusal changes nothing held: lease A, or b's own lease B, stays held when one was
        // taken.
        EXPECT_EQ(daemon.leaseStore().state().isHolding, c.holdingA || ownsOne) << c.request;
    }
}

TEST(HelperDaemonPermissions, RefusalLinesAreBudgetedPerUser) {
    DirectDaemon direct;
    HelperDaemon& daemon = direct.daemon;
    const auto [flooder, other] = otherUsers();
    test::LogCapture logs;
    bool uninstall = false;
    // 1000 refused uninstalls from one uid in a row, while the daemon's manual clock never moves.
    for (int i = 0; i < 1000; ++i) daemon.handleRequest(R"({"command":"uninstall"})", {flooder, false}, uninstall);
    // A different uid's first refusal must still be logged, with its own reason.
    daemon.handleRequest(R"({"command":"acquire","leaseId":"X"})", {other, false}, uninstall);
    EXPECT_EQ(logs.count("com.quorvel.helper.daemon", "Refused \"uninstall\" from uid " + std::to_string(flooder)), 1)
        << "one line a minute for the flooding user";
    EXPECT_EQ(logs.count("com.quorvel.helper.daemon",
                         "Refused \"acquire\" from uid " + std::to_string(other) + ": the user has no active local session"),
              1)
        << "another user's reason is not hidden by it";
}
