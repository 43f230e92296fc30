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

enum class Interpreter { none, javaScript, python, shell };

Interpreter interpreterNamed(std::string_view name) {
    if (name == "node" || name == "nodejs" || name == "bun") return Interpreter::javaScript;
    if (isPython(name)) return Interpreter::python;
    if (name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh" || name == "fish")
        return Interpreter::shell;
    return Interpreter::none;
}

// Options of the interpreters above that take the next argument as their value.
bool takesValue(Interpreter interpreter, std::string_view option) {
    switch (interpreter) {
    case Interpreter::javaScript:
        return option == "-r" || option == "--require" || option == "--import" || option == "--loader" ||
               option == "--experimental-loader" || option == "-C" || option == "--conditions" || option == "--title" ||
               option == "--env-file" || option == "--cwd";
    case Interpreter::python: return option == "-W" || option == "-X";
    case Interpreter::shell: return option == "-o" || option == "+o" || option == "-O" || option == "+O";
    case Interpreter::none: break;
    }
    return false;
}

// Options after which the interpreter runs text of the command line, not a file.
bool runsInlineCode(Interpreter interpreter, std::string_view option) {
    switch (interpreter) {
    case Interpreter::javaScript: return option == "-e" || option == "--eval" || option == "-p" || option == "--print";
    case Interpreter::python: return option == "-c";
    case Interpreter::shell: return option == "-c";
    case Interpreter::none: break;
    }
    return false;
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
    size_t at = 0;
    bool module = false;
    const Interpreter interpreter = interpreterNamed(baseName(argv[0]));
    if (interpreter != Interpreter::none) {
        at = 1;
        while (at < argv.size()) {
            const std::string& a = argv[at];
            if (runsInlineCode(interpreter, a)) return std::nullopt;
            if (interpreter == Interpreter::python && a == "-m") {
                module = true;
                ++at;
                break;
            }
            if (a == "--") {
                ++at;
                break;
            }
            if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
            at += takesValue(interpreter, a) ? 2 : 1;
        }
        // "bun run <script>"
        if (baseName(argv[0]) == "bun" && at < argv.size() && argv[at] == "run") ++at;
        if (at >= argv.size()) return std::nullopt;
    }
    RunningProgram program;
    program.word = argv[at];
    std::string_view name = module ? std::string_view(program.word) : baseName(program.word);
    for (std::string_view ending : {".js", ".mjs", ".cjs", ".py", ".sh", ".exe"})
        if (name.size() > ending.size() && name.ends_with(ending)) {
            name.remove_suffix(ending.size());
            break;
        }
    program.name = std::string(name);
    program.arguments.assign(argv.begin() + static_cast<std::ptrdiff_t>(at) + 1, argv.end());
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
    std::optional<ProcessScanInput> input = gatherInput(false);
    if (!input) return std::nullopt;
    return processscan::scan(*input);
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
