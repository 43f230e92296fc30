#include "Usage/CodexUsageProvider.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "Foundation/Json.h"
#include "Foundation/Log.h"
#include "Foundation/Numbers.h"
#include "Foundation/Uuid.h"

namespace quorvel {

using namespace usage_detail;

namespace {

bool isRollout(const std::filesystem::path& path) {
    return path.extension() == ".jsonl" && path.filename().string().find("rollout") != std::string::npos;
}

std::optional<int64_t> modifiedNs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

} // namespace

CodexUsageProvider::CodexUsageProvider(std::string homeDirectory, std::shared_ptr<Clock> clock,
                                       std::chrono::milliseconds pollInterval)
    : JsonlUsageProvider(AgentType::codex, pollInterval, "usage.codex", std::move(homeDirectory),
                         std::move(clock)) {}

CodexUsageProvider::~CodexUsageProvider() { stopMonitoring(); }

std::string CodexUsageProvider::watchedDirectory() const { return home() + "/.codex/sessions"; }

const QLoggingCategory& CodexUsageProvider::logCategory() const { return log::usageCodex(); }

std::string CodexUsageProvider::startedLogLine() const {
    return "CodexUsageProvider started watching " + watchedDirectory();
}

// What a later read of a rollout needs of what came before its position: the
// model, the running total (a count written again is no turn) and the fork
// (its parent's copied turns may still follow). The quota and the context
// come back with the rollout's next lines.
void CodexUsageProvider::fileExtras(const std::string& path, Json& extras) const {
    auto it = rollouts_.find(path);
    const RolloutContext rollout = it == rollouts_.end() ? RolloutContext{} : it->second;
    extras["model"] = rollout.model;
    auto counts = [](const CumulativeUsage& t) {
        Json total = Json::object();
        for (const auto& [key, value] : {std::pair{"input", t.input}, std::pair{"output", t.output},
                                         std::pair{"cached", t.cached}, std::pair{"reasoning", t.reasoning},
                                         std::pair{"total", t.total}})
            if (value) total[key] = *value;
        return total;
    };
    if (rollout.runningTotal) extras["runningTotal"] = counts(*rollout.runningTotal);
    if (rollout.inherited) extras["inherited"] = counts(*rollout.inherited);
    if (rollout.metaSeen) extras["metaSeen"] = true;
    if (rollout.forkedFrom) extras["forkedFrom"] = *rollout.forkedFrom;
}

void CodexUsageProvider::restoreFileExtras(const std::string& path, const Json& extras) {
    RolloutContext rollout;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = extras.find(key);
        if (it == extras.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (auto model = text("model"); model && !model->empty()) rollout.model = *model;
    auto counts = [&](const char* name) -> std::optional<CumulativeUsage> {
        auto total = extras.find(name);
        if (total == extras.end() || !total->is_object()) return std::nullopt;
        auto count = [&](const char* key) -> std::optional<int64_t> {
            auto it = total->find(key);
            return it == total->end() ? std::nullopt : json::asInt64(*it);
        };
        return CumulativeUsage{count("input"), count("output"), count("cached"), count("reasoning"), count("total")};
    };
    rollout.runningTotal = counts("runningTotal");
    rollout.inherited = counts("inherited");
    if (auto seen = extras.find("metaSeen"); seen != extras.end() && seen->is_boolean()) rollout.metaSeen = *seen;
    rollout.forkedFrom = text("forkedFrom");
    rollouts_[path] = std::move(rollout);
}

void CodexUsageProvider::forgetFileExtras(const std::string& path) { rollouts_.erase(path); }

std::vector<std::string> CodexUsageProvider::findFiles() {
    namespace fs = std::filesystem;
    const Date at = now();
    const double sinceWalk = lastFullWalk_ ? at.secondsSince1970() - lastFullWalk_->secondsSince1970() : 0;
    if (!lastFullWalk_ || !(sinceWalk >= 0 && sinceWalk < double(kFullWalkSpacing.count()))) {
        std::vector<FoundFile> found = findLogFiles(watchedDirectory(), isRollout);
        allRollouts_.clear();
        for (const FoundFile& file : found) allRollouts_.push_back(file.path);
        lastFullWalk_ = at;
        return filesSinceYesterday(std::move(found), at, kFilesPerPoll);
    }

    const std::string root = watchedDirectory();
    std::vector<FoundFile> found;
    std::set<std::string> seen;
    std::error_code ec;
    const std::time_t seconds = static_cast<std::time_t>(std::floor(at.secondsSince1970()));
    for (int offset : {1, 0, -1}) {
        std::tm day{};
        if (!::localtime_r(&seconds, &day)) continue;
        day.tm_mday -= offset;
        day.tm_hour = 12;
        day.tm_isdst = -1;
        if (std::mktime(&day) == std::time_t(-1)) continue;
        char folder[48];
        std::snprintf(folder, sizeof folder, "/%04d/%02d/%02d", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
        fs::directory_iterator it(root + folder, ec);
        for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.empty() || name.front() == '.' || !isRollout(it->path())) continue;
            std::string path = it->path().string();
            if (seen.insert(path).second) found.push_back({path, modifiedNs(path)});
        }
        ec.clear();
    }
    // Rollouts being read, and any the changes that brought this poll name
    // (a session resumed in an old day folder, appended to).
    std::vector<std::string> more;
    for (const auto& [path, state] : fileStates()) more.push_back(path);
    for (const std::string& path : changedPaths())
        if (isRollout(path) && path.starts_with(root + "/") &&
            std::filesystem::path(path).filename().string().front() != '.')
            more.push_back(path);
    for (std::string& path : more)
        if (seen.insert(path).second)
            if (auto modified = modifiedNs(path)) found.push_back({std::move(path), modified});
    return filesSinceYesterday(std::move(found), at, kFilesPerPoll);
}

std::optional<std::string> CodexUsageProvider::findRollout(const std::function<bool(const std::string&)>& match) {
    for (bool walked = false;; walked = true) {
        auto path = std::find_if(allRollouts_.begin(), allRollouts_.end(), match);
        if (path != allRollouts_.end()) return *path;
        // Perhaps begun since the last walk: walked again, once.
        if (walked) return std::nullopt;
        allRollouts_.clear();
        for (FoundFile& file : findLogFiles(watchedDirectory(), isRollout))
            allRollouts_.push_back(std::move(file.path));
    }
}

std::optional<std::string> CodexUsageProvider::rolloutOf(const std::string& sessionId) {
    // Rollouts are named rollout-<time>-<session id>.jsonl.
    const std::string suffix = "-" + sessionId + ".jsonl";
    return findRollout([&](const std::string& path) {
        return path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
}

std::set<std::string> CodexUsageProvider::turnsOf(const std::string& path) {
    std::set<std::string> turns;
    JsonlFileState state;
    CodexRolloutDecoder decoder(sessionIdFromPath(path));
    JsonlTailReader::readNewLines(
        path, state,
        [&](const JsonlLine& line) {
            if (auto key = decoder.turnKey(line.text)) turns.insert(std::move(*key));
        },
        {}, cancelFlag());
    return turns;
}

void CodexUsageProvider::setRecordedSessionLookup(RecordedSession lookup) {
    std::lock_guard lock(pollMutex_);
    recordedSession_ = std::move(lookup);
}

bool CodexUsageProvider::recordedUnderFormerId(const std::string& sessionId, std::string_view formerTurnId) {
    std::string key;
    appendDeduplicationKey(key, AgentType::codex, sessionId, formerTurnId, true, Date{}, std::nullopt);
    const std::optional<std::string> recorded = recordedSession_(key);
    if (!recorded) return false;
    // The former id did not name the session, so the recorded event may be
    // another session's turn with equal counts (not this one), or a fork's
    // copy of this turn read before this rollout (this one).
    if (*recorded == sessionId) return true;
    // Events name their session by the rollout's file name, which ends in
    // the id a fork's session_meta names its parent by.
    const std::optional<std::string> parent = parentOf(*recorded);
    return parent && sessionId.size() > parent->size() + 1 && sessionId.ends_with(*parent) &&
           sessionId[sessionId.size() - parent->size() - 1] == '-';
}

std::optional<std::string> CodexUsageProvider::parentOf(const std::string& rolloutName) {
    if (auto known = parents_.find(rolloutName); known != parents_.end()) return known->second;
    std::optional<std::string> parent;
    auto path = findRollout([&](const std::string& p) { return sessionIdFromPath(p) == rolloutName; });
    if (path) {
        JsonlFileState state;
        CodexRolloutDecoder decoder(rolloutName);
        // Only the first line matters: the read ends after it (a stop of the
        // reader is seen once that line is read).
        std::atomic<bool> firstRead{false};
        JsonlTailReader::readNewLines(
            *path, state,
            [&](const JsonlLine& line) {
                if (!firstRead.exchange(true)) parent = decoder.forkedFrom(line.text);
            },
            {}, &firstRead);
    }
    if (!cancelFlag()->load()) parents_[rolloutName] = parent;
    return parent;
}

void CodexUsageProvider::parseFile(const std::string& path, bool updateOffsets,
                                   std::optional<ProviderBudgetReport>& report, const EventSink& sink) {
    JsonlFileState freshState;
    RolloutContext freshRollout;
    JsonlFileState& state = updateOffsets ? fileStateFor(path) : freshState;
    RolloutContext& rollout = updateOffsets ? rollouts_[path] : freshRollout;
    const std::string sessionId = sessionIdFromPath(path);
    CodexRolloutDecoder decoder(sessionId);
    const Date readStarted = now();
    bool undecided = false;
    // Turn ids named their session before read positions were saved: only a
    // read from the file's start can meet a turn stored under its former id.
    bool fromStart = state.offset == 0;

    auto onLine = [&](const JsonlLine& line) {
        const bool formerIds = recordedSession_ && updateOffsets && fromStart;
        std::optional<CodexRolloutDecoder::Turn> turn = decoder.decode(line, rollout, now(), formerIds);
        if (!turn) return;
        if (updateOffsets) {
            switch (forkCopy(rollout, *turn)) {
            case ForkCopy::parents: return;
            case ForkCopy::undecided: undecided = true; return;
            case ForkCopy::own: break;
            }
        }
        // A turn the store holds under the id turns had before they were
        // named by their session (read again at the first start since) is
        // not recorded twice.
        if (turn->formerId && recordedUnderFormerId(sessionId, *turn->formerId)) return;
        turn->event.id = makeUuid();
        sink(std::move(turn->event));
    };
    const JsonlReadResult read = JsonlTailReader::readNewLines(
        path, state, onLine,
        [&] {
            rollout = RolloutContext{};
            fromStart = true;
        },
        cancelFlag());
    notePassedOver(path, read);
    if (undecided) {
        // From its start at the next read (the store absorbs the turns read twice).
        state = JsonlFileState{};
        rollout = RolloutContext{};
        return;
    }
    if (read.bytesRead == 0) return;
    report.emplace(decoder.report(rollout, readStarted, now()));
}

CodexUsageProvider::ForkCopy CodexUsageProvider::forkCopy(RolloutContext& rollout,
                                                          const CodexRolloutDecoder::Turn& turn) {
    if (!rollout.forkedFrom) return ForkCopy::own;
    // A fork may begin with a copy of its parent's lines (with new line
    // times): those turns are the parent's, and count from its rollout.
    if (!rollout.parentTurns) {
        auto parent = rolloutOf(*rollout.forkedFrom);
        rollout.parentTurns = parent ? turnsOf(*parent) : std::set<std::string>{};
        if (cancelFlag()->load()) {
            // Stopped while reading the parent: nothing is decided, and the
            // line is gone past; the fork is read again.
            rollout.parentTurns.reset();
            return ForkCopy::undecided;
        }
    }
    if (rollout.parentTurns->count(turn.key)) {
        // The fork's running total so far is its parent's.
        rollout.inherited = rollout.runningTotal;
        return ForkCopy::parents;
    }
    // The fork's own turns have begun; no copy follows them. Its running
    // total carried on from its parent's (copied or not), so what it held
    // before this turn is not the fork's.
    rollout.inherited = turn.before;
    rollout.forkedFrom.reset();
    rollout.parentTurns.reset();
    return ForkCopy::own;
}

} // namespace quorvel
