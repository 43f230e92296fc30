/*
 * Tests for the quorvel-relay command: argument parsing, building a HookEvent from the options,
 * finding the agent process behind shells, and running the relay binary against a ScriptedServer
 * or the application's HookEventReceiver. The in-process tests call relay::parseArguments,
 * buildEvent and agentProcessId directly. The process tests start the relay through runProcess and
 * decode what the server received. Together they show that the relay sends an event built from its
 * arguments when both agent and state are given, and otherwise forwards standard input unchanged.
 * It always exits 0 with no output, except for the help text.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "Foundation/Paths.h"
#include "Hooks/HookEventReceiver.h"
#include "Hooks/HookTestSupport.h"
#include "Hooks/RelayCommand.h"
#include "Usage/UsageRecords.h"
#include "support/TestSupport.h"

using namespace quorvel;
using namespace quorvel::test;
using namespace std::chrono_literals;

namespace {

// The program name goes first, as main would receive it. The c_str pointers stay valid because
// args lives until parseArguments returns.
relay::Options parse(std::vector<std::string> args) {
    std::vector<const char*> argv{"quorvel-relay"};
    for (auto& a : args) argv.push_back(a.c_str());
    return relay::parseArguments(static_cast<int>(argv.size()), argv.data());
}

HookEvent decoded(const std::string& bytes) { return HookEvent::parse(bytes, Date()); }

} // namespace

TEST(RelayArguments, OptionTable) {
    struct Case {
        std::vector<std::string> args;
        relay::Options expected;
    };
    // Integer options that overflow their type are dropped: 3000000000 does not fit an int32 pid,
    // and 12345678901234567890 does not fit an int64. The exact limits INT64_MAX and INT32_MIN are
    // kept. Spaces, hex, a lone sign and a trailing option with no value are all rejected.
    // "--agent=claude", "-as" and "--AGENT" are not recognised, so options match exactly and are
    // case-sensitive.
    const Case cases[] = {
        {{"--agent", "Claude", "--state", "WORKING"}, {.agent = "Claude", .state = "WORKING"}},
        {{"-a", "x", "-s", "y", "-id", "i", "-p", "7", "-c", "/d", "-m", "m"},
         {.agent = "x", .state = "y", .sessionId = "i", .pid = 7, .cwd = "/d", .model = "m"}},
        {{"--session", "s", "--turn", "t", "--tokens-in", "1", "--tokens-out", "2", "--tokens-cache", "3",
          "--tokens-reasoning", "4", "--socket", "/s"},
         {.sessionId = "s",
          .tokens = {.inputTokens = 1, .outputTokens = 2, .cachedTokens = 3, .reasoningTokens = 4},
          .turnId = "t", .socket = "/s"}},
        {{"--session-id", "s", "--turn-id", "t", "--input-tokens", "-5", "--output-tokens", "+7"},
         {.sessionId = "s", .tokens = {.inputTokens = -5, .outputTokens = 7}, .turnId = "t"}},
        // An integer that does not parse leaves the option out and is skipped itself.
        {{"--pid", "abc", "--state", "working", "--agent", "codex"}, {.agent = "codex", .state = "working"}},
        {{"--input-tokens", "12345678901234567890"}, {}},
        {{"--input-tokens", "9223372036854775807"}, {.tokens = {.inputTokens = INT64_MAX}}},
        {{"--pid", "3000000000"}, {}},
        {{"--pid", "-2147483648"}, {.pid = INT32_MIN}},
        {{"--pid", "", "--pid", " 5", "--pid", "5 ", "--pid", "0x5", "--pid", "+", "--pid"}, {}},
        // ...and the earlier value stays.
        {{"--input-tokens", "5", "--input-tokens", "x"}, {.tokens = {.inputTokens = 5}}},
        // A text option takes the next argument, whatever it is.
        {{"--agent", "--state", "idle"}, {.agent = "--state"}},
        {{"--agent", "--help", "--state", "working"}, {.agent = "--help", .state = "working"}},
        {{"--agent", "claude", "--agent", "codex", "--state", "idle"}, {.agent = "codex", .state = "idle"}},
        {{"--agent", "claude", "--state", "idle", "{\"type\":\"agent-turn-complete\"}"},
         {.agent = "claude", .state = "idle"}},
        {{"--agent=claude", "-as", "x", "--AGENT", "y", "--state"}, {}},
        // --input-tokens takes the integer and the scan goes on after it.
        {{"--input-tokens", "--state", "idle"}, {.state = "idle"}},
        {{"--input-tokens", "-3", "--state", "idle"}, {.state = "idle", .tokens = {.inputTokens = -3}}},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        // The joined arguments are printed on failure, so a failing case can be identified.
        EXPECT_EQ(parse(c.args), c.expected) << joined;
    }
    EXPECT_TRUE(parse({"--agent", "claude", "--state", "working", "--help"}).help);
    EXPECT_TRUE(parse({"-h", "--agent", "claude"}).help);
    // Once help is requested, every other field is dropped and only help stays set, wherever the
    // flag appears.
    EXPECT_EQ(parse({"--state", "working", "--help"}), relay::Options{.help = true});
}

TEST(RelayArguments, BuildsTheEvent) {
    Date now = Date::fromSecondsSince1970(1765700000.25);
    // "Claude" and "WORKING" match case-insensitively. With no session id given, one is made from
    // the agent and the pid: "claude-4321".
    HookEvent e = relay::buildEvent(parse({"--agent", "Claude", "--state", "WORKING"}), now, 4321, "/work/dir");
    EXPECT_EQ(e.schema, 1);
    EXPECT_EQ(e.agent, AgentType::claude);
    EXPECT_EQ(e.state, AgentState::working);
    EXPECT_EQ(e.sessionId, "claude-4321");
    EXPECT_EQ(e.pid, 4321);
    EXPECT_EQ(e.cwd, "/work/dir");
    EXPECT_EQ(e.timestamp, now);

    // An unknown agent becomes custom and an unknown state becomes unknown. --pid and --cwd
    // override the process id and directory passed in, and an explicit empty session id stays
    // empty instead of taking the default.
    e = relay::buildEvent(parse({"-a", "robot", "-s", "dreaming", "--pid", "12", "--cwd", "/x", "--session-id", "",
                                 "--input-tokens", "5", "-m", "M", "--turn", "t"}),
                          now, 4321, std::nullopt);
    EXPECT_EQ(e.agent, AgentType::custom);
    EXPECT_EQ(e.state, AgentState::unknown);
    EXPECT_EQ(e.sessionId, "");
    EXPECT_EQ(e.pid, 12);
    EXPECT_EQ(e.cwd, "/x");
    EXPECT_EQ(e.inputTokens, 5);
    EXPECT_EQ(e.model, "M");
    EXPECT_EQ(e.turnId, "t");
    // With neither --cwd nor a directory passed in, cwd stays empty.
    EXPECT_EQ(relay::buildEvent(parse({"-a", "c", "-s", "s"}), now, 1, std::nullopt).cwd, std::nullopt);
}

TEST(RelayAncestry, SkipsShellsUpToThreeSteps) {
    // Each entry maps a pid to its parent, name and executable path.
    std::map<int32_t, relay::ProcessInfo> table = {
        {100, {1, "node", "/usr/bin/node"}},
        {200, {100, "sh", "/usr/bin/dash"}},
        {300, {200, "bash", "/usr/bin/bash"}},
        {400, {300, "hook.sh", "/usr/bin/dash"}},   // a script run by a shell is a shell
        {500, {400, "zsh", ""}},                     // unreadable executable: the name decides
        {600, {1, "fish", "/usr/bin/fish (deleted)"}},
        {700, {600, "sh", "/bin/sh"}},
        {800, {100, "python3", "/usr/bin/python3.11"}},
    };
    // A pid missing from the table reads as unreadable, which is how pid 1 and 999 behave here.
    auto read = [&](int32_t pid) -> std::optional<relay::ProcessInfo> {
        auto it = table.find(pid);
        if (it == table.end()) return std::nullopt;
        return it->second;
    };
    // Tracing 400: hook.sh runs under dash, so it counts as a shell, and the walk goes 400 to 300
    // to 200 to 100. That is three steps, and node is not a shell, so the answer is 100.
    EXPECT_EQ(relay::agentProcessId(100, read), 100);   // the agent itself
    EXPECT_EQ(relay::agentProcessId(200, read), 100);
    EXPECT_EQ(relay::agentProcessId(300, read), 100);
    EXPECT_EQ(relay::agentProcessId(400, read), 100);
    // From 500 the walk takes three shell steps (400, 300, 200) and stops there, even though 200
    // is itself a shell.
    EXPECT_EQ(relay::agentProcessId(500, read), 200);   // three steps at most
    // fish counts as a shell even with the " (deleted)" suffix, but its parent, pid 1, cannot be
    // read, so the walk stops at 600.
    EXPECT_EQ(relay::agentProcessId(700, read), 600);   // no parent above the shell
    EXPECT_EQ(relay::agentProcessId(800, read), 800);
    EXPECT_EQ(relay::agentProcessId(999, read), 999);   // unreadable: the parent as it is

    // This reads the real process table, not the lambda.
    auto self = relay::readProcess(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->parentPid, ::getppid());
    EXPECT_FALSE(self->executable.empty());
}

// Each test gets its own temporary directory and socket path.
struct RelayProcess : ::testing::Test {
    TempDir dir{"qvl"};
    std::string socket = dir.file("r.sock");
};

TEST_F(RelayProcess, SendsTheEventBuiltFromItsArguments) {
    ScriptedServer server(socket, ScriptedServer::Behaviour::replyOk);
    std::string unread;
    // Because agent and state are both given, the event is built from the arguments. The JSON on
    // standard input and the trailing JSON argument are both ignored.
    ProcessResult r = runProcess({relayPath(), "--agent", "Claude", "--state", "WORKING", "--socket", socket,
                                  "--input-tokens", "100", "--model", "gpt-4o", "{\"trailing\":\"json\"}"},
                                 {.stdinData = std::string("{\"agent\":\"gemini\",\"state\":\"idle\"}"),
                                  .keepStdinOpen = true, .cwd = dir.path(), .unreadStdin = &unread});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(server.waitForMessages(1));
    HookEvent e = decoded(server.messages()[0]);
    EXPECT_EQ(e.agent, AgentType::claude);
    EXPECT_EQ(e.state, AgentState::working);
    EXPECT_EQ(e.schema, 1);
    // The relay's parent is this test process, so that pid is reported.
    EXPECT_EQ(e.pid, ::getpid());
    EXPECT_EQ(e.sessionId, "claude-" + std::to_string(::getpid()));
    EXPECT_EQ(e.cwd, dir.path());
    EXPECT_EQ(e.inputTokens, 100);
    EXPECT_EQ(e.model, "gpt-4o");
    EXPECT_GT(e.timestamp.secondsSince1970(), 1.7e9);
    // Standard input was left alone.
    EXPECT_EQ(unread, "{\"agent\":\"gemini\",\"state\":\"idle\"}");
}

TEST_F(RelayProcess, ReportsTheProcessBehindTheShellThatRanIt) {
    ScriptedServer server(socket, ScriptedServer::Behaviour::replyOk);
    // "; true" keeps the shell alive between us and the relay.
    ProcessResult r = runProcess({"/bin/sh", "-c", relayPath() + " --agent codex --state idle --socket " + socket +
                                                       " --pid abc; true"});
    EXPECT_EQ(r.exitStatus, 0);
    ASSERT_TRUE(server.waitForMessages(1));
    HookEvent e = decoded(server.messages()[0]);
    EXPECT_EQ(e.pid, ::getpid());
    EXPECT_EQ(e.agent, AgentType::codex);
}

TEST_F(RelayProcess, ForwardsStandardInputByteForByte) {
    ScriptedServer server(socket, ScriptedServer::Behaviour::replyOk);
    const std::string event = " {\"agent\" : \"opencode\",\t\"state\":\"working\", \"x\":\"\xC3\xA9\"}\r\n";
    // With only --agent, or with no event options at all, the relay does not build an event and
    // forwards standard input instead.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--agent", "claude"}, {}}) {
        std::vector<std::string> argv{relayPath(), "--socket", socket};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = runProcess(argv, {.stdinData = event});
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out + r.err, "");
    }
    ASSERT_TRUE(server.waitForMessages(2));
    // Leading spaces, tabs, the CRLF and the non-ASCII bytes all arrive unchanged.
    EXPECT_EQ(server.messages()[0], event);
    EXPECT_EQ(server.messages()[1], event);

    // Empty input sends nothing.
    ProcessResult empty = runProcess({relayPath(), "--socket", socket, "--state", "idle"}, {.stdinData = ""});
    EXPECT_EQ(empty.exitStatus, 0);
    ProcessResult none = runProcess({relayPath(), "--socket", socket});
    EXPECT_EQ(none.exitStatus, 0);
    // The server takes connections in the order they were made: once a
    // marker sent afterwards has arrived, any connection of the two runs
    // above would have been counted before it.
    ProcessResult marker = runProcess({relayPath(), "--socket", socket}, {.stdinData = event});
    EXPECT_EQ(marker.exitStatus, 0);
    ASSERT_TRUE(server.waitForMessages(3));
    EXPECT_EQ(server.messages()[2], event);
    EXPECT_EQ(server.connectionCount(), 3u);
}

TEST_F(RelayProcess, StandardInputThatNeverEndsIsCutOffAfterASecond) {
    ScriptedServer server(socket, ScriptedServer::Behaviour::replyOk);
    // Standard input is kept open without an end, so the relay sends the partial text it has read
    // once its read time limit ends.
    ProcessResult r = runProcess({relayPath(), "--socket", socket}, {.stdinData = "{\"agent\":", .keepStdinOpen = true});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_LT(r.seconds, 10);
    ASSERT_TRUE(server.waitForMessages(1));
    EXPECT_EQ(server.messages()[0], "{\"agent\":");
}

TEST_F(RelayProcess, HelpPrintsTheUsageLineOnly) {
    ScriptedServer server(socket, ScriptedServer::Behaviour::replyOk);
    for (auto flag : {"--help", "-h"}) {
        // With --help present, only the usage line is printed and nothing is sent, although a
        // server is listening and a state is given.
        ProcessResult r = runProcess({relayPath(), "--state", "working", "--socket", socket, flag});
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out,
                  "Usage: quorvel-relay --agent <name> --state <state> [--session-id <id>] [--input-tokens <n>] "
                  "[--output-tokens <n>] [--cached-tokens <n>] [--reasoning-tokens <n>] [--model <model>]\n");
        EXPECT_EQ(r.err, "");
    }
    // As an option's value it is only a value.
    ProcessResult r = runProcess({relayPath(), "--socket", socket, "--agent", "--help", "--state", "working"});
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(server.waitForMessages(1));
    EXPECT_EQ(decoded(server.messages()[0]).agent, AgentType::custom);
    // A count of one shows that none of the help runs connected.
    EXPECT_EQ(server.connectionCount(), 1u);
}

TEST_F(RelayProcess, ExitsZeroSilentlyWhenNobodyListensOrAnswers) {
    // No server has been bound to this path yet.
    ProcessResult nobody = runProcess({relayPath(), "--agent", "claude", "--state", "idle", "--socket", socket});
    EXPECT_EQ(nobody.exitStatus, 0);
    EXPECT_EQ(nobody.out + nobody.err, "");

    std::string base = dir.path() + "/";
    // A socket path of this length cannot be used, and the relay still stays silent and exits 0.
    ProcessResult tooLong = runProcess({relayPath(), "-a", "claude", "-s", "idle", "--socket",
                                        base + std::string(200, 'x')});
    EXPECT_EQ(tooLong.exitStatus, 0);
    EXPECT_EQ(tooLong.out + tooLong.err, "");

    ScriptedServer mute(socket, ScriptedServer::Behaviour::neverReply);
    ProcessResult waited = runProcess({relayPath(), "--agent", "claude", "--state", "idle", "--socket", socket});
    EXPECT_EQ(waited.exitStatus, 0);
    EXPECT_EQ(waited.out + waited.err, "");
    // The server holds the connection for 10 s; the relay gives up long before.
    EXPECT_LT(waited.seconds, 5);
    EXPECT_EQ(mute.connectionCount(), 1u);
}

TEST_F(RelayProcess, DefaultSocketIsTheApplicationsOwn) {
    // The per-test data directory is long; a short one keeps the socket path within bounds.
    std::string data = dir.path() + "/d";
    // The directory must exist before the server can bind a socket inside it.
    makeDirs(data + "/Quorvel/run");
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ScriptedServer server(paths::hookSocketPath(), ScriptedServer::Behaviour::replyOk);
    EXPECT_EQ(server.path(), data + "/Quorvel/run/quorvel.sock");
    // No --socket is given, so the relay uses that default path.
    ProcessResult r = runProcess({relayPath(), "--agent", "aider", "--state", "completed"});
    EXPECT_EQ(r.exitStatus, 0);
    ASSERT_TRUE(server.waitForMessages(1));
    EXPECT_EQ(decoded(server.messages()[0]).state, AgentState::completed);
}

TEST(RelayBinary, LinksNoQtLibrary) {
    std::string binary = relayPath();
    ASSERT_TRUE(fileExists(binary));
    // readelf lists the dynamic section, including the NEEDED libraries the binary links against.
    ProcessResult r = runProcess({"/usr/bin/readelf", "--dynamic", "--wide", binary});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out.find("Qt"), std::string::npos) << r.out;
    // Nor does any other reference to a Qt library hide in the file.
    std::string contents = readFile(binary);
    EXPECT_EQ(contents.find("libQt"), std::string::npos);
    EXPECT_EQ(contents.find("QCoreApplication"), std::string::npos);
}

TEST_F(RelayProcess, OddInputStillMakesWellFormedMessages) {
    ScriptedServer server(socket, ScriptedServer::Behaviour::replyOk);
    // A working directory and texts that are not UTF-8.
    std::string odd = dir.file("odd\xff");
    makeDirs(odd);
    ProcessResult r = runProcess({relayPath(), "--socket", socket, "-a", "CL\xff", "-s", "working", "-m", "\xc3"},
                                 {.cwd = odd});
    EXPECT_EQ(r.exitStatus, 0);
    // More than 64 KiB on standard input: only the first 64 KiB are sent.
    ProcessResult big = runProcess({relayPath(), "--socket", socket}, {.stdinData = std::string(100000, 'g')});
    EXPECT_EQ(big.exitStatus, 0);
    ASSERT_TRUE(server.waitForMessages(2));
    // The message must still parse as JSON despite the invalid bytes.
    auto json = parseJson(server.messages()[0]);
    ASSERT_TRUE(json) << server.messages()[0];
    HookEvent e = decoded(server.messages()[0]);
    EXPECT_EQ(e.agent, AgentType::custom);
    // The invalid byte in the directory name comes out as U+FFFD (EF BF BD) in the event.
    EXPECT_EQ(e.cwd, dir.path() + "/odd\xEF\xBF\xBD");
    // 100000 bytes go in and 65536 come out.
    EXPECT_EQ(server.messages()[1], std::string(65536, 'g'));
}

TEST_F(RelayProcess, EndToEndThroughTheApplicationsReceiver) {
    auto collector = std::make_shared<test::HookEventCollector>();
    // The real receiver stands in for ScriptedServer, so the message passes through the
    // application's own decoding.
    HookEventReceiver receiver(dir.path() + "/run/quorvel.sock");
    receiver.setDelegate(collector);
    receiver.start();
    ProcessResult r = runProcess({relayPath(), "--socket", receiver.socketPath(), "-a", "codex", "-s", "Working",
                                  "--session-id", "s-1", "--tokens-in", "1000000", "--tokens-out", "1000",
                                  "--tokens-cache", "500", "--tokens-reasoning", "10", "-m", "gpt-4o", "--turn",
                                  "t-7"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out + r.err, "");
    ASSERT_TRUE(waitUntil([&] { return collector->count() == 1; }));
    HookEvent e = collector->events[0];
    EXPECT_EQ(e.agent, AgentType::codex);
    // "Working" is matched case-insensitively.
    EXPECT_EQ(e.state, AgentState::working);
    EXPECT_EQ(e.sessionId, "s-1");
    EXPECT_EQ(e.pid, ::getpid());
    auto usage = usageEventFromHook(e);
    ASSERT_TRUE(usage);
    // The key joins the agent, the session id and the turn id with underscores.
    EXPECT_EQ(usage->deduplicationKey(), "codex_s-1_t-7");
    // 1000000 + 1000 + 10 = 1001010, so the 500 cache tokens are not part of the total.
    EXPECT_EQ(usage->totalTokens, 1001010);
    // The expected cost is the sum of four terms, checked within 1e-12.
    EXPECT_NEAR(*usage->costEstimateUSD, 2.5 + 0.01 + 0.000625 + 0.0001, 1e-12);
}
