#include "Hooks/LifecycleHookAdapters.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <vector>

#include <toml++/toml.h>

#include "Foundation/Json.h"
#include "Foundation/TextMatching.h"
#include "Hooks/SnippetQuoting.h"

namespace quorvel {

namespace {

constexpr std::string_view kPlaceholder = "{relayBinaryPath}";

// What Quorvel's earlier snippets do wrong, as the status names it.
// Claude Code goes on after a hook that fails (it blocks only on status 2),
// but reports the failure; Gemini CLI denies on any status but 0 and 1.
constexpr std::string_view kClaudeUnguarded =
    "with this form Claude Code reports a hook error at every event when quorvel-relay is missing";
constexpr std::string_view kGeminiUnguarded = "this form stops Gemini CLI when quorvel-relay is missing";
// Codex runs notify when a turn has ended: "working" then holds the computer
// until the session goes stale.
constexpr std::string_view kCodexWorking = "this form reports Codex CLI as working when a turn has ended";

// The relay setup of a "hooks" object's command hooks; unguarded: what a
// command that fails with the relay does wrong for this agent.
RelaySetup hooksSetup(const std::vector<std::string>& commands, const std::optional<std::string>& pathVariable,
                      std::string_view unguarded) {
    RelaySetup setup;
    for (const std::string& command : commands) {
        const RelayCommandUse use = relayUseInCommand(command, pathVariable);
        setup.relay = std::max(setup.relay, use.reference);
        if (use.failsWithRelay) setup.outdatedForm = std::string(unguarded);
    }
    return setup;
}

// Claude Code and Gemini CLI run each hook command through the shell and read
// its exit status: Claude Code blocks on 2, Gemini CLI denies on anything but
// 0 and 1, and a shell that cannot start the relay (removed, not executable,
// not on the agent's PATH) exits 126 or 127. So each command ends with status
// 0 whatever becomes of the relay, and says nothing (Gemini CLI shows a hook's
// stderr as a message when its stdout is empty).
constexpr std::string_view kClaudeSnippet =
    R"(// Add to the "hooks" object in ~/.claude/settings.json:
"hooks": {
  "UserPromptSubmit": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent claude --state working 2>/dev/null || true", "timeout": 5 }] }],
  "PreToolUse": [{ "matcher": "*", "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent claude --state working 2>/dev/null || true", "timeout": 5 }] }],
  "PostToolUse": [{ "matcher": "*", "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent claude --state working 2>/dev/null || true", "timeout": 5 }] }],
  "Stop": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent claude --state idle 2>/dev/null || true", "timeout": 5 }] }],
  "SessionEnd": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent claude --state completed 2>/dev/null || true", "timeout": 5 }] }]
})";

constexpr std::string_view kClaudeInstructions =
    R"(1. Open ~/.claude/settings.json in your text editor.
2. Merge the "hooks" JSON snippet into your configuration: into an empty or new file, paste it as it is; into a file with settings, add its "hooks" member to the outer object, and where "hooks" already lists an event, add the snippet's entries to that event's list.
3. Save the file. Quorvel will automatically track Claude Code lifecycle events.)";

// Codex runs its notify program when a turn completes, so the event marks the
// end of work; that Codex works comes from the process scan.
constexpr std::string_view kCodexSnippet =
    R"(# Add to the root level of ~/.codex/config.toml
notify = ["{relayBinaryPath}", "--agent", "codex", "--state", "idle"])";

constexpr std::string_view kCodexInstructions =
    R"(1. Open ~/.codex/config.toml in your text editor.
2. At the top (root level, before any [section] headers), add the notify line of the configuration snippet, in place of any notify line already there.
3. Save the file. Quorvel will automatically receive lifecycle events.)";

constexpr std::string_view kGeminiSnippet =
    R"(// Add to the "hooks" object in ~/.gemini/settings.json:
