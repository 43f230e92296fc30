/*
 * Tests HookEvent's wire format: decoding text through parse, the quick flat reader parseFlat and
 * the full reader (parseJson then fromJson), encoding through toJsonData, and the constructor's
 * session-id rule. Every decode passes the fixed clock kNow, so an event whose timestamp is
 * missing or unusable gets the same time from each reader and compares equal. Tables of cases pin
 * how each field's wire form maps to a value, a default or a failure. A seeded mutation loop
 * checks that whatever parseFlat accepts, the full reader reads into an equal event.
 */
#include <gtest/gtest.h>

#include <random>

#include "Hooks/HookEvent.h"

using namespace quorvel;

namespace {

// The half second keeps the value exact in a double, so the timestamp fallbacks can be compared
// with plain equality.
const Date kNow = Date::fromSecondsSince1970(1'800'000'000.5);

// parse reports failure by throwing HookEventDecodingError, which the failure tests rely on.
HookEvent decode(const std::string& text) { return HookEvent::parse(text, kNow); }

// What the full JSON reader makes of the text; nullopt when it fails.
std::optional<HookEvent> decodedByTheFullReader(std::string_view text) {
    // Both stages can fail: parseJson returns an empty optional, while fromJson throws.
    auto json = parseJson(text);
    if (!json) return std::nullopt;
    try {
        // Turning the throw into nullopt lets the result be compared directly with parseFlat's
        // optional.
        return HookEvent::fromJson(*json, kNow);
    } catch (const HookEventDecodingError&) {
        return std::nullopt;
    }
}

// A relay's own message, every key filled.
std::string relayMessage() {
    // Built through the constructor and encoded, so the text is exactly what toJsonData writes.
    // The quick-reader table expects parseFlat to accept it.
    return HookEvent({.schema = 1, .agent = AgentType::codex, .sessionId = "0f6c1c7e-5d2b-4bb0-9a49-1c2f3e4d5a6b",
                      .state = AgentState::working, .timestamp = Date::fromSecondsSince1970(1765700000.123),
                      .pid = 4242, .cwd = "/home/dev/projects/quorvel",
                      .tokens = {.inputTokens = 1200, .outputTokens = 340, .cachedTokens = 7, .reasoningTokens = 0},
                      .model = "gpt-5", .turnId = "t-9"})
        .toJsonData();
}

} // namespace

// Agent and state names match regardless of case. An unknown agent becomes custom and an unknown
// state becomes unknown, with no error. A session id that is missing, empty, null or not a string
// falls back to agent-pid, or agent-default without a pid. A blank-but-nonempty string is kept as
// written. A pid outside int32 is dropped. A non-numeric timestamp falls back to now, while 0 and
// 1e300 are kept.
TEST(HookEventDecoding, TableOfWireForms) {
    struct Case {
        const char* json;
        AgentType agent;
        AgentState state;
        std::string sessionId;
        std::optional<int32_t> pid;
        double timestamp;
    };
    // Every expected timestamp is exact in binary, so the comparison below can use exact equality.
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
        // The -2147483648 case shows that the minimum int32 pid is kept and yields the session id
        // claude--2147483648.
        EXPECT_EQ(e.timestamp.secondsSince1970(), c.timestamp);
    }
}

// Optional fields keep a value only when it has the right type and range. A schema of 7 survives,
// INT64_MAX and a negative count survive, a quoted number and 1.5 become nullopt, and the unknown
// nested key is ignored.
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

    // A quoted schema falls back to 1, and 9223372036854775808 (INT64_MAX + 1) or 1e300 give no
    // token count. The string "42" gives no pid, and null, 5 or [] give nullopt for the string
    // fields.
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

