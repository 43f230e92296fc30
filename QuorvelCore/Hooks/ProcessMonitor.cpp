#include "Hooks/ProcessMonitor.h"

#include <algorithm>
#include <dirent.h>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>

#include "Agents/AgentDescriptor.h"
#include "Foundation/OutsideFileReport.h"
#include "Foundation/Paths.h"
#include "Foundation/TextMatching.h"
#include "Foundation/ThreadName.h"

namespace quorvel {

namespace processscan {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

bool isAntigravity(const RunningApplication& app) {
    return containsIgnoringCase(app.localizedName.value_or(""), "Antigravity") ||
           containsIgnoringCase(app.bundleIdentifier.value_or(""), "antigravity");
}

Date modificationDate(const struct stat& st) {
    return Date::fromSecondsSince1970(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

} // namespace

const RunningApplication* findAntigravity(const std::vector<RunningApplication>& applications) {
    for (const auto& app : applications) {
        if (isAntigravity(app)) return &app;
    }
    return nullptr;
}

AntigravityWorkingState antigravityState(const std::vector<RunningApplication>& applications,
                                         const TranscriptDates& transcripts, Date now) {
    if (!findAntigravity(applications)) return {false, false, false, "Not running"};
    AntigravityWorkingState idle{true, false, false, "Antigravity IDE (Idle)"};
    if (!transcripts) return idle;
    size_t looked = 0;
    for (const auto& date : *transcripts) {
        if (looked++ >= kMaxBrainEntries) break;
        if (!date) continue;
        double age = now - *date;
        if (age < kActiveTranscriptAge) return {true, true, false, "Antigravity Agent (Active)"};
        if (age < kWaitingTranscriptAge) return {true, false, true, "Antigravity IDE (Waiting)"};
    }
    return idle;
}

namespace {

using paths::baseName;

bool isPython(std::string_view name) {
    for (std::string_view prefix : {"python", "pypy"}) {
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = name.substr(prefix.size());
        return std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    }
    return false;
}

enum class Interpreter { none, node, bun, python, posixShell, bash, zsh, fish };

Interpreter interpreterNamed(std::string_view name) {
    if (name == "node" || name == "nodejs") return Interpreter::node;
    if (name == "bun") return Interpreter::bun;
    if (isPython(name)) return Interpreter::python;
    if (name == "sh" || name == "dash" || name == "ksh") return Interpreter::posixShell;
    if (name == "bash") return Interpreter::bash;
    if (name == "zsh") return Interpreter::zsh;
    if (name == "fish") return Interpreter::fish;
    return Interpreter::none;
}

bool isOneOf(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Where the program an interpreter runs stands: its word, and the index of
// the first argument after it. Absent when the interpreter runs code given on
// its command line (never the agent: an agent it starts is a process of its
// own) or read from its standard input, or runs nothing.
struct Launched {
    std::string word;
    size_t next = 0;
    bool module = false;
};
using Launch = std::optional<Launched>;

Launch operandAt(const std::vector<std::string>& argv, size_t at) {
    if (at >= argv.size()) return std::nullopt;
    return Launched{argv[at], at + 1, false};
}

// What an interpreter makes of a word among its options.
struct OptionWord {
    enum class Means {
        option,      // an option taking `words` words, its value included
        lastOption,  // options end after it
        operand,     // the program: options have ended
        noProgram,   // code from the command line or standard input follows
        module,      // Python's -m: the program is `module`, after `words` words
    };
    Means means = Means::option;
    size_t words = 1;
    std::string_view module;  // within the command line's word
};

constexpr OptionWord takes(size_t words) { return {OptionWord::Means::option, words, {}}; }
constexpr OptionWord kLastOption{OptionWord::Means::lastOption, 1, {}};
constexpr OptionWord kOperand{OptionWord::Means::operand, 0, {}};
constexpr OptionWord kNoProgram{OptionWord::Means::noProgram, 0, {}};

// Every interpreter reads its options word by word up to the program's
// operand, "--" ending them; `read` says what each other word is.
template <class Read>
Launch programAfterOptions(const std::vector<std::string>& argv, Read&& read) {
    size_t at = 1;
    while (at < argv.size()) {
        if (argv[at] == "--") return operandAt(argv, at + 1);
        OptionWord word = read(argv, at);
        switch (word.means) {
        case OptionWord::Means::option: at += word.words; break;
        case OptionWord::Means::lastOption: return operandAt(argv, at + 1);
        case OptionWord::Means::operand: return operandAt(argv, at);
        case OptionWord::Means::noProgram: return std::nullopt;
        case OptionWord::Means::module: return Launched{std::string(word.module), at + word.words, true};
        }
    }
    return std::nullopt;
}

// One option a word, its value in the word ("--require=x") or the next one
// for the `valued` names; the `code` names run code.
OptionWord namedOption(const std::string& word, std::initializer_list<std::string_view> code,
                       std::initializer_list<std::string_view> valued) {
    const std::string_view name = std::string_view(word).substr(0, word.find('='));
    if (isOneOf(name, code)) return kNoProgram;
    return takes(isOneOf(name, valued) && name.size() == word.size() ? 2 : 1);
}

// sh, dash, ksh, bash and zsh: options up to the first operand, "-" or "--";
// letters combine ("-lc", "-eo pipefail"); a "c" anywhere among them (also
// after "+") makes the first operand a command string, an "s" reads commands
// from standard input; "o" (and bash's "O") take the next argument each. Of
// the long options, bash's --rcfile and --init-file and zsh's --emulate take
// the next argument.
Launch shellScript(const std::vector<std::string>& argv, Interpreter shell) {
    return programAfterOptions(argv, [shell](const std::vector<std::string>& args, size_t at) {
        const std::string& a = args[at];
        if (a == "-") return kLastOption;
        if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) return kOperand;
        if (a.starts_with("--")) {
            const bool valued = (shell == Interpreter::bash && isOneOf(a, {"--rcfile", "--init-file"})) ||
                                (shell == Interpreter::zsh && a == "--emulate");
            return takes(valued ? 2 : 1);
        }
        size_t values = 0;
        for (char c : std::string_view(a).substr(1)) {
            if (c == 'c' || c == 's') return kNoProgram;
            if (c == 'o' || (c == 'O' && shell == Interpreter::bash)) ++values;
        }
        return takes(1 + values);
    });
}

// fish reads options with getopt up to the first operand: -c/--command runs
// its value; -C, -d, -o, -p, -f, -D and their long forms take a value, in the
// same word or the next.
Launch fishScript(const std::vector<std::string>& argv) {
    return programAfterOptions(argv, [](const std::vector<std::string>& args, size_t at) {
        const std::string& a = args[at];
        if (a.size() < 2 || a[0] != '-') return kOperand;
        if (a.starts_with("--"))
            return namedOption(a, {"--command"},
                               {"--init-command", "--debug", "--debug-output", "--profile", "--profile-startup",
                                "--features", "--debug-stack-frames"});
        for (size_t i = 1; i < a.size(); ++i) {
            if (a[i] == 'c') return kNoProgram;
            if (std::string_view("CdopfD").find(a[i]) != std::string_view::npos) return takes(i + 1 == a.size() ? 2 : 1);
        }
        return takes(1);
    });
}

// Python: letters combine ("-Su"); -c runs the rest of the word or the next
// argument as code, -m the named module; -W and -X take the rest of the word
// or the next argument; "-" reads the program from standard input.
Launch pythonProgram(const std::vector<std::string>& argv) {
    return programAfterOptions(argv, [](const std::vector<std::string>& args, size_t at) {
        const std::string& a = args[at];
        if (a == "-") return kNoProgram;
        if (a.size() < 2 || a[0] != '-') return kOperand;
        if (a.starts_with("--")) return takes(a == "--check-hash-based-pycs" ? 2 : 1);
        for (size_t i = 1; i < a.size(); ++i) {
            const char c = a[i];
            if (c == 'c') return kNoProgram;
            if (c == 'm') {
                if (i + 1 < a.size()) return OptionWord{OptionWord::Means::module, 1, std::string_view(a).substr(i + 1)};
                if (at + 1 >= args.size()) return kNoProgram;
                return OptionWord{OptionWord::Means::module, 2, args[at + 1]};
            }
            if (c == 'W' || c == 'X') return takes(i + 1 == a.size() ? 2 : 1);
        }
        return takes(1);
    });
}

// Node: one option a word (no combined letters, "-pe" apart); -e, -p and
// their long forms run code; the options below take the next argument unless
// the value is in the word ("--require=x"); "-" reads standard input.
Launch nodeScript(const std::vector<std::string>& argv) {
    return programAfterOptions(argv, [](const std::vector<std::string>& args, size_t at) {
        const std::string& a = args[at];
        if (a == "-") return kNoProgram;
        if (a.size() < 2 || a[0] != '-') return kOperand;
        return namedOption(
            a, {"-e", "--eval", "-p", "--print", "-pe"},
            {"-r", "--require", "--import", "--loader", "--experimental-loader", "-C", "--conditions", "--title",
             "--env-file", "--env-file-if-exists", "--input-type", "--inspect-port", "--debug-port",
             "--icu-data-dir", "--openssl-config", "--redirect-warnings", "--report-dir", "--report-directory",
             "--report-filename", "--report-signal", "--diagnostic-dir", "--cpu-prof-dir", "--cpu-prof-name",
             "--heap-prof-dir", "--heap-prof-name", "--watch-path", "--test-reporter",
             "--test-reporter-destination", "--test-name-pattern", "--test-skip-pattern", "--disable-warning",
             "--secure-heap", "--secure-heap-min", "--unhandled-rejections", "--dns-result-order",
             "--trace-event-categories", "--trace-event-file-pattern", "--tls-cipher-list", "--tls-keylog",
             "--experimental-policy", "--policy-integrity", "--experimental-default-type", "--snapshot-blob"});
    });
}

// Bun: -e/--eval and -p/--print run code; the options below take the next
// argument unless the value is in the word; "run" before the script is Bun's
// own command, and options may follow it.
Launch bunScript(const std::vector<std::string>& argv) {
    bool ranCommand = false;
    return programAfterOptions(argv, [&ranCommand](const std::vector<std::string>& args, size_t at) {
        const std::string& a = args[at];
        if (a == "run" && !ranCommand) {
            ranCommand = true;
            return takes(1);
        }
        if (a.size() < 2 || a[0] != '-') return kOperand;
        return namedOption(a, {"-e", "--eval", "-p", "--print"},
                           {"-r", "--preload", "--require", "--import", "--cwd", "--env-file", "-c", "--config",
                            "--port", "-u", "--origin", "--conditions", "--tsconfig-override", "-d", "--define", "-l",
                            "--loader", "--filter", "--main-fields", "--extension-order", "--jsx-factory",
                            "--jsx-fragment", "--jsx-import-source", "--jsx-runtime", "--elide-lines"});
    });
}

// The program a process runs: argv[0], or the script (or Python module) an
// interpreter runs; its name is the base name without a script's ending.
struct RunningProgram {
    std::string word;  // as the command line gives it: a path or a bare name
    std::string name;
    std::vector<std::string> arguments;  // what follows it
};

std::optional<RunningProgram> runningProgram(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return std::nullopt;
    Launch launched;
    switch (interpreterNamed(baseName(argv[0]))) {
    case Interpreter::none: launched = Launched{argv[0], 1, false}; break;
    case Interpreter::node: launched = nodeScript(argv); break;
    case Interpreter::bun: launched = bunScript(argv); break;
    case Interpreter::python: launched = pythonProgram(argv); break;
    case Interpreter::posixShell:
    case Interpreter::bash:
    case Interpreter::zsh: launched = shellScript(argv, interpreterNamed(baseName(argv[0]))); break;
    case Interpreter::fish: launched = fishScript(argv); break;
    }
    if (!launched || launched->word.empty()) return std::nullopt;
    RunningProgram program;
    program.word = std::move(launched->word);
    std::string_view name = launched->module ? std::string_view(program.word) : baseName(program.word);
    for (std::string_view ending : {".js", ".mjs", ".cjs", ".py", ".sh", ".exe"})
        if (name.size() > ending.size() && name.ends_with(ending)) {
            name.remove_suffix(ending.size());
            break;
        }
    program.name = std::string(name);
    program.arguments.assign(argv.begin() + static_cast<std::ptrdiff_t>(std::min(launched->next, argv.size())), argv.end());
    return program;
}

std::vector<std::string> wordsOf(const std::string& command) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < command.size()) {
        const size_t end = std::min(command.find(' ', start), command.size());
        if (end > start) words.push_back(command.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

} // namespace

std::optional<ProcessMatch> matchCommand(int32_t pid, const std::string& command, const std::vector<std::string>& arguments) {
    // Agents are known by the program they run, never by a word among the
    // arguments (a model id, a prompt, a path). The listing's own tools and
    // Quorvel's programs run no agent, so nothing needs leaving out by name.
    const auto program = runningProgram(arguments.empty() ? wordsOf(command) : arguments);
    if (!program) return std::nullopt;
    const std::optional<AgentType> agent = agentRunningProgram(program->name);
    if (!agent) return std::nullopt;
    const std::string_view word = program->word;
    const std::vector<std::string>& args = program->arguments;
    auto hasArgument = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    // Started by a path with nothing after it.
    const bool bareRun = args.empty() && word.ends_with("/" + program->name);
    auto match = [&](bool working) {
        return ProcessMatch{*agent, pid, std::string(displayName(*agent)), true, working, command};
    };

    // The rules of the agents that need one; any other agent's program is the agent at work.
    switch (*agent) {
    case AgentType::codex:
        // The Codex and ChatGPT desktop apps' copies and the editor extension's server are not the CLI.
        if (containsAny(word, {"Codex (Service)", "Codex (Renderer)", "Codex (GPU)", "SkyComputerUse", "ChatGPT for Chrome",
                               "ChatGPT.app", "plugins/openai-bundled"}) ||
            hasArgument("app-server"))
            return std::nullopt;
        return match(hasArgument("exec") || bareRun);
    case AgentType::opencode: {
        const bool serving = hasArgument("serve") ||
                             std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--port"); });
        return match(!serving && (hasArgument("run") || bareRun));
    }
    case AgentType::claude:
        // The bare name alone, and the installer, sign-in and version commands, are not a session at work.
        if ((word == "claude" && args.empty()) || hasArgument("--version") || (!args.empty() && args[0] == "install") ||
            (args.size() >= 2 && args[0] == "auth" && args[1] == "login"))
            return std::nullopt;
        return match(true);
    case AgentType::gemini: {
        // Antigravity's own copy is Antigravity's.
        const bool antigravity =
            contains(word, "antigravity") || std::any_of(args.begin(), args.end(), [](const std::string& a) {
                return a.starts_with("-") && contains(a, "antigravity");
            });
        if ((word == "gemini" && args.empty()) || antigravity) return std::nullopt;
        return match(true);
    }
    default: return match(true);
    }
}

std::vector<ProcessMatch> scan(const ProcessScanInput& input) {
    std::vector<ProcessMatch> matches;

    if (const RunningApplication* app = findAntigravity(input.applications)) {
        AntigravityWorkingState antigravity = antigravityState(input.applications, input.transcripts, input.now);
        matches.push_back({AgentType::antigravity, app->processIdentifier, "Antigravity", true, antigravity.isWorking,
                           antigravity.description});
    }

    // Applications known by a word of their name: running, never working.
    for (const auto& app : input.applications) {
        if (!app.localizedName) continue;
        const std::string& name = *app.localizedName;
        const std::string identifier = app.bundleIdentifier.value_or("");
        for (const AgentDescriptor& agent : agentDescriptors()) {
            const std::string_view agentWord = agent.applicationWord;
            if (agentWord.empty() || !(containsIgnoringCase(name, agentWord) || containsIgnoringCase(identifier, agentWord)))
                continue;
            matches.push_back({agent.type, app.processIdentifier, name, true, false,
                               std::string(agent.displayName) + " IDE"});
            break;
        }
    }

    if (!input.processes) return matches;
    // Programs this process started (an agent's "--version" asked by detection)
    // are not the agent at work.
    // The parent links are gathered only when some line names an agent.
    std::optional<std::unordered_map<int32_t, int32_t>> parentOf;
    auto startedByUs = [&](int32_t pid) {
        if (!parentOf) {
            parentOf.emplace();
            for (const auto& line : *input.processes)
                if (line.parentPid > 0) parentOf->emplace(line.pid, line.parentPid);
        }
        const auto& parents = *parentOf;
        for (int step = 0; step < 64; ++step) {
            auto it = parents.find(pid);
            if (it == parents.end()) return false;
            pid = it->second;
            if (pid == input.ownPid) return true;
        }
        return false;
    };
    for (const auto& line : *input.processes) {
        if (line.pid == input.ownPid) continue;
        auto m = matchCommand(line.pid, line.command, line.arguments);
        if (m && !startedByUs(line.pid)) matches.push_back(std::move(*m));
    }
    return matches;
}

TranscriptDates readTranscriptDates(const std::string& brainDirectory) {
    DIR* dir = ::opendir(brainDirectory.c_str());
    if (!dir) return std::nullopt;
    struct Entry {
        std::string path;
        std::optional<Date> modified;
    };
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name.empty() || name.front() == '.') continue;
        Entry entry{brainDirectory + "/" + std::string(name), std::nullopt};
        struct stat st {};
        if (::stat(entry.path.c_str(), &st) == 0) entry.modified = modificationDate(st);
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);

    // Newest first; an entry without a date counts as the most distant past.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (!b.modified) return a.modified.has_value();
        if (!a.modified) return false;
        return *a.modified > *b.modified;
    });