"hooks": {
  "BeforeAgent": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent gemini --state working 2>/dev/null || true", "timeout": 10000 }] }],
  "AfterAgent": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent gemini --state idle 2>/dev/null || true", "timeout": 10000 }] }],
  "BeforeTool": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent gemini --state working 2>/dev/null || true", "timeout": 10000 }] }],
  "AfterTool": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent gemini --state working 2>/dev/null || true", "timeout": 10000 }] }],
  "SessionStart": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent gemini --state working 2>/dev/null || true", "timeout": 10000 }] }],
  "SessionEnd": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent gemini --state completed 2>/dev/null || true", "timeout": 10000 }] }]
})";

constexpr std::string_view kGeminiInstructions =
    R"(1. Open ~/.gemini/settings.json in your text editor.
2. Add the "hooks" configuration snippet: into an empty or new file, paste it as it is; into a file with settings, add its "hooks" member to the outer object, and where "hooks" already lists an event, add the snippet's entries to that event's list.
3. Save the file. Quorvel will automatically track Gemini CLI events.)";

// The command of every command hook in a "hooks" object laid out as Claude
// Code and Gemini CLI read it: event name -> list of {"matcher": ...,
// "hooks": [{"type": "command", "command": ...}]}. Anything else in it (a hook
// list of the wrong shape, another type, an event the agent does not know) is
// never run by the agent, so it is not looked at.
std::vector<const Json*> commandHooks(const Json& hooks, const std::function<bool(const std::string&)>& knownEvent) {
    std::vector<const Json*> found;
    if (!hooks.is_object()) return found;
    for (auto event = hooks.begin(); event != hooks.end(); ++event) {
        if (!event.value().is_array() || (knownEvent && !knownEvent(event.key()))) continue;
        for (const Json& definition : event.value()) {
            if (!definition.is_object()) continue;
            auto list = definition.find("hooks");
            if (list == definition.end() || !list->is_array()) continue;
            for (const Json& hook : *list) {
                if (!hook.is_object()) continue;
                auto type = hook.find("type");
                auto command = hook.find("command");
                if (type == hook.end() || *type != "command" || command == hook.end() || !command->is_string()) continue;
                found.push_back(&hook);
            }
        }
    }
    return found;
}

// The hook events Gemini CLI runs; it skips any other name in "hooks".
bool isGeminiEvent(const std::string& name) {
    static const char* const events[] = {"BeforeTool",   "AfterTool",  "BeforeAgent", "Notification",
                                         "AfterAgent",   "SessionStart", "SessionEnd", "PreCompress",
                                         "BeforeModel",  "AfterModel", "BeforeToolSelection"};
    return std::any_of(std::begin(events), std::end(events), [&](const char* e) { return name == e; });
}

} // namespace

