// The setup snippets as a user copies them: each must be valid in its target
// file and, run the way its agent runs it, reach the application's socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/Paths.h"
#include "Hooks/AgentExecutables.h"
#include "Hooks/AgentRegistry.h"
#include "Hooks/HookEventReceiver.h"
#include "Hooks/HookTestSupport.h"
#include "Hooks/SetupSnippet.h"
#include "Hooks/SnippetQuoting.h"
#include "support/TestSupport.h"

using namespace quorvel;
using namespace quorvel::test;
namespace fs = std::filesystem;

namespace {

const char* kPython = "/usr/bin/python3";

std::optional<std::string> nodeExecutable() {
    const char* path = std::getenv("PATH");
    return findExecutableOnPath(path ? std::optional<std::string>(path) : std::nullopt, "node");
}

SetupSnippet copied(AgentType type, const std::string& relay) {
    auto adapter = AgentRegistry::shared().adapter(type);
    EXPECT_TRUE(adapter);
    auto snippet = copyableSetupSnippet(*adapter, relay);
    EXPECT_TRUE(snippet) << rawValue(type);
    return snippet.value_or(SetupSnippet{});
}

// Codex's notify line through Python's TOML reader, as JSON.
nlohmann::ordered_json parseToml(const std::string& text) {
    ProcessResult r = runProcess(
        {kPython, "-c", "import json, sys, tomllib; print(json.dumps(tomllib.loads(sys.stdin.read())))"},
        {.stdinData = text});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return nlohmann::ordered_json::parse(r.out, nullptr, false);
}

// Every "command" of a hooks object: event name -> commands, in order.
std::vector<std::pair<std::string, std::string>> hookCommands(const nlohmann::ordered_json& settings) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [event, groups] : settings.at("hooks").items())
        for (const auto& group : groups)
            for (const auto& hook : group.at("hooks")) out.emplace_back(event, hook.at("command").get<std::string>());
    return out;
}

// The application's receiver at the default socket of the test's home, which
// is where a relay started without --socket sends.
struct LiveReceiver {
    std::shared_ptr<test::HookEventCollector> collector = std::make_shared<test::HookEventCollector>();
    HookEventReceiver receiver{paths::hookSocketPath()};
    LiveReceiver() {
        receiver.setDelegate(collector);
        receiver.start();
    }
    // The (agent, state, session) of the next n events, sorted.
    std::vector<std::string> next(size_t n) {
        EXPECT_TRUE(waitUntil([&] { return collector->count() >= n; })) << "expected " << n << " events";
        std::vector<std::string> out;
        for (const HookEvent& e : collector->take())
            out.push_back(std::string(rawValue(e.agent)) + " " + std::string(rawValue(e.state)) + " " + e.sessionId);
        std::sort(out.begin(), out.end());
        return out;
    }
};

// PATH for a program run by an agent: the relay's folder first when asked.
std::string agentPath(bool withRelay) {
    const std::string system = "/usr/local/bin:/usr/bin:/bin";
    return withRelay ? fs::path(relayPath()).parent_path().string() + ":" + system : system;
}

} // namespace

TEST(CopyableSetupSnippet, CaptionIsTheTargetFileAndTheBodyHasNoCommentLine) {
    struct Case {
        AgentType type;
        const char* caption;
        const char* firstLine;
    };
    const Case cases[] = {
        {AgentType::claude, "~/.claude/settings.json", "{"},
        {AgentType::gemini, "~/.gemini/settings.json", "{"},
        {AgentType::codex, "~/.codex/config.toml", "notify = [\"quorvel-relay\", \"--agent\", \"codex\", \"--state\", \"idle\"]"},
        {AgentType::opencode, "~/.config/opencode/plugins/quorvel.js", "import { spawn } from 'child_process';"},
    };
    for (const auto& c : cases) {
        const SetupSnippet s = copied(c.type, "quorvel-relay");
        EXPECT_EQ(s.caption, c.caption) << rawValue(c.type);
        EXPECT_EQ(s.body.substr(0, s.body.find('\n')), c.firstLine) << rawValue(c.type);
        EXPECT_EQ(s.body.find("// Add to"), std::string::npos) << rawValue(c.type);
        EXPECT_EQ(s.body.find("# Add to"), std::string::npos) << rawValue(c.type);
        EXPECT_EQ(s.body.find("// Save as"), std::string::npos) << rawValue(c.type);
        EXPECT_NE(s.body.back(), '\n') << rawValue(c.type);
    }
    for (AgentType t : {AgentType::antigravity, AgentType::cursor, AgentType::windsurf, AgentType::aider})
        EXPECT_EQ(copyableSetupSnippet(*AgentRegistry::shared().adapter(t), "quorvel-relay"), std::nullopt);
}

