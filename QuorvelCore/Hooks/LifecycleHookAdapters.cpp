#include "Hooks/LifecycleHookAdapters.h"

#include <algorithm>
#include <vector>

#include "Foundation/Json.h"
#include "Foundation/TextMatching.h"
#include "Hooks/SnippetQuoting.h"

namespace quorvel {

namespace {

constexpr std::string_view kRelayName = "quorvel-relay";
constexpr std::string_view kPlaceholder = "{relayBinaryPath}";

// Active only when the configured relay can run: a hook naming a relay that
// is not there delivers nothing.
IntegrationStatus hookStatus(bool installed, std::optional<std::string> version, RelayReference relay,
                             const char* notConfiguredMessage) {
    IntegrationStatus s;
    s.isInstalled = installed;
    s.agentVersion = installed ? std::move(version) : std::nullopt;
    s.integrationType = IntegrationType::lifecycleHook;
    s.isIntegrationActive = relay == RelayReference::runnable;
    s.statusMessage = !installed                          ? "Not installed"
                      : relay == RelayReference::runnable ? "Hook active"
                      : relay == RelayReference::notRunnable ? kRelayNotFoundMessage
                                                             : notConfiguredMessage;
    return s;
}

constexpr std::string_view kClaudeSnippet =
    R"(// Add to the "hooks" object in ~/.claude/settings.json:
"hooks": {
  "UserPromptSubmit": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent claude --state working", "timeout": 5 }] }],
  "PreToolUse": [{ "matcher": "*", "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent claude --state working", "timeout": 5 }] }],
  "PostToolUse": [{ "matcher": "*", "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent claude --state working", "timeout": 5 }] }],
  "Stop": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent claude --state idle", "timeout": 5 }] }],
  "SessionEnd": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent claude --state completed", "timeout": 5 }] }]
})";

constexpr std::string_view kClaudeInstructions =
    R"(1. Open ~/.claude/settings.json in your text editor.
2. Merge the "hooks" JSON snippet into your configuration.
3. Save the file. Quorvel will automatically track Claude Code lifecycle events.)";

// Codex runs its notify program when a turn completes, so the event marks the
// end of work; that Codex works comes from the process scan.
constexpr std::string_view kCodexSnippet =
    R"(# Add to the root level of ~/.codex/config.toml
notify = ["{relayBinaryPath}", "--agent", "codex", "--state", "idle"])";

constexpr std::string_view kCodexInstructions =
    R"(1. Open ~/.codex/config.toml in your text editor.
2. At the top (root level, before any [section] headers), add:
   notify = ["quorvel-relay", "--agent", "codex", "--state", "idle"]
3. Save the file. Quorvel will automatically receive lifecycle events.)";

constexpr std::string_view kGeminiSnippet =
    R"(// Add to the "hooks" object in ~/.gemini/settings.json:
"hooks": {
  "BeforeAgent": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent gemini --state working", "timeout": 10000 }] }],
  "AfterAgent": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent gemini --state idle", "timeout": 10000 }] }],
  "BeforeTool": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent gemini --state working", "timeout": 10000 }] }],
  "AfterTool": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent gemini --state working", "timeout": 10000 }] }],
  "SessionStart": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent gemini --state working", "timeout": 10000 }] }],
  "SessionEnd": [{ "hooks": [{ "type": "command", "command": "{relayBinaryPath} --agent gemini --state completed", "timeout": 10000 }] }]
})";

constexpr std::string_view kGeminiInstructions =
    R"(1. Open ~/.gemini/settings.json in your text editor.
2. Add the "hooks" configuration snippet.
3. Save the file. Quorvel will automatically track Gemini CLI events.)";

// Every key and string anywhere inside the value that mentions the relay.
// Walks with an explicit stack: a hostile file may nest arbitrarily deep.
std::vector<std::string_view> relayMentions(const Json& root) {
    std::vector<std::string_view> found;
    std::vector<const Json*> pending{&root};
    while (!pending.empty()) {
        const Json* v = pending.back();
        pending.pop_back();
        if (v->is_string()) {
            const std::string& text = v->get_ref<const std::string&>();
            if (text.find(kRelayName) != std::string::npos) found.emplace_back(text);
        } else if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                if (it.key().find(kRelayName) != std::string::npos) found.emplace_back(it.key());
                pending.push_back(&it.value());
            }
        } else if (v->is_array()) {
            for (const auto& element : *v) pending.push_back(&element);
        }
    }
    return found;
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

RelayReference relayReferenceInConfig(std::string_view text, RelayConfigFormat format,
                                      const std::optional<std::string>& pathVariable) {
    switch (format) {
    case RelayConfigFormat::jsonHookCommands: {
        // Gemini CLI reads its settings as JSON with comments; each string
        // naming the relay is a command for the shell. Text that does not
        // parse is searched as it stands.
        if (!jsonNestsDeeperThan(text, kMaxJsonDepth)) {
            const Json json = Json::parse(text, nullptr, false, true);
            if (!json.is_discarded()) {
                RelayReference best = RelayReference::none;
                for (std::string_view s : relayMentions(json)) best = std::max(best, relayReferenceInCommand(s, pathVariable));
                return best;
            }
        }
        return relayReferenceIn(text, pathVariable);
    }
    case RelayConfigFormat::toml:
    case RelayConfigFormat::javaScript: {
        // A quoted program path is one word, whatever it holds; a mention
        // outside any string (a comment) is judged as it stands.
        const auto syntax = format == RelayConfigFormat::toml ? quoting::StringSyntax::toml : quoting::StringSyntax::javaScript;
        return std::max(relayReferenceIn(text, pathVariable),
                        relayReferenceInWords(quoting::stringLiterals(text, syntax), pathVariable));
    }
    }
    return RelayReference::none;
}

