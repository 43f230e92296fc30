#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Json.h"
#include "Usage/ClaudeUsageProvider.h"
#include "Usage/ModelRateCard.h"
#include "Usage/UsageReaderTestSupport.h"
#include "Usage/UsageStore.h"
#include "support/LogCapture.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

const Date kNow = Date::fromSecondsSince1970(1'800'000'000.0);

std::string projects() { return testHome() + "/.claude/projects"; }

// An assistant line as Claude Code writes it.
Json assistantLine(const std::string& messageId, Json usage, const std::string& timestamp = "2025-07-14T09:12:05.901Z") {
    return Json{{"parentUuid", nullptr},
                {"sessionId", "sess-1"},
                {"message",
                 {{"id", messageId},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", "claude-3-5-sonnet-20241022"},
                  {"content", Json::array({{{"type", "text"}, {"text", "ok"}}})},
                  {"usage", std::move(usage)}}},
                {"type", "assistant"},
                {"uuid", "uuid-" + messageId},
                {"timestamp", timestamp}};
}

std::string line(const Json& j) { return j.dump() + "\n"; }

// Copies a fixture folder's logs into the projects folder, under one project.
void copyFixtures(const std::string& name) {
    makeDirs(projects() + "/-home-dev-proj");
    for (const auto& entry : std::filesystem::directory_iterator(fixturesDir() + "/usage/" + name))
        std::filesystem::copy_file(entry.path(), projects() + "/-home-dev-proj/" + entry.path().filename().string());
}

std::string projectFile(const std::string& session) { return projects() + "/-home-dev-proj/" + session + ".jsonl"; }

struct Fixture {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
    ClaudeUsageProvider provider{{}, clock};
};

} // namespace

TEST(ClaudeUsageProvider, ReadsTheFixtureLogLikeClaudeCodeWritesIt) {
    const std::string path = projects() + "/-home-dev-proj/5f3c2a10-8d4e-4b7a-9c1f-2e6d8a0b4c11.jsonl";
    makeDirs(projects() + "/-home-dev-proj");
    std::filesystem::copy_file(fixturesDir() + "/usage/claude/5f3c2a10-8d4e-4b7a-9c1f-2e6d8a0b4c11.jsonl", path);
    Fixture f;
    std::vector<UsageEvent> events = f.provider.pollLatestEvents();

    // Three assistant lines, two of them one streamed message: its usage is
    // that of its last line (96 output tokens; the first line's 7 is a placeholder).
    ASSERT_EQ(events.size(), 2u);
    const UsageEvent& first = events[0];
    EXPECT_EQ(first.agentType, AgentType::claude);
    EXPECT_EQ(first.sessionId, "5f3c2a10-8d4e-4b7a-9c1f-2e6d8a0b4c11");
    EXPECT_EQ(first.turnId, "msg_01AbCdEfGh:req_011CRAbc");
    EXPECT_EQ(first.modelId, "claude-3-5-sonnet-20241022");
    EXPECT_EQ(first.inputTokens, 4);
    EXPECT_EQ(first.outputTokens, 96);
    EXPECT_EQ(first.cachedTokens, 13880);
    EXPECT_EQ(first.cacheWriteTokens, 1520);
    EXPECT_EQ(first.reasoningTokens, std::nullopt);
    EXPECT_EQ(first.totalTokens, 4 + 96 + 13880 + 1520);
    EXPECT_EQ(first.contextWindow, 200000);
    EXPECT_EQ(first.costEstimateUSD,
              ModelRateCard::estimateCost("claude-3-5-sonnet-20241022", 4, 96, 13880, std::nullopt, 1520));
    EXPECT_EQ(first.quotaRemainingPercent, std::nullopt);
    // Claude Code's timestamps carry milliseconds; the message's is its last line's.
    EXPECT_NEAR(first.timestamp.secondsSince1970(), Date::parseISO8601("2025-07-14T09:12:07Z")->secondsSince1970() + 0.230,
                1e-6);
    EXPECT_EQ(first.source, "claude-project-log");
    EXPECT_EQ(events[1].turnId, "msg_01ZyXwVuTs:req_011CRDef");

    // The report follows the last counted line.
    auto report = f.provider.latestBudgetReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->agentType, AgentType::claude);
    EXPECT_EQ(report->sessionId, "5f3c2a10-8d4e-4b7a-9c1f-2e6d8a0b4c11");
    ASSERT_TRUE(report->context.value());
    EXPECT_EQ(report->context.value()->tokensConsumed, 6 + 58 + 15400 + 410);
    EXPECT_EQ(report->context.value()->contextWindow, 200000);
    EXPECT_EQ(report->context.source(), "claude-project-log");
    EXPECT_EQ(report->quota.unavailableReason(), "Quota unavailable");
    EXPECT_EQ(report->sessionUsage.totalTokens, 6 + 58 + 15400 + 410);
    EXPECT_EQ(report->sessionUsage.recordedAt, kNow);
    EXPECT_EQ(report->lastUpdated, events[1].timestamp);
    ASSERT_TRUE(report->cost);
    EXPECT_TRUE(report->cost->isEstimated);
    EXPECT_EQ(report->source, "claude");
}

