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

// Used when Antigravity was seen running but no longer is when its pid is taken.
constexpr int32_t kAntigravityFallbackPid = 41443;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
}

bool isAntigravity(const RunningApplication& app) {
    return containsIgnoringCase(app.localizedName.value_or(""), "Antigravity") ||
           containsIgnoringCase(app.bundleIdentifier.value_or(""), "antigravity");
}

// Length of the line separator starting at s[i] (LF, VT, FF, CR, NEL, LS, PS), or 0.
size_t newlineLength(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x0A && c <= 0x0D) return 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        unsigned char c2 = static_cast<unsigned char>(s[i + 2]);
        if (c2 == 0xA8 || c2 == 0xA9) return 3;
    }
    return 0;
}

// Horizontal white space (tab and the Unicode space separators) at the start of s.
size_t leadingSpaceLength(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    unsigned c = b(0);
    if (c == 0x20 || c == 0x09) return 1;
    if (c == 0xC2 && b(1) == 0xA0) return 2;                          // U+00A0
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;          // U+1680
    if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A && b(2) >= 0x80)) return 3; // U+2000..U+200A
    if (c == 0xE2 && b(1) == 0x80 && b(2) == 0xAF) return 3;          // U+202F
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;          // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;          // U+3000
    return 0;
}

size_t trailingSpaceLength(std::string_view s) {
    for (size_t len : {size_t(1), size_t(2), size_t(3)}) {
        if (s.size() >= len && leadingSpaceLength(s.substr(s.size() - len)) == len) return len;
    }
    return 0;
}

std::string_view trimSpaces(std::string_view s) {
    while (size_t n = leadingSpaceLength(s)) s.remove_prefix(n);
    while (size_t n = trailingSpaceLength(s)) s.remove_suffix(n);
    return s;
}

// A decimal 32-bit integer with an optional sign, nothing else.
std::optional<int32_t> parseInt32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > int64_t(INT32_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(value);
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

std::optional<std::vector<ProcessLine>> parseProcessList(std::string_view text) {
    if (!text::isValidUtf8(text)) return std::nullopt;
    std::vector<ProcessLine> lines;
    size_t start = 0;
    auto takeLine = [&](std::string_view raw) {
        std::string_view line = trimSpaces(raw);
        if (line.empty()) return;
        size_t space = line.find(' ');
        if (space == std::string_view::npos) return;
        auto pid = parseInt32(line.substr(0, space));
        if (!pid) return;
        lines.push_back(ProcessLine{*pid, std::string(line.substr(space + 1))});
    };
    for (size_t i = 0; i < text.size();) {
        if (size_t n = newlineLength(text, i)) {
            takeLine(text.substr(start, i - start));
            i += n;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < text.size()) takeLine(text.substr(start));
    return lines;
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

    AntigravityWorkingState antigravity = antigravityState(input.applications, input.transcripts, input.now);
    if (antigravity.isRunning) {
        const RunningApplication* app = findAntigravity(input.applications);
        int32_t pid = app ? app->processIdentifier : kAntigravityFallbackPid;
        matches.push_back({AgentType::antigravity, pid, "Antigravity", true, antigravity.isWorking, antigravity.description});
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
    std::unordered_map<int32_t, int32_t> parents;
    for (const auto& line : *input.processes)
        if (line.parentPid > 0) parents.emplace(line.pid, line.parentPid);
    auto startedByUs = [&](int32_t pid) {
        for (int step = 0; step < 64; ++step) {
            auto it = parents.find(pid);
            if (it == parents.end()) return false;
            pid = it->second;
            if (pid == input.ownPid) return true;
        }
        return false;
    };
    for (const auto& line : *input.processes) {
        if (line.pid == input.ownPid || startedByUs(line.pid)) continue;
        if (auto m = matchCommand(line.pid, line.command)) matches.push_back(std::move(*m));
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
        started_ = false;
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

void ProcessMonitor::start(double intervalSeconds) {
    double seconds = intervalSeconds >= 0.1 ? std::min(intervalSeconds, 86400.0) : 0.1;
    {
        std::lock_guard lock(mutex_);
        interval_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        nextFire_ = std::chrono::steady_clock::now();
        started_ = true;
        ++generation_;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_all();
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
    started_ = false;
    requested_ = false;
    ++generation_;
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
    wake_.wait(lock, [this] { return !scanning_; });
}

bool ProcessMonitor::isStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

void ProcessMonitor::run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if (!started_ && !requested_) {
            wake_.wait(lock);
            continue;
        }
        if (!requested_ && std::chrono::steady_clock::now() < nextFire_) {
            wake_.wait_until(lock, nextFire_);
            continue;
        }
        requested_ = false;
        // A requested scan between two timer ticks leaves the timer's schedule alone.
        const bool timed = started_ && std::chrono::steady_clock::now() >= nextFire_;
        const uint64_t generation = generation_;
        Callback callback = callback_;
        scanning_ = true;
        lock.unlock();
        std::vector<ProcessMatch> matches = scanProcesses();
        if (callback) callback(matches);
        lock.lock();
        scanning_ = false;
        if (timed && started_ && generation == generation_) {
            nextFire_ += interval_;
            // A scan that overran its interval is followed by the next one at once, not by a burst.
            auto now = std::chrono::steady_clock::now();
            if (nextFire_ < now) nextFire_ = now;
        }
        wake_.notify_all();
    }
}

void ProcessMonitor::poll() {
    std::vector<ProcessMatch> matches = scanProcesses();
    Callback callback;
    {
        std::lock_guard lock(mutex_);
        callback = callback_;
    }
    if (callback) callback(matches);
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

AntigravityWorkingState ProcessMonitor::checkAntigravityWorkingState() {
    auto applications = RunningApplicationsProvider::system()->runningApplications();
    TranscriptDates transcripts;
    if (processscan::findAntigravity(applications))
        transcripts = processscan::readTranscriptDates(processscan::defaultBrainDirectory());
    return processscan::antigravityState(applications, transcripts, Clock::system()->now());
}

} // namespace quorvel
