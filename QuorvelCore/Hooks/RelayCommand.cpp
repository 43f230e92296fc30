/*
 * Implements the hook relay command. parseArguments turns argv into Options. run then either
 * forwards standard input to the hook socket unchanged or, when both agent and state are given,
 * builds a HookEvent and sends it. The event's pid comes from agentProcessId, which climbs from
 * the relay's parent past shells using readProcess. Its cwd is the relay's working directory
 * unless --cwd gives one. Every path returns exit code 0, whether or not the send succeeded.
 */
#include "Hooks/RelayCommand.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <unistd.h>

#include "Foundation/Clock.h"
#include "Foundation/Numbers.h"
#include "Foundation/OutsideFile.h"
#include "Foundation/Paths.h"
#include "Foundation/TextMatching.h"
#include "Hooks/QuorvelSocketClient.h"
#include "Platform/ProcFiles.h"

namespace quorvel::relay {

namespace {

enum class Field { agent, state, sessionId, pid, cwd, input, output, cached, reasoning, model, turnId, socket, help };

struct OptionName {
    std::string_view name;
    Field field;
};

// Several spellings map to one field, and a later occurrence of the same field overwrites an
// earlier one.
constexpr std::array<OptionName, 25> kOptions = {{
    {"--agent", Field::agent},
    {"-a", Field::agent},
    {"--state", Field::state},
    {"-s", Field::state},
    {"--session-id", Field::sessionId},
    {"--session", Field::sessionId},
    {"-id", Field::sessionId},
    {"--pid", Field::pid},
    {"-p", Field::pid},
    {"--cwd", Field::cwd},
    {"-c", Field::cwd},
    {"--input-tokens", Field::input},
    {"--tokens-in", Field::input},
    {"--output-tokens", Field::output},
    {"--tokens-out", Field::output},
    {"--cached-tokens", Field::cached},
    {"--tokens-cache", Field::cached},
    {"--reasoning-tokens", Field::reasoning},
    {"--tokens-reasoning", Field::reasoning},
    {"--model", Field::model},
    {"-m", Field::model},
    {"--turn-id", Field::turnId},
    {"--turn", Field::turnId},
    {"--socket", Field::socket},
    {"--help", Field::help},
}};

std::optional<Field> fieldFor(std::string_view arg) {
    if (arg == "-h") return Field::help;
    for (const auto& o : kOptions)
        if (o.name == arg) return o.field;
    return std::nullopt;
}

std::optional<std::string>* textField(Options& o, Field f) {
    switch (f) {
    case Field::agent: return &o.agent;
    case Field::state: return &o.state;
    case Field::sessionId: return &o.sessionId;
    case Field::cwd: return &o.cwd;
    case Field::model: return &o.model;
    case Field::turnId: return &o.turnId;
    case Field::socket: return &o.socket;
    // pid and help are not text fields, so returning null sends parseArguments on to the numeric
    // handling.
    default: return nullptr;
    }
}

std::optional<int64_t>* countField(Options& o, Field f) {
    switch (f) {
    case Field::input: return &o.tokens.inputTokens;
    case Field::output: return &o.tokens.outputTokens;
    case Field::cached: return &o.tokens.cachedTokens;
    case Field::reasoning: return &o.tokens.reasoningTokens;
    default: return nullptr;
    }
}

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        // EINTR is retried; any other error or a zero-length write ends output silently and drops
        // the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Standard input, up to 64 KiB, for at most one second; nothing from a terminal.
std::string readStandardInput() {
    std::string data;
    if (::isatty(STDIN_FILENO)) return data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    char chunk[16384];
    while (data.size() < kMaxInputBytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // The extra millisecond makes poll wait at least until the deadline even though the
        // remaining time was rounded down.
        int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) break;
        // POLLNVAL means standard input is not an open descriptor, so a read would fail and the
        // loop stops.
        if (p.revents & POLLNVAL) break;
        size_t want = std::min(sizeof chunk, kMaxInputBytes - data.size());
        ssize_t n = ::read(STDIN_FILENO, chunk, want);
        // EAGAIN from a non-blocking input goes back to poll instead of ending the read.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        data.append(chunk, static_cast<size_t>(n));
    }
    return data;
}

std::optional<std::string> currentDirectory() {
    std::string buf(PATH_MAX, '\0');
    if (!::getcwd(buf.data(), buf.size())) return std::nullopt;
    // getcwd writes a NUL-terminated path into the PATH_MAX buffer; trimming to that length drops
    // the padding.
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

} // namespace

Options parseArguments(int argc, const char* const* argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i] ? argv[i] : "";
        auto field = fieldFor(arg);
        // Unknown arguments, including positional words, are skipped without error.
        if (!field) continue;
        if (*field == Field::help) {
            // Help discards everything parsed so far and returns a fresh Options with only help
            // set.
            Options help;
            help.help = true;
            return help;
        }
        bool hasNext = i + 1 < argc && argv[i + 1];
        if (auto* text = textField(o, *field)) {
            // A text option takes the next argument whatever it is, so "--agent --state" sets
            // agent to "--state". With no next argument the option is ignored.
            if (hasNext) *text = std::string(argv[++i]);
            continue;
        }
        if (!hasNext) continue;
        auto value = parseInt64(argv[i + 1]);
        // A non-numeric value is not consumed, so "--pid abc" leaves "abc" for the next iteration,
        // where it is skipped as unknown.
        if (!value) continue;
        if (*field == Field::pid) {
            // Values outside the int32 range are dropped the same way, so --pid 4294967296 leaves
            // the default pid in force.
            if (*value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) continue;
            o.pid = static_cast<int32_t>(*value);
        } else {
            *countField(o, *field) = *value;
        }
        ++i;
    }
    return o;
}