TEST(ClaudeUsageProvider, LineTable) {
    struct Case {
        const char* name;
        std::string text;
        bool counted;
        std::function<void(const UsageEvent&)> check = {};
    };
    const Json usage = {{"input_tokens", 10}, {"output_tokens", 20}, {"cache_read_input_tokens", 30},
                        {"cache_creation_input_tokens", 40}, {"output_tokens_details", {{"thinking_tokens", 50}}}};
    auto with = [&](std::function<void(Json&)> edit) {
        Json j = assistantLine("msg_x", usage);
        edit(j);
        return j.dump();
    };
    const std::vector<Case> cases = {
        {"all counts; thinking is not part of the total", with([](Json&) {}), true,
         [](const UsageEvent& e) {
             EXPECT_EQ(e.totalTokens, 100);
             EXPECT_EQ(e.reasoningTokens, 50);
         }},
        {"result lines count too", with([](Json& j) { j["type"] = "result"; }), true},
        {"user lines do not", with([](Json& j) { j["type"] = "user"; }), false},
        {"type of the wrong case", with([](Json& j) { j["type"] = "Assistant"; }), false},
        {"no type", with([](Json& j) { j.erase("type"); }), false},
        {"no usage", with([](Json& j) { j["message"].erase("usage"); }), false},
        {"usage not an object", with([](Json& j) { j["message"]["usage"] = "lots"; }), false},
        {"message not an object", with([](Json& j) { j["message"] = Json::array({1}); }), false},
        {"thinking only: below 1", with([](Json& j) {
             j["message"]["usage"] = {{"input_tokens", 0}, {"output_tokens", 0}, {"output_tokens_details", {{"thinking_tokens", 500}}}};
         }), false},
        {"counts of the wrong type are absent", with([](Json& j) {
             j["message"]["usage"] = {{"input_tokens", "10"}, {"output_tokens", 2.5}, {"cache_read_input_tokens", 7.0},
                                      {"output_tokens_details", 3}};
         }), true,
         [](const UsageEvent& e) {
             EXPECT_EQ(e.inputTokens, std::nullopt);
             EXPECT_EQ(e.outputTokens, std::nullopt);
             EXPECT_EQ(e.cachedTokens, 7);
             EXPECT_EQ(e.reasoningTokens, std::nullopt);
             EXPECT_EQ(e.totalTokens, 7);
         }},
        {"a sum beyond 64 bits is unreadable", with([](Json& j) {
             j["message"]["usage"] = {{"input_tokens", INT64_MAX}, {"output_tokens", 1}};
         }), false},
        {"huge numbers", R"({"type":"assistant","message":{"usage":{"input_tokens":1e999,"output_tokens":5}}})", false},
        {"number above the 64-bit range", R"({"type":"assistant","message":{"usage":{"input_tokens":18446744073709551616,"output_tokens":5}}})", false},
        {"unsigned number above the signed range is absent",
         R"({"type":"assistant","message":{"usage":{"input_tokens":9223372036854775808,"output_tokens":5}}})", true,
         [](const UsageEvent& e) {
             EXPECT_EQ(e.inputTokens, std::nullopt);
             EXPECT_EQ(e.totalTokens, 5);
         }},
        {"defaults: model, session id from the file, parse time, fallback turn id",
         R"({"type":"assistant","message":{"usage":{"output_tokens":5}}})", true,
         [](const UsageEvent& e) {
             EXPECT_EQ(e.modelId, "claude-3-5-sonnet");
             EXPECT_EQ(e.sessionId, "abc");
             EXPECT_EQ(e.timestamp, kNow);
             EXPECT_EQ(e.turnId, "abc_turn_1");  // the file's second line
             EXPECT_EQ(e.contextWindow, 200000);
         }},
        {"unknown and empty models: 200,000 and no cost", with([](Json& j) { j["message"]["model"] = ""; }), true,
         [](const UsageEvent& e) {
             EXPECT_EQ(e.modelId, "");
             EXPECT_EQ(e.contextWindow, 200000);
             EXPECT_EQ(e.costEstimateUSD, std::nullopt);
         }},
        {"uuid when there is no message id", with([](Json& j) { j["message"].erase("id"); }), true,
         [](const UsageEvent& e) { EXPECT_EQ(e.turnId, "uuid-msg_x"); }},
        {"timestamp with an offset", with([](Json& j) { j["timestamp"] = "2025-03-04T07:06:07+02:00"; }), true,
         [](const UsageEvent& e) { EXPECT_EQ(e.timestamp, *Date::parseISO8601("2025-03-04T05:06:07Z")); }},
        {"unreadable timestamp gives the time of parsing", with([](Json& j) { j["timestamp"] = "yesterday"; }), true,
         [](const UsageEvent& e) { EXPECT_EQ(e.timestamp, kNow); }},
        {"raw U+2028 inside a string", with([](Json& j) { j["message"]["content"][0]["text"] = "a\xE2\x80\xA8" "b"; }),
         true},
        {"not JSON", "{\"type\":\"assistant\",", false},
        {"not an object", "[1,2,3]", false},
        {"invalid UTF-8 in a text is replaced, the line counts", [&] {
             std::string t = with([](Json& j) { j["message"]["content"][0]["text"] = "o-k"; });
             return t.replace(t.find("o-k"), 3, "o\xFFk");
         }(), true},
        {"half a surrogate pair in the message id is replaced, the rest kept", [&] {
             std::string t = with([](Json&) {});
             return t.replace(t.find("msg_x"), 5, "msg_\\ud83dx");
         }(), true, [](const UsageEvent& e) { EXPECT_EQ(e.turnId, "msg_\xEF\xBF\xBDx"); }},
        {"invalid UTF-8 outside a string is no JSON", [&] {
             std::string t = with([](Json&) {});
             return t.insert(1, "\xFF");
         }(), false},
        {"trailing garbage", with([](Json&) {}) + " x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home("qvc");
        ClaudeUsageProvider provider(home.path(), std::make_shared<ManualClock>(kNow));
        // The case sits between two good lines: a bad line never costs its neighbours.
        writeFile(home.path() + "/.claude/projects/p/abc.jsonl",
                  assistantLine("msg_good", {{"output_tokens", 1}}).dump() + "\n" + c.text + "\n" +
                      assistantLine("msg_after", {{"output_tokens", 1}}).dump() + "\n");
        std::vector<UsageEvent> events = provider.pollLatestEvents();
        ASSERT_EQ(events.size(), c.counted ? 3u : 2u);
        EXPECT_EQ(events.front().turnId, "msg_good");
        EXPECT_EQ(events.back().turnId, "msg_after");
        if (c.counted && c.check) c.check(events[1]);
    }
}

TEST(ClaudeUsageProvider, PicksTheFiveNewestLogsAndSkipsHiddenAndOtherNames) {
    Fixture f;
    for (int i = 0; i < 7; ++i) {
        const std::string p = projects() + "/p" + std::to_string(i % 2) + "/s" + std::to_string(i) + ".jsonl";
        writeFile(p, line(assistantLine("m" + std::to_string(i), {{"output_tokens", 1}})));
        setAge(p, 100 * (i + 1));  // s0 newest … s6 oldest
    }
    writeFile(projects() + "/.hidden/h.jsonl", line(assistantLine("hidden", {{"output_tokens", 1}})));
    writeFile(projects() + "/p0/.h.jsonl", line(assistantLine("dotfile", {{"output_tokens", 1}})));
    writeFile(projects() + "/p0/upper.JSONL", line(assistantLine("upper", {{"output_tokens", 1}})));
    writeFile(projects() + "/p0/log.json", line(assistantLine("json", {{"output_tokens", 1}})));

    // Read oldest first (a message copied into a later log stays its first writer's).
    std::vector<std::string> turns;
    for (const auto& e : f.provider.pollLatestEvents()) turns.push_back(*e.turnId);
    EXPECT_EQ(turns, (std::vector<std::string>{"m4", "m3", "m2", "m1", "m0"}));

    // A file that comes back among the five newest is read on from its offset.
    appendFile(projects() + "/p1/s5.jsonl", line(assistantLine("m5b", {{"output_tokens", 1}})));
    turns.clear();
    for (const auto& e : f.provider.pollLatestEvents()) turns.push_back(*e.turnId);
    EXPECT_EQ(turns, (std::vector<std::string>{"m5", "m5b"}));
}

TEST(ClaudeUsageProvider, AppendsTruncationAndRestart) {
    const std::string path = projects() + "/p/abc.jsonl";
    auto noIdLine = [](int output) {
        return std::string(R"({"type":"assistant","message":{"usage":{"output_tokens":)") + std::to_string(output) +
               "}}}\n";
    };
    writeFile(path, noIdLine(1) + noIdLine(2));
    std::set<std::string> keys;
    {
        Fixture f;
        auto first = f.provider.pollLatestEvents();
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[1].turnId, "abc_turn_1");
        for (auto& e : first) keys.insert(e.deduplicationKey());

        // Half a line is not read; once complete it is read once, numbered by
        // its place in the file.
        const std::string third = noIdLine(3);
        appendFile(path, third.substr(0, 20));
        EXPECT_TRUE(f.provider.pollLatestEvents().empty());
        appendFile(path, third.substr(20));
        auto more = f.provider.pollLatestEvents();
        ASSERT_EQ(more.size(), 1u);
        EXPECT_EQ(more[0].outputTokens, 3);
        EXPECT_EQ(more[0].turnId, "abc_turn_2");
        keys.insert(more[0].deduplicationKey());
        EXPECT_TRUE(f.provider.pollLatestEvents().empty());

        // Truncated: read again from the start.
        writeFile(path, noIdLine(9));
        auto again = f.provider.pollLatestEvents();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0].outputTokens, 9);
        EXPECT_EQ(again[0].turnId, "abc_turn_0");
    }
    // A new reader (a restart) reads the file again with the same keys, so the
    // store adds nothing already recorded.
    writeFile(path, noIdLine(1) + noIdLine(2) + noIdLine(3));
    Fixture restarted;
    std::set<std::string> keysAfterRestart;
    for (auto& e : restarted.provider.pollLatestEvents()) keysAfterRestart.insert(e.deduplicationKey());
    EXPECT_EQ(keysAfterRestart, keys);
}

