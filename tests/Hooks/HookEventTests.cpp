#include <gtest/gtest.h>

#include "Hooks/HookEvent.h"

using namespace quorvel;

namespace {

const Date kNow = Date::fromSecondsSince1970(1'800'000'000.5);

HookEvent decode(const std::string& text) { return HookEvent::parse(text, kNow); }

} // namespace

TEST(HookEventDecoding, TableOfWireForms) {
    struct Case {
        const char* json;
        AgentType agent;
        AgentState state;
        std::string sessionId;
        std::optional<int32_t> pid;
        double timestamp;
    };
    const double now = kNow.secondsSince1970();
    const Case cases[] = {
        {R"({"agent":"CLAUDE","state":"Working"})", AgentType::claude, AgentState::working, "claude-default",
         std::nullopt, now},
        {R"({"agent":"chatgpt","state":"thinking","pid":77})", AgentType::custom, AgentState::unknown, "custom-77", 77,
         now},
        {R"({"agent":"codex","state":"idle","pid":12,"session_id":""})", AgentType::codex, AgentState::idle,
         "codex-12", 12, now},
        {R"({"agent":"codex","state":"idle","pid":12,"session_id":5})", AgentType::codex, AgentState::idle, "codex-12",
         12, now},
        {R"({"agent":"codex","state":"idle","session_id":null})", AgentType::codex, AgentState::idle, "codex-default",
         std::nullopt, now},
        {R"({"agent":"gemini","state":"waiting","session_id":"   "})", AgentType::gemini, AgentState::waiting, "   ",
         std::nullopt, now},
        {R"({"agent":"claude","state":"idle","timestamp":"2026-01-01T00:00:00Z"})", AgentType::claude,
         AgentState::idle, "claude-default", std::nullopt, now},
        {R"({"agent":"claude","state":"idle","timestamp":0})", AgentType::claude, AgentState::idle, "claude-default",
         std::nullopt, 0},
        {R"({"agent":"claude","state":"idle","timestamp":1765700000.125})", AgentType::claude, AgentState::idle,
         "claude-default", std::nullopt, 1765700000.125},
        {R"({"agent":"claude","state":"idle","timestamp":1e300})", AgentType::claude, AgentState::idle,
         "claude-default", std::nullopt, 1e300},
        {R"({"agent":"claude","state":"idle","pid":3000000000})", AgentType::claude, AgentState::idle,
         "claude-default", std::nullopt, now},
        {R"({"agent":"claude","state":"idle","pid":-2147483648})", AgentType::claude, AgentState::idle,
         "claude--2147483648", INT32_MIN, now},
        {R"({"agent":"\u0130DER","state":"COMPLETED"})", AgentType::custom, AgentState::completed, "custom-default",
         std::nullopt, now},
        {R"({"agent":"Aider","state":"WOR\u212AING"})", AgentType::aider, AgentState::working, "aider-default",
         std::nullopt, now},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        HookEvent e = decode(c.json);
        EXPECT_EQ(e.schema, 1);
        EXPECT_EQ(e.agent, c.agent);
        EXPECT_EQ(e.state, c.state);
        EXPECT_EQ(e.sessionId, c.sessionId);
        EXPECT_EQ(e.pid, c.pid);
        EXPECT_EQ(e.timestamp.secondsSince1970(), c.timestamp);
    }
}

TEST(HookEventDecoding, OptionalFieldsTakeTheirDefaultOnAnyOtherType) {
    HookEvent e = decode(R"({"schema":7,"agent":"codex","state":"working","session_id":"s","cwd":"/w",
        "input_tokens":9223372036854775807,"output_tokens":-5,"cached_tokens":"12","reasoning_tokens":1.5,
        "model":"gpt-4o","turn_id":"t1","extra":{"nested":[1,2]}})");
    EXPECT_EQ(e.schema, 7);
    EXPECT_EQ(e.cwd, "/w");
    EXPECT_EQ(e.inputTokens, INT64_MAX);
    EXPECT_EQ(e.outputTokens, -5);
    EXPECT_EQ(e.cachedTokens, std::nullopt);
    EXPECT_EQ(e.reasoningTokens, std::nullopt);
    EXPECT_EQ(e.model, "gpt-4o");
    EXPECT_EQ(e.turnId, "t1");

