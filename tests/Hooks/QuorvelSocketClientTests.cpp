/*
 * Unit tests for QuorvelSocketClient, run against a ScriptedServer listening on a Unix socket in a
 * temporary directory. The server either replies, answers with an error, never replies or closes
 * at once, and it records each message and connection so the tests can check what arrived. The
 * cases cover how a millisecond time-out becomes a timeval, sending raw text and encoded
 * HookEvents, refusing unusable socket paths, and surviving a peer that closes during a long
 * write.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Hooks/HookTestSupport.h"
#include "Hooks/QuorvelSocketClient.h"
#include "support/TestSupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

// Each case pairs milliseconds with the expected seconds and microseconds: 1500 ms splits into 1 s
// and 500000 µs. Zero and negative inputs both come out as 1000 µs, so the time-out is never zero.
TEST(QuorvelSocketClient, TimeoutSplitsIntoSecondsAndMicroseconds) {
    struct Case {
        int ms;
        long sec, usec;
    };
    const Case cases[] = {{100, 0, 100000}, {1500, 1, 500000}, {1000, 1, 0}, {1, 0, 1000}, {0, 0, 1000}, {-5, 0, 1000}};
    for (const auto& c : cases) {
        timeval tv = QuorvelSocketClient::socketTimeout(c.ms);
        EXPECT_EQ(tv.tv_sec, c.sec) << c.ms;
        EXPECT_EQ(tv.tv_usec, c.usec) << c.ms;
    }
}

TEST(QuorvelSocketClient, DeliversWhateverTheServerAnswers) {
    TempDir dir("qvc");
    // The same send is tried against a server that replies, one that answers with an error and one
    // that stays silent. The send succeeds in all three, so the client's result does not depend on
    // the reply.
    for (auto behaviour : {ScriptedServer::Behaviour::replyOk, ScriptedServer::Behaviour::replyError,
                           ScriptedServer::Behaviour::neverReply}) {
        // Each loop pass binds a new server to the same path, so every behaviour starts from a
        // fresh listener.
        ScriptedServer server(dir.file("s.sock"), behaviour);
        QuorvelSocketClient client(server.path());
        auto started = std::chrono::steady_clock::now();
        EXPECT_TRUE(client.send(std::string("{\"a\":1}"), 100));
        // A server that never answers holds the client for the receive time-out only.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        ASSERT_TRUE(server.waitForMessages(1));
        EXPECT_EQ(server.messages()[0], "{\"a\":1}");
    }
}

TEST(QuorvelSocketClient, SendsTheEncodedEvent) {
    TempDir dir("qvc");
    ScriptedServer server(dir.file("s.sock"), ScriptedServer::Behaviour::replyOk);
    QuorvelSocketClient client(server.path());
    HookEvent event({.agent = AgentType::gemini, .state = AgentState::waiting,
                     .timestamp = Date::fromSecondsSince1970(1765700000.5), .pid = 9, .model = "gemini-2.0-flash"});
    EXPECT_TRUE(client.send(event, 100));
    ASSERT_TRUE(server.waitForMessages(1));
    EXPECT_EQ(server.messages()[0], event.toJsonData());

    // An event that cannot be encoded is not sent at all.
    event.timestamp = Date::fromSecondsSince1970(NAN);
    // A NaN timestamp makes the event fail to encode, so send returns false.
    EXPECT_FALSE(client.send(event, 100));
    // A connection made for it would be counted before the next event's.
    event.timestamp = Date::fromSecondsSince1970(1765700001.0);
    EXPECT_TRUE(client.send(event, 100));
    ASSERT_TRUE(server.waitForMessages(2));
    EXPECT_EQ(server.messages()[1], event.toJsonData());
    // Two good events were sent, so a count of two shows the NaN event opened no connection.
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST(QuorvelSocketClient, FailsWithoutAServer) {
    TempDir dir("qvc");
    EXPECT_FALSE(QuorvelSocketClient(dir.file("missing.sock")).send(std::string("x"), 100));

    ScriptedServer exited(dir.file("gone.sock"), ScriptedServer::Behaviour::replyOk);
    exited.closeListener();
    // The socket file is still there after the listener closed, so the failure comes from the
    // refused connect and not from a missing file.
    ASSERT_TRUE(fileExists(exited.path()));
    EXPECT_FALSE(QuorvelSocketClient(exited.path()).send(std::string("x"), 100));

    std::string base = dir.path() + "/";
    // The padding is computed from the base so the whole path is exactly 103 characters, whatever
    // the temporary directory is.
    std::string tooLong = base + std::string(103 - base.size(), 'x');
    EXPECT_FALSE(QuorvelSocketClient(tooLong).send(std::string("x"), 100));
    // The explicit length keeps the embedded NUL in the string; the plain C-string constructor
    // would stop at it.
    EXPECT_FALSE(QuorvelSocketClient(std::string("/tmp/a\0b", 8)).send(std::string("x"), 100));
}

TEST(QuorvelSocketClient, PeerThatClosesFailsTheWriteWithoutKillingUs) {
    TempDir dir("qvc");
    ScriptedServer server(dir.file("s.sock"), ScriptedServer::Behaviour::closeAtOnce);
    QuorvelSocketClient client(server.path());
    // Larger than the socket buffers, so the write is still going when the peer closes.
    std::string big(8 * 1024 * 1024, 'x');
    // If the write to the closed peer raised an unhandled SIGPIPE, the test process would end
    // here; reaching the checks shows the failure comes back as false instead.
    EXPECT_FALSE(client.send(big, 5000));
    EXPECT_GE(server.connectionCount(), 1u);
}