// Decoding fails on text that is not a JSON object, and on a missing, null or non-string agent or
// state, even when other fields are valid. It also fails on invalid UTF-8, on truncation and on a
// number that overflows a double. Unknown names, as in the table above, do not fail.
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
    // If decode does not throw here, the loop's EXPECT_THROW has already reported it. This block
    // only checks the message text for a missing key.
    try {
        decode(R"({"agent":"claude"})");
    } catch (const HookEventDecodingError& e) {
        EXPECT_STREQ(e.what(), "The data couldn\u2019t be read because it is missing.");
    }
    // A 64 KiB input made of one repeated non-ASCII byte must still end in the decoding error.
    std::string garbage(65536, '\x9f');
    EXPECT_THROW(decode(garbage), HookEventDecodingError);
}

// The quick reader takes the flat ASCII form relays write and leaves the rest
// to the full reader; whatever it takes, it reads as the full reader does.
TEST(HookEventDecoding, QuickReaderTakesTheRelaysFormAndReadsItAsTheFullReader) {
    struct Case {
        std::string json;
        // When false, the text is handed to the full reader, which may still decode it or may
        // reject it.
        bool quick;   // whether the quick reader takes it
    };
    // The accepted cases outline the quick form. It is a flat object with ASCII string values, no
    // escapes and no control bytes other than DEL, and keys that are not repeated. Numbers have at
    // most 18 significant digits and do not round to zero or infinity; a long exponent is still
    // taken. BOMs, form feeds, trailing bytes or commas, leading zeros, bare signs and nesting
    // fall outside it.
    const Case cases[] = {
        {relayMessage(), true},
        {" \t\r\n{ \"agent\" : \"claude\" ,\n\"state\":\"idle\" } \n", true},
        {R"({"agent":"CLAUDE","state":"Working","extra":true,"more":false,"none":null,"n":-0,"x":"a/b"})", true},
        {R"({"agent":"claude","state":"idle","pid":-2147483648,"schema":2.0,"input_tokens":1.5e3})", true},
        {R"({"agent":"claude","state":"idle","pid":999999999999999999,"output_tokens":-999999999999999999})", true},
        {R"({"agent":"claude","state":"idle","timestamp":1765700000,"cached_tokens":1E2,"reasoning_tokens":2e-1})",
         true},
        {R"({"agent":"claude","state":"idle","timestamp":-1.5,"session_id":"","cwd":7,"model":[]})", false},
        {R"({"agent":"claude","state":"idle","session_id":5,"turn_id":null,"model":"m"})", true},
        {R"({"agent":"claude","state":"idle","pid":3000000000,"schema":"2"})", true},
        {"{\"agent\":\"claude\",\"state\":\"idle\",\"cwd\":\"a\x7f b\"}", true},   // DEL is plain JSON text
        {R"({"agent":"claude","state":"idle","timestamp":-0,"pid":-0.0,"schema":-0e3})", true},
        {R"({"agent":"claude","state":"idle","timestamp":123456789012345678,"input_tokens":4.00000000000000000001})",
         true},   // 18 digits a double rounds; a float that rounds to an integer
        {R"({"agent":"claude","state":"idle","timestamp":5e-324})", true},                    // the least subnormal
        {R"({"agent":"claude","state":"idle","timestamp":1.7976931348623157e308})", true},    // the greatest double
        {R"({"agent":"claude","state":"idle","timestamp":1e0000000000000000000009})", true},
        {R"({"agent":"claude","state":"idle","timestamp":0.30000000000000001665334536938,"pid":1E+2})", true},
        // Outside the quick form: the full reader decides.
        {R"({"agent":"claude","state":"idle","input_tokens":9223372036854775807})", false},    // 19 digits
        {R"({"agent":"claude","state":"idle","input_tokens":-9223372036854775808})", false},
        {R"({"agent":"claude","state":"idle","timestamp":1e999})", false},                    // beyond a double
        {R"({"agent":"claude","state":"idle","timestamp":1e-400})", false},
        {R"({"agent":"claude","state":"idle","timestamp":2.4703282292062327e-324})", false},  // rounds to zero
        {R"({"agent":"claude","state":"idle","timestamp":1.7976931348623159e308})", false},   // rounds to infinity
        {R"({"agent":"claude","state":"idle","input_tokens":1000000000000000000})", false},   // 19 digits that fit
        {"\xEF\xBB\xBF{\"agent\":\"claude\",\"state\":\"idle\"}", false},            // a byte order mark
        {"{\"agent\":\"claude\",\f\"state\":\"idle\"}", false},                     // not JSON's whitespace
        {"{\"agent\":\"claude\",\"state\":\"idle\"}\v", false},
        {R"({"agent":"claude","state":"idle","x":TRUE})", false},
        {R"({"agent":"claude","state":"idle","st\u0061te":"working"})", false},              // a key twice, once escaped
        {R"({"agent":"claude","state":"idle","pid":null,"pid":7})", false},
        {R"({"agent":"claude","state":"idle","pid":-})", false},
        {R"({"agent":"claude","state":"idle","session_id":"a\"b"})", false},                  // an escape
        {R"({"agent":"cl\u0061ude","state":"idle"})", false},
        {"{\"agent\":\"claude\",\"state\":\"idle\",\"cwd\":\"/home/jos\xC3\xA9\"}", false},   // UTF-8
        {"{\"agent\":\"claude\",\"state\":\"idle\",\"cwd\":\"a\tb\"}", false},            // a control byte
        {R"({"agent":"claude","state":"idle","extra":{"nested":[1,2]}})", false},
        {R"({"agent":"claude","state":"idle","agent":"codex"})", false},                       // a key twice
        {R"({"agent":"claude","state":"idle","pid":1,"pid":2})", false},
        {R"({"agent":"claude","state":"idle"} x)", false},                                     // trailing bytes
        {R"({"agent":"claude","state":"idle",})", false},
        {R"({"agent":"claude","state":"idle","pid":01})", false},
        {R"({"agent":"claude","state":"idle","pid":1.})", false},
        {R"({"agent":"claude","state":"idle","pid":+1})", false},
        {R"({"agent":"claude","state":"idle","x":tru})", false},
        {R"({"agent":"claude","state":"idle")", false},
        {R"({"agent":"claude"})", false},                                                      // the full reader's error
        {R"({"agent":"claude","state":null})", false},
        {R"({"agent":"claude","state":5})", false},
        {R"({})", false},
        {R"([{"agent":"claude","state":"idle"}])", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // The quick acceptance must match the table's flag, so regressions in either direction
        // show up.
        const std::optional<HookEvent> quick = HookEvent::parseFlat(c.json, kNow);
        EXPECT_EQ(quick.has_value(), c.quick);
        const std::optional<HookEvent> full = decodedByTheFullReader(c.json);
        // Optional equality compares the decoded events field by field whenever the quick reader
        // took the text.
        if (quick) EXPECT_EQ(quick, full);
        // parse gives what the full reader gives, or its error.
        if (full)
            EXPECT_EQ(decode(c.json), full);
        else
            EXPECT_THROW(decode(c.json), HookEventDecodingError);
    }
}