RelayReference utf8FileRelayReference(const std::string& path, RelayConfigFormat format,
                                      const std::optional<std::string>& pathVariable) {
    auto text = readRegularFile(path);
    if (!text || !text::isValidUtf8(*text)) return RelayReference::none;
    return relayReferenceInConfig(*text, format, pathVariable);
}

// Claude Code

std::string ClaudeCodeAdapter::configPath() const { return environment().homeDirectory + "/.claude/settings.json"; }

RelayReference ClaudeCodeAdapter::hooksRelayReference(std::string_view settingsText,
                                                     const std::optional<std::string>& pathVariable) {
    auto json = parseJson(settingsText);
    if (!json || !json->is_object()) return RelayReference::none;
    auto hooks = json->find("hooks");
    if (hooks == json->end() || !hooks->is_object()) return RelayReference::none;
    RelayReference best = RelayReference::none;
    for (std::string_view text : relayMentions(*hooks)) best = std::max(best, relayReferenceInCommand(text, pathVariable));
    return best;
}

bool ClaudeCodeAdapter::hooksMentionRelay(std::string_view settingsText) {
    return hooksRelayReference(settingsText, std::nullopt) != RelayReference::none;
}

IntegrationStatus ClaudeCodeAdapter::detect() {
    const AgentEnvironment env = environment();
    std::string executable = findExecutableOnPath(env.path, "claude").value_or(env.homeDirectory + "/.local/bin/claude");
    const bool installed = isExecutableFile(executable);
    std::optional<std::string> version;
    if (installed) version = probeVersion(executable, env.versionProbeTimeout);
    auto text = readRegularFile(env.homeDirectory + "/.claude/settings.json");
    const RelayReference relay = text ? hooksRelayReference(*text, env.path) : RelayReference::none;
    return hookStatus(installed, std::move(version), relay, "Installed (Hooks not configured)");
}

std::optional<std::string> ClaudeCodeAdapter::manualSetupSnippet(const std::string& relayBinaryPath) const {
    // Claude Code runs each command through the shell.
    return fillRelayTemplate(kClaudeSnippet, quoting::jsonStringBody(quoting::shellWord(relayBinaryPath)));
}

std::optional<std::string> ClaudeCodeAdapter::manualSetupInstructions() const { return std::string(kClaudeInstructions); }

// Codex

std::string CodexAdapter::configPath() const { return environment().homeDirectory + "/.codex/config.toml"; }

IntegrationStatus CodexAdapter::detect() {
    const AgentEnvironment env = environment();
    const std::string config = env.homeDirectory + "/.codex/config.toml";
    // The desktop application's bundled copy has no counterpart here: PATH only.
    std::optional<std::string> executable = findExecutableOnPath(env.path, "codex");
    bool installed;
    std::optional<std::string> version;
    if (executable) {
        installed = true;
        version = probeVersion(*executable, env.versionProbeTimeout);
    } else {
        installed = pathExists(config);
    }
    if (installed && !version) version = "Config present";
    return hookStatus(installed, std::move(version), utf8FileRelayReference(config, RelayConfigFormat::toml, env.path),
                      "Installed (Hook not configured)");
}

std::optional<std::string> CodexAdapter::manualSetupSnippet(const std::string& relayBinaryPath) const {
    // Codex runs the array as a program and its arguments: the path is one string.
    return fillRelayTemplate(kCodexSnippet, quoting::tomlBasicStringBody(relayBinaryPath));
}

std::optional<std::string> CodexAdapter::manualSetupInstructions() const { return std::string(kCodexInstructions); }

// Gemini CLI

std::string GeminiAdapter::configPath() const { return environment().homeDirectory + "/.gemini/settings.json"; }

IntegrationStatus GeminiAdapter::detect() {
    const AgentEnvironment env = environment();
    std::string executable = findExecutableOnPath(env.path, "gemini").value_or(env.localBinDirectory + "/gemini");
    const bool installed = isExecutableFile(executable);
    std::optional<std::string> version;
    if (installed) version = probeVersion(executable, env.versionProbeTimeout);
    const RelayReference relay =
        utf8FileRelayReference(env.homeDirectory + "/.gemini/settings.json", RelayConfigFormat::jsonHookCommands, env.path);
    return hookStatus(installed, std::move(version), relay, "Installed (Hooks not configured)");
}

std::optional<std::string> GeminiAdapter::manualSetupSnippet(const std::string& relayBinaryPath) const {
    // Gemini CLI runs each command through the shell.
    return fillRelayTemplate(kGeminiSnippet, quoting::jsonStringBody(quoting::shellWord(relayBinaryPath)));
}

std::optional<std::string> GeminiAdapter::manualSetupInstructions() const { return std::string(kGeminiInstructions); }

} // namespace quorvel