TEST(CopyableSetupSnippet, EachBodyParsesInItsTargetFormatWithTheExpectedCommands) {
    // Whatever becomes of the relay, the command ends with status 0 and says nothing.
    const std::string goOn = " 2>/dev/null || true";
    for (const std::string relay : {"quorvel-relay", "/opt/quorvel-1.0/bin/quorvel-relay"}) {
        SCOPED_TRACE(relay);
        // Claude Code: strict JSON, the whole file's shape.
        const auto claude = nlohmann::ordered_json::parse(copied(AgentType::claude, relay).body, nullptr, false, false);
        ASSERT_TRUE(claude.is_object());
        ASSERT_EQ(claude.size(), 1u);
        const std::vector<std::pair<std::string, std::string>> claudeWant = {
            {"UserPromptSubmit", relay + " --agent claude --state working" + goOn},
            {"PreToolUse", relay + " --agent claude --state working" + goOn},
            {"PostToolUse", relay + " --agent claude --state working" + goOn},
            {"Stop", relay + " --agent claude --state idle" + goOn},
            {"SessionEnd", relay + " --agent claude --state completed" + goOn},
        };
        EXPECT_EQ(hookCommands(claude), claudeWant);
        EXPECT_EQ(claude["hooks"]["PreToolUse"][0]["matcher"], "*");
        EXPECT_EQ(claude["hooks"]["Stop"][0]["hooks"][0]["timeout"], 5);

        // Gemini CLI: JSON (it would accept comments; there are none left).
        const auto gemini = nlohmann::ordered_json::parse(copied(AgentType::gemini, relay).body, nullptr, false, false);
        ASSERT_TRUE(gemini.is_object());
        const std::vector<std::pair<std::string, std::string>> geminiWant = {
            {"BeforeAgent", relay + " --agent gemini --state working" + goOn},
            {"AfterAgent", relay + " --agent gemini --state idle" + goOn},
            {"BeforeTool", relay + " --agent gemini --state working" + goOn},
            {"AfterTool", relay + " --agent gemini --state working" + goOn},
            {"SessionStart", relay + " --agent gemini --state working" + goOn},
            {"SessionEnd", relay + " --agent gemini --state completed" + goOn},
        };
        EXPECT_EQ(hookCommands(gemini), geminiWant);

        // Codex: TOML; its notify program reports the end of a turn.
        const auto codex = parseToml(copied(AgentType::codex, relay).body);
        EXPECT_EQ(codex, (nlohmann::ordered_json{{"notify", {relay, "--agent", "codex", "--state", "idle"}}}));
    }
}

TEST(CopyableSetupSnippet, OpenCodePluginIsAModuleWithOneAsyncExport) {
    auto node = nodeExecutable();
    if (!node) GTEST_SKIP() << "node is not installed: the OpenCode plug-in's syntax is not checked";
    TempDir dir("qvoc");
    // .mjs: node reads a .js file as CommonJS; OpenCode loads plug-ins as ES modules.
    writeFile(dir.file("quorvel.mjs"), copied(AgentType::opencode, "quorvel-relay").body);
    ProcessResult check = runProcess({*node, "--check", dir.file("quorvel.mjs")});
    EXPECT_EQ(check.exitStatus, 0) << check.err;
    writeFile(dir.file("exports.mjs"),
              "import * as m from './quorvel.mjs';\n"
              "const names = Object.keys(m);\n"
              "console.log(names.join(',') + ' ' + names.map(n => m[n].constructor.name).join(','));\n");
    ProcessResult exports = runProcess({*node, dir.file("exports.mjs")});
    EXPECT_EQ(exports.exitStatus, 0) << exports.err;
    EXPECT_EQ(exports.out, "QuorvelPlugin AsyncFunction\n");
}

