// The hook socket served before the application's services exist: events are
// answered at once, held in order, and reach the session table when it takes
// them over; later ones go straight on.
#include <gtest/gtest.h>

#include "Hooks/HookTestSupport.h"
#include "Hooks/QuorvelSocketClient.h"
#include "app/EarlyHookIntake.h"
#include "support/TestSupport.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

std::string event(const std::string& session, const char* state) {
    return R"({"agent":"claude","state":")" + std::string(state) + R"(","session_id":")" + session + R"("})";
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