    std::vector<std::optional<Date>> dates;
    for (size_t i = 0; i < entries.size() && i < kMaxBrainEntries; ++i) {
        struct stat st {};
        std::string transcript = entries[i].path + "/.system_generated/logs/transcript.jsonl";
        // Only a file counts as a transcript being written.
        const bool found = ::stat(transcript.c_str(), &st) == 0;
        if (found && S_ISREG(st.st_mode)) {
            dates.push_back(modificationDate(st));
        } else {
            dates.push_back(std::nullopt);
        }
        reportOutsideFile(transcript, found && !S_ISREG(st.st_mode) ? OutsideFileError::notRegular
                                                                     : OutsideFileError::none);
    }
    return dates;
}

std::string defaultBrainDirectory() { return paths::homeDirectory() + "/.gemini/antigravity/brain"; }

} // namespace processscan

namespace {

class NoProcessScan final : public ProcessScanning {
public:
    void setOnProcessesUpdated(Callback) override {}
    void requestScan() override {}
    void stop() override {}
    std::optional<std::vector<ProcessMatch>> scanIfQuick() override { return std::vector<ProcessMatch>{}; }
};

} // namespace

std::shared_ptr<ProcessScanning> ProcessScanning::none() { return std::make_shared<NoProcessScan>(); }