TEST(ClaudeUsageProvider, LatestReportBeforeAnyPollMovesNoOffset) {
    Fixture f;
    EXPECT_FALSE(f.provider.latestBudgetReport());  // no projects folder
    const std::string older = projects() + "/p/older.jsonl";
    const std::string newer = projects() + "/p/newer.jsonl";
    writeFile(older, line(assistantLine("o1", {{"output_tokens", 5}})));
    writeFile(newer, line(assistantLine("n1", {{"output_tokens", 7}})) + line(assistantLine("n2", {{"output_tokens", 8}})));
    setAge(older, 500);

    std::atomic<int> delivered{0};
    f.provider.startMonitoring([&](const UsageEvent&) { ++delivered; });
    f.provider.stopMonitoring();
    Fixture g;
    auto report = g.provider.latestBudgetReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->sessionUsage.outputTokens, 8);  // the newest file's last counted line
    // Its events were not delivered anywhere and are all still there for the first poll.
    EXPECT_EQ(g.provider.pollLatestEvents().size(), 3u);
    EXPECT_EQ(delivered.load(), 3);
}

TEST(ClaudeUsageProvider, MonitoringDeliversAppendsUntilStopped) {
    const std::string path = projects() + "/p/live.jsonl";
    writeFile(path, line(assistantLine("a", {{"output_tokens", 1}})));
    ClaudeUsageProvider provider({}, std::make_shared<ManualClock>(kNow), std::chrono::milliseconds(50));
    TurnRecorder recorder;
    provider.startMonitoring(recorder.callback());
    EXPECT_EQ(recorder.count(), 1u);  // the first poll ran before startMonitoring returned
    appendFile(path, line(assistantLine("b", {{"output_tokens", 1}})));
    ASSERT_TRUE(waitUntil([&] { return recorder.count() == 2; }));
    provider.stopMonitoring();
    // The reader's thread is gone: nothing reads or delivers any more.
    EXPECT_EQ(threadState("usage.claude"), std::nullopt);
    appendFile(path, line(assistantLine("c", {{"output_tokens", 1}})));
    EXPECT_EQ(recorder.count(), 2u);
    // A direct poll still reads, without a callback.
    auto direct = provider.pollLatestEvents();
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(direct[0].turnId, "c");
    EXPECT_EQ(recorder.count(), 2u);
}