// Seeded mutations of a relay's message (bytes replaced, inserted or removed,
// biased towards JSON's own characters): every one the quick reader takes, the
// full reader reads alike.
TEST(HookEventDecoding, QuickReaderAgreesWithTheFullReaderOnMutatedMessages) {
    const std::string base = relayMessage();
    // JSON punctuation, digits, escape letters and whitespace dominate, with a few bytes outside
    // printable ASCII, so mutations often stay near valid JSON.
    const std::string alphabet = "{}[]\":,.-+eE0123456789 \t\nabcdefnrstulx\\\x7f\x01\xC3\xA9";
    // A fixed seed makes every mutation, and any failure, reproducible.
    std::mt19937 random(20261215);
    // n is always at least 1 here, because text.size() + 1 and the alphabet size are both
    // positive.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    int quickTaken = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = base;
        // One to three edits per message. A position equal to the size allows an insertion at the
        // end, but a replacement or erase at that position does nothing.
        for (size_t edits = 1 + pick(3); edits > 0; --edits) {
            const size_t at = pick(text.size() + 1);
            switch (pick(3)) {
            case 0:
                if (at < text.size()) text[at] = alphabet[pick(alphabet.size())];
                break;
            case 1: text.insert(at, 1, alphabet[pick(alphabet.size())]); break;
            default:
                if (at < text.size()) text.erase(at, 1);
                break;
            }
        }
        const std::optional<HookEvent> quick = HookEvent::parseFlat(text, kNow);
        if (!quick) continue;
        ++quickTaken;
        // ASSERT stops at the first disagreement and prints the mutated text for reproduction.
        ASSERT_EQ(quick, decodedByTheFullReader(text)) << text;
    }
    // Enough of them stay in the quick form for the comparison to mean something.
    EXPECT_GT(quickTaken, 2000);
}