ProcessMonitor::ProcessMonitor() : ProcessMonitor(Dependencies{}) {}

ProcessMonitor::ProcessMonitor(Dependencies dependencies) : deps_(std::move(dependencies)) {
    if (!deps_.applications) deps_.applications = RunningApplicationsProvider::system();
    if (!deps_.processListing) deps_.processListing = ProcessListing::system();
    if (!deps_.clock) deps_.clock = Clock::system();
    if (deps_.ownPid == 0) deps_.ownPid = static_cast<int32_t>(::getpid());
}

ProcessMonitor::~ProcessMonitor() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void ProcessMonitor::setOnProcessesUpdated(Callback callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}

void ProcessMonitor::requestScan() {
    {
        std::lock_guard lock(mutex_);
        requested_ = true;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
}

void ProcessMonitor::stop() {
    std::unique_lock lock(mutex_);
    requested_ = false;
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
    wake_.wait(lock, [this] { return !scanning_; });
}

bool ProcessMonitor::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return wake_.wait_for(lock, timeout, [this] { return !scanning_ && !requested_; });
}

void ProcessMonitor::run() {
    nameThisThread("processmonitor");
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if (!requested_) {
            wake_.wait(lock);
            continue;
        }
        requested_ = false;
        Callback callback = callback_;
        scanning_ = true;
        lock.unlock();
        std::vector<ProcessMatch> matches = scanProcesses();
        if (callback) callback(matches);
        lock.lock();
        scanning_ = false;
        wake_.notify_all();
    }
}

