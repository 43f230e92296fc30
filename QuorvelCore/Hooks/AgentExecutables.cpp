/*
 * Works out where agent programs and the relay live, and whether an agent's configured command
 * would actually run the relay. Directory and PATH helpers feed findExecutableOnPath and
 * relayWordRuns. The command analysis parses a shell line into simple commands, strips wrappers,
 * descends into sh -c scripts up to a nesting limit and ranks the relay reference it finds.
 * relaySetupStatus turns that reference, the delivery log and the snippet's age into a status,
 * while probeVersion runs a program with --version under a deadline in its own process group.
 */
#include "Hooks/AgentExecutables.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <initializer_list>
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
#include "Hooks/HookDeliveryLog.h"
#include "Hooks/SnippetQuoting.h"
#include "Platform/RunningApplications.h"

namespace quorvel {

namespace {

// A version answer is a line or two; anything this large is not one.
constexpr qsizetype kMaxVersionOutput = 64 * 1024;

// Splits on colons and keeps only absolute pieces, so empty and relative entries vanish; looping
// while start <= size also reads the piece after the last colon. E.g. "/a::b:/c:" gives {"/a",
// "/c"}.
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

// The data home comes first (XDG_DATA_HOME only when absolute, else home/.local/share), then
// XDG_DATA_DIRS, or its default when unset or empty; a later duplicate is dropped, keeping the
// first position.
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
    // Stored as a closure, so the running applications are listed each time it is called rather
    // than once here; an application with no localized name contributes an empty string.
    env.runningApplicationNames = [] {
        std::vector<std::string> names;
        for (const auto& app : RunningApplicationsProvider::system()->runningApplications())
            names.push_back(app.localizedName.value_or(std::string()));
        return names;
    };
    env.lastDelivery = [](AgentType agent) { return HookDeliveryLog::shared().lastDelivery(agent); };
    return env;
}

// When the variables callback is set it answers every lookup, and the process environment is not
// consulted.
std::optional<std::string> AgentEnvironment::variable(const std::string& name) const {
    if (variables) return variables(name);
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// stat follows symbolic links, so a link to an executable regular file counts, while a directory
// fails S_ISREG even when it is searchable.
bool isExecutableFile(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Returns the first hit in PATH order; relative PATH entries are dropped by splitAbsolute, not
// resolved against the working directory.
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
    // The bare word counts only if PATH yields an executable. Otherwise the word must be an
    // absolute path whose last component is exactly the relay name: "/opt/q/quorvel-relay" passes,
    // while "/opt/q/my-quorvel-relay" fails the slash check.
    if (word == kRelayWord) return findExecutableOnPath(pathVariable, kRelayWord).has_value();
    return word.size() > kRelayWord.size() && word[0] == '/' && word.ends_with(kRelayWord) &&
           word[word.size() - kRelayWord.size() - 1] == '/' && isExecutableFile(word);
}

} // namespace

// A runnable word ends the search at once; a word that merely contains the name sets notRunnable
// and the scan goes on in case a later word runs.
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

namespace {

// Caps how many sh -c layers are opened, so scripts that nest shells deeply still finish.
constexpr int kMaxShellNesting = 4;

// A name of letters, digits and underscores that does not start with a digit, then '='; e.g.
// "FOO_1=x" qualifies, while "1A=x" and "=x" do not.
bool isAssignment(const std::string& word) {
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    if (!(std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_')) return false;
    for (size_t i = 1; i < eq; ++i)
        if (!(std::isalnum(static_cast<unsigned char>(word[i])) || word[i] == '_')) return false;
    return true;
}

bool isOneOf(const std::string& word, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (word == name) return true;
    return false;
}

std::string_view baseNameOf(const std::string& word) {
    const size_t slash = word.rfind('/');
    return slash == std::string::npos ? std::string_view(word) : std::string_view(word).substr(slash + 1);
}

// The program and arguments a simple command runs, past the reserved words
// that open it, its assignments and the wrappers that run their arguments as a
// command; empty when it runs none ("command -v" only looks a name up).
std::vector<std::string> programWords(const std::vector<std::string>& words) {
    size_t i = 0;
    const size_t n = words.size();
    // Leading reserved words and assignments go first; e.g. "if FOO=1 nohup quorvel-relay" leaves
    // the words from nohup onward for the wrapper loop.
    while (i < n && (isOneOf(words[i], {"!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while",
                                        "until", "time"}) ||
                     isAssignment(words[i])))
        ++i;
    while (i < n) {
        const std::string& w = words[i];
        auto skipOptions = [&](std::initializer_list<const char*> withArgument) {
            // Consumes option-like words (a lone "-" is not one), steps over the argument of each
            // listed option and stops just past "--".
            while (i < n && words[i].size() > 1 && words[i][0] == '-') {
                if (words[i] == "--") {
                    ++i;
                    break;
                }
                i += isOneOf(words[i], withArgument) ? 2 : 1;
            }
        };
        if (w == "exec" || w == "nohup" || w == "setsid" || w == "builtin") {
            ++i;
            skipOptions({"-a"});
        } else if (w == "command") {
            ++i;
            // Returning empty keeps a relay name given to -v from ever counting as run.
            if (i < n && isOneOf(words[i], {"-v", "-V"})) return {};
            skipOptions({});
        } else if (w == "env") {
            ++i;
            // env's options and NAME=value words are skipped together; the listed options take
            // their argument as a separate word.
            while (i < n && ((words[i].size() > 1 && words[i][0] == '-') || isAssignment(words[i])))
                i += isOneOf(words[i], {"-u", "-C", "-S", "--unset", "--chdir", "--split-string"}) ? 2 : 1;
        } else if (w == "nice") {
            ++i;
            skipOptions({"-n"});
        } else if (w == "timeout") {
            ++i;
            skipOptions({"-s", "-k", "--signal", "--kill-after"});
            // The duration is taken to follow the options, so "timeout -s KILL 5 quorvel-relay"
            // leaves quorvel-relay.
            ++i;  // the duration
        } else {
            break;
        }
    }
    // When every word was a wrapper or an option, nothing runs and the result is empty.
    return i < n ? std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end())
                 : std::vector<std::string>{};
}

// The script of "sh -c SCRIPT" (any POSIX shell, options combined or not).
std::optional<std::string> shellScript(const std::vector<std::string>& argv) {
    // Only the base name is compared, so "/bin/bash" and "bash" both qualify.
    if (argv.empty() || !isOneOf(std::string(baseNameOf(argv[0])), {"sh", "bash", "dash", "zsh", "ksh", "mksh"}))
        return std::nullopt;
    bool command = false;
    for (size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "--" || a == "-") {
            if (command && i + 1 < argv.size()) return argv[i + 1];
            return std::nullopt;
        }
        if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
            if (a.rfind("--", 0) == 0) {
                if (a == "--command") command = true;  // zsh, bash's rcfile and the like take no -c
                continue;
            }
            // Any short option cluster containing c turns on command mode, as in "-lc" or "-ec";
            // an o or O consumes the next word as its name.
            if (a.find('c') != std::string::npos) command = true;
            if (a.find('o') != std::string::npos || a.find('O') != std::string::npos) ++i;  // -o NAME
            continue;
        }
        // The first non-option word is the script only in command mode; without -c it names a
        // script file, and nothing is returned. E.g. sh -ec 'x' gives x.
        return command ? std::optional<std::string>(a) : std::nullopt;
    }
    return std::nullopt;
}

// The result for one program or one line, which the line-level code combines across commands.
struct LineUse {
    RelayCommandUse use;
    bool alwaysSucceeds = false;
};

LineUse useInLine(std::string_view command, const std::optional<std::string>& pathVariable, int depth);

// One program with its arguments: the relay itself, or a shell running a
// script that runs it. alwaysSucceeds: its status is 0 whatever happens.
LineUse useInProgram(const std::vector<std::string>& argv, const std::optional<std::string>& pathVariable,
                     int depth) {
    LineUse out;
    const std::vector<std::string> words = programWords(argv);
    if (words.empty()) return out;
    const std::string& program = words[0];
    // Any program word containing the relay name is judged by relayWordRuns, and running the relay
    // is taken as able to fail the command.
    if (program.find(kRelayWord) != std::string::npos) {
        out.use.reference = relayWordRuns(program, pathVariable) ? RelayReference::runnable : RelayReference::notRunnable;
        out.use.failsWithRelay = true;
        return out;
    }
    // "exit 0" counts only with exactly one argument, and that argument is 0.
    if (isOneOf(program, {"true", ":"}) || (program == "exit" && words.size() == 2 && words[1] == "0")) {
        out.alwaysSucceeds = true;
        return out;
    }
    // Past the nesting limit a shell is treated as an ordinary program, so nothing inside its
    // script is found.
    if (depth < kMaxShellNesting)
        if (const auto script = shellScript(words)) return useInLine(*script, pathVariable, depth + 1);
    return out;
}

LineUse useInLine(std::string_view command, const std::optional<std::string>& pathVariable, int depth) {
    LineUse out;
    // A line without the relay name matters only as a guard, and its reference stays none.
    if (command.find(kRelayWord) == std::string_view::npos) {
        // Only whether it ends well matters here (a "|| sh -c true" guard).
        const auto line = quoting::shellCommandLine(command);
        if (line && !line->commands.empty()) {
            const LineUse last = useInProgram(line->commands.back().words, pathVariable, depth);
            // The line always succeeds when it runs in the background, or when its last command
            // always succeeds and is not followed by "&&".
            out.alwaysSucceeds = line->trailing == "&" || (last.alwaysSucceeds && line->commands.back().after != "&&");
        }
        return out;
    }
    const auto line = quoting::shellCommandLine(command);
    // A command the shell cannot even read runs nothing.
    if (!line) {
        // An unparsable line that contains the name still reports notRunnable, not none.
        out.use.reference = RelayReference::notRunnable;
        return out;
    }
    bool lastSucceeds = false;
    for (const quoting::ShellCommand& simple : line->commands) {
        const LineUse one = useInProgram(simple.words, pathVariable, depth);
        // Keeps the highest reference, in the enum's order, across the line's commands.
        out.use.reference = std::max(out.use.reference, one.use.reference);
        out.use.failsWithRelay = out.use.failsWithRelay || one.use.failsWithRelay;
        // Overwritten for each command, so only the last simple command decides.
        lastSucceeds = one.alwaysSucceeds && simple.after != "&&";
    }
    // The line's status is its last list's: "relay || true", "relay; true" and
    // "relay &" end with 0 whatever the relay does.
    out.alwaysSucceeds = line->trailing == "&" || (!line->commands.empty() && lastSucceeds);
    // A line whose status is always 0 cannot fail because of the relay, so the flag is cleared.
    if (out.alwaysSucceeds) out.use.failsWithRelay = false;
    return out;
}

} // namespace