TEST(ClaudeUsageProvider, AStreamedMessageCountsTheUsageOfItsLastLine) {
    // Three lines of one message; the first two carry a placeholder output count.
    copyFixtures("claude-streamed");
    const std::string path = projectFile("3b1d6e2a-0c4f-4a8e-9d21-7f5a6b8c9e01");
    const std::string whole = readFile(path);
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = whole.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(whole.substr(at, end + 1 - at));
    ASSERT_EQ(lines.size(), 4u);

    struct Case {
        const char* name;
        std::vector<size_t> linesPerRead;  // the file as the reader finds it at each poll
        std::vector<std::vector<int64_t>> outputsPerPoll;
    };
    const Case cases[] = {
        {"read whole", {4}, {{412}}},
        {"the last line arrives a poll later", {3, 4}, {{1}, {412}}},
        {"one line per poll", {2, 3, 4}, {{1}, {1}, {412}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dataDir("qvs");
        UsageStore store(dataDir.path() + "/usage_store.json", std::make_shared<ManualClock>(kNow));
        Fixture f;
        size_t written = 0;
        writeFile(path, "");
        for (size_t poll = 0; poll < c.linesPerRead.size(); ++poll) {
            for (; written < c.linesPerRead[poll]; ++written) appendFile(path, lines[written]);
            std::vector<int64_t> outputs;
            for (const auto& e : f.provider.pollLatestEvents()) {
                outputs.push_back(e.outputTokens.value_or(-1));
                store.record(e);
            }
            EXPECT_EQ(outputs, c.outputsPerPoll[poll]);
        }
        // One event: the message with its final count, also in its session.
        auto events = store.allEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].turnId, "msg_01StreamA:req_011Stream");
        EXPECT_EQ(events[0].outputTokens, 412);
        EXPECT_EQ(events[0].totalTokens, 8 + 412 + 18044 + 2210);
        EXPECT_DOUBLE_EQ(*events[0].costEstimateUSD,
                         *ModelRateCard::estimateCost("claude-sonnet-4-5", 8, 412, 18044, std::nullopt, 2210));
        auto sessions = store.recentSessions(5);
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].outputTokens, 412);
        EXPECT_DOUBLE_EQ(*sessions[0].estimatedCostUSD, *events[0].costEstimateUSD);
    }
}

