#include "Hooks/AgentExecutables.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/OutsideFile.h"
#include "Foundation/OutsideFileReport.h"
#include "Foundation/Paths.h"
#include "Foundation/TextMatching.h"
#include "Hooks/SnippetQuoting.h"
#include "Platform/RunningApplications.h"

namespace quorvel {

namespace {

// A version answer is a line or two; anything this large is not one.
constexpr qsizetype kMaxVersionOutput = 64 * 1024;

std::vector<std::string> splitAbsolute(const std::string& value) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(':', start);
        if (end == std::string::npos) end = value.size();
        std::string piece = value.substr(start, end - start);
        if (!piece.empty() && piece[0] == '/') out.push_back(std::move(piece));
        start = end + 1;
    }
    return out;
}

} // namespace

std::vector<std::string> xdgDataDirectories(const std::string& homeDirectory) {
    std::vector<std::string> dirs;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome && dataHome[0] == '/')
        dirs.emplace_back(dataHome);
    else
        dirs.push_back(homeDirectory + "/.local/share");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::vector<std::string> rest =
        splitAbsolute(dataDirs && dataDirs[0] ? std::string(dataDirs) : std::string("/usr/local/share:/usr/share"));
    for (auto& d : rest) {
        bool seen = false;
        for (const auto& e : dirs) seen = seen || e == d;
        if (!seen) dirs.push_back(std::move(d));
    }
    return dirs;
}

AgentEnvironment AgentEnvironment::current() {
    AgentEnvironment env;
    if (const char* p = std::getenv("PATH")) env.path = std::string(p);
    env.homeDirectory = paths::homeDirectory();
    env.programDirectories = {"/opt", "/usr/share"};
    for (const auto& d : xdgDataDirectories(env.homeDirectory)) env.applicationDirectories.push_back(d + "/applications");
    env.runningApplicationNames = [] {
        std::vector<std::string> names;
        for (const auto& app : RunningApplicationsProvider::system()->runningApplications())
            names.push_back(app.localizedName.value_or(std::string()));
        return names;
    };
    return env;
}

std::optional<std::string> AgentEnvironment::variable(const std::string& name) const {
    if (variables) return variables(name);
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> findExecutableOnPath(const std::optional<std::string>& pathVariable, std::string_view name) {
    if (!pathVariable || name.empty()) return std::nullopt;
    for (const auto& entry : splitAbsolute(*pathVariable)) {
        std::string candidate = entry + "/" + std::string(name);
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

namespace {

constexpr std::string_view kRelayWord = "quorvel-relay";

// A whole command word naming the relay: the bare name runs when PATH finds
// it, a path when it is absolute and names an executable file.
bool relayWordRuns(const std::string& word, const std::optional<std::string>& pathVariable) {
    if (word == kRelayWord) return findExecutableOnPath(pathVariable, kRelayWord).has_value();
    return word.size() > kRelayWord.size() && word[0] == '/' && word.ends_with(kRelayWord) &&
           word[word.size() - kRelayWord.size() - 1] == '/' && isExecutableFile(word);
}

} // namespace

RelayReference relayReferenceInWords(const std::vector<std::string>& words,
                                     const std::optional<std::string>& pathVariable) {
    RelayReference best = RelayReference::none;
    for (const std::string& word : words) {
        if (word.find(kRelayWord) == std::string::npos) continue;
        if (relayWordRuns(word, pathVariable)) return RelayReference::runnable;
        best = RelayReference::notRunnable;
    }
    return best;
}

RelayReference relayReferenceInCommand(std::string_view command, const std::optional<std::string>& pathVariable) {
    if (command.find(kRelayWord) == std::string_view::npos) return RelayReference::none;
    // A command the shell cannot even split runs nothing.
    const auto words = quoting::shellWords(command);
    return words ? std::max(RelayReference::notRunnable, relayReferenceInWords(*words, pathVariable))
                 : RelayReference::notRunnable;
}

RelayReference relayReferenceIn(std::string_view text, const std::optional<std::string>& pathVariable) {
    constexpr std::string_view name = kRelayWord;
    // Characters that end a command word in the agents' formats: blanks, quotes,
    // and the punctuation of JSON, TOML and JavaScript around a string.
    auto isWordChar = [](char c) {
        return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' || c == ',' ||
                 c == '[' || c == ']' || c == '(' || c == ')' || c == '{' || c == '}' || c == ';' || c == '=');
    };
    RelayReference best = RelayReference::none;
    for (size_t hit = text.find(name); hit != std::string_view::npos; hit = text.find(name, hit + 1)) {
        best = std::max(best, RelayReference::notRunnable);
        size_t begin = hit;
        while (begin > 0 && isWordChar(text[begin - 1])) --begin;
        const size_t end = hit + name.size();
        if (end < text.size() && isWordChar(text[end])) continue;  // e.g. quorvel-relay.old
        if (relayWordRuns(std::string(text.substr(begin, end - begin)), pathVariable)) return RelayReference::runnable;
    }
    return best;
}

std::optional<std::string> probeVersion(const std::string& executable, std::chrono::milliseconds timeout) {
    if (executable.empty() || executable[0] != '/') return std::nullopt;
    QProcess process;
    process.setProgram(QString::fromStdString(executable));
    process.setArguments({QStringLiteral("--version")});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Its own process group, so that whatever it starts is ended with it.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    QDeadlineTimer deadline(timeout.count() > 0 ? timeout.count() : 0);
    process.start(QIODevice::ReadOnly);
    const bool started = process.waitForStarted(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
    const qint64 group = process.processId();
    // On every way out: nothing the probe started outlives it. The group's id
    // is not handed to another process while any member is left, so this never
    // reaches a stranger even after the leader has been reaped.
    struct GroupEnder {
        QProcess& process;
        qint64 group;
        ~GroupEnder() {
            if (group > 0) ::kill(-static_cast<pid_t>(group), SIGKILL);
            if (process.state() != QProcess::NotRunning) {
                process.kill();
                process.waitForFinished(2000);
            }
        }
    } ender{process, group};
    if (!started) return std::nullopt;

    QByteArray output;
    bool overflow = false;
    while (process.state() != QProcess::NotRunning) {
        const qint64 remaining = deadline.remainingTime();
        if (remaining == 0) break;
        if (!process.waitForReadyRead(static_cast<int>(remaining))) {
            // No more output: the child exited, closed its output or ran out of time.
            if (process.state() != QProcess::NotRunning)
                process.waitForFinished(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0)));
            break;
        }
        output += process.readAllStandardOutput();
        if (output.size() > kMaxVersionOutput) {
            overflow = true;
            break;
        }
    }
    if (process.state() != QProcess::NotRunning) return std::nullopt;  // killed on the way out
    output += process.readAllStandardOutput();
    if (overflow || output.size() > kMaxVersionOutput) return std::nullopt;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
    if (!text::isValidUtf8(std::string_view(output.constData(), static_cast<size_t>(output.size())))) return std::nullopt;
    return QString::fromUtf8(output).trimmed().toStdString();
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
    OutsideFileRead file = readOutsideFile(path, maxBytes);
    reportOutsideFile(path, file.error);
    if (!file.ok()) return std::nullopt;
    return std::move(file.bytes);
}

} // namespace quorvel