HookEvent buildEvent(const Options& o, Date now, int32_t defaultPid, std::optional<std::string> defaultCwd) {
    HookEvent::Fields f;
    f.schema = 1;
    // After lowercasing, unrecognised agent text becomes custom and an unrecognised state becomes
    // unknown, so the event always carries both.
    f.agent = agentTypeFromRaw(text::lowercasedForMatching(o.agent.value_or(""))).value_or(AgentType::custom);
    f.sessionId = o.sessionId;
    f.state = agentStateFromRaw(text::lowercasedForMatching(o.state.value_or(""))).value_or(AgentState::unknown);
    f.timestamp = now;
    // An explicit --pid, even 0, wins over the pid that was looked up.
    f.pid = o.pid ? *o.pid : defaultPid;
    f.cwd = o.cwd ? o.cwd : std::move(defaultCwd);
    f.tokens = o.tokens;
    f.model = o.model;
    f.turnId = o.turnId;
    return HookEvent(std::move(f));
}

std::optional<ProcessInfo> readProcess(int32_t pid) {
    const std::string dir = "/proc/" + formatInt(pid);
    // The relay reads only the first kilobyte, enough for the fields it needs.
    auto statText = readKernelFile(dir + "/stat", 1024);
    auto stat = statText ? proc::parseStat(*statText) : std::nullopt;
    if (!stat) return std::nullopt;
    ProcessInfo info;
    info.name = std::move(stat->name);
    info.parentPid = stat->parentPid;
    char exe[PATH_MAX];
    // readlink writes no terminator, so only n bytes are taken. On failure executable stays empty
    // and isShell falls back to the stat name.
    ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) info.executable.assign(exe, static_cast<size_t>(n));
    return info;
}

bool isShell(const ProcessInfo& p) {
    static constexpr std::string_view kShells[] = {"sh", "dash", "bash", "zsh", "fish"};
    auto matches = [](std::string_view name) {
        for (auto s : kShells)
            if (name == s) return true;
        return false;
    };
    if (!p.executable.empty()) {
        std::string_view exe = proc::withoutDeletedSuffix(p.executable);
        auto slash = exe.rfind('/');
        if (matches(slash == std::string_view::npos ? exe : exe.substr(slash + 1))) return true;
    }
    return matches(p.name);
}

int32_t agentProcessId(int32_t parentPid, const ProcessReader& read) {
    int32_t current = parentPid;
    // At most three shells are climbed. For agent → bash → sh -c → relay, the parent sh leads to
    // bash and then to the agent's pid. After three shells the fourth ancestor is returned without
    // being checked.
    for (int step = 0; step < 3; ++step) {
        auto info = read(current);
        // A process that cannot be read, for example one that has already exited, is taken as the
        // agent itself.
        if (!info || !isShell(*info)) return current;
        // A shell without a real parent (orphaned, or the init process above it) is the best we have.
        if (info->parentPid <= 1) return current;
        current = info->parentPid;
    }
    return current;
}

int run(int argc, const char* const* argv) {
    Options options = parseArguments(argc, argv);
    if (options.help) {
        std::string line(kUsageLine);
        line += '\n';
        writeAll(STDOUT_FILENO, line);
        return 0;
    }
    QuorvelSocketClient client(options.socket ? *options.socket : paths::hookSocketPath());
    // Without both agent and state the relay acts as a pass-through: standard input is sent
    // unchanged as the message, and empty input sends nothing.
    if (!options.agent || !options.state) {
        std::string input = readStandardInput();
        if (!input.empty()) client.send(input, kTimeoutMs);
        return 0;
    }
    int32_t pid = agentProcessId(static_cast<int32_t>(::getppid()));
    HookEvent event = buildEvent(options, SystemClock().now(), pid, currentDirectory());
    // The send result is ignored, so the caller sees exit code 0 whether or not the message was
    // delivered.
    client.send(event, kTimeoutMs);
    return 0;
}

} // namespace quorvel::relay