    HookEvent d = decode(R"({"schema":"2","agent":"codex","state":"working","cwd":5,"model":null,"turn_id":[],
        "input_tokens":9223372036854775808,"output_tokens":1e300,"pid":"42"})");
    EXPECT_EQ(d.schema, 1);
    EXPECT_EQ(d.cwd, std::nullopt);
    EXPECT_EQ(d.model, std::nullopt);
    EXPECT_EQ(d.turnId, std::nullopt);
    EXPECT_EQ(d.inputTokens, std::nullopt);
    EXPECT_EQ(d.outputTokens, std::nullopt);
    EXPECT_EQ(d.pid, std::nullopt);
}

TEST(HookEventDecoding, FailsOnlyWithoutUsableAgentAndState) {
    const char* bad[] = {
        "",
        "not json",
        "[1,2,3]",
        "\"claude\"",
        "null",
        R"({"agent":"claude"})",
        R"({"agent":"claude","state":5,"session_id":"s","pid":1})",
        R"({"agent":"claude","state":null})",
        R"({"state":"working"})",
        R"({"agent":["claude"],"state":"working"})",
        "{\"agent\":\"cl\xC3\x28ude\",\"state\":\"working\"}",   // invalid UTF-8
        R"({"agent":"claude","state":"working")",                 // cut off
        R"({"agent":"claude","state":"idle","timestamp":1e999})", // beyond any double
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decode(text), HookEventDecodingError);
    }
    try {
        decode(R"({"agent":"claude"})");
    } catch (const HookEventDecodingError& e) {
        EXPECT_STREQ(e.what(), "The data couldn\u2019t be read because it is missing.");
    }
    std::string garbage(65536, '\x9f');
    EXPECT_THROW(decode(garbage), HookEventDecodingError);
}

TEST(HookEventEncoding, WritesTheWireKeysInOrder) {
    HookEvent bare({.agent = AgentType::claude, .state = AgentState::idle,
                    .timestamp = Date::fromSecondsSince1970(1765700000.0)});
    EXPECT_EQ(bare.toJsonData(),
              R"({"schema":1,"agent":"claude","session_id":"claude-default","state":"idle","timestamp":1765700000.0})");

    HookEvent full({.agent = AgentType::codex, .sessionId = "s\"1", .state = AgentState::working,
                    .timestamp = Date::fromSecondsSince1970(0.25), .pid = 42, .cwd = "/home/u/\xC3\xA9",
                    .tokens = {.inputTokens = 1, .outputTokens = 2, .cachedTokens = 3, .reasoningTokens = 4},
                    .model = "m", .turnId = "t"});
    EXPECT_EQ(full.toJsonData(),
              R"({"schema":1,"agent":"codex","session_id":"s\"1","state":"working","timestamp":0.25,"pid":42,)"
              "\"cwd\":\"/home/u/\xC3\xA9\",\"input_tokens\":1,\"output_tokens\":2,\"cached_tokens\":3,"
              R"("reasoning_tokens":4,"model":"m","turn_id":"t"})");
    EXPECT_EQ(HookEvent::parse(full.toJsonData(), kNow), full);

    HookEvent infinite = bare;
    infinite.timestamp = Date::fromSecondsSince1970(INFINITY);
    EXPECT_THROW(infinite.toJsonData(), HookEventEncodingError);
    // A working directory with invalid UTF-8 still gives valid JSON.
    HookEvent odd = bare;
    odd.cwd = std::string("/tmp/\xff");
    EXPECT_TRUE(parseJson(odd.toJsonData()).has_value());
}

TEST(HookEventInit, SessionIdRule) {
    EXPECT_EQ(HookEvent({.agent = AgentType::claude, .pid = 4242}).sessionId, "claude-4242");
    EXPECT_EQ(HookEvent({.agent = AgentType::codex}).sessionId, "codex-default");
    EXPECT_EQ(HookEvent({.agent = AgentType::codex, .sessionId = ""}).sessionId, "");
    EXPECT_EQ(HookEvent({.agent = AgentType::codex, .sessionId = "abc", .pid = 1}).sessionId, "abc");
}