// The state a hook command reports: the word after --state.
std::string reportedState(const std::string& command) {
    const size_t at = command.find("--state ") + 8;
    return command.substr(at, command.find(' ', at) - at);
}

// A lookup of this process's environment, as the agents started by the test see it.
std::optional<std::string> ownVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// What the agents do with the pasted snippets, with the real relay, and with a
// relay that cannot run: Claude Code runs each command with /bin/sh -c (it
// blocks on status 2); Gemini CLI replaces $NAME in its settings, then runs the
// command with bash -c (it denies on any status but 0 and 1, and shows a
// silent-stdout hook's stderr as a message); Codex runs its notify array as a
// program and its arguments and never waits for it (a failed start is only
// logged); OpenCode calls the plug-in's event hook, which must not throw.
TEST(CopyableSetupSnippet, PastedSnippetsDeliverWhileTheRelayRunsAndNeverStopTheAgentWhenItCannot) {
    LiveReceiver live;
    auto node = nodeExecutable();
    // A copy of the relay under a folder whose name the shell would split or
    // expand, and Gemini CLI would expand too.
    TempDir oddRoot("qvodd");
    const std::string oddRelay = oddRoot.file("it's $HOME ${HOME} my prefix/bin/quorvel-relay");
    makeDirs(fs::path(oddRelay).parent_path().string());
    enum class Relay { onPath, absolute, deleted, notExecutable, offPath };
    struct Variant {
        const char* label;
        Relay relay;
        bool runs;
    };
    // The last one runs, so that an event sent by mistake in an earlier one shows up there.
    const Variant variants[] = {
        {"bare name, relay on PATH", Relay::onPath, true},
        {"bare name, relay not on the agent's PATH", Relay::offPath, false},
        {"path with a space, a quote and $, relay deleted", Relay::deleted, false},
        {"path with a space, a quote and $, relay not executable", Relay::notExecutable, false},
        {"path with a space, a quote and $, relay there", Relay::absolute, true},
    };
    const std::string agentPid = std::to_string(::getpid());
    for (const auto& v : variants) {
        SCOPED_TRACE(v.label);
        std::error_code ec;
        fs::remove(oddRelay, ec);
        if (v.relay == Relay::absolute || v.relay == Relay::notExecutable) fs::copy_file(relayPath(), oddRelay);
        if (v.relay == Relay::notExecutable) ::chmod(oddRelay.c_str(), 0644);
        const bool bare = v.relay == Relay::onPath || v.relay == Relay::offPath;
        const std::string relay = bare ? "quorvel-relay" : oddRelay;
        const std::string path = "PATH=" + agentPath(v.relay == Relay::onPath);
        std::vector<std::string> want;

        for (AgentType type : {AgentType::claude, AgentType::gemini}) {
            const auto settings = nlohmann::ordered_json::parse(copied(type, relay).body);
            for (const auto& [event, written] : hookCommands(settings)) {
                const std::string command =
                    type == AgentType::gemini ? quoting::expandSettingsVariables(written, ownVariable) : written;
                EXPECT_EQ(command, written) << "Gemini CLI would change the command";
                ProcessResult r = runProcess({"/usr/bin/env", path, type == AgentType::gemini ? "bash" : "/bin/sh", "-c", command});
                EXPECT_EQ(r.exitStatus, 0) << command;
                EXPECT_EQ(r.out + r.err, "") << command;
                // Without --session-id the session is the agent's process: here, this test.
                if (v.runs)
                    want.push_back(std::string(rawValue(type)) + " " + reportedState(command) + " " +
                                   std::string(rawValue(type)) + "-" + agentPid);
            }
        }

        const auto notify = parseToml(copied(AgentType::codex, relay).body)["notify"];
        std::vector<std::string> argv{"/usr/bin/env", path};
        for (const auto& a : notify) argv.push_back(a.get<std::string>());
        argv.push_back(R"({"type":"agent-turn-complete","turn-id":"1"})");
        // env stands in for Codex's own start of the program: 126 or 127 when it cannot start.
        const ProcessResult codex = runProcess(argv);
        EXPECT_EQ(codex.exitStatus, v.runs ? 0 : (v.relay == Relay::notExecutable ? 126 : 127));
        if (v.runs) want.push_back("codex idle codex-" + agentPid);

        if (node) {
            TempDir dir("qvoc");
            writeFile(dir.file("quorvel.mjs"), copied(AgentType::opencode, relay).body);
            writeFile(dir.file("run.mjs"),
                      "import { QuorvelPlugin } from './quorvel.mjs';\n"
                      "process.on('exit', () => console.log('done'));\n"
                      "const hooks = await QuorvelPlugin({});\n"
                      "const status = (id, type) => ({ type: 'session.status', properties: { sessionID: id, status: { type } } });\n"
                      "for (const event of [status('a', 'busy'), status('b', 'retry'), status('c', 'idle'),\n"
                      "    { type: 'session.idle', properties: { sessionID: 'd' } }, { type: 'session.status', properties: { status: { type: 'busy' } } },\n"
                      "    status('e', 'something-new'), { type: 'message.updated', properties: { sessionID: 'f' } }, null])\n"
                      "  await hooks.event({ event });\n");
            ProcessResult r = runProcess({"/usr/bin/env", path, *node, dir.file("run.mjs")});
            EXPECT_EQ(r.exitStatus, 0) << r.err;
            EXPECT_EQ(r.out, "done\n");
            EXPECT_EQ(r.err, "");
            if (v.runs)
                for (const char* e : {"opencode idle c", "opencode idle d", "opencode working a", "opencode working b",
                                      "opencode working opencode-default"})
                    want.push_back(e);
        }
        std::sort(want.begin(), want.end());
        if (!want.empty()) {
            EXPECT_EQ(live.next(want.size()), want);
        }
    }
    if (!node) GTEST_SKIP() << "node is not installed: the OpenCode plug-in is not run";
}

