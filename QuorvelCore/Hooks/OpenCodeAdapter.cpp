#include "Hooks/OpenCodeAdapter.h"

#include <algorithm>
#include <filesystem>

#include "Foundation/TextMatching.h"
#include "Hooks/LifecycleHookAdapters.h"
#include "Hooks/SnippetQuoting.h"

namespace quorvel {

namespace {

// OpenCode loads every module in its plug-in folder and calls each exported
// function with a context; the returned "event" hook sees session status
// changes. One export only, or the plug-in would be registered twice. Only
// "idle" is idle: a session waiting to retry still has work to finish.
constexpr std::string_view kPluginSource =
    R"(// Save as ~/.config/opencode/plugins/quorvel.js:
import { spawn } from 'child_process';
export const QuorvelPlugin = async () => ({
  event: async ({ event }) => {
    try {
      if (!event || (event.type !== 'session.status' && event.type !== 'session.idle')) return;
      const props = event.properties || {};
      const status = event.type === 'session.idle' ? 'idle' : (props.status ? props.status.type : '');
      const state = status === 'idle' ? 'idle' : (status === 'busy' || status === 'retry' || status === 'running') ? 'working' : '';
      if (!state) return;
      const sessionId = props.sessionID ? props.sessionID : 'opencode-default';
      const proc = spawn('{relayBinaryPath}', ['--agent', 'opencode', '--state', state, '--session-id', sessionId], {
        detached: true,
        stdio: 'ignore'
      });
      proc.on('error', () => {});
      proc.unref();
    } catch (e) {}
  }
});)";

// The mapping of the plug-in earlier builds gave: a session waiting to retry
// counted as idle.
constexpr std::string_view kRetryAsIdle = "(status === 'busy' || status === 'running') ? 'working' : 'idle'";

constexpr std::string_view kInstructions =
    R"(1. Create the plugin directory if it does not exist:
   mkdir -p ~/.config/opencode/plugins
2. Save the plugin code snippet to ~/.config/opencode/plugins/quorvel.js
3. Restart OpenCode to begin receiving lifecycle status events.)";

} // namespace

std::string OpenCodeAdapter::pluginPath() const {
    return environment().homeDirectory + "/.config/opencode/plugins/quorvel.js";
}

std::vector<std::string> OpenCodeAdapter::pluginFiles(const std::string& homeDirectory) {
    // OpenCode loads every "{plugin,plugins}/*.{js,ts}" of its configuration
    // folder (hidden names too, links followed, files only), each in turn.
    std::vector<std::string> files;
    for (const char* folder : {"/.config/opencode/plugin", "/.config/opencode/plugins"}) {
        std::error_code ec;
        std::filesystem::directory_iterator it(homeDirectory + folder, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            const std::string path = it->path().string();
            const std::string name = it->path().filename().string();
            if (!(name.ends_with(".js") || name.ends_with(".ts")) || name.size() <= 3) continue;
            std::error_code typeError;
            if (std::filesystem::is_regular_file(it->path(), typeError)) files.push_back(path);
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

RelaySetup OpenCodeAdapter::pluginRelaySetup(std::string_view source, const std::optional<std::string>& pathVariable) {
    RelaySetup setup;
    if (!text::isValidUtf8(source)) return setup;
    setup.relay = javaScriptRelayReference(source, pathVariable);
    if (setup.relay != RelayReference::none &&
        quoting::javaScriptWithoutComments(source).find(kRetryAsIdle) != std::string::npos)
        setup.outdatedForm = "this form reports OpenCode as idle while a session retries";
    return setup;
}

IntegrationStatus OpenCodeAdapter::detect() {
    const AgentEnvironment env = environment();
    std::string executable =
        findExecutableOnPath(env.path, "opencode").value_or(env.homeDirectory + "/.opencode/bin/opencode");
    const bool installed = isExecutableFile(executable);
    std::optional<std::string> version;
    if (installed) version = probeVersion(executable, env.versionProbeTimeout);
    // The best plug-in counts; it changed when the last file naming the relay did.
    RelaySetup setup;
    for (const std::string& file : pluginFiles(env.homeDirectory)) {
        const std::optional<std::string> source = readRegularFile(file);
        if (!source) continue;
        RelaySetup one = pluginRelaySetup(*source, env.path);
        if (one.relay == RelayReference::none) continue;
        if (const auto changed = fileModificationTime(file); changed && (!setup.changedAt || *changed > *setup.changedAt))
            setup.changedAt = changed;
        if (one.outdatedForm) setup.outdatedForm = one.outdatedForm;
        setup.relay = std::max(setup.relay, one.relay);
    }
    return relaySetupStatus(AgentType::opencode, IntegrationType::plugin, installed, std::move(version), setup, env,
                            "Plugin active", "Installed (Plugin not configured)");
}

std::optional<std::string> OpenCodeAdapter::manualSetupSnippet(const std::string& relayBinaryPath) const {
    // Node starts the program by its path: one JavaScript string, no shell.
    return fillRelayTemplate(kPluginSource, quoting::javaScriptStringBody(relayBinaryPath));
}

std::optional<std::string> OpenCodeAdapter::manualSetupInstructions() const { return std::string(kInstructions); }

} // namespace quorvel
