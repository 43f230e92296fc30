#pragma once
// Where Quorvel keeps its files. Plain C++: the app, the relay, the helper and
// the write policy must all compute the same paths.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::paths {

// $HOME when set and not empty, else the password database's entry for this user.
std::string homeDirectory();
// $XDG_DATA_HOME/Quorvel when XDG_DATA_HOME is absolute, else ~/.local/share/Quorvel.
std::string dataDirectory();
std::string runDirectory();               // <data>/run
std::string hookSocketPath();             // <data>/run/quorvel.sock
std::string helperUserSocketPath();       // <data>/run/quorvel-helper.sock
inline constexpr const char* kHelperRootSocketPath = "/var/run/quorvel-helper.sock";
// A helper socket named by the environment, for the helper and the app alike,
// so tests run their own helper whatever the machine has installed: the
// variable's value when it is an absolute path.
inline constexpr const char* kHelperSocketVariable = "QUORVEL_HELPER_SOCKET";
std::optional<std::string> helperSocketFromEnvironment();
// Beside a helper's socket (<name>.sock): the lock only one helper at a time
// holds (<name>.lock), and the directory of the sockets it serves to one user
// each (<name>-users/<uid>.sock), which no other user can connect to.
std::string helperLockPath(std::string_view socketPath);
std::string helperPrivateSocketDirectory(std::string_view socketPath);
std::string helperPrivateSocketPath(std::string_view socketPath, unsigned uid);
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

// The directory a path names its file in: "." when the path has no slash,
// "/" for a file at the root.
std::string directoryOf(std::string_view path);
// The file's own name: what follows the last slash (the whole path when it has none).
std::string_view baseName(std::string_view path);

// The program users start as Quorvel: the front program that started this
// process (it names itself in kFrontProgramVariable), else this executable.
// Login items and snippets name it; the application itself lives elsewhere.
inline constexpr const char* kFrontProgramVariable = "QUORVEL_FRONT_PROGRAM";
std::string programPath();

// Creates a directory for our sockets and lock (each missing level 0700) and
// makes sure it is a real directory of ours that nobody else can write into:
// otherwise another user could swap what we put there for their own. Nothing
// is created inside it here; callers do that only after an ok result.
struct PrivateDirectory {
    enum class Status { ok, cannotCreate, insecure };
    Status status = Status::ok;
    int code = 0;           // errno for cannotCreate
    std::string message;    // a sentence for the log, empty when ok
    bool ok() const { return status == Status::ok; }
};
PrivateDirectory preparePrivateDirectory(const std::string& dir);

} // namespace quorvel::paths
