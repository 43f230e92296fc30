#include "Hooks/LifecycleHookAdapters.h"

#include <vector>

#include "Foundation/Json.h"

namespace quorvel {

namespace {

constexpr std::string_view kRelayName = "quorvel-relay";
constexpr std::string_view kPlaceholder = "{relayBinaryPath}";

IntegrationStatus hookStatus(bool installed, std::optional<std::string> version, bool configured,
                             const char* notConfiguredMessage) {
    IntegrationStatus s;
    s.isInstalled = installed;
    s.agentVersion = installed ? std::move(version) : std::nullopt;
    s.integrationType = IntegrationType::lifecycleHook;
    s.isIntegrationActive = configured;
    s.statusMessage = !installed ? "Not installed" : configured ? "Hook active" : notConfiguredMessage;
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

constexpr std::string_view kCodexSnippet =
    R"(# Add to the root level of ~/.codex/config.toml
notify = ["{relayBinaryPath}", "--agent", "codex", "--state", "working"])";

constexpr std::string_view kCodexInstructions =
    R"(1. Open ~/.codex/config.toml in your text editor.
2. At the top (root level, before any [section] headers), add:
   notify = ["quorvel-relay", "--agent", "codex", "--state", "working"]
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

// Whether a key or string anywhere inside the value mentions the relay. Walks
// with an explicit stack: a hostile file may nest arbitrarily deep.
bool valueMentionsRelay(const Json& root) {
    std::vector<const Json*> pending{&root};
    while (!pending.empty()) {
        const Json* v = pending.back();
        pending.pop_back();
        if (v->is_string()) {
            if (v->get_ref<const std::string&>().find(kRelayName) != std::string::npos) return true;
        } else if (v->is_object()) {
            for (auto it = v->begin(); it != v->end(); ++it) {
                if (it.key().find(kRelayName) != std::string::npos) return true;
                pending.push_back(&it.value());
            }
        } else if (v->is_array()) {
            for (const auto& element : *v) pending.push_back(&element);
        }
    }
    return false;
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

bool utf8FileMentionsRelay(const std::string& path) {
    auto text = readRegularFile(path);
    return text && isValidUtf8(*text) && text->find(kRelayName) != std::string::npos;
}

// Claude Code

std::string ClaudeCodeAdapter::configPath() const { return environment().homeDirectory + "/.claude/settings.json"; }

bool ClaudeCodeAdapter::hooksMentionRelay(std::string_view settingsText) {
    auto json = parseJson(settingsText);
    if (!json || !json->is_object()) return false;
    auto hooks = json->find("hooks");
    if (hooks == json->end() || !hooks->is_object()) return false;
    return valueMentionsRelay(*hooks);
}

IntegrationStatus ClaudeCodeAdapter::detect() {
    const AgentEnvironment env = environment();
    std::string executable = findExecutableOnPath(env.path, "claude").value_or(env.homeDirectory + "/.local/bin/claude");
    const bool installed = isExecutableFile(executable);
    std::optional<std::string> version;
    if (installed) version = probeVersion(executable, env.versionProbeTimeout);
    auto text = readRegularFile(env.homeDirectory + "/.claude/settings.json");
    const bool configured = text && hooksMentionRelay(*text);
    return hookStatus(installed, std::move(version), configured, "Installed (Hooks not configured)");
}

std::optional<std::string> ClaudeCodeAdapter::manualSetupSnippet(const std::string& relayBinaryPath) const {
    return fillRelayTemplate(kClaudeSnippet, relayBinaryPath);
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
    return hookStatus(installed, std::move(version), utf8FileMentionsRelay(config), "Installed (Hook not configured)");
}

std::optional<std::string> CodexAdapter::manualSetupSnippet(const std::string& relayBinaryPath) const {
    return fillRelayTemplate(kCodexSnippet, relayBinaryPath);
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
    const bool configured = utf8FileMentionsRelay(env.homeDirectory + "/.gemini/settings.json");
    return hookStatus(installed, std::move(version), configured, "Installed (Hooks not configured)");
}

std::optional<std::string> GeminiAdapter::manualSetupSnippet(const std::string& relayBinaryPath) const {
    return fillRelayTemplate(kGeminiSnippet, relayBinaryPath);
}

std::optional<std::string> GeminiAdapter::manualSetupInstructions() const { return std::string(kGeminiInstructions); }

} // namespace quorvel
