#include "Hooks/OpenCodeAdapter.h"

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

constexpr std::string_view kInstructions =
    R"(1. Create the plugin directory if it does not exist:
   mkdir -p ~/.config/opencode/plugins
2. Save the plugin code snippet to ~/.config/opencode/plugins/quorvel.js
3. Restart OpenCode to begin receiving lifecycle status events.)";

} // namespace

std::string OpenCodeAdapter::pluginPath() const {
    return environment().homeDirectory + "/.config/opencode/plugins/quorvel.js";
}

IntegrationStatus OpenCodeAdapter::detect() {
    const AgentEnvironment env = environment();
    std::string executable =
        findExecutableOnPath(env.path, "opencode").value_or(env.homeDirectory + "/.opencode/bin/opencode");
    IntegrationStatus s;
    s.integrationType = IntegrationType::plugin;
    s.isInstalled = isExecutableFile(executable);
    if (s.isInstalled) s.agentVersion = probeVersion(executable, env.versionProbeTimeout);
    // The plug-in counts when the relay it starts can run here.
    auto source = readRegularFile(env.homeDirectory + "/.config/opencode/plugins/quorvel.js");
    const RelayReference relay =
        source && text::isValidUtf8(*source) ? javaScriptRelayReference(*source, env.path) : RelayReference::none;
    s.isIntegrationActive = relay == RelayReference::runnable;
    s.statusMessage = !s.isInstalled                         ? "Not installed"
                      : s.isIntegrationActive                ? "Plugin active"
                      : relay == RelayReference::notRunnable ? kRelayNotFoundMessage
                                                             : "Installed (Plugin not configured)";
    return s;
}

std::optional<std::string> OpenCodeAdapter::manualSetupSnippet(const std::string& relayBinaryPath) const {
    // Node starts the program by its path: one JavaScript string, no shell.
    return fillRelayTemplate(kPluginSource, quoting::javaScriptStringBody(relayBinaryPath));
}

std::optional<std::string> OpenCodeAdapter::manualSetupInstructions() const { return std::string(kInstructions); }

} // namespace quorvel