TEST(HookEventEncoding, WritesTheWireKeysInOrder) {
    // Only agent, state and timestamp are set. The output has schema, agent, session_id, state and
    // timestamp in that order, and omits absent optional keys. A whole-second timestamp keeps a
    // trailing .0.
    HookEvent bare({.agent = AgentType::claude, .state = AgentState::idle,
                    .timestamp = Date::fromSecondsSince1970(1765700000.0)});
    EXPECT_EQ(bare.toJsonData(),
              R"({"schema":1,"agent":"claude","session_id":"claude-default","state":"idle","timestamp":1765700000.0})");

    // The quote in the session id must come out escaped as \", while the UTF-8 bytes in cwd are
    // written through unescaped.
    HookEvent full({.agent = AgentType::codex, .sessionId = "s\"1", .state = AgentState::working,
                    .timestamp = Date::fromSecondsSince1970(0.25), .pid = 42, .cwd = "/home/u/\xC3\xA9",
                    .tokens = {.inputTokens = 1, .outputTokens = 2, .cachedTokens = 3, .reasoningTokens = 4},
                    .model = "m", .turnId = "t"});
    EXPECT_EQ(full.toJsonData(),
              R"({"schema":1,"agent":"codex","session_id":"s\"1","state":"working","timestamp":0.25,"pid":42,)"
              "\"cwd\":\"/home/u/\xC3\xA9\",\"input_tokens\":1,\"output_tokens\":2,\"cached_tokens\":3,"
              R"("reasoning_tokens":4,"model":"m","turn_id":"t"})");
    // Decoding the encoded text gives back an equal event, so encoding and decoding agree on every
    // field.
    EXPECT_EQ(HookEvent::parse(full.toJsonData(), kNow), full);

    HookEvent infinite = bare;
    infinite.timestamp = Date::fromSecondsSince1970(INFINITY);
    // A timestamp with no JSON number form makes encoding throw rather than write text.
    EXPECT_THROW(infinite.toJsonData(), HookEventEncodingError);
    // A working directory with invalid UTF-8 still gives valid JSON.
    HookEvent odd = bare;
    odd.cwd = std::string("/tmp/\xff");
    // Only the result's parseability is checked, not how the bad byte is written.
    EXPECT_TRUE(parseJson(odd.toJsonData()).has_value());
}

TEST(HookEventInit, SessionIdRule) {
    // Without an explicit session id, the constructor derives agent-pid, or agent-default with no
    // pid.
    EXPECT_EQ(HookEvent({.agent = AgentType::claude, .pid = 4242}).sessionId, "claude-4242");
    EXPECT_EQ(HookEvent({.agent = AgentType::codex}).sessionId, "codex-default");
    // An explicit empty id is kept by the constructor, whereas decoding an empty session_id falls
    // back to the derived id.
    EXPECT_EQ(HookEvent({.agent = AgentType::codex, .sessionId = ""}).sessionId, "");
    // An explicit id takes precedence over the pid.
    EXPECT_EQ(HookEvent({.agent = AgentType::codex, .sessionId = "abc", .pid = 1}).sessionId, "abc");
}