std::string fillRelayTemplate(std::string_view text, const std::string& relayBinaryPath) {
    std::string out;
    out.reserve(text.size() + 8 * relayBinaryPath.size());
    size_t pos = 0;
    while (true) {
        size_t hit = text.find(kPlaceholder, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(relayBinaryPath);
        pos = hit + kPlaceholder.size();
    }
    out.append(text.substr(pos));
    return out;
}

RelayReference javaScriptRelayReference(std::string_view text, const std::optional<std::string>& pathVariable) {
    // Comments run nothing. A quoted program path is one word, whatever it
    // holds; a mention outside any string is judged as it stands.
    const std::string code = quoting::javaScriptWithoutComments(text);
    return std::max(relayReferenceIn(code, pathVariable),
                    relayReferenceInWords(quoting::javaScriptStringLiterals(code), pathVariable));
}

// Claude Code

std::string ClaudeCodeAdapter::configPath() const { return environment().homeDirectory + "/.claude/settings.json"; }

RelaySetup ClaudeCodeAdapter::hooksRelaySetup(std::string_view settingsText,
                                              const std::optional<std::string>& pathVariable) {
    auto json = parseJson(settingsText);
    if (!json || !json->is_object()) return {};
    // "disableAllHooks": true turns every hook off.
    if (auto off = json->find("disableAllHooks"); off != json->end() && *off == true) return {};
    auto hooks = json->find("hooks");
    if (hooks == json->end()) return {};
    std::vector<std::string> commands;
    for (const Json* hook : commandHooks(*hooks, {})) commands.push_back(hook->at("command").get<std::string>());
    return hooksSetup(commands, pathVariable, kClaudeUnguarded);
}

RelayReference ClaudeCodeAdapter::hooksRelayReference(std::string_view settingsText,
                                                     const std::optional<std::string>& pathVariable) {
    return hooksRelaySetup(settingsText, pathVariable).relay;
}

IntegrationStatus ClaudeCodeAdapter::detect() {
    const AgentEnvironment env = environment();
    std::string executable = findExecutableOnPath(env.path, "claude").value_or(env.homeDirectory + "/.local/bin/claude");
    const bool installed = isExecutableFile(executable);
    std::optional<std::string> version;
    if (installed) version = probeVersion(executable, env.versionProbeTimeout);
    const std::string path = env.homeDirectory + "/.claude/settings.json";
    RelaySetup setup;
    if (auto text = readRegularFile(path)) {
        setup = hooksRelaySetup(*text, env.path);
        setup.changedAt = fileModificationTime(path);
    }
    return relaySetupStatus(AgentType::claude, IntegrationType::lifecycleHook, installed, std::move(version), setup,
                            env, "Hook active", "Installed (Hooks not configured)");
}

std::optional<std::string> ClaudeCodeAdapter::manualSetupSnippet(const std::string& relayBinaryPath) const {
    // Claude Code runs each command through the shell.
    return fillRelayTemplate(kClaudeSnippet, quoting::jsonStringBody(quoting::shellWord(relayBinaryPath)));
}

std::optional<std::string> ClaudeCodeAdapter::manualSetupInstructions() const { return std::string(kClaudeInstructions); }

// Codex

std::string CodexAdapter::configPath() const { return environment().homeDirectory + "/.codex/config.toml"; }

RelaySetup CodexAdapter::notifyRelaySetup(std::string_view configText, const std::optional<std::string>& pathVariable) {
    // Codex reads "notify" at the root of its TOML file only: a line pasted
    // below a [table] header belongs to that table, and a comment is nothing.
    // A file that does not parse, or a notify that is not a list of strings,
    // keeps Codex from starting at all. Codex reads TOML 1.1 (an inline table
    // over several lines, or with a trailing comma); toml++ as Debian builds
    // it reads 1.0, so such tables are first written as 1.0 has them.
    toml::table config;
    try {
        config = toml::parse(quoting::tomlAsVersion1_0(configText));
    } catch (const toml::parse_error&) {
        return {};
    }
    const toml::array* notify = config["notify"].as_array();
    if (!notify || notify->empty()) return {};
    std::vector<std::string> words;
    for (const toml::node& element : *notify) {
        const auto word = element.value_exact<std::string>();
        if (!word) return {};
        words.push_back(*word);
    }
    // Codex runs the list as a program and its arguments (the program may be
    // a shell running a command).
    RelaySetup setup;
    setup.relay = relayUseInArgv(words, pathVariable).reference;
    if (setup.relay != RelayReference::none)
        for (size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == "--state" && words[i + 1] == "working") setup.outdatedForm = std::string(kCodexWorking);
    return setup;
}

RelayReference CodexAdapter::notifyRelayReference(std::string_view configText,
                                                 const std::optional<std::string>& pathVariable) {
    return notifyRelaySetup(configText, pathVariable).relay;
}

IntegrationStatus CodexAdapter::detect() {
    const AgentEnvironment env = environment();
    // The desktop application's bundled copy has no counterpart here: PATH only.
    const std::optional<std::string> executable = findExecutableOnPath(env.path, "codex");
    std::optional<std::string> version;
    if (executable) version = probeVersion(*executable, env.versionProbeTimeout);
    const std::string path = env.homeDirectory + "/.codex/config.toml";
    RelaySetup setup;
    if (auto text = readRegularFile(path); text && text::isValidUtf8(*text)) {
        setup = notifyRelaySetup(*text, env.path);
        setup.changedAt = fileModificationTime(path);
    }
    // A configuration file left behind is not Codex: without its program nothing runs the hook.
    return relaySetupStatus(AgentType::codex, IntegrationType::lifecycleHook, executable.has_value(),
                            version ? std::move(version) : std::optional<std::string>("Config present"), setup, env,
                            "Hook active", "Installed (Hook not configured)");
}

std::optional<std::string> CodexAdapter::manualSetupSnippet(const std::string& relayBinaryPath) const {
    // Codex runs the array as a program and its arguments: the path is one string.
    return fillRelayTemplate(kCodexSnippet, quoting::tomlBasicStringBody(relayBinaryPath));
}

std::optional<std::string> CodexAdapter::manualSetupInstructions() const { return std::string(kCodexInstructions); }

// Gemini CLI

std::string GeminiAdapter::configPath() const { return environment().homeDirectory + "/.gemini/settings.json"; }

RelaySetup GeminiAdapter::hooksRelaySetup(std::string_view settingsText, const AgentEnvironment& env) {
    // Gemini CLI reads its settings as JSON with comments; a file that does
    // not parse gives it no settings at all.
    if (jsonNestsDeeperThan(settingsText, kMaxJsonDepth)) return {};
    const Json json = Json::parse(settingsText, nullptr, false, true);
    if (!json.is_object()) return {};
    auto config = json.find("hooksConfig");
    std::vector<std::string> disabled;
    if (config != json.end() && config->is_object()) {
        if (auto enabled = config->find("enabled"); enabled != config->end() && *enabled == false) return {};
        if (auto off = config->find("disabled"); off != config->end() && off->is_array())
            for (const Json& name : *off)
                if (name.is_string()) disabled.push_back(name.get<std::string>());
    }
    auto hooks = json.find("hooks");
    if (hooks == json.end()) return {};
    // Every string of the file has its $NAME references replaced before the
    // hooks are read; the disabled list names a hook by its name, else its command.
    auto expand = [&](const std::string& text) {
        return quoting::expandSettingsVariables(text, [&](const std::string& name) { return env.variable(name); });
    };
    for (std::string& name : disabled) name = expand(name);
    std::vector<std::string> commands;
    for (const Json* hook : commandHooks(*hooks, isGeminiEvent)) {
        const std::string command = expand(hook->at("command").get<std::string>());
        auto named = hook->find("name");
        const std::string name = named != hook->end() && named->is_string() && !named->get_ref<const std::string&>().empty()
                                     ? expand(named->get<std::string>())
                                     : command;
        if (std::find(disabled.begin(), disabled.end(), name) != disabled.end()) continue;
        commands.push_back(command);
    }
    return hooksSetup(commands, env.path, kGeminiUnguarded);
}

RelayReference GeminiAdapter::hooksRelayReference(std::string_view settingsText, const AgentEnvironment& env) {
    return hooksRelaySetup(settingsText, env).relay;
}

IntegrationStatus GeminiAdapter::detect() {
    const AgentEnvironment env = environment();
    std::string executable = findExecutableOnPath(env.path, "gemini").value_or(env.localBinDirectory + "/gemini");
    const bool installed = isExecutableFile(executable);
    std::optional<std::string> version;
    if (installed) version = probeVersion(executable, env.versionProbeTimeout);
    const std::string path = env.homeDirectory + "/.gemini/settings.json";
    RelaySetup setup;
    if (auto text = readRegularFile(path); text && text::isValidUtf8(*text)) {
        setup = hooksRelaySetup(*text, env);
        setup.changedAt = fileModificationTime(path);
    }
    return relaySetupStatus(AgentType::gemini, IntegrationType::lifecycleHook, installed, std::move(version), setup,
                            env, "Hook active", "Installed (Hooks not configured)");
}

std::optional<std::string> GeminiAdapter::manualSetupSnippet(const std::string& relayBinaryPath) const {
    // Gemini CLI replaces $NAME in its settings, then runs each command through the shell.
    return fillRelayTemplate(kGeminiSnippet,
                             quoting::jsonStringBody(quoting::shellWordKeptFromSettingsVariables(relayBinaryPath)));
}

std::optional<std::string> GeminiAdapter::manualSetupInstructions() const { return std::string(kGeminiInstructions); }

} // namespace quorvel