TEST(ClaudeUsageProvider, OneHourCacheWritesArePricedAtTheirOwnRate) {
    // Four messages (the first streamed over two lines). Prices per million:
    // Sonnet 4.5 input 3, five-minute write 3.75, one-hour write 6, read 0.3,
    // output 15; Opus 4.5 input 5, one-hour write 10, output 25; Haiku 4.5
    // input 1, write 1.25, output 5.
    copyFixtures("claude-cache-hour");
    TempDir dataDir("qvs");
    UsageStore store(dataDir.path() + "/usage_store.json", std::make_shared<ManualClock>(kNow));
    Fixture f;
    for (const auto& e : f.provider.pollLatestEvents()) store.record(e);
    struct Expected {
        const char* turn;
        int64_t cacheWrites;  // the total, as the log gives it
        double cost;
    };
    const Expected expected[] = {
        // 10×3 + 2,000×3.75 + 8,000×6 + 20,000×0.3 + 500×15
        {"msg_01HourA:req_01HourA", 10000, 0.069030},
        // 6×3 + 4,000×3.75 + 30,000×0.3 + 1,200×15
        {"msg_01HourB:req_01HourB", 4000, 0.042018},
        // 20×5 + 6,000×10 + 800×25
        {"msg_01HourC:req_01HourC", 6000, 0.080100},
        // no split: 100×1 + 1,000×1.25 + 50×5
        {"msg_01HourD:req_01HourD", 1000, 0.001600},
    };
    auto events = store.allEvents();
    ASSERT_EQ(events.size(), 4u);
    for (const auto& want : expected) {
        SCOPED_TRACE(want.turn);
        auto it = std::find_if(events.begin(), events.end(), [&](const UsageEvent& e) { return e.turnId == want.turn; });
        ASSERT_NE(it, events.end());
        EXPECT_EQ(it->cacheWriteTokens, want.cacheWrites);
        ASSERT_TRUE(it->costEstimateUSD);
        EXPECT_NEAR(*it->costEstimateUSD, want.cost, 1e-12);
    }
    auto total = store.summary(Date::fromSecondsSince1970(0), Date::fromSecondsSince1970(4e9));
    ASSERT_TRUE(total.estimatedCostUSD);
    EXPECT_NEAR(*total.estimatedCostUSD, 0.192748, 1e-12);
    EXPECT_EQ(total.cacheWriteTokens, 21000);
}

TEST(ClaudeUsageProvider, AHugeUnterminatedLineIsReadOnceAndWhatFollowsItCountsAtTheNextPoll) {
    // A writer died mid-line: 100 MB without a line end after a counted line.
    const std::string path = projectFile("dead-writer");
    makeDirs(projects() + "/-home-dev-proj");
    writeFile(path, line(assistantLine("before", {{"output_tokens", 1}})) + "{\"type\":\"assistant\",");
    ASSERT_EQ(::truncate(path.c_str(), 100 << 20), 0);
    Fixture f;
    EXPECT_EQ(f.provider.pollLatestEvents().size(), 1u);

    // Polls that find nothing new read next to nothing.
    const uint64_t before = bytesReadByThisProcess();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.provider.pollLatestEvents().empty());
    EXPECT_LT(bytesReadByThisProcess() - before, uint64_t(1) << 20);

    // The line ends and a message follows: counted at the next poll.
    appendFile(path, "\n" + line(assistantLine("after", {{"output_tokens", 2}})));
    auto events = f.provider.pollLatestEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].turnId, "after");
}

TEST(ClaudeUsageProvider, LinesWithTextThatIsNotUnicodeAndLinesPastTheBoundCountAsCcusageCountsThem) {
    // Seven messages whose texts hold half a surrogate pair (an escape, either
    // half), bytes that are not UTF-8 (a stray byte, a cut sequence, overlong
    // and surrogate forms) and, as the control, a whole pair. ccusage 18.0.11
    // reads the file as: input 2,800, output 280, cache reads 28,000, $0.021.
    copyFixtures("claude-unreadable-text");
    TempDir dataDir("qvs");
    UsageStore store(dataDir.path() + "/usage_store.json", std::make_shared<ManualClock>(kNow));
    Fixture f;
    for (const auto& e : f.provider.pollLatestEvents()) store.record(e);
    auto totals = store.summary(Date::fromSecondsSince1970(0), kNow);
    EXPECT_EQ(totals.turnCount, 7);
    EXPECT_EQ(totals.inputTokens, 2800);
    EXPECT_EQ(totals.outputTokens, 280);
    EXPECT_EQ(totals.cachedTokens, 28000);
    ASSERT_TRUE(totals.estimatedCostUSD);
    EXPECT_NEAR(*totals.estimatedCostUSD, 0.021, 1e-9);

    // Lines longer than the reader holds: a message with a long text counts
    // (its text is shortened as it streams past); one whose shortened form
    // is still too long (millions of small values) is passed over, said once.
    LogCapture logs;
    const std::string path = projectFile("long-lines");
    const size_t past = JsonlTailReader::kMaxLineLength + (1 << 20);
    auto withContent = [&](const std::string& id, const std::string& content, int64_t output) {
        std::string text = line(assistantLine(id, {{"input_tokens", 1000}, {"output_tokens", output}}));
        return text.replace(text.find("[{\"type\":\"text\",\"text\":\"ok\"}]"), 29, content);
    };
    std::string numbers = "[";
    while (numbers.size() < past) numbers += "1,";
    numbers += "1]";
    writeFile(path, withContent("msg_long_text", "[{\"type\":\"text\",\"text\":\"" + std::string(past, 'x') + "\"}]", 7) +
                        withContent("msg_many_values", numbers, 8) + withContent("msg_after", "[]", 9));
    std::map<std::string, int64_t> outputs;
    for (int poll = 0; poll < 2; ++poll) {
        appendFile(path, poll ? withContent("msg_later", std::string(numbers), 10) : "");
        for (const auto& e : f.provider.pollLatestEvents()) outputs[*e.turnId] = *e.outputTokens;
    }
    EXPECT_EQ(outputs, (std::map<std::string, int64_t>{{"msg_long_text", 7}, {"msg_after", 9}}));
    EXPECT_EQ(logs.count("com.quorvel.app.usage.claude", "Passed over a line of"), 1);
}

