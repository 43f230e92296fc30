#pragma once
// What the Claude Code and Codex usage readers share: the poll timer on the
// reader's own thread, the event callback, one poll at a time over the files
// the reader picks, the per-file read positions and the latest budget report.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Clock.h"
#include "Usage/BudgetModel.h"
#include "Usage/JsonlTailReader.h"
#include "Usage/UsageMetricsProvider.h"
#include "Usage/UsageThreads.h"

class QLoggingCategory;

namespace quorvel {

class JsonlUsageProvider : public UsageMetricsProvider {
public:
    ~JsonlUsageProvider() override;

    AgentType agentType() const override { return agentType_; }
    // Stores the callback, polls once (its events go to the callback), then
    // polls every interval on the reader's thread.
    void startMonitoring(EventCallback onEvent) override;
    // Ends the timer (a poll under way stops at its next line) and drops the callback.
    void stopMonitoring() override;
    // Reads what is new in the chosen files; each event also goes to the
    // callback, oldest file first (a message a later file copied, as a
    // resumed session does, is then its first writer's), in line order. The
    // report kept is that of the newest file read that made one.
    std::vector<UsageEvent> pollLatestEvents() override;
    // The stored report; before there is one, the report the newest file's
    // last read ended with (kept with its read position, so a restart finds
    // it without reading), else the newest file read from its start (read
    // positions untouched, events dropped) to make one.
    std::optional<ProviderBudgetReport> latestBudgetReport() override;
    // Ends a read under way (at its next line, or its next block inside a
    // long line) and every read until monitoring stops; a start under way
    // arms no timer.
    void interrupt() override;
    // An array of the files' states (usage_positions::encodeFileState) with
    // what the reader adds to each (fileExtras) and, under "report", the
    // report the file's last read that made one ended with.
    Json savedPositions() override;
    void restorePositions(const Json& positions) override;
    uint64_t positionsRevision() const override { return positionsRevision_.load(); }

    // The folder the reader watches, e.g. ~/.claude/projects.
    virtual std::string watchedDirectory() const = 0;

    // How deep below the folder changes are seen.
    static constexpr int kWatchDepth = 8;
    // Whether the reader waits for changes rather than polling every interval.
    bool isWatchingChanges() const { return timer_.isWatching(); }

protected:
    JsonlUsageProvider(AgentType agentType, std::chrono::milliseconds interval, std::string threadName,
                       std::string homeDirectory, std::shared_ptr<Clock> clock);

    // The files to read this poll, in reading order.
    virtual std::vector<std::string> findFiles() = 0;
    // Takes each event of a read as it is made.
    using EventSink = std::function<void(UsageEvent&&)>;
    // Reads one file: what is new since its stored state with updateOffsets,
    // else the whole file from a fresh state. Hands each event to `sink` and
    // leaves the report the read ends with (or nothing) in `report`.
    virtual void parseFile(const std::string& path, bool updateOffsets, std::optional<ProviderBudgetReport>& report,
                           const EventSink& sink) = 0;
    // A file's read state, made on first use, and every file's by path
    // (under pollMutex_).
    JsonlFileState& fileStateFor(const std::string& path) { return files_[path]; }
    const std::map<std::string, JsonlFileState>& fileStates() const { return files_; }
    // What a reader keeps of a file beside its read state (under pollMutex_):
    // saved with the file's position as `extras`, handed back as it was
    // saved, and forgotten with the file. None by default.
    virtual void fileExtras(const std::string& /*path*/, Json& /*extras*/) const {}
    virtual void restoreFileExtras(const std::string& /*path*/, const Json& /*extras*/) {}
    virtual void forgetFileExtras(const std::string& /*path*/) {}
    virtual const QLoggingCategory& logCategory() const = 0;
    virtual std::string startedLogLine() const = 0;

    std::string home() const;
    Date now() const { return clock_->now(); }
    const std::atomic<bool>* cancelFlag() const { return &cancel_; }
    void storeReport(ProviderBudgetReport report);
    // Says once per reader that a read passed over a line too long to read
    // (its usage, if any, is not counted).
    void notePassedOver(const std::string& path, const JsonlReadResult& read);

    // One poll at a time: guards the per-file state of subclasses. Held while
    // the callback runs (events are handed over as lines are read, so a cold
    // start never holds every event at once); a callback must therefore not
    // poll, start or stop this reader.
    std::mutex pollMutex_;

    // Files whose changes brought this poll, as far as the watching timer
    // could name them (under pollMutex_); none for other polls.
    const std::set<std::string>& changedPaths() const { return changedPaths_; }

private:
    std::vector<UsageEvent> poll(bool collect, std::set<std::string> changed = {});
    // Forgets files that are gone or that have left the window the reader
    // reads (`reading` is this poll's choice), so the positions kept stay
    // those of the files still read; under pollMutex_.
    void forgetFilesNoLongerRead(const std::vector<std::string>& reading);

    const JsonlFileState* fileState(const std::string& path) const;

    const AgentType agentType_;
    const std::chrono::milliseconds interval_;
    const std::string homeOverride_;
    const std::shared_ptr<Clock> clock_;

    // Guards the callback and the report; never held while reading or calling out.
    mutable std::mutex mutex_;
    EventCallback onEvent_;
    std::optional<ProviderBudgetReport> lastKnownReport_;

    // The newest file as it was when reading it from the start gave no report.
    struct FileIdentity {
        std::string path;
        uint64_t device, inode, size;
        int64_t modifiedSeconds, modifiedNanoseconds;
        bool operator==(const FileIdentity&) const = default;
    };
    std::optional<FileIdentity> reportlessFile_;  // guarded by pollMutex_
    std::set<std::string> changedPaths_;  // guarded by pollMutex_
    std::map<std::string, JsonlFileState> files_;  // each file's read state; guarded by pollMutex_
    // Per file, the report its latest read that made one ended with (what a
    // read from its start would end with, as long as the file was only
    // appended to); guarded by pollMutex_.
    std::map<std::string, ProviderBudgetReport> fileReports_;

    std::mutex timerMutex_;  // start and stop may come from different threads
    PollTimer timer_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> interrupted_{false};  // until the next stop
    std::atomic<uint64_t> positionsRevision_{0};
    std::atomic<bool> toldPassedOver_{false};
};

// Helpers the line parsers share.
namespace usage_detail {
// The file's name less its last extension ("abc.jsonl" gives "abc"), with
// bytes that are not UTF-8 replaced by U+FFFD.
std::string sessionIdFromPath(const std::string& path);
// Entries of `directory` (recursively or not), hidden names skipped, that pass
// `keep`, with modification times; newest first (stable), unreadable times last.
struct FoundFile {
    std::string path;
    std::optional<int64_t> modifiedNs;
};
void sortNewestFirst(std::vector<FoundFile>& files);
// Local midnight at the start of the day before `now`'s, in nanoseconds since 1970.
int64_t startOfYesterdayNs(Date now);
// The files under `root` (recursively, hidden names and folders skipped; walk
// errors ignored) whose paths pass `keep`, with their modification times.
std::vector<FoundFile> findLogFiles(const std::string& root,
                                    const std::function<bool(const std::filesystem::path&)>& keep);
// What a cold start and every poll read: every file modified since the start
// of yesterday, and at least the `minimum` newest; newest first.
std::vector<std::string> filesSinceYesterday(std::vector<FoundFile> found, Date now, size_t minimum);
} // namespace usage_detail

} // namespace quorvel
