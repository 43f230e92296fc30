/*
 * Runs DeepSleepController against a FakeHelperServer on a Unix socket in a temporary directory.
 * The tests cover lease ids, how queued acquires and releases collapse on the controller's worker,
 * timed renewals, status fallbacks when the helper is absent or answers badly, socket path choice,
 * and the grant state with its log lines. acquire and release return before their exchange ends.
 * Tests therefore wait on a promise, on the fake's waitForRequests, or on the manual clock's
 * waitForSettled before reading what the fake recorded. Renewal timing is driven by advancing a
 * ManualMonotonicClock, so no test sleeps through a TTL.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "Foundation/MonotonicClock.h"
#include "Foundation/Paths.h"
#include "Power/DeepSleepController.h"
#include "Power/FakeHelperServer.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"

using namespace quorvel;
using quorvel::test::FakeHelperServer;
using namespace std::chrono_literals;

namespace {

// acquire() and release() return at once; these wait for their outcome.
bool acquireAndWait(DeepSleepController& c, double ttl) {
    // The promise sits behind a shared_ptr because the callback lambda that captures it may be
    // copied, and std::promise itself cannot be.
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    c.acquire(ttl, [p](bool ok) { p->set_value(ok); });
    // The ten-second bound records a failure if the callback never came, instead of only a silent
    // wait.
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
}

void releaseAndWait(DeepSleepController& c) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    c.release([p] { p->set_value(); });
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
}

// A responder that answers every request with ok:false and the error "no".
std::optional<std::string> refuse(const HelperRequest&) {
    return encodeHelperResponse({false, std::nullopt, "no"});
}

// Accepts only the 8-4-4-4-12 form: 36 characters, dashes at offsets 8, 13, 18 and 23, and 0-9 or
// uppercase A-F elsewhere. Lowercase hex fails.
bool isUpperCaseUuid(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!std::isdigit(static_cast<unsigned char>(s[i])) && !(s[i] >= 'A' && s[i] <= 'F')) {
            return false;
        }
    }
    return true;
}

// Members are built in declaration order, so the directory exists before the server binds inside
// it and is removed only after the server has shut down.
class DeepSleepControllerTest : public testing::Test {
protected:
    test::TempDir dir{"qvdc"};
    FakeHelperServer helper{dir.file("h.sock")};
    // Renewals run on this clock: a test moves it on instead of sleeping.
    std::shared_ptr<ManualMonotonicClock> clock = std::make_shared<ManualMonotonicClock>();
};

} // namespace

// Worked cases: 60/4 = 15 and 100/4 = 25 stand. 8/4 = 2 rises to 5, and 20/4 = 5 stays at 5. Zero
// and negative TTLs still give 5.
TEST(DeepSleepRenewal, IntervalIsAQuarterOfTheTtlButAtLeastFiveSeconds) {
    const std::pair<double, double> cases[] = {{60, 15}, {8, 5}, {20, 5}, {100, 25}, {0, 5}, {-60, 5}};
    for (auto [ttl, interval] : cases) EXPECT_EQ(DeepSleepController::renewalInterval(ttl), interval) << ttl;
}

// The lease id is made on the first acquire and kept even when the helper refuses.
// isDeepHoldActive follows that id, not whether the helper granted.
TEST_F(DeepSleepControllerTest, KeepsOneLeaseIdAcrossAcquiresAndFailures) {
    DeepSleepController client(helper.path());
    EXPECT_FALSE(client.isDeepHoldActive());

    helper.setResponder(refuse);
    EXPECT_FALSE(acquireAndWait(client, 60));
    EXPECT_TRUE(client.isDeepHoldActive()) << "the id stays after a refused acquire";

    helper.setResponder(FakeHelperServer::okReply);
    EXPECT_TRUE(acquireAndWait(client, 60));
    EXPECT_TRUE(acquireAndWait(client, 60));

    // Three acquires (one refused, two granted) all reuse one id and send the requested TTL.
    auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.command, HelperCommand::acquire);
        EXPECT_EQ(r.leaseId, requests[0].leaseId);
        EXPECT_EQ(r.ttlSeconds, 60.0);
    }
    EXPECT_TRUE(isUpperCaseUuid(*requests[0].leaseId)) << *requests[0].leaseId;
    EXPECT_EQ(client.currentLeaseId(), requests[0].leaseId);

    // The release must carry the same id and no TTL, and it drops the id locally.
    releaseAndWait(client);
    EXPECT_FALSE(client.isDeepHoldActive());
    requests = helper.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].command, HelperCommand::release);
    EXPECT_EQ(requests[3].leaseId, requests[0].leaseId);
    EXPECT_FALSE(requests[3].ttlSeconds);

    EXPECT_TRUE(acquireAndWait(client, 60));
    EXPECT_NE(helper.requests().back().leaseId, requests[0].leaseId) << "a new hold gets a new id";
}

// With no lease id, release sends nothing but still runs its callback.
TEST_F(DeepSleepControllerTest, ReleaseWithoutALeaseSendsNothing) {
    DeepSleepController client(helper.path());
    releaseAndWait(client);
    EXPECT_TRUE(helper.requests().empty());
}

// While the first acquire is held open, 20 acquires and a release queue up, followed by one more
// acquire. The 20 must be answered false without reaching the helper, the release goes out with
// the first id, and the last acquire starts a new hold. That gives 2 successes: the first acquire
// and the last.
TEST_F(DeepSleepControllerTest, QueuedAcquiresCollapseAndAReleaseWinsOverThem) {
    // The helper holds the first exchange until the test lets it go.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    helper.setResponder([open](const HelperRequest& r) {
        open.wait();
        return FakeHelperServer::okReply(r);
    });
    DeepSleepController client(helper.path(), clock);

    std::atomic<int> succeeded{0}, refused{0};
    auto count = [&](bool ok) { (ok ? succeeded : refused)++; };
    client.acquire(60, count);
    // Waiting until the helper has taken the first request ensures the rest queue behind an
    // exchange in flight.
    ASSERT_TRUE(helper.waitForRequests(1));
    for (int i = 0; i < 20; ++i) client.acquire(60, count);  // queued behind the first
    client.release();
    client.acquire(30, count);  // after the release: a new hold
    // Opening the gate lets the first exchange finish, so the worker drains the queue.
    gate.set_value();

    ASSERT_TRUE(helper.waitForRequests(3));
    ASSERT_TRUE(clock->waitForSettled()) << "the worker has nothing more to send";
    auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].command, HelperCommand::acquire);
    EXPECT_EQ(requests[1].command, HelperCommand::release);
    EXPECT_EQ(requests[1].leaseId, requests[0].leaseId);
    EXPECT_EQ(requests[2].command, HelperCommand::acquire);
    EXPECT_EQ(requests[2].ttlSeconds, 30.0);
    EXPECT_NE(requests[2].leaseId, requests[0].leaseId);
    EXPECT_EQ(refused.load(), 20) << "acquires queued before the release never ran";
    EXPECT_EQ(succeeded.load(), 2);
}

// For a TTL of 18, the interval is max(18/4 = 4.5, 5) = 5 s.
TEST_F(DeepSleepControllerTest, RenewsAfterOneIntervalWithTheLeaseIdAndTtl) {
    DeepSleepController client(helper.path(), clock);
    // 18 s renews every 5 s while the hold was asked for within 9 s.
    ASSERT_TRUE(acquireAndWait(client, 18));
    // At 4999 ms, one millisecond short, no renewal may be sent. waitForSettled lets the worker
    // react to the clock before the check.
    clock->advance(4999ms);
    ASSERT_TRUE(clock->waitForSettled());
    EXPECT_EQ(helper.commands(), std::vector<HelperCommand>{HelperCommand::acquire}) << "not due yet";
    // The last millisecond reaches exactly 5000 ms and must give a single renew with the same id
    // and TTL.
    clock->advance(1ms);
    ASSERT_TRUE(helper.waitForRequests(2));
    ASSERT_TRUE(clock->waitForSettled());
    auto requests = helper.requests();
    ASSERT_EQ(requests.size(), 2u) << "one renewal at the due time";
    EXPECT_EQ(requests[1].command, HelperCommand::renew);
    EXPECT_EQ(requests[1].leaseId, requests[0].leaseId);
    EXPECT_EQ(requests[1].ttlSeconds, 18.0);
}

// A release must cancel the pending renewal.
TEST_F(DeepSleepControllerTest, NoRenewalFollowsARelease) {
    DeepSleepController client(helper.path(), clock);
    ASSERT_TRUE(acquireAndWait(client, 18));
    releaseAndWait(client);
    // 6.5 s passes the 5 s due time; only acquire and release may have been sent.
    clock->advance(6500ms);  // past the first renewal time
    ASSERT_TRUE(clock->waitForSettled());
    EXPECT_EQ(helper.commands(), (std::vector<HelperCommand>{HelperCommand::acquire, HelperCommand::release}));
}

TEST_F(DeepSleepControllerTest, RenewalsStopWhenTheHoldIsNoLongerAskedFor) {
    DeepSleepController client(helper.path(), clock);
    // 8 s: the first renewal is due 5 s later, when the last ask is older than 4 s.
    ASSERT_TRUE(acquireAndWait(client, 8));
    clock->advance(6500ms);
    ASSERT_TRUE(clock->waitForSettled());
    EXPECT_EQ(helper.commands(), std::vector<HelperCommand>{HelperCommand::acquire});
    // Renewals stopped, yet the lease id is still held locally.
    EXPECT_TRUE(client.isDeepHoldActive());
}

// Even a reply with ok:false has its status returned as sent, after exactly one status request.
TEST_F(DeepSleepControllerTest, StatusUsesAnyStatusInTheReply) {
    DeepSleepStatus st{true, true, "L", Date::fromSecondsSince2001(5), false, true};
    helper.setResponder([st](const HelperRequest&) { return encodeHelperResponse({false, st, std::nullopt}); });
    DeepSleepController client(helper.path());
    EXPECT_EQ(client.status(), st);
    EXPECT_EQ(helper.commands(), std::vector<HelperCommand>{HelperCommand::status});
}

TEST_F(DeepSleepControllerTest, UnusableRepliesCountAsNone) {
    DeepSleepController client(helper.path());
    // The unusable replies are: a close with no reply, truncated JSON, an array, and a status
    // object missing its required fields.
    const std::vector<std::optional<std::string>> replies = {std::nullopt, std::string("{\"ok\":tru"), std::string("[]"),
                                                             std::string("{\"ok\":true,\"status\":{}}")};
    for (const auto& reply : replies) {
        helper.setResponder([reply](const HelperRequest&) { return reply; });
        EXPECT_FALSE(acquireAndWait(client, 60)) << reply.value_or("(closed)");
        // Each of these makes acquire fail and status fall back to local facts. The helper counts
        // as installed because its socket file exists, and no hold is active.
        DeepSleepStatus st = client.status();
        EXPECT_TRUE(st.isHelperInstalled) << "the socket file exists";
        EXPECT_FALSE(st.isDeepHoldActive);
        EXPECT_FALSE(st.originalSleepDisabledState);
    }
}

// With no socket file, the helper is not installed and acquire fails. With a file that has no
// listener, it is installed but not holding.
TEST(DeepSleepControllerFallback, WithoutAHelperStatusTellsWhetherTheSocketFileExists) {
    test::TempDir dir("qvdc");
    DeepSleepController nothing(dir.file("none.sock"));
    EXPECT_FALSE(nothing.status().isHelperInstalled);
    EXPECT_FALSE(nothing.isHelperInstalled());
    EXPECT_FALSE(acquireAndWait(nothing, 60));

    // A socket file nobody listens on.
    const std::string stale = dir.file("stale.sock");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    // bind creates the socket file, and closing the descriptor leaves that file with nobody
    // listening.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    DeepSleepController staleClient(stale);
    EXPECT_TRUE(staleClient.status().isHelperInstalled);
    EXPECT_TRUE(staleClient.isHelperInstalled());
    EXPECT_FALSE(staleClient.status().isDeepHoldActive);
}

TEST(DeepSleepControllerFallback, SocketPathsUpTo102BytesConnect) {
    test::TempDir dir("qvdc");
    std::string base = dir.path() + "/";
    // Pad with a directory so the full path is exactly 102 bytes.
    std::string pad(102 - base.size() - std::string("/h.sock").size(), 'd');
    test::makeDirs(base + pad);
    const std::string path102 = base + pad + "/h.sock";
    // Example: for a 20-byte base, pad is 102 − 20 − 7 = 75 'd' characters. One more 'd' gives the
    // 103-byte path below.
    ASSERT_EQ(path102.size(), 102u);
    FakeHelperServer helper(path102);
    EXPECT_TRUE(DeepSleepController::sendStaticRequest({HelperCommand::status, {}, {}}, path102).has_value());

    std::string pad2 = pad + "e";
    test::makeDirs(base + pad2);
    const std::string path103 = base + pad2 + "/h.sock";
    ASSERT_EQ(path103.size(), 103u);
    FakeHelperServer helper103(path103);
    // The 103-byte server can still bind, since its own limit is the size of sun_path. The
    // controller must not connect to it at all, so it records no request.
    EXPECT_FALSE(DeepSleepController::sendStaticRequest({HelperCommand::status, {}, {}}, path103).has_value());
    EXPECT_TRUE(helper103.requests().empty());
}

// The per-user socket is dir/h-users/<euid>.sock beside the shared one. It is used only when
// something serves it. Once used, a request it took without answering fails outright.
TEST(DeepSleepControllerFallback, RequestsGoToTheUsersOwnSocketWhereTheHelperServesOneElseToTheSharedOne) {
    test::TempDir dir("qvdc");
    const std::string shared = dir.file("h.sock");
    const std::string own = paths::helperPrivateSocketPath(shared, ::geteuid());
    EXPECT_EQ(own, dir.file("h-users/" + std::to_string(::geteuid()) + ".sock"));
    FakeHelperServer sharedHelper(shared);
    auto send = [&](HelperCommand command) {
        return DeepSleepController::sendStaticRequest({command, std::string("L"), 60.0}, shared);
    };

    // No socket of our own, or one nobody listens on: the shared one.
    EXPECT_TRUE(send(HelperCommand::acquire));
    test::makeDirs(dir.file("h-users"));
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, own.c_str());
        // This leaves a bound-but-dead per-user socket file, which must still lose to the shared
        // socket.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    EXPECT_TRUE(send(HelperCommand::renew));
    EXPECT_EQ(sharedHelper.commands(), (std::vector<HelperCommand>{HelperCommand::acquire, HelperCommand::renew}));
    ::unlink(own.c_str());

    // Served there: every request goes there, the client's own too.
    FakeHelperServer ownHelper(own);
    // Now served, the per-user socket takes the static requests and every request of a controller
    // built on the shared path.
    EXPECT_TRUE(send(HelperCommand::renew));
    {
        DeepSleepController client(shared);
        EXPECT_TRUE(acquireAndWait(client, 60));
        releaseAndWait(client);
        EXPECT_TRUE(client.status().isHelperInstalled);
    }
    EXPECT_EQ(ownHelper.commands(), (std::vector<HelperCommand>{HelperCommand::renew, HelperCommand::acquire,
                                                                HelperCommand::release, HelperCommand::status}));
    // A request it took but did not answer is not sent again on the shared socket.
    ownHelper.setResponder([](const HelperRequest&) { return std::nullopt; });
    // The per-user helper records the request but closes without a reply. The send fails, giving 5
    // requests there, while the shared helper stays at its 2.
    EXPECT_FALSE(send(HelperCommand::renew));
    EXPECT_EQ(ownHelper.requests().size(), 5u);
    EXPECT_EQ(sharedHelper.requests().size(), 2u);
}

// With the variable unset, the default is the root socket if that file exists, otherwise the
// per-user path.
TEST(DeepSleepControllerFallback, DefaultsToTheRootSocketOnlyWhenItExists) {
    ::unsetenv(paths::kHelperSocketVariable);
    DeepSleepController client;
    if (test::fileExists(paths::kHelperRootSocketPath))
        EXPECT_EQ(client.socketPath(), paths::kHelperRootSocketPath);
    else
        EXPECT_EQ(client.socketPath(), paths::helperUserSocketPath());
}

// Only an absolute, non-empty value in the environment is used. Relative, empty and unset values
// all fall back to the machine default.
TEST(DeepSleepControllerFallback, AnAbsolutePathInTheEnvironmentWinsOverTheMachinesHelper) {
    const std::string machineDefault =
        test::fileExists(paths::kHelperRootSocketPath) ? paths::kHelperRootSocketPath : paths::helperUserSocketPath();
    struct Case {
        const char* value;  // null: unset
        std::string expected;
    };
    const Case cases[] = {
        {"/tmp/qv-own/helper.sock", "/tmp/qv-own/helper.sock"},
        {"relative/helper.sock", machineDefault},
        {"", machineDefault},
        {nullptr, machineDefault},
    };
    for (const Case& c : cases) {
        if (c.value)
            ::setenv(paths::kHelperSocketVariable, c.value, 1);
        else
            ::unsetenv(paths::kHelperSocketVariable);
        DeepSleepController client;
        EXPECT_EQ(client.socketPath(), c.expected) << (c.value ? c.value : "(unset)");
        // A path given by the caller is kept whatever the environment says.
        EXPECT_EQ(DeepSleepController("/tmp/qv-given.sock").socketPath(), "/tmp/qv-given.sock");
    }
    ::unsetenv(paths::kHelperSocketVariable);
}

TEST(DeepSleepControllerFallback, AHelperStartedAfterTheClientIsUsedAtTheNextTry) {
    // The user starts the helper as the lid notice says, while the app runs: the
    // next acquire finds its socket. The per-user socket stays the fallback.
    ::unsetenv(paths::kHelperSocketVariable);
    struct Case {
        const char* what;
        bool userHelperFirst;  // a per-user helper runs before the system one starts
    };
    // The same sequence runs both with and without a per-user helper already listening.
    for (const Case c : {Case{"nothing running before", false}, Case{"a per-user helper running before", true}}) {
        test::TempDir dir("qvdc");
        const HelperSocketCandidates candidates{dir.file("system.sock"), dir.file("user.sock")};
        std::optional<FakeHelperServer> user;
        if (c.userHelperFirst) user.emplace(candidates.user);
        quorvel::test::LogCapture logs;
        // No explicit path is given, so the client chooses between the system and user candidates.
        // While neither has a system socket, it reports the user one.
        DeepSleepController client(std::nullopt, candidates);
        EXPECT_EQ(client.socketPath(), candidates.user) << c.what;
        // Known without asking anything: whether a helper's socket is there.
        EXPECT_EQ(client.isHelperInstalled(), c.userHelperFirst) << c.what;
        EXPECT_EQ(acquireAndWait(client, 60), c.userHelperFirst) << c.what;
        if (c.userHelperFirst) releaseAndWait(client);
        // A granted and released hold leaves none. A failed acquire, with nothing listening,
        // leaves unavailable.
        EXPECT_EQ(client.grant().state, c.userHelperFirst ? DeepHoldGrant::State::none
                                                          : DeepHoldGrant::State::unavailable)
            << c.what;

        // Once the system socket appears, the next acquire must switch to it and log the switch
        // once, even if the user helper still runs.
        FakeHelperServer system(candidates.system);
        EXPECT_TRUE(client.isHelperInstalled()) << c.what;
        EXPECT_TRUE(acquireAndWait(client, 60)) << c.what;
        EXPECT_EQ(client.grant().state, DeepHoldGrant::State::held) << c.what;
        EXPECT_EQ(client.socketPath(), candidates.system) << c.what;
        EXPECT_EQ(system.commands(), std::vector<HelperCommand>{HelperCommand::acquire}) << c.what;
        EXPECT_EQ(logs.count("Using the helper socket at"), 1u) << c.what;
        // A lease is given back where it was granted.
        releaseAndWait(client);
        EXPECT_EQ(system.commands(), (std::vector<HelperCommand>{HelperCommand::acquire, HelperCommand::release}))
            << c.what;
    }
}

// release() is not awaited here, so the destructor itself must send the queued release before it
// returns.
TEST(DeepSleepControllerFallback, DestroyingTheClientCarriesOutAQueuedRelease) {
    test::TempDir dir("qvdc");
    FakeHelperServer helper(dir.file("h.sock"));
    {
        DeepSleepController client(helper.path());
        ASSERT_TRUE(acquireAndWait(client, 60));
        client.release();
    }
    EXPECT_EQ(helper.commands(), (std::vector<HelperCommand>{HelperCommand::acquire, HelperCommand::release}));
}

// Each helper behaviour must map to a grant state, an error text, a user-facing problem text and
// one log line.
TEST(DeepSleepGrant, HeldOnlyWhenTheHelperGrantedAndWhyNotOtherwise) {
    using State = DeepHoldGrant::State;
    struct Case {
        const char* what;
        bool helperRuns;
        FakeHelperServer::Responder responder;
        State state;
        std::string error;
        std::optional<std::string> problem;
        const char* logged;  // beside the failure line
    };
    const std::vector<Case> cases = {
        {"helper absent", false, nullptr, State::unavailable, "", "Lid hold unavailable \u2014 helper not running",
         "Failed to acquire deep hold from helper"},
        {"helper refusing", true,
         [](const HelperRequest&) -> std::optional<std::string> {
             return encodeHelperResponse({false, std::nullopt, "Permission denied"});
         },
         State::refused, "Permission denied", "Lid hold refused: Permission denied", "Failed to acquire deep hold from helper"},
        {"helper closing without a reply", true,
         [](const HelperRequest&) -> std::optional<std::string> { return std::nullopt; }, State::unavailable, "",
         "Lid hold unavailable \u2014 helper not running", "Failed to acquire deep hold from helper"},
        {"helper granting", true, FakeHelperServer::okReply, State::held, "", std::nullopt,
         "Successfully acquired deep hold lease"},
    };
    for (const auto& c : cases) {
        test::TempDir dir{"qvdg"};
        std::optional<FakeHelperServer> helper;
        if (c.helperRuns) {
            helper.emplace(dir.file("h.sock"));
            helper->setResponder(c.responder);
        }
        quorvel::test::LogCapture logs;
        DeepSleepController client(dir.file("h.sock"));
        // Before any acquire, the grant is none.
        EXPECT_EQ(client.grant().state, State::none) << c.what;
        EXPECT_EQ(acquireAndWait(client, 60), c.state == State::held) << c.what;
        const DeepHoldGrant g = client.grant();
        EXPECT_EQ(g.state, c.state) << c.what;
        EXPECT_EQ(g.error, c.error) << c.what;
        EXPECT_EQ(lidHoldProblemText(g), c.problem) << c.what;
        // The expected line appears exactly once, a failure never logs success, and any problem
        // text is logged once as well.
        EXPECT_EQ(logs.count(c.logged), 1u) << c.what;
        if (c.state != State::held) {
            EXPECT_EQ(logs.count("Successfully acquired"), 0u) << c.what;
            if (c.problem) {
                EXPECT_EQ(logs.count(*c.problem), 1u) << c.what;
            }
        }
        // A release ends a grant; a failure stays known until an acquire succeeds.
        releaseAndWait(client);
        // A release turns held into none, while a failure state stays until an acquire succeeds.
        EXPECT_EQ(client.grant().state, c.state == State::held ? State::none : c.state) << c.what;
        // Only what a helper took back is logged as released.
        EXPECT_EQ(logs.count("Released deep hold lease"), c.state == State::held ? 1u : 0u) << c.what;
    }
}
