/*
 * Decides, for agents seen only through processes, whether each is installed and running, and
 * supplies their fixed setup texts. detect takes the candidate paths from installLocations and
 * stops at the first one that exists, then looks through the running application names for the
 * adapter's running name. The resulting status reports running ahead of installed. Aider is
 * checked only on PATH and never reports an active integration.
 */
#include "Hooks/ProcessWatchedAdapters.h"

#include <QString>

namespace quorvel {

std::vector<std::string> ProcessWatchedAppAdapter::installLocations(const AgentEnvironment& env) const {
    std::vector<std::string> places;
    // PATH lookup comes first; a miss adds nothing to the list rather than an empty entry.
    if (auto onPath = findExecutableOnPath(env.path, programName_)) places.push_back(*onPath);
    for (const auto& dir : env.programDirectories) places.push_back(dir + "/" + programName_);
    for (const auto& dir : env.applicationDirectories) places.push_back(dir + "/" + programName_ + ".desktop");
    // Home entries start with a slash and are appended as they stand, so a home of /home/u with
    // "/.cursor" gives /home/u/.cursor.
    for (const auto& entry : homeEntries_) places.push_back(env.homeDirectory + entry);
    return places;
}

IntegrationStatus ProcessWatchedAppAdapter::detect() {
    const AgentEnvironment env = environment();
    bool installed = false;
    for (const auto& place : installLocations(env)) {
        if (pathExists(place)) {
            installed = true;
            break;
        }
    }
    bool running = false;
    // Without a source of running names, the agent counts as not running whatever is installed.
    if (env.runningApplicationNames) {
        const QString wanted = QString::fromStdString(runningName_);
        for (const auto& name : env.runningApplicationNames()) {
            // This is a substring match that ignores case, so "Cursor" also matches an application
            // named "cursor-helper".
            if (QString::fromStdString(name).contains(wanted, Qt::CaseInsensitive)) {
                running = true;
                break;
            }
        }
    }
    IntegrationStatus s;
    s.isInstalled = installed;
    // The version text only marks that something was found; no version is read.
    if (installed) s.agentVersion = "Detected";
    s.integrationType = IntegrationType::process;
    s.isIntegrationActive = running;
    // Running takes priority, so an agent started from a place not tested still shows as running.
    s.statusMessage = running ? "Running (Process signal)" : installed ? "Installed" : "Not installed";
    return s;
}

std::optional<std::string> AntigravityAdapter::manualSetupInstructions() const {
    return "Antigravity is monitored automatically via background process heuristics and system workspace events. No "
           "manual configuration required.";
}

std::optional<std::string> CursorAdapter::manualSetupInstructions() const {
    return "Cursor is monitored automatically via background process heuristics. No manual configuration required.";
}

std::optional<std::string> WindsurfAdapter::manualSetupInstructions() const {
    return "Windsurf is monitored automatically via background process heuristics. No manual configuration required.";
}

IntegrationStatus AiderAdapter::detect() {
    const AgentEnvironment env = environment();
    IntegrationStatus s;
    s.integrationType = IntegrationType::process;
    // Only PATH is searched; program folders and home entries are not looked at.
    s.isInstalled = findExecutableOnPath(env.path, "aider").has_value();
    if (s.isInstalled) s.agentVersion = "Installed";
    s.isIntegrationActive = false;
    s.statusMessage = s.isInstalled ? "Installed (CLI executable detected)" : "Not installed";
    return s;
}

std::optional<std::string> AiderAdapter::manualSetupInstructions() const {
    return "Aider is monitored automatically when active in your terminal shell.";
}

} // namespace quorvel