TEST(ClaudeUsageProvider, AResumedSessionsCopiedHistoryCountsOnce) {
    copyFixtures("claude-resumed");
    const std::string original = projectFile("8e0c5d2b-1111-4c3a-8f00-aaaaaaaaaaaa");
    const std::string resumed = projectFile("8e0c5d2b-2222-4c3a-8f00-bbbbbbbbbbbb");
    setAge(original, 3600);
    TempDir dataDir("qvs");
    UsageStore store(dataDir.path() + "/usage_store.json", std::make_shared<ManualClock>(kNow));
    Fixture f;
    int recorded = 0;
    for (const auto& e : f.provider.pollLatestEvents()) recorded += store.record(e);
    // Five message lines in the two files, three messages.
    EXPECT_EQ(recorded, 3);
    auto events = store.allEvents();
    ASSERT_EQ(events.size(), 3u);
    // The copied messages are the original session's, where they were made
    // (as ccusage credits them); the resumed session has its own only.
    std::map<std::string, std::set<std::string>> turnsBySession;
    for (const auto& e : events) turnsBySession[e.sessionId].insert(*e.turnId);
    ASSERT_EQ(turnsBySession.size(), 2u);
    EXPECT_EQ(turnsBySession["8e0c5d2b-1111-4c3a-8f00-aaaaaaaaaaaa"].size(), 2u);
    EXPECT_EQ(turnsBySession["8e0c5d2b-2222-4c3a-8f00-bbbbbbbbbbbb"].size(), 1u);
    int64_t output = 0;
    for (const auto& e : events) output += e.outputTokens.value_or(0);
    EXPECT_EQ(output, 120 + 80 + 50);
    int64_t folded = 0;
    for (const auto& r : store.recentSessions(5)) folded += r.outputTokens;
    EXPECT_EQ(folded, 250);

    // The same files read again after a restart add nothing.
    Fixture restarted;
    for (const auto& e : restarted.provider.pollLatestEvents()) EXPECT_FALSE(store.record(e));
}