// Texts that need quoting, each read back by the program that reads its
// format: /bin/sh, Python's TOML reader, node.
const std::vector<std::string>& awkwardTexts() {
    static const std::vector<std::string> texts = {
        "/usr/bin/quorvel-relay", "/tmp/my prefix/bin/quorvel-relay", "/tmp/it's/quorvel-relay", "/tmp/$HOME/x",
        "/tmp/a\\b", "/tmp/\"q\"", "/tmp/`id`", "/tmp/*?[x]", "~/x", "#x", "a=b", "/tmp/new\nline", "/tmp/tab\tx",
        "/tmp/\x01" "ctl\x7f", "/tmp/caf\u00e9 \u2028\u2029", "-n", "",
    };
    return texts;
}

TEST(SnippetQuoting, TheShellReadsAQuotedWordBackUnchanged) {
    for (const std::string& text : awkwardTexts()) {
        const std::string word = quoting::shellWord(text);
        // printf receives exactly one argument, the text itself.
        ProcessResult r = runProcess({"/bin/sh", "-c", "printf '[%s]' " + word});
        EXPECT_EQ(r.exitStatus, 0) << word;
        EXPECT_EQ(r.out, "[" + text + "]") << word;
        EXPECT_EQ(quoting::shellWords(word), std::vector<std::string>{text}) << word;
    }
    EXPECT_EQ(quoting::shellWord("/usr/bin/quorvel-relay"), "/usr/bin/quorvel-relay");
    EXPECT_EQ(quoting::shellWord("/tmp/it's"), R"('/tmp/it'\''s')");
}

