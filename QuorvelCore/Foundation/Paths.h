#pragma once
// Where Quorvel keeps its files. Plain C++: the app, the relay, the helper and
// the write policy must all compute the same paths.
#include <string>

namespace quorvel::paths {

// $HOME when set and not empty, else the password database's entry for this user.
std::string homeDirectory();
// $XDG_DATA_HOME/Quorvel when XDG_DATA_HOME is absolute, else ~/.local/share/Quorvel.
std::string dataDirectory();
std::string runDirectory();               // <data>/run
std::string hookSocketPath();             // <data>/run/quorvel.sock
std::string helperUserSocketPath();       // <data>/run/quorvel-helper.sock
inline constexpr const char* kHelperRootSocketPath = "/var/run/quorvel-helper.sock";
std::string usageStorePath();             // <data>/usage_store.json
std::string backupDirectory();            // <data>/Backups
// $XDG_STATE_HOME/Quorvel, default ~/.local/state/Quorvel.
std::string stateDirectory();
// $XDG_CONFIG_HOME, default ~/.config.
std::string configHome();
std::string configDirectory();            // <config>/Quorvel
std::string settingsFilePath();           // <config>/Quorvel/Quorvel.json
// $TMPDIR when absolute, else /tmp.
std::string temporaryDirectory();

} // namespace quorvel::paths