std::optional<std::vector<ProcessMatch>> ProcessMonitor::scanIfQuick() {
    if (!deps_.processListing->listWithoutReading()) return std::nullopt;
    const std::optional<uint64_t> generation = deps_.processListing->generation();
    if (generation && lastQuick_ && lastQuick_->generation == *generation) {
        // Nothing started or ended: the same matches, unless an application
        // changed (Antigravity's transcripts are never taken from here).
        std::vector<RunningApplication> applications = deps_.applications->runningApplications();
        if (applications == lastQuick_->applications) return lastQuick_->matches;
    }
    std::optional<ProcessScanInput> input = gatherInput(false);
    if (!input) {
        lastQuick_.reset();
        return std::nullopt;
    }
    std::vector<ProcessMatch> matches = processscan::scan(*input);
    // (A quick scan never runs with Antigravity, whose state follows the clock.)
    if (generation)
        lastQuick_ = QuickScan{*generation, std::move(input->applications), matches};
    else
        lastQuick_.reset();
    return matches;
}

std::vector<ProcessMatch> ProcessMonitor::scanProcesses() const { return processscan::scan(*gatherInput(true)); }

std::optional<ProcessScanInput> ProcessMonitor::gatherInput(bool mayReadTranscripts) const {
    ProcessScanInput input;
    input.applications = deps_.applications->runningApplications();
    input.now = deps_.clock->now();
    if (processscan::findAntigravity(input.applications)) {
        if (!mayReadTranscripts) return std::nullopt;
        input.transcripts = processscan::readTranscriptDates(
            deps_.brainDirectory.empty() ? processscan::defaultBrainDirectory() : deps_.brainDirectory);
    }
    input.processes = deps_.processListing->processes();
    input.ownPid = deps_.ownPid;
    return input;
}

} // namespace quorvel