TEST(ClaudeUsageProvider, ReadsEveryLogWrittenSinceTheStartOfYesterday) {
    // The clock is the real one here: the files' times are.
    auto clock = std::make_shared<ManualClock>(Date::fromSecondsSince1970(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count()));
    struct Case {
        const char* name;
        std::vector<int> agesInHours;  // one file each
        size_t read;
    };
    const Case cases[] = {
        {"six sessions and subagents of today", {0, 0, 0, 0, 0, 0}, 6},
        {"yesterday's too, nothing older beyond the newest five", {0, 0, 0, 0, 0, 0, 12, 24 * 3, 24 * 4}, 7},
        {"at least the newest five", {24 * 3, 24 * 4, 24 * 5, 24 * 6, 24 * 7, 24 * 8}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home("qvc");
        for (size_t i = 0; i < c.agesInHours.size(); ++i) {
            const std::string p = home.path() + "/.claude/projects/p/" + (i % 2 ? "agent-" : "s-") +
                                  std::to_string(i) + ".jsonl";
            writeFile(p, line(assistantLine("m" + std::to_string(i), {{"output_tokens", 1}})));
            setAge(p, c.agesInHours[i] * 3600 + static_cast<int>(i) * 10);
        }
        ClaudeUsageProvider provider(home.path(), clock);
        EXPECT_EQ(provider.pollLatestEvents().size(), c.read);
    }
}

TEST(ClaudeUsageProvider, PositionsKeepOnlyTheLogsStillRead) {
    // The clock is the real one here: the files' times are. The first read
    // happens ten days back, when every log was still within the window.
    const Date now = Date::fromSecondsSince1970(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    constexpr int kGone = -1;
    struct Case {
        const char* name;
        std::vector<int> agesInHours;  // kGone: of today, deleted after the first read
        std::set<size_t> kept;
    };
    const Case cases[] = {
        {"a deleted log is forgotten", {0, 0, kGone, 0, 0, 0}, {0, 1, 3, 4, 5}},
        {"a log from before yesterday beyond the newest five is forgotten",
         {0, 0, 0, 0, 0, 24 * 3, 24 * 4, 12}, {0, 1, 2, 3, 4, 7}},
        {"yesterday's logs beyond the newest five are kept", {0, 0, 0, 0, 0, 12, 20}, {0, 1, 2, 3, 4, 5, 6}},
        {"old logs among the newest five are kept", {24 * 4, 24 * 5, 24 * 6, kGone}, {0, 1, 2}},
    };
    auto savedPaths = [](const Json& saved) {
        std::set<std::string> out;
        for (const Json& entry : saved) out.insert(entry.at("path").get<std::string>());
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home("qvp");
        std::vector<std::string> paths;
        for (size_t i = 0; i < c.agesInHours.size(); ++i) {
            paths.push_back(home.path() + "/.claude/projects/p/s-" + std::to_string(i) + ".jsonl");
            writeFile(paths.back(), line(assistantLine("m" + std::to_string(i), {{"output_tokens", 1}})));
            setAge(paths.back(), std::max(c.agesInHours[i], 0) * 3600 + static_cast<int>(i) * 10);
        }
        std::set<std::string> expected;
        for (size_t i : c.kept) expected.insert(paths[i]);

        auto clock = std::make_shared<ManualClock>(Date::fromSecondsSince1970(now.secondsSince1970() - 10 * 86400));
        ClaudeUsageProvider first(home.path(), clock);
        ASSERT_EQ(first.pollLatestEvents().size(), paths.size());
        const Json before = first.savedPositions();
        ASSERT_EQ(before.size(), paths.size());
        clock->set(now);
        for (size_t i = 0; i < paths.size(); ++i)
            if (c.agesInHours[i] == kGone) std::filesystem::remove(paths[i]);

        // While running: the next poll forgets them.
        EXPECT_TRUE(first.pollLatestEvents().empty());
        EXPECT_EQ(savedPaths(first.savedPositions()), expected);

        // After a restart on a file that still lists them: the first poll
        // forgets them, and what is kept still resumes where it stopped.
        ClaudeUsageProvider restarted(home.path(), clock);
        restarted.restorePositions(before);
        EXPECT_TRUE(restarted.pollLatestEvents().empty());
        EXPECT_EQ(savedPaths(restarted.savedPositions()), expected);
    }
}

TEST(ClaudeUsageProvider, TheReportAfterAColdStartIsTheNewestFilesLast) {
    const std::string older = projects() + "/p/older.jsonl";
    const std::string newer = projects() + "/q/newer.jsonl";
    writeFile(older, line(assistantLine("o1", {{"output_tokens", 5}})));
    writeFile(newer, line(assistantLine("n1", {{"output_tokens", 7}})) + line(assistantLine("n2", {{"output_tokens", 8}})));
    setAge(older, 900);
    setAge(newer, 60);
    Fixture f;
    EXPECT_EQ(f.provider.pollLatestEvents().size(), 3u);
    auto report = f.provider.latestBudgetReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->sessionUsage.outputTokens, 8);

    // Later, new lines in the older file are the newest activity.
    appendFile(older, line(assistantLine("o2", {{"output_tokens", 6}})));
    EXPECT_EQ(f.provider.pollLatestEvents().size(), 1u);
    EXPECT_EQ(f.provider.latestBudgetReport()->sessionUsage.outputTokens, 6);
}

TEST(ClaudeUsageProvider, ARestartTakesTheReportKeptWithThePositionsWithoutReading) {
    // The report a restart shows is the one the newest file's last read made,
    // kept beside its position; only where none was kept (a file from an
    // older build, one that does not decode, a log replaced since) is the
    // newest file read from its start, as before.
    enum class Saved { asWritten, withoutReport, undecodable, logReplacedAfter };
    const struct Case {
        const char* name;
        Saved saved;
        bool fromKeptReport;
    } cases[] = {
        {"the kept report", Saved::asWritten, true},
        {"positions without a report (an older build's)", Saved::withoutReport, false},
        {"a report that does not decode", Saved::undecodable, false},
        {"the log replaced since", Saved::logReplacedAfter, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home("qvr");
        const std::string older = home.path() + "/.claude/projects/p/older.jsonl";
        const std::string newer = home.path() + "/.claude/projects/p/newer.jsonl";
        writeFile(older, line(assistantLine("o1", {{"output_tokens", 5}})));
        writeFile(newer, line(assistantLine("n1", {{"output_tokens", 7}})) +
                             line(assistantLine("n2", {{"output_tokens", 8}})) +
                             line(Json{{"type", "user"}, {"message", std::string(64 << 10, 'x')}}));
        setAge(older, 900);
        setAge(newer, 60);
        auto clock = std::make_shared<ManualClock>(kNow);
        Json saved;
        {
            ClaudeUsageProvider first(home.path(), clock);
            ASSERT_EQ(first.pollLatestEvents().size(), 3u);
            saved = first.savedPositions();
        }
        ASSERT_EQ(saved.size(), 2u);
        for (Json& entry : saved) {
            ASSERT_TRUE(entry.contains("report"));
            // Marked, so that a report made by reading tells itself apart.
            entry["report"]["modelId"] = "kept";
            if (c.saved == Saved::withoutReport) entry.erase("report");
            if (c.saved == Saved::undecodable) entry["report"] = Json{{"agentType", "claude"}};
        }
        if (c.saved == Saved::logReplacedAfter) {
            std::filesystem::remove(newer);
            writeFile(newer, line(assistantLine("r1", {{"output_tokens", 9}})));
            setAge(newer, 30);
        }

        ClaudeUsageProvider restarted(home.path(), clock);
        restarted.restorePositions(saved);
        const size_t replacedEvents = c.saved == Saved::logReplacedAfter ? 1 : 0;
        EXPECT_EQ(restarted.pollLatestEvents().size(), replacedEvents);
        const uint64_t bytesBefore = bytesReadByThisProcess();
        auto report = restarted.latestBudgetReport();
        ASSERT_TRUE(report);
        if (c.fromKeptReport) {
            EXPECT_EQ(report->modelId, std::optional<std::string>("kept"));
            EXPECT_EQ(report->sessionUsage.outputTokens, 8);
            EXPECT_LT(bytesReadByThisProcess() - bytesBefore, 16u << 10);  // the 64 KiB log not read for it
        } else {
            EXPECT_EQ(report->modelId, std::optional<std::string>("claude-3-5-sonnet-20241022"));
            EXPECT_EQ(report->sessionUsage.outputTokens, c.saved == Saved::logReplacedAfter ? 9 : 8);
        }
        // Whichever way it came, the newest file's report is kept with its
        // position: the next restart reads nothing for it.
        bool kept = false;
        for (const Json& entry : restarted.savedPositions())
            if (entry.at("path") == newer) kept = entry.contains("report");
        EXPECT_TRUE(kept);
    }
}

TEST(ClaudeUsageProvider, ReadsChangesAsTheyHappenWithoutAPollTimer) {
    // An interval no test waits for: whatever is read below was read because the folder changed.
    ClaudeUsageProvider provider({}, std::make_shared<ManualClock>(kNow), std::chrono::hours(1));
    TurnRecorder recorder;
    // ~/.claude/projects does not exist yet.
    provider.startMonitoring(recorder.callback());
    EXPECT_TRUE(provider.isWatchingChanges());
    EXPECT_TRUE(recorder.turns().empty());

    // The folder appears with a project and a log.
    const std::string first = projects() + "/-home-dev-a/one.jsonl";
    writeFile(first, line(assistantLine("a", {{"output_tokens", 1}})));
    ASSERT_TRUE(waitUntil([&] { return recorder.turns().size() == 1; }));
    // An append to a known log.
    appendFile(first, line(assistantLine("b", {{"output_tokens", 1}})));
    ASSERT_TRUE(waitUntil([&] { return recorder.turns().size() == 2; }));
    // A new project folder, and a subagent's log two levels further down.
    writeFile(projects() + "/-home-dev-b/two.jsonl", line(assistantLine("c", {{"output_tokens", 1}})));
    writeFile(projects() + "/-home-dev-b/two/subagents/agent-1.jsonl", line(assistantLine("d", {{"output_tokens", 1}})));
    ASSERT_TRUE(waitUntil([&] { return recorder.turns().size() == 4; }));
    // A folder removed and made again is watched again.
    std::filesystem::remove_all(projects() + "/-home-dev-a");
    writeFile(projects() + "/-home-dev-a/three.jsonl", line(assistantLine("e", {{"output_tokens", 1}})));
    ASSERT_TRUE(waitUntil([&] { return recorder.turns().size() == 5; }));
    const std::vector<std::string> all = recorder.turns();
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), (std::set<std::string>{"a", "b", "c", "d", "e"}));

    provider.stopMonitoring();
    EXPECT_FALSE(provider.isWatchingChanges());
}

