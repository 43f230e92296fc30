#include "Usage/JsonlUsageProvider.h"

#include <simdjson.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <set>
#include <string_view>

#include "Foundation/Log.h"
#include "Foundation/Paths.h"
#include "Usage/UsageReadPositions.h"

namespace quorvel {

JsonlUsageProvider::JsonlUsageProvider(AgentType agentType, std::chrono::milliseconds interval,
                                       std::string threadName, std::string homeDirectory,
                                       std::shared_ptr<Clock> clock)
    : agentType_(agentType),
      interval_(interval),
      homeOverride_(std::move(homeDirectory)),
      clock_(clock ? std::move(clock) : Clock::system()),
      timer_(std::move(threadName)) {}

JsonlUsageProvider::~JsonlUsageProvider() {
    cancel_.store(true);
    timer_.stop();
}

std::string JsonlUsageProvider::home() const {
    return homeOverride_.empty() ? paths::homeDirectory() : homeOverride_;
}

void JsonlUsageProvider::startMonitoring(EventCallback onEvent) {
    {
        std::lock_guard lock(mutex_);
        onEvent_ = std::move(onEvent);
    }
    poll(false);
    {
        std::lock_guard lock(timerMutex_);
        // Interrupted while starting: no timer, the stop that follows ends the start.
        if (interrupted_.load()) return;
        // New lines are read as soon as a file under the folder changes (and
        // the thread sleeps while nothing does); every interval only when the
        // folder cannot be watched.
        timer_.startWatching({WatchedFolder{watchedDirectory(), kWatchDepth, {}}}, std::min(interval_, PollTimer::kChangeSpacing),
                             interval_, [this] { poll(false, timer_.changedPaths()); });
    }
    qCInfo(logCategory()).noquote() << log::q(log::escaped(startedLogLine()));
}

void JsonlUsageProvider::stopMonitoring() {
    {
        std::lock_guard lock(timerMutex_);
        cancel_.store(true);
        timer_.stop();
        cancel_.store(false);
        interrupted_.store(false);
    }
    std::lock_guard lock(mutex_);
    onEvent_ = nullptr;
}

std::vector<UsageEvent> JsonlUsageProvider::pollLatestEvents() { return poll(true); }

std::vector<UsageEvent> JsonlUsageProvider::poll(bool collect, std::set<std::string> changed) {
    std::lock_guard pollLock(pollMutex_);
    changedPaths_ = std::move(changed);
    std::vector<UsageEvent> result;
    std::error_code ec;
    if (!std::filesystem::is_directory(watchedDirectory(), ec)) return result;
    auto sink = [&](UsageEvent&& event) {
        EventCallback callback;
        {
            std::lock_guard lock(mutex_);
            callback = onEvent_;
        }
        if (callback) callback(event);
        if (collect) result.push_back(std::move(event));
    };
    // Files come newest first and are read oldest first: a message copied
    // into a later file (a resumed session's history) is credited to the
    // session that wrote it first, as its earlier file is read before. The
    // report is that of the newest file that gave one (after a cold start,
    // the latest activity, not the oldest file).
    std::optional<size_t> reportedFrom;
    const std::vector<std::string> files = findFiles();
    forgetFilesNoLongerRead(files);
    for (size_t index = files.size(); index-- > 0;) {
        const std::string& path = files[index];
        if (cancel_.load()) break;
        std::optional<ProviderBudgetReport> report;
        // What a reader keeps beside a file's state moves only with it.
        std::optional<JsonlFileState> before;
        if (const JsonlFileState* state = fileState(path)) before = *state;
        parseFile(path, true, report, sink);
        const JsonlFileState* after = fileState(path);
        if (after ? before != *after : before.has_value()) positionsRevision_.fetch_add(1);
        // Read again from its start (replaced, shrunk, rewritten): what it
        // reported before no longer stands.
        if (before && (!after || after->device != before->device || after->inode != before->inode ||
                       after->offset < before->offset || after->lineCount < before->lineCount))
            fileReports_.erase(path);
        if (report) {
            fileReports_.insert_or_assign(path, *report);
            reportedFrom = index;
        }
    }
    if (reportedFrom) storeReport(fileReports_.at(files[*reportedFrom]));
    return result;
}

const JsonlFileState* JsonlUsageProvider::fileState(const std::string& path) const {
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : &it->second;
}

void JsonlUsageProvider::forgetFilesNoLongerRead(const std::vector<std::string>& reading) {
    const std::set<std::string_view> chosen(reading.begin(), reading.end());
    const int64_t since = usage_detail::startOfYesterdayNs(now());
    auto drop = [&](const std::string& path) {
        if (chosen.count(path)) return false;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
        // Not chosen though modified within the window (a walk that failed
        // half-way): kept, it is still read once the walk sees it again.
        const int64_t modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        return modified < since;
    };
    const size_t dropped = std::erase_if(files_, [&](const auto& file) {
        if (!drop(file.first)) return false;
        forgetFileExtras(file.first);
        return true;
    });
    if (dropped) positionsRevision_.fetch_add(1);
    std::erase_if(fileReports_, [&](const auto& item) { return !fileState(item.first); });
}

std::optional<ProviderBudgetReport> JsonlUsageProvider::latestBudgetReport() {
    {
        std::lock_guard lock(mutex_);
        if (lastKnownReport_) return lastKnownReport_;
    }
    // One thread reads a file at a time: a poll under way finishes (or is
    // stopped) first.
    std::lock_guard pollLock(pollMutex_);
    {
        std::lock_guard lock(mutex_);
        if (lastKnownReport_) return lastKnownReport_;
    }
    std::vector<std::string> files = findFiles();
    if (files.empty()) return std::nullopt;
    // A file that gave no report is not read again until it changes (every
    // agent's new event asks for every report).
    struct stat st {};
    std::optional<FileIdentity> identity;
    if (::stat(files.front().c_str(), &st) == 0)
        identity = FileIdentity{files.front(), static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (identity && identity == reportlessFile_) return std::nullopt;
    // What its last read ended with (kept across restarts with its position):
    // the same report a read from its start would make, without reading.
    if (auto kept = fileReports_.find(files.front()); kept != fileReports_.end()) {
        storeReport(kept->second);
        std::lock_guard lock(mutex_);
        return lastKnownReport_;
    }
    std::optional<ProviderBudgetReport> report;
    parseFile(files.front(), false, report, [](UsageEvent&&) {});
    if (report) {
        // Kept with the file's position from now on: the next restart need
        // not read the file again (a file from an older build has none).
        fileReports_.insert_or_assign(files.front(), *report);
        positionsRevision_.fetch_add(1);
        storeReport(std::move(*report));
    } else if (!cancel_.load()) {
        reportlessFile_ = identity;
    }
    std::lock_guard lock(mutex_);
    return lastKnownReport_;
}

void JsonlUsageProvider::interrupt() {
    interrupted_.store(true);
    cancel_.store(true);
}

Json JsonlUsageProvider::savedPositions() {
    std::lock_guard pollLock(pollMutex_);
    Json files = Json::array();
    for (const auto& [path, state] : files_) {
        // A file never read, or read to nothing, is read from its start anyway.
        if (!state.known || (state.offset == 0 && state.partialLength == 0)) continue;
        Json extras = Json::object();
        fileExtras(path, extras);
        Json entry = usage_positions::encodeFileState(path, state);
        if (extras.is_object() && !extras.empty()) entry["reader"] = std::move(extras);
        if (auto kept = fileReports_.find(path); kept != fileReports_.end()) entry["report"] = kept->second.toJson();
        files.push_back(std::move(entry));
    }
    return files;
}

void JsonlUsageProvider::restorePositions(const Json& positions) {
    if (!positions.is_array()) return;
    std::lock_guard pollLock(pollMutex_);
    for (const Json& entry : positions) {
        auto decoded = usage_positions::decodeFileState(entry);
        if (!decoded) continue;
        auto extras = entry.find("reader");
        files_[decoded->first] = std::move(decoded->second);
        restoreFileExtras(decoded->first, extras != entry.end() && extras->is_object() ? *extras : Json::object());
        // A file written by a build that kept no report has none: the
        // report is then made by reading, as before.
        if (auto kept = entry.find("report"); kept != entry.end() && kept->is_object()) {
            try {
                ProviderBudgetReport report = ProviderBudgetReport::fromJson(*kept);
                if (report.agentType == agentType_) fileReports_.insert_or_assign(decoded->first, std::move(report));
            } catch (const std::exception&) {
                // Not a report (edited by hand): made by reading instead.
            }
        }
    }
    positionsRevision_.fetch_add(1);
}

void JsonlUsageProvider::notePassedOver(const std::string& path, const JsonlReadResult& read) {
    if (read.linesPassedOver == 0 || toldPassedOver_.exchange(true)) return;
    qCWarning(logCategory()).noquote()
        << log::q(log::escaped("Passed over a line of " + std::to_string(read.longestPassedOver) + " bytes in " + path +
                               ": too long to read even with its long texts shortened (its usage is not counted; "
                               "said once)"));
}

void JsonlUsageProvider::storeReport(ProviderBudgetReport report) {
    std::lock_guard lock(mutex_);
    lastKnownReport_ = std::move(report);
}

namespace usage_detail {

std::string sessionIdFromPath(const std::string& path) {
    std::string stem = std::filesystem::path(path).filename().string();
    if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
    if (simdjson::validate_utf8(stem.data(), stem.size())) return stem;
    // Keep valid sequences, replace each bad byte: file names are bytes here.
    std::string clean;
    size_t i = 0;
    while (i < stem.size()) {
        size_t length = 1;
        const auto c = static_cast<unsigned char>(stem[i]);
        if (c >= 0xF0) length = 4;
        else if (c >= 0xE0) length = 3;
        else if (c >= 0xC0) length = 2;
        if (i + length <= stem.size() && simdjson::validate_utf8(stem.data() + i, length)) {
            clean.append(stem, i, length);
            i += length;
        } else {
            clean += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return clean;
}

void sortNewestFirst(std::vector<FoundFile>& files) {
    std::stable_sort(files.begin(), files.end(), [](const FoundFile& a, const FoundFile& b) {
        const int64_t ta = a.modifiedNs.value_or(INT64_MIN);
        const int64_t tb = b.modifiedNs.value_or(INT64_MIN);
        return ta > tb;
    });
}

int64_t startOfYesterdayNs(Date now) {
    const std::optional<Date> start = startOfLocalDay(now, -1);
    if (!start) return INT64_MIN;
    return static_cast<int64_t>(start->secondsSince1970()) * 1'000'000'000;
}

namespace {

std::optional<int64_t> modifiedNs(const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    auto time = entry.last_write_time(ec);
    if (ec) return std::nullopt;
    // Since 1970 (the file clock's own epoch is another), to compare with the clock's days.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::file_clock::to_sys(time).time_since_epoch())
        .count();
}

} // namespace

std::vector<FoundFile> findLogFiles(const std::string& root,
                                    const std::function<bool(const std::filesystem::path&)>& keep) {
    namespace fs = std::filesystem;
    std::vector<FoundFile> found;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return found;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return found;
    for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (!name.empty() && name.front() == '.') {
            it.disable_recursion_pending();
            continue;
        }
        if (keep(path)) found.push_back({path.string(), modifiedNs(*it)});
    }
    return found;
}

std::vector<std::string> filesSinceYesterday(std::vector<FoundFile> found, Date now, size_t minimum) {
    sortNewestFirst(found);
    const int64_t since = startOfYesterdayNs(now);
    std::vector<std::string> files;
    for (size_t i = 0; i < found.size(); ++i) {
        if (i >= minimum && found[i].modifiedNs.value_or(INT64_MIN) < since) break;
        files.push_back(std::move(found[i].path));
    }
    return files;
}

} // namespace usage_detail

} // namespace quorvel
