#pragma once
// Registers Quorvel to start when the user logs in, through an XDG autostart
// entry ($XDG_CONFIG_HOME/autostart/quorvel.desktop).
#include <optional>
#include <string>

namespace quorvel {

enum class LoginItemStatus { notRegistered, enabled, requiresApproval, notFound, unknown };

// The Exec value of a desktop entry for one program path, quoted and escaped as
// the Desktop Entry format requires; nullopt for a path with a line break.
std::optional<std::string> desktopEntryExecValue(const std::string& programPath);

class LaunchAtLoginController {
public:
    LaunchAtLoginController(std::string autostartFile, std::string programPath);

    LoginItemStatus status() const;
    bool isEnabled() const { return status() == LoginItemStatus::enabled; }
    std::string statusDescription() const;
    // Makes the registration match; true on success or when nothing had to change.
    bool setEnabled(bool enabled);

    const std::string& autostartFile() const { return autostartFile_; }

private:
    std::string autostartFile_;
    std::string programPath_;
};

} // namespace quorvel
