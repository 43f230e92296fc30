#include "Hooks/ProcessMonitor.h"

#include <algorithm>
#include <dirent.h>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>

#include "Foundation/OutsideFileReport.h"
#include "Foundation/Paths.h"
#include "Foundation/TextMatching.h"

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

std::optional<ProcessMatch> matchCommand(int32_t pid, const std::string& command) {
    const std::string_view cmd(command);
    auto match = [&](AgentType agent, const char* name, bool working) {
        return ProcessMatch{agent, pid, name, true, working, command};
    };

    // Our own listing and tools, and Quorvel's programs, are never agents.
    if (containsAny(cmd, {"grep ", "ps -axo", "quorvel"})) return std::nullopt;

    if (contains(cmd, "codex")) {
        // The Codex and ChatGPT desktop apps' service processes are not the CLI.
        if (containsAny(cmd, {"Codex (Service)", "Codex (Renderer)", "Codex (GPU)", "app-server", "SkyComputerUse",
                              "codex-code-mode-host", "ChatGPT for Chrome", "ChatGPT.app", "plugins/openai-bundled"}))
            return std::nullopt;
        bool working = contains(cmd, "exec") || cmd.ends_with("/codex") || contains(cmd, " codex ");
        return match(AgentType::codex, "Codex CLI", working);
    }
    if (contains(cmd, "opencode")) {
        bool working = false;
        if (!contains(cmd, "--port") && !contains(cmd, "serve"))
            working = contains(cmd, "run") || cmd.ends_with("/opencode") || contains(cmd, " opencode ");
        return match(AgentType::opencode, "OpenCode", working);
    }
    if (contains(cmd, "/claude") || cmd.starts_with("claude ") || contains(cmd, " claude ")) {
        if (containsAny(cmd, {"auth login", "install", "--version"})) return std::nullopt;
        return match(AgentType::claude, "Claude Code", true);
    }
    if (contains(cmd, "/gemini") || cmd.starts_with("gemini ") || contains(cmd, " gemini ")) {
        if (contains(cmd, "antigravity")) return std::nullopt;
        return match(AgentType::gemini, "Gemini CLI", true);
    }
    if (contains(cmd, "aider")) return match(AgentType::aider, "Aider", true);
    return std::nullopt;
}

std::vector<ProcessMatch> scan(const ProcessScanInput& input) {
    std::vector<ProcessMatch> matches;

    if (const RunningApplication* app = findAntigravity(input.applications)) {
        AntigravityWorkingState antigravity = antigravityState(input.applications, input.transcripts, input.now);
        matches.push_back({AgentType::antigravity, app->processIdentifier, "Antigravity", true, antigravity.isWorking,
                           antigravity.description});
    }

    for (const auto& app : input.applications) {
        if (!app.localizedName) continue;
        const std::string& name = *app.localizedName;
        const std::string identifier = app.bundleIdentifier.value_or("");
        if (containsIgnoringCase(name, "Cursor") || containsIgnoringCase(identifier, "cursor")) {
            matches.push_back({AgentType::cursor, app.processIdentifier, name, true, false, "Cursor IDE"});
        } else if (containsIgnoringCase(name, "Windsurf") || containsIgnoringCase(identifier, "windsurf")) {
            matches.push_back({AgentType::windsurf, app.processIdentifier, name, true, false, "Windsurf IDE"});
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
        auto m = matchCommand(line.pid, line.command);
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

void ProcessMonitor::run() {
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
    ProcessScanInput input;
    input.applications = deps_.applications->runningApplications();
    if (processscan::findAntigravity(input.applications)) return std::nullopt;
    input.now = deps_.clock->now();
    input.processes = deps_.processListing->processes();
    input.ownPid = deps_.ownPid;
    return processscan::scan(input);
}

std::vector<ProcessMatch> ProcessMonitor::scanProcesses() const {
    ProcessScanInput input;
    input.applications = deps_.applications->runningApplications();
    input.now = deps_.clock->now();
    if (processscan::findAntigravity(input.applications)) {
        input.transcripts = processscan::readTranscriptDates(
            deps_.brainDirectory.empty() ? processscan::defaultBrainDirectory() : deps_.brainDirectory);
    }
    input.processes = deps_.processListing->processes();
    input.ownPid = deps_.ownPid;
    return processscan::scan(input);
}

} // namespace quorvel