TEST(PollTimer, TicksOnChangesAndFallsBackToTheIntervalWhenTheFolderCannotBeWatched) {
    const std::string root = testHome() + "/watched";
    makeDirs(root + "/a/b");
    std::atomic<int> ticks{0};
    {
        PollTimer timer("test.watch");
        timer.startWatching({WatchedFolder{root, 1, {}}}, std::chrono::milliseconds(20), std::chrono::hours(1),
                            [&] { ++ticks; });
        EXPECT_TRUE(timer.isWatching());
        ASSERT_TRUE(waitUntil([&] { return ticks.load() == 1; }));  // the catch-up tick after the start
        writeFile(root + "/a/x.jsonl", "x\n");
        ASSERT_TRUE(waitUntil([&] { return ticks.load() >= 2; }));
        timer.stop();
        EXPECT_FALSE(timer.isRunning());
    }
    {
        // A name filter: only the database and its journal count.
        PollTimer timer("test.names");
        std::atomic<int> dbTicks{0};
        timer.startWatching({WatchedFolder{root, 0, {"store.db", "store.db-wal"}}}, std::chrono::milliseconds(20),
                            std::chrono::hours(1), [&] { ++dbTicks; });
        ASSERT_TRUE(waitUntil([&] { return dbTicks.load() == 1; }));
        writeFile(root + "/store.db-shm", "lock");
        writeFile(root + "/store.db-wal", "page");
        ASSERT_TRUE(waitUntil([&] { return dbTicks.load() == 2; }));
        timer.stop();
        EXPECT_EQ(dbTicks.load(), 2);
    }
    {
        // More folders than may be watched: ticks every interval instead.
        const std::string big = testHome() + "/big";
        for (size_t i = 0; i <= PollTimer::kMaxWatches; ++i) std::filesystem::create_directories(big + "/" + std::to_string(i));
        PollTimer timer("test.big");
        std::atomic<int> bigTicks{0};
        timer.startWatching({WatchedFolder{big, 1, {}}}, std::chrono::milliseconds(20), std::chrono::milliseconds(20),
                            [&] { ++bigTicks; });
        EXPECT_FALSE(timer.isWatching());
        ASSERT_TRUE(waitUntil([&] { return bigTicks.load() >= 3; }));
    }
}