// Gemini CLI replaces $NAME, ${NAME} and ${NAME:-default} in every settings
// string before its shell sees a hook command.
TEST(SnippetQuoting, SettingsVariablesExpandAsGeminiCliDoes) {
    const quoting::VariableLookup variables = [](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return std::string("/home/u");
        if (name == "EMPTY") return std::string();
        if (name == "X1_y") return std::string("$HOME");
        return std::nullopt;
    };
    const std::pair<const char*, const char*> cases[] = {
        {"$HOME/bin", "/home/u/bin"},
        {"${HOME}/bin", "/home/u/bin"},
        {"'$HOME'", "'/home/u'"},            // quotes mean nothing to it
        {"\\$HOME", "\\/home/u"},          // nor does a backslash
        {"$HOMEX/$X1_y", "$HOMEX/$HOME"},    // longest name; a value is not expanded again
        {"$UNSET ${UNSET}", "$UNSET ${UNSET}"},
        {"${UNSET:-fallback} ${HOME:-no} ${EMPTY:-no}", "fallback /home/u "},
        {"${UNSET:-}|", "|"},
        {"$ $' ${} $-x $.", "$ $' ${} $-x $."},
        {"${:-x} ${A:B}", "${:-x} ${A:B}"},
        {"${HOME", "${HOME"},
        {"a$", "a$"},
        {"$EMPTY.", "."},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(quoting::expandSettingsVariables(text, variables), want) << text;

    // A word written for such a file reads back unchanged: the settings
    // reader leaves it alone, whatever variables are set, and the shell reads it.
    const quoting::VariableLookup everything = [](const std::string&) { return std::optional<std::string>("!"); };
    for (const std::string& text : awkwardTexts()) {
        const std::string word = quoting::shellWordKeptFromSettingsVariables(text);
        EXPECT_EQ(quoting::expandSettingsVariables(word, everything), word);
        ProcessResult r = runProcess({"/bin/bash", "-c", "printf '[%s]' " + word});
        EXPECT_EQ(r.exitStatus, 0) << word;
        EXPECT_EQ(r.out, "[" + text + "]") << word;
        EXPECT_EQ(quoting::shellWords(word), std::vector<std::string>{text}) << word;
    }
    EXPECT_EQ(quoting::shellWordKeptFromSettingsVariables("/opt/q/quorvel-relay"), "/opt/q/quorvel-relay");
    EXPECT_EQ(quoting::shellWordKeptFromSettingsVariables("/a $HOME/${X}"), "'/a $''HOME/$''{X}'");
}

TEST(SnippetQuoting, ShellWordsSplitAsTheShellDoes) {
    // Each command's words as sh hands them to a program, compared with ours.
    const char* commands[] = {
        "a b\tc", R"('a b' "c d" e\ f)", R"("a\"b\\c\$d\x" 'it'\''s')", R"(a""b ''c)", "a\\\nb c",
        R"("/tmp/it's \$HOME"/quorvel-relay --agent claude)", "x # a comment",
    };
    for (const char* command : commands) {
        ProcessResult r = runProcess({"/bin/sh", "-c", std::string("printf '[%s]' ") + command});
        ASSERT_EQ(r.exitStatus, 0) << command;
        const auto words = quoting::shellWords(command);
        ASSERT_TRUE(words) << command;
        std::string ours;
        for (const std::string& w : *words) ours += "[" + w + "]";
        EXPECT_EQ(ours, r.out) << command;
    }
    // Control operators end a word; an unterminated quote gives nothing.
    EXPECT_EQ(quoting::shellWords("a;b&&c|d>e(f)"), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
    for (const char* broken : {"'a", "\"a", "a 'b c", "\"a\\\""}) EXPECT_EQ(quoting::shellWords(broken), std::nullopt) << broken;
}

TEST(SnippetQuoting, TomlAndJavaScriptStringsReadBackUnchanged) {
    // TOML through Python's reader and through the one detection uses.
    std::string toml;
    for (size_t i = 0; i < awkwardTexts().size(); ++i)
        toml += "k" + std::to_string(i) + " = \"" + quoting::tomlBasicStringBody(awkwardTexts()[i]) + "\"\n";
    const auto parsed = parseToml(toml);
    ASSERT_TRUE(parsed.is_object()) << toml;
    const toml::table ours = toml::parse(toml);
    for (size_t i = 0; i < awkwardTexts().size(); ++i) {
        const std::string key = "k" + std::to_string(i);
        EXPECT_EQ(parsed.value(key, std::string("<missing>")), awkwardTexts()[i]);
        EXPECT_EQ(ours[key].value_or(std::string("<missing>")), awkwardTexts()[i]);
    }

    // JavaScript through node, when there is one.
    std::string js = "const texts = [";
    for (const std::string& text : awkwardTexts()) js += "'" + quoting::javaScriptStringBody(text) + "', ";
    js += "];\nfor (const t of texts) process.stdout.write(Buffer.from(t, 'utf8').toString('hex') + '\\n');\n";
    std::vector<std::string> literals = quoting::javaScriptStringLiterals(js);
    ASSERT_GE(literals.size(), awkwardTexts().size());
    for (size_t i = 0; i < awkwardTexts().size(); ++i) EXPECT_EQ(literals[i], awkwardTexts()[i]);
    EXPECT_EQ(quoting::javaScriptStringLiterals("// don't\na('\\u{1F600}\\uD83D\\uDE00\\x41\\q'); /* it's */ b(`t`, \"d\")"),
              (std::vector<std::string>{"\U0001F600\U0001F600Aq", "t", "d"}));
    auto node = nodeExecutable();
    if (!node) GTEST_SKIP() << "node is not installed: JavaScript strings are not run";
    TempDir dir("qvjs");
    writeFile(dir.file("strings.mjs"), js);
    ProcessResult r = runProcess({*node, dir.file("strings.mjs")});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::string want;
    for (const std::string& text : awkwardTexts()) {
        for (unsigned char c : text) {
            want += "0123456789abcdef"[c >> 4];
            want += "0123456789abcdef"[c & 15];
        }
        want += "\n";
    }
    EXPECT_EQ(r.out, want);
}

TEST(SnippetRelayCommand, AFullPathWheneverThereIsARelayTheOneBesideTheApplicationFirst) {
    TempDir root("qvsr");
    for (const char* d : {"path", "nopath", "prefix/bin", "build/QuorvelApp", "build/QuorvelRelay", "lonely"})
        makeDirs(root.file(d));
    auto script = [](const std::string& p) {
        writeFile(p, "#!/bin/sh\n");
        ::chmod(p.c_str(), 0755);
    };
    script(root.file("path/quorvel-relay"));
    writeFile(root.file("nopath/quorvel-relay"), "not executable");
    script(root.file("prefix/bin/quorvel-relay"));
    script(root.file("build/QuorvelRelay/quorvel-relay"));
    struct Case {
        const char* label;
        std::optional<std::string> path;
        std::string executable;
        std::string want;
    };
    const Case cases[] = {
        // The agent's PATH may lack it: the full path, the application's own relay first.
        {"beside the app and on PATH", root.file("nopath") + ":" + root.file("path"), root.file("prefix/bin/Quorvel"),
         root.file("prefix/bin/quorvel-relay")},
        {"only on PATH", root.file("nopath") + ":" + root.file("path/"), root.file("lonely/Quorvel"),
         root.file("path/quorvel-relay")},
        {"installed beside the app", root.file("nopath"), root.file("prefix/bin/Quorvel"),
         root.file("prefix/bin/quorvel-relay")},
        {"no PATH at all", std::nullopt, root.file("prefix/bin/Quorvel"), root.file("prefix/bin/quorvel-relay")},
        {"build tree", root.file("nopath"), root.file("build/QuorvelApp/Quorvel"),
         root.file("build/QuorvelRelay/quorvel-relay")},
        {"nowhere", root.file("nopath"), root.file("lonely/Quorvel"), "quorvel-relay"},
        {"relative executable path", root.file("nopath"), "prefix/bin/Quorvel", "quorvel-relay"},
    };
    for (const auto& c : cases) EXPECT_EQ(snippetRelayCommand(c.path, c.executable), c.want) << c.label;
}