RelayCommandUse relayUseInCommand(std::string_view command, const std::optional<std::string>& pathVariable) {
    return useInLine(command, pathVariable, 0).use;
}

// Treats argv as a single simple command, with no shell parsing of a whole line.
RelayCommandUse relayUseInArgv(const std::vector<std::string>& argv, const std::optional<std::string>& pathVariable) {
    return useInProgram(argv, pathVariable, 0).use;
}

RelayReference relayReferenceInCommand(std::string_view command, const std::optional<std::string>& pathVariable) {
    return relayUseInCommand(command, pathVariable).reference;
}

// Reads the nanosecond st_mtim, so the date keeps sub-second precision as a fractional count of
// seconds.
std::optional<Date> fileModificationTime(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Date::fromSecondsSince1970(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

std::string awaitingFirstEventMessage(AgentType agent) {
    return std::string(kAwaitingFirstEventPrefix) + std::string(displayName(agent)) + " yet";
}

std::string outdatedSnippetMessage(std::string_view problem) {
    return std::string(kOutdatedSnippetPrefix) + std::string(problem);
}

// Messages are chosen in priority order: not installed, then an outdated snippet form, then a
// runnable relay (active with evidence, else awaiting its first event), then a relay that was
// found but cannot run, then not configured. Active needs a runnable relay, a delivery no older
// than the last change and no outdated form.
IntegrationStatus relaySetupStatus(AgentType agent, IntegrationType integration, bool installed,
                                   std::optional<std::string> version, const RelaySetup& setup,
                                   const AgentEnvironment& env, const char* activeMessage,
                                   const char* notConfiguredMessage) {
    IntegrationStatus s;
    s.isInstalled = installed;
    // A version is reported only for an installed agent.
    s.agentVersion = installed ? std::move(version) : std::nullopt;
    s.integrationType = integration;
    // Delivered since the configuration last changed (an event stamped in the
    // same instant as the change counts: the file was saved, then used).
    const std::optional<Date> delivered = env.lastDelivery ? env.lastDelivery(agent) : std::nullopt;
    // With no recorded change time, any delivery counts; a delivery and a change stamped at the
    // same instant T also count, since >= is used.
    const bool evidence = delivered && (!setup.changedAt || *delivered >= *setup.changedAt);
    const bool runs = setup.relay == RelayReference::runnable;
    s.isIntegrationActive = runs && evidence && !setup.outdatedForm;
    if (!installed)
        s.statusMessage = "Not installed";
    else if (setup.outdatedForm)
        s.statusMessage = outdatedSnippetMessage(*setup.outdatedForm);
    else if (runs)
        s.statusMessage = evidence ? activeMessage : awaitingFirstEventMessage(agent);
    else if (setup.relay == RelayReference::notRunnable)
        s.statusMessage = kRelayNotFoundMessage;
    else
        s.statusMessage = notConfiguredMessage;
    return s;
}

// Scans free text, such as a configuration file, rather than parsed words. Each occurrence of the
// name is widened back to the start of its word, and the word must end right after the name. Any
// occurrence at all, even a skipped one, makes the answer at least notRunnable.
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
        // E.g. in "command": "/usr/local/bin/quorvel-relay" the word is the absolute path between
        // the quotes.
        if (relayWordRuns(std::string(text.substr(begin, end - begin)), pathVariable)) return RelayReference::runnable;
    }
    return best;
}

// Runs an absolute executable with --version, stdin from the null device and stderr passed
// through. Its stdout is accepted only if the program exited normally with status 0 within the
// deadline, stayed within kMaxVersionOutput and is valid UTF-8; the result is trimmed.
std::optional<std::string> probeVersion(const std::string& executable, std::chrono::milliseconds timeout) {
    if (executable.empty() || executable[0] != '/') return std::nullopt;
    QProcess process;
    process.setProgram(QString::fromStdString(executable));
    process.setArguments({QStringLiteral("--version")});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Its own process group, so that whatever it starts is ended with it.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    // A non-positive timeout gives an already expired deadline, yet waitForStarted still gets at
    // least 1 ms.
    QDeadlineTimer deadline(timeout.count() > 0 ? timeout.count() : 0);
    process.start(QIODevice::ReadOnly);
    const bool started = process.waitForStarted(static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
    // processId is 0 when the start failed, and the ender then skips the group kill.
    const qint64 group = process.processId();
    // On every way out: nothing the probe started outlives it. The group's id
    // is not handed to another process while any member is left, so this never
    // reaches a stranger even after the leader has been reaped.
    struct GroupEnder {
        QProcess& process;
        qint64 group;
        // Kills the whole group first, then the leader if Qt still sees it running, waiting up to
        // 2 s for it to be reaped.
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
    // A process still running means the deadline or the output cap stopped the loop.
    if (process.state() != QProcess::NotRunning) return std::nullopt;  // killed on the way out
    // Collects output that arrived between the last read and the exit.
    output += process.readAllStandardOutput();
    if (overflow || output.size() > kMaxVersionOutput) return std::nullopt;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
    if (!text::isValidUtf8(std::string_view(output.constData(), static_cast<size_t>(output.size())))) return std::nullopt;
    return QString::fromUtf8(output).trimmed().toStdString();
}

// Every read, failed or not, is passed to reportOutsideFile with its error before the result is
// decided.
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
    OutsideFileRead file = readOutsideFile(path, maxBytes);
    reportOutsideFile(path, file.error);
    if (!file.ok()) return std::nullopt;
    return std::move(file.bytes);
}

} // namespace quorvel
